/*
 * Starts the whole application on the fixture's fakes and checks what a start leaves behind: the
 * window and its page, the calls made to Drive and to start at login, and the files written for
 * the desktop. A second group closes the window and checks whether the application ends or stays
 * in the background. The order inside a test matters: workspace counts, planned failures and the
 * tray host are set on the fakes before start(), because the start acts on them. The window, the
 * logs and the files under folder_ are read only afterwards.
 */
#include "src/lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/context.h"
#include "src/main_window.h"
#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class StartUp : public testing::AppFixture {};

TEST_F(StartUp, CreatesTheMainWindowOnTheWebApp) {
  start();
  const platform::WindowConfig& config = main().config();
  EXPECT_EQ(config.title, "Velmora");
  EXPECT_EQ(config.inner_size, (platform::Size{1280, 820}));
  EXPECT_EQ(config.min_inner_size, (platform::Size{720, 520}));
  EXPECT_TRUE(config.visible);
  EXPECT_THAT(config.initialization_scripts, Contains(page_script()));
  // The web view reports the parsed address, in which an empty path becomes "/", hence the slash
  // added to kWebApp.
  EXPECT_EQ(main().fake_webview().url(), std::string(testing::kWebApp) + "/");
  EXPECT_EQ(app_->windows().size(), 1u);
}

TEST_F(StartUp, HiddenStartLoadsThePageWithoutShowingTheWindow) {
  start({"velmora", "--hidden"});
  EXPECT_FALSE(main().config().visible);
  EXPECT_EQ(main().fake_webview().url(), std::string(testing::kWebApp) + "/");
}

TEST_F(StartUp, HiddenIsComparedWholeAndWithCase) {
  // Both arguments are near misses, one in case and one with a tail. If either were taken for
  // "--hidden", the window would start invisible.
  start({"velmora", "--Hidden", "--hidden=1"});
  EXPECT_TRUE(main().config().visible);
}

// The desktop entry's "Quit" with nothing running to quit.
TEST_F(StartUp, AFirstStartAskingToQuitStartsNothing) {
  // With one workspace an ordinary start runs a runner and builds a tray, so the zeros below prove
  // that the quit came first. With no workspace they could prove less.
  drive_->workspaces = 1;
  start({"velmora", "--quit"});
  app_->run_pending();
  EXPECT_TRUE(app_->ended());
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(app_->windows().empty());
  EXPECT_EQ(drive_->runners_started, 0);
  EXPECT_EQ(drive_->trays_built, 0);
}

TEST_F(StartUp, StartsDriveAndFollowsItsWorkspacesForStartAtLogin) {
  // The count must be set before start(), which chooses by it: 1 leads to "enable" here, and the
  // fixture's untouched count leads to "disable" in the next test.
  drive_->workspaces = 1;
  start();
  EXPECT_EQ(drive_->runners_started, 1);
  EXPECT_EQ(drive_->trays_built, 1);
  EXPECT_THAT(autostart_->log(), Contains("enable"));
}

TEST_F(StartUp, TurnsStartAtLoginOffWithoutWorkspaces) {
  start();
  EXPECT_THAT(autostart_->log(), Contains("disable"));
}

TEST_F(StartUp, AFailingStartAtLoginDoesNotStopTheStart) {
  // The failure is armed for "disable" because this start has no workspaces. Armed for "enable" it
  // would never be met, and the test would pass without testing anything.
  autostart_->fail_next("disable", "read-only folder");
  start();
  EXPECT_NE(app_->fake_window("main"), nullptr);
}

TEST_F(StartUp, ADriveTrayThatCannotBeBuiltStopsTheSetUp) {
  drive_->tray_fails = true;
  // Building and starting are separate steps here so that the result of app_->start() can be
  // inspected for its error.
  build();
  auto started = app_->start();
  ASSERT_FALSE(started);
  // The hook's own reason, "no tray for you", comes last, behind the text that says which stage of
  // the start failed.
  EXPECT_EQ(started.error(),
            "Failed to setup app: error encountered during setup hook: no tray for you");
  EXPECT_TRUE(app_->ended());
}

TEST_F(StartUp, RegistersTheVelmoraSchemeWithTheDesktop) {
  start();
  // The stream iterators keep spaces and line breaks, which the checks depend on. A missing file
  // reads as empty text and fails them.
  std::ifstream file(folder_ / "applications" / "org.velmora.desktop.desktop");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_THAT(text, HasSubstr("MimeType=x-scheme-handler/velmora;"));
  // "%u" is the desktop entry code that a launcher replaces with one address; without it a clicked
  // link would start the program but never reach it.
  EXPECT_THAT(text, HasSubstr("Exec=" + program().string() + " %u"));
}

// Without a tray host the entry's actions are what is left of the tray menu: a start that hands
// itself over to the running program.
TEST_F(StartUp, TheDesktopEntryOffersToOpenTheWindowAndToQuit) {
  start();
  std::ifstream file(folder_ / "applications" / "org.velmora.desktop.desktop");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  // The line breaks on both sides pin the whole line, so a longer list of actions would not match.
  EXPECT_THAT(text, HasSubstr("\nActions=open;quit;\n"));
  // The program path is followed directly by a line break: opening passes no argument, and a later
  // start without arguments just brings the window forward.
  EXPECT_THAT(
      text,
      HasSubstr("\n[Desktop Action open]\nName=Open Velmora\nExec=" + program().string() + "\n"));
  EXPECT_THAT(text, HasSubstr("\n[Desktop Action quit]\nName=Quit\nExec=" + program().string() +
                              " --quit\n"));
}

// The entry is the application's place in the desktop's application grid and docks.
TEST_F(StartUp, TheDesktopEntryIsShownWithTheProductIcon) {
  start();
  std::ifstream file(folder_ / "applications" / "org.velmora.desktop.desktop");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  // This check alone would also pass on an empty text; the lines required below rule that out.
  EXPECT_THAT(text, Not(HasSubstr("NoDisplay")));
  for (const char* line : {"\nIcon=org.velmora.desktop\n", "\nCategories=Network;Email;\n",
                           "\nStartupWMClass=org.velmora.desktop\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  std::ifstream icon(folder_ / "icons" / "hicolor" / "32x32" / "apps" / "org.velmora.desktop.png",
                     std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(icon)), {});
  // The installed file must equal the built-in icon byte for byte. Decoding it then shows that its
  // real size fits the "32x32" folder, by which icon themes look it up.
  EXPECT_EQ(png, config::window_icon_png());
  const auto image = config::decode_png(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
}

TEST_F(StartUp, ListsTheSchemeEntryInTheApplicationsIndexKeepingTheRest) {
  struct Row {
    const char* what;
    std::string before;
    std::string after;
  };
  // The new handler goes to the end of its own group, before "[Other]", and behind a handler
  // already named for the scheme, which keeps its first place. A second installation changes
  // nothing, so repeated starts do not lengthen the list.
  const Row rows[] = {
      {"no index yet", "", "[MIME Cache]\nx-scheme-handler/velmora=org.velmora.desktop.desktop;\n"},
      {"other types", "[MIME Cache]\ntext/plain=a.desktop;\n[Other]\nk=v\n",
       "[MIME "
       "Cache]\ntext/plain=a.desktop;\nx-scheme-handler/velmora=org.velmora.desktop.desktop;\n"
       "[Other]\nk=v\n"},
      {"another handler", "[MIME Cache]\nx-scheme-handler/velmora=old.desktop;\n",
       "[MIME Cache]\nx-scheme-handler/velmora=old.desktop;org.velmora.desktop.desktop;\n"},
      {"already listed", "[MIME Cache]\nx-scheme-handler/velmora=org.velmora.desktop.desktop;\n",
       "[MIME Cache]\nx-scheme-handler/velmora=org.velmora.desktop.desktop;\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A folder for each row keeps one row's index from becoming the next row's starting point.
    const auto folder = folder_ / "apps" / row.what;
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the index is on disk before the
    // installation reads it. An empty "before" leaves the file absent.
    if (!row.before.empty()) std::ofstream(folder / "mimeinfo.cache") << row.before;
    ASSERT_TRUE(install_desktop_entry(folder, program()));
    std::ifstream file(folder / "mimeinfo.cache");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), row.after);
  }
}

TEST_F(StartUp, OpensOnlyOpenLinksOfTheFirstStart) {
  const std::string page = std::string(testing::kWebApp) + "/users/log-in/abc";
  // The sign-in answer stands before the open link, so the test also shows that skipping it does
  // not stop the links after it.
  start({"velmora", "velmora://oauth?code=c&state=s", "velmora://open?url=" + page});
  EXPECT_EQ(main().fake_webview().url(), page);
  // The list of answers is guarded by this mutex, so it is held while the list is read.
  std::lock_guard lock(drive_->mutex);
  EXPECT_TRUE(drive_->answers.empty());
}

TEST_F(StartUp, OpensLinkFilesNamedOnTheCommandLine) {
  const std::string document = std::string(testing::kWebApp) + "/docs/d1";
  std::ofstream(folder_ / "a.velmoradoc")
      << R"({"app":"velmora","id":"d1","kind":"doc","url":")" << document << "\"}\n";
  // Starting hidden makes the last check meaningful: only opening the file can have made the
  // window visible.
  start({"velmora", "--hidden", (folder_ / "a.velmoradoc").string()});
  EXPECT_EQ(main().fake_webview().url(), document);
  EXPECT_TRUE(*main().is_visible());  // brought forward
}

TEST_F(StartUp, PageCommandsOfTheGrantsReachTheirHandlers) {
  start();
  // Both commands come from this same page, so the different outcomes depend on the command and
  // not on where it was called.
  main().fake_webview().page_navigates(testing::granted_page("/inbox"));
  EXPECT_FALSE(app_->invoke("main", "plugin:app|exit"));
  auto opened = app_->invoke("main", "plugin:opener|open_url", R"({"url":"mailto:a@b.example"})");
  // The streamed error() is evaluated only when the check fails, so it is not asked of a
  // successful result.
  EXPECT_TRUE(opened) << opened.error();
  EXPECT_THAT(opener_->log(), Contains("open_url mailto:a@b.example"));
}

class Closing : public testing::AppFixture {};

TEST_F(Closing, EndsTheAppWithoutWorkspaces) {
  start();
  app_->user_closes("main");
  EXPECT_TRUE(app_->ended());
}

TEST_F(Closing, HidesTheWindowWhileAWorkspaceIsListed) {
  start();
  drive_->workspaces = 1;  // read afresh at every close request
  app_->user_closes("main");
  EXPECT_FALSE(app_->ended());
  // The window must still exist before main() is used: closing to the background hides it and does
  // not destroy it.
  ASSERT_NE(app_->fake_window("main"), nullptr);
  EXPECT_FALSE(*main().is_visible());
  drive_->workspaces = 0;
  app_->user_closes("main");
  EXPECT_TRUE(app_->ended());
}

// Closing to the background says once that Velmora still runs. Without a tray host (stock GNOME)
// nothing else on screen would show it, and no menu could quit it: the notice brings the window
// back and quits.
TEST_F(Closing, TellsOnceThatItKeepsRunningAndHowToComeBackOrQuit) {
  struct Row {
    const char* what;
    bool host;
    std::vector<std::string> actions;
  };
  const Row rows[] = {
      {"with a tray host", true, {}},
      {"without a tray host", false, {"default", "drive-show", "quit"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new notifier for each row, in place before start(), keeps the previous row's notice out of
    // the count of one.
    notifier_ = std::make_shared<platform::fake::FakeNotifier>();
    tray_->set_host(row.host);
    drive_->workspaces = 1;
    start();
    app_->user_closes("main");
    // The window is shown again so that the second close is a real one; two closes must still give
    // a single notice.
    ASSERT_TRUE(main().show());
    app_->user_closes("main");
    const auto shown = notifier_->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Velmora is still running");
    std::vector<std::string> actions;
    for (const auto& action : shown[0].actions) actions.push_back(action.id);
    EXPECT_EQ(actions, row.actions);
    // With a tray host the notice carries no actions, so there is nothing to press.
    if (row.host) continue;
    shown[0].on_action("default");
    EXPECT_TRUE(*main().is_visible());
    shown[0].on_action("quit");
    app_->run_pending();
    EXPECT_TRUE(app_->ended());
    EXPECT_EQ(app_->exit_code(), 0);
  }
}

// A start at login is hidden: without a tray host it would leave nothing on screen at all.
TEST_F(StartUp, HiddenWithDriveAndNoTrayHostTellsThatItRuns) {
  for (bool host : {true, false}) {
    SCOPED_TRACE(host);
    notifier_ = std::make_shared<platform::fake::FakeNotifier>();
    tray_->set_host(host);
    drive_->workspaces = 1;
    start({"velmora", "--hidden"});
    // The expected count is the reverse of the host: none when a tray can show that Velmora runs,
    // one when it cannot.
    EXPECT_EQ(notifier_->shown().size(), host ? 0u : 1u);
  }
}

}  // namespace
}  // namespace velmora
