// The folder mirror of one workspace: the workspace folder on disk, the index of what every local
// path was at the last sync (table local_files), the local scan that turns differences into queued
// operations, downloads into place, and the mirror's set-up and tidying.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "sync-core/src/engine/fs.h"
#include "sync-core/src/engine/sync/sync.h"
#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

namespace sync_core::mirror {

// The fixed names in a workspace folder.
inline constexpr std::string_view kMyDrive = "My drive";
inline constexpr std::string_view kCompanyDrive = "Company drive";
inline constexpr std::string_view kSharedWithMe = "Shared with me";
inline constexpr std::string_view kNotInDrive = "Not in Drive";
inline constexpr std::string_view kWorkFolder = ".velmora";

// The three roots with their top folders, in the order the scan walks them.
inline constexpr std::pair<std::string_view, std::string_view> kTopFolders[] = {
    {kRootMine, kMyDrive}, {kRootCompany, kCompanyDrive}, {kRootShared, kSharedWithMe}};

// What a path is on disk now. A missing path and a symbolic link have no Entry.
struct Entry {
  std::int64_t size = 0;   // bytes
  std::int64_t mtime = 0;  // last write, nanoseconds since 1970 (0 before, INT64_MAX past range)
  bool folder = false;
  bool operator==(const Entry&) const = default;
};

// One row of the index, local_files.
struct Indexed {
  ItemId id;
  std::string path;  // relative, "/"-separated, at the last sync
  bool folder = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> version;  // the content version on disk; none for creates and tops
  bool operator==(const Indexed&) const = default;
};

// The result of one pass or of the first download. Steps only ever append.
struct Report {
  std::vector<std::string> conflicts;  // local versions kept as conflict copies
  std::vector<std::string> notices;    // items kept off Drive or set aside
  std::vector<std::string> problems;   // "<relative path>: <error text>"
  std::optional<std::string> offline;  // "signed out" or "offline: <cause>" that stopped the pass
};

// (relative path, what it is), as Mirror::walk lists it.
using Walked = std::vector<std::pair<std::string, Entry>>;

// (parent, name) of a relative path: the text before and after the last "/"; ("", path) without.
std::pair<std::string_view, std::string_view> split(std::string_view path);

// The one place where a relative path is made from a folder and a name, from the disk or from
// Drive: `folder` + "/" + `name` ("" as folder gives the name alone). Refuses, as
// Error::LocalFile, a name that is empty, "." or "..", or holds "/" or NUL, so that no name can
// leave its folder.
Result<std::string> join(std::string_view folder, std::string_view name);

// Whether the bytes are valid UTF-8 (names that are not are never synced).
bool valid_utf8(std::string_view text);

// A text made safe as (part of) a file name in the work folder: ASCII letters, digits, "-" and "_"
// stay, every other byte becomes "%" and two upper-case hex digits. Service ids and versions
// become file names only through this.
std::string escape_name(std::string_view text);
// The inverse of escape_name; none for text it cannot have made.
std::optional<std::string> unescape_name(std::string_view name);

// An index row read by column name ("id", "path", "folder", "size", "mtime", "version").
Result<Indexed> row_to_indexed(const store::Statement& row);

// The names of the walked entries directly in `folder`, junk names (names::is_junk) left out.
std::set<std::string> direct_children(const Walked& walked, std::string_view folder);
// The names of the rows directly in `folder`, without a junk filter.
std::set<std::string> direct_children_indexed(const std::vector<Indexed>& rows,
                                              std::string_view folder);

// The rows one scan may pair a new path with, and the counts that tell whether a pairing is the
// only one possible in both directions.
struct MoveCandidates {
  std::vector<Indexed> vanished;  // rows not on disk any more, in read order; matched ones removed
  const std::vector<Indexed>* all = nullptr;  // the whole index as read
  const Walked* walked = nullptr;
  // Walked entries without an index row at their path: files by (size, mtime), folders by path.
  std::map<std::pair<std::int64_t, std::int64_t>, int> new_files;
  std::vector<std::string> new_folders;

  // The child names (direct_children) of a walked folder, built for all folders at first use.
  const std::set<std::string>& walked_children(std::string_view folder) const;

 private:
  mutable std::optional<std::map<std::string, std::set<std::string>, std::less<>>> children_;
};

// Whether the new `path` is a vanished row moved there; its position in `vanished`, or none.
// A pairing stands only when it is unambiguous (one vanished candidate, and no other new path that
// would pair with it the same way) and the name or the parent agrees; anything else is left to a
// delete and a create, which never loses content. A file pairs by equal size and mtime; a folder
// by name (moved anywhere), or, within its parent, by equal child names, or, both empty, alone.
std::optional<std::size_t> moved_from(const MoveCandidates& candidates, std::string_view path,
                                      const Entry& entry);

// The content of a native document's link file: one compact JSON object with "app", "id", "kind"
// and "url" in that order, then a line feed.
std::string link_file(std::string_view base, const store::Known& item);

// The name of an item's partial download in the work folder: its escaped id, ".", and its escaped
// content version or "current".
std::string partial_name(const store::Known& item);

// The short local-time label of a moment: day of the month, English month abbreviation, hour and
// minutes ("7 Mar 09.05"), as conflict copies carry it.
std::string when_label(base::Clock::Wall when);

// Hides the work folder; on this system its leading dot already does.
void hide(std::string_view path);
// The step run for a workspace's folder when the workspace is disconnected: nothing on disk or in
// the database changes, and it cannot fail. Any thread.
void release(std::string_view workspace);

// --- what sending tells the user (notices.cc) -------------------------------------------------
// The texts take an Error's display text, as Outcome::Failed carries it.

// A reason as a sentence of its own: "read only" becomes "You can only read this, so your change
// stayed on this computer.", a refusal its message, anything else stays as it is.
std::string in_words(std::string_view error);
// A reason to put after a colon: "read only" becomes "you can only read it.", anything else loses
// a leading "refused: " and its trailing dots and ends in exactly one ".".
std::string why(std::string_view error);
// The notice for an item made here (at the relative `path`) that Drive refused.
std::string refused_message(std::string_view path, std::string_view error);
// The notice for an entry dropped straight into "Shared with me" and moved to "Not in Drive",
// where it is called `name`.
std::string moved_message(std::string_view name);

// The folder mirror of one workspace. Lives on the workspace's runner thread and takes no locks;
// it holds an exclusive lock on the workspace folder for its whole life, so that no second engine
// works on the same folder. Paths are relative to the workspace folder unless named absolute.
class Mirror {
 public:
  // How long a file must stay unmodified before the scan takes it.
  static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(1);

  // Prepares the workspace folder and the state database when a runner starts (Mirror::new):
  // makes the work folder, takes the folder's lock, indexes the three top folders when they have
  // no row, empties `refused`, drops index rows of local ids nothing resolves, deletes staged files
  // whose item no longer waits to be placed, removes an empty "Not in Drive" and writes the default
  // choice of roots once per database. Takes over `sync`; `base` is the web-app address (trailing
  // "/" removed); `fs` and `clock` outlive the mirror. On a failure `sync` is dropped.
  // Errors: LocalFile (the folder cannot be made or listed, a stale file cannot be deleted, or
  // another engine holds the folder), LocalStore.
  static Result<Mirror> create(sync::Sync sync, std::string root, std::string_view base,
                               fs::FileSystem& fs, base::Clock& clock);

  Mirror(Mirror&&) noexcept = default;
  Mirror& operator=(Mirror&&) noexcept = default;
  ~Mirror();

  sync::Sync& sync() { return sync_; }
  store::Store& store() { return sync_.store; }
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  fs::FileSystem& disk() { return *fs_; }
  base::Clock& clock() { return *clock_; }
  // Opens a queued file (an absolute path) for sending, through the mirror's file system: the
  // `open` that the flush is given. Errors: LocalFile.
  Result<sync::LocalFile> open_local(const std::string& path);

  // --- the index and the disk (index.cc) -------------------------------------------------------
  // The workspace folder joined with `path`.
  std::string abs(std::string_view path) const;
  // What `path` is now; none when it does not exist or is a symbolic link. Errors: LocalFile.
  Result<std::optional<Entry>> stat(std::string_view path);
  // Appends the content of the folder `path`, depth first, each folder after its content. Appends
  // nothing when `path` is not a folder (a link to one included). A name that is not UTF-8, an
  // entry that is a link, and a folder already on the way down (a mount loop) are left out.
  // Errors: LocalFile when a folder cannot be listed or an entry's metadata cannot be read.
  Result<> walk(std::string_view path, Walked& into);
  // Writes the row of `id` at `path`, taking the path over from any other item's row.
  Result<> index(std::string_view id, std::string_view path, const Entry& entry,
                 const std::optional<std::string>& version);
  // Drops the row at `path` and every row under it.
  Result<> unindex(std::string_view path);
  // Moves the row at `from` and every row under it to lie at and under `to`.
  Result<> reindex_subtree(std::string_view from, std::string_view to);
  Result<std::optional<Indexed>> indexed(std::string_view id);
  Result<std::optional<Indexed>> indexed_at(std::string_view path);
  Result<std::set<std::string>> refused_paths();

  // --- the local scan (scan.cc) ----------------------------------------------------------------
  // Walks the three top folders and queues one operation for every difference from the index
  // (creates, saves, moves, deletes), bringing the index up to date. Files modified less than
  // kSettle ago are left for a later pass, and while any is, or an entry vanished during the walk,
  // no delete is queued. A missing workspace folder, or a missing top folder that still has
  // indexed content, ends the scan with LocalFile before anything is queued: it never reads as
  // "everything deleted". Errors: LocalFile, LocalStore; what was written before stays.
  Result<> scan(std::string_view when);

  // --- downloads and link files (write.cc) -------------------------------------------------------
  // Puts Drive's version of `item` at `path` through the work folder and records it in the index
  // with `version`. A file is downloaded into a partial file that survives interruptions (signed
  // out, offline, disk full) and resumes with a byte range; it is placed only when its size, and
  // its content hash when Drive gives one, match. A native document becomes its link file. A file
  // at `path` whose content Drive does not have (unindexed, or changed since this item's row) is
  // first kept beside it as a conflict copy, named in `report.conflicts`; a folder or another
  // item's entry there is LocalFile "<path> is in the way" and stays untouched.
  // Errors: Drive's (SignedOut, Offline, ...), LocalFile, LocalStore.
  Result<> write(const store::Known& item, std::string_view path,
                 const std::optional<std::string>& version, Report& report);

  // --- sending (send.cc) -------------------------------------------------------------------------
  // Sends the pending queue (Sync::flush, files opened through open_local) and brings the disk, the
  // index and `report` in line with what Drive made of each change: Drive ids and versions in the
  // index, conflict copies beside Drive's version (in report.conflicts), refused creates listed in
  // `refused`, refused saves kept aside in "Not in Drive" with Drive's version placed back, refused
  // moves moved back, refused deletes placed again, each refusal with a notice. report.offline
  // becomes the flush's stop text (none when it went through). The database side of every outcome
  // commits with its row's leaving the queue; what the disk side still has to do is written so
  // that the next pass does it when this call ends early (the item waits in `to_place`, a refused
  // save's row no longer matches its file). Errors: the flush's, LocalFile, LocalStore, and what
  // placing gives; outcomes after a failed one are then left to the next pass.
  Result<> send(Report& report);
  // The index row of `from` takes the id `to` and the version, dropping any row `to` already had.
  // Errors: LocalStore.
  Result<> rename_id(std::string_view from, std::string_view to,
                     const std::optional<std::string>& version);

  // --- one pass (pass.cc) --------------------------------------------------------------------------
  // One sync pass, in this order: strays directly in "Shared with me" kept aside with a notice,
  // the local scan (labelling saves `when`), the feed pulled and each applied page placed with the
  // items Drive deleted taken off the disk (local changes to them kept aside first), and, unless
  // the feed or placing found Drive unreachable or the session signed out (report.offline), the
  // queue sent. A pass whose feed pages were committed but not placed (the "placing pending"
  // mark) makes this one place everything chosen again. Errors: whatever stops the pass (the
  // scan's, the database's, the feed's other than offline, the disk's); its report is then lost.
  Result<Report> round_inner(std::string_view when);
  // round_inner, then settle_shared whatever it gave.
  Result<Report> round(std::string_view when);

  // --- set-up and tidying (setup.cc) -----------------------------------------------------------
  // Removes "Not in Drive" when it is empty; never fails.
  void settle_shared();
  // The ids of the chosen roots and folders, in id order. Errors: LocalStore.
  Result<std::vector<ItemId>> chosen();
  // The texts of what is kept off Drive: refused items first, then each entry of "Not in Drive".
  // Errors: LocalStore, LocalFile (an entry cannot be read).
  Result<std::vector<std::string>> not_in_drive();

  // --- setting aside (aside.cc) ----------------------------------------------------------------
  // Moves `path` into "Not in Drive" under `name`, or the first free numbered variant of it, never
  // replacing anything there; returns the name it got. Errors: LocalFile (no free name included).
  Result<std::string> keep_aside(std::string_view path, std::string_view name);
  // Removes the local copy at `path` (a file or a folder tree) only as far as the index vouches
  // that Drive has it: a folder whose row is a folder is emptied entry by entry, a file goes when
  // its row has its size and mtime. Everything else (files changed or made here, links, folders
  // the index never saw) is kept aside in "Not in Drive", each with the notice "<name> isn’t in
  // Drive: <reason>. It’s in the Not in Drive folder as <new name>." The rows of the subtree are
  // dropped. Nothing at `path` is no failure. Errors: LocalFile, LocalStore.
  Result<> remove_indexed(std::string_view path, std::string_view reason, Report& report);


 private:
  friend class Scanner;

  Mirror(sync::Sync sync, std::string root, std::string base, fs::FileSystem& fs,
         base::Clock& clock)
      : sync_(std::move(sync)),
        root_(std::move(root)),
        base_(std::move(base)),
        fs_(&fs),
        clock_(&clock) {}

  Result<> walk_into(std::string_view path, Walked& into, std::vector<std::uint64_t>& above,
                     bool& vanished);
  Result<> set_up();
  Result<> clear_stale_partials();
  Result<std::string> download(const store::Known& item, std::string_view path);
  Result<> drop_other_partials(const store::Known& item, const std::string& keep);
  Result<> check_complete(const store::Known& item, const std::string& staged,
                          std::string_view path, std::uint64_t expected);
  Result<> make_parents(std::string_view path);
  enum class Standing : std::uint8_t { Ours, Others, Unknown };
  Result<Standing> standing(std::string_view path, std::string_view id, const fs::Stat& there);
  Result<> place_file(const std::string& staged, std::string_view path, std::string_view id,
                      Report& report);
  Result<> keep_beside(std::string_view path, Report& report);
  Result<> remove_entry(std::string_view path, const std::vector<Indexed>& rows,
                        std::string_view reason, Report& report);

  sync::Sync sync_;
  std::string root_;
  std::string base_;
  fs::FileSystem* fs_;
  base::Clock* clock_;
  std::unique_ptr<fs::Lock> lock_;
};

}  // namespace sync_core::mirror

namespace sync_core {
using mirror::Mirror;
}  // namespace sync_core
