/*
 * Exercises the label globs and the remote origin patterns through their public parse and matches
 * calls. The matching tests run a table of rows, and each row's description goes to SCOPED_TRACE,
 * so a failure names the row that caused it. Refused patterns are checked by has_value alone,
 * because a failed parse leaves no pattern to match with.
 */
#include "platform/core/pattern.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LabelPattern, MatchesWholeLabelsCaseSensitively) {
  struct Row {
    const char* what;
    const char* pattern;
    const char* label;
    bool matches;
  };
  // In "a*b*c" against "axxbyybzc" the second star replaces the first as the point to return to,
  // and its run grows to "yybz" before "c" fits. In "a*b" against "axxbc" the "b" fits but leaves
  // "c" over, so the star keeps growing until the text ends with the pattern unfinished.
  const Row rows[] = {
      {"plain label", "main", "main", true},
      {"case counts", "main", "Main", false},
      {"no prefix match", "main", "main2", false},
      {"no suffix match", "main", "xmain", false},
      {"empty label", "main", "", false},
      {"star matches any run", "doc-*", "doc-12", true},
      {"star matches nothing", "doc-*", "doc-", true},
      {"star in the middle backtracks", "a*b*c", "axxbyybzc", true},
      {"star needs the tail", "a*b", "axxbc", false},
      {"question mark is one character", "w?n", "win", true},
      {"question mark is not zero characters", "w?n", "wn", false},
      {"set", "[mn]ain", "nain", true},
      {"range", "w[0-9]", "w7", true},
      {"negated set", "w[!0-9]", "w7", false},
      {"negated set matches others", "w[!0-9]", "wx", true},
      {"star alone matches everything", "*", "anything at all", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // value() needs a successful parse, so a malformed pattern belongs outside the table.
    EXPECT_EQ(LabelPattern::parse(row.pattern).value().matches(row.label), row.matches);
  }
  // Parsing finds no "]" after the set's first member and fails, so the pattern never reaches the
  // matcher.
  EXPECT_FALSE(LabelPattern::parse("w[0-9").has_value());
}

TEST(RemoteOriginPattern, AdmitsOnlyTheNamedHosts) {
  // The two patterns differ only in "*.", and no row is true for both: the wildcard form needs at
  // least one label before the domain.
  const auto domain = RemoteOriginPattern::parse("https://velmora.example").value();
  const auto under = RemoteOriginPattern::parse("https://*.velmora.example").value();
  struct Row {
    const char* what;
    const char* url;
    bool domain;
    bool under;
  };
  // For "mail.velmora.example" the 15 characters of the domain are cut off, leaving "mail.", whose
  // final dot marks a real subdomain; "evilvelmora.example" leaves "evil" and fails. Port 443 is
  // the https default, so the parsed address carries no port, just like the patterns. Escapes are
  // decoded before the host is compared, so "%2E" yields an ordinary subdomain.
  const Row rows[] = {
      {"the domain, any path, query and fragment", "https://velmora.example/a/b?c=d#e", true,
       false},
      {"upper case and the default port", "HTTPS://VELMORA.example:443", true, false},
      {"a subdomain", "https://mail.velmora.example/drive", false, true},
      {"a deeper subdomain", "https://a.b.velmora.example/", false, true},
      {"plain http", "http://velmora.example/", false, false},
      {"plain http subdomain", "http://mail.velmora.example/", false, false},
      {"another port", "https://velmora.example:8443/", false, false},
      {"another port on a subdomain", "https://mail.velmora.example:444/", false, false},
      {"the domain as a prefix of another host", "https://velmora.example.evil.test/", false,
       false},
      {"the domain's letters without a dot", "https://evilvelmora.example/", false, false},
      {"user information naming the domain", "https://velmora.example@evil.test/", false, false},
      {"user information on the domain itself", "https://u:p@velmora.example/", false, false},
      {"backslashes read as slashes", "https:\\\\evil.test\\@velmora.example/", false, false},
      {"a trailing dot is another host", "https://velmora.example./", false, false},
      {"an empty label", "https://.velmora.example/", false, false},
      {"empty labels below", "https://a..velmora.example/", false, false},
      {"escaped letters are decoded", "https://m%61il.velmora.example/", false, true},
      {"an escaped dot is not a separator trick", "https://evil%2Evelmora.example/", false, true},
      {"an internationalised label below",
       "https://b\xC3\xBC"
       "cher.velmora.example/",
       false, false},
      {"an xn-- label below", "https://xn--bcher-kva.velmora.example/", false, false},
      {"websocket", "wss://velmora.example/", false, false},
      {"not a URL", "velmora.example", false, false},
      {"an opaque address", "velmora://velmora.example/", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The string overload parses the address first and answers false when that fails, which the
    // "not a URL" row relies on.
    EXPECT_EQ(domain.matches(std::string_view(row.url)), row.domain);
    EXPECT_EQ(under.matches(std::string_view(row.url)), row.under);
  }
}

TEST(RemoteOriginPattern, RefusesFormsItDoesNotSupport) {
  // Most of these fail because the address rebuilt from them does not read back unchanged: ":443"
  // is dropped as the default port and "Velmora" becomes lower case. In "*.*." only the first
  // wildcard is removed, and the star left over is refused.
  const char* const texts[] = {
      "velmora.example",
      "https://",
      "https://*",
      "https://a*.velmora.example",
      "https://velmora.example:443",
      "https://velmora.example/path",
      "https://u@velmora.example",
      "https://Velmora.example",
      "velmora://host",
      "https://*.*.velmora.example",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(RemoteOriginPattern::parse(text).has_value());
  }
  // One final "/" is removed before the host is checked, so this form is accepted while a longer
  // path is not.
  EXPECT_TRUE(RemoteOriginPattern::parse("https://velmora.example/").has_value());

  // A pattern with a port (the development service) admits that port alone.
  const auto local = RemoteOriginPattern::parse("https://localhost:8443").value();
  EXPECT_TRUE(local.matches(std::string_view("https://localhost:8443/drive")));
  // An address without a port has none to compare with 8443, so it does not match.
  EXPECT_FALSE(local.matches(std::string_view("https://localhost/")));
  EXPECT_FALSE(local.matches(std::string_view("https://localhost:8444/")));
}

}  // namespace
}  // namespace platform
