/*
 * Shows tray icons through Ayatana AppIndicator, each kept in a map under the id its caller chose.
 * Building an icon writes its picture to a PNG file, hands the path to a new indicator, attaches a
 * menu and only then activates it. Later calls look the icon up by id and change that indicator,
 * failing if the id is unknown. Whether the desktop can show icons is a separate question,
 * answered from the session bus or an XEmbed tray.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

#include "platform/gtk/glib_types.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/services.h"
#include "platform/gtk/xembed_tray.h"
#include "platform/services/paths.h"

namespace platform::gtk {
namespace {

// A host of the StatusNotifier protocol owns this name on the session bus.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Blocks for up to two seconds on the call. A missing bus, an error and a timeout all read as "not
// owned", since `owned` changes only when a reply arrives.
bool bus_name_has_owner(const char* name) {
  const auto bus =
      GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

Status<std::filesystem::path> write_png(const Image& image, const std::filesystem::path& file) {
  VM_TRY(check_image(image));
  // The pixbuf borrows the pixels without copying them, so `image` must outlive it; the save below
  // finishes before either goes. Rows are packed RGBA: a picture 32 pixels wide has a stride of
  // 128 bytes.
  const auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr));
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr);
  if (saved) return file;
  return std::unexpected("Couldn't write the tray icon: " + take_error_text(error));
}

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(std::filesystem::path icon_folder)
      : icon_folder_(std::move(icon_folder)) {}

  Status<> build(TrayIconOptions options) override {
    // A second icon under the same id is refused before any file is written.
    if (icons_.contains(options.id))
      return std::unexpected("a tray icon " + options.id + " exists");
    const std::string image = options.icon ? VM_TRY(write_image(*options.icon)) : std::string();
    auto icon = std::make_unique<Icon>();
    const std::string indicator_id = "org.velmora.desktop." + options.id;
    icon->indicator = GRef<AppIndicator>::adopt(app_indicator_new(
        indicator_id.c_str(), image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    icon->tooltip = options.tooltip;
    // The indicator protocol has no tooltip; its title is what hosts show instead.
    app_indicator_set_title(icon->indicator.get(), options.tooltip.c_str());
    if (!image.empty())
      app_indicator_set_icon_full(icon->indicator.get(), image.c_str(), options.tooltip.c_str());
    // The menu comes before the active status because an indicator is not shown without one. The
    // map entry is made last, so a failed image write above leaves no half-built icon behind.
    show_menu(*icon, menu_items(options.menu), std::move(options.on_menu));
    app_indicator_set_status(icon->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    icons_.emplace(options.id, std::move(icon));
    return {};
  }

  bool exists(std::string_view id) const override { return icons_.find(id) != icons_.end(); }

  Status<> set_menu(std::string_view id, std::vector<MenuItem> items,
                    MenuChosen on_chosen) override {
    Icon& icon = *VM_TRY(find(id));
    show_menu(icon, items, std::move(on_chosen));
    return {};
  }

  Status<> set_icon(std::string_view id, std::optional<Image> image) override {
    Icon& icon = *VM_TRY(find(id));
    const std::string file = image ? VM_TRY(write_image(*image)) : std::string();
    app_indicator_set_icon_full(icon.indicator.get(), file.c_str(), icon.tooltip.c_str());
    return {};
  }

  Status<> set_tooltip(std::string_view id, std::string tooltip) override {
    Icon& icon = *VM_TRY(find(id));
    // Kept as well as sent, because set_icon passes it again as the picture's description.
    icon.tooltip = std::move(tooltip);
    app_indicator_set_title(icon.indicator.get(), icon.tooltip.c_str());
    return {};
  }

  Status<> set_title(std::string_view id, std::string title) override {
    Icon& icon = *VM_TRY(find(id));
    // The second text is the guide from which a host reserves width; giving the label itself
    // reserves just what it needs.
    app_indicator_set_label(icon.indicator.get(), title.c_str(), title.c_str());
    return {};
  }

  Status<> set_visible(std::string_view id, bool visible) override {
    Icon& icon = *VM_TRY(find(id));
    // A passive indicator is hidden but stays in the map, so its menu, icon and texts can still be
    // changed.
    app_indicator_set_status(icon.indicator.get(),
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

  Status<> remove(std::string_view id) override {
    const auto found = icons_.find(id);
    if (found == icons_.end()) return no_tray_icon(id);
    icons_.erase(found);
    return {};
  }

  Status<> host_available() const override {
    // The XEmbed tray is looked for only when no StatusNotifier host is found.
    if (bus_name_has_owner(kWatcher) || xembed_tray_present()) return {};
    return std::unexpected(std::string("no tray host"));
  }

 private:
  struct Icon {
    GRef<AppIndicator> indicator;
    std::string tooltip;
  };

  // The pointer belongs to the map and is valid until remove() erases that id.
  Status<Icon*> find(std::string_view id) {
    const auto found = icons_.find(id);
    if (found == icons_.end()) return no_tray_icon(id);
    return found->second.get();
  }

  Status<std::string> write_image(const Image& image) {
    VM_TRY(ensure_private_folder(icon_folder_));
    // The counter is shared by all icons and rises with each attempt: tray-1.png, then tray-2.png.
    // A new picture thus gets a new path; under an unchanged one the indicator would see no change
    // to announce.
    const auto file = icon_folder_ / ("tray-" + std::to_string(++images_) + ".png");
    return VM_TRY(write_png(image, file)).string();
  }

  static void show_menu(Icon& icon, const std::vector<MenuItem>& items, MenuChosen on_chosen) {
    GtkWidget* menu = build_menu(items, std::move(on_chosen), false);
    // Items must be shown to appear in the exported menu. The indicator then holds the menu,
    // letting go of the one it had.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(icon.indicator.get(), GTK_MENU(menu));
  }

  std::filesystem::path icon_folder_;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
  int images_ = 0;
};

}  // namespace

std::shared_ptr<Tray> make_tray(std::filesystem::path icon_folder) {
  return std::make_shared<IndicatorTray>(std::move(icon_folder));
}

}  // namespace platform::gtk
