/*
 * Turns a tree of shared menu nodes into the items the toolkit draws, and a chosen id back into
 * the node it came from. draw and drawn_item call each other down the submenus and copy each
 * node's looks, so a later change to a node shows only after another draw. chosen goes the other
 * way: it finds the node with find_item, changes it in place and tells its owner.
 */
#include "src/framework/menu.h"

#include <algorithm>

namespace velmora::framework {
namespace {

constexpr std::pair<std::string_view, MenuNode::Kind> kMenuKinds[] = {
    {"Menu", MenuNode::Kind::Menu},
    {"MenuItem", MenuNode::Kind::MenuItem},
    {"Predefined", MenuNode::Kind::Predefined},
    {"Submenu", MenuNode::Kind::Submenu},
    {"Check", MenuNode::Kind::Check},
    {"Icon", MenuNode::Kind::Icon},
};

platform::MenuItem drawn_item(const MenuNode& node) {
  using Kind = platform::MenuItem::Kind;
  platform::MenuItem item;
  // The only predefined item this application makes is the separator.
  item.kind = node.kind == MenuNode::Kind::Predefined ? Kind::Separator
              : node.kind == MenuNode::Kind::Submenu  ? Kind::Submenu
              : node.kind == MenuNode::Kind::Check    ? Kind::Check
              : node.kind == MenuNode::Kind::Icon     ? Kind::Icon
                                                      : Kind::Normal;
  item.id = node.id;
  item.text = node.text;
  item.enabled = node.enabled;
  item.checked = node.checked;
  item.accelerator = node.accelerator;
  item.icon = node.icon;
  if (node.kind == MenuNode::Kind::Submenu) item.items = draw(node);
  return item;
}

}  // namespace

std::optional<MenuNode::Kind> menu_kind(std::string_view name) {
  const auto found =
      std::ranges::find_if(kMenuKinds, [&](const auto& entry) { return entry.first == name; });
  if (found == std::end(kMenuKinds)) return std::nullopt;
  return found->second;
}

std::string kind_name(MenuNode::Kind kind) {
  const auto found =
      std::ranges::find_if(kMenuKinds, [&](const auto& entry) { return entry.second == kind; });
  // Dereferenced without a check for the end, so each Kind needs its row in kMenuKinds.
  return std::string(found->first);
}

std::vector<platform::MenuItem> draw(const MenuNode& menu) {
  std::vector<platform::MenuItem> items;
  for (const auto& node : menu.items) items.push_back(drawn_item(*node));
  return items;
}

std::shared_ptr<MenuNode> find_item(const MenuNode& menu, std::string_view id) {
  for (const auto& node : menu.items) {
    if (node->id == id) return node;
    // Depth first: an item's own items are searched before its next sibling, so of two equal ids
    // the first in that order wins.
    if (auto inner = find_item(*node, id)) return inner;
  }
  return nullptr;
}

void chosen(platform::AppHandle& app, platform::PageEvents& events, const MenuNode& menu,
            const std::string& id) {
  const auto item = find_item(menu, id);
  // The item may have left the menu since it was drawn; then the choice is dropped.
  if (!item) return;
  if (item->kind == MenuNode::Kind::Check) item->checked = !item->checked;
  events.emit_to_page(app, item->owner, kMenuEvent, id);
}

}  // namespace velmora::framework
