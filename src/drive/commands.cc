/*
 * Answers the Drive commands of a page: page_commands picks the command by its key, and each one
 * returns JSON or an error text. Connecting records the asking page before it begins the sign-in,
 * so that a failed answer can find its way back there. Forgetting changes the settings, the
 * credential store and the runner, while the status only reads.
 */
#include "src/drive/commands.h"

#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "base/url.h"
#include "platform/core/bridge.h"
#include "src/data_dir.h"
#include "src/drive/drive.h"
#include "src/drive/runner.h"
#include "src/drive/start_at_login.h"
#include "src/drive/status.h"

namespace {

using nlohmann::json;
using platform::Answer;

Answer error(std::string text) { return std::unexpected(std::move(text)); }

Answer drive_connect(platform::AppHandle& app, const platform::PageCall& call) {
  const auto window = app.window(call.window);
  if (!window) return error("window not found");
  auto page = base::Url::parse(window->webview().url());
  if (!page) return error(page.error());
  // Both slots change before begin can fail, so a refused page gets its error only as this answer;
  // drive_status then shows no problem.
  drive::clear_problem();
  drive::set_from(page->origin(), page->path());
  auto address = drive::begin(page->origin());
  if (!address) return error(address.error().text);
  auto parsed = base::Url::parse(*address);
  if (!parsed) return error(parsed.error());
  if (auto sent = window->webview().navigate(parsed->href()); !sent) return error(sent.error());
  return json(nullptr);
}

Answer drive_forget(platform::AppHandle& app, const platform::PageCall& call) {
  // With exceptions off, malformed text parses to a discarded value, which is no object and so
  // ends in the same error below.
  const json args = json::parse(call.args_json, nullptr, false);
  const auto origin = args.is_object() ? args.find("origin") : args.end();
  if (!args.is_object() || origin == args.end() || !origin->is_string())
    return error("invalid args `origin` for command `drive_forget`: expected a string");
  const std::string text = origin->get<std::string>();
  const auto kit = drive_runner::kit_of(app);
  drive_runner::release_folder(*kit, text);
  // forget drops the token before it saves, so a failed save still loses the token, while the
  // runner and start at login are left as they were.
  if (auto forgotten = drive::forget(*kit->secrets, data_dir(app), text); !forgotten)
    return error(forgotten.error().text);
  drive_runner::stop(text);
  // Comes after the save, as the choice depends on which workspaces are still listed.
  start_at_login(app);
  return json(nullptr);
}

Answer drive_status(platform::AppHandle& app) {
  json connected = json::array();
  for (const drive::Connected& workspace : drive::load(data_dir(app)).workspaces)
    connected.push_back(workspace.origin);
  const auto status = app.state<DriveStatus>();
  if (!status) base::fatal("the status");
  // One copy of the line serves both "attention" and "status", so the two belong together.
  const Line line = status->get();
  const auto problem = drive::last_problem();
  // nlohmann::json keeps object keys sorted, which is the order the page is promised.
  return json{{"attention", line.attention},
              {"connected", std::move(connected)},
              {"device", drive::device_name()},
              {"finder", false},
              {"folder_sync", true},
              {"problem", problem ? json(*problem) : json(nullptr)},
              {"status", line.text}};
}

}  // namespace

Answer page_commands(platform::AppHandle& app, const platform::PageCall& call) {
  if (call.key == "drive_connect") return drive_connect(app, call);
  if (call.key == "drive_forget") return drive_forget(app, call);
  if (call.key == "drive_status") return drive_status(app);
  return platform::command_not_found(call.key);
}
