/*
 * Makes a random Ed25519 key with OpenSSL and writes minisign texts with it. Both the public key
 * and the signature line carry two algorithm bytes and the 8-byte key id before the raw data, all
 * in Base64. raw_sign makes both signatures of a file: one over the data or its digest, one over
 * that signature and the trusted comment.
 */
#include "platform/fake/test_signer.h"

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/fatal.h"

namespace platform::fake {

struct TestSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner(unsigned char seed) : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (context == nullptr || EVP_PKEY_keygen_init(context) != 1 ||
      EVP_PKEY_keygen(context, &key_->pkey) != 1)
    base::fatal("an Ed25519 test key");
  EVP_PKEY_CTX_free(context);
  // The seed sets only the id, eight copies of that byte, and not the key: two signers with the
  // same seed share an id but have different keys.
  key_id_ = std::string(8, static_cast<char>(seed));
}

// Defined here because deleting key_ needs the complete Key.
TestSigner::~TestSigner() = default;

std::string TestSigner::public_key_file() const {
  unsigned char raw[32];
  size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &length) != 1)
    base::fatal("the test public key");
  const std::string line =
      base::base64::encode("Ed" + key_id_ + std::string(reinterpret_cast<char*>(raw), length));
  return "untrusted comment: test public key\n" + line + "\n";
}

std::string TestSigner::public_key_base64() const {
  return base::base64::encode(public_key_file());
}

std::string TestSigner::raw_sign(std::string_view message) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  size_t length = sizeof signature;
  // Ed25519 hashes internally, so no digest is named, and OpenSSL signs the message in one call,
  // not in updates.
  if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(context, signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    base::fatal("a test signature");
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<char*>(signature), length);
}

std::string TestSigner::sign(std::string_view data, bool prehash, std::string_view trusted_comment,
                             std::string_view algorithm) const {
  std::string message(data);
  if (prehash) {
    unsigned char digest[64];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
    message.assign(reinterpret_cast<char*>(digest), length);
  }
  const std::string signature = raw_sign(message);
  // An override changes only the bytes written. With prehash false and "ED", the file claims a
  // prehash although the plain data was signed.
  const std::string written_algorithm =
      algorithm.empty() ? (prehash ? "ED" : "Ed") : std::string(algorithm);
  // Covers the 64 raw signature bytes, not their Base64, followed by the comment text without its
  // "trusted comment: " label.
  const std::string global = raw_sign(signature + std::string(trusted_comment));
  return "untrusted comment: signature from test key\n" +
         base::base64::encode(written_algorithm + key_id_ + signature) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base::base64::encode(global) + "\n";
}

}  // namespace platform::fake
