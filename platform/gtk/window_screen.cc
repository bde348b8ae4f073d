// The window's place on the screen and in the desktop: monitors, pointer, theme, urgency, the
// launcher's count and moving by the pointer.
#include <algorithm>

#include "platform/gtk/app.h"
#include "platform/gtk/window.h"
#include "platform/gtk/x11_place.h"

namespace platform::gtk {
namespace {

// Docks that show counts listen for this signal and match its application address to the desktop
// entry of that name.
constexpr char kLauncherEntry[] = "com.canonical.Unity.LauncherEntry";

// The rectangles are in GDK's application pixels, not device pixels: a screen 3840 pixels wide at
// scale factor 2 gives a width of 1920 and a scale of 2.0. The work area is the geometry less what
// panels and docks reserve.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // The model is null when GDK doesn't know it; the name is then empty.
  return {model ? model : "",
          {area.x, area.y},
          {area.width, area.height},
          {work.x, work.y},
          {work.width, work.height},
          double(gdk_monitor_get_scale_factor(monitor)),
          bool(gdk_monitor_is_primary(monitor))};
}

// Null when the display has no seat or the seat no pointer, so callers must check. The device
// stays GDK's and must not be unreferenced.
GdkDevice* pointer_of(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// The lowest mouse button `mask` holds down; none when no button is.
std::optional<guint> held_button(GdkModifierType mask) {
  // The order matters: the mask of button n sits at index n - 1. With buttons 2 and 3 held, index
  // 0 doesn't match and index 1 does, so the result is 2.
  constexpr GdkModifierType kButtons[] = {GDK_BUTTON1_MASK, GDK_BUTTON2_MASK, GDK_BUTTON3_MASK,
                                          GDK_BUTTON4_MASK, GDK_BUTTON5_MASK};
  for (guint button = 1; button <= 5; ++button)
    if ((mask & kButtons[button - 1]) != 0) return button;
  return std::nullopt;
}

// "/org/example/app" for "org.example.app": an object path may hold letters, digits and "_" only.
std::string object_path_of(std::string_view identifier) {
  std::string path = "/";
  for (const char c : identifier) {
    // Spelled out as ranges so that the locale has no say. The test is per byte: "my-app.v2" gives
    // "/my_app/v2", and a letter of two UTF-8 bytes becomes two underscores.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    path += c == '.' ? '/' : plain ? c : '_';
  }
  return path;
}

}  // namespace

Status<double> WebWindow::scale_factor() const {
  VM_TRY(alive());
  return double(gtk_widget_get_scale_factor(window_.get()));
}

Status<Position> WebWindow::inner_position() const {
  VM_TRY(alive());
  GdkWindow* shown = gtk_widget_get_window(window_.get());
  // A GTK widget has no GdkWindow until it is realized, so a window not yet shown answers with
  // position() instead.
  if (shown == nullptr) return position();
  Position position;
  gdk_window_get_origin(shown, &position.x, &position.y);
  return position;
}

Status<Size> WebWindow::outer_size() const {
  VM_TRY(alive());
  GdkWindow* shown = gtk_widget_get_window(window_.get());
  if (shown == nullptr) return inner_size();
  GdkRectangle frame{};
  // The extents include the window manager's frame, where there is one, which inner_size() can't
  // add while the window is unrealized.
  gdk_window_get_frame_extents(shown, &frame);
  return Size{frame.width, frame.height};
}

Status<ScreenPlace> WebWindow::physical_place() const {
  VM_TRY(alive());
  GdkWindow* shown = gtk_widget_get_window(window_.get());
  // Empty both before the window is realized and when x11_place has no answer; the base class
  // answers then.
  const std::optional<X11Place> place = shown ? x11_place(shown) : std::nullopt;
  if (!place) return Window::physical_place();
  // The place holds the inner corner and size plus the frame's width on each side. An inner corner
  // of (110, 130), 800 by 600, with 10 at the left, right and bottom and 30 at the top gives an
  // outer corner of (100, 100), 820 by 640.
  return ScreenPlace{
      {place->x - place->left, place->y - place->top},
      {place->width + place->left + place->right, place->height + place->top + place->bottom},
      {place->x, place->y},
      {place->width, place->height}};
}

Status<Position> WebWindow::physical_cursor_position() const {
  VM_TRY(alive());
  const auto pointer = x11_pointer(gtk_widget_get_display(window_.get()));
  if (!pointer) return Window::physical_cursor_position();
  return Position{pointer->first, pointer->second};
}

Status<Theme> WebWindow::theme() const {
  VM_TRY(alive());
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(gtk_widget_get_settings(window_.get()), "gtk-application-prefer-dark-theme",
               &prefer_dark, "gtk-theme-name", &name, nullptr);
  // g_object_get hands over a copy of the name, so it is freed here, but only once theme_of has
  // read it. The name may be null.
  const Theme theme = theme_of(prefer_dark, name ? name : "");
  g_free(name);
  return theme;
}

Status<std::vector<Monitor>> WebWindow::monitors() const {
  VM_TRY(alive());
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  std::vector<Monitor> monitors;
  const int count = gdk_display_get_n_monitors(display);
  for (int each = 0; each < count; ++each)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, each))
      monitors.push_back(monitor_of(monitor));
  return monitors;
}

Status<std::optional<Monitor>> WebWindow::current_monitor() const {
  VM_TRY(alive());
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkWindow* shown = gtk_widget_get_window(window_.get());
  GdkMonitor* monitor = nullptr;
  if (shown != nullptr) {
    // For a window across two monitors GDK picks the one holding its largest part, or one close by
    // when it lies outside them all.
    monitor = gdk_display_get_monitor_at_window(display, shown);
  } else {
    // Before realization there is no GdkWindow to ask about, so the corner alone decides. The
    // dereference relies on position() holding a value once alive() has passed.
    const Position corner = *position();
    monitor = gdk_display_get_monitor_at_point(display, corner.x, corner.y);
  }
  // Finding no monitor is a success with an empty value, not an error.
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor));
}

Status<Position> WebWindow::cursor_position() const {
  VM_TRY(alive());
  GdkDevice* pointer = pointer_of(gtk_widget_get_display(window_.get()));
  if (pointer == nullptr) return std::unexpected(std::string("the display has no pointer"));
  Position position;
  gdk_device_get_position(pointer, nullptr, &position.x, &position.y);
  return position;
}

Status<> WebWindow::set_urgent(bool urgent) {
  VM_TRY(alive());
  gtk_window_set_urgency_hint(GTK_WINDOW(window_.get()), urgent);
  return {};
}

Status<> WebWindow::set_badge_count(std::optional<std::int64_t> count) {
  VM_TRY(alive());
  GError* error = nullptr;
  // The call blocks until the bus is reached. It returns a reference of the caller's own to a
  // shared connection, which adopt takes over without adding another.
  const auto bus =
      GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return std::unexpected("Couldn't reach the session bus: " + take_error_text(error));
  const std::string& identifier = app_.core().identifier();
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  // No count and a count of 0 both send 0 with the badge hidden; 5 sends 5 with it visible. The
  // signal goes out even to hide, since docks keep the last state they were told.
  g_variant_builder_add(&properties, "{sv}", "count-visible",
                        g_variant_new_boolean(count.value_or(0) != 0));
  const std::string app_uri = "application://" + identifier + ".desktop";
  // The null destination broadcasts the signal. g_variant_new ends and clears the builder, and the
  // emit call takes the floating value, so neither is freed here. Success means the signal was
  // queued, not that a dock took it.
  if (!g_dbus_connection_emit_signal(
          bus.get(), nullptr, object_path_of(identifier).c_str(), kLauncherEntry, "Update",
          g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error))
    return std::unexpected("Couldn't send the count: " + take_error_text(error));
  return {};
}

// A page asks from its own handler of a button press, which the window has already seen go by;
// the drag takes the button still held and the pointer where it is now. Without a button held a
// drag would never end: without a window manager GDK moves the window itself, holding the pointer
// until a button is let go.
Status<> WebWindow::start_dragging() {
  VM_TRY(alive());
  GdkWindow* shown = gtk_widget_get_window(window_.get());
  GdkDevice* pointer = pointer_of(gtk_widget_get_display(window_.get()));
  if (shown == nullptr || pointer == nullptr)
    return std::unexpected(std::string("the window is not shown"));
  int x = 0, y = 0;
  // These are root coordinates, as the move drag expects; the button mask needs a separate call,
  // made against the window.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkModifierType mask = GdkModifierType(0);
  gdk_device_get_state(pointer, shown, nullptr, &mask);
  const std::optional<guint> button = held_button(mask);
  if (!button) return std::unexpected(std::string("No mouse button is held"));
  // No GDK event is at hand to take a timestamp from, hence GDK_CURRENT_TIME.
  gtk_window_begin_move_drag(GTK_WINDOW(window_.get()), gint(*button), x, y, GDK_CURRENT_TIME);
  return {};
}

}  // namespace platform::gtk
