/*
 * Offers the same commands through a tray menu and a desktop notification, and carries them out in
 * one place. Both take their callback from menu_handler, which passes the chosen identifier to
 * on_tray_menu. drive_tray builds the icon, while tell_in_background asks tray_host_present which
 * notice fits: with a host it only points at the icon, without one it carries the buttons itself.
 */
#include "src/drive/tray.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/fatal.h"
#include "config/context.h"
#include "platform/services/notifier.h"
#include "platform/services/opener.h"
#include "platform/services/tray.h"
#include "src/data_dir.h"
#include "src/drive/drive.h"
#include "src/drive/folders.h"
#include "src/drive/runner.h"

namespace {

// The handle the menu handler reaches the application through. The handler holds it weakly: the
// tray is managed state of the application, so a handler owning a handle would keep the
// application's shared part alive through itself for ever. The slot itself is never destroyed, so
// the application's parts are not torn down by static destructors after the toolkit is gone.
std::shared_ptr<const platform::AppHandle>& menu_app =
    *new std::shared_ptr<const platform::AppHandle>;

void report_no_tray(const std::string& error) {
  const std::string line = "No tray icon: " + error + "\n";
  std::fputs(line.c_str(), stderr);
}

// The handler of the tray menu's items for `app`, holding it weakly through menu_app.
std::function<void(const std::string&)> menu_handler(const platform::AppHandle& app) {
  menu_app = std::make_shared<const platform::AppHandle>(app);
  return [weak = std::weak_ptr(menu_app)](const std::string& item) {
    if (const auto held = weak.lock()) on_tray_menu(*held, item);
  };
}

platform::Notification background_notice(const platform::AppHandle& app, bool tray_host) {
  platform::Notification notice;
  notice.title = "Velmora is still running";
  if (tray_host) {
    notice.body = "Drive keeps syncing in the background. The Velmora Drive icon opens Velmora "
                  "again or quits it.";
    return notice;
  }
  notice.body = "Drive keeps syncing in the background. Start Velmora again to bring its window "
                "back. Quit it here, or later from Velmora's menu among your applications.";
  notice.actions = {{"default", "Open Velmora"}, {"drive-show", "Open Velmora"}, {"quit", "Quit"}};
  // A click on the notice itself arrives as "default", which on_tray_menu does not know, so it
  // becomes "drive-show"; "quit" passes through unchanged.
  notice.on_action = [handler = menu_handler(app)](const std::string& action) {
    handler(action == "default" ? "drive-show" : action);
  };
  return notice;
}

}  // namespace

platform::Status<> drive_tray(const platform::AppHandle& app) {
  if (drive::load(data_dir(app)).workspaces.empty()) return {};
  const auto tray = app.state<platform::Tray>();
  if (!tray) return std::unexpected(std::string("no tray is available"));
  // A repeated call finds "drive" and returns success, leaving the existing menu and handler as
  // they were.
  if (tray->exists("drive")) return {};
  platform::TrayIconOptions options;
  options.id = "drive";
  options.tooltip = "Velmora Drive";
  if (const auto context = app.state<config::AppContext>(); context && context->window_icon)
    options.icon = context->window_icon;
  options.menu = {{"drive-open", "Open the Velmora folder", true},
                  {"drive-show", "Open Velmora", true},
                  {"quit", "Quit", true}};
  options.on_menu = menu_handler(app);
  VM_TRY(tray->build(std::move(options)));
  // A missing host is only logged and the call still succeeds, whereas a missing tray or a failed
  // build is returned as an error.
  if (auto host = tray->host_available(); !host) report_no_tray(host.error());
  return {};
}

void on_tray_menu(const platform::AppHandle& app, std::string_view item) {
  if (item == "quit") {
    app.exit(0);
  } else if (item == "drive-open") {
    const auto opener = app.state<platform::Opener>();
    if (!opener) base::fatal("the link opener");
    const auto folder = drive_runner::top_folder();
    // An empty folder becomes a failed status carrying kNoHome, so it shares the notification
    // below with a failed open, and the opener never sees an empty path.
    auto opened = folder.empty()
                      ? platform::Status<>(std::unexpected(std::string(drive_runner::kNoHome)))
                      : opener->open_path(folder);
    if (opened) return;
    if (const auto notifier = app.state<platform::Notifier>())
      (void)notifier->show({"Couldn't open the Velmora folder", opened.error(), {}, {}});
  } else if (item == "drive-show") {
    const auto window = app.window("main");
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
  }
}

bool tray_host_present(const platform::AppHandle& app) {
  const auto tray = app.state<platform::Tray>();
  // The reason for an absent host is dropped here: no tray and a failed host_available both give
  // false.
  return tray && tray->host_available();
}

void tell_in_background(const platform::AppHandle& app) {
  const auto notice = app.state<BackgroundNotice>();
  const auto notifier = app.state<platform::Notifier>();
  // The exchange stands last so that a missing notice or notifier leaves told unset and a later
  // call can still speak. It sets the flag before show, so a failed notification is not tried
  // again.
  if (!notice || !notifier || notice->told.exchange(true)) return;
  (void)notifier->show(background_notice(app, tray_host_present(app)));
}
