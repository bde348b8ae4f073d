// commands: the framework's page commands that the command grants admit and no plug-in
// of the platform serves: application information, events, images, paths, resources, menus, tray
// icons, web views and window queries and actions. Each either works on Linux or answers a plain
// error saying it is not available here.
#pragma once

#include <memory>

#include "config/context.h"
#include "platform/core/app.h"

namespace velmora {

// Adds the plug-in serving every "plugin:" command of the context's grants to `builder`, and the
// page events (platform::PageEvents) as managed state, through which the application emits events
// to its pages and hears theirs. Add it
// before the platform's plug-ins: a plug-in added later that serves one of these commands itself
// (the link opener, notifications) replaces this one's handler. Pages may open the web inspector
// only with `developer_tools`.
void add_framework_commands(platform::Builder& builder,
                            std::shared_ptr<const config::AppContext> context,
                            bool developer_tools);

}  // namespace velmora
