/*
 * Detects a tray by asking who owns the selection that a tray manager holds for the default
 * screen; for screen 0 that is "_NET_SYSTEM_TRAY_S0", and an owner of None means no tray.
 */
#include "platform/gtk/xembed_tray.h"

#include <gdk/gdkx.h>

#include <string>

namespace platform::gtk {

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x_display = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_display));
  const Atom atom = XInternAtom(x_display, selection.c_str(), False);
  return XGetSelectionOwner(x_display, atom) != None;
}

}  // namespace platform::gtk
