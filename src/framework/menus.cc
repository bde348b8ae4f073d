// The menu commands: pages make menus and their items, change them, pop a menu up over their
// window, and make one the menu bar of a window or of every window. Menus and items are resources;
// choosing an item tells the page that made it (kMenuEvent). Items predefined by the framework are
// not made here, but for the separator.
#include <algorithm>
#include <climits>
#include <set>

#include "src/framework/group.h"
#include "src/framework/menu.h"

namespace velmora::framework {
namespace {

using Node = std::shared_ptr<MenuNode>;
using Kind = MenuNode::Kind;

// Shared by the commands and the handlers given to the toolkit. Its nodes are shared pointers, so
// a menu set as a bar stays alive here even after the page closes its resource.
struct MenuState {
  std::shared_ptr<Resources> resources;
  std::shared_ptr<platform::PageEvents> events;
  // Empty until setup runs; until then redraw_bars and the choice handlers do nothing.
  std::optional<AppHandle> app;
  // Null until a page sets one; redraw_bars falls back to it for a window with no entry in
  // window_menus.
  Node app_menu;
  std::map<std::string, Node, std::less<>> window_menus;  // by window label
  std::set<std::string, std::less<>> with_bar;            // windows showing a menu bar
  std::uint64_t last_id = 0;
};

bool is_menu(const MenuNode& node) { return node.kind == Kind::Menu || node.kind == Kind::Submenu; }

// Whether `menu` is `node` or holds it at any depth.
bool menu_holds(const MenuNode& menu, const MenuNode* node) {
  // Compares addresses, not ids: two items may carry the same id and still be different nodes. The
  // recursion ends because add_items refuses whatever would close a loop.
  if (&menu == node) return true;
  return std::ranges::any_of(menu.items, [&](const Node& item) { return menu_holds(*item, node); });
}

// The rid lets a page name the node in later calls. menu_new adds only the outermost node, so an
// item made inline gets its rid through id_of, here or in triple_of.
Json pair_of(MenuState& state, const Node& node) {
  return Json{state.resources->id_of(node), node->id};
}
Json triple_of(MenuState& state, const Node& node) {
  return Json{state.resources->id_of(node), node->id, kind_name(node->kind)};
}

// Declared early because building is recursive: make_node reads its items through read_items,
// which calls read_item, which calls make_node for an item given as options.
platform::Status<Node> make_node(MenuState& state, const PageCall& call, Kind kind,
                                 const Json& options);

// An item as the page gives it: [rid, kind] of one it made, or the options of a new one.
platform::Status<Node> read_item(MenuState& state, const PageCall& call, const Json& value) {
  // The kind in the pair is not looked at; the node found by rid already has one.
  if (value.is_array() && value.size() == 2 && value[0].is_number()) {
    const auto rid = id_of(value[0]);
    Node node = rid ? state.resources->get<MenuNode>(*rid) : nullptr;
    if (!node) return std::unexpected(std::string("There is no menu item with that resource id"));
    return node;
  }
  if (!value.is_object()) return bad_arg(call, "items", "menu items");
  // The kind follows from which keys are present, not from their values, and the first match wins:
  // {"checked": false} makes a Check, and options with both "items" and "icon" make a Submenu.
  const Kind kind = value.contains("items")     ? Kind::Submenu
                    : value.contains("checked") ? Kind::Check
                    : value.contains("icon")    ? Kind::Icon
                    : value.contains("item")    ? Kind::Predefined
                                                : Kind::MenuItem;
  return make_node(state, call, kind, value);
}

platform::Status<std::vector<Node>> read_items(MenuState& state, const PageCall& call,
                                               const Json& value) {
  std::vector<Node> nodes;
  if (value.is_null()) return nodes;
  if (!value.is_array()) return bad_arg(call, "items", "menu items");
  for (const Json& each : value) nodes.push_back(VM_TRY(read_item(state, call, each)));
  return nodes;
}

platform::Status<std::optional<platform::Image>> read_icon(MenuState& state, const PageCall& call,
                                                           const Json& options) {
  const Json icon = options.value("icon", Json());
  // An empty optional is a success here, meaning no icon; a failure is returned only for a value
  // that names no image.
  if (icon.is_null()) return std::nullopt;
  const auto rid = id_of(icon);
  const auto image = rid ? state.resources->get<const platform::Image>(*rid) : nullptr;
  if (!image) return bad_arg(call, "icon", "the resource id of an image");
  return *image;
}

platform::Status<> read_looks(MenuState& state, const PageCall& call, MenuNode& node,
                              const Json& options) {
  node.text = text_arg(options, "text").value_or("");
  node.enabled = bool_arg(options, "enabled").value_or(true);
  node.checked = bool_arg(options, "checked").value_or(false);
  node.accelerator = text_arg(options, "accelerator").value_or("");
  // An empty string means no accelerator and skips the check.
  if (!node.accelerator.empty() && !platform::accelerator(node.accelerator))
    return bad_arg(call, "accelerator", "a key combination such as CmdOrCtrl+S");
  node.icon = VM_TRY(read_icon(state, call, options));
  return {};
}

platform::Status<Node> make_node(MenuState& state, const PageCall& call, Kind kind,
                                 const Json& options) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  // Each node made by this call, nested ones too, belongs to the calling page. An item passed in
  // by rid keeps the owner it had.
  node->owner = page_of(call);
  // The argument of value_or is evaluated in either case, so last_id grows even when the page
  // gives an id: in a fresh state a menu "file" uses up 1, and its first item without an id gets
  // "2".
  node->id = text_arg(options, "id").value_or(std::to_string(++state.last_id));
  if (kind == Kind::Predefined && options.value("item", Json()) != "Separator")
    return std::unexpected(
        std::string("The predefined menu item is not available in this application"));
  VM_TRY(read_looks(state, call, *node, options));
  node->items = VM_TRY(read_items(state, call, options.value("items", Json())));
  return node;
}

Answer menu_new(MenuState& state, const PageCall& call) {
  const Json args = args_of(call);
  // A missing kind reads as "", which matches no row of the kind table and so gets the same
  // refusal as an unknown one.
  const auto kind = menu_kind(text_arg(args, "kind").value_or(""));
  if (!kind) return bad_arg(call, "kind", "a menu item kind");
  const Json options = args.value("options", Json::object());
  if (!options.is_object()) return bad_arg(call, "options", "menu item options");
  Node node = VM_TRY(make_node(state, call, *kind, options));
  return Json{state.resources->add(node), node->id};
}

// The menu or item `rid` of the call.
platform::Status<Node> menu_target(MenuState& state, const PageCall& call) {
  const auto rid = id_arg(args_of(call), "rid");
  if (!rid) return bad_arg(call, "rid", "a resource id");
  Node node = state.resources->get<MenuNode>(*rid);
  if (!node) return std::unexpected(std::string("There is no menu item with that resource id"));
  return node;
}

platform::Status<Node> target_menu(MenuState& state, const PageCall& call) {
  Node node = VM_TRY(menu_target(state, call));
  if (!is_menu(*node)) return std::unexpected(std::string("The menu item holds no items"));
  return node;
}

// Serves append, prepend and insert, which differ only in the index. The checks come before the
// one insertion, so a refused call leaves the menu as it was, even when only the last of several
// items is bad.
Answer add_items(MenuState& state, const PageCall& call, const std::string& command) {
  Node menu = VM_TRY(target_menu(state, call));
  const Json args = args_of(call);
  std::vector<Node> nodes = VM_TRY(read_items(state, call, args.value("items", Json())));
  std::size_t at = command == "prepend" ? 0 : menu->items.size();
  if (command == "insert") {
    const auto position = id_arg(args, "position");
    // A position equal to the size is allowed and means the end: with three items 3 is accepted
    // and 4 is refused.
    if (!position || *position > menu->items.size())
      return bad_arg(call, "position", "a place in the menu");
    at = *position;
  }
  // Each new item is searched for the target, not the other way round. Putting "file" into its own
  // submenu "more" is refused because "file" holds "more"; such a loop would send draw and
  // find_item into endless recursion and keep the shared pointers alive for good.
  for (const Node& node : nodes)
    if (menu_holds(*node, menu.get()))
      return std::unexpected(std::string("A menu cannot hold itself"));
  menu->items.insert(menu->items.begin() + std::ptrdiff_t(at), nodes.begin(), nodes.end());
  // Reaches redraw_bars through the hook set by MenuGroup, so bars showing this menu follow the
  // change.
  state.resources->menus_changed();
  return Json();
}

Answer remove_items(MenuState& state, const PageCall& call, bool at_position) {
  Node menu = VM_TRY(target_menu(state, call));
  const Json args = args_of(call);
  if (at_position) {
    const auto position = id_arg(args, "position");
    if (!position) return bad_arg(call, "position", "a place in the menu");
    // Past the end there is nothing to remove, which is no error.
    if (*position >= menu->items.size()) return Json();
    // A second owner is needed, since erase drops the menu's pointer and triple_of still reads the
    // node.
    Node removed = menu->items[*position];
    menu->items.erase(menu->items.begin() + std::ptrdiff_t(*position));
    state.resources->menus_changed();
    return triple_of(state, removed);
  }
  Node item = VM_TRY(read_item(state, call, args.value("item", Json())));
  // Erases each direct entry that is this very node, so an item added twice goes twice; submenus
  // are not searched. Options instead of a pair build a fresh node, which equals no entry.
  std::erase(menu->items, item);
  state.resources->menus_changed();
  return Json();
}

Answer list_items(MenuState& state, const PageCall& call, const std::string& command) {
  Node menu = VM_TRY(target_menu(state, call));
  // get looks through submenus by way of find_item, while items lists the direct entries only.
  if (command == "get") {
    const auto id = text_arg(args_of(call), "id");
    if (!id) return bad_arg(call, "id", "a menu item id");
    Node found = find_item(*menu, *id);
    return found ? triple_of(state, found) : Json();
  }
  Json out = Json::array();
  for (const Node& node : menu->items) out.push_back(triple_of(state, node));
  return out;
}

std::unexpected<std::string> not_for(const PageCall& call, Kind kind) {
  return std::unexpected("The command " + call.key + " does not apply to a menu item of kind " +
                         kind_name(kind));
}

Answer read_look(MenuState& state, const PageCall& call, const std::string& command) {
  Node node = VM_TRY(menu_target(state, call));
  if (command == "text" && node->kind != Kind::Menu && node->kind != Kind::Predefined)
    return node->text;
  if (command == "is_enabled" && node->kind != Kind::Menu && node->kind != Kind::Predefined)
    return node->enabled;
  if (command == "is_checked" && node->kind == Kind::Check) return node->checked;
  return not_for(call, node->kind);
}

// Each branch tests command and kind together, so a mismatch ends in not_for. The branches check
// their argument before writing, and only a successful change reaches menus_changed.
Answer change_look(MenuState& state, const PageCall& call, const std::string& command) {
  Node node = VM_TRY(menu_target(state, call));
  const Json args = args_of(call);
  const bool labelled = node->kind != Kind::Menu && node->kind != Kind::Predefined;
  if (command == "set_text" && labelled) {
    const auto text = text_arg(args, "text");
    if (!text) return bad_arg(call, "text", "a string");
    node->text = *text;
  } else if ((command == "set_enabled" && labelled) ||
             (command == "set_checked" && node->kind == Kind::Check)) {
    const char* name = command == "set_enabled" ? "enabled" : "checked";
    const auto value = bool_arg(args, name);
    if (!value) return bad_arg(call, name, "a boolean");
    (command == "set_enabled" ? node->enabled : node->checked) = *value;
  } else if (command == "set_accelerator" && labelled && node->kind != Kind::Submenu) {
    // Missing counts as null here, and null clears the accelerator.
    const Json value = args.value("accelerator", Json());
    if (!value.is_null() &&
        (!value.is_string() || !platform::accelerator(value.get<std::string>())))
      return bad_arg(call, "accelerator", "a key combination such as CmdOrCtrl+S, or null");
    node->accelerator = value.is_null() ? "" : value.get<std::string>();
  } else if (command == "set_icon" && node->kind == Kind::Icon) {
    node->icon = VM_TRY(read_icon(state, call, args));
  } else {
    return not_for(call, node->kind);
  }
  state.resources->menus_changed();
  return Json();
}

// {"Logical": {"x", "y"}} or {"Physical": {"x", "y"}}.
std::optional<platform::MenuPlace> place_arg(const Json& args) {
  const Json at = args.value("at", Json());
  // Exactly one key, so that begin() below is surely the Logical or Physical entry.
  if (!at.is_object() || at.size() != 1 || (!at.contains("Logical") && !at.contains("Physical")))
    return std::nullopt;
  const Json& point = at.begin().value();
  if (!point.is_object()) return std::nullopt;
  // A coordinate a screen can have: a pixel count that fits an int.
  const auto coordinate = [&](const char* name) -> std::optional<int> {
    const Json value = point.value(name, Json());
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    // Tested as a double before the cast, since converting a value outside int's range is
    // undefined; the negated form also rejects NaN. The cast drops the fraction: 10.9 becomes 10.
    if (!(number >= INT_MIN && number <= INT_MAX)) return std::nullopt;
    return int(number);
  };
  const std::optional<int> x = coordinate("x"), y = coordinate("y");
  if (!x || !y) return std::nullopt;
  // {"Physical": {"x": 30, "y": 40}} gives the point 30, 40 with the flag true; under Logical the
  // flag is false.
  return platform::MenuPlace{{*x, *y}, at.contains("Physical")};
}

// The handler owns the menu but only watches the state: a drawn menu can still resolve its ids
// after the page closes its resource, and a handler that outlives the state does nothing.
platform::MenuChosen handler_of(const std::shared_ptr<MenuState>& state, const Node& menu) {
  return [weak = std::weak_ptr(state), menu](const std::string& id) {
    const auto held = weak.lock();
    if (held && held->app) chosen(*held->app, *held->events, *menu, id);
  };
}

std::shared_ptr<platform::MenuHost> host_of(const AppHandle& app) {
  return app.state<platform::MenuHost>();
}

Answer menu_popup(const std::shared_ptr<MenuState>& state, AppHandle& app, const PageCall& call) {
  Node menu = VM_TRY(target_menu(*state, call));
  const Json args = args_of(call);
  std::optional<platform::MenuPlace> at;
  // Without "at" the optional stays empty and no place is demanded; the assignment inside the
  // condition runs only when a value was given.
  if (!args.value("at", Json()).is_null() && !(at = place_arg(args)))
    return bad_arg(call, "at", "a position such as {\"Logical\": {\"x\": 10, \"y\": 20}}");
  const auto window = app.window(call.window);  // over the caller's own window only
  const auto host = host_of(app);
  if (!window || !host) return std::unexpected(std::string("window not found"));
  return answer_of(host->popup(*window, draw(*menu), at, handler_of(state, menu)));
}

// Draws the menu bar of every window again: its own menu, else the application's.
void redraw_bars(const std::shared_ptr<MenuState>& state) {
  const auto host = state->app ? host_of(*state->app) : nullptr;
  if (!host) return;
  for (const auto& window : state->app->windows()) {
    const auto own = state->window_menus.find(window->label());
    const Node menu = own != state->window_menus.end() ? own->second : state->app_menu;
    // With no menu to show and no bar recorded, the window is left untouched.
    if (!menu && !state->with_bar.contains(window->label())) continue;
    const auto items = menu ? draw(*menu) : std::vector<platform::MenuItem>{};
    // with_bar changes only when the host accepts the menu, so it records what is shown rather
    // than what was asked for.
    if (host->set_window_menu(*window, items, menu ? handler_of(state, menu) : nullptr)) {
      if (items.empty())
        state->with_bar.erase(window->label());
      else
        state->with_bar.insert(window->label());
    }
  }
}

// `every` picks the application's menu over that of one window. The answer is the [rid, id] of the
// menu replaced, or null when there was none.
Answer set_as_bar(const std::shared_ptr<MenuState>& state, AppHandle& app, const PageCall& call,
                  bool every) {
  Node menu = VM_TRY(menu_target(*state, call));
  // Stricter than target_menu: a Submenu is refused too.
  if (menu->kind != Kind::Menu) return not_for(call, menu->kind);
  if (!host_of(app))
    return std::unexpected(std::string("Menus are not available in this application"));
  Node before;
  if (every) {
    before = std::exchange(state->app_menu, menu);
  } else {
    const std::string label = text_arg(args_of(call), "window").value_or(call.window);
    // Checked before window_menus[label], which would create an entry for a window that does not
    // exist.
    if (!app.window(label)) return std::unexpected(std::string("window not found"));
    before = std::exchange(state->window_menus[label], menu);
  }
  redraw_bars(state);
  return before ? pair_of(*state, before) : Json();
}

class MenuGroup final : public Group {
 public:
  // The hook holds the state weakly because the state owns the resources: a strong pointer would
  // make the two keep each other alive.
  explicit MenuGroup(std::shared_ptr<MenuState> state) : state_(std::move(state)) {
    state_->resources->on_menus_changed([weak = std::weak_ptr(state_)] {
      if (const auto held = weak.lock()) redraw_bars(held);
    });
  }

  void setup(AppHandle& app) override { state_->app = app; }

  Commands commands() override {
    const std::shared_ptr<MenuState> state = state_;
    using Op = Answer (*)(MenuState&, const PageCall&, const std::string&);
    // Binds one shared function to a command name, kept by value since the closure outlives this
    // call.
    const auto named = [state](std::string command, Op op) -> Command {
      return [state, command, op](AppHandle&, const PageCall& call) {
        return op(*state, call, command);
      };
    };
    return {
        {"new", [state](AppHandle&, const PageCall& call) { return menu_new(*state, call); }},
        {"append", named("append", add_items)},
        {"prepend", named("prepend", add_items)},
        {"insert", named("insert", add_items)},
        {"remove",
         [state](AppHandle&, const PageCall& call) { return remove_items(*state, call, false); }},
        {"remove_at",
         [state](AppHandle&, const PageCall& call) { return remove_items(*state, call, true); }},
        {"items", named("items", list_items)},
        {"get", named("get", list_items)},
        {"text", named("text", read_look)},
        {"is_enabled", named("is_enabled", read_look)},
        {"is_checked", named("is_checked", read_look)},
        {"set_text", named("set_text", change_look)},
        {"set_enabled", named("set_enabled", change_look)},
        {"set_checked", named("set_checked", change_look)},
        {"set_accelerator", named("set_accelerator", change_look)},
        {"set_icon", named("set_icon", change_look)},
        {"popup",
         [state](AppHandle& app, const PageCall& call) { return menu_popup(state, app, call); }},
        {"set_as_window_menu",
         [state](AppHandle& app, const PageCall& call) {
           return set_as_bar(state, app, call, false);
         }},
        {"set_as_app_menu",
         [state](AppHandle& app, const PageCall& call) {
           return set_as_bar(state, app, call, true);
         }},
        // What only another desktop has: the application's help and window menus.
        {"set_as_help_menu_for_nsapp",
         [](AppHandle&, const PageCall&) -> Answer { return Json(); }},
        {"set_as_windows_menu_for_nsapp",
         [](AppHandle&, const PageCall&) -> Answer { return Json(); }},
        {"create_default",
         [](AppHandle&, const PageCall&) -> Answer {
           return std::unexpected(
               std::string("The default menu is not available in this application"));
         }},
    };
  }

  void on_window_created(AppHandle&, platform::Window&) override {
    // Only the application's menu can apply: set_as_bar refuses a label with no window, so a new
    // window has no menu of its own yet.
    if (state_->app_menu) redraw_bars(state_);
  }
  void on_window_event(AppHandle&, platform::Window& window,
                       const platform::WindowEvent& event) override {
    if (event.kind != platform::WindowEvent::Kind::Destroyed) return;
    // Forgotten with the window, so that a later one with the same label does not inherit its
    // menu.
    state_->window_menus.erase(window.label());
    state_->with_bar.erase(window.label());
  }

 private:
  std::shared_ptr<MenuState> state_;
};

}  // namespace

// `resources` must not be null: the MenuGroup constructor calls on_menus_changed on it at once.
void add_menu_group(Groups& groups, std::shared_ptr<Resources> resources,
                    std::shared_ptr<platform::PageEvents> events) {
  auto state = std::make_shared<MenuState>();
  state->resources = std::move(resources);
  state->events = std::move(events);
  groups["menu"] = std::make_shared<MenuGroup>(std::move(state));
}

}  // namespace velmora::framework
