// test_signer: a throw-away Ed25519 key pair that writes minisign-format public keys and
// signatures, for tests of the update signature check. Keys live only in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform::fake {

class TestSigner {
 public:
  // A fresh key pair with an 8-byte key id derived from `seed`.
  explicit TestSigner(unsigned char seed = 1);
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The two-line public key file, and its standard Base64 (the configuration's form).
  std::string public_key_file() const;
  std::string public_key_base64() const;

  // The four-line signature file of `data`: algorithm "ED" (BLAKE2b-512 prehash) when `prehash`,
  // else "Ed". `algorithm` other than empty overrides the two algorithm bytes written.
  std::string sign(std::string_view data, bool prehash = true,
                   std::string_view trusted_comment = "timestamp:0",
                   std::string_view algorithm = {}) const;

 private:
  std::string raw_sign(std::string_view message) const;
  struct Key;
  std::unique_ptr<Key> key_;
  std::string key_id_;
};

}  // namespace platform::fake
