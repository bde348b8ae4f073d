#include "src/framework_commands.h"

namespace velmora {

void add_framework_commands(platform::Builder&, std::shared_ptr<const config::AppContext>) {}

}  // namespace velmora
