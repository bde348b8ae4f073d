/*
 * Checks encoder and decoder against fixed texts in both directions, then feeds the decoders texts
 * that break one rule or another.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, RoundTripsBothAlphabets) {
  struct Row {
    const char* what;
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // The bytes 0xFB 0xFF 0xBF split into 62, 63, 62, 63, the two indexes where the alphabets
  // differ. The NUL row gives its length, or the string would be empty.
  const Row rows[] = {
      {"empty", "", "", ""},
      {"one byte", "f", "Zg==", "Zg"},
      {"two bytes", "fo", "Zm8=", "Zm8"},
      {"three bytes", "foo", "Zm9v", "Zm9v"},
      {"the alphabets differ", "\xfb\xff\xbf", "+/+/", "-_-_"},
      {"a file name", "Report 2026.pdf", "UmVwb3J0IDIwMjYucGRm", "UmVwb3J0IDIwMjYucGRm"},
      {"NUL and high bytes", std::string("\0\x80\xff\x01", 4), "AID/AQ==", "AID_AQ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(base64::encode(row.bytes), row.standard);
    EXPECT_EQ(base64::encode_url(row.bytes), row.url);
    EXPECT_EQ(base64::decode(row.standard), row.bytes);
    EXPECT_EQ(base64::decode_url(row.url), row.bytes);
  }
}

TEST(Base64, RefusesMalformedText) {
  // Covers bad lengths, a third "=", set tail bits ("Zh" leaves 0001), a URL-safe character and a
  // misplaced "=".
  const char* const standard[] = {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm-v", "=Zg=", "Zm=v"};
  for (const char* text : standard) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64::decode(text), std::nullopt);
  }
  const char* const url[] = {"Zg==", "Z", "Zh", "Zm+v", "Zm9v "};
  for (const char* text : url) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64::decode_url(text), std::nullopt);
  }
}

}  // namespace
}  // namespace base
