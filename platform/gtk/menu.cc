/*
 * Builds GTK menus from lists of MenuItem and reports the chosen item's id to one callback.
 * build_menu makes the root and hangs the callback on it, then fill and item_widget call each
 * other to build the items at every depth. GtkMenuHost uses this for a window's menu bar, whose
 * parts it keeps as data on the toplevel so that the next call can replace them, and for a popup,
 * which it holds itself.
 */
#include "platform/gtk/menu.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "platform/gtk/glib_types.h"
#include "platform/gtk/window.h"

namespace platform::gtk {
namespace {

constexpr char kItemId[] = "velmora-menu-item-id";
constexpr char kHandler[] = "velmora-menu-handler";
constexpr char kMenuBar[] = "velmora-menu-bar";
constexpr char kAccels[] = "velmora-menu-accels";
constexpr int kIconSize = 16;

// "&File" as the toolkit writes mnemonics: "_File"; "&&" is a plain "&", "_" a plain "_".
std::string mnemonic_text(const std::string& text) {
  // "A&&B_C" becomes "A&B__C": the pair yields one "&" and the extra step skips its second half.
  // An "&" at the very end has no partner and becomes "_".
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '_') {
      out += "__";
    } else if (text[at] == '&' && at + 1 < text.size() && text[at + 1] == '&') {
      out += '&';
      ++at;
    } else {
      out += text[at] == '&' ? '_' : text[at];
    }
  }
  return out;
}

// `data` is the callback owned by the root menu; the id is read from the item itself.
void on_activate(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  // A copy: the handler may replace the very menu that holds it.
  const MenuChosen handler = *static_cast<const MenuChosen*>(data);
  if (id != nullptr && handler) handler(id);
}

GtkWidget* icon_widget(const Image& image) {
  // Pixels that fail the check give no icon, and dress then adds the label alone.
  if (!is_whole_image(image)) return nullptr;
  const auto bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // Rows are tightly packed RGBA at 8 bits a channel, so a 32-pixel-wide image has a stride of 128
  // bytes. The pixbuf holds its own reference to the bytes, which lets ours go at once.
  const auto pixbuf = GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                int(image.height), int(image.width * 4)));
  g_bytes_unref(bytes);
  // Any size is scaled to the square icon size, without keeping its proportions.
  const auto scaled = GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_scale_simple(pixbuf.get(), kIconSize, kIconSize, GDK_INTERP_BILINEAR));
  return gtk_image_new_from_pixbuf(scaled.get());
}

// The item's label, with its accelerator shown (and bound, with `accels`) and its icon before it.
void dress(GtkWidget* widget, const MenuItem& item, GtkAccelGroup* accels) {
  GtkWidget* label = gtk_accel_label_new(mnemonic_text(item.text).c_str());
  gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
  guint key = 0;
  GdkModifierType mods = GdkModifierType(0);
  if (const auto keys = accelerator(item.accelerator); keys && !item.accelerator.empty()) {
    // Parsing leaves the key at 0 when it fails, so such an accelerator is neither shown nor
    // bound.
    gtk_accelerator_parse(keys->c_str(), &key, &mods);
    // Set by hand so that the keys are shown even when `accels` is null and nothing is bound.
    if (key != 0) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    if (key != 0 && accels != nullptr)
      gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
  }
  GtkWidget* icon = item.icon ? icon_widget(*item.icon) : nullptr;
  if (icon == nullptr) {
    gtk_container_add(GTK_CONTAINER(widget), label);
    return;
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(box), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(widget), box);
}

// Declared ahead because item_widget needs it for submenus, while fill itself calls item_widget.
void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, MenuChosen* handler,
          GtkAccelGroup* accels);

GtkWidget* item_widget(const MenuItem& item, MenuChosen* handler, GtkAccelGroup* accels) {
  if (item.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* widget =
      item.kind == MenuItem::Kind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
  dress(widget, item, accels);
  gtk_widget_set_sensitive(widget, item.enabled);
  // Setting a check item active emits "activate" when the state changes, so this must come before
  // the handler is connected below; otherwise building a checked item would report it as chosen.
  if (item.kind == MenuItem::Kind::Check)
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
  // A submenu item returns before the id and handler are attached, so opening it reports nothing;
  // its children share the root's handler.
  if (item.kind == MenuItem::Kind::Submenu) {
    GtkWidget* submenu = gtk_menu_new();
    if (accels != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
    fill(GTK_MENU_SHELL(submenu), item.items, handler, accels);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }
  g_object_set_data_full(G_OBJECT(widget), kItemId, g_strdup(item.id.c_str()), g_free);
  g_signal_connect(widget, "activate", G_CALLBACK(on_activate), handler);
  return widget;
}

void fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, MenuChosen* handler,
          GtkAccelGroup* accels) {
  for (const MenuItem& item : items)
    gtk_menu_shell_append(shell, item_widget(item, handler, accels));
}

// Null for a window of another kind and for one whose GTK window is already gone, so callers need
// just one check.
WebWindow* web_window(Window& window) {
  auto* web = dynamic_cast<WebWindow*>(&window);
  return web != nullptr && web->gtk_window() != nullptr ? web : nullptr;
}

// Implements both menu kinds; window menus keep their state on the toplevel, so the host's one
// field is for the popup.
class GtkMenuHost final : public MenuHost {
 public:
  Status<> set_window_menu(Window& window, const std::vector<MenuItem>& items,
                           MenuChosen on_chosen) override {
    WebWindow* web = web_window(window);
    if (web == nullptr) return std::unexpected(std::string("the window is gone"));
    GObject* toplevel = G_OBJECT(web->gtk_window());
    // The old bar and its key bindings go first, so a replaced menu leaves no shortcuts behind. An
    // empty list stops after this and simply removes the menu.
    if (auto* old = static_cast<GtkWidget*>(g_object_get_data(toplevel, kMenuBar)))
      gtk_widget_destroy(old);
    if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(toplevel, kAccels)))
      gtk_window_remove_accel_group(GTK_WINDOW(toplevel), old);
    g_object_set_data(toplevel, kMenuBar, nullptr);
    // Clearing this entry also runs its g_object_unref, so the group is taken off the window
    // before our reference is dropped.
    g_object_set_data(toplevel, kAccels, nullptr);
    if (items.empty()) return {};
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(toplevel), accels);
    // Our reference from the constructor passes to the toplevel's data; the window holds another
    // of its own.
    g_object_set_data_full(toplevel, kAccels, accels, g_object_unref);
    GtkWidget* bar = build_menu(items, std::move(on_chosen), true, accels);
    gtk_box_pack_start(web->content(), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    // Stored without a destroy function because the content box owns the bar.
    g_object_set_data(toplevel, kMenuBar, bar);
    return {};
  }

  Status<> popup(Window& window, const std::vector<MenuItem>& items, std::optional<MenuPlace> at,
                 MenuChosen on_chosen) override {
    WebWindow* web = web_window(window);
    if (web == nullptr) return std::unexpected(std::string("the window is gone"));
    GtkWidget* view = GTK_WIDGET(web->web_view());
    GdkWindow* area = gtk_widget_get_window(view);
    // The popup is placed relative to the view's GDK window, which does not exist until the view
    // is realized.
    if (area == nullptr) return std::unexpected(std::string("the window is not shown"));
    if (popup_) gtk_widget_destroy(popup_.get());
    // A new widget's reference is floating; sinking it makes it a real one that GRef can own.
    popup_ = GRef<GtkWidget>::adopt(
        GTK_WIDGET(g_object_ref_sink(build_menu(items, std::move(on_chosen), false))));
    gtk_menu_attach_to_widget(GTK_MENU(popup_.get()), view, nullptr);
    gtk_widget_show_all(popup_.get());
    GdkRectangle spot{0, 0, 1, 1};
    if (at) {
      // Physical pixels are divided by the widget's scale: at scale 2, (300, 100) becomes (150,
      // 50). Logical positions are used as they are.
      const int scale = at->physical ? std::max(1, gtk_widget_get_scale_factor(view)) : 1;
      spot.x = at->at.x / scale;
      spot.y = at->at.y / scale;
    } else {
      // Without a given place the menu opens at the pointer, measured relative to the same GDK
      // window.
      GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(area));
      gdk_window_get_device_position(area, gdk_seat_get_pointer(seat), &spot.x, &spot.y, nullptr);
    }
    gtk_menu_popup_at_rect(GTK_MENU(popup_.get()), area, &spot, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
    return {};
  }

 private:
  // Keeps the last popup, and with it the callback, alive until the next one replaces it or the
  // host goes.
  GRef<GtkWidget> popup_;
};

}  // namespace

GtkWidget* build_menu(const std::vector<MenuItem>& items, MenuChosen on_chosen, bool bar,
                      GtkAccelGroup* accels) {
  GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
  auto* handler = new MenuChosen(std::move(on_chosen));
  // The root menu owns the callback and frees it when it is finalized; items at every depth hold
  // only the bare pointer, so they must not outlive the root.
  g_object_set_data_full(G_OBJECT(menu), kHandler, handler,
                         [](gpointer data) { delete static_cast<MenuChosen*>(data); });
  if (!bar && accels != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accels);
  fill(GTK_MENU_SHELL(menu), items, handler, accels);
  return menu;
}

std::shared_ptr<MenuHost> make_menu_host() { return std::make_shared<GtkMenuHost>(); }

}  // namespace platform::gtk
