/*
 * Turns the JSON text of a page's call into checked C++ values and words the common refusals. A
 * command first takes its arguments as an object from args_of, then reads each by name; a reader
 * returns none for a missing or unfit value, and the command answers with bad_arg. Whole numbers
 * and ids all pass through whole_number, so the range rule is kept in one place.
 */
#include "src/framework/group.h"

namespace velmora::framework {

std::unexpected<std::string> not_here(std::string_view key) {
  return std::unexpected("The command " + std::string(key) +
                         " is not available in this application");
}

// Only the part after the bar is shown: "plugin:image|new" is reported as `new`.
std::unexpected<std::string> bad_arg(const PageCall& call, std::string_view name,
                                     std::string_view expected) {
  return std::unexpected("invalid args `" + std::string(name) + "` for command `" +
                         call.key.substr(call.key.find('|') + 1) + "`: expected " +
                         std::string(expected));
}

Json args_of(const PageCall& call) {
  // With false as the last argument, malformed text gives a discarded value instead of an
  // exception. That is no object, and neither is a valid "[1]", so both end as an empty object.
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

std::optional<std::int64_t> whole_number(const Json& value, std::int64_t min, std::int64_t max) {
  std::int64_t number = 0;
  // Unsigned has to be tested first, because is_number_integer is true for unsigned numbers too.
  // Read straight as signed, 2^64 - 5 would become -5 and could pass the range check. A number
  // such as 1.0 is stored as floating point and is refused.
  if (value.is_number_unsigned()) {
    // Above 2^63 - 1 it has no signed form, and no command takes such a number.
    const std::uint64_t unsigned_number = value.get<std::uint64_t>();
    if (unsigned_number > std::uint64_t(INT64_MAX)) return std::nullopt;
    number = std::int64_t(unsigned_number);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (number < min || number > max) return std::nullopt;
  return number;
}

std::optional<std::int64_t> int_arg(const Json& args, const char* name, std::int64_t min,
                                    std::int64_t max) {
  const auto found = args.find(name);
  if (found == args.end()) return std::nullopt;
  return whole_number(*found, min, max);
}

std::optional<std::uint32_t> id_of(const Json& value) {
  const auto id = whole_number(value, 0, UINT32_MAX);
  if (!id) return std::nullopt;
  return std::uint32_t(*id);
}

std::optional<std::uint32_t> id_arg(const Json& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end()) return std::nullopt;
  return id_of(*found);
}

platform::PageLabels page_of(const PageCall& call) { return {call.window, call.webview}; }

// Only a missing or non-text label falls back to the caller's window; a label that names no window
// does not.
std::shared_ptr<platform::Window> target_window(const AppHandle& app, const PageCall& call) {
  return app.window(text_arg(args_of(call), "label").value_or(call.window));
}

}  // namespace velmora::framework
