// page_call: one call of a page command as its handler sees it, and the handler's answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace platform {

// One call of a page command. `url` is none for a local caller (one of the application's own
// pages); otherwise the caller's page address, computed natively from the committed URI.
struct PageCall {
  std::string key;        // the command as the page sends it, e.g. "drive_status"
  std::string args_json;  // the arguments object as JSON text
  std::string window;     // window label
  std::string webview;    // web-view label
  std::optional<std::string> url;
};

// A command's answer: a JSON value, or a plain error text for the page.
using Answer = base::Result<nlohmann::json, std::string>;

class AppHandle;
using CommandHandler = std::function<Answer(AppHandle& app, const PageCall& call)>;

}  // namespace platform
