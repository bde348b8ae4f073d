/*
 * Holds the helpers around the tray interface: the image check, the common error for an unknown
 * icon, the conversion of simple menu items and the registration.
 */
#include "platform/services/tray.h"

namespace platform {

Status<> check_image(const Image& image) {
  if (!is_whole_image(image))
    return std::unexpected(std::string("the tray icon is not a valid RGBA image"));
  return {};
}

std::unexpected<std::string> no_tray_icon(std::string_view id) {
  return std::unexpected("there is no tray icon " + std::string(id));
}

// Keeps the order of the items; members of MenuItem not set here stay at their defaults.
std::vector<MenuItem> menu_items(const std::vector<TrayMenuItem>& items) {
  std::vector<MenuItem> out;
  for (const TrayMenuItem& item : items) {
    MenuItem entry;
    entry.id = item.id;
    entry.text = item.label;
    entry.enabled = item.enabled;
    out.push_back(std::move(entry));
  }
  return out;
}

void add_tray(Builder& builder, std::shared_ptr<Tray> tray) {
  builder.manage<Tray>(std::move(tray));
}

}  // namespace platform
