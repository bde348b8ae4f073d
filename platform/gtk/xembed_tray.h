// xembed_tray: whether an XEmbed system tray runs on the default X screen. Kept apart because
// Xlib's headers define macros (Status, None, Bool) that clash with the layer's names.
#pragma once

namespace platform::gtk {

// False without an X11 display. Main thread only.
bool xembed_tray_present();

}  // namespace platform::gtk
