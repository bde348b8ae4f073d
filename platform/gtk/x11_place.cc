/*
 * Asks the X server directly for a window's content position, size and frame, and for the
 * pointer's position, giving no value when the display is not X11 or a request fails. For a
 * window, geometry, translation to the root window and the frame property are read in that order
 * under one GDK error trap. A missing or malformed frame property leaves the frame at zero and
 * does not fail the call.
 */
#include "platform/gtk/x11_place.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace platform::gtk {
namespace {

// The frame extents the window manager puts on `window`: left, right, top, bottom.
void read_frame(Display* display, ::Window window, X11Place& place) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left_over = 0;
  unsigned char* data = nullptr;
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  // A missing property also returns Success, with type None and no items, so type, format and
  // count are checked before data is read.
  if (XGetWindowProperty(display, window, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                         &left_over, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 4) {
    const auto* values = reinterpret_cast<const long*>(data);  // format 32 comes as longs
    place.left = int(values[0]);
    place.right = int(values[1]);
    place.top = int(values[2]);
    place.bottom = int(values[3]);
  }
  // Xlib can hand over a buffer even when the checks above refuse the property, so it is freed
  // outside that branch.
  if (data != nullptr) XFree(data);
}

}  // namespace

std::optional<X11Place> x11_place(GdkWindow* window) {
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  if (!GDK_IS_X11_DISPLAY(gdk_display) || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const ::Window xid = gdk_x11_window_get_xid(window);
  X11Place place;
  ::Window root = None, child = None;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  // Another client can destroy the window at any moment, and an untrapped X error would end the
  // process.
  gdk_x11_display_error_trap_push(gdk_display);
  // XGetGeometry's x and y are relative to the parent, which may be the window manager's frame, so
  // the content's corner (0, 0) is translated to the root instead.
  const bool read = XGetGeometry(display, xid, &root, &x, &y, &width, &height, &border, &depth) &&
                    XTranslateCoordinates(display, xid, root, 0, 0, &place.x, &place.y, &child);
  if (read) read_frame(display, xid, place);
  // The pop stands first so that it runs even when read is false; otherwise the trap would stay
  // pushed.
  if (gdk_x11_display_error_trap_pop(gdk_display) != 0 || !read) return std::nullopt;
  place.width = int(width);
  place.height = int(height);
  return place;
}

std::optional<std::pair<int, int>> x11_pointer(GdkDisplay* gdk_display) {
  if (!GDK_IS_X11_DISPLAY(gdk_display)) return std::nullopt;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  ::Window root = None, child = None;
  int x = 0, y = 0, window_x = 0, window_y = 0;
  unsigned mask = 0;
  // False means that the pointer is on another screen than this root window.
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &window_x,
                     &window_y, &mask))
    return std::nullopt;
  return std::pair(x, y);
}

}  // namespace platform::gtk
