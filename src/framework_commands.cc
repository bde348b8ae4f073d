/*
 * Turns the grant table into command handlers and hands each call to the group that serves it. The
 * constructor fills the group map, commands() makes one handler for each granted plugin key, and a
 * handler then calls its group with the bare command name. Window events take a separate path,
 * from the platform to each group in the map.
 */
#include "src/framework_commands.h"

#include <set>

#include "src/framework_group.h"

namespace velmora {
namespace {

using framework::Groups;
using platform::Answer;
using platform::AppHandle;
using platform::PageCall;

// Routes each granted "plugin:<group>|<command>" to its group; a group nobody serves answers that
// the command is not available here.
class FrameworkCommands final : public platform::Plugin {
 public:
  FrameworkCommands(std::shared_ptr<const config::AppContext> context, bool developer_tools)
      : context_(std::move(context)) {
    // Uses the member, since the parameter has already been moved from.
    framework::add_app_group(groups_, context_);
    framework::add_image_group(groups_);
    framework::add_path_group(groups_);
    framework::add_window_group(groups_, developer_tools);
    framework::add_notification_group(groups_);
  }
  std::string name() const override { return "framework"; }

  void on_window_event(AppHandle& app, platform::Window& window, const platform::WindowEvent& event) override {
    std::set<framework::Group*> told;  // a group serving several names hears each event once
    for (const auto& [name, group] : groups_)
      if (told.insert(group.get()).second) group->on_window_event(app, window, event);
  }

  std::vector<std::pair<std::string, platform::CommandHandler>> commands() override {
    std::vector<std::pair<std::string, platform::CommandHandler>> out;
    for (const auto& [key, grants] : context_->authority.table().allowed_commands) {
      // Granted keys without this prefix get no handler here.
      if (!key.starts_with("plugin:")) continue;
      out.emplace_back(key, handler_for(key));
    }
    return out;
  }

 private:
  // For "plugin:window|title" the bar is at 13: the 7 characters of "plugin:" are skipped, the
  // next 13 - 7 = 6 give "window", and the rest after the bar gives "title".
  platform::CommandHandler handler_for(const std::string& key) const {
    const std::size_t bar = key.find('|');
    const auto found = groups_.find(key.substr(7, bar - 7));
    if (found == groups_.end())
      return [](AppHandle&, const PageCall& call) -> Answer { return framework::not_here(call.key); };
    // The handler holds its own share of the group, so it does not depend on the map staying
    // alive.
    return [group = found->second, command = key.substr(bar + 1)](AppHandle& app, const PageCall& call) {
      return group->call(app, call, command);
    };
  }

  std::shared_ptr<const config::AppContext> context_;
  Groups groups_;
};

}  // namespace

void add_framework_commands(platform::Builder& builder,
                            std::shared_ptr<const config::AppContext> context, bool developer_tools) {
  builder.plugin(std::make_unique<FrameworkCommands>(std::move(context), developer_tools));
}

}  // namespace velmora
