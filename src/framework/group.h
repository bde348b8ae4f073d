// group: what the groups of the framework's page commands share. A command
// "plugin:<group>|<command>" reaches the group registered under <group>; each group lives in a
// <group>.cc of its own and reads its arguments with the helpers here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "platform/core/app.h"
#include "platform/core/page_events.h"
#include "src/framework/resources.h"

namespace velmora::framework {

using Json = nlohmann::json;
using platform::Answer;
using platform::AppHandle;
using platform::PageCall;

// One command of a group: its answer to a call.
using Command = std::function<Answer(AppHandle& app, const PageCall& call)>;
// A group's commands by name, the part of the key after its "|".
using Commands = std::map<std::string, Command, std::less<>>;

// A group of page commands. Its commands and hooks run on the main thread.
class Group {
 public:
  virtual ~Group() = default;
  // The group's commands by name, asked once as the application is built; a granted command not
  // among them answers not_here.
  virtual Commands commands() = 0;
  // The application, once, as it is built: before any command, window or event reaches the group.
  virtual void setup(AppHandle&) {}
  virtual void on_window_event(AppHandle&, platform::Window&, const platform::WindowEvent&) {}
  virtual void on_window_created(AppHandle&, platform::Window&) {}
};

// The groups by the name their commands carry; one group may serve several names.
using Groups = std::map<std::string, std::shared_ptr<Group>, std::less<>>;

// Each group's maker, one per <group>.cc.
void add_app_group(Groups& groups, std::shared_ptr<const config::AppContext> context);
void add_resource_group(Groups& groups, std::shared_ptr<Resources> resources);
void add_image_group(Groups& groups, std::shared_ptr<Resources> resources);
void add_event_group(Groups& groups, std::shared_ptr<platform::PageEvents> events);
void add_menu_group(Groups& groups, std::shared_ptr<Resources> resources,
                    std::shared_ptr<platform::PageEvents> events);
void add_tray_group(Groups& groups, std::shared_ptr<Resources> resources,
                    std::shared_ptr<platform::PageEvents> events);
void add_path_group(Groups& groups);
// "window" and "webview"; the web inspector opens only with `developer_tools`.
void add_window_group(Groups& groups, bool developer_tools);
void add_notification_group(Groups& groups, std::shared_ptr<platform::PageEvents> events);

// The plain refusal of a command this application does not serve.
std::unexpected<std::string> not_here(std::string_view key);
// The refusal of an argument that is missing or of the wrong kind.
std::unexpected<std::string> bad_arg(const PageCall& call, std::string_view name,
                                     std::string_view expected);

// The call's arguments; an empty object when they are not one.
Json args_of(const PageCall& call);
std::optional<std::string> text_arg(const Json& args, const char* name);
std::optional<bool> bool_arg(const Json& args, const char* name);
// `value` as a whole number from `min` to `max`, the range the command takes; none for anything
// else. A number out of that range is refused, never wrapped or cut to fit.
std::optional<std::int64_t> whole_number(const Json& value, std::int64_t min, std::int64_t max);
// The argument `name` read as whole_number; none when it is missing.
std::optional<std::int64_t> int_arg(const Json& args, const char* name, std::int64_t min,
                                    std::int64_t max);
// A whole number from 0 to 2^32 - 1 (a resource id, a callback id); none otherwise.
std::optional<std::uint32_t> id_of(const Json& value);
std::optional<std::uint32_t> id_arg(const Json& args, const char* name);

// The calling page's labels.
platform::PageLabels page_of(const PageCall& call);

// The window a call names by "label", else the caller's own; null when there is none.
std::shared_ptr<platform::Window> target_window(const AppHandle& app, const PageCall& call);

template <class T>
Answer answer_of(const platform::Status<T>& status) {
  if (!status) return std::unexpected(status.error());
  return Json(*status);
}

inline Answer answer_of(const platform::Status<>& status) {
  if (!status) return std::unexpected(status.error());
  return Json();
}

}  // namespace velmora::framework
