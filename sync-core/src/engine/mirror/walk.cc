// The mirror's view of the disk: paths, names, metadata, the walk.
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <ranges>

#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/refused.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
bool valid_utf8(std::string_view text) {
  // ASCII bytes are valid UTF-8 by themselves, so common names, and empty text, skip the decoding.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return true;
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(text.size());
  while (left > 0) {
    utf8proc_int32_t code_point;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes, left, &code_point);
    // A malformed or cut-off sequence gives a negative length. Refusing zero as well keeps the
    // loop from standing still.
    if (length <= 0) return false;
    bytes += length;
    left -= length;
  }
  return true;
}

namespace {

Entry to_entry(const fs::Stat& stat) {
  // A folder's entry has size 0 and no ctime from the disk, so whatever the file system reports
  // for those can't make it look different.
  if (stat.folder()) return Entry{0, stat.mtime, true};
  return Entry{stat.size, stat.mtime, false, stat.ctime};
}

constexpr std::string_view kSpecialFile =
    "a pipe, socket or device is not a file that can go to Drive; it stays on this computer";

// Takes only names directly in `folder`: for "a", the path "a/b" gives "b" and "a/b/c" gives
// nothing, as its parent is "a/b". Each call goes through the whole list.
std::set<std::string> children_of(auto&& paths, std::string_view folder, bool skip_junk) {
  std::set<std::string> names;
  for (std::string_view path : paths) {
    const auto [parent, name] = split(path);
    if (parent == folder && !(skip_junk && names::is_junk(name))) names.emplace(name);
  }
  return names;
}

}  // namespace

// "a/b/c.txt" gives "a/b" and "c.txt"; a name without a slash gets an empty folder, meaning the
// workspace itself. Both views point into `path`, which must outlive them.
std::pair<std::string_view, std::string_view> split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Only `name` is checked, `folder` is taken as it is. A name such as ".." or "x/y" would otherwise
// lead to another folder than the one asked for.
Result<std::string> join(std::string_view folder, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    // A zero byte would end the message early wherever it is read as a C string, so it is shown as
    // "?".
    std::string shown(name);
    std::replace(shown.begin(), shown.end(), '\0', '?');
    return std::unexpected(Error(Error::LocalFile, "\"" + shown + "\" can't be a file name here"));
  }
  // The length is counted in bytes, not characters: "é" in UTF-8 counts as two.
  if (name.size() > kMaxName)
    return std::unexpected(
        Error(Error::LocalFile, "\"" + std::string(name) + "\" is too long for a file name here"));
  if (folder.empty()) return std::string(name);
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).append("/").append(name);
  return path;
}

Error in_the_way(std::string_view path) {
  return Error(Error::LocalFile, std::string(path) + " is in the way");
}

Result<> check_path(std::string_view path) {
  if (path.empty()) return std::unexpected(Error(Error::LocalFile, "an empty path"));
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Puts each part through the rules of join and drops the result. "/a", "a//b" and "a/" all
    // fail here, as each has an empty part.
    VM_TRY(join("", name));
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

namespace {

// The bytes that stand for themselves in escaped names.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// "n1.v" becomes "n1%2Ev". Slashes, dots and the percent sign itself are escaped, so the result is
// a single path part, is never "..", and can be turned back by unescape_name. It can grow to three
// times the length.
std::string escape_name(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (plain(c)) {
      escaped.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    escaped.push_back('%');
    escaped.push_back(kHex[byte >> 4]);
    escaped.push_back(kHex[byte & 0xF]);
  }
  return escaped;
}

std::optional<std::string> unescape_name(std::string_view name) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Lower-case hex is refused, as escape_name writes upper case only: "%2E" is read and "%2e" is
    // not.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string text;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (plain(name[at])) {
      text.push_back(name[at]);
      continue;
    }
    if (name[at] != '%') return std::nullopt;
    // Both digits must be there: "%4" has size 2 and stops here, "%41" has size 3 and goes on.
    if (at + 2 >= name.size()) return std::nullopt;
    const int high = digit(name[at + 1]);
    const int low = digit(name[at + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    text.push_back(char(high * 16 + low));
    // Skips the two digits; the loop's own step then passes the percent sign.
    at += 2;
  }
  return text;
}

// Leaves junk names out, unlike direct_children_indexed, which gives every indexed name in the
// folder.
std::set<std::string> direct_children(const Walked& walked, std::string_view folder) {
  return children_of(std::views::iota(std::size_t{0}, walked.size()) |
                         std::views::transform([&](std::size_t at) { return walked.path(at); }),
                     folder, true);
}

void Walked::add(std::string_view path, const Entry& entry) {
  // A new block is added only when the existing ones are full, so items already stored are never
  // moved. Division picks the block and the remainder the slot in it.
  if (size_ == items_.size() * kItemBlock)
    items_.push_back(std::make_unique_for_overwrite<Item[]>(kItemBlock));
  items_[size_ / kItemBlock][size_ % kItemBlock] = Item{
      keep(path), std::uint32_t(path.size()), entry.folder, entry.size, entry.mtime, entry.ctime};
  ++size_;
}

// A path longer than a block of text gets a block of its own.
const char* Walked::keep(std::string_view path) {
  if (path.size() > kTextBlock - text_used_) {
    text_.push_back(std::make_unique_for_overwrite<char[]>(std::max(path.size(), kTextBlock)));
    text_used_ = 0;
  }
  char* kept = text_.back().get() + text_used_;
  std::copy(path.begin(), path.end(), kept);
  // Capped so that a path longer than a block just marks its block as full. Without the cap, the
  // unsigned subtraction at the top would wrap round on the next call and the path would be
  // written past the block's end.
  text_used_ = std::min(text_used_ + path.size(), kTextBlock);
  return kept;
}

std::set<std::string> direct_children_indexed(const std::vector<Indexed>& rows,
                                              std::string_view folder) {
  return children_of(
      rows | std::views::transform([](const Indexed& row) -> std::string_view { return row.path; }),
      folder, false);
}

Mirror::~Mirror() = default;

// One sub-folder that cannot be read (its permissions, a failing disk) must not stop the rest of
// the workspace: it is left out with its content, and false says so.
Result<bool> Walker::walk_below(std::string_view folder, Walked& into, WalkNotes& notes) {
  const std::size_t listed = into.size();
  const std::size_t above = notes.above.size();
  Result<> walked = walk_into(folder, into, notes);
  if (walked) return true;
  // Only trouble with the disk is confined to the sub-folder; other kinds of error end the whole
  // walk.
  if (walked.error().kind() != Error::LocalFile) return std::unexpected(walked.error());
  // Takes back what the failed walk had added. walk_into returns early on an error without
  // removing its own pair from `above`, so that is trimmed here too; otherwise later folders would
  // be compared with one they aren't inside.
  into.resize(listed);
  notes.above.resize(above);
  notes.unreadable.emplace_back(folder);
  notes.problems.push_back(problem_line(folder, walked.error().text()));
  return false;
}

std::string Mirror::abs(std::string_view path) const {
  if (path.empty()) return root_;
  std::string joined;
  joined.reserve(root_.size() + 1 + path.size());
  joined.append(root_).append("/").append(path);
  return joined;
}

Result<sync::LocalFile> Mirror::open_local(const std::string& path) {
  auto file = VM_TRY(fs::local(fs_->open_read(path)));
  // Read from the opened file rather than from its path, so size, times and inode belong to the
  // content that is sent even if the path is replaced meanwhile.
  const fs::Stat stat = file->stat();
  // A folder standing where the file was queued is not sent as its content.
  if (stat.type != fs::Type::File) return std::unexpected(fs::to_error({"open", path, EISDIR}));
  sync::LocalFile local;
  local.size = std::uint64_t(stat.size);
  local.mtime_ns = stat.mtime;
  local.inode = stat.inode;
  local.ctime_ns = stat.ctime;
  local.content = std::move(file);
  return local;
}

Result<std::optional<Entry>> Mirror::stat(std::string_view path) {
  auto stat = VM_TRY(fs::local(fs_->lstat(abs(path))));
  // A link, pipe or device looks the same to the caller as nothing at the path; an error means
  // that the look itself failed.
  if (!stat || stat->link() || stat->type == fs::Type::Other) return std::optional<Entry>();
  return std::optional<Entry>(to_entry(*stat));
}

Result<> Mirror::walk(std::string_view path, Walked& into) {
  // The notes end with this call: a sub-folder that can't be read is left out and the walk still
  // succeeds. Only a failure at `path` itself reaches the caller as LocalFile.
  WalkNotes notes;
  return Walker(*this).walk_into(path, into, notes);
}

// `notes.above` holds the (device, inode) pairs of the folders on the way down: a bind mount can
// show a folder inside itself, and walking into it again would never end.
Result<> Walker::walk_into(std::string_view path, Walked& into, WalkNotes& notes) {
  auto here = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(path))));
  // A missing path, or one that isn't a folder, gives an empty walk and no error.
  if (!here || !here->folder()) return {};
  std::vector<std::uint64_t>& above = notes.above;
  // Only folders on the way down are compared, so one that shows up twice side by side is walked
  // both times.
  for (std::size_t at = 0; at + 1 < above.size(); at += 2)
    if (above[at] == here->device && above[at + 1] == here->inode) return {};
  above.push_back(here->device);
  above.push_back(here->inode);
  VM_TRY(walk_folder(path, into, notes));
  above.resize(above.size() - 2);
  return {};
}

Result<> Walker::walk_folder(std::string_view path, Walked& into, WalkNotes& notes) {
  const std::vector<std::string> listed = VM_TRY(fs::local(mirror_.disk().list(mirror_.abs(path))));
  for (const std::string& name : listed) {
    if (!valid_utf8(name)) continue;
    std::string child = VM_TRY(join(path, name));
    auto stat = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(child))));
    if (!stat) {
      notes.vanished = true;  // listed a moment ago: it is being replaced, not deleted
      continue;
    }
    // Links are left out, so the walk never leaves the workspace through one.
    if (stat->link()) continue;
    // Opening a pipe waits for a writer, and a device gives whatever it gives: neither is a file.
    if (stat->type == fs::Type::Other) {
      notes.problems.push_back(child + ": " + std::string(kSpecialFile));
      continue;
    }
    const Entry entry = to_entry(*stat);
    // The content is added before the folder itself: "a/b.txt" comes ahead of "a". A folder that
    // can't be read gets no entry either.
    if (entry.folder && !VM_TRY(walk_below(child, into, notes))) continue;
    into.add(child, entry);
  }
  return {};
}

Result<std::set<std::string>> Mirror::refused_paths() { return Refused(sync_.store).paths(); }

}  // namespace sync_core::mirror
