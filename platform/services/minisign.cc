/*
 * Parses keys and signatures into fixed-size fields and checks them with OpenSSL. Text goes
 * through unwrap and lines_of, then Base64, and sizes are checked before bytes are copied. The
 * in-memory and the file route each settle which bytes were signed, the content or its hash, and
 * meet in verify_signed, which checks the key id, the file signature and the trusted comment.
 * Failures come back as an ErrorKind with a text.
 */
#include "platform/services/minisign.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "platform/services/paths.h"

namespace platform::minisign {
namespace {

// Closes the descriptor it holds when it goes.
struct Descriptor {
  // A copy of this object would close the same descriptor twice, so it has to stay where it is
  // made.
  int fd;
  ~Descriptor() { ::close(fd); }
};

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}

// Splits at line feeds, dropping a carriage return before each; a final line feed ends no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b".
  // An empty line in the middle is kept, which matters because the parsers go by line position.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file text itself, or the file text that `text` is the Base64 of.
std::string unwrap(std::string_view text, std::string_view first_line_prefix) {
  if (text.starts_with(first_line_prefix)) return std::string(text);
  // A bare key line gets here too: it decodes, but not to text with the prefix, so the last return
  // hands it on unchanged. Line breaks and spaces are left out first so that wrapped Base64 is
  // read as one run.
  std::string compact;
  std::copy_if(text.begin(), text.end(), std::back_inserter(compact),
               [](char c) { return c != '\n' && c != '\r' && c != ' '; });
  if (auto decoded = base::base64::decode(compact);
      decoded && decoded->starts_with(first_line_prefix))
    return *decoded;
  return std::string(text);
}

// Has no bounds check: `bytes` must hold at least N, which the parsers ensure by checking the
// decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(bytes.begin(), N, out.begin());
}

bool ed25519_holds(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature,
                   std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!pkey || !context) return false;
  // The digest argument stays null because Ed25519 hashes internally. OpenSSL takes the whole
  // message for it in one EVP_DigestVerify call, with no update steps.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means that the signature holds. Zero is a mismatch and a negative value an error, which
  // a plain truth test would accept.
  return EVP_DigestVerify(context.get(), signature, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  const std::string file = unwrap(text, kUntrusted);
  const std::vector<std::string_view> lines = lines_of(file);
  std::string_view key_line = lines.empty() ? std::string_view() : lines[0];
  // Without a comment line, the first line is itself the key. A comment with nothing after it
  // leaves an empty view, which fails the size check below.
  if (key_line.starts_with(kUntrusted)) key_line = lines.size() > 1 ? lines[1] : std::string_view();
  const std::optional<std::string> bytes = base::base64::decode(key_line);
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!bytes || bytes->size() != 42)
    return fail(ErrorKind::Malformed, "The public key does not read");
  if (bytes->substr(0, 2) != "Ed")
    return fail(ErrorKind::UnknownAlgorithm, "The public key is not an Ed25519 key");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const std::string file = unwrap(text, kUntrusted);
  const std::vector<std::string_view> lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(ErrorKind::Malformed, "The signature does not read");
  const std::optional<std::string> bytes = base::base64::decode(lines[1]);
  const std::optional<std::string> global = base::base64::decode(lines[3]);
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature. The global signature
  // has no such header, just its 64 bytes.
  if (!bytes || bytes->size() != 74 || !global || global->size() != 64)
    return fail(ErrorKind::Malformed, "The signature does not read");
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed")
    return fail(ErrorKind::UnknownAlgorithm, "The signature's algorithm is not supported");
  Signature signature;
  signature.prehashed = algorithm == "ED";
  copy_bytes(signature.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*bytes).substr(10, 64));
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

Result<> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!signature.prehashed) return verify_signed(key, signature, data);
  std::optional<std::string> digest = blake2b512(data);
  if (!digest) return fail(ErrorKind::BadSignature, "The file could not be hashed");
  return verify_signed(key, signature, *digest);
}

Result<> verify_file(std::string_view public_key, std::string_view signature,
                     const std::filesystem::path& file, std::size_t max_bytes) {
  // Parsing comes first, so a bad key or signature is reported before the file is opened, and the
  // loop knows from its first piece whether to hash or to collect.
  const PublicKey key = VM_TRY(parse_public_key(public_key));
  const Signature parsed = VM_TRY(parse_signature(signature));
  auto opened = open_regular_file(file);
  if (!opened) return fail(ErrorKind::Unreadable, "Couldn't read " + file.string());
  const Descriptor in{*opened};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1)
    return fail(ErrorKind::BadSignature, "The file could not be hashed");
  std::string whole;  // only for the legacy algorithm, which signs the bytes themselves
  std::vector<char> chunk(1 << 16);
  std::size_t total = 0;
  for (;;) {
    const ssize_t read = ::read(in.fd, chunk.data(), chunk.size());
    // A signal can interrupt the read before any byte arrives; the call is then simply repeated.
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return fail(ErrorKind::Unreadable, "Couldn't read " + file.string());
    if (read == 0) break;
    const auto got = static_cast<std::size_t>(read);
    total += got;
    // Checked before the piece is hashed or stored, so `whole` never grows past max_bytes. A file
    // of exactly max_bytes passes.
    if (total > max_bytes) return fail(ErrorKind::Unreadable, file.string() + " is too large");
    if (parsed.prehashed) {
      if (EVP_DigestUpdate(context.get(), chunk.data(), got) != 1)
        return fail(ErrorKind::BadSignature, "The file could not be hashed");
    } else {
      whole.append(chunk.data(), got);
    }
  }
  if (!parsed.prehashed) return verify_signed(key, parsed, whole);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    return fail(ErrorKind::BadSignature, "The file could not be hashed");
  return verify_signed(key, parsed,
                       std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<> verify_signed(const PublicKey& key, const Signature& signature,
                       std::string_view signed_bytes) {
  // The id gives a clearer error but proves nothing: another key under the same id passes here and
  // fails at the signature below.
  if (key.key_id != signature.key_id)
    return fail(ErrorKind::WrongKey, "The signature was made with another key");
  if (!ed25519_holds(key.key, signature.signature.data(), signed_bytes))
    return fail(ErrorKind::BadSignature, "The signature does not match the file");
  // The comment is signed together with the 64 signature bytes, so one taken from another
  // signature does not hold here. The "trusted comment: " prefix is not part of the message.
  const std::string global_message =
      std::string(reinterpret_cast<const char*>(signature.signature.data()),
                  signature.signature.size()) +
      signature.trusted_comment;
  if (!ed25519_holds(key.key, signature.global_signature.data(), global_message))
    return fail(ErrorKind::BadSignature, "The signature's trusted comment was altered");
  return {};
}

Result<> verify(std::string_view public_key, std::string_view signature, std::string_view data) {
  const PublicKey key = VM_TRY(parse_public_key(public_key));
  const Signature parsed = VM_TRY(parse_signature(signature));
  return verify(key, parsed, data);
}

}  // namespace platform::minisign
