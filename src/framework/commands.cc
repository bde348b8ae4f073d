/*
 * Builds one plug-in that answers the granted "plugin:" commands by handing them to command
 * groups. The constructor fills the group map and then asks each group for its command table, so a
 * later call is resolved by text alone. Setup and window hooks fan out to the distinct groups,
 * while commands() turns the grant table into pairs of key and handler. The page events object is
 * shared between the builder's managed state and the groups that take it.
 */
#include "src/framework/commands.h"

#include <set>

#include "src/framework/group.h"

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
  FrameworkCommands(std::shared_ptr<const config::AppContext> context,
                    std::shared_ptr<platform::PageEvents> events, bool developer_tools)
      : context_(std::move(context)) {
    // One resource table serves the resource, image, menu and tray groups, so an id given out by
    // one of them can be used or closed through another.
    auto resources = std::make_shared<framework::Resources>();
    framework::add_app_group(groups_, context_);
    framework::add_resource_group(groups_, resources);
    framework::add_image_group(groups_, resources);
    framework::add_event_group(groups_, events);
    framework::add_menu_group(groups_, resources, events);
    framework::add_tray_group(groups_, resources, events);
    framework::add_path_group(groups_);
    framework::add_window_group(groups_, developer_tools);
    framework::add_notification_group(groups_, events);
    // Has to follow the add_ calls: a group registered after this loop would have no table, and
    // its commands would be refused as not available.
    for (const auto& [name, group] : groups_) tables_[name] = group->commands();
  }
  std::string name() const override { return "framework"; }

  platform::Status<> setup(AppHandle& app) override {
    for (framework::Group* group : each_group()) group->setup(app);
    return {};
  }
  void on_window_event(AppHandle& app, platform::Window& window,
                       const platform::WindowEvent& event) override {
    for (framework::Group* group : each_group()) group->on_window_event(app, window, event);
  }
  void on_window_created(AppHandle& app, platform::Window& window) override {
    for (framework::Group* group : each_group()) group->on_window_created(app, window);
  }

  // The grants drive the list, not the groups: a group's command without a grant gets no entry,
  // and a granted command without a group still gets one that refuses.
  std::vector<std::pair<std::string, platform::CommandHandler>> commands() override {
    std::vector<std::pair<std::string, platform::CommandHandler>> out;
    for (const auto& [key, grants] : context_->authority.table().allowed_commands) {
      if (!key.starts_with("plugin:")) continue;
      out.emplace_back(key, handler_for(key));
    }
    return out;
  }

 private:
  // Each group once, though it may serve several names.
  std::vector<framework::Group*> each_group() const {
    std::set<framework::Group*> seen;
    std::vector<framework::Group*> out;
    for (const auto& [name, group] : groups_)
      if (seen.insert(group.get()).second) out.push_back(group.get());
    return out;
  }

  // For "plugin:image|new" the bar is at 12, so substr(7, 5) gives "image" and substr(13) gives
  // "new". The 7 is the length of "plugin:", which commands() has already checked.
  platform::CommandHandler handler_for(const std::string& key) const {
    const std::size_t bar = key.find('|');
    const auto table = tables_.find(key.substr(7, bar - 7));
    if (table != tables_.end()) {
      const auto found = table->second.find(key.substr(bar + 1));
      if (found != table->second.end()) return found->second;
    }
    return [](AppHandle&, const PageCall& call) -> Answer { return framework::not_here(call.key); };
  }

  std::shared_ptr<const config::AppContext> context_;
  Groups groups_;
  std::map<std::string, framework::Commands, std::less<>> tables_;  // by group name
};

}  // namespace

void add_framework_commands(platform::Builder& builder,
                            std::shared_ptr<const config::AppContext> context,
                            bool developer_tools) {
  // Events reach only pages the grants admit to listen, as they are at the time of delivery.
  auto events = std::make_shared<platform::PageEvents>([context](const platform::Caller& page) {
    // The check yields something only when it refuses the page, hence the negation.
    return !context->authority.check("plugin:event|listen", page);
  });
  builder.manage<platform::PageEvents>(events);
  builder.plugin(
      std::make_unique<FrameworkCommands>(std::move(context), std::move(events), developer_tools));
}

}  // namespace velmora
