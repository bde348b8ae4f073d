// window: the window and web-view interfaces the backends implement, with what a window is made
// from (its configuration, geometry and icon) and the hooks that decide its navigations and
// requests for new windows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "platform/core/status.h"

namespace platform {

// Logical pixels.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};
struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};
struct Bounds {
  Position position;
  Size size;
  bool operator==(const Bounds&) const = default;
};

// Where a window lies on the screen, in physical pixels.
struct ScreenPlace {
  Position outer_position;  // the window manager's frame around it
  Size outer_size;
  Position inner_position;  // its content, inside the frame
  Size inner_size;
  bool operator==(const ScreenPlace&) const = default;
};

// An image as 4 bytes a pixel (red, green, blue, alpha), row after row, top row first.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Whether `image` has a size and exactly 4 bytes for each of its pixels.
bool is_whole_image(const Image& image);

// A monitor of the display, laid out in logical pixels like every Size and Position here; one
// logical pixel is `scale_factor` physical pixels on it.
struct Monitor {
  std::string name;  // the model the system names; empty when it names none
  Position position;
  Size size;
  // The part of the monitor windows are placed in: without the desktop's panels and docks.
  Position work_position;
  Size work_size;
  double scale_factor = 1;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

enum class Theme { Light, Dark };

// The theme the desktop's settings choose: dark when applications are asked to prefer a dark theme
// or the theme's name ends in "-dark" or "-darker" (any case), light otherwise.
Theme theme_of(bool prefer_dark, std::string_view theme_name);

// Web view and window. Every operation runs on the main thread only. Operations on a window that
// has been destroyed fail with "the window is gone"; nothing is ever undefined.

class WebView {
 public:
  virtual ~WebView() = default;
  virtual const std::string& label() const = 0;
  // The committed address of the page shown (empty before the first commit).
  virtual std::string url() const = 0;
  // Which document the top frame shows: changes whenever a load commits (a reload too), never on
  // a same-document change (a fragment, a history entry pushed); 0 before the first commit.
  virtual std::uint64_t document() const = 0;
  // Loads `url` in the top frame. Fails on an address that does not parse.
  virtual Status<> navigate(std::string_view url) = 0;
  // Runs `script` in the top frame's page world without waiting for its result.
  virtual Status<> eval(std::string_view script) = 0;
  // Opens the engine's web inspector for the page, or closes it when it is open.
  virtual Status<> toggle_inspector() = 0;
  // Where the view lies in its window's content area and its size: all of the area, but for
  // what the window shows beside it (a menu bar above it).
  virtual Status<Bounds> bounds() const = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual WebView& webview() = 0;

  virtual Status<std::string> title() const = 0;
  virtual Status<> set_title(std::string_view title) = 0;
  virtual Status<Size> inner_size() const = 0;
  virtual Status<> set_inner_size(Size size) = 0;
  // None: no minimum beyond the toolkit's own.
  virtual Status<> set_min_inner_size(std::optional<Size> size) = 0;
  // The window's outer position on the screen.
  virtual Status<Position> position() const = 0;
  virtual Status<> set_position(Position position) = 0;
  virtual Status<> set_icon(const Image& icon) = 0;

  virtual Status<bool> is_visible() const = 0;
  virtual Status<> show() = 0;
  virtual Status<> hide() = 0;
  virtual Status<bool> is_minimized() const = 0;
  virtual Status<> unminimize() = 0;
  // Brings the window to the front and gives it the keyboard focus.
  virtual Status<> set_focus() = 0;

  virtual Status<bool> is_maximized() const = 0;
  virtual Status<> set_maximized(bool maximized) = 0;
  // Maximizes the window, or restores it when it is maximized. Judged by the state last asked for
  // while the window manager has not applied it yet, so that two toggles in a row cancel out.
  virtual Status<> toggle_maximized() = 0;
  virtual Status<bool> is_decorated() const = 0;
  virtual Status<> set_decorations(bool decorated) = 0;
  virtual Status<bool> is_fullscreen() const = 0;
  virtual Status<> set_fullscreen(bool fullscreen) = 0;

  // Asks the window to close, as the user's close button does: the window-event handlers see a
  // CloseRequested event and may prevent it.
  virtual Status<> close() = 0;

  // Physical pixels per logical pixel where the window is shown.
  virtual Status<double> scale_factor() const = 0;
  // The top-left corner of the window's content on the screen, inside the window manager's frame.
  virtual Status<Position> inner_position() const = 0;
  // The window's size with the window manager's frame around it.
  virtual Status<Size> outer_size() const = 0;
  // The theme the desktop's settings choose for applications.
  virtual Status<Theme> theme() const = 0;
  // The monitors of the window's display, in the display's order.
  virtual Status<std::vector<Monitor>> monitors() const = 0;
  // The monitor showing the window (most of it); none when the display has no monitor.
  virtual Status<std::optional<Monitor>> current_monitor() const = 0;
  // Where the pointer is on the screen.
  virtual Status<Position> cursor_position() const = 0;
  // The window's place in physical pixels as the window system keeps them. A logical value times
  // the scale factor can be a pixel or two off, so a backend whose system has the physical values
  // answers those; the default is the logical values times the scale factor.
  virtual Status<ScreenPlace> physical_place() const;
  // Where the pointer is on the screen in physical pixels, likewise.
  virtual Status<Position> physical_cursor_position() const;
  // Sets or clears the window's urgency hint: the desktop marks the window until the user turns to
  // it.
  virtual Status<> set_urgent(bool urgent) = 0;
  // Shows `count` on the application's launcher icon, on docks that show counts; none or 0 takes
  // the count away. Errors: the session bus cannot be reached.
  virtual Status<> set_badge_count(std::optional<std::int64_t> count) = 0;
  // Lets the pointer move the window, as a drag of its title bar does, until the button held is
  // let go. Errors: "No mouse button is held".
  virtual Status<> start_dragging() = 0;
};

// A page's request for a new window (window.open, a link with a new-window target).
struct NewWindowRequest {
  std::string url;       // the address asked for, as the engine reports it (may be empty)
  std::string features;  // the window features text; empty when none
};

// Decides a navigation (links, scripts, form posts, server redirects, history): true lets it
// proceed, false refuses it and the page stays where it was. Runs on the main thread. The engine
// does not tell the frame of a navigation apart reliably, so frames' navigations to web addresses
// come here too. A navigation to a scheme the web view cannot load (mailto:, tel:, the app's own
// link scheme) comes here only from the top frame, on the user's gesture or a server redirect;
// any other such navigation is dropped unseen.
using NavigationHook = std::function<bool(const base::Url& url)>;
// Sees a request for a new window made by the top frame on the user's gesture; any other request
// (a frame's, a script's on its own) is refused unseen. The layer never opens a second window from
// a page: the request is refused after the hook has run. Runs on the main thread.
using NewWindowHook = std::function<void(const NewWindowRequest& request)>;

struct WindowConfig {
  std::string label;
  std::string title;
  // The remote address loaded at creation; none: the local page `local_path`.
  std::optional<std::string> url;
  std::string local_path = "/index.html";
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool visible = true;
  std::optional<Image> icon;
  // Run in the top frame only, at document start, before the page's own scripts, in every page.
  std::vector<std::string> initialization_scripts;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  // A whole HTML page shown in place of a top-level document that could not be loaded (no
  // network, the server down). The window then loads the address again when the network comes
  // back, after a while, and on F5 or Ctrl+R. Empty: the engine's own error page.
  std::string unreachable_page;
  // A whole HTML page shown in place of a top-level document whose server could not prove who it
  // is (its certificate is not trusted, or is for another name): nothing was sent to it. The window
  // loads the address again as after an unreachable page. Empty: as for any other failed load.
  std::string unverified_page;
};

}  // namespace platform
