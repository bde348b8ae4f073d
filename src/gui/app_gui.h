// app_gui: the whole application over GTK and WebKit against the fake service under Xvfb, as the
// GUI tests build and drive it: the fixture, and what they do in the page, on screen and in the
// tray.
#pragma once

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
#include "platform/services/paths.h"
#include "platform/services/window_state.h"
#include "src/data_dir.h"
#include "src/drive/drive.h"
#include "src/drive/folders.h"
#include "src/drive/runner.h"
#include "src/lib.h"
#include "testing/fake_service/harness.h"

// From gdk/gdkx.h, whose X11 headers define a macro named Status.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace velmora {

using namespace std::chrono_literals;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs `script` in the page and returns its value as text; none when it fails or takes too long.
inline std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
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
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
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
inline void screenshot(platform::gtk::WebWindow& window, const std::string& name) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  auto shot = std::make_shared<Shot>();
  webkit_web_view_get_snapshot(
      window.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> owned(static_cast<std::shared_ptr<Shot>*>(data));
        (*owned)->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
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
inline void click_element(platform::gtk::WebWindow& window, const std::string& id) {
  const auto middle =
      evaluate(window.web_view(), "(() => { const box = document.getElementById('" + id +
                                      "').getBoundingClientRect();"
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

// Presses `keys` (in xdotool's words) in the window through the X server, as the user would.
inline void press(platform::gtk::WebWindow& window, const std::string& keys) {
  const auto id = gdk_x11_window_get_xid(gtk_widget_get_window(window.gtk_window()));
  const std::string command =
      "xdotool windowfocus --sync " + std::to_string(id) + " key --clearmodifiers " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0);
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
    services.web_app_url = web_app_.value_or(service_.origin() + "/");
    services.applications_folder = folder() / "applications";
    services.program = program();
    services.developer_tools = developer_tools_;
    services.update_wait = [waits = update_waits_](std::chrono::seconds) {
      ++*waits;
      return false;
    };
    DriveKit drive = drive_kit(service_.ca_pem());
    if (workspaces)
      drive.workspaces = [workspaces](const std::filesystem::path&) { return *workspaces; };

    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    auto app = platform::gtk::App::build(assemble(context, std::move(services), std::move(drive)),
                                         int(argv.size()), argv.data());
    EXPECT_TRUE(app) << app.error();
    if (!app) return nullptr;
    auto trusted =
        (*app)->allow_tls_certificate(read_text(service_.dir() + "/cert.pem"), "localhost");
    EXPECT_TRUE(trusted) << trusted.error();
    return std::move(*app);
  }

  // Runs the app's loop; `body` runs inside it once the loop is ready, then the app exits.
  int run(platform::gtk::App& app, std::function<void(platform::AppHandle&)> body) {
    return gui_testing::run_with_deadline(
        app, [&](platform::AppHandle& handle, const platform::RunEvent& event) {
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
    EXPECT_TRUE(
        gui_testing::iterate_until([&] { return !drive_runner::running(service_.origin()); }, 30s));
  }

  fake_service::FakeService service_;
  platform::fake::TestSigner signer_;
  std::shared_ptr<platform::fake::FakeOpener> opener_ =
      std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<platform::Tray> tray_ = std::make_shared<platform::fake::FakeTray>();
  std::shared_ptr<platform::Notifier> notifier_ = std::make_shared<platform::fake::FakeNotifier>();
  // Shared with the update thread, which may outlive the test.
  std::shared_ptr<std::atomic<int>> update_waits_ = std::make_shared<std::atomic<int>>(0);
  bool developer_tools_ = false;        // as in a release build
  std::optional<std::string> web_app_;  // the web app's address; none: the fake service's
};

// The labels of the menu's items, in order.
inline std::vector<std::string> menu_labels(GtkMenu* menu) {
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

// The popup menu among the toolkit's windows (a tray icon's, say) that holds an item labelled
// `label`. None when there is no such menu.
inline GtkMenu* menu_holding(const std::string& label) {
  GtkMenu* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* each = toplevels; each != nullptr && found == nullptr; each = each->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(each->data));
    if (child == nullptr || !GTK_IS_MENU(child)) continue;
    const std::vector<std::string> labels = menu_labels(GTK_MENU(child));
    if (std::ranges::find(labels, label) != labels.end()) found = GTK_MENU(child);
  }
  g_list_free(toplevels);
  return found;
}

// Where the tray icon sits on screen, once the tray host has taken it in: the icon is a plug
// window embedded in the host. (The plug's own header brings in Xlib, whose macros clash with
// this program's names, hence the look-up by type name.)
inline std::optional<GdkRectangle> embedded_tray_icon() {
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
inline GdkPixbuf* capture_screen(GdkRectangle area = {}) {
  GdkWindow* root = gdk_get_default_root_window();
  if (area.width == 0) area = {0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  return gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
}

// How many distinct colours the picture holds, up to `enough`.
inline std::size_t colours(GdkPixbuf* picture, std::size_t enough) {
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

}  // namespace velmora
