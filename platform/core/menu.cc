/*
 * Translates a written key combination into the toolkit's form and registers the menu host as
 * managed state. accelerator() splits the text at each "+", lower-cases the parts, looks up all
 * but the last as modifiers and gives the last to key_name(). One unknown part makes the whole
 * result none.
 */
#include "platform/core/menu.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char may hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

constexpr std::pair<std::string_view, std::string_view> kModifiers[] = {
    {"cmdorctrl", "<Control>"},
    {"commandorcontrol", "<Control>"},
    {"cmdorcontrol", "<Control>"},
    {"commandorctrl", "<Control>"},
    {"ctrl", "<Control>"},
    {"control", "<Control>"},
    {"shift", "<Shift>"},
    {"alt", "<Alt>"},
    {"option", "<Alt>"},
    {"super", "<Super>"},
    {"cmd", "<Super>"},
    {"command", "<Super>"},
    {"meta", "<Super>"},
};

// A "+" cannot stand for itself, since accelerator() splits there; it has to be written "plus".
constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
    {"plus", "plus"},
    {"minus", "minus"},
    {"space", "space"},
    {"tab", "Tab"},
    {"enter", "Return"},
    {"return", "Return"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {",", "comma"},
    {".", "period"},
    {"/", "slash"},
    {";", "semicolon"},
    {"'", "apostrophe"},
    {"[", "bracketleft"},
    {"]", "bracketright"},
    {"\\", "backslash"},
    {"`", "grave"},
    {"=", "equal"},
    {"-", "minus"},
};

template <std::size_t N>
std::optional<std::string_view> look_up(
    const std::pair<std::string_view, std::string_view> (&table)[N], const std::string& name) {
  for (const auto& [written, toolkit] : table)
    if (written == name) return toolkit;
  return std::nullopt;
}

std::optional<std::string> key_name(const std::string& key) {
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return key;
  if (auto named = look_up(kKeys, key)) return std::string(*named);
  // At most two digits reach std::stoi, so it cannot overflow. "f24" gives "F24", "f25" falls
  // through to none, and a lone "f" has already returned as a letter.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int number = std::stoi(key.substr(1));
    if (number >= 1 && number <= 24) return "F" + std::to_string(number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> accelerator(std::string_view text) {
  std::vector<std::string> parts;
  // There is always at least one part, so parts.back() below is valid: "" gives one empty part,
  // and "Ctrl+" gives "ctrl" and an empty key, which key_name() refuses.
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(
        lower(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::string out;
  // Modifiers keep their written order, and a repeated one is repeated in the result.
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    const auto modifier = look_up(kModifiers, parts[index]);
    if (!modifier) return std::nullopt;
    out += *modifier;
  }
  const auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  return out + *key;
}

void add_menu_host(Builder& builder, std::shared_ptr<MenuHost> host) {
  builder.manage<MenuHost>(std::move(host));
}

}  // namespace platform
