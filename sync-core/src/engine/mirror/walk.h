// The walk of the workspace folder and the rules for local paths: what a walk lists, how a path
// is made from a folder and a name, and which names the engine takes. Shared by the steps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync-core/src/engine/mirror/index.h"
#include "sync-core/src/vocabulary/error.h"

namespace sync_core::mirror {

class Mirror;

// (relative path, what it is) of each entry Mirror::walk lists, in its order. The paths share
// blocks of text and the entries lie in blocks of their own: a walk of a million entries makes no
// million allocations, and growing never copies what is held.
class Walked {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view path(std::size_t at) const {
    const Item& item = item_at(at);
    return {item.path, item.length};
  }
  Entry entry(std::size_t at) const {
    const Item& item = item_at(at);
    return Entry{item.size, item.mtime, item.folder, item.ctime};
  }
  void add(std::string_view path, const Entry& entry);
  // Forgets the entries from `size` on (at most size()).
  void resize(std::size_t size) { size_ = std::min(size, size_); }

 private:
  struct Item {
    const char* path;
    std::uint32_t length;
    bool folder;
    std::int64_t size;
    std::int64_t mtime;
    std::int64_t ctime;
  };
  static constexpr std::size_t kItemBlock = 4096;     // entries per block
  static constexpr std::size_t kTextBlock = 1 << 20;  // bytes per block of paths
  const Item& item_at(std::size_t at) const { return items_[at / kItemBlock][at % kItemBlock]; }
  const char* keep(std::string_view path);

  std::vector<std::unique_ptr<Item[]>> items_;
  std::vector<std::unique_ptr<char[]>> text_;
  std::size_t size_ = 0;
  std::size_t text_used_ = kTextBlock;  // bytes taken in the last block of text
};

// What a walk met besides the entries it lists.
struct WalkNotes {
  std::vector<std::uint64_t> above;  // (device, inode) of the folders on the way down
  bool vanished = false;             // an entry listed a moment ago was gone when looked at
  // Folders below the one walked whose content could not be read; nothing inside them is listed.
  std::vector<std::string> unreadable;
  // "<relative path>: <why>" for each folder left unread and each special file left out.
  std::vector<std::string> problems;
};

// The walk of a folder of the workspace through the mirror's file system: Mirror::walk, and the
// scan, which keeps what the walk met.
class Walker {
 public:
  explicit Walker(Mirror& mirror) : mirror_(mirror) {}

  // Appends the content of the folder `path` to `into` as Mirror::walk does, noting in `notes`
  // what it met besides. Errors: as Mirror::walk.
  Result<> walk_into(std::string_view path, Walked& into, WalkNotes& notes);

 private:
  Result<> walk_folder(std::string_view path, Walked& into, WalkNotes& notes);
  Result<bool> walk_below(std::string_view folder, Walked& into, WalkNotes& notes);

  Mirror& mirror_;
};

// (parent, name) of a relative path: the text before and after the last "/"; ("", path) without.
std::pair<std::string_view, std::string_view> split(std::string_view path);

// The one place where a relative path is made from a folder and a name, from the disk or from
// Drive: `folder` + "/" + `name` ("" as folder gives the name alone). Refuses, as
// Error::LocalFile, a name that is empty, "." or "..", or holds "/" or NUL, so that no name can
// leave its folder, and one longer than kMaxName bytes, which no file on this computer can have.
Result<std::string> join(std::string_view folder, std::string_view name);
// The longest file name, in bytes, the file systems of this computer take.
inline constexpr std::size_t kMaxName = 255;

// Whether the bytes are valid UTF-8 (names that are not are never synced).
bool valid_utf8(std::string_view text);

// A text made safe as (part of) a file name in the work folder: ASCII letters, digits, "-" and "_"
// stay, every other byte becomes "%" and two upper-case hex digits. Service ids and versions
// become file names only through this.
std::string escape_name(std::string_view text);
// The inverse of escape_name; none for text it cannot have made.
std::optional<std::string> unescape_name(std::string_view name);

// The names of the walked entries directly in `folder`, junk names (names::is_junk) left out.
std::set<std::string> direct_children(const Walked& walked, std::string_view folder);
// The names of the rows directly in `folder`, without a junk filter.
std::set<std::string> direct_children_indexed(const std::vector<Indexed>& rows,
                                              std::string_view folder);

// Error::LocalFile "<path> is in the way": something at `path` that the engine must not replace.
Error in_the_way(std::string_view path);
// Checks that every "/"-separated component of a relative path is a name join() accepts.
// Errors: LocalFile.
Result<> check_path(std::string_view path);

}  // namespace sync_core::mirror
