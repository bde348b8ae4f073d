// The notification commands the notification plug-in leaves to the framework: notifications shown
// under a page's own id that it can list and take away again, the action types their buttons come
// from, permissions and the listeners told of the action the user chose; channels and scheduling,
// which a desktop does not have, are answered as on a desktop.
#include "platform/services/notifier.h"
#include "src/framework/group.h"

namespace velmora::framework {
namespace {

// A notification a page showed, under the id the page knows it by.
struct Shown {
  std::uint64_t key = 0;  // the notifier's
  Json record;            // as get_active lists it
};

using ActionTypes = std::map<std::string, std::vector<platform::NotificationAction>, std::less<>>;

// The event a page's listeners hear when the user chooses an action of one of its notifications.
constexpr char kActionEvent[] = "actionPerformed";

// What the notifications' action handlers reach the pages through. They may outlive the group
// (the server keeps a notification answerable), so they hold it weakly.
struct Telling {
  std::shared_ptr<platform::PageEvents> events;
  std::optional<AppHandle> app;  // given once as the application is built
};

// Tells the page that showed a notification, while it is on the same document, the action the
// user chose, with the notification as get_active lists it: {"actionId", "id", "actionTypeId",
// ...}.
std::function<void(const std::string&)> teller(const std::weak_ptr<Telling>& telling,
                                               AppHandle& app, const PageCall& call, Json record) {
  const auto window = app.window(call.window);
  const std::uint64_t document = window ? window->webview().document() : 0;
  return [telling, page = page_of(call), document,
          record = std::move(record)](const std::string& action) {
    const auto held = telling.lock();
    if (!held || !held->app) return;
    const auto now = held->app->window(page.window);
    if (!now || now->webview().document() != document) return;
    Json payload = record;
    payload["actionId"] = action;
    held->events->emit_to_page(*held->app, page, kActionEvent, payload, "notification");
  };
}

// One action type of register_action_types: {"id", "actions": [{"id", "title"}...]}.
std::optional<std::pair<std::string, std::vector<platform::NotificationAction>>> action_type_of(
    const Json& type) {
  if (!type.is_object()) return std::nullopt;
  const std::optional<std::string> id = text_arg(type, "id");
  const Json actions = type.value("actions", Json::array());
  if (!id || !actions.is_array()) return std::nullopt;
  std::vector<platform::NotificationAction> buttons;
  for (const Json& action : actions) {
    const Json each = action.is_object() ? action : Json::object();
    const std::optional<std::string> action_id = text_arg(each, "id");
    const std::optional<std::string> title = text_arg(each, "title");
    if (!action_id || !title) return std::nullopt;
    buttons.push_back({*action_id, *title});
  }
  return std::pair(*id, std::move(buttons));
}

// The id a page gives a notification: a 32-bit integer, as the pages' notification API has it.
std::optional<std::int64_t> page_id_of(const Json& value) {
  return whole_number(value, INT32_MIN, INT32_MAX);
}

// The page ids a call names: `field` as a list of ids, or of objects holding one under "id";
// none when the field is absent (every notification).
std::optional<std::vector<std::int64_t>> ids_named(const Json& args, const char* field,
                                                   bool objects) {
  const auto found = args.find(field);
  if (found == args.end() || found->is_null()) return std::vector<std::int64_t>();
  if (!found->is_array()) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const Json& each : *found) {
    const auto id =
        page_id_of(objects ? (each.is_object() ? each.value("id", Json()) : Json()) : each);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

class NotificationGroup final : public Group {
 public:
  explicit NotificationGroup(std::shared_ptr<platform::PageEvents> events)
      : telling_(std::make_shared<Telling>(Telling{std::move(events), std::nullopt})) {}

  void setup(AppHandle& app) override { telling_->app = app; }

  // The commands run as long as the group, which the framework's plug-in holds as long as the
  // application.
  Commands commands() override {
    Commands commands = {
        {"register_listener",
         [this](AppHandle& app, const PageCall& call) { return listen(app, call); }},
        {"remove_listener", [this](AppHandle&, const PageCall& call) { return unlisten(call); }},
        {"show",
         [this](AppHandle& app, const PageCall& call) { return show(app, call, args_of(call)); }},
        {"batch", [this](AppHandle& app, const PageCall& call) { return batch(app, call); }},
        {"cancel",
         [this](AppHandle& app, const PageCall& call) {
           return close(app, call, "notifications", false);
         }},
        {"remove_active",
         [this](AppHandle& app, const PageCall& call) {
           return close(app, call, "notifications", true);
         }},
        {"get_active", [this](AppHandle& app, const PageCall&) { return active(app); }},
        {"register_action_types",
         [this](AppHandle&, const PageCall& call) { return register_action_types(call); }},
        {"check_permissions",
         [](AppHandle&, const PageCall&) -> Answer {
           return Json{{"display", "granted"}};
         }},
        // Nothing is held back for later: a notification shows when it is asked for.
        {"get_pending", [](AppHandle&, const PageCall&) -> Answer { return Json::array(); }},
    };
    for (const char* name : {"create_channel", "delete_channel", "list_channels"})
      commands[name] = [command = std::string(name)](AppHandle&, const PageCall& call) {
        return desktop_answer(call, command);
      };
    return commands;
  }

 private:
  // Channels sort notifications on a phone; a desktop has none, so none is made or listed.
  static Answer desktop_answer(const PageCall& call, const std::string& command) {
    const Json args = args_of(call);
    if (command == "create_channel" && (!text_arg(args, "id") || !text_arg(args, "name")))
      return bad_arg(call, "id", "a channel with a text id and name");
    if (command == "delete_channel" && !text_arg(args, "id")) return bad_arg(call, "id", "a text");
    if (command == "create_channel" || command == "delete_channel") return Json();
    if (command == "list_channels") return Json::array();
    return not_here(call.key);
  }

  // {"event", "handler": the page's callback id}; answers the listener's id.
  Answer listen(AppHandle& app, const PageCall& call) {
    const Json args = args_of(call);
    auto event = text_arg(args, "event");
    if (!event || !platform::is_event_name(*event)) return bad_arg(call, "event", "an event name");
    const auto handler = id_arg(args, "handler");
    if (!handler) return bad_arg(call, "handler", "a callback id");
    return telling_->events->listen_plugin(app, page_of(call), "notification", std::move(*event),
                                           *handler);
  }

  // {"event", "channelId" (or "id"): the listener's id}.
  Answer unlisten(const PageCall& call) {
    const Json args = args_of(call);
    const auto event = text_arg(args, "event");
    if (!event) return bad_arg(call, "event", "an event name");
    const auto id = args.contains("channelId") ? id_arg(args, "channelId") : id_arg(args, "id");
    if (!id) return bad_arg(call, "channelId", "a listener id");
    telling_->events->unlisten(page_of(call), *event, *id, "notification");
    return Json();
  }

  static std::shared_ptr<platform::Notifier> notifier(const AppHandle& app) {
    return app.state<platform::Notifier>();
  }

  // Shows the notification `data` describes ({"id", "title", "body", "actionTypeId", ...}) and
  // answers its id; a notification shown under the same id before is taken away.
  Answer show(AppHandle& app, const PageCall& call, const Json& data) {
    const Json id = data.value("id", Json());
    if (!id.is_null() && !page_id_of(id)) return bad_arg(call, "id", "a 32-bit integer");
    platform::Notification notification = VM_TRY(platform::notification_from_page(data));
    const std::optional<std::string> type = text_arg(data, "actionTypeId");
    if (const auto found = type ? action_types_.find(*type) : action_types_.end();
        found != action_types_.end())
      notification.actions = found->second;
    auto shown_with = notifier(app);
    if (!shown_with) return std::unexpected(std::string("Notifications are not available"));
    const std::int64_t page_id = id.is_null() ? unused_id() : *page_id_of(id);
    (void)take_away(*shown_with, page_id);
    Json record = record_of(page_id, data);
    if (!notification.actions.empty()) notification.on_action = teller(telling_, app, call, record);
    const std::uint64_t key = VM_TRY(shown_with->show_kept(notification));
    shown_[page_id] = {key, std::move(record)};
    return page_id;
  }

  Answer batch(AppHandle& app, const PageCall& call) {
    const Json args = args_of(call);
    const auto list = args.find("notifications");
    if (list == args.end() || !list->is_array()) return bad_arg(call, "notifications", "a list");
    Json ids = Json::array();
    for (const Json& each : *list)
      ids.push_back(VM_TRY(show(app, call, each.is_object() ? each : Json::object())));
    return ids;
  }

  // Takes away the notifications the call names, or all of them when it names none.
  Answer close(AppHandle& app, const PageCall& call, const char* field, bool objects) {
    const auto ids = ids_named(args_of(call), field, objects);
    if (!ids)
      return bad_arg(call, field,
                     objects ? "a list of {\"id\": 32-bit integer}" : "a list of 32-bit integers");
    auto shown_with = notifier(app);
    if (!shown_with) return Json();
    std::vector<std::int64_t> named = *ids;
    if (args_of(call).value(field, Json()).is_null())
      for (const auto& [id, shown] : shown_) named.push_back(id);
    for (const std::int64_t id : named) VM_TRY(take_away(*shown_with, id));
    return Json();
  }

  Answer active(AppHandle& app) {
    auto shown_with = notifier(app);
    Json list = Json::array();
    // Those the server closed (dismissed, expired) are gone for good.
    std::erase_if(shown_, [&](const auto& each) {
      return !shown_with || !shown_with->is_open(each.second.key);
    });
    for (const auto& [id, shown] : shown_) list.push_back(shown.record);
    return list;
  }

  Answer register_action_types(const PageCall& call) {
    const Json types = args_of(call).value("types", Json());
    if (!types.is_array()) return bad_arg(call, "types", "a list of action types");
    ActionTypes registered;
    for (const Json& type : types) {
      auto parsed = action_type_of(type);
      if (!parsed)
        return bad_arg(call, "types", "action types with an id and actions with an id and a title");
      registered[parsed->first] = std::move(parsed->second);
    }
    for (auto& [id, actions] : registered) action_types_[id] = std::move(actions);
    return Json();
  }

  platform::Status<> take_away(platform::Notifier& shown_with, std::int64_t id) {
    const auto found = shown_.find(id);
    if (found == shown_.end()) return {};
    const std::uint64_t key = found->second.key;
    shown_.erase(found);
    return shown_with.close(key);
  }

  std::int64_t unused_id() {
    while (shown_.contains(++last_id_)) {
    }
    return last_id_;
  }

  static Json record_of(std::int64_t id, const Json& data) {
    Json record = {{"id", id},
                   {"title", data.value("title", Json())},
                   {"body", data.value("body", Json())},
                   {"groupSummary", data.value("groupSummary", Json(false))},
                   {"data", Json::object()},
                   {"extra", data.value("extra", Json::object())},
                   {"attachments", data.value("attachments", Json::array())}};
    for (const char* optional : {"tag", "group", "actionTypeId", "sound", "schedule"})
      if (data.contains(optional)) record[optional] = data[optional];
    return record;
  }

  std::shared_ptr<Telling> telling_;
  std::map<std::int64_t, Shown> shown_;
  ActionTypes action_types_;
  std::int64_t last_id_ = 0;
};

}  // namespace

void add_notification_group(Groups& groups, std::shared_ptr<platform::PageEvents> events) {
  groups["notification"] = std::make_shared<NotificationGroup>(std::move(events));
}

}  // namespace velmora::framework
