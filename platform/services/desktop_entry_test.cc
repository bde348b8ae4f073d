/*
 * Checks the text of desktop entries and what the autostart file built from one does on disk. The
 * first tests touch no files and compare the Exec line and the rendered entry with the text
 * expected in the file. The XdgAutostart tests use a temporary folder in place of the home folder
 * and go through enable, is_enabled and disable; the last one reads its environment from a map.
 */
#include "platform/services/desktop_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fake/temp_folder.h"
#include "platform/services/autostart.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

// Two layers of escaping show up at once. An awkward argument is put in double quotes, with a
// backslash before each double quote, backtick, dollar sign and backslash; the result is then
// escaped as a desktop entry string, which doubles those backslashes. One backslash in the path
// thus becomes two, then four. A line feed or tab meets only the second layer and ends up with a
// single backslash.
TEST(DesktopEntry, ExecLineQuotesAwkwardPathsAndArguments) {
  struct Row {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    std::string exec;  // as it stands in the file
  };
  // A percent sign is doubled with or without quotes and does not cause quoting itself; nor does a
  // non-ASCII letter. An empty argument needs its pair of quotes, or it would vanish from the
  // command line.
  const Row rows[] = {
      {"plain", "/usr/bin/velmora", {"--hidden"}, "/usr/bin/velmora --hidden"},
      {"space in the path",
       "/opt/My Apps/velmora",
       {"--hidden"},
       "\"/opt/My Apps/velmora\" --hidden"},
      {"double quote: escaped, then the backslash escaped",
       "/opt/a\"b/velmora",
       {},
       R"("/opt/a\\"b/velmora")"},
      {"dollar and backtick", "/opt/$HOME`x`/v", {}, R"("/opt/\\$HOME\\`x\\`/v")"},
      {"backslash: four in the file", "/opt/a\\b/v", {}, R"("/opt/a\\\\b/v")"},
      {"percent is no field code", "/opt/100%/v", {"%u"}, "/opt/100%%/v %%u"},
      {"percent inside quotes", "/opt/50 %/v", {}, "\"/opt/50 %%/v\""},
      {"single quote", "/opt/it's/v", {}, "\"/opt/it's/v\""},
      {"shell characters", "/opt/a;b&c|d/v", {"x>y"}, "\"/opt/a;b&c|d/v\" \"x>y\""},
      {"empty argument", "/usr/bin/velmora", {""}, "/usr/bin/velmora \"\""},
      {"line feed stays on one line", "/opt/a\nb/v", {}, "\"/opt/a\\nb/v\""},
      {"tab", "/opt/a\tb/v", {}, "\"/opt/a\\tb/v\""},
      {"non-ASCII", "/opt/Zoë/v", {}, "/opt/Zoë/v"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(exec_line(row.program, row.arguments), row.exec);
  }
}

TEST(DesktopEntry, ApplicationEntryRegistersTheSchemeAndIsShownWithItsIcon) {
  DesktopEntry entry =
      application_entry("Velmora", "org.velmora.desktop", "/opt/velmora/velmora", {"velmora"});
  entry.categories = {"Network", "Email"};
  const std::string text = render(entry);
  // The expected text starts and ends with a line feed so that only a whole line matches: anything
  // extra after %u would fail here.
  EXPECT_THAT(text, HasSubstr("\nExec=/opt/velmora/velmora %u\n"));
  EXPECT_THAT(text, HasSubstr("\nMimeType=x-scheme-handler/velmora;\n"));
  EXPECT_THAT(text, HasSubstr("\nIcon=org.velmora.desktop\n"));
  EXPECT_THAT(text, HasSubstr("\nCategories=Network;Email;\n"));
  EXPECT_THAT(text, HasSubstr("\nStartupWMClass=org.velmora.desktop\n"));
  EXPECT_THAT(text, testing::Not(HasSubstr("NoDisplay")));
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
}

TEST(DesktopEntry, ActionsFollowTheEntryEachInAGroupOfItsOwn) {
  DesktopEntry entry =
      application_entry("Velmora", "org.velmora.desktop", "/opt/My Apps/velmora", {"velmora"});
  entry.actions = {{"open", "Open Velmora", {}}, {"quit", "Quit", {"--quit"}}};
  const std::string text = render(entry);
  const std::size_t actions = text.find("\nActions=open;quit;\n");
  // The two line feeds before the bracket demand an empty line between groups. The open action has
  // no arguments, so its Exec ends at the program, without the %u of the main entry.
  const std::size_t open = text.find("\n\n[Desktop Action open]\nName=Open Velmora\n"
                                     "Exec=\"/opt/My Apps/velmora\"\n");
  const std::size_t quit =
      text.find("\n\n[Desktop Action quit]\nName=Quit\nExec=\"/opt/My Apps/velmora\" --quit\n");
  // These checks come before the comparisons because npos is the largest size_t: a missing group
  // would otherwise count as coming after everything else.
  ASSERT_NE(actions, std::string::npos) << text;
  ASSERT_NE(open, std::string::npos) << text;
  ASSERT_NE(quit, std::string::npos) << text;
  EXPECT_LT(text.find("\nExec=\"/opt/My Apps/velmora\" %u\n"), actions);
  EXPECT_LT(actions, open);
  EXPECT_LT(open, quit);
  EXPECT_TRUE(text.ends_with(" --quit\n"));
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  const fake::TempFolder home;
  DesktopEntry entry;
  entry.name = "Velmora";
  entry.program = "/opt/My Apps/velmora";
  entry.arguments = {"--hidden"};
  XdgAutostart autostart(home / "autostart", "org.velmora.desktop", entry);

  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(autostart.file(), home / "autostart" / "org.velmora.desktop.desktop");
  const std::string text = read_small_file(autostart.file(), 4096).value();
  EXPECT_THAT(text, HasSubstr("\nExec=\"/opt/My Apps/velmora\" --hidden\n"));
  EXPECT_THAT(text, HasSubstr("\nX-GNOME-Autostart-enabled=true\n"));

  // The last line feed is cut off and put back by the added text, so Hidden=true follows the last
  // key directly, with no empty line between.
  const std::string switched_off = text.substr(0, text.size() - 1) + "\nHidden=true\n";
  ASSERT_TRUE(write_file_atomically(autostart.file(), switched_off, 0644));
  EXPECT_EQ(autostart.is_enabled(), false);  // switched off in the desktop's settings
  ASSERT_TRUE(autostart.enable());           // again: replaces
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove
}

// Start at login is changed from whichever thread notices a change of the Drive settings.
// An entry the desktop would never start must not be reported as start at login: the user would
// believe the program starts and it never does.
TEST(XdgAutostart, RefusesAnEntryTheDesktopWouldNotStart) {
  struct Row {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
  };
  // In UTF-8, 0xE9 opens a three-byte sequence, but a slash follows it here, and 0xFF occurs in no
  // valid text. The percent row shows that enable is stricter than exec_line, which just doubles
  // the sign.
  const Row rows[] = {
      {"percent in the program path", "/opt/100%/velmora", {"--hidden"}},
      {"program path not UTF-8", "/opt/caf\xE9/velmora", {"--hidden"}},
      {"argument not UTF-8", "/opt/velmora", {"--x=\xFF"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fake::TempFolder home;
    DesktopEntry entry;
    entry.name = "Velmora";
    entry.program = row.program;
    entry.arguments = row.arguments;
    XdgAutostart autostart(home / "autostart", "org.velmora.desktop", entry);
    const auto enabled = autostart.enable();
    ASSERT_FALSE(enabled);
    EXPECT_THAT(enabled.error(), HasSubstr("Couldn't enable start at login: "));
    EXPECT_EQ(autostart.is_enabled(), false);
  }
}

TEST(XdgAutostart, ConcurrentChangesFromSeveralThreadsAllSucceed) {
  const fake::TempFolder home;
  DesktopEntry entry;
  entry.name = "Velmora";
  entry.program = "/usr/bin/velmora";
  XdgAutostart autostart(home / "autostart", "org.velmora.desktop", entry);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  // Eight threads with 25 calls each make 200 calls for the same file. Capturing by reference
  // works because the threads are joined before the locals go.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!autostart.enable()) ++failures;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(autostart.is_enabled(), true);
  // Exactly one name may remain in the folder, so a temporary file left behind by one of the calls
  // would fail the test.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "autostart"), {}), 1);
}

TEST(XdgAutostart, FolderFollowsTheXdgRules) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> folder;
  };
  const Row rows[] = {
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/autostart"},
      {"relative XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", "c"}, {"HOME", "/h"}},
       "/h/.config/autostart"},
      {"neither", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto found = row.env.find(std::string(name));
      return found == row.env.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(XdgAutostart::folder(env), row.folder);
  }
}

}  // namespace
}  // namespace platform
