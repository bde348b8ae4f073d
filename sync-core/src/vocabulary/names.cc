/*
 * Turns Drive names into local file names and back, and builds the names made from them: conflict
 * copies, numbered free names and link addresses. to_local and to_remote read the same swap
 * tables, so what one replaces the other can find again, and the joiner marks where a name had to
 * be padded. Both work on a copy of the text in a fixed order of steps. The document extension is
 * the outermost layer: added last, removed first.
 */
#include "sync-core/src/vocabulary/names.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "base/url.h"

namespace sync_core::names {
namespace {

constexpr std::string_view kJoiner = "\u200D";

struct Swap {
  std::string_view plain;
  std::string_view fullwidth;
};

// The characters Windows forbids in file names and the fullwidth forms that stand for them.
constexpr std::array<Swap, 8> kWindowsTable = {{
    {"<", "\uFF1C"},
    {">", "\uFF1E"},
    {":", "\uFF1A"},
    {"\"", "\uFF02"},
    {"|", "\uFF5C"},
    {"?", "\uFF1F"},
    {"*", "\uFF0A"},
    {"\\", "\uFF3C"},
}};

// Names that may never leave their folder on any system.
constexpr Swap kSlash = {"/", "\uFF0F"};
// The length is spelled out, as a view made from the bare literal would end before the NUL and be
// empty.
constexpr Swap kNul = {std::string_view("\0", 1), "\u2400"};

constexpr std::array<std::string_view, 22> kDeviceNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// The search goes on behind the inserted text, so a replacement is never searched itself. `from`
// must not be empty: it would match at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

std::string_view document_extension(Kind kind) {
  switch (kind) {
    case Kind::Doc: return "velmoradoc";
    case Kind::Sheet: return "velmorasheet";
    case Kind::Slides: return "velmoraslides";
    default: return {};
  }
}

// The whole part must match: "Com1" is raised to "COM1" and found, while "CONSOLE" and "aux " are
// not.
bool is_device_name(std::string_view part) {
  std::string upper(part);
  for (char& c : upper) c = ascii_upper(c);
  for (std::string_view device : kDeviceNames)
    if (upper == device) return true;
  return false;
}

// NFC of UTF-8 text; text that is not valid UTF-8 comes back as it is.
std::string nfc(std::string text) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc allocates the result with malloc, so it goes back through free. Taking it over before
  // the check releases it on both ways out.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (length < 0 || !mapped) return text;
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

}  // namespace

std::string to_local(std::string_view name, Kind kind, bool windows) {
  std::string local(name);
  replace_all(local, kSlash.plain, kSlash.fullwidth);
  replace_all(local, kNul.plain, kNul.fullwidth);
  if (windows) {
    for (const Swap& swap : kWindowsTable) replace_all(local, swap.plain, swap.fullwidth);
    // Without a dot, find gives npos and the minimum turns that into the end: "con" gets its
    // joiner at 3, the end, and "Com1.tar.gz" at 4, before the dot.
    const std::size_t dot = std::min(local.find('.'), local.size());
    if (is_device_name(std::string_view(local).substr(0, dot))) local.insert(dot, kJoiner);
    // Looks at the name after the device step, so "nul." gets two joiners, one on each side of its
    // dot.
    if (!local.empty() && (local.back() == ' ' || local.back() == '.')) local += kJoiner;
  }
  if (kind.is_document()) {
    local += '.';
    local += document_extension(kind);
  }
  return local;
}

std::string to_remote(std::string_view name, Kind kind, bool windows) {
  std::string remote(name);
  if (kind.is_document()) {
    const std::string ending = "." + std::string(document_extension(kind));
    if (remote.ends_with(ending)) remote.resize(remote.size() - ending.size());
  }
  // Must come before the normalising at the end: a joiner between a letter and its combining
  // accent would keep the two from composing.
  replace_all(remote, kJoiner, "");
  replace_all(remote, kSlash.fullwidth, kSlash.plain);
  replace_all(remote, kNul.plain, kNul.fullwidth);
  // The table also turns U+FF3C into a reverse solidus, and the replacement after the loop undoes
  // that, so it has to stay behind the loop.
  if (windows)
    for (const Swap& swap : kWindowsTable) replace_all(remote, swap.fullwidth, swap.plain);
  // No Drive name made here holds a reverse solidus, with or without the Windows rules.
  replace_all(remote, "\\", "\uFF3C");
  return nfc(std::move(remote));
}

bool is_junk(std::string_view name) {
  constexpr std::string_view kExact[] = {".DS_Store", "Thumbs.db", ".localized", ".directory",
                                         "desktop.ini"};
  constexpr std::string_view kPrefixes[] = {"._",           "~$",   ".goutputstream-",
                                            ".fuse_hidden", ".nfs", ".Trash-"};
  for (std::string_view exact : kExact)
    if (name == exact) return true;
  for (std::string_view prefix : kPrefixes)
    if (name.starts_with(prefix)) return true;
  if (name.starts_with(".~lock.") && name.ends_with('#')) return true;
  if (name.ends_with('~')) return true;
  const std::string lower = base::ascii_lower(name);
  const std::size_t dot = lower.rfind('.');
  // Without a dot the whole name counts as the ending, so a file called just "part" is junk.
  const std::string_view ending =
      dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
  if (ending == "crdownload" || ending == "part") return true;
  return ending == "tmp" &&
         (lower.starts_with('~') || lower.starts_with("lu") || lower.starts_with("ppt"));
}

// Stem and extension put together always give the name back, which is what lets the callers insert
// text between them.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string conflict_copy(std::string_view name, std::string_view who, std::string_view when) {
  const auto [stem, extension] = split_extension(name);
  return stem + " (" + std::string(who) + ", " + std::string(when) + ")" + extension;
}

std::optional<std::string> free_name(std::string_view name,
                                     const std::function<bool(std::string_view)>& taken) {
  if (!taken(name)) return std::string(name);
  const auto [stem, extension] = split_extension(name);
  // Counting starts at 2 because the plain name is the first. With that first question, `taken` is
  // asked at most 10000 times.
  for (int number = 2; number <= 10000; ++number) {
    std::string candidate = stem + " " + std::to_string(number) + extension;
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string link_url(std::string_view base, Kind kind, std::string_view id) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Any kind other than Sheet and Slides ends up under "docs", so only documents should be passed.
  const std::string_view segment = kind == Kind::Sheet    ? "sheets"
                                   : kind == Kind::Slides ? "slides"
                                                          : "docs";
  // The id is the service's opaque text: encoded, it can neither leave the document's path nor
  // add a query or fragment to the address.
  return std::string(base) + "/" + std::string(segment) + "/" + base::path_segment(id);
}

}  // namespace sync_core::names
