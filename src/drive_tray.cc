#include "src/drive_tray.h"

#include <cstdio>
#include <memory>
#include <string>

#include "base/fatal.h"
#include "config/context.h"
#include "platform/opener.h"
#include "platform/tray.h"
#include "src/data_dir.h"
#include "src/drive.h"
#include "src/drive_runner.h"

namespace {

// The handle the menu handler reaches the application through. The handler holds it weakly: the
// tray is managed state of the application, so a handler owning a handle would keep the
// application's shared part alive through itself for ever. The slot itself is never destroyed, so
// the application's parts are not torn down by static destructors after the toolkit is gone.
std::shared_ptr<const platform::AppHandle>& menu_app = *new std::shared_ptr<const platform::AppHandle>;

void report_no_tray(const std::string& error) {
  const std::string line = "No tray icon: " + error + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

platform::Status<> drive_tray(const platform::AppHandle& app) {
  if (drive::load(data_dir(app)).workspaces.empty()) return {};
  const auto tray = app.state<platform::Tray>();
  if (!tray) return std::unexpected(std::string("no tray is available"));
  if (tray->exists("drive")) return {};
  platform::TrayIconOptions options;
  options.id = "drive";
  options.tooltip = "Velmora Drive";
  if (const auto context = app.state<config::AppContext>(); context && context->window_icon)
    options.icon = context->window_icon;
  options.menu = {{"drive-open", "Open the Velmora folder", true},
                  {"drive-show", "Open Velmora", true},
                  {"quit", "Quit", true}};
  menu_app = std::make_shared<const platform::AppHandle>(app);
  options.on_menu = [weak = std::weak_ptr(menu_app)](const std::string& item) {
    if (const auto held = weak.lock()) on_tray_menu(*held, item);
  };
  VM_TRY(tray->build(std::move(options)));
  if (auto host = tray->host_available(); !host) report_no_tray(host.error());
  return {};
}

void on_tray_menu(const platform::AppHandle& app, std::string_view item) {
  if (item == "quit") {
    app.exit(0);
  } else if (item == "drive-open") {
    const auto opener = app.state<platform::Opener>();
    if (!opener) base::fatal("the link opener");
    (void)opener->open_path(drive_runner::top_folder());
  } else if (item == "drive-show") {
    const auto window = app.window("main");
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
  }
}
