// The application commands: what the application is and which version runs.
#include "src/framework/group.h"

namespace velmora::framework {
namespace {

constexpr std::string_view kFrameworkVersion = "2.0.0";

class AppGroup final : public Group {
 public:
  explicit AppGroup(std::shared_ptr<const config::AppContext> context)
      : context_(std::move(context)) {}

  Answer call(AppHandle&, const PageCall& call, const std::string& command) override {
    const config::AppContext& context = *context_;
    if (command == "name") return context.config.product_name;
    if (command == "version") return context.config.version;
    if (command == "identifier") return context.config.identifier;
    if (command == "tessel_version") return std::string(kFrameworkVersion);
    if (command == "bundle_type") return Json();  // not installed from a package
    if (command == "supports_multiple_windows") return true;
    // Application events (a back button, say) never happen on this desktop: nothing to listen to.
    if (command == "register_listener" || command == "remove_listener") return Json();
    return not_here(call.key);
  }

 private:
  std::shared_ptr<const config::AppContext> context_;
};

}  // namespace

void add_app_group(Groups& groups, std::shared_ptr<const config::AppContext> context) {
  groups["app"] = std::make_shared<AppGroup>(std::move(context));
}

}  // namespace velmora::framework
