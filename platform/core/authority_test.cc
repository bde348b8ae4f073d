/*
 * Checks the authority against a small hand-built table, one table of rows for page commands and a
 * list of addresses for the link opener. Expected refusals are written out in full, so a change to
 * the wording fails here too.
 */
#include "platform/core/authority.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// No origin makes a grant for local pages. value() throws on a pattern that does not parse, so a
// mistyped fixture fails instead of silently matching nothing.
CommandGrant grant(std::optional<std::string> origin, std::vector<std::string> windows,
                   std::vector<std::string> webviews = {}) {
  CommandGrant made;
  if (origin) made.remote = RemoteOriginPattern::parse(*origin).value();
  for (const auto& text : windows) made.windows.push_back(LabelPattern::parse(text).value());
  for (const auto& text : webviews) made.webviews.push_back(LabelPattern::parse(text).value());
  return made;
}

// A small table exercising what the application's own table does not: a denied command, a
// web-view pattern and a window wildcard.
CommandAuthority small_authority() {
  CommandGrantTable table;
  // One grant covers either local or remote pages, hence the pair for "show".
  table.allowed_commands["show"] = {grant(std::nullopt, {"main"}),
                                    grant("https://*.velmora.example", {"main"})};
  // With no window patterns, only the web-view label can admit "peek".
  table.allowed_commands["peek"] = {grant(std::nullopt, {}, {"side-*"})};
  table.allowed_commands["close"] = {grant(std::nullopt, {"*"}),
                                     grant("https://velmora.example", {"*"})};
  // The denial names window "other", yet the last row below expects a refusal in "main", because
  // labels of denied grants are not compared.
  table.denied_commands["close"] = {grant("https://velmora.example", {"other"})};
  table.global_scopes["opener"] = {{{{"url", "mailto:*"}}, {{"url", "https://*"}}},
                                   {{{"url", "https://blocked.example/*"}}}};
  return CommandAuthority({}, std::move(table));
}

TEST(CommandAuthority, ChecksKeyPageAndLabels) {
  const CommandAuthority authority = small_authority();
  struct Row {
    const char* what;
    const char* key;
    Caller caller;
    bool admitted;
  };
  // The refused "show" rows each depart from an admitted one in a single respect: the window, the
  // host or an address that does not parse.
  const Row rows[] = {
      {"local page in main", "show", {"main", "main", std::nullopt}, true},
      {"remote page in main", "show", {"main", "main", "https://a.velmora.example/x"}, true},
      {"remote page another window",
       "show",
       {"other", "other", "https://a.velmora.example/"},
       false},
      {"remote page of another host", "show", {"main", "main", "https://evil.test/"}, false},
      {"unparseable page address", "show", {"main", "main", "not a url"}, false},
      {"unknown key", "hide", {"main", "main", std::nullopt}, false},
      {"key differs in case", "Show", {"main", "main", std::nullopt}, false},
      {"web-view pattern admits", "peek", {"x", "side-1", std::nullopt}, true},
      {"web-view pattern refuses", "peek", {"x", "main", std::nullopt}, false},
      {"window wildcard", "close", {"any", "any", std::nullopt}, true},
      {"denied whatever the window", "close", {"main", "main", "https://velmora.example/"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto refusal = authority.check(row.key, row.caller);
    if (row.admitted) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, "Command " + std::string(row.key) + " not allowed by ACL");
    }
  }
}

TEST(CommandAuthority, OpenerScopeAllowsAndDenies) {
  const CommandAuthority authority = small_authority();
  EXPECT_TRUE(authority.opener_allows("mailto:a@b.example"));
  // Passes only because the address is serialised in lower case before matching.
  EXPECT_TRUE(authority.opener_allows("HTTPS://Other.example"));
  EXPECT_FALSE(authority.opener_allows("https://blocked.example/page"));
  // This parses as a URL but no allowed pattern covers its scheme.
  EXPECT_FALSE(authority.opener_allows("tel:123"));
  EXPECT_FALSE(authority.opener_allows("not a url"));
  // An empty table has no "opener" scope, which refuses every address.
  EXPECT_FALSE(CommandAuthority({}, {}).opener_allows("https://a.example/"));
}

}  // namespace
}  // namespace platform
