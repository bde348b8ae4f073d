// tray: the Drive tray icon ("Velmora Drive") and its menu, which keep the application
// reachable while its window is hidden.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/core/app.h"

// Builds the tray icon "drive" once a workspace is listed in the settings of data_dir(app): menu
// "Open the Velmora folder" (drive-open), "Open Velmora" (drive-show), "Quit" (quit), tooltip
// "Velmora Drive", the window icon of the managed config::AppContext when there is one. Does
// nothing when no workspace is listed or the icon exists. A desktop without a tray host now is
// reported on standard error ("No tray icon: no tray host") and is not an error: the icon appears
// when a host starts. Error: the tray's text when the icon cannot be built. Main thread only.
platform::Status<> drive_tray(const platform::AppHandle& app);

// What a menu item does, by its identifier: "quit" ends the application with code 0; "drive-open"
// opens drive_runner::top_folder with the default handler (when it cannot, a notification
// "Couldn't open the Velmora folder" says why); "drive-show" shows the main window and
// gives it the focus (a minimised window stays minimised); anything else nothing. Failures are
// ignored. Main thread only.
void on_tray_menu(const platform::AppHandle& app, std::string_view item);

// Whether this run has told the user that Velmora goes on in the background. Managed state
// (app.state<BackgroundNotice>()), registered with Drive's managed state.
struct BackgroundNotice {
  std::atomic<bool> told{false};
};

// True when the desktop has a tray host now, so that the Drive tray icon can be seen.
bool tray_host_present(const platform::AppHandle& app);

// Tells the user, once per run, by a notification "Velmora is still running", that Drive keeps
// syncing while the window is hidden. With a tray host the body points at the icon; without one
// (stock GNOME), nothing else on screen shows the program, so the body says that starting Velmora
// again brings the window back and that the desktop entry's menu offers Quit, and the notification
// offers "Open Velmora" (also a click on it) and "Quit", which act as the tray menu's items.
// Nothing without the managed BackgroundNotice, or once told. A notification that cannot be shown
// is dropped. Main thread.
void tell_in_background(const platform::AppHandle& app);
