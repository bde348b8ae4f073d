// The whole application over GTK and WebKit against the fake service under Xvfb: the web app in
// the main window, later starts with links and link files, closing to the background, and the
// self-update, the Drive tray menu. Screenshots of the window and of the tray menu are kept in the
// build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "base/base64.h"
#include "platform/fake/plugins.h"
#include "platform/fake/test_signer.h"
#include "platform/gtk/app.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/services.h"
#include "platform/gtk/testing/gui_session.h"
#include "platform/gtk/window.h"
#include "platform/paths.h"
#include "platform/window_state.h"
#include "src/data_dir.h"
#include "src/drive.h"
#include "src/drive_runner.h"
#include "src/lib.h"
#include "testing/fake_service/harness.h"

// From gdk/gdkx.h, whose X11 headers define a macro named Status.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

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

// Clicks the middle of the page's element `id` through the X server, as the user would.
void click_element(platform::gtk::WebWindow& window, const std::string& id) {
  const auto middle = evaluate(window.web_view(), "(() => { const box = document.getElementById('" +
                                                      id + "').getBoundingClientRect();"
                                                      " return Math.round(box.left + box.width / 2)"
                                                      " + ' ' + Math.round(box.top + box.height / 2); })()");
  ASSERT_TRUE(middle) << id;
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(middle->c_str(), "%d %d", &x, &y), 2) << *middle;
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(window.web_view()), &view);
  int left = 0, top = 0;
  gdk_window_get_origin(gtk_widget_get_window(window.gtk_window()), &left, &top);
  const std::string click = "xdotool mousemove --sync " + std::to_string(left + view.x + x) + " " +
                            std::to_string(top + view.y + y) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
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
    services.notifier = notifier_;
    services.opener = opener_;
    services.autostart = std::make_shared<platform::fake::FakeAutostart>();
    services.tray = tray_;
    services.menus = platform::gtk::make_menu_host();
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

  static bool wait_for_title(platform::gtk::WebWindow& window, const std::string& wanted) {
    return gui_testing::iterate_until(
        [&] {
          const char* title = webkit_web_view_get_title(window.web_view());
          return title && std::string(title) == wanted;
        },
        30s);
  }

  // Waits until the home page has drawn what the desktop app told it.
  static bool wait_for_home(platform::gtk::WebWindow& window) {
    return wait_for_title(window, "Velmora · ready");
  }

  // Every load of the web app's page fails as if the service were down, until `clear_faults`.
  void take_the_service_down() const {
    service_.fault({{"method", "GET"}, {"path", "/"}, {"drop", true}, {"times", 1000}});
  }
  void clear_faults() const { service_.control("POST", "/_fake/faults/clear"); }

  std::filesystem::path folder() const { return gui_testing::session_folder() / "app"; }
  std::filesystem::path program() const { return folder() / "bin" / "velmora"; }

  // A Drive runner a test started ends with the test, while its service is still there: left
  // running, it would sync on into the next test and still be at work when the program ends.
  void TearDown() override {
    drive_runner::stop(service_.origin());
    EXPECT_TRUE(gui_testing::iterate_until(
        [&] { return !drive_runner::running(service_.origin()); }, 30s));
  }

  fake_service::FakeService service_;
  platform::fake::TestSigner signer_;
  std::shared_ptr<platform::fake::FakeOpener> opener_ = std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<platform::Tray> tray_ = std::make_shared<platform::fake::FakeTray>();
  std::shared_ptr<platform::Notifier> notifier_ = std::make_shared<platform::fake::FakeNotifier>();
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

// Presses `keys` (in xdotool's words) in the window through the X server, as the user would.
void press(platform::gtk::WebWindow& window, const std::string& keys) {
  const auto id = gdk_x11_window_get_xid(gtk_widget_get_window(window.gtk_window()));
  const std::string command =
      "xdotool windowfocus --sync " + std::to_string(id) + " key --clearmodifiers " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST_F(AppGui, AServiceThatCannotBeReachedShowsAPageUntilAReloadFromTheKeyboardReachesIt) {
  take_the_service_down();
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  constexpr char kUnreachable[] = "Velmora · offline";
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_NE(window, nullptr);
              ASSERT_TRUE(wait_for_title(*window, kUnreachable));
              screenshot(*window, "unreachable");
              clear_faults();
              press(*window, "F5");
              ASSERT_TRUE(wait_for_home(*window));
              take_the_service_down();
              press(*window, "ctrl+r");
              ASSERT_TRUE(wait_for_title(*window, kUnreachable));
              clear_faults();
              press(*window, "ctrl+r");
              EXPECT_TRUE(wait_for_home(*window));
            }),
            0);
}

// A logout ends the program with SIGTERM: it quits as from the tray, and the window's place, saved
// as it changed, is kept.
TEST_F(AppGui, TheWindowsPlaceIsSavedAsItMovesAndALogoutSignalQuitsCleanly) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::filesystem::path file = folder() / "data" / "window-state.json";
  auto saved_position = [&]() -> std::optional<platform::Position> {
    const platform::WindowStates states = platform::load_window_states(file);
    if (!states.contains("main")) return std::nullopt;
    return states.at("main").position;
  };
  auto move = [](platform::gtk::WebWindow& window, platform::Position to) {
    ASSERT_TRUE(window.set_position(to));
    ASSERT_TRUE(gui_testing::iterate_until([&] { return window.position() == to; }, 10s));
  };
  const int status = gui_testing::run_with_deadline(
      *app, [&](platform::AppHandle& handle, const platform::RunEvent& event) {
        on_run_event(handle, event);
        if (event.kind != platform::RunEvent::Kind::Ready) return;
        platform::gtk::WebWindow* window = main_window(handle);
        ASSERT_NE(window, nullptr);
        move(*window, {70, 90});
        EXPECT_TRUE(gui_testing::iterate_until(
            [&] { return saved_position() == platform::Position{70, 90}; }, 10s));
        move(*window, {110, 130});
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(saved_position(), (platform::Position{110, 130}));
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

// The service's sign-in page offers Allow as a link to velmora://oauth; the user's click on it goes
// to the navigation hook as the answer, not to the system's link opener.
TEST_F(AppGui, AllowOnTheServicesSignInPageConnectsDrive) {
  auto app = build({"velmora"}, nullptr);
  ASSERT_TRUE(app);
  std::optional<std::string> listed;
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_TRUE(wait_for_home(*window));
              evaluate(window->web_view(), "document.getElementById('connect').click(); 'clicked'");
              ASSERT_TRUE(gui_testing::iterate_until(
                  [&] {
                    const char* title = webkit_web_view_get_title(window->web_view());
                    return title && std::string(title) == "Velmora sign-in" &&
                           !webkit_web_view_is_loading(window->web_view());
                  },
                  30s));
              click_element(*window, "allow");
              EXPECT_TRUE(gui_testing::iterate_until(
                  [&] {
                    listed = evaluate(window->web_view(),
                                      "document.getElementById('workspaces').textContent");
                    return listed == service_.origin();
                  },
                  30s));
              EXPECT_EQ(window->url(), service_.origin() + "/?drive=connected");
            }),
            0);
  EXPECT_EQ(listed, service_.origin());
  EXPECT_THAT(opener_->log(), ::testing::IsEmpty());
}

// The labels of the menu's items, in order.
std::vector<std::string> menu_labels(GtkMenu* menu) {
  std::vector<std::string> labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    const char* label =
        GTK_IS_MENU_ITEM(item->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)) : nullptr;
    labels.emplace_back(label ? label : "");
  }
  g_list_free(items);
  return labels;
}

// The menu of the tray icon: the popup menu among the toolkit's windows whose items carry the
// Drive labels. None when there is no such menu.
GtkMenu* drive_tray_menu() {
  GtkMenu* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* each = toplevels; each != nullptr && found == nullptr; each = each->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(each->data));
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    const std::vector<std::string> labels = menu_labels(GTK_MENU(child));
    if (std::ranges::find(labels, "Open Velmora") != labels.end()) found = GTK_MENU(child);
  }
  g_list_free(toplevels);
  return found;
}

// Where the tray icon sits on screen, once the tray host has taken it in: the icon is a plug
// window embedded in the host. (The plug's own header brings in Xlib, whose macros clash with
// this program's names, hence the look-up by type name.)
std::optional<GdkRectangle> embedded_tray_icon() {
  const GType plug = g_type_from_name("GtkPlug");
  std::optional<GdkRectangle> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* each = toplevels; each != nullptr && !found; each = each->next) {
    GtkWidget* widget = GTK_WIDGET(each->data);
    if (plug == 0 || !g_type_is_a(G_OBJECT_TYPE(widget), plug) || !gtk_widget_get_mapped(widget))
      continue;
    gboolean embedded = FALSE;
    g_object_get(widget, "embedded", &embedded, nullptr);
    // A fresh plug is 1×1 until the host gives it its place in the tray (24 pixels high here),
    // and the host, growing to fit it, moves back onto the screen.
    if (!embedded || gtk_widget_get_allocated_height(widget) < 16) continue;
    GdkRectangle area{};
    gdk_window_get_origin(gtk_widget_get_window(widget), &area.x, &area.y);
    area.width = gtk_widget_get_allocated_width(widget);
    area.height = gtk_widget_get_allocated_height(widget);
    GdkWindow* root = gdk_get_default_root_window();
    if (area.x < 0 || area.y < 0 || area.x + area.width > gdk_window_get_width(root) ||
        area.y + area.height > gdk_window_get_height(root))
      continue;
    found = area;
  }
  g_list_free(toplevels);
  return found;
}

// What the screen shows inside `area` (the whole screen when empty).
GdkPixbuf* capture_screen(GdkRectangle area = {}) {
  GdkWindow* root = gdk_get_default_root_window();
  if (area.width == 0) area = {0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  return gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
}

// How many distinct colours the picture holds, up to `enough`.
std::size_t colours(GdkPixbuf* picture, std::size_t enough) {
  std::set<std::uint32_t> seen;
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture) && seen.size() < enough; ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  return seen.size();
}

// With a workspace listed and a tray host running, the application's Drive icon carries its menu;
// popped up, the menu is kept as a picture of the screen in the build folder's screenshots/.
TEST_F(AppGui, TheDriveTrayMenuShowsItsItemsOnScreen) {
  gui_testing::Process host = gui_testing::start_tray_host();
  tray_ = platform::gtk::make_tray(gui_testing::session_folder() / "icons");
  auto app = build({"velmora", "--hidden"}, nullptr);
  ASSERT_TRUE(app);
  const std::filesystem::path settings = data_dir(app->handle());
  ASSERT_TRUE(drive::save(settings, {{{service_.origin(), std::nullopt}}}));
  // Written beside its place first and then moved there, so the picture in place is always whole.
  const std::filesystem::path shot = std::filesystem::path(VELMORA_SCREENSHOTS) / "tray-menu.png";
  const std::filesystem::path written = shot.string() + "." + std::to_string(getpid());
  std::vector<std::string> labels;
  EXPECT_EQ(run(*app, [&](platform::AppHandle&) {
              ASSERT_TRUE(tray_->exists("drive"));
              // trayer takes the tray selection a moment after its window appears.
              ASSERT_TRUE(gui_testing::iterate_until(
                  [&] { return tray_->host_available().has_value(); }, 10s));
              GtkMenu* menu = nullptr;
              ASSERT_TRUE(gui_testing::iterate_until(
                  [&] { return (menu = drive_tray_menu()) != nullptr; }, 10s));
              labels = menu_labels(menu);
              GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(menu));
              // Shown once the menu's own window is on screen and has drawn more than a background.
              const auto shown = [&] {
                GdkWindow* window = gtk_widget_get_window(toplevel);
                if (window == nullptr || !gdk_window_is_viewable(window)) return false;
                GdkRectangle area{};
                gdk_window_get_frame_extents(window, &area);
                GdkPixbuf* seen = capture_screen(area);
                const bool drawn = seen != nullptr && colours(seen, 8) >= 8;
                if (seen != nullptr) g_object_unref(seen);
                return drawn;
              };
              // A click on the icon, as a user would, opens its menu. The host may still be
              // settling the icon's place when the first click lands, so a click that opens
              // nothing is made again.
              bool opened = false;
              for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
                std::optional<GdkRectangle> icon;
                ASSERT_TRUE(gui_testing::iterate_until(
                    [&] { return (icon = embedded_tray_icon()).has_value(); }, 10s));
                const std::string click =
                    "xdotool mousemove " + std::to_string(icon->x + icon->width / 2) + " " +
                    std::to_string(icon->y + icon->height / 2) + " click 1";
                ASSERT_EQ(std::system(click.c_str()), 0);
                opened = gui_testing::iterate_until(shown, 3s);
              }
              ASSERT_TRUE(opened);
              GdkPixbuf* screen = capture_screen();
              ASSERT_NE(screen, nullptr);
              std::filesystem::create_directories(shot.parent_path());
              EXPECT_TRUE(gdk_pixbuf_save(screen, written.c_str(), "png", nullptr, nullptr));
              g_object_unref(screen);
              gtk_menu_popdown(menu);
            }),
            0);
  std::filesystem::remove(settings / "drive.json");  // later tests start with no workspace
  EXPECT_THAT(labels, ::testing::ElementsAre("Open the Velmora folder", "Open Velmora", "Quit"));
  // The kept picture is the screen with the menu on it, not an empty frame.
  GdkPixbuf* kept = gdk_pixbuf_new_from_file(written.c_str(), nullptr);
  ASSERT_NE(kept, nullptr) << written;
  EXPECT_GE(colours(kept, 8), 8u);
  g_object_unref(kept);
  std::filesystem::rename(written, shot);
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

// Stock GNOME has no tray host: a window closed to the background would leave the program running
// with nothing on screen. The notification that says so brings the window back with a click.
TEST_F(AppGui, WithoutATrayHostClosingToTheBackgroundTellsHowToComeBack) {
  gui_testing::Process server = gui_testing::start_notification_server();
  notifier_ = platform::gtk::make_notifier("Velmora");
  tray_ = platform::gtk::make_tray(gui_testing::session_folder() / "icons");
  auto app = build({"velmora"}, std::make_shared<std::size_t>(1));
  ASSERT_TRUE(app);
  EXPECT_EQ(run(*app, [&](platform::AppHandle& handle) {
              platform::gtk::WebWindow* window = main_window(handle);
              ASSERT_TRUE(wait_for_home(*window));
              ASSERT_FALSE(tray_->host_available());
              ASSERT_TRUE(window->close());
              ASSERT_TRUE(gui_testing::iterate_until([&] { return !*window->is_visible(); }, 10s));
              ASSERT_TRUE(gui_testing::iterate_until(
                  [&] { return gui_testing::command_output("dunstctl count displayed") == "1\n"; }, 10s));
              // The user clicks the notification.
              ASSERT_EQ(std::system("dunstctl action 0"), 0);
              EXPECT_TRUE(gui_testing::iterate_until([&] { return *window->is_visible(); }, 10s));
              screenshot(*window, "back-from-the-background");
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
