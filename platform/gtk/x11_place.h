// x11_place: a window's place and the pointer in the X server's own, physical, pixels. GDK
// answers in logical pixels, which at a scale factor above 1 are the physical ones divided and
// cut, and a frame or a window of an odd number of pixels comes back a pixel or two off. Kept
// apart because Xlib's headers define macros (Status, None, Bool) that clash with the layer's
// names.
#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <utility>

namespace platform::gtk {

struct X11Place {
  int x = 0, y = 0;  // the window's content on the screen
  int width = 0, height = 0;
  // The window manager's frame around it (_NET_FRAME_EXTENTS); all 0 without one.
  int left = 0, right = 0, top = 0, bottom = 0;
};

// None when `window` is not an X11 window or the server cannot tell. Main thread only.
std::optional<X11Place> x11_place(GdkWindow* window);
// The pointer's place on the screen of `display`; none without X11.
std::optional<std::pair<int, int>> x11_pointer(GdkDisplay* display);

}  // namespace platform::gtk
