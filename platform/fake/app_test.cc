/*
 * Tests the headless app from build to exit: task order, plug-in and window events, navigation,
 * page calls and injected failures. The fixture's build records the Exit run event in a journal
 * that JournalPlugin writes to as well, so one list shows the order across plug-ins and the app's
 * own handler. Tests play the user, the page or a later start by calling methods such as
 * user_closes, page_navigates and later_start, then compare the journal, the window state or the
 * log. Posted tasks wait until a test calls run_pending.
 */
#include "platform/fake/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace platform::fake {
namespace {

using testing::ElementsAre;

// Records the hooks it sees, in order, into a shared journal.
class JournalPlugin final : public Plugin {
 public:
  // The journal is borrowed and must outlive the plug-in. The fixture's member does, as each app
  // is local to a test body.
  JournalPlugin(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  std::string name() const override { return name_; }
  Status<> setup(AppHandle&) override {
    // The flag is read during App::build, so a test must set it before moving the plug-in into the
    // builder. A failing set-up leaves no journal entry.
    if (fail_setup) return std::unexpected(name_ + " could not start");
    journal_->push_back(name_ + " setup");
    return {};
  }
  void on_window_event(AppHandle&, Window& window, const WindowEvent& event) override {
    // Destroyed and other kinds are left out, so a closed window adds one line per plug-in.
    if (event.kind == WindowEvent::Kind::CloseRequested) {
      journal_->push_back(name_ + " close " + window.label());
    }
  }
  void on_run_event(AppHandle&, const RunEvent& event) override {
    // Ready and ExitRequested are ignored, which keeps the expected lists short.
    if (event.kind == RunEvent::Kind::Exit) {
      journal_->push_back(name_ + " exit " + std::to_string(event.exit_code));
    }
  }
  void on_later_start(AppHandle&, const LaterStart& start) override {
    // back() needs at least one argument; the last one is where the tests put the link.
    journal_->push_back(name_ + " later " + start.args.back());
  }
  bool fail_setup = false;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

// An empty result admits the call; a string is the refusal text. A call with no address counts as
// the app's own page. The slash ending the prefix matters: without it, a host such as
// app.example.test.other would match as well.
std::optional<std::string> main_only(const PageCall& call) {
  if (call.window == "main" && (!call.url || call.url->starts_with("https://app.example.test/"))) {
    return std::nullopt;
  }
  return "Command " + call.key + " not allowed by ACL";
}

// Passing std::nullopt leaves the address unset, so create_window loads the local page instead.
WindowConfig main_window(std::optional<std::string> url = "https://app.example.test/") {
  WindowConfig config;
  config.label = "main";
  config.title = "Velmora";
  config.url = std::move(url);
  return config;
}

class FakeAppTest : public testing::Test {
 protected:
  std::unique_ptr<App> build(Builder builder, Options options = {}) {
    // This replaces a run-event handler that a test put in options. It captures the fixture, so
    // the app must be gone before the fixture is.
    options.on_run_event = [this](AppHandle&, const RunEvent& event) {
      if (event.kind == RunEvent::Kind::Exit) journal_.push_back("app exit");
    };
    auto app = App::build(std::move(builder), std::move(options));
    // The streamed error() is evaluated only when the check fails, so it is not read from a good
    // result. EXPECT does not leave the function, which is why the next line still handles
    // failure.
    EXPECT_TRUE(app) << app.error();
    return app ? std::move(*app) : nullptr;
  }
  std::vector<std::string> journal_;
};

TEST_F(FakeAppTest, TasksPostedFromAnyThreadRunInOrderWhenTheLoopIsDriven) {
  auto app = build(Builder());
  AppHandle handle = app->handle();
  std::vector<int> ran;
  // The thread gets its own copy of the handle. The vector is passed on by reference but changed
  // only inside the tasks, which run on the test's thread.
  std::thread other([handle, &ran] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(handle.post([&ran, i] { ran.push_back(i); }));
  });
  other.join();
  // Posting alone runs nothing, even after the other thread has finished.
  EXPECT_THAT(ran, testing::IsEmpty());
  EXPECT_EQ(app->run_pending(), 3u);
  EXPECT_THAT(ran, ElementsAre(0, 1, 2));
}

TEST_F(FakeAppTest, HandlesOutlivingTheAppDoNothing) {
  auto app = build(Builder());
  AppHandle handle = app->handle();
  handle.exit(3);
  app->run_pending();
  EXPECT_TRUE(app->ended());
  EXPECT_EQ(app->exit_code(), 3);
  // Two stages are checked: here the app object still exists but has ended, and after reset() it
  // is gone. The handle must refuse work in both.
  EXPECT_FALSE(handle.post([] {}));
  app.reset();
  EXPECT_FALSE(handle.post([] {}));
  EXPECT_EQ(handle.window("main"), nullptr);
}

TEST_F(FakeAppTest, APluginFailingToStartStopsTheBuild) {
  auto failing = std::make_unique<JournalPlugin>("b", &journal_);
  failing->fail_setup = true;
  Builder builder;
  builder.plugin(std::make_unique<JournalPlugin>("a", &journal_)).plugin(std::move(failing));
  // App::build is called directly because the fixture's helper expects success.
  auto app = App::build(std::move(builder));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "b could not start");
  // Plug-ins start in the order they were added, so "a" had already run when "b" stopped the
  // build.
  EXPECT_THAT(journal_, ElementsAre("a setup"));
}

TEST_F(FakeAppTest, SetupErrorEndsTheApp) {
  Builder builder;
  builder.setup([](AppHandle&) -> Status<> { return std::unexpected("no tray"); });
  auto app = build(std::move(builder));
  auto started = app->start();
  ASSERT_FALSE(started);
  // The lambda returns only "no tray"; the text before it is added on the way out of start.
  EXPECT_EQ(started.error(), "Failed to setup app: error encountered during setup hook: no tray");
  EXPECT_TRUE(app->ended());
}

TEST_F(FakeAppTest, ManagedStateIsSharedByEveryHandle) {
  struct Counter {
    int value = 0;
  };
  Builder builder;
  builder.manage(std::make_shared<Counter>());
  auto app = build(std::move(builder));
  app->handle().state<Counter>()->value = 7;
  // Each handle() call gives a new handle, so the value written through one is read through
  // another. State is found by type, and a type nobody registered gives null.
  EXPECT_EQ(app->handle().state<Counter>()->value, 7);
  EXPECT_EQ(app->handle().state<std::string>(), nullptr);
}

TEST_F(FakeAppTest, PreventedCloseKeepsTheWindowAndTheApp) {
  Builder builder;
  builder.plugin(std::make_unique<JournalPlugin>("p", &journal_))
      .on_window_event([](AppHandle&, Window& window, const WindowEvent& event) {
        if (event.kind != WindowEvent::Kind::CloseRequested) return;
        // The event is const, yet it carries the refusal back to close_window, which checks it
        // after the handlers have run. Hiding instead of closing keeps the window alive.
        event.prevent_close();
        (void)window.hide();
      });
  auto app = build(std::move(builder));
  ASSERT_TRUE(app->handle().create_window(main_window()));
  app->user_closes("main");
  ASSERT_NE(app->fake_window("main"), nullptr);
  // Reading the flag succeeds only on a window that is not destroyed, so this also shows that the
  // close was stopped.
  EXPECT_FALSE(*app->fake_window("main")->is_visible());
  EXPECT_FALSE(app->ended());
}

TEST_F(FakeAppTest, ClosingTheLastWindowEndsTheAppWithTheExitEvent) {
  Builder builder;
  builder.plugin(std::make_unique<JournalPlugin>("p", &journal_));
  auto app = build(std::move(builder));
  ASSERT_TRUE(app->handle().create_window(main_window()));
  app->user_closes("main");
  EXPECT_TRUE(app->ended());
  EXPECT_EQ(app->handle().window("main"), nullptr);
  // Plug-ins see the exit before the app's own handler. The code is 0 because the last window's
  // closing asks for the exit.
  EXPECT_THAT(journal_, ElementsAre("p setup", "p close main", "p exit 0", "app exit"));
}

// Window-state memory saves when a window goes: on exit too, and with its state still readable.
TEST_F(FakeAppTest, EndingTheAppDestroysItsWindowsWhileTheyCanStillBeRead) {
  std::vector<std::string> seen;
  Builder builder;
  builder.on_window_event([&](AppHandle&, Window& window, const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::Destroyed) return;
    // If the window were marked destroyed before the event, this read would fail and "the window
    // is gone" would be recorded instead of a width.
    auto size = window.inner_size();
    seen.push_back(size ? std::to_string(size->width) : size.error());
  });
  auto app = build(std::move(builder));
  ASSERT_TRUE(app->handle().create_window(main_window()));
  app->handle().exit(0);
  app->run_pending();
  EXPECT_THAT(seen, ElementsAre("800"));
  EXPECT_THAT(journal_, ElementsAre("app exit"));
}

TEST_F(FakeAppTest, LaterStartsReachThePluginsBeforeTheHandOverCallback) {
  LaterStart seen;
  Builder builder;
  builder
      .plugin(std::make_unique<SingleInstance>([&](AppHandle&, const LaterStart& start) {
        journal_.push_back("handed over");
        seen = start;
      }))
      .plugin(std::make_unique<JournalPlugin>("deep-link", &journal_));
  auto app = build(std::move(builder));
  // Drops the set-up line that deep-link wrote during build, leaving only what the later start
  // causes.
  journal_.clear();
  EXPECT_TRUE(app->later_start({{"velmora", "velmora://open?url=x"}, "/home/u"}));
  // SingleInstance was added first, yet its callback comes last, so the order does not follow
  // registration.
  EXPECT_THAT(journal_, ElementsAre("deep-link later velmora://open?url=x", "handed over"));
  EXPECT_EQ(seen.working_folder, "/home/u");
}

TEST_F(FakeAppTest, WithoutSingleInstanceALaterStartRunsOnItsOwn) {
  auto app = build(Builder());
  EXPECT_FALSE(app->later_start({{"velmora"}, "/"}));
}

TEST_F(FakeAppTest, HiddenWindowStillLoadsItsPage) {
  auto app = build(Builder());
  WindowConfig config = main_window();
  config.visible = false;
  ASSERT_TRUE(app->handle().create_window(std::move(config)));
  FakeWindow* window = app->fake_window("main");
  EXPECT_FALSE(*window->is_visible());
  EXPECT_EQ(window->webview().url(), "https://app.example.test/");
}

TEST_F(FakeAppTest, NavigationHookDecidesEveryNavigation) {
  std::vector<std::string> asked;
  WindowConfig config = main_window();
  config.on_navigation = [&](const base::Url& url) {
    asked.push_back(url.href());
    // Only the velmora scheme is refused, as an app does that takes such links itself.
    return url.scheme() != "velmora";
  };
  auto app = build(Builder());
  ASSERT_TRUE(app->handle().create_window(std::move(config)));
  FakeWebView& view = app->fake_window("main")->fake_webview();
  EXPECT_FALSE(view.page_navigates("velmora://oauth?code=c&state=s"));
  EXPECT_EQ(view.url(), "https://app.example.test/");
  EXPECT_TRUE(view.page_navigates("https://elsewhere.test/"));
  EXPECT_EQ(view.url(), "https://elsewhere.test/");
  // The list starts with the window's first load, which passes through the hook too, and includes
  // the refused address.
  EXPECT_THAT(asked, ElementsAre("https://app.example.test/", "velmora://oauth?code=c&state=s",
                                 "https://elsewhere.test/"));
}

TEST_F(FakeAppTest, NewWindowRequestsReachTheHookAndOpenNothing) {
  std::vector<std::string> requested;
  WindowConfig config = main_window();
  config.on_new_window = [&](const NewWindowRequest& request) { requested.push_back(request.url); };
  auto app = build(Builder());
  ASSERT_TRUE(app->handle().create_window(std::move(config)));
  app->fake_window("main")->page_opens_window({"https://elsewhere.test/", ""});
  EXPECT_THAT(requested, ElementsAre("https://elsewhere.test/"));
  // The request reached the hook, but the original window is still the only one.
  EXPECT_EQ(app->handle().windows().size(), 1u);
}

TEST_F(FakeAppTest, PageCallsTakeTheirOriginFromTheCommittedPage) {
  Builder builder;
  builder.admission(main_only).invoke_handler(
      [](AppHandle&, const PageCall& call) -> Answer { return call.url.value_or("local"); });
  auto app = build(std::move(builder));
  // No address is given, so the window shows the local page and its calls carry no URL; the
  // handler then answers "local".
  ASSERT_TRUE(app->handle().create_window(main_window(std::nullopt)));
  FakeWebView& view = app->fake_window("main")->fake_webview();

  Answer local = app->invoke("main", "drive_status");
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, "local");

  // The window label stays "main", so the second call can be refused only because of the page's
  // new address.
  ASSERT_TRUE(view.page_navigates("https://evil.test/"));
  Answer foreign = app->invoke("main", "drive_status");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Command drive_status not allowed by ACL");
}

TEST_F(FakeAppTest, WindowLabelsAreUnique) {
  auto app = build(Builder());
  ASSERT_TRUE(app->handle().create_window(main_window()));
  auto second = app->handle().create_window(main_window());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a window labelled main exists");
}

TEST_F(FakeAppTest, InjectedFailuresFailOnceAndAreLogged) {
  auto app = build(Builder());
  ASSERT_TRUE(app->handle().create_window(main_window()));
  FakeWindow* window = app->fake_window("main");
  window->fail_next("show");
  auto shown = window->show();
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "show failed");
  EXPECT_TRUE(window->show());
  // The failed call is in the log too, as logging comes before the failure check. The armed
  // failure was used up by the first call.
  EXPECT_THAT(window->log(), ElementsAre("show", "show"));
}

}  // namespace
}  // namespace platform::fake
