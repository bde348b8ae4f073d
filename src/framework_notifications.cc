// The notification commands the notification plug-in leaves to the framework: permissions,
// listings and listeners, answered as on a desktop.
#include "src/framework_group.h"

namespace velmora::framework {
namespace {

class NotificationGroup final : public Group {
 public:
  Answer call(AppHandle&, const PageCall& call, const std::string& command) override {
    if (command == "check_permissions") return Json{{"display", "granted"}};
    if (command == "get_active" || command == "get_pending" || command == "list_channels")
      return Json::array();
    if (command == "register_listener" || command == "remove_listener") return Json();
    return not_here(call.key);
  }
};

}  // namespace

void add_notification_group(Groups& groups) {
  groups["notification"] = std::make_shared<NotificationGroup>();
}

}  // namespace velmora::framework
