/*
 * Checks form encoding and decoding, the conversion of host names while parsing, and access to
 * query pairs on a parsed URL. The table tests run each row under a trace with its description, so
 * a failure names the row. Exact encodings are tested in both directions, looser input only by
 * decoding. The host rows expect either an ASCII host or a failed parse.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Each text is the exact form the encoder writes, so one row can check both directions. In "a b+c"
// the space becomes '+' and the real plus "%2B", which is what lets decoding tell them apart.
TEST(FormEncoding, EncodesAndDecodesBothWays) {
  struct Row {
    const char* what;
    FormPairs pairs;
    std::string text;
  };
  const Row rows[] = {
      {"nothing", {}, ""},
      {"plain pairs",
       {{"grant_type", "refresh_token"}, {"a", "b"}},
       "grant_type=refresh_token&a=b"},
      {"space is a plus, plus is escaped", {{"q", "a b+c"}}, "q=a+b%2Bc"},
      {"separators inside values", {{"a&b", "c=d"}}, "a%26b=c%3Dd"},
      {"the bytes kept as they are", {{"k", "*-._~!'()"}}, "k=*-._%7E%21%27%28%29"},
      {"redirect address",
       {{"redirect_uri", "velmora://oauth"}},
       "redirect_uri=velmora%3A%2F%2Foauth"},
      {"UTF-8 text", {{"name", "Bj\xC3\xB6rk \xE2\x80\xA6"}}, "name=Bj%C3%B6rk+%E2%80%A6"},
      {"empty value", {{"empty", ""}}, "empty="},
      {"repeated names keep their order", {{"x", "2"}, {"x", "1"}}, "x=2&x=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(form_encode(row.pairs), row.text);
    EXPECT_EQ(form_decode(row.text), row.pairs);
  }
}

// Decoding only, as encoding the pairs need not give the same text back: "a==b=c" yields the value
// "=b=c", whose equals signs would be written as "%3D".
TEST(FormEncoding, DecodesLooseText) {
  struct Row {
    const char* what;
    std::string text;
    FormPairs pairs;
  };
  // The number of U+FFFD characters matters. A cut-off but so far valid sequence (E2 80) becomes
  // one, while ED A0 80 becomes three because A0 cannot follow ED. The NUL row builds its string
  // by length, since a literal would end at the NUL.
  const Row rows[] = {
      {"empty pieces skipped", "&&a=1&&", {{"a", "1"}}},
      {"no equals sign", "flag", {{"flag", ""}}},
      {"split at the first equals", "a==b=c", {{"a", "=b=c"}}},
      {"lower-case escapes", "a=%c3%a9", {{"a", "\xC3\xA9"}}},
      {"stray percent signs stay",
       "a=%&b=%4&c=%zz&d=100%",
       {{"a", "%"}, {"b", "%4"}, {"c", "%zz"}, {"d", "100%"}}},
      {"escaped plus is a plus", "a=%2B+", {{"a", "+ "}}},
      {"invalid UTF-8 becomes U+FFFD", "a=%FF%C3", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"surrogate bytes are invalid",
       "a=%ED%A0%80",
       {{"a", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"a broken sequence keeps the next byte", "a=%E2%80x", {{"a", "\xEF\xBF\xBDx"}}},
      {"NUL survives", "a=%00", {{"a", std::string(1, '\0')}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(form_decode(row.text), row.pairs);
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Internationalised names reach the rest of the program in their ASCII form; a name IDNA refuses
// does not parse at all rather than parsing as something else.
TEST(Url, ConvertsInternationalisedHostNames) {
  struct Row {
    const char* what;
    const char* input;
    // No value means that the parse itself has to fail.
    std::optional<std::string> host;
  };
  // Some literals are split after an escape because a following letter such as 'c' or 'e' would be
  // read as another hex digit of it.
  const Row rows[] = {
      {"non-ASCII label",
       "https://b\xC3\xBC"
       "cher.example/",
       "xn--bcher-kva.example"},
      {"percent-encoded non-ASCII", "https://%C3%A9.example/", "xn--9ca.example"},
      {"upper-case non-ASCII",
       "https://B\xC3\x9C"
       "CHER.example/",
       "xn--bcher-kva.example"},
      {"valid xn-- label", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"upper-case xn-- label", "https://XN--BCHER-KVA.example/", "xn--bcher-kva.example"},
      {"ideographic full stop",
       "https://velmora.example\xE3\x80\x82"
       "evil.test/",
       "velmora.example.evil.test"},
      {"broken xn-- label", "https://a.XN--x.example/", std::nullopt},
      {"bare xn--", "https://xn--/", std::nullopt},
      {"invalid UTF-8", "https://%C3.example/", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto url = Url::parse(row.input);
    // Stops the test on a mismatch; after it, a missing URL is the expected outcome and the host
    // check is skipped.
    ASSERT_EQ(url.has_value(), row.host.has_value());
    if (url) {
      EXPECT_EQ(url->host(), row.host);
    }
  }
  // Opaque hosts of other schemes are only percent-encoded, as before.
  EXPECT_EQ(Url::parse("velmora://b\xC3\xBC/").value().host(), "b%C3%BC");
}

// A name without '=' has an empty value, while an absent name has none. Setting pairs replaces the
// whole query, so "url" and "x" are gone afterwards.
TEST(Url, ReadsAndReplacesQueryPairs) {
  auto url = Url::parse("velmora://open?url=https%3A%2F%2Fh%2Fusers%2Flog-in%2F&url=2&x").value();
  EXPECT_EQ(url.query_param("url"), "https://h/users/log-in/");
  EXPECT_EQ(url.query_param("x"), "");
  EXPECT_EQ(url.query_param("missing"), std::nullopt);

  url.set_query_pairs({{"state", "a b"}, {"code", "c&d"}});
  EXPECT_EQ(url.href(), "velmora://open?state=a+b&code=c%26d");
  // An empty list removes the query altogether, leaving no '?' at the end of the address.
  url.set_query_pairs({});
  EXPECT_EQ(url.href(), "velmora://open");
  EXPECT_EQ(url.query(), std::nullopt);
}

}  // namespace
}  // namespace base
