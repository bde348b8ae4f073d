// tray: tray icons with an image, a tooltip (or title where the host shows no tooltips) and a menu
// whose items report their identifier to a handler on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/app.h"
#include "platform/core/menu.h"

namespace platform {

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayIconOptions {
  std::string id;
  std::string tooltip;  // shown as the title where the tray host has no tooltips
  std::optional<Image> icon;
  std::vector<TrayMenuItem> menu;
  // Runs on the main thread with the identifier of the item chosen.
  std::function<void(const std::string& item_id)> on_menu;
};

// The tray registry. Main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  // Builds and registers an icon; it stays until the registry goes. Errors: "a tray icon <id>
  // exists", an icon that is not a valid image, or the backend's text. Without a tray host the icon
  // is still built and appears when a host starts.
  virtual Status<> build(TrayIconOptions options) = 0;
  virtual bool exists(std::string_view id) const = 0;
  // What changes on an icon built before. Each fails with "there is no tray icon <id>" for an id
  // never built or removed, or with the backend's text.
  // Replaces the icon's menu (its on_menu handler is then `on_chosen`); no items: no menu.
  virtual Status<> set_menu(std::string_view id, std::vector<MenuItem> items,
                            MenuChosen on_chosen) = 0;
  // Replaces the image; none: no image. An image that is not a valid one is refused.
  virtual Status<> set_icon(std::string_view id, std::optional<Image> icon) = 0;
  virtual Status<> set_tooltip(std::string_view id, std::string tooltip) = 0;
  // The text shown beside the icon, where the host shows one; empty: none.
  virtual Status<> set_title(std::string_view id, std::string title) = 0;
  virtual Status<> set_visible(std::string_view id, bool visible) = 0;
  // Takes the icon away for good; its id may be built again.
  virtual Status<> remove(std::string_view id) = 0;
  // Error "no tray host" when nothing on this desktop can show tray icons now.
  virtual Status<> host_available() const = 0;
};

// Checks an icon image: positive size and width × height × 4 bytes.
Status<> check_image(const Image& image);
// The error of a change to an icon that does not exist: "there is no tray icon <id>".
std::unexpected<std::string> no_tray_icon(std::string_view id);
// A flat menu of TrayMenuItems as MenuItems.
std::vector<MenuItem> menu_items(const std::vector<TrayMenuItem>& items);

// Registers `tray` as managed state (app.state<Tray>()).
void add_tray(Builder& builder, std::shared_ptr<Tray> tray);

}  // namespace platform
