/*
 * Checks the open_url command, the click rule and the escaping of notification bodies, mostly with
 * tables of rows. The command tests run against a fake opener whose log shows what would have
 * reached the system, so a refusal is proved by an empty log as well as by its error text. The
 * click tests need no opener, because the rule only answers yes or no. They cover the C++ form of
 * the rule and do not run the page script.
 */
#include "platform/services/opener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/plugins.h"
#include "platform/services/notifier.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The opener's scope in this program: mail and phone links and any web address.
bool program_scope(std::string_view url) {
  return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
         url.starts_with("https://");
}

TEST(OpenUrlCommand, OpensOnlyWithinTheScope) {
  struct Row {
    const char* what;
    std::string args;
    std::string error;  // empty: opened
  };
  // The refusals fail at different steps: the file and own-scheme rows parse but lie outside the
  // scope, the program row stops before its address is looked at, and the last three never yield a
  // url text.
  const Row rows[] = {
      {"web address", R"({"url":"https://example.org/a?b"})", ""},
      {"mail link", R"({"url":"mailto:someone@example.org"})", ""},
      {"file address", R"({"url":"file:///etc/passwd"})",
       "Not allowed to open url file:///etc/passwd"},
      {"own scheme", R"({"url":"velmora://open"})", "Not allowed to open url velmora://open"},
      {"a program chosen by the page", R"({"url":"https://example.org/","with":"/bin/sh"})",
       "Opening with a chosen program is not allowed"},
      {"with null", R"({"url":"https://example.org/","with":null})", ""},
      {"url missing", R"({})", "invalid args `url` for command `open_url`: expected a string"},
      {"url a number", R"({"url":5})",
       "invalid args `url` for command `open_url`: expected a string"},
      {"not JSON", "{", "invalid args `url` for command `open_url`: expected a string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh opener for each row keeps the log to that row's call.
    fake::FakeOpener opener;
    const Answer answer = open_url_command(opener, program_scope, row.args);
    if (row.error.empty()) {
      EXPECT_TRUE(answer);
      EXPECT_EQ(opener.log().size(), 1u);
    } else {
      EXPECT_EQ(answer.error(), row.error);
      EXPECT_THAT(opener.log(), IsEmpty());
    }
  }
}

// The system's handler must get the address the scope approved: a raw text that a handler reads
// differently (a backslash, a space, a Unicode host) could open something the scope never saw.
TEST(OpenUrlCommand, HandsOverTheApprovedSerialisation) {
  struct Row {
    const char* what;
    const char* url;
    const char* handed;
  };
  // In the first row the parser lowers the scheme and host, reads backslashes as slashes and
  // encodes the space as %20. The Unicode host becomes its ASCII form, and the mail link shows
  // that an address already in serialised form passes unchanged.
  const Row rows[] = {
      {"backslashes and upper case", R"(HTTPS:\\Example.ORG\a b)", "https://example.org/a%20b"},
      {"surrounding spaces", "  https://example.org/x  ", "https://example.org/x"},
      {"Unicode host", "https://b\u00FCcher.example/", "https://xn--bcher-kva.example/"},
      {"mail link", "mailto:someone@example.org", "mailto:someone@example.org"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fake::FakeOpener opener;
    // Building the JSON with dump() escapes the backslashes, so that the command parses back
    // exactly the text of the row.
    const std::string args = nlohmann::json{{"url", row.url}}.dump();
    EXPECT_TRUE(open_url_command(opener, program_scope, args));
    EXPECT_THAT(opener.log(), ElementsAre(std::string("open_url ") + row.handed));
  }
}

TEST(OpenUrlCommand, ReportsTheOpenersFailure) {
  fake::FakeOpener opener;
  // The address is in scope, so the error can only come from the opener; its text must reach the
  // page unchanged.
  opener.fail_next("open_url", "no handler for this address");
  EXPECT_EQ(open_url_command(opener, program_scope, R"({"url":"https://example.org/"})").error(),
            "no handler for this address");
}

TEST(ClickRule, SendsNewTabClicksOnOutsideSchemesAway) {
  struct Row {
    const char* what;
    LinkClick click;
    bool opens;
  };
  // Starts from the defaults of LinkClick: the primary button, no modifier keys and no new-tab
  // target.
  const auto click = [](std::string url) {
    LinkClick c;
    c.url = std::move(url);
    return c;
  };
  // Takes the click by value and returns the changed copy, so that rows built from the same click
  // do not affect each other.
  const auto with = [](LinkClick c, auto change) {
    change(c);
    return c;
  };
  // This click opens outside as it stands. The refusing rows built on it change one field each, so
  // a false result is owed to that field alone.
  const LinkClick blank =
      with(click("https://example.org/"), [](LinkClick& c) { c.new_tab_target = true; });
  const Row rows[] = {
      {"target _blank", blank, true},
      {"plain click stays in the page", click("https://example.org/"), false},
      {"ctrl", with(click("https://example.org/"), [](LinkClick& c) { c.ctrl = true; }), true},
      {"shift on a mail link", with(click("mailto:a@b"), [](LinkClick& c) { c.shift = true; }),
       true},
      {"tel", with(click("tel:+1"), [](LinkClick& c) { c.new_tab_target = true; }), true},
      {"alt", with(blank, [](LinkClick& c) { c.alt = true; }), false},
      {"meta", with(blank, [](LinkClick& c) { c.meta = true; }), false},
      {"middle button", with(blank, [](LinkClick& c) { c.button = 1; }), false},
      {"already handled", with(blank, [](LinkClick& c) { c.default_prevented = true; }), false},
      {"file link", with(blank, [](LinkClick& c) { c.url = "file:///tmp/x"; }), false},
      {"javascript link", with(blank, [](LinkClick& c) { c.url = "javascript:alert(1)"; }), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(click_opens_outside(row.click), row.opens);
  }
}

TEST(Notifications, BodiesAreEscapedForMarkup) {
  // The "&" of an inserted entity must not be escaped again: "<" becomes "&lt;", not "&amp;lt;".
  EXPECT_EQ(markup_escape(R"(<b>Tom & "Jerry's"</b>)"),
            "&lt;b&gt;Tom &amp; &quot;Jerry&apos;s&quot;&lt;/b&gt;");
  EXPECT_EQ(markup_escape("Yours is now a (1).txt"), "Yours is now a (1).txt");
}

}  // namespace
}  // namespace platform
