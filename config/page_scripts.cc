// The page scripts of the framework and its plug-ins. The page bridge defines
// window.__TESSEL__.core.invoke(command, args), which returns a Promise of the answer; the first
// script adds the framework's other members on top of it, and each plug-in script adds one
// read-only member. Members map a call like `window.setBadgeCount(args)` to the command
// "plugin:window|set_badge_count".
#include "config/context.h"

namespace config {
namespace {

constexpr std::string_view kFrameworkScript = R"js((function () {
  if (typeof window === "undefined") return;
  if (!window.__TESSEL__) window.__TESSEL__ = {};
  const api = window.__TESSEL__;
  if (!api.core) api.core = {};
  const core = api.core;
  if (typeof core.invoke !== "function") {
    core.invoke = (command, args) => typeof api.invoke === "function"
      ? api.invoke(command, args) : Promise.reject("the page bridge is not available");
  }
  const snake = (name) => name.replace(/[A-Z]/g, (c) => "_" + c.toLowerCase());
  api.__commands = function (group) {
    return new Proxy({}, {
      get: (_, name) => typeof name === "string"
        ? (args) => core.invoke("plugin:" + group + "|" + snake(name), args || {})
        : undefined,
    });
  };
  const members = {app: "app", dpi: "dpi", event: "event", image: "image", menu: "menu",
                   path: "path", tray: "tray", webview: "webview", webviewWindow: "window",
                   window: "window"};
  for (const [member, group] of Object.entries(members)) {
    if (!(member in api)) api[member] = api.__commands(group);
  }
  if (!("mocks" in api)) api.mocks = {};
})();
)js";

// Plug-in scripts differ only in the member they add and the command group it calls.
// clang-format off
#define VM_PLUGIN_SCRIPT(member, group)                                                 \
  "(function () {\n"                                                                    \
  "  const api = typeof window === \"undefined\" ? undefined : window.__TESSEL__;\n"    \
  "  if (!api || typeof api.__commands !== \"function\" || \"" member "\" in api) return;\n" \
  "  Object.defineProperty(api, \"" member "\", {value: api.__commands(\"" group "\"),\n" \
  "                                            enumerable: true});\n"                  \
  "})();\n"
// clang-format on

constexpr std::string_view kPluginScripts[] = {
    VM_PLUGIN_SCRIPT("autostart", "autostart"),
    VM_PLUGIN_SCRIPT("deepLink", "deep-link"),
    VM_PLUGIN_SCRIPT("notification", "notification"),
    VM_PLUGIN_SCRIPT("opener", "opener"),
    VM_PLUGIN_SCRIPT("updater", "updater"),
    VM_PLUGIN_SCRIPT("windowState", "window-state"),
};

#undef VM_PLUGIN_SCRIPT

}  // namespace

std::vector<std::string_view> page_scripts() {
  std::vector<std::string_view> scripts = {kFrameworkScript};
  scripts.insert(scripts.end(), std::begin(kPluginScripts), std::end(kPluginScripts));
  return scripts;
}

}  // namespace config
