// lib: the application's assembly — the plug-ins, managed state, page commands, set-up step and
// close handling of the desktop application, in their fixed order — with the desktop's
// registration of the "velmora" scheme. main.cc runs it over the GTK backend; tests run it over
// the headless double.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/build_settings.h"
#include "config/context.h"
#include "platform/core/app.h"
#include "platform/core/menu.h"
#include "platform/services/autostart.h"
#include "platform/services/deep_link.h"
#include "platform/services/notifier.h"
#include "platform/services/opener.h"
#include "platform/services/secret_store.h"
#include "platform/services/tray.h"
#include "platform/services/updater.h"
#include "src/drive/kit.h"
#include "src/update.h"

namespace velmora {

// The system services the application runs on: the GTK backend's in the program, doubles in tests.
struct Services {
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<platform::Opener> opener;
  // Registers the program with the launch argument "--hidden".
  std::shared_ptr<platform::Autostart> autostart;
  std::shared_ptr<platform::Updater> updater;
  std::shared_ptr<platform::Tray> tray;
  // The windows' menu bars and context menus that pages make.
  std::shared_ptr<platform::MenuHost> menus;
  std::shared_ptr<platform::SecretStore> secrets;
  // The per-user data folder (data_dir): the web views' data, the window state, the Drive settings.
  std::filesystem::path data_dir;
  // The web app shown in the main window and the service's addresses are judged by.
  std::string web_app_url;
  // The desktop's folder of application entries ($XDG_DATA_HOME/applications) that the entry
  // registering the "velmora" scheme is written to, naming `program`; none: nothing is written.
  std::optional<std::filesystem::path> applications_folder;
  std::filesystem::path program;
  // The update thread's wait between attempts.
  UpdateWait update_wait;
  // Whether pages may open the web inspector: in the development configuration only.
  bool developer_tools = config::kDevelopment;
};

// Assembles the application from `context` in this order: single instance (with the hand-over),
// window-state memory, start at login, notifications, the link opener, deep links, the Drive
// status, the page-command handler, the updater, the set-up step and close handling; then the
// context's identifier, pages, page scripts and grant check. The context is managed state too.
// Nothing runs until a backend builds it.
platform::Builder assemble(std::shared_ptr<config::AppContext> context, Services services,
                           DriveKit drive);

// The set-up step: starts the update thread, creates the main window, registers `later_links` for
// the deep links of later starts, takes the deep links of the first start, starts Drive's runners
// and tray (a hidden start with a workspace listed and no tray host tells the user that Velmora
// runs), applies start at login, opens the link files among the arguments and writes the desktop's
// scheme entry. The error is the main window's or the Drive tray's. Main thread, once.
platform::Status<> set_up(platform::AppHandle& app, const config::AppContext& context,
                          const DriveKit& drive, const Services& services,
                          const platform::DeepLinks::Handler& later_links);

// Close handling: while the Drive settings list a workspace, a close request hides the window
// instead (a failure to hide is ignored) and the user is told once that Velmora goes on in the
// background (tell_in_background); otherwise the close goes ahead. The settings are read afresh
// every time. Main thread.
void on_window_event(platform::AppHandle& app, const DriveKit& drive, platform::Window& window,
                     const platform::WindowEvent& event);

// Writes the application's desktop entry into `applications_folder` ($XDG_DATA_HOME/applications,
// "org.velmora.desktop.desktop"), replacing an older one: shown among the applications, with its
// icon (the product icon, written into the user's "hicolor" icon theme beside that folder) and
// window class, and making `program` the handler of "velmora:" links. It lists the entry for
// "x-scheme-handler/velmora" in the folder's index "mimeinfo.cache", keeping every other line of
// that file. Nothing is run.
platform::Status<> install_desktop_entry(const std::filesystem::path& applications_folder,
                                         const std::filesystem::path& program);

}  // namespace velmora
