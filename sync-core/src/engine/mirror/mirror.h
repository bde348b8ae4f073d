// The folder mirror of one workspace: the workspace folder on disk, the index of what every local
// path was at the last sync (table local_files), the local scan that turns differences into queued
// operations, downloads into place, and the mirror's set-up and tidying. This is the face: what
// the application calls and the engine's operations with their contracts. What only the steps
// share is in the steps' own headers: setup.h, walk.h, scan.h, place.h, write.h, aside.h,
// send.h, notices.h, steering.h for what steers the passes, and index.h for the index.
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
#include "sync-core/src/engine/mirror/index.h"
#include "sync-core/src/engine/mirror/steering.h"
#include "sync-core/src/engine/mirror/to_place.h"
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
inline constexpr std::string_view kWorkFolder = fs::kWorkFolder;

// The three roots with their top folders, in the order the scan walks them.
inline constexpr std::pair<std::string_view, std::string_view> kTopFolders[] = {
    {kRootMine, kMyDrive}, {kRootCompany, kCompanyDrive}, {kRootShared, kSharedWithMe}};

// The result of one pass or of the first download. Steps only ever append.
struct Report {
  std::vector<std::string> conflicts;  // local versions kept as conflict copies
  std::vector<std::string> notices;    // items kept off Drive or set aside
  std::vector<std::string> problems;   // "<relative path>: <error text>"
  std::optional<std::string> offline;  // "signed out" or "offline: <cause>" that stopped the pass
  // The feed had more than one pass reads (sync::kPagesPerPull, Mirror::kFeedTime): the next pass
  // goes on from where this one stopped, and is due at once.
  bool feed_left = false;
  // Something found here waits for a later pass to go to Drive: a file still being written, or a
  // delete held back while something is.
  bool held_back = false;
};

// The steps' own types, declared in walk.h and aside.h.
class Walked;
struct WalkNotes;
struct Leaving;

// Hides the work folder; on this system its leading dot already does.
void hide(std::string_view path);
// The step run for a workspace's folder when the workspace is disconnected: nothing on disk or in
// the database changes, and it cannot fail. Any thread.
void release(std::string_view workspace);

// The folder mirror of one workspace. Lives on the workspace's runner thread and takes no locks;
// it holds an exclusive lock on the workspace folder for its whole life, so that no second engine
// works on the same folder. Paths are relative to the workspace folder unless named absolute.
class Mirror {
 public:
  // How long a file must stay unmodified before the scan takes it.
  static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(1);
  // How long a pass reads the feed, placing each page, before it goes on to send what waits here;
  // the next pass reads on.
  static constexpr std::chrono::nanoseconds kFeedTime = std::chrono::seconds(60);

  // Prepares the workspace folder and the state database when a runner starts (Mirror::new):
  // makes the work folder, takes the folder's lock, indexes the three top folders when they have
  // no row, empties `refused`, drops index rows of local ids nothing resolves, keeps (as conflict
  // copies or in "Not in Drive", told with the next pass's report) or drops files a stopped engine
  // left taken off their paths in the work folder, deletes staged files whose item no longer
  // waits to be placed, removes an empty "Not in Drive" and writes the default choice of roots
  // once per database. Takes over `sync`; `base` is the web-app address (trailing "/" removed);
  // `fs` and `clock` outlive the mirror. On a failure `sync` is dropped.
  // Errors: LocalFile (the folder cannot be made or listed, a stale file cannot be deleted, or
  // another engine holds the folder), LocalStore.
  static Result<Mirror> create(sync::Sync sync, std::string root, std::string_view base,
                               fs::FileSystem& fs, base::Clock& clock);

  Mirror(Mirror&&) noexcept = default;
  Mirror& operator=(Mirror&&) noexcept = default;
  ~Mirror();

  sync::Sync& sync() { return sync_; }
  // Grows with what a pass or start did that the next try need not do again (sync::Sync::progress):
  // a try that failed after it grew was not in vain.
  std::uint64_t progress() const { return sync_.progress; }
  store::Store& store() { return sync_.store; }
  const std::string& root() const { return root_; }
  const std::string& base() const { return base_; }
  fs::FileSystem& disk() { return *fs_; }
  base::Clock& clock() { return *clock_; }
  // Opens a queued file (an absolute path) for sending, through the mirror's file system: the
  // `open` that the flush is given. Errors: LocalFile.
  Result<sync::LocalFile> open_local(const std::string& path);

  // --- the disk (walk.cc) ---------------------------------------------------------------------
  // The workspace folder joined with `path`.
  std::string abs(std::string_view path) const;
  // What `path` is now; none when it does not exist, is a symbolic link or a special file.
  // Errors: LocalFile.
  Result<std::optional<Entry>> stat(std::string_view path);
  // Appends the content of the folder `path`, depth first, each folder after its content. Appends
  // nothing when `path` is not a folder (a link to one included). A name that is not UTF-8, an
  // entry that is a link or a special file, and a folder already on the way down (a mount loop)
  // are left out. A folder below `path` that cannot be listed, or whose entries cannot be read, is
  // left out with everything in it. Errors: LocalFile when `path` itself cannot be listed or its
  // entries cannot be read.
  Result<> walk(std::string_view path, Walked& into);
  Result<std::set<std::string>> refused_paths();

  // --- the index (index.cc) --------------------------------------------------------------------
  // The workspace's index (its Store's table local_files).
  Index local_index() { return Index(sync_.store); }
  // Index::write.
  Result<> index(std::string_view id, std::string_view path, const Entry& entry,
                 const std::optional<std::string>& version);
  // Drops the row at `path` and every row under it (Index::drop_subtree).
  Result<> unindex(std::string_view path);
  // Moves the row at `from` and every row under it to lie at and under `to`. A rename changes a
  // file's ctime: the row at `to` takes the file's new one when its size and mtime still match.
  Result<> reindex_subtree(std::string_view from, std::string_view to);
  // Index::by_id and Index::at.
  Result<std::optional<Indexed>> indexed(std::string_view id);
  Result<std::optional<Indexed>> indexed_at(std::string_view path);

  // --- the local scan (scan.cc) ----------------------------------------------------------------
  // Walks the three top folders and queues one operation for every difference from the index
  // (creates, saves, moves, deletes), bringing the index up to date. Files modified less than
  // kSettle ago are left for a later pass; one not indexed at its path keeps back the deletes of
  // the vanished files it could be paired with as a move (same name or same folder), and while an
  // entry vanished during the walk no delete is queued. A missing workspace folder, or a missing
  // top folder that still has indexed content, ends the scan with LocalFile before anything is
  // queued: it never reads as "everything deleted". A sub-folder that cannot be read is left as it
  // is in the index (nothing under it is deleted) and special files are left out; each is a line in
  // report.problems the first time a scan meets it (said again only after a scan that did not meet
  // it). A file whose size, mtime or ctime changed is saved. A new entry straight inside "Shared
  // with me" that pairs with a vanished row is that item, never its delete: its rename is queued
  // when it is shown there and the user may edit it; otherwise its rows follow it and it waits in
  // to_place, to go back where Drive has it, with a notice in report.notices. The scan's writes to
  // the queue and the index go in one transaction (a savepoint within a caller's). Errors:
  // LocalFile, LocalStore;
  // nothing of the scan's writes stays.
  Result<> scan(std::string_view when, Report& report);
  // Adds `problem` to report.problems unless it was said before in this mirror's life: what
  // cannot change until Drive does is told once, not at every pass.
  void say_once(Report& report, std::string problem);
  // Whether the create at the relative `path` was refused with the notice `message` before this
  // start (so that a refusal met again at every start is told once).
  bool refused_before(std::string_view path, std::string_view message) const {
    const auto found = refused_before_.find(path);
    return found != refused_before_.end() && found->second == message;
  }

  // --- downloads and link files (write.cc) -------------------------------------------------------
  // Puts Drive's version of `item` at `path` through the work folder and records it in the index
  // with `version`. A file is downloaded into a partial file that survives interruptions (signed
  // out, offline, disk full) and resumes with a byte range; it is placed only when its size, and
  // its content hash when Drive gives one, match. A native document becomes its link file. Staged
  // files go through the work folder as held open (made again when missing; a link in its place
  // is LocalFile ".velmora is in the way"). A file at `path` that already holds exactly Drive's
  // content (its SHA-256, or the very link file) and that no other item's row claims (but the
  // row of a file made here whose create has not gone out, which is then dropped) is indexed
  // as it stands, with nothing downloaded. A file at `path` whose content Drive does not have
  // (unindexed, or changed since this item's row) is first kept beside it as a conflict copy,
  // named in `report.conflicts`; this item's file as indexed is replaced only as checked again
  // once moved off its path, a save made meanwhile being kept beside the same way; a folder or
  // another item's entry there is LocalFile "<path> is in the way" and stays untouched.
  // Errors: Drive's (SignedOut, Offline, ...), LocalFile, LocalStore.
  Result<> write(const store::Known& item, std::string_view path,
                 const std::optional<std::string>& version, Report& report);
  // Whether the file at `path` is `id`'s local copy as the index recorded it, with no save or
  // move of it queued: Drive has exactly that content, so replacing it loses nothing. False when
  // nothing, a link or a folder stands there. Errors: LocalFile, LocalStore.
  Result<bool> holds_drives_version(std::string_view path, std::string_view id);

  // --- sending (send.cc) ----------------------------------------------------------------------
  // Sends the pending queue (Sync::flush, files opened through open_local) and brings the disk,
  // the index and `report` in line with what Drive made of each change (docs/engine.md, "The
  // pass"): conflict copies in report.conflicts, refusals as notices, and an upload overtaken by a
  // version made elsewhere indexed at kOvertakenVersion with Drive's placed. A local version takes
  // its conflict copy's name only where nothing stands or Drive's copy as placing put it; else it
  // is LocalFile, or a problem line while the copy's folder has no local folder yet.
  // report.offline becomes the flush's stop text (none when it went through). Each outcome's
  // database side commits with its row's leaving the queue; what its disk side leaves undone the
  // next pass does (docs/engine.md, "The crash rule"). Errors: the flush's, LocalFile, LocalStore,
  // and placing's; the outcomes after a failed one wait for the next pass. Blocks on the disk and
  // the service; the workspace's runner thread only.
  Result<> send(Report& report);
  // The index row of `from` takes the id `to` and the version, dropping any row `to` already had.
  // Errors: LocalStore.
  Result<> rename_id(std::string_view from, std::string_view to,
                     const std::optional<std::string>& version);

  // --- one pass (pass.cc) ---------------------------------------------------------------------
  // One sync pass: the local side (top folders made again, the scan, labelling saves `when`,
  // strays), the feed read with each page placed (to its end, or for kFeedTime or
  // sync::kPagesPerPull pages, leaving report.feed_left for the next pass), then the queue sent;
  // the steps in order are in docs/engine.md, "The pass". Signed out or offline, met by the feed or
  // placing, sets report.offline and leaves the queue unsent; what was committed stays, and a pass
  // that ends early leaves the rest to the next. Errors: whatever stops the pass (the scan's, the
  // database's, the feed's other than offline, the disk's); its report is then lost. Blocks on the
  // disk and the service; the workspace's runner thread only.
  Result<Report> round_inner(std::string_view when);
  // round_inner, then settle_shared whatever it gave.
  Result<Report> round(std::string_view when);

  // --- set-up and tidying (setup.cc) -----------------------------------------------------------
  // Removes "Not in Drive" when it is empty; never fails.
  void settle_shared();
  // The ids of the chosen roots and folders, in id order. Errors: LocalStore.
  Result<std::vector<ItemId>> chosen();
  // The top folders synced on this computer: those whose root, or a folder inside, is chosen.
  // Errors: LocalStore.
  Result<std::set<std::string>> synced_tops();
  // The texts of what is kept off Drive: refused items first, then each entry of "Not in Drive".
  // Errors: LocalStore, LocalFile (an entry cannot be read).
  Result<std::vector<std::string>> not_in_drive();

  // --- setting aside and lost access (aside.cc) ------------------------------------------------
  // Moves `path` into "Not in Drive" under `name`, or the first free numbered variant of it, never
  // replacing anything there, and re-points queued operations under `path`; returns the name it
  // got. Index rows stay where they are: the caller drops them. Errors: LocalFile (no free name
  // included; a folder above `path` that is a link), LocalStore.
  Result<std::string> keep_aside(std::string_view path, std::string_view name);
  // Removes the local copy at `path` (a file or a folder tree) only as far as the index vouches
  // that Drive has it: a folder whose row is a folder is emptied entry by entry, a file goes when
  // its row is a Drive item's with its size and mtime and no save or move of it is queued, and
  // is still that file (inode, size, mtime) once moved into the work folder to be dropped.
  // Everything else (files changed or made here, links, folders the index never saw) is kept
  // aside in "Not in Drive", each with aside_notice. A Drive item whose copy is kept aside while
  // Drive still has it in a synced folder (moved out there first) has its queued operations
  // dropped and waits in to_place, to come back where Drive has it. The rows of the subtree are
  // dropped. Nothing at `path` is no failure; a folder above `path` that is a link is LocalFile,
  // and nothing is touched. Errors: LocalFile, LocalStore; on a failure the rows stay.
  Result<> remove_indexed(std::string_view path, std::string_view reason, Report& report);
  // Items made here inside folders that are going away. For every queued create whose absolute
  // path begins with one of `prefixes` (absolute folder paths ending in "/"): a file is kept aside
  // with aside_notice(name, reason, new name); then the create leaves the queue and the item's own
  // row is dropped (a folder made here stays on disk, unindexed: it goes with the folder it lies
  // in, while the files inside it are kept aside one by one). Errors: LocalFile, LocalStore; the
  // creates handled before stay handled.
  Result<> keep_made_under(const std::vector<std::string>& prefixes, std::string_view reason,
                           Report& report);
  // When a save or a move of `id` is queued, its local copy holds changes Drive does not have: it
  // is kept aside first, with changes_notice(name, reason, new name), and unindexed with
  // everything under it; then every queued operation of it and of what lay under it is dropped,
  // creates made inside it included (they stay with it in "Not in Drive"). Without such a change
  // only the queued operations of `id` are dropped. Returns whether a Drive item that had been
  // moved into it here now waits in to_place, to come back where Drive has it. Errors: LocalFile
  // (the queue then stays as it was), LocalStore.
  Result<bool> keep_local_changes(std::string_view id, std::string_view reason, Report& report);
  // What let_go leaves for its caller.
  struct Left {
    bool removal_failed = false;  // a removal failed and was noted as a problem; its row stays
    bool placing_again = false;   // an item kept aside with a folder waits in to_place
  };
  // The items `ids` leave this computer (deleted in Drive, or lost): local changes to them are
  // kept aside (keep_local_changes, why.changed), items made here inside them too
  // (keep_made_under, why.inside), then their local copies are removed with remove_indexed (a
  // folder's leftovers told with why.inside, a file's with why.file). Ids without an index row are
  // passed over. A removal that fails (LocalFile) ends the call when why.stop_on_failure, leaving
  // the items not yet handled their copies and rows; otherwise it is the problem
  // "<path>: <error>" and the row stays. Errors: LocalFile, LocalStore.
  Result<Left> let_go(const std::vector<ItemId>& ids, const Leaving& why, Report& report);
  // The items `ids` are lost (gone from Drive for this user): let_go with kLostAccess.
  Result<> access_lost(const std::vector<ItemId>& ids, Report& report);

  // --- placing (place.cc) ----------------------------------------------------------------------
  // Where `id` lies on disk: its top folder for a root, else its parent's path, "/" and its local
  // name (names::to_local). None when a folder above it is not in the state database or the root
  // is unknown. Errors: LocalFile when a name cannot be a file name here or the folders above go
  // round in a loop or deeper than kMaxDepth (service data that would escape or hang), LocalStore.
  Result<std::optional<std::string>> path_of(std::string_view id);
  // Whether `id` or a folder above it is chosen. Errors: as path_of.
  Result<bool> synced(std::string_view id);
  // Places every item waiting in to_place, shallowest first; with `list` set, the item is read
  // again from Drive first (lost ones go through access_lost) and a synced folder's content is
  // listed and placed too. An item whose move or delete, or that of a folder above it, is queued
  // stays waiting untouched until the queue has been sent; so does one whose copy, or a folder
  // above its path, the index holds while the disk no longer has it, until the next scan has
  // taken that delete or move. An item parked in "Shared with me"
  // whose folder in Drive the user can reach (Drive answers for it) is not placed there: the
  // listing of a folder above, still to come, places it. Signed out or offline sets report.offline
  // and stops, leaving the rest waiting; an item that, asked again after a "not found", Drive no
  // longer has leaves the list as a lost item; any other failure of one item, a "not found" of an
  // item Drive still has included, is the problem "<path or id>: <error>" (once per report) and
  // the item waits for the next call. Errors: LocalStore (reading or deleting to_place rows).
  Result<> place_waiting(Report& report);
  // Brings one item's Drive state onto the disk: while a move or delete of it or of a folder above
  // it is queued, nothing but noting it in to_place, so that it is placed once that is sent; an
  // item outside every chosen folder loses its local copy (remove_indexed) unless its save is
  // queued; a local copy elsewhere is moved (move_on_disk); a folder is made and indexed; a file or
  // document is written (write) unless its save is queued or the index already has this version
  // at this path. A folder where another Drive item's row or a file stands, or an item whose
  // synced folder has no local copy of its own at the folder's path, is LocalFile "<path> is in
  // the way"; but a copy of a Drive item that Drive has elsewhere goes to the work folder while
  // the folder is made, and is placed at once. Errors: Drive's, LocalFile, LocalStore.
  Result<> place(const store::Known& item, Report& report);
  // Places a chosen root or folder and its whole tree (a root's top folder is made). Errors: as
  // fetch_tree.
  Result<> fetch_chosen(const ItemId& id, Report& report);
  // Lists `folder` from Drive, hands the children Drive no longer lists to access_lost and places
  // every child, depth first. A child that cannot be placed (a name in the way, a bad name, a
  // download Drive cannot find of an item it still has) is a problem line and waits in to_place;
  // the rest goes on. A folder Drive no longer lets the user
  // list (NotFound, ReadOnly) is lost with its stored subtree. A folder listed twice on the way
  // down is not listed again. Errors: Drive's (SignedOut, Offline, ...), LocalFile, LocalStore.
  Result<> fetch_tree(const ItemId& folder, Report& report);
  // Marks `id` to be placed by the next place_waiting; `list` also reads it again and lists a
  // folder's content. A row's list flag only ever grows. Errors: LocalStore.
  Result<> place_again(std::string_view id, bool list = false);
  // Called before a folder is made or a local copy removed at `path`; nothing to do on this
  // system. Never fails.
  Result<> open_for(std::string_view path);
  // Moves the local copy indexed as `row` to `path`, with its index rows and queued paths. Another
  // Drive item's copy in the way that is itself moving elsewhere goes aside into the work folder
  // and is placed again at once; an unindexed folder there takes the moved folder's entries in
  // (merge_folder); anything else there is LocalFile "<path> is in the way" and nothing moves.
  // Never replaces anything. Errors: LocalFile, LocalStore, and place's for the item set aside.
  Result<> move_on_disk(const Indexed& row, std::string_view path, Report& report);

  // --- the first download (start.cc) -----------------------------------------------------------
  // True until the first full download has finished. Errors: LocalStore.
  Result<bool> needs_start();
  // The first full download: stores the feed's anchor, then lists and places every chosen root and
  // folder whole; items a feed page removed meanwhile (a start run again) lose their local copies
  // as lost items. Records that it finished only when everything was listed. Errors: Drive's
  // (SignedOut, Offline, ...), LocalFile, LocalStore; "started" then stays unset.
  Result<Report> start();

  // How deep placing follows folders above an item, or items moved aside for one another.
  static constexpr int kMaxDepth = 256;

 private:
  friend class Scanner;
  friend class Pass;
  friend class Aside;
  friend class SetUp;
  friend class Writer;
  friend class Placer;

  Mirror(sync::Sync sync, std::string root, std::string base, fs::FileSystem& fs,
         base::Clock& clock)
      : sync_(std::move(sync)),
        root_(std::move(root)),
        base_(std::move(base)),
        fs_(&fs),
        clock_(&clock) {}

  sync::Sync sync_;
  std::string root_;
  std::string base_;
  fs::FileSystem* fs_;
  base::Clock* clock_;
  // The work folder, held open and locked: staged files go through it, never through its path.
  std::unique_ptr<fs::Folder> work_;
  // What steers the passes (steering.h).
  Steering steering_;
  // Files the last placing could not compare with Drive's content, which it tries again: until
  // then the scan leaves them be, as taking one for a new file would send Drive's content twice.
  std::set<std::string, std::less<>> unsure_;
  // The problems the last scan met, and those said once (say_once): neither is said again.
  std::set<std::string> scan_problems_;
  std::set<std::string> said_;
  // What set-up kept of files a stopped engine left in the work folder, told with the next pass.
  Report told_at_start_;
  // The notices of creates Drive refused before this start, by path: set-up empties the table so
  // that they are tried again, and one refused again for the same reason is not told again.
  std::map<std::string, std::string, std::less<>> refused_before_;
  // Placing's writes grouped into fewer transactions; after sync_, so it ends first.
  Batch batch_;
  // The work folder's names while placing runs grouped (Writer::work_names).
  std::optional<std::set<std::string, std::less<>>> work_names_;
};

}  // namespace sync_core::mirror

namespace sync_core {
using mirror::Mirror;
}  // namespace sync_core
