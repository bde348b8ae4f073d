// menu: menus and menu items as pages make them — a tree of items shared by reference,
// so that an item put in two menus is one item — and how they are drawn and chosen. Main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/menu.h"
#include "platform/core/page_events.h"

namespace velmora::framework {

// The name of the event a page hears when the user chooses an item it made; the payload is the
// item's id.
inline constexpr char kMenuEvent[] = "tessel://menu";

struct MenuNode {
  // The kinds as pages name them: "Menu", "MenuItem", "Predefined", "Submenu", "Check", "Icon".
  enum class Kind { Menu, MenuItem, Predefined, Submenu, Check, Icon };
  Kind kind = Kind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<platform::Image> icon;
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
  platform::PageLabels owner;                    // the page that made it
};

std::optional<MenuNode::Kind> menu_kind(std::string_view name);
std::string kind_name(MenuNode::Kind kind);

// The items of `menu` as the toolkit draws them.
std::vector<platform::MenuItem> draw(const MenuNode& menu);

// The item of `menu` with `id`, in its submenus too; null when there is none.
std::shared_ptr<MenuNode> find_item(const MenuNode& menu, std::string_view id);

// What happens when the user chooses item `id` of `menu`: a check item's mark flips, and the page
// that made the item hears kMenuEvent with its id.
void chosen(platform::AppHandle& app, platform::PageEvents& events, const MenuNode& menu,
            const std::string& id);

}  // namespace velmora::framework
