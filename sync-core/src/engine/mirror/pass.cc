// One sync pass: the local side (strays, scan), then the remote side (feed pages placed, items
// deleted in Drive taken off the disk), then the queue sent.
#include <unordered_map>
#include <utility>

#include "sync-core/src/engine/mirror/aside.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/steering.h"
#include "sync-core/src/engine/mirror/to_place.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

Result<> place_and_list(store::Store& store, std::string_view id) {
  return ToPlace(store).add(id, true);
}

Result<> place_alone(store::Store& store, std::string_view id) { return ToPlace(store).add(id); }

constexpr std::string_view kTopMadeAgain =
    " was missing, so it was made again and what Drive has is put back in it. Nothing was deleted "
    "in Drive.";

bool stops_the_pass(const Error& error) {
  return error.kind() == Error::SignedOut || error.kind() == Error::Offline;
}

}  // namespace

class Pass {
 public:
  Pass(Mirror& mirror, Report& report)
      : mirror_(mirror), store_(mirror.store()), report_(report), steering_(mirror.steering_) {}

  Result<> run(std::string_view when) {
    steering_.removal_failed = false;
    steering_.placing_again = false;
    // A pass that ended after the feed's pages were committed and before their items waited to
    // be placed left this mark: everything chosen is placed again, so those changes are not lost.
    if (VM_TRY(sync::placing_pending(store_))) VM_TRY(place_everything_chosen());
    VM_TRY(tops_made_again());
    VM_TRY(mirror_.scan(when, report_));
    VM_TRY(strays());
    VM_TRY(sweep_left_over());
    const Result<std::size_t> pages = pull_and_place();
    // A failure of the feed, also after some pages, means Drive has changes not yet here.
    if (!pages && stops_the_pass(pages.error())) {
      report_.offline = pages.error().text();
      return {};
    }
    if (!pages) return std::unexpected(pages.error());
    if (*pages == 0)
      VM_TRY(mirror_.place_waiting(report_));
    else
      steering_.sweep_due = steering_.removal_failed;
    if (report_.offline) return {};
    if (VM_TRY(store_.delete_waiting())) steering_.sweep_due = true;
    VM_TRY(mirror_.send(report_));
    // What waited for a move or delete made here is placed now that Drive has it.
    if (steering_.held_back && !report_.offline) return mirror_.place_waiting(report_);
    return {};
  }

 private:
  Result<> place_everything_chosen() {
    for (const ItemId& id : VM_TRY(mirror_.chosen())) VM_TRY(place_and_list(store_, id));
    return {};
  }

  // A top folder gone from a workspace folder that is still there (moved away or deleted by hand)
  // is far more often a mistake than a wish to delete everything in it from Drive: it is made
  // again, empty, and what it held in the index is forgotten, so that placing fills it from Drive.
  // Anything else standing at its name, or a missing workspace folder, is left to the scan, which
  // stops the pass.
  Result<> tops_made_again() {
    fs::FileSystem& disk = mirror_.disk();
    const auto workspace = VM_TRY(fs::local(disk.lstat(mirror_.root())));
    if (!workspace || !workspace->folder()) return {};
    for (const auto& [root_id, top] : kTopFolders) {
      if (VM_TRY(fs::local(disk.lstat(mirror_.abs(top)))) || !VM_TRY(holds_rows(top))) continue;
      VM_TRY(forget_top(root_id, top));
      VM_TRY(fs::local(disk.make_folder(mirror_.abs(top))));
      report_.notices.push_back(std::string(top) + std::string(kTopMadeAgain));
    }
    return {};
  }

  // The index forgets the folder's content, and everything chosen waits to be placed, all at once
  // and before the folder is made: an empty folder over rows still indexed would look to the next
  // scan as if every file in it had been deleted. Should the engine stop before the folder is
  // made, placing the chosen top folder makes it.
  Result<> forget_top(std::string_view root_id, std::string_view top) {
    store::Scope transaction = VM_TRY(store::Scope::transaction(store_));
    VM_TRY(forget_sends_under(top));
    VM_TRY(forget_deletes_in(top));
    VM_TRY(mirror_.unindex(top));
    VM_TRY(mirror_.index(root_id, top, Entry{0, 0, true}, std::nullopt));
    VM_TRY(place_everything_chosen());
    return transaction.commit();
  }

  // A new item's create or an edit queued from inside the folder went with it: no file is left to
  // send, and Drive's version is placed back. Moves need no file and still go.
  Result<> forget_sends_under(std::string_view top) {
    return store_.forget_sends_under(mirror_.abs(top));
  }

  // A delete queued from inside the folder may be the other half of a move or rename whose new
  // file went with it: sent alone, it would leave Drive's item only in the trash. Nothing in Drive
  // is deleted for the folder's going; what was deleted in it comes back with the rest.
  Result<> forget_deletes_in(std::string_view top) {
    for (const queue::Pending& queued : VM_TRY(store_.pending())) {
      const auto* deleted = std::get_if<queue::Delete>(&queued.op);
      if (!deleted) continue;
      const ItemId item = VM_TRY(store_.resolve(deleted->item));
      const std::optional<std::string> path = VM_TRY(mirror_.path_of(item));
      if (path && path->starts_with(std::string(top) + "/")) VM_TRY(store_.done(queued.seq));
    }
    return {};
  }

  Result<bool> holds_rows(std::string_view top) { return mirror_.local_index().holds_under(top); }

  // Nothing can be added straight into "Shared with me": what lies there without an index row once
  // the scan has taken what it pairs with a vanished row (one of its items given a new name, or
  // moved there) was dropped there here, and goes to "Not in Drive".
  Result<> strays() {
    fs::FileSystem& disk = mirror_.disk();
    if (!VM_TRY(mirror_.synced_tops()).contains(std::string(kSharedWithMe))) return {};
    const std::string shared = mirror_.abs(kSharedWithMe);
    const auto there = VM_TRY(fs::local(disk.lstat(shared)));
    if (!there || !there->folder()) return {};
    for (const std::string& name : VM_TRY(fs::local(disk.list(shared)))) {
      if (!valid_utf8(name) || names::is_junk(name)) continue;
      const Result<std::string> path = join(kSharedWithMe, name);
      if (!path || VM_TRY(mirror_.indexed_at(*path))) continue;
      const std::string kept = VM_TRY(mirror_.keep_aside(*path, name));
      report_.notices.push_back(moved_message(kept));
    }
    return {};
  }

  // Reads the feed and places each page before the next is read, so that the pass holds one page
  // at a time. The "placing pending" mark goes once every page handed over waits in to_place or
  // is placed: also when the feed failed after them, as they stay applied; not when handling a
  // page failed part-way.
  Result<std::size_t> pull_and_place() {
    steering_.pages_handed = 0;
    steering_.page_placed = true;
    const auto place_one = [&](const store::Applied& page) -> Result<> {
      ++steering_.pages_handed;
      steering_.page_placed = false;
      VM_TRY(place(page));
      steering_.page_placed = true;
      return {};
    };
    // A feed that goes on and on (changes coming faster than they are read, or a broken service)
    // must not keep what waits here from being sent: the pull stops after a while, and the next
    // pass, due at once, reads on.
    base::Clock& clock = mirror_.clock();
    const base::Clock::Steady began = clock.steady();
    const auto enough = [&] { return clock.steady() - began >= Mirror::kFeedTime; };
    const Result<std::size_t> pages = mirror_.sync().pull(place_one, enough);
    report_.feed_left = pages && mirror_.sync().feed_left;
    if (steering_.page_placed && (pages || steering_.pages_handed > 0))
      VM_TRY(sync::clear_placing_pending(store_));
    return pages;
  }

  Result<> place(const store::Applied& page) {
    if (page.resync) VM_TRY(place_everything_chosen());
    VM_TRY(to_place(page));
    if (!page.gone.empty()) steering_.sweep_due = true;
    VM_TRY(mirror_.place_waiting(report_));
    const std::vector<ItemId> gone = VM_TRY(still_gone(page.gone));
    VM_TRY(let_go(gone));
    if (steering_.placing_again) VM_TRY(mirror_.place_waiting(report_));
    steering_.placing_again = false;
    return {};
  }

  // What the page asks to place waits in to_place. One transaction for the page: a page listing
  // thousands of items then reads the index in one read transaction instead of one each.
  Result<> to_place(const store::Applied& page) {
    store::Scope step = VM_TRY(store::Scope::savepoint(store_));
    FolderPaths folders;  // the page's files mostly share a few folders
    for (const store::Known& item : page.changed)
      if (!VM_TRY(in_place(item, folders))) VM_TRY(place_alone(store_, item.id));
    for (const ItemId& id : page.look_again) VM_TRY(place_and_list(store_, id));
    return step.commit();
  }

  // The indexed path of each folder asked for, none where its row is missing or not a folder's.
  using FolderPaths = std::unordered_map<ItemId, std::optional<std::string>>;

  // Whether `item`, a file, lies indexed at Drive's version exactly where Drive has it, below its
  // folder's row: placing it would do nothing. The feed lists everything inside a folder that
  // moved or was renamed, and placing the folder has moved all of it; asking this of each is
  // far cheaper than placing each.
  Result<bool> in_place(const store::Known& item, FolderPaths& folders) {
    if (item.kind != Kind::File) return false;
    Index index = mirror_.local_index();
    auto folder = folders.find(item.parent);
    if (folder == folders.end()) {
      const auto folder_row = VM_TRY(index.by_id(item.parent));
      std::optional<std::string> path;
      if (folder_row && folder_row->folder) path = folder_row->path;
      folder = folders.emplace(item.parent, std::move(path)).first;
    }
    if (!folder->second) return false;
    const Result<std::string> path =
        join(*folder->second, names::to_local(item.name, item.kind, mirror_.sync().windows));
    return path && VM_TRY(index.holds_file(item.id, *path, item.content_version));
  }

  // A page's removals take along what this computer last knew to lie inside a deleted folder.
  // Placing may since have listed such an item in the folder where Drive has it now (another
  // computer moved it out first): it is back in the state database and its local copy stays. One
  // read again alone whose folder is out of reach is only parked under "Shared with me", and goes.
  Result<std::vector<ItemId>> still_gone(const std::vector<ItemId>& gone) {
    store::Scope reads = VM_TRY(store::Scope::savepoint(store_));  // one read transaction
    std::vector<ItemId> still;
    for (const ItemId& id : gone) {
      const auto item = VM_TRY(store_.get(id));
      if (!item || item->parent == kRootShared) still.push_back(id);
    }
    VM_TRY(reads.commit());
    return still;
  }

  // Items Drive deleted leave the disk as lost ones do: local changes and what was made here
  // inside them are kept aside first, and only what the index vouches for is removed. A removal
  // that fails is a problem, and the row stays for a later pass.
  Result<> let_go(const std::vector<ItemId>& gone) {
    const Mirror::Left left = VM_TRY(mirror_.let_go(gone, kDeletedInDrive, report_));
    steering_.removal_failed = steering_.removal_failed || left.removal_failed;
    steering_.placing_again = steering_.placing_again || left.placing_again;
    return {};
  }

  // Index rows of Drive items the state database no longer has (a removal that failed, a pass
  // that ended between the feed and its sweeps, a sent delete that took along an item moved in
  // elsewhere) leave the disk as if Drive had just deleted them. Only when something may
  // have left such rows: the index can be large.
  Result<> sweep_left_over() {
    if (!steering_.sweep_due) return {};
    const std::vector<ItemId> left = VM_TRY(rows_without_item());
    VM_TRY(let_go(left));
    steering_.sweep_due = steering_.removal_failed;
    return {};
  }

  // Shallowest first, so that a folder's removal takes the rows inside it along.
  Result<std::vector<ItemId>> rows_without_item() { return mirror_.local_index().without_item(); }

  Mirror& mirror_;
  store::Store& store_;
  Report& report_;
  Steering& steering_;  // the mirror's
};

Result<Report> Mirror::round_inner(std::string_view when) {
  Report report;
  VM_TRY(Pass(*this, report).run(when));
  Report told = std::exchange(told_at_start_, Report{});
  for (std::string& path : told.conflicts) report.conflicts.push_back(std::move(path));
  for (std::string& notice : told.notices) report.notices.push_back(std::move(notice));
  for (std::string& problem : told.problems) report.problems.push_back(std::move(problem));
  return report;
}

Result<Report> Mirror::round(std::string_view when) {
  Result<Report> report = round_inner(when);
  settle_shared();
  return report;
}

}  // namespace sync_core::mirror
