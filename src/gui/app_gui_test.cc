// The whole application over GTK and WebKit against the fake service under Xvfb: the web app in
// the main window, later starts with links and link files, closing to the background, and the
// self-update. Screenshots of the window are kept in the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "platform/fake/plugins.h"
#include "platform/fake/test_signer.h"
#include "platform/gtk/app.h"
#include "platform/gtk/services.h"
#include "platform/gtk/testing/gui_session.h"
#include "platform/gtk/window.h"
#include "platform/paths.h"
#include "src/drive_runner.h"
#include "src/lib.h"
#include "testing/fake_service/harness.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs `script` in the page and returns its value as text; none when it fails or takes too long.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  };
  auto result = std::make_shared<Result>();
  auto* keep = new std::shared_ptr<Result>(result);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> owned(static_cast<std::shared_ptr<Result>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        if (value) {
          char* text = jsc_value_to_string(value);
          (*owned)->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        (*owned)->done = true;
      },
      keep);
  gui_testing::iterate_until([&] { return result->done; }, 10s);
  return result->text;
}

// Keeps a picture of what the window shows in the build folder's screenshots/.
void screenshot(platform::gtk::WebWindow& window, const std::string& name) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      window.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> owned(static_cast<std::shared_ptr<Shot>*>(data));
        (*owned)->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        (*owned)->done = true;
      },
      new std::shared_ptr<Shot>(shot));
  ASSERT_TRUE(gui_testing::iterate_until([&] { return shot->done; }, 10s));
  ASSERT_NE(shot->surface, nullptr);
  const std::filesystem::path folder = VELMORA_SCREENSHOTS;
  std::filesystem::create_directories(folder);
  EXPECT_EQ(cairo_surface_write_to_png(shot->surface, (folder / (name + ".png")).c_str()),
            CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot->surface);
}

class AppGui : public ::testing::Test {
 protected:
  AppGui() : service_(fake_service::FakeService::start()), signer_(3) {}

  // Builds the application as the program does, with the test's data folder, web app and updater,
  // and `args` as its command line.
  // `workspaces`: how many workspaces close handling sees; none: the Drive settings' own.
  std::unique_ptr<platform::gtk::App> build(std::vector<std::string> args,
                                            std::shared_ptr<std::size_t> workspaces) {
    auto base_context = config::build_context(config::embedded_pages());
    const std::string domain = "localhost:" + std::to_string(service_.port());
    base_context.authority = platform::CommandAuthority(
        config::make_manifests(), config::make_grant_table(domain, "velmora." + domain));
    auto context = std::make_shared<config::AppContext>(std::move(base_context));

    Services services;
    services.notifier = std::make_shared<platform::fake::FakeNotifier>();
    services.opener = opener_;
    services.autostart = std::make_shared<platform::fake::FakeAutostart>();
    services.tray = std::make_shared<platform::fake::FakeTray>();
    services.secrets = std::make_shared<platform::fake::FakeSecretStore>();
    platform::UpdaterConfig updater;
    updater.endpoints = {service_.origin() + "/desktop/latest.json"};
    updater.public_key = signer_.public_key_base64();
    updater.current_version = *platform::SemVer::parse("0.1.1");
    updater.staging_folder = folder() / "updates";
    updater.installed_program = program();
    services.updater = std::make_shared<platform::Updater>(
        updater, platform::gtk::make_update_fetch(service_.ca_pem()));
    services.data_dir = folder() / "data";
    services.web_app_url = service_.origin() + "/";
    services.applications_folder = folder() / "applications";
    services.program = program();
    services.update_wait = [waits = update_waits_](std::chrono::seconds) {
      ++*waits;
      return false;
    };
    DrivePart drive = drive_part(service_.ca_pem());
    if (workspaces)
      drive.workspaces = [workspaces](const std::filesystem::path&) { return *workspaces; };

    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    auto app = platform::gtk::App::build(assemble(context, std::move(services), std::move(drive)),
                                         int(argv.size()), argv.data());
    EXPECT_TRUE(app) << app.error();
    if (!app) return nullptr;
    auto trusted = (*app)->allow_tls_certificate(read_text(service_.dir() + "/cert.pem"), "localhost");
    EXPECT_TRUE(trusted) << trusted.error();
    return std::move(*app);
  }

  // Runs the app's loop; `body` runs inside it once the loop is ready, then the app exits.
  int run(platform::gtk::App& app, std::function<void(platform::AppHandle&)> body) {
    return gui_testing::run_with_deadline(app, [&](platform::AppHandle& handle,
                                                   const platform::RunEvent& event) {
      on_run_event(handle, event);
      if (event.kind != platform::RunEvent::Kind::Ready) return;
      body(handle);
      handle.exit(0);
    });
  }

  static platform::gtk::WebWindow* main_window(platform::AppHandle& app) {
    return dynamic_cast<platform::gtk::WebWindow*>(app.window("main").get());
  }

  // Waits until the home page has drawn what the desktop app told it.
  static bool wait_for_home(platform::gtk::WebWindow& window) {
    return gui_testing::iterate_until(
        [&] {
          const char* title = webkit_web_view_get_title(window.web_view());
          return title && std::string(title) == "Velmora · ready";
        },
        30s);
  }

  std::filesystem::path folder() const { return gui_testing::session_folder() / "app"; }
  std::filesystem::path program() const { return folder() / "bin" / "velmora"; }

  fake_service::FakeService service_;
  platform::fake::TestSigner signer_;
  std::shared_ptr<platform::fake::FakeOpener> opener_ = std::make_shared<platform::fake::FakeOpener>();
  // Shared with the update thread, which may outlive the test.
  std::shared_ptr<std::atomic<int>> update_waits_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(AppGui, ShowsTheWebAppMarkedAsTheDesktopApp) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::optional<std::string> marked, where, status;
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_NE(window, nullptr);
              ASSERT_TRUE(wait_for_home(*window));
              marked = evaluate(window->web_view(), "document.documentElement.dataset.app");
              where = evaluate(window->web_view(), "document.getElementById('where').textContent");
              status = evaluate(window->web_view(), "document.getElementById('status').textContent");
              EXPECT_TRUE(*window->is_visible());
              screenshot(*window, "web-app");
            }),
            0);
  EXPECT_EQ(marked, "desktop");
  EXPECT_EQ(where, "This page runs in the Velmora desktop app.");
  // The page's drive_status call passed the grants and reached Drive.
  EXPECT_EQ(status, "No workspace is connected on this computer.");
}

TEST_F(AppGui, LinksThatLeaveTheServiceGoToTheSystem) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::string own_tab = service_.origin() + "/docs/tab";
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_TRUE(wait_for_home(*window));
              const std::string before = window->url();
              evaluate(window->web_view(), R"(
                  const click = (href, target) => {
                    const a = document.createElement('a');
                    a.href = href;
                    if (target) a.target = target;
                    document.body.append(a);
                    a.click();
                  };
                  click('#top');
                  click('https://elsewhere.example/x');
                  click(')" + own_tab + R"(', '_blank');
                  String(window.open('https://other.example/y') === null))");
              EXPECT_TRUE(gui_testing::iterate_until([&] { return opener_->log().size() >= 3; }, 10s));
              gui_testing::iterate_until([] { return false; }, 300ms);  // nothing more arrives
              EXPECT_EQ(window->url(), before + "#top");
            }),
            0);
  EXPECT_THAT(opener_->log(), ::testing::ElementsAre("open_url https://elsewhere.example/x",
                                                     "open_url " + own_tab,
                                                     "open_url https://other.example/y"));
}

// The sign-in answer reaches the main window as the service's redirect to velmora://oauth: the
// navigation hook hands it to Drive, which connects the workspace and brings the page back.
TEST_F(AppGui, ConnectingDriveFromTheWebAppListsTheWorkspaceAndFillsItsFolder) {
  service_.control("POST", "/_fake/config", {{"authorize", "auto"}});
  service_.control("POST", "/_fake/nodes", {{"name", "welcome.txt"}, {"content", "hello"}});
  auto app = build({"velmora"}, nullptr);
  ASSERT_TRUE(app);
  std::optional<std::string> listed;
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_TRUE(wait_for_home(*window));
              evaluate(window->web_view(), "document.getElementById('connect').click(); 'clicked'");
              EXPECT_TRUE(gui_testing::iterate_until(
                  [&] { return window->url() == service_.origin() + "/?drive=connected"; }, 30s));
              EXPECT_TRUE(gui_testing::iterate_until(
                  [&] {
                    listed = evaluate(window->web_view(),
                                      "document.getElementById('workspaces').textContent");
                    return listed == service_.origin();
                  },
                  30s));
              screenshot(*window, "drive-connected");
              // The runner brings the Drive down into the workspace's folder.
              const std::filesystem::path file =
                  drive_runner::folder_for(drive_runner::top_folder(), service_.origin()) /
                  "My drive" / "welcome.txt";
              EXPECT_TRUE(gui_testing::iterate_until([&] { return read_text(file) == "hello"; }, 30s))
                  << file;
            }),
            0);
  EXPECT_EQ(listed, service_.origin());
}

// A later start of the program: hands its arguments over to the running one and ends.
int later_start(const std::vector<std::string>& args) {
  platform::Builder builder;
  builder.identifier("org.velmora.desktop").plugin(std::make_unique<platform::SingleInstance>(nullptr));
  std::vector<std::string> copy(args);
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  auto app = platform::gtk::App::build(std::move(builder), int(argv.size()), argv.data());
  if (!app || !(*app)->is_later_start()) return 3;
  return (*app)->run();
}
const bool registered = gui_testing::add_child_mode("velmora-later-start", later_start);

TEST_F(AppGui, ALaterStartWithAnOpenLinkBringsTheHiddenWindowForwardOnIt) {
  auto app = build({"velmora", "--hidden"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::string page = service_.origin() + "/users/log-in/welcome";
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_TRUE(wait_for_home(*window));
              EXPECT_FALSE(*window->is_visible());
              auto child = gui_testing::start_child(
                  "velmora-later-start", {"velmora://open?url=" + base::path_segment(page)},
                  gui_testing::session_folder());
              EXPECT_TRUE(gui_testing::iterate_until(
                  [&] { return window->url() == page && *window->is_visible(); }, 30s));
              screenshot(*window, "open-link");
              EXPECT_TRUE(gui_testing::iterate_until([&] { return child.poll().has_value(); }, 20s));
            }),
            0);
  (void)registered;
}

TEST_F(AppGui, ALaterStartWithALinkFileOpensItsDocument) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::string document = service_.origin() + "/docs/d1";
  const std::filesystem::path there = gui_testing::session_folder() / "My drive";
  std::filesystem::create_directories(there);
  std::ofstream(there / "Plan.velmoradoc")
      << nlohmann::json{{"app", "velmora"}, {"id", "d1"}, {"kind", "doc"}, {"url", document}}.dump() << "\n";
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_TRUE(wait_for_home(*window));
              auto child = gui_testing::start_child("velmora-later-start", {"Plan.velmoradoc"}, there);
              EXPECT_TRUE(gui_testing::iterate_until([&] { return window->url() == document; }, 30s));
              screenshot(*window, "link-file");
              EXPECT_TRUE(gui_testing::iterate_until([&] { return child.poll().has_value(); }, 20s));
            }),
            0);
}

TEST_F(AppGui, ClosingWhileAWorkspaceIsListedHidesTheWindow) {
  auto workspaces = std::make_shared<std::size_t>(1);
  auto app = build({"velmora"}, workspaces);
  ASSERT_TRUE(app);
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_TRUE(wait_for_home(*window));
              ASSERT_TRUE(window->close());
              EXPECT_TRUE(gui_testing::iterate_until([&] { return !*window->is_visible(); }, 10s));
              EXPECT_EQ(handle.window("main").get(), window);  // still there, in the background
            }),
            0);
}

class UpdateGui : public AppGui {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program().parent_path());
    std::ofstream(program()) << "old program";
  }
  void offer(const std::string& artifact_served) {
    const std::string signed_artifact = "new program 0.2.0";
    nlohmann::json manifest = {
        {"version", "0.2.0"},
        {"platforms",
         {{platform::current_platform_key(),
           {{"url", service_.origin() + "/desktop/artifacts/velmora-0.2.0"},
            {"signature", signer_.sign(signed_artifact)}}}}}};
    service_.control("POST", "/_fake/update",
                     {{"manifest", manifest},
                      {"artifacts", {{"velmora-0.2.0", base::base64::encode(artifact_served)}}}});
  }
  // Runs the app until its first update attempt has ended.
  void run_until_checked() {
    auto app = build({"velmora", "--hidden"}, std::make_shared<std::size_t>(0));
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
                auto slot = handle.state<UpdateSlot>();
                EXPECT_TRUE(gui_testing::iterate_until(
                    [&] { return slot->waiting() || *update_waits_ > 0; }, 30s));
              }),
              0);
  }
};

TEST_F(UpdateGui, AnOfferedUpdateIsDownloadedVerifiedAndInstalledAtExit) {
  offer("new program 0.2.0");
  run_until_checked();
  EXPECT_EQ(*update_waits_, 0);
  EXPECT_EQ(read_text(program()), "new program 0.2.0");
}

TEST_F(UpdateGui, ATamperedUpdateIsNotInstalled) {
  offer("new program 0.2.0 with something else");
  run_until_checked();
  EXPECT_EQ(*update_waits_, 1);
  EXPECT_EQ(read_text(program()), "old program");
}

TEST_F(UpdateGui, ADownloadCutShortIsNotInstalled) {
  offer("new program 0.2.0");
  service_.fault({{"method", "GET"}, {"path", "/desktop/artifacts/*"}, {"truncate_body", true}});
  run_until_checked();
  EXPECT_EQ(*update_waits_, 1);
  EXPECT_EQ(read_text(program()), "old program");
}

}  // namespace
}  // namespace velmora
