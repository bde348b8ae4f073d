// minisign: checks update signatures in the minisign format with OpenSSL: Ed25519 over the
// BLAKE2b-512 hash of the file (algorithm "ED") or over the file itself (algorithm "Ed"), plus the
// global signature that binds the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::minisign {

enum class ErrorKind {
  Malformed,         // the key or the signature text does not read
  UnknownAlgorithm,  // the signature's algorithm is neither "ED" nor "Ed"
  WrongKey,          // the signature was made with another key (key ids differ)
  BadSignature,      // the signature does not hold for these bytes, or its comment was altered
  Unreadable,        // the file to check cannot be read, or is larger than allowed
};

struct Error {
  ErrorKind kind;
  std::string text;
};

template <class T = void>
using Result = base::Result<T, Error>;

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key given as the key line itself, as the two-line key file ("untrusted
// comment: ..." then the key line), or as the standard Base64 of that file.
Result<PublicKey> parse_public_key(std::string_view text);

// Reads a signature given as the four-line signature file or as the standard Base64 of it.
Result<Signature> parse_signature(std::string_view text);

// Checks `data` against `signature` and `key`. Success only when the key ids match, the algorithm
// is known, the file signature holds and the global signature holds over the signature and its
// trusted comment.
Result<> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// parse_public_key + parse_signature + verify.
Result<> verify(std::string_view public_key, std::string_view signature, std::string_view data);

// verify over the content of `file`, which must hold at most `max_bytes`. A prehashed ("ED")
// signature is checked while the file is read in pieces, so the file is never held whole in memory.
Result<> verify_file(std::string_view public_key, std::string_view signature,
                     const std::filesystem::path& file, std::size_t max_bytes);

// The checks of verify once the signed bytes are known (the file itself, or its BLAKE2b-512 hash
// for a prehashed signature).
Result<> verify_signed(const PublicKey& key, const Signature& signature,
                       std::string_view signed_bytes);

}  // namespace platform::minisign
