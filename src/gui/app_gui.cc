/*
 * Runs the assembled application in a real GTK session, with fakes for the desktop services and a
 * local server as its site, and gives tests the means to look at it and act on it. AppGui::build
 * makes the application and run executes a test body once it is ready. The body runs inside an
 * event callback, so evaluate, screenshot and wait_for_title turn the main loop themselves until
 * their result is there. Clicks and keys go through xdotool and so arrive as input from the X
 * server.
 */
#include "src/gui/app_gui.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/gtk/services.h"
#include "platform/gtk/testing/gui_session.h"
#include "src/drive_runner.h"
#include "src/lib.h"

namespace velmora::gui_test {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, with no error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives the script's value converted to text, or nullopt when the script throws or no answer comes
// within 10 seconds.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared with the callback, which may still arrive after the wait has given up; a plain local
  // would be gone by then.
  auto result = std::make_shared<Result>();
  // The C interface carries only a raw pointer, so a share of the result goes to the heap, and the
  // callback takes it back and deletes it.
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
  // The outcome of the wait needs no check: after a timeout the text is simply still empty.
  gui_testing::iterate_until([&] { return result->done; }, 10s);
  return result->text;
}

// Saves the visible part of the page as <name>.png. The assertions return from this function only,
// so the calling test goes on after a failure.
void screenshot(platform::gtk::WebWindow& window, const std::string& name) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  };
  // The same shared ownership as in evaluate, so that a late snapshot still finds its place to
  // write to.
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
  // The finished snapshot belongs to the caller, so it is released here once written.
  cairo_surface_destroy(shot->surface);
}

// Clicks the middle of an element with the real pointer. The page gives the point relative to the
// view, and the view's place in the window and the window's origin on the screen are added. A box
// at left 100 and 41 wide has its middle at 120.5, rounded to 121; with the window at 50 and the
// view at 0 the pointer goes to x 171.
void click_element(platform::gtk::WebWindow& window, const std::string& id) {
  const auto middle = evaluate(window.web_view(), "(() => { const box = document.getElementById('" +
                                                      id + "').getBoundingClientRect();"
                                                      " return Math.round(box.left + box.width / 2)"
                                                      " + ' ' + Math.round(box.top + box.height / 2); })()");
  // An element that does not exist makes the script throw, which leaves no text and fails here
  // with the id.
  ASSERT_TRUE(middle) << id;
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(middle->c_str(), "%d %d", &x, &y), 2) << *middle;
  GtkAllocation view{};
  gtk_widget_get_allocation(GTK_WIDGET(window.web_view()), &view);
  int left = 0, top = 0;
  gdk_window_get_origin(gtk_widget_get_window(window.gtk_window()), &left, &top);
  // With --sync the click waits until the pointer has moved, so it does not land at the old place.
  const std::string click = "xdotool mousemove --sync " + std::to_string(left + view.x + x) + " " +
                            std::to_string(top + view.y + y) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
}

// Focuses the window first, since the keys go to whichever window has the focus. It needs an X11
// window, as only those have the id that xdotool takes.
void press(platform::gtk::WebWindow& window, const std::string& keys) {
  const auto id = gdk_x11_window_get_xid(gtk_widget_get_window(window.gtk_window()));
  const std::string command =
      "xdotool windowfocus --sync " + std::to_string(id) + " key --clearmodifiers " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0);
}

std::unique_ptr<platform::gtk::App> AppGui::build(std::vector<std::string> args,
                                                  std::shared_ptr<std::size_t> workspaces) {
  auto base_context = config::build_context(config::embedded_pages());
  const std::string domain = "localhost:" + std::to_string(service_.port());
  // The grants are built anew for the local server, port included, because its port is known only
  // at run time. This has to come before the context is moved into its shared form below.
  base_context.authority = platform::CommandAuthority(
      config::make_manifests(), config::make_grant_table(domain, "velmora." + domain));
  auto context = std::make_shared<config::AppContext>(std::move(base_context));

  Services services;
  services.notifier = notifier_;
  services.opener = opener_;
  services.autostart = std::make_shared<platform::fake::FakeAutostart>();
  services.tray = tray_;
  services.secrets = std::make_shared<platform::fake::FakeSecretStore>();
  platform::UpdaterConfig updater;
  // Updates come from the same local server and are checked against the test signer's key, so no
  // outside service is involved.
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
  services.developer_tools = developer_tools_;
  // Counts the waits and returns false at once instead of sleeping. The counter is shared, so the
  // test can read it while the application runs.
  services.update_wait = [waits = update_waits_](std::chrono::seconds) {
    ++*waits;
    return false;
  };
  DrivePart drive = drive_part(service_.ca_pem());
  // Replaced only when the test passes a count; the pointer is read at each call, so the test can
  // change the number later.
  if (workspaces)
    drive.workspaces = [workspaces](const std::filesystem::path&) { return *workspaces; };

  // The pointers lead into the strings of `args`, this function's own copy, which lives until the
  // application has been built.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  auto app = platform::gtk::App::build(assemble(context, std::move(services), std::move(drive)),
                                       int(argv.size()), argv.data());
  EXPECT_TRUE(app) << app.error();
  // The failure is already recorded by the expectation; callers must be ready for a null result.
  if (!app) return nullptr;
  // The local server presents its own certificate, which the web view would otherwise reject.
  auto trusted = (*app)->allow_tls_certificate(read_text(service_.dir() + "/cert.pem"), "localhost");
  EXPECT_TRUE(trusted) << trusted.error();
  return std::move(*app);
}

// The application's own event handling sees every event first, and the body runs only on Ready.
// After the body the application is told to exit with 0, which ends the run.
int AppGui::run(platform::gtk::App& app, std::function<void(platform::AppHandle&)> body) {
  return gui_testing::run_with_deadline(app, [&](platform::AppHandle& handle,
                                                 const platform::RunEvent& event) {
    on_run_event(handle, event);
    if (event.kind != platform::RunEvent::Kind::Ready) return;
    body(handle);
    handle.exit(0);
  });
}

bool AppGui::wait_for_title(platform::gtk::WebWindow& window, const std::string& wanted) {
  return gui_testing::iterate_until(
      [&] {
        // The title can be null as long as the page has set none, so it is checked before the
        // comparison.
        const char* title = webkit_web_view_get_title(window.web_view());
        return title && std::string(title) == wanted;
      },
      30s);
}

std::filesystem::path AppGui::folder() const { return gui_testing::session_folder() / "app"; }

// Stopping is only a request, so the wait lasts until the runner for this origin has really ended,
// at most 30 seconds. Otherwise it could still be working while the fixture is taken apart.
void AppGui::TearDown() {
  drive_runner::stop(service_.origin());
  EXPECT_TRUE(gui_testing::iterate_until(
      [&] { return !drive_runner::running(service_.origin()); }, 30s));
}

}  // namespace velmora::gui_test
