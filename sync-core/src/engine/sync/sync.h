// sync: the service side of one workspace's engine. It sends the pending queue to Drive (flush) and
// brings Drive's changes into the state database (pull, look-again, listing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sync-core/src/client/remote.h"
#include "sync-core/src/state/queue.h"
#include "sync-core/src/state/store.h"

namespace sync_core::sync {

using store::Applied;
using store::Known;

// The resumable-upload ticket of the queued operation being sent.
struct Ticket {
  // Identifies the content and where it goes: "size:mtime:inode:ctime:destination", the times in
  // nanoseconds since 1970 (0 before). An upload resumes only while the file keeps all four.
  std::string fingerprint;
  std::optional<std::string> location;  // the unfinished upload's absolute address
  std::int64_t seq = 0;                 // the queue row being sent
  // A new file's name in Drive, recorded with the location as the name its upload was begun with.
  std::optional<std::string> begun_as = std::nullopt;
  // False for a small new file whose name was committed before its upload began: its address is
  // written with the outcomes held, not committed first, and after a crash that lost it the flush
  // finds what the upload made by that name.
  bool commit_location = true;
  bool operator==(const Ticket&) const = default;
};

// A local file opened for sending: its content, read forwards from the start, and what the open
// file's metadata says.
struct LocalFile {
  std::unique_ptr<remote::Reader> content;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last write
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;  // last change of the file's status
};

// Opens the file at a queued absolute path. A failure is Error::LocalFile with the file system's
// description.
using Open = std::function<Result<LocalFile>(const std::string& path)>;

struct Outcome;
// The caller's own database bookkeeping of one outcome (index rows, refused paths, items to place),
// run inside the transaction in which the outcome's row leaves the queue.
using Record = std::function<Result<>(const Outcome&)>;

// Which kind of queued operation an outcome is about.
enum class OpKind { Create, Save, Move, Delete };

namespace outcome {

// A queued create is done. `item` is the new item's row as stored; none when the name was junk
// and nothing was sent.
struct Created {
  ItemId local;  // "local:" and the row's seq
  std::optional<Known> item;
  // The upload went through, but by its answer Drive had a newer version of the file, made
  // elsewhere after it (a resumed upload's answer describes the item as it is now): the local file
  // holds an older version than `item` names.
  bool overtaken = false;
  bool operator==(const Created&) const = default;
};

// A queued save is done, in one of three forms.
struct Saved {
  // The new version went up over the item.
  struct Updated {
    Known item;
    bool operator==(const Updated&) const = default;
  };
  // Drive had a newer version: `theirs` is Drive's item as stored, `copy` the local version
  // uploaded beside it as a new item.
  struct Conflict {
    Known theirs;
    Known copy;
    bool operator==(const Conflict&) const = default;
  };
  // Drive no longer had the item: `old` (now removed from the database) was uploaded again as
  // `item`.
  struct Recreated {
    ItemId old;
    Known item;
    bool operator==(const Recreated&) const = default;
  };
  std::variant<Updated, Conflict, Recreated> form;
  // As for Created, about what this save uploaded: the new version, the item made again or the
  // conflict copy.
  bool overtaken = false;
  bool operator==(const Saved&) const = default;
};

// A queued move is done: the item's row after the move and the rename.
struct Moved {
  Known item;
  bool operator==(const Moved&) const = default;
};

// A queued delete is done. None: the item is gone from Drive. Some: it was kept, Drive's row as it
// is now: it changed in Drive since the delete was made; or it is a folder whose Drive copy holds
// what this computer did not have in it (what it had goes by its own delete); or it lies in a
// folder whose delete failed in the same flush.
struct Deleted {
  std::optional<Known> kept;
  bool operator==(const Deleted&) const = default;
};

// The operation failed and left the queue.
struct Failed {
  OpKind op;
  ItemId id;          // a create's local id, else the item's id as resolved
  std::string error;  // the failure's display text
  std::int64_t seq;
  bool operator==(const Failed&) const = default;
};

}  // namespace outcome

// What became of one queued operation. Written `Outcome::Created` and so on.
struct Outcome : std::variant<outcome::Created, outcome::Saved, outcome::Moved, outcome::Deleted,
                              outcome::Failed> {
  using variant::variant;
  using Created = outcome::Created;
  using Saved = outcome::Saved;
  using Moved = outcome::Moved;
  using Deleted = outcome::Deleted;
  using Failed = outcome::Failed;
};

// The result of one flush: an outcome per row handled, in that order, the display text of the
// failure that stopped it early ("signed out", "offline: " + cause), and every id the outcomes took
// out of the state database (a trashed folder goes with its whole stored subtree, which may hold
// items moved into it elsewhere whose local copies still lie outside it here).
struct Flushed {
  std::vector<Outcome> outcomes;
  std::optional<std::string> stop;
  std::vector<ItemId> removed;
  // The creates and saves left queued because their local file could not be read.
  struct Unread {
    std::int64_t seq;
    std::string path;   // as queued: absolute
    std::string error;  // the failure's display text
    bool operator==(const Unread&) const = default;
  };
  std::vector<Unread> unread;
};

// An item read again: its row as now stored, or every id removed because Drive no longer has it.
struct LookedAgain {
  struct Found {
    Known item;
    bool operator==(const Found&) const = default;
  };
  struct Gone {
    std::vector<ItemId> ids;
    bool operator==(const Gone&) const = default;
  };
  std::variant<Found, Gone> result;
  bool operator==(const LookedAgain&) const = default;
};

// Every feed request asks for this many changes.
inline constexpr std::uint32_t kPageSize = 500;

// Called by a pull with each page it applied, in order, before it reads the next one; its failure
// ends the pull with that error.
using OnPage = std::function<Result<>(const Applied&)>;
// Asked by a pull after each page it applied while the feed says there is more: true ends the
// pull there (the caller's own bound, such as the time it may take), leaving the rest to the next.
using Enough = std::function<bool()>;

// The most pages one pull reads: a feed that always says "more" (a broken service, or changes
// coming faster than pages are read) must not keep the pass from placing and sending. The next pull
// goes on from where this one stopped.
inline constexpr std::size_t kPagesPerPull = 1000;

// Tells a feed going round in a loop (a page saying "more" with an anchor read before) from one
// that is only long, keeping two anchors whatever the length: each anchor read is compared with
// one marked anchor, and the mark moves on to the anchor read after 1, 2, 4, 8… pages, so that a
// loop of any length is met within a few times its length. The anchor a pull starts from is the
// first mark, so a page handing it back ends the pull at once.
class FeedLoop {
 public:
  explicit FeedLoop(std::string start) : mark_(start), last_(std::move(start)) {}
  // Whether the page read next, which has `anchor`, comes round to an anchor read before.
  bool comes_round(const std::string& anchor);
  // The anchor of the last page that did not.
  const std::string& last() const { return last_; }

 private:
  std::string mark_;
  std::string last_;
  std::uint64_t span_ = 1;  // pages to read before the mark moves on
  std::uint64_t read_ = 0;  // pages read since it last moved
};

// The service side of one workspace, owned by its mirror and used only on its runner thread.
// Filled in by the runner in field order.
struct Sync {
  std::unique_ptr<remote::Remote> remote;
  std::string device;  // the computer's name in conflict-copy names
  store::Store store;
  bool windows = true;  // the Windows name rules apply
  // During a flush: the transaction holding the outcomes recorded since the last commit. It is
  // committed together with the next write that must be on disk before a request goes out (an
  // upload's address, a create's name), so that a burst of uploads costs one commit per file, and
  // a burst of small new files one commit per group of them (their names committed together).
  std::unique_ptr<store::Scope> held = nullptr;
  // Set by a pull that stopped at its bound while the feed said there was more to read.
  bool feed_left = false;
  // The loop check of the pull that stopped at its bound, carried on by the next pull when it
  // starts where that one stopped: a loop longer than one pull reads is still met.
  std::optional<FeedLoop> feed_loop = std::nullopt;
  // Counts what this engine did that a later try need not do again: feed pages applied, queued
  // changes done, files placed, download bytes kept. A try that failed after it grew was not in
  // vain.
  std::uint64_t progress = 0;

  // Sends the whole queue in order (parents made here before what goes into them) and returns
  // the outcome of every row handled. Each row leaves the queue in one transaction together with
  // what its outcome writes to the database, so a crash leaves it either queued as it was or done
  // with its bookkeeping. "signed out" and "offline: " (408 and 429 included) stop the flush, count
  // an attempt on the row and keep it and its upload ticket; a create or save whose local file
  // cannot be read (gone, unreadable, shorter than when it was opened) counts an attempt, keeps
  // the row and its ticket, and goes on with the next row (Flushed::unread); any other failure of
  // an operation becomes Outcome::Failed and drops the row. A failure of the database ends the
  // flush with that error, the row still queued. A folder's delete trashes it whole only when
  // everything Drive has below it is deleted in the same flush at the version this computer had.
  // Reads local files only through `open`. A save whose file holds the content Drive has (by size
  // and SHA-256 hash) sends nothing and is Saved::Updated with that version, also when Drive
  // answers "changed elsewhere" with it; when Drive no longer has the item, the file goes up again
  // as a new one (Saved::Recreated), as any save of an item Drive lost does. `record`, when given,
  // runs in each row's transaction after the flush's own writes; its failure rolls the row back
  // and ends the flush with that error.
  Result<Flushed> flush(const Open& open, const Record& record = {});

  // The ticket for sending `file` to `destination` for row `seq`: with the stored location when the
  // stored fingerprint is this one, else without. Error: the database's.
  Result<Ticket> ticket_for(std::int64_t seq, const LocalFile& file, std::string_view destination);
  // Forgets the stored row of `ticket`. Error: the database's.
  Result<> drop_ticket(const Ticket& ticket);
  // Records `location` as the upload address of `ticket`, and its `begun_as` with it when it has
  // one, committed in one transaction with what `held` holds (for a ticket that does not commit its
  // location, written into `held` only). Error: the database's, on which the upload stops before
  // its content is sent: an upload that went through unrecorded could not be told from a version
  // made elsewhere when its own recording fails too.
  Result<> keep_ticket(const Ticket& ticket, const std::string& location);
  // Runs `write` and commits it in one transaction with what `held` holds (its own without).
  // Error: the database's.
  Result<> commit_with(const std::function<Result<>()>& write);
  // Uploads `file` as a new item named `name` under `parent` (a root, a stored folder; an unknown
  // folder means the top of My drive), resuming and recording through `ticket`, which it reads as
  // the upload goes. Returns the row it is to be stored as, without storing it. ReadOnly for
  // "root:shared"; the service's errors.
  Result<Known> upload_new_under(const ItemId& parent, std::string_view name, LocalFile& file,
                                 const Ticket& ticket);

  // Reads the change feed from the stored anchor until the feed has no more, applying it page by
  // page, each page in one transaction with its anchor, and hands what each page changed to
  // `on_page` (when given) before the next page is read, so that no more than one page is held.
  // Returns the number of pages applied. It stops early, with `feed_left` set, after
  // kPagesPerPull pages or once `enough` (when given) says so after a page; the next pull goes on
  // from there. Without an anchor it only stores the feed's first anchor and applies nothing. A
  // lost anchor (StartOver) stores a fresh one and ends the pull with an empty Applied whose
  // `resync` is set. A page that says "more" with an anchor read before (FeedLoop) is service data
  // going round in a loop: it is not applied, and the pull ends there. A failure is returned also
  // after some pages were applied and handed over (they stay applied, and the next pull goes on
  // from the anchor of the last): the feed still has more. Before a page that changes anything is
  // applied, the "placing pending" mark is set (see placing_pending).
  Result<std::size_t> pull(const OnPage& on_page = {}, const Enough& enough = {});
  // Reads one item again and stores it where it is shown; Gone with every removed id when Drive no
  // longer has it. An id shaped like one of ours or like an unknown root is never asked for or
  // stored: Gone with nothing removed.
  Result<LookedAgain> look_again(const ItemId& id);
  // Lists a root or folder from Drive, stores every listed item under it, and removes the stored
  // children (with their subtrees) that Drive no longer lists. Returns (listed, forgotten).
  Result<std::pair<std::vector<Known>, std::vector<ItemId>>> list_and_forgotten(
      const ItemId& folder);
};

// Reorders the rows so that a create or move into a folder made here ("local:n") comes after the
// create of that folder (row n); everything else keeps its order.
std::vector<queue::Pending> parents_first(std::vector<queue::Pending> rows);

// An id from the service that must never be stored: "local:" ids and "root:" ids other than the
// three roots.
bool is_bad_id(std::string_view id);

// The "placing pending" mark: set by pull before it applies a page that changes something, and
// cleared by the pass once every applied page's items wait in `to_place`. A pass that finds it set
// places everything chosen again, so that a page applied by a pass that ended early is not lost.
Result<bool> placing_pending(store::Store& store);
Result<> clear_placing_pending(store::Store& store);

}  // namespace sync_core::sync
