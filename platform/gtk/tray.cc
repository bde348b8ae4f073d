#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

#include "platform/gtk/glib_types.h"
#include "platform/gtk/services.h"
#include "platform/gtk/signal.h"
#include "platform/gtk/xembed_tray.h"
#include "platform/paths.h"

namespace platform::gtk {
namespace {

// A host of the StatusNotifier protocol owns this name on the session bus.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

bool bus_name_has_owner(const char* name) {
  const auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

Status<std::filesystem::path> write_png(const Image& image, const std::filesystem::path& file) {
  VM_TRY(check_image(image));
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
  explicit IndicatorTray(std::filesystem::path icon_folder) : icon_folder_(std::move(icon_folder)) {}

  Status<> build(TrayIconOptions options) override {
    if (icons_.contains(options.id)) return std::unexpected("a tray icon " + options.id + " exists");
    std::string image;
    if (options.icon) {
      VM_TRY(ensure_private_folder(icon_folder_));
      const auto file = icon_folder_ / ("tray-" + std::to_string(++images_) + ".png");
      image = VM_TRY(write_png(*options.icon, file)).string();
    }
    auto icon = std::make_unique<Icon>();
    icon->options = std::move(options);
    const std::string indicator_id = "org.velmora.desktop." + icon->options.id;
    icon->indicator = GRef<AppIndicator>::adopt(app_indicator_new(
        indicator_id.c_str(), image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    // The indicator protocol has no tooltip; its title is what hosts show instead.
    app_indicator_set_title(icon->indicator.get(), icon->options.tooltip.c_str());
    if (!image.empty()) app_indicator_set_icon_full(icon->indicator.get(), image.c_str(), icon->options.tooltip.c_str());
    app_indicator_set_menu(icon->indicator.get(), GTK_MENU(build_menu(*icon)));
    app_indicator_set_status(icon->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    icons_.emplace(icon->options.id, std::move(icon));
    return {};
  }

  bool exists(std::string_view id) const override { return icons_.find(id) != icons_.end(); }

  Status<> host_available() const override {
    if (bus_name_has_owner(kWatcher) || xembed_tray_present()) return {};
    return std::unexpected(std::string("no tray host"));
  }

 private:
  struct Icon;
  struct Entry {
    Icon* icon;
    std::string id;
  };
  struct Icon {
    TrayIconOptions options;
    GRef<AppIndicator> indicator;
    std::vector<std::unique_ptr<Entry>> entries;
    Connections connections;  // declared last: disconnected before the entries go
    ~Icon() {
      connections.clear();
      indicator.reset();
    }
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    const auto* entry = static_cast<const Entry*>(data);
    if (entry->icon->options.on_menu) entry->icon->options.on_menu(entry->id);
  }

  GtkWidget* build_menu(Icon& icon) {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuItem& item : icon.options.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      icon.entries.push_back(std::make_unique<Entry>(Entry{&icon, item.id}));
      icon.connections.add(widget, "activate", G_CALLBACK(on_activate), icon.entries.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_show(widget);
    }
    return menu;
  }

  std::filesystem::path icon_folder_;
  std::map<std::string, std::unique_ptr<Icon>, std::less<>> icons_;
  int images_ = 0;
};

}  // namespace

std::shared_ptr<Tray> make_tray(std::filesystem::path icon_folder) {
  return std::make_shared<IndicatorTray>(std::move(icon_folder));
}

}  // namespace platform::gtk
