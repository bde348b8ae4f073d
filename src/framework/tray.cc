// The tray commands: pages put icons of their own in the tray, beside Drive's, through the same
// tray layer, each with a menu of theirs; choosing one of its items tells the page that made the
// item (kMenuEvent). The indicator protocol reports no clicks on the icon itself, and always opens
// the menu on a click, so those settings change nothing here.
#include "platform/services/tray.h"
#include "src/framework/group.h"
#include "src/framework/menu.h"

namespace velmora::framework {

// One object is shared by TrayState::trays, the resource table and the handler of its menu's
// choices, so a menu set here is the one that handler reads next.
struct PageTray {
  std::string id;   // as the page named it
  std::string key;  // in the tray registry, apart from the application's own icons
  // Null for an icon without a menu, which is shown with an empty list of items.
  std::shared_ptr<MenuNode> menu;
};

namespace {

// Held by the group and by its command handlers. Resources keeps the group's hooks and this state
// keeps Resources, so those hooks hold the state weakly: a strong pointer there would close a
// cycle and neither would be freed.
struct TrayState {
  std::shared_ptr<Resources> resources;
  std::shared_ptr<platform::PageEvents> events;
  // Empty until setup(); the hooks and the choice handler do nothing before then.
  std::optional<AppHandle> app;
  std::map<std::string, std::shared_ptr<PageTray>, std::less<>> trays;  // by the page's id
  std::uint64_t last_id = 0;
};

using Tray = std::shared_ptr<PageTray>;

platform::Status<std::shared_ptr<platform::Tray>> tray_of(const AppHandle& app) {
  auto tray = app.state<platform::Tray>();
  if (!tray) return std::unexpected(std::string("no tray is available"));
  return tray;
}

// The tray layer is given this handler, so it holds the state weakly and does nothing once the
// state is gone. It reads icon->menu when an item is chosen, not when the handler is made, so the
// choice is looked up in the menu the icon has by then.
platform::MenuChosen tray_handler(const std::shared_ptr<TrayState>& state, const Tray& icon) {
  return [weak = std::weak_ptr(state), icon](const std::string& id) {
    const auto held = weak.lock();
    if (held && held->app && icon->menu) chosen(*held->app, *held->events, *icon->menu, id);
  };
}

// Sends the whole menu with a new handler each time. Without a menu it sends an empty list rather
// than skipping the call, so that a menu taken away does not stay as last sent.
platform::Status<> show_menu(const std::shared_ptr<TrayState>& state, platform::Tray& tray,
                             const Tray& icon) {
  const auto items = icon->menu ? draw(*icon->menu) : std::vector<platform::MenuItem>{};
  return tray.set_menu(icon->key, items, tray_handler(state, icon));
}

// An optional resource id argument of the given kind: none for null, an error for anything but
// the id of such a resource.
template <class T>
platform::Status<std::shared_ptr<T>> optional_resource(TrayState& state, const PageCall& call,
                                                       const Json& args, const char* name,
                                                       std::string_view expected) {
  // A missing argument reads as null here, so both mean none.
  Json value = args.value(name, Json());
  if (value.is_array() && value.size() == 2) value = value[0];  // a menu as [rid, kind]
  if (value.is_null()) return std::shared_ptr<T>();
  const auto rid = id_of(value);
  // get() matches the exact alternative of Resource, which is why images are asked for as const
  // platform::Image. The id of another kind gives null, and so the same error as an unknown id.
  auto found = rid ? state.resources->get<T>(*rid) : nullptr;
  if (!found) return bad_arg(call, name, expected);
  return found;
}

constexpr std::string_view kMenuRid = "the resource id of a menu, or null";
constexpr std::string_view kImageRid = "the resource id of an image, or null";

// A MenuNode may be a single item too, so finding the resource is not enough: [7, "Menu"] passes
// optional_resource() even when 7 is an item, as the kind the page names is dropped there. Null
// passes, as no menu.
platform::Status<> check_menu(const PageCall& call, const std::shared_ptr<MenuNode>& menu) {
  if (menu && menu->kind != MenuNode::Kind::Menu && menu->kind != MenuNode::Kind::Submenu)
    return bad_arg(call, "menu", kMenuRid);
  return {};
}

// The menu, the image, the host and the id are checked before build(), so a refusal for one of
// them leaves neither an icon nor a table entry. The answer is [rid, id], such as [4, "mail"].
Answer tray_new(const std::shared_ptr<TrayState>& state, AppHandle& app, const PageCall& call) {
  const Json options = args_of(call).value("options", Json::object());
  if (!options.is_object()) return bad_arg(call, "options", "tray icon options");
  auto icon = std::make_shared<PageTray>();
  // The argument of value_or() is evaluated in any case, so the counter moves on even when the
  // page names the icon: after one call with an id, a call without one gets "2".
  icon->id = text_arg(options, "id").value_or(std::to_string(++state->last_id));
  icon->key = "page-" + icon->id;
  icon->menu = VM_TRY(optional_resource<MenuNode>(*state, call, options, "menu", kMenuRid));
  VM_TRY(check_menu(call, icon->menu));
  const auto image =
      VM_TRY(optional_resource<const platform::Image>(*state, call, options, "icon", kImageRid));
  const auto tray = VM_TRY(tray_of(app));
  VM_TRY(tray->host_available());
  if (state->trays.contains(icon->id))
    return std::unexpected("a tray icon " + icon->id + " exists");
  platform::TrayIconOptions built;
  built.id = icon->key;
  built.tooltip = text_arg(options, "tooltip").value_or("");
  if (image) built.icon = *image;
  VM_TRY(tray->build(std::move(built)));
  // From here on get_by_id finds the icon and the menu hook draws it again.
  state->trays[icon->id] = icon;
  VM_TRY(show_menu(state, *tray, icon));
  if (auto title = text_arg(options, "title")) VM_TRY(tray->set_title(icon->key, *title));
  return Json{state->resources->add(icon), icon->id};
}

// Serves both remove_by_id and the closing hook. The erase comes first and decides: a second call
// for the same icon finds nothing and stops. forget() runs no closing hooks, so it does not lead
// back here.
void remove_icon(TrayState& state, const AppHandle& app, const Tray& icon) {
  if (state.trays.erase(icon->id) == 0) return;
  state.resources->forget(icon);
  if (const auto tray = app.state<platform::Tray>()) (void)tray->remove(icon->key);
}

Answer by_id(TrayState& state, AppHandle& app, const PageCall& call, bool remove) {
  const auto id = text_arg(args_of(call), "id");
  if (!id) return bad_arg(call, "id", "a tray icon id");
  const auto found = state.trays.find(*id);
  if (found == state.trays.end()) return Json();
  // Gives the id the icon already has; a new one is made only when the table no longer holds the
  // icon.
  if (!remove) return state.resources->id_of(found->second);
  // The copy is needed: remove_icon() erases the map entry that holds found->second and goes on
  // using the icon afterwards.
  remove_icon(state, app, Tray(found->second));
  return Json();
}

platform::Status<Tray> tray_target(TrayState& state, const PageCall& call) {
  const auto rid = id_arg(args_of(call), "rid");
  if (!rid) return bad_arg(call, "rid", "a resource id");
  Tray icon = state.resources->get<PageTray>(*rid);
  if (!icon) return std::unexpected(std::string("There is no tray icon with that resource id"));
  return icon;
}

// A name that commands() routes here needs a branch of its own below, or it is answered by
// not_here().
Answer change_tray(const std::shared_ptr<TrayState>& state, AppHandle& app, const PageCall& call,
                   const std::string& command) {
  const Tray icon = VM_TRY(tray_target(*state, call));
  const auto tray = VM_TRY(tray_of(app));
  const Json args = args_of(call);
  if (command == "set_menu") {
    auto menu = VM_TRY(optional_resource<MenuNode>(*state, call, args, "menu", kMenuRid));
    VM_TRY(check_menu(call, menu));
    // Stored before it is drawn, as show_menu() reads the menu from the icon.
    icon->menu = std::move(menu);
    return answer_of(show_menu(state, *tray, icon));
  }
  if (command == "set_icon" || command == "set_icon_with_as_template") {
    const auto image =
        VM_TRY(optional_resource<const platform::Image>(*state, call, args, "icon", kImageRid));
    return answer_of(tray->set_icon(icon->key, image ? std::optional(*image) : std::nullopt));
  }
  if (command == "set_tooltip" || command == "set_title") {
    const char* name = command == "set_tooltip" ? "tooltip" : "title";
    const Json value = args.value(name, Json());
    if (!value.is_null() && !value.is_string()) return bad_arg(call, name, "a string or null");
    // Null and a missing argument both become empty text, which is how a page clears a tooltip or
    // a title.
    const std::string text = value.is_null() ? "" : value.get<std::string>();
    return answer_of(command == "set_tooltip" ? tray->set_tooltip(icon->key, text)
                                              : tray->set_title(icon->key, text));
  }
  if (command == "set_visible") {
    const auto visible = bool_arg(args, "visible");
    if (!visible) return bad_arg(call, "visible", "a boolean");
    return answer_of(tray->set_visible(icon->key, *visible));
  }
  return not_here(call.key);
}

// What the indicator protocol has no place for: template icons, a menu on the left click only, a
// folder of the page's choosing for the icons' files (they go to the application's own).
Answer take_setting(TrayState& state, const PageCall& call, const std::string& command) {
  // The icon is not used, but its id and the argument are still checked, so wrong calls get an
  // error although right ones change nothing.
  VM_TRY(tray_target(state, call));
  const Json args = args_of(call);
  if (command == "set_temp_dir_path") {
    const Json path = args.value("path", Json());
    if (!path.is_null() && !path.is_string()) return bad_arg(call, "path", "a path or null");
    return Json();
  }
  const char* name = command == "set_icon_as_template" ? "asTemplate" : "onLeft";
  if (!bool_arg(args, name)) return bad_arg(call, name, "a boolean");
  return Json();
}

class TrayGroup final : public Group {
 public:
  explicit TrayGroup(std::shared_ptr<TrayState> state) : state_(std::move(state)) {
    // Runs after close() has taken the id out of the table; remove_icon() then drops other ids of
    // the same icon.
    state_->resources->on_close([weak = std::weak_ptr(state_)](const Resource& closed) {
      const auto held = weak.lock();
      const auto* icon = std::get_if<Tray>(&closed);
      if (held && held->app && icon) remove_icon(*held, *held->app, *icon);
    });
    // The hook is not told which menu changed, so the icons in trays are all drawn again. A
    // failure of one does not stop the others.
    state_->resources->on_menus_changed([weak = std::weak_ptr(state_)] {
      const auto held = weak.lock();
      const auto tray = held && held->app ? held->app->state<platform::Tray>() : nullptr;
      if (!tray) return;
      for (const auto& [id, icon] : held->trays) (void)show_menu(held, *tray, icon);
    });
  }

  void setup(AppHandle& app) override { state_->app = app; }

  Commands commands() override {
    const std::shared_ptr<TrayState> state = state_;
    Commands commands = {
        {"new",
         [state](AppHandle& app, const PageCall& call) { return tray_new(state, app, call); }},
        {"get_by_id",
         [state](AppHandle& app, const PageCall& call) { return by_id(*state, app, call, false); }},
        {"remove_by_id",
         [state](AppHandle& app, const PageCall& call) { return by_id(*state, app, call, true); }},
    };
    for (const char* name :
         {"set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"})
      commands[name] = [state, command = std::string(name)](AppHandle&, const PageCall& call) {
        return take_setting(*state, call, command);
      };
    for (const char* name : {"set_menu", "set_icon", "set_icon_with_as_template", "set_tooltip",
                             "set_title", "set_visible"})
      commands[name] = [state, command = std::string(name)](AppHandle& app, const PageCall& call) {
        return change_tray(state, app, call, command);
      };
    return commands;
  }

 private:
  std::shared_ptr<TrayState> state_;
};

}  // namespace

// To be called while the groups are made, as the group's constructor adds its hooks to
// `resources`, whose hook lists are only read later.
void add_tray_group(Groups& groups, std::shared_ptr<Resources> resources,
                    std::shared_ptr<platform::PageEvents> events) {
  auto state = std::make_shared<TrayState>();
  state->resources = std::move(resources);
  state->events = std::move(events);
  groups["tray"] = std::make_shared<TrayGroup>(std::move(state));
}

}  // namespace velmora::framework
