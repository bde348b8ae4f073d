/*
 * Runs the UTF-8 check over rows that reach its different refusals, and the ASCII folding over
 * mixed text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, Utf8Validity) {
  struct Row {
    const char* what;
    std::string_view text;
    bool valid;
  };
  // E0 80, ED A0 and F4 90 fail on the narrowed second byte; C0 fails as a lead byte.
  const Row rows[] = {
      {"ASCII", "/opt/velmora", true},
      {"two, three and four bytes", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"stray continuation byte", "a\x80", false},
      {"cut-off sequence", "a\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte form", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"Latin-1 byte", "caf\xE9", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(valid_utf8(row.text), row.valid);
  }
  // The two bytes of the non-ASCII letter stay unchanged.
  EXPECT_EQ(ascii_lower("HTTPS://B\xC3\x9C"), "https://b\xC3\x9C");
}

}  // namespace
}  // namespace base
