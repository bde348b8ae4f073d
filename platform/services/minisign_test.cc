/*
 * Signs data with a TestSigner and checks what verify makes of it, first for the accepted written
 * forms, then for spoiled input. A refusal must carry the expected ErrorKind, so a row that fails
 * for another reason does not pass.
 */
#include "platform/services/minisign.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/fake/test_signer.h"

namespace platform::minisign {
namespace {

using fake::TestSigner;

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, int index, const std::string& line) {
  // Copies only lines that end in a line feed; text after the last one is dropped, so `file`
  // should end with one.
  std::string result;
  int current = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos;
       start = end + 1, ++current)
    result += (current == index ? line : file.substr(start, end - start)) + "\n";
  return result;
}

TEST(Minisign, GoodSignaturesHoldInEveryWrittenForm) {
  const TestSigner signer;
  // The length is given because the data holds a zero byte, where a plain C string would end: 12 +
  // 1 + 1 + 6 = 20 bytes.
  const std::string data("the artifact\0\xff bytes", 20);
  struct Row {
    const char* what;
    std::string key;
    std::string signature;
  };
  const Row rows[] = {
      {"prehashed, key and signature as Base64", signer.public_key_base64(),
       base::base64::encode(signer.sign(data))},
      {"prehashed, plain files", signer.public_key_file(), signer.sign(data)},
      {"legacy pure Ed25519", signer.public_key_base64(), signer.sign(data, /*prehash=*/false)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto verified = verify(row.key, row.signature, data);
    EXPECT_TRUE(verified) << verified.error().text;
  }
}

TEST(Minisign, RefusesWithTheRightKind) {
  const TestSigner signer(1);
  const TestSigner other(2);
  // Must share the key id of `signer` and still hold another key: with a different id its row
  // would give WrongKey, and with the same key it would verify.
  const TestSigner same_id_other_key(1);
  const std::string data = "the artifact";
  const std::string good = signer.sign(data);
  struct Row {
    const char* what;
    std::string key;
    std::string signature;
    std::string data;
    ErrorKind kind;
  };
  // In the row labelled as pure, the hash was signed but "Ed" makes verify check the data itself,
  // so parsing succeeds and the signature fails. The altered comment leaves the file signature
  // intact, so that row reaches the global signature check.
  const Row rows[] = {
      {"tampered file", signer.public_key_base64(), good, "the artifacT", ErrorKind::BadSignature},
      {"truncated file", signer.public_key_base64(), good, "the artifac", ErrorKind::BadSignature},
      {"signature of another key", other.public_key_base64(), good, data, ErrorKind::WrongKey},
      {"another key under the same id", same_id_other_key.public_key_base64(), good, data,
       ErrorKind::BadSignature},
      {"unknown algorithm", signer.public_key_base64(), signer.sign(data, true, "c", "XX"), data,
       ErrorKind::UnknownAlgorithm},
      {"prehashed signature labelled as pure", signer.public_key_base64(),
       signer.sign(data, true, "c", "Ed"), data, ErrorKind::BadSignature},
      {"altered trusted comment", signer.public_key_base64(),
       with_line(good, 2, "trusted comment: other"), data, ErrorKind::BadSignature},
      {"signature line not Base64", signer.public_key_base64(), with_line(good, 1, "!!!"), data,
       ErrorKind::Malformed},
      {"signature cut short", signer.public_key_base64(), good.substr(0, good.find("trusted")),
       data, ErrorKind::Malformed},
      {"empty signature", signer.public_key_base64(), "", data, ErrorKind::Malformed},
      {"key not Base64", "not a key", good, data, ErrorKind::Malformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto verified = verify(row.key, row.signature, row.data);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, row.kind) << verified.error().text;
  }
}

}  // namespace
}  // namespace platform::minisign
