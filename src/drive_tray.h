// drive_tray: the Drive tray icon ("Velmora Drive") and its menu, which keep the application
// reachable while its window is hidden.
#pragma once

#include <string_view>

#include "platform/app.h"

// Builds the tray icon "drive" once a workspace is listed in the settings of data_dir(app): menu
// "Open the Velmora folder" (drive-open), "Open Velmora" (drive-show), "Quit" (quit), tooltip
// "Velmora Drive", the window icon of the managed config::AppContext when there is one. Does
// nothing when no workspace is listed or the icon exists. A desktop without a tray host now is
// reported on standard error ("No tray icon: no tray host") and is not an error: the icon appears
// when a host starts. Error: the tray's text when the icon cannot be built. Main thread only.
platform::Status<> drive_tray(const platform::AppHandle& app);

// What a menu item does, by its identifier: "quit" ends the application with code 0; "drive-open"
// opens drive_runner::top_folder with the default handler; "drive-show" shows the main window and
// gives it the focus (a minimised window stays minimised); anything else nothing. Failures are
// ignored. Main thread only.
void on_tray_menu(const platform::AppHandle& app, std::string_view item);
