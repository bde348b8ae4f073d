// The application commands: what the application is and which version runs.
#include "src/framework/group.h"

namespace velmora::framework {
namespace {

constexpr std::string_view kFrameworkVersion = "2.0.0";

class AppGroup final : public Group {
 public:
  explicit AppGroup(std::shared_ptr<const config::AppContext> context)
      : context_(std::move(context)) {}

  Commands commands() override {
    const auto answer = [](Json value) {
      return [value](AppHandle&, const PageCall&) -> Answer { return value; };
    };
    const config::ContextConfig& config = context_->config;
    return {
        {"name", answer(config.product_name)},
        {"version", answer(config.version)},
        {"identifier", answer(config.identifier)},
        {"tessel_version", answer(std::string(kFrameworkVersion))},
        {"bundle_type", answer(Json())},  // not installed from a package
        {"supports_multiple_windows", answer(true)},
        // Application events (a back button, say) never happen on this desktop: nothing to
        // listen to.
        {"register_listener", answer(Json())},
        {"remove_listener", answer(Json())},
    };
  }

 private:
  std::shared_ptr<const config::AppContext> context_;
};

}  // namespace

void add_app_group(Groups& groups, std::shared_ptr<const config::AppContext> context) {
  groups["app"] = std::make_shared<AppGroup>(std::move(context));
}

}  // namespace velmora::framework
