// app_gui: what the application's GUI tests share — the whole application built as the program
// builds it, over GTK and WebKit against the fake service, run under the test's deadline, and ways
// to read and drive its page as a user would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/plugins.h"
#include "platform/fake/test_signer.h"
#include "platform/gtk/app.h"
#include "platform/gtk/window.h"
#include "testing/fake_service/harness.h"

// From gdk/gdkx.h, whose X11 headers define a macro named Status.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace velmora::gui_test {

std::string read_text(const std::filesystem::path& path);
// Runs `script` in the page and returns its value as text; none when it fails or takes too long.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script);
// Keeps a picture of what the window shows in the build folder's screenshots/.
void screenshot(platform::gtk::WebWindow& window, const std::string& name);
// Clicks the middle of the page's element `id` through the X server, as the user would.
void click_element(platform::gtk::WebWindow& window, const std::string& id);
// Presses `keys` (in xdotool's words) in the window through the X server, as the user would.
void press(platform::gtk::WebWindow& window, const std::string& keys);

class AppGui : public ::testing::Test {
 protected:
  AppGui() : service_(fake_service::FakeService::start()), signer_(3) {}

  // Builds the application as the program does, with the test's data folder, web app and updater,
  // and `args` as its command line.
  // `workspaces`: how many workspaces close handling sees; none: the Drive settings' own.
  std::unique_ptr<platform::gtk::App> build(std::vector<std::string> args,
                                            std::shared_ptr<std::size_t> workspaces);
  // Runs the app's loop; `body` runs inside it once the loop is ready, then the app exits.
  int run(platform::gtk::App& app, std::function<void(platform::AppHandle&)> body);

  static platform::gtk::WebWindow* main_window(platform::AppHandle& app) {
    return dynamic_cast<platform::gtk::WebWindow*>(app.window("main").get());
  }
  static bool wait_for_title(platform::gtk::WebWindow& window, const std::string& wanted);
  // Waits until the home page has drawn what the desktop app told it.
  static bool wait_for_home(platform::gtk::WebWindow& window) {
    return wait_for_title(window, "Velmora · ready");
  }

  // Every load of the web app's page fails as if the service were down, until `clear_faults`.
  void take_the_service_down() const {
    service_.fault({{"method", "GET"}, {"path", "/"}, {"drop", true}, {"times", 1000}});
  }
  void clear_faults() const { service_.control("POST", "/_fake/faults/clear"); }

  std::filesystem::path folder() const;
  std::filesystem::path program() const { return folder() / "bin" / "velmora"; }

  // A Drive runner a test started ends with the test, while its service is still there: left
  // running, it would sync on into the next test and still be at work when the program ends.
  void TearDown() override;

  fake_service::FakeService service_;
  platform::fake::TestSigner signer_;
  std::shared_ptr<platform::fake::FakeOpener> opener_ = std::make_shared<platform::fake::FakeOpener>();
  std::shared_ptr<platform::Tray> tray_ = std::make_shared<platform::fake::FakeTray>();
  std::shared_ptr<platform::Notifier> notifier_ = std::make_shared<platform::fake::FakeNotifier>();
  // Shared with the update thread, which may outlive the test.
  std::shared_ptr<std::atomic<int>> update_waits_ = std::make_shared<std::atomic<int>>(0);
  bool developer_tools_ = false;  // as in a release build
};

}  // namespace velmora::gui_test
