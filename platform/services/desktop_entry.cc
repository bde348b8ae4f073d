/*
 * Builds the text of a desktop entry from its fields. Command words pass through two layers, first
 * Exec quoting and then the escaping of string values, and a reader undoes them in the opposite
 * order. Rendering joins the resulting lines into the main group followed by one group for each
 * action. The check for unstartable entries is separate and not called by rendering, so callers
 * run it first, as the autostart code does.
 */
#include "platform/services/desktop_entry.h"

#include "base/text.h"

namespace platform {
namespace {

// The Desktop Entry standard's reserved characters of an Exec argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Ends each value with ";", the last one too: "a" and "b" give "a;b;".
std::string list_value(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) text += escape_value(value) + ";";
  return text;
}

}  // namespace

// For example, 50% becomes 50%% without quotes, a b becomes "a b", and $5 becomes "\$5".
std::string exec_quote(std::string_view argument) {
  std::string unquoted;
  for (const char c : argument) {
    unquoted += c;
    if (c == '%') unquoted += '%';
  }
  // An empty argument must be quoted as "" or it would vanish from the line. Since "%" is not
  // reserved, doubling it does not call for quotes.
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos)
    return unquoted;
  std::string quoted = "\"";
  for (const char c : unquoted) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Works in one pass over the input, so the backslashes it adds are not escaped again.
std::string escape_value(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string exec_line(std::string_view program, const std::vector<std::string>& arguments,
                      std::string_view field_code) {
  std::string line = exec_quote(program);
  for (const std::string& argument : arguments) line += " " + exec_quote(argument);
  // Escaping follows quoting, so one backslash in an argument ends up as four: quoting makes two
  // of it and this step doubles both. A line feed inside an argument becomes "\n" here and keeps
  // Exec on one line.
  line = escape_value(line);
  // Added last, because exec_quote would turn "%u" into "%%u", a literal text instead of a field
  // code.
  if (!field_code.empty()) line += " " + std::string(field_code);
  return line;
}

std::optional<std::string> why_unstartable(const DesktopEntry& entry) {
  // Only the program path is refused for "%"; arguments may hold it, as exec_quote doubles it.
  if (entry.program.find('%') != std::string::npos)
    return "the program path " + entry.program + " holds \"%\", which a desktop entry cannot start";
  bool utf8 = base::valid_utf8(entry.name) && base::valid_utf8(entry.comment) &&
              base::valid_utf8(entry.program);
  for (const std::string& argument : entry.arguments) utf8 = utf8 && base::valid_utf8(argument);
  for (const DesktopAction& action : entry.actions) {
    utf8 = utf8 && base::valid_utf8(action.name);
    for (const std::string& argument : action.arguments) utf8 = utf8 && base::valid_utf8(argument);
  }
  if (!utf8)
    return std::string(
        "the program path or an argument is not UTF-8 text, which a desktop entry cannot hold");
  return std::nullopt;
}

// The order of the parts matters: a key belongs to the group header above it, so all keys of the
// main group, Actions included, must be written before the first action's group.
std::string render(const DesktopEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escape_value(entry.name) + "\n";
  if (!entry.comment.empty()) text += "Comment=" + escape_value(entry.comment) + "\n";
  text += "Exec=" + exec_line(entry.program, entry.arguments, entry.field_code) + "\n";
  text += "Terminal=false\n";
  if (!entry.icon.empty()) text += "Icon=" + escape_value(entry.icon) + "\n";
  if (!entry.mime_types.empty()) text += "MimeType=" + list_value(entry.mime_types) + "\n";
  if (!entry.categories.empty()) text += "Categories=" + list_value(entry.categories) + "\n";
  if (!entry.startup_wm_class.empty())
    text += "StartupWMClass=" + escape_value(entry.startup_wm_class) + "\n";
  if (entry.no_display) text += "NoDisplay=true\n";
  if (entry.autostart) text += "X-GNOME-Autostart-enabled=true\n";
  if (entry.actions.empty()) return text;
  std::vector<std::string> ids;
  for (const DesktopAction& action : entry.actions) ids.push_back(action.id);
  text += "Actions=" + list_value(ids) + "\n";
  for (const DesktopAction& action : entry.actions) {
    text += "\n[Desktop Action " + action.id + "]\n";
    text += "Name=" + escape_value(action.name) + "\n";
    // An action starts the entry's own program with the action's arguments alone; the entry's
    // arguments and field code are not carried over.
    text += "Exec=" + exec_line(entry.program, action.arguments) + "\n";
  }
  return text;
}

// Sets no arguments or autostart flag. With program "/usr/bin/demo" and scheme "demo", it renders
// "Exec=/usr/bin/demo %u" and "MimeType=x-scheme-handler/demo;".
DesktopEntry application_entry(std::string_view name, std::string_view identifier,
                               std::string_view program, const std::vector<std::string>& schemes) {
  DesktopEntry entry;
  entry.name = std::string(name);
  entry.program = std::string(program);
  entry.field_code = "%u";
  entry.icon = std::string(identifier);
  entry.startup_wm_class = std::string(identifier);
  for (const std::string& scheme : schemes)
    entry.mime_types.push_back("x-scheme-handler/" + scheme);
  return entry;
}

}  // namespace platform
