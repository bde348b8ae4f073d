// bridge: the plain-C++ half of the page bridge — the table of page-command handlers and the one
// path to them, through the grant check. The GTK half (platform/gtk/bridge.cc) only carries calls
// from the page and answers back.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/core/app.h"
#include "platform/core/authority.h"

namespace platform {

// Only T can make one: a function that takes a Badge<T> can be called only from T.
template <class T>
class Badge {
  friend T;
  Badge() = default;
};

class Bridge;

// The answer to a page command nobody serves: "Command <key> not found".
std::unexpected<std::string> command_not_found(std::string_view key);

// Page-command handlers by key. Reachable only through Bridge, so no handler runs unchecked.
class CommandTable {
 public:
  // Adds the handler of `key`; a second handler of the same key replaces the first.
  void add(std::string key, CommandHandler handler);
  // The handler of every key not added (the application's own commands).
  void set_fallback(CommandHandler handler);
  bool has(const std::string& key) const;
  // Runs the handler of call.key. "Command <key> not found" when there is none.
  Answer invoke(Badge<Bridge>, AppHandle& app, const PageCall& call) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
  CommandHandler fallback_;
};

// Every page call passes here: the grant check first, then the handler.
class Bridge {
 public:
  Bridge(Admission admission, CommandTable table)
      : admission_(std::move(admission)), table_(std::move(table)) {}
  // The handler's answer, or the refusal text of the grant check (without a check: refused with
  // "Command <key> not allowed by ACL"). Only an admitted call has its arguments looked at: when
  // they are not a JSON object the answer is kInvalidPageCall. Main thread.
  Answer call(AppHandle& app, const PageCall& call) const;

 private:
  Admission admission_;
  CommandTable table_;
};

// The grant check of `authority` as the builder takes it.
Admission admission_of(std::shared_ptr<const CommandAuthority> authority);

// The caller's page address as the grant check takes it: none for a page of kLocalScheme (the
// application's own pages), else `committed_uri` itself. Computed from the view's committed URI,
// never from anything the page sends.
std::optional<std::string> caller_url(std::string_view committed_uri);

// What a page receives: the answer serialised as JSON, or the error text; `ok` tells which.
struct Reply {
  bool ok = false;
  std::string text;
};
Reply to_reply(const Answer& answer);

// The script that hands `value` to the page's callback `handler` (one core.transformCallback
// gave), run in the page's world. For a web page, it hands nothing to a document of another origin
// than that of `page_url` (the page the value is meant for), should one have replaced it since.
std::string callback_script(std::uint32_t handler, const nlohmann::json& value,
                            std::string_view page_url);

// The answer to a page call that cannot be read (after the grant check, for an admitted caller).
inline constexpr std::string_view kInvalidPageCall = "invalid page call";

// Reads a message of the page relay: {"cmd": text, "args": any value or absent}. The arguments are
// kept as JSON text ("{}" when absent or null) for the bridge to judge after the grant check. None
// when the message is not an object with a text "cmd".
struct RelayMessage {
  std::string key;
  std::string args_json;
};
std::optional<RelayMessage> read_relay_message(std::string_view json_text);

}  // namespace platform
