/*
 * Small helpers shared by the command groups: refusal texts, readers for JSON arguments and the
 * lookup of the window a call is about. The readers give nullopt both for a missing and for a
 * wrongly typed argument, and leave it to the caller to choose a default or refuse.
 */
#include "src/framework_group.h"

namespace velmora::framework {

std::unexpected<std::string> not_here(std::string_view key) {
  return std::unexpected("The command " + std::string(key) +
                         " is not available in this application");
}

// Names the command without its group: "plugin:image|new" becomes `new`. With no bar in the key,
// npos + 1 wraps to 0 and the whole key is named.
std::unexpected<std::string> bad_arg(const PageCall& call, std::string_view name,
                                     std::string_view expected) {
  return std::unexpected("invalid args `" + std::string(name) + "` for command `" +
                         call.key.substr(call.key.find('|') + 1) + "`: expected " +
                         std::string(expected));
}

Json args_of(const PageCall& call) {
  // Parsing without exceptions: malformed text gives a discarded value, which is no object and so
  // ends as an empty one.
  Json args = Json::parse(call.args_json, nullptr, false);
  return args.is_object() ? args : Json::object();
}

std::optional<std::string> text_arg(const Json& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> bool_arg(const Json& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

std::optional<std::uint32_t> id_arg(const Json& args, const char* name) {
  const auto found = args.find(name);
  // Negative and fractional numbers fail the first test. The range is checked at 64 bits before
  // narrowing, or 4294967296 would turn into id 0.
  if (found == args.end() || !found->is_number_unsigned() ||
      found->get<std::uint64_t>() > UINT32_MAX)
    return std::nullopt;
  return found->get<std::uint32_t>();
}

platform::PageLabels page_of(const PageCall& call) { return {call.window, call.webview}; }

// An explicit `label` wins over the calling window. Callers must check for null, the result when
// no window has that label.
std::shared_ptr<platform::Window> target_window(const AppHandle& app, const PageCall& call) {
  return app.window(text_arg(args_of(call), "label").value_or(call.window));
}

}  // namespace velmora::framework
