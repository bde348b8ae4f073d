// menu: menus as the toolkit shows them — a window's menu bar, a context menu popped up in a
// window, a tray icon's menu — drawn from a description of their items, whose choice reports the
// item's id to a handler on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/app.h"

namespace platform {

struct MenuItem {
  enum class Kind { Normal, Check, Icon, Separator, Submenu };
  Kind kind = Kind::Normal;
  std::string id;
  std::string text;  // with "&" before a mnemonic letter, "&&" for a plain "&"
  bool enabled = true;
  bool checked = false;         // Check
  std::string accelerator;      // in accelerator() form; empty: none
  std::optional<Image> icon;    // Icon
  std::vector<MenuItem> items;  // Submenu
};

// Where a context menu pops up: a point of the page, from its top left corner, in logical pixels
// or in the screen's own (physical) pixels.
struct MenuPlace {
  Position at;
  bool physical = false;
};

// Runs on the main thread with the id of the item the user chose.
using MenuChosen = std::function<void(const std::string& item_id)>;

// The toolkit's form of a key combination written "Modifier+…+Key" ("CmdOrCtrl+Shift+S", "Alt+F4",
// "Ctrl+Plus"), e.g. "<Control><Shift>s"; none when it is not one this desktop can bind.
std::optional<std::string> accelerator(std::string_view text);

// The menus of windows. Main thread only.
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Shows `items` as the menu bar of `window`, replacing the one it had; no items: no menu bar.
  // Errors: "the window is gone", or the backend's text.
  virtual Status<> set_window_menu(Window& window, const std::vector<MenuItem>& items,
                                   MenuChosen on_chosen) = 0;
  // Pops `items` up as a context menu over `window`'s page, at `at` or else at the pointer;
  // returns at once. A menu popped up earlier closes.
  virtual Status<> popup(Window& window, const std::vector<MenuItem>& items,
                         std::optional<MenuPlace> at, MenuChosen on_chosen) = 0;
};

// Registers `host` as managed state (app.state<MenuHost>()).
void add_menu_host(Builder& builder, std::shared_ptr<MenuHost> host);

}  // namespace platform
