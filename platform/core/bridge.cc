/*
 * Carries a page call from relay text to reply: read_relay_message splits the message,
 * Bridge::call checks the grant and then the arguments, CommandTable picks the handler, and
 * to_reply turns the answer into text. callback_script serves the other direction, handing a value
 * to a callback in the page.
 */
#include "platform/core/bridge.h"

namespace platform {

void CommandTable::add(std::string key, CommandHandler handler) {
  handlers_[std::move(key)] = std::move(handler);
}

void CommandTable::set_fallback(CommandHandler handler) { fallback_ = std::move(handler); }

std::unexpected<std::string> command_not_found(std::string_view key) {
  return std::unexpected("Command " + std::string(key) + " not found");
}

bool CommandTable::has(const std::string& key) const { return handlers_.contains(key); }

Answer CommandTable::invoke(Badge<Bridge>, AppHandle& app, const PageCall& call) const {
  // An entry holding an empty handler counts as absent, so the call moves on to the fallback or to
  // "not found".
  if (auto found = handlers_.find(call.key); found != handlers_.end() && found->second) {
    return found->second(app, call);
  }
  // Keys of the form "plugin:<name>|<command>" belong to plug-ins only; the application's handler
  // sees only its own commands.
  if (fallback_ && !call.key.starts_with("plugin:")) return fallback_(app, call);
  return command_not_found(call.key);
}

Admission admission_of(std::shared_ptr<const CommandAuthority> authority) {
  // The closure shares ownership, so the authority lives as long as the check does.
  return [authority = std::move(authority)](const PageCall& call) {
    return authority->check(call.key, Caller{call.window, call.webview, call.url});
  };
}

Answer Bridge::call(AppHandle& app, const PageCall& call) const {
  if (!admission_) return std::unexpected(refusal_text(call.key));
  if (auto refused = admission_(call)) return std::unexpected(std::move(*refused));
  // Only after the grant check: a refused caller learns nothing from its arguments.
  const auto args = nlohmann::json::parse(call.args_json, nullptr, false);
  // With exceptions off, unreadable text parses to a discarded value. The parsed result serves
  // this test only; handlers receive the original text.
  if (args.is_discarded() || !args.is_object())
    return std::unexpected(std::string(kInvalidPageCall));
  // The empty braces make the Badge that only Bridge can construct.
  return table_.invoke({}, app, call);
}

std::optional<std::string> caller_url(std::string_view committed_uri) {
  auto url = base::Url::parse(committed_uri);
  // The parsed scheme decides, not a text prefix. An address that does not parse is passed on as
  // remote, which the authority then refuses.
  if (url && url->scheme() == kLocalScheme) return std::nullopt;
  return std::string(committed_uri);
}

std::string callback_script(std::uint32_t handler, const nlohmann::json& value,
                            std::string_view page_url) {
  std::string guard = "true";
  if (auto url = base::Url::parse(page_url); url && url->origin() != "null")
    guard = "window.location.origin === " + nlohmann::json(url->origin()).dump();
  // ASCII only, so that no character of the payload can end the script's string literals.
  const std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "(() => { const api = window.__TESSEL__; if (" + guard +
         " && api && typeof api.__runCallback === 'function') api.__runCallback(" +
         std::to_string(handler) + ", " + text + "); })();";
}

Reply to_reply(const Answer& answer) {
  if (!answer) return {false, answer.error()};
  // Invalid UTF-8 is replaced, because dump() would otherwise throw on it.
  return {true, answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

std::optional<RelayMessage> read_relay_message(std::string_view json_text) {
  auto message = nlohmann::json::parse(json_text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  RelayMessage out{cmd->get<std::string>(), "{}"};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    // Serialising again sorts object keys: {"b":1,"a":2} is kept as {"a":2,"b":1}.
    out.args_json = args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

}  // namespace platform
