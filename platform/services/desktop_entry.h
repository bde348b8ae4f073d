// desktop_entry: renders the freedesktop.org Desktop Entry files of the application (its start-at-
// login entry and the entry that registers its URL scheme), with the Exec line quoted so that every
// argument reaches the program exactly as given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument of an Exec line: quoted with double quotes when it is empty or holds a reserved
// character, with `"`, "`", "$" and "\" escaped inside the quotes, and "%" doubled so that no
// argument reads as a field code. The result is still to be escaped as a string value.
std::string exec_quote(std::string_view argument);

// A string value of a key file: "\" as "\\", and line feed, carriage return and tab as "\n", "\r",
// "\t", so that a value never spans lines.
std::string escape_value(std::string_view value);

// The Exec value for `program` followed by `arguments`, each quoted with exec_quote, joined by
// spaces and escaped with escape_value. `field_code` (such as "%u"), when not empty, is appended
// unquoted.
std::string exec_line(std::string_view program, const std::vector<std::string>& arguments,
                      std::string_view field_code = {});

// An action the desktop offers beside the entry's own start (in a dock's or launcher's menu of
// the application): the program started with `arguments`.
struct DesktopAction {
  std::string id;                      // [A-Za-z0-9-]+, its "[Desktop Action <id>]" group
  std::string name;                    // Name=
  std::vector<std::string> arguments;  // after the program on its Exec line
};

struct DesktopEntry {
  std::string name;                     // Name=
  std::string comment;                  // Comment= (left out when empty)
  std::string program;                  // absolute path of the program
  std::vector<std::string> arguments;   // launch arguments after the program
  std::string field_code;               // appended to Exec unquoted, e.g. "%u"; empty for none
  std::vector<std::string> mime_types;  // MimeType= (left out when empty), each followed by ";"
  std::vector<std::string> categories;  // Categories= (left out when empty), each followed by ";"
  std::string icon;                     // Icon= (left out when empty): a theme icon's name
  std::string startup_wm_class;         // StartupWMClass= (left out when empty)
  bool no_display = false;              // NoDisplay=true: a registration, not a menu entry
  bool autostart = false;               // adds the autostart keys
  std::vector<DesktopAction> actions;   // Actions= (left out when empty), each a group of its own
};

// Why the desktop would never start `entry`, or none when it would. A key file is UTF-8, so every
// text must be; and the desktop looks the program up by its Exec word before any "%%" in it is
// read as "%", so a program path holding "%" is never found.
std::optional<std::string> why_unstartable(const DesktopEntry& entry);

// The whole file text of `entry`, "[Desktop Entry]" first, one key a line.
std::string render(const DesktopEntry& entry);

// The application's own entry, shown among the desktop's applications: its icon is the theme icon
// named `identifier`, its windows are matched to it by that window class, and it registers
// `program` as the handler of each URL scheme in `schemes` (MimeType=x-scheme-handler/<scheme>;),
// with the link passed as its one argument ("%u").
DesktopEntry application_entry(std::string_view name, std::string_view identifier,
                               std::string_view program, const std::vector<std::string>& schemes);

}  // namespace platform
