// Placing Drive's items on disk: the work list to_place, one item's placing, listing folders
// down, and moving local copies to where Drive now has them.
#include <algorithm>
#include <cerrno>
#include <limits>

#include "sync-core/src/engine/mirror/aside.h"
#include "sync-core/src/engine/mirror/chosen.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/place.h"
#include "sync-core/src/engine/mirror/to_place.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/engine/mirror/write.h"
#include "sync-core/src/engine/sync/sent_names.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

// The reason in the notices of files kept when their folder stops being synced here.
constexpr std::string_view kNoLongerSynced = "its folder is no longer synced on this computer";

std::optional<std::string_view> top_folder(std::string_view root) {
  for (const auto& [id, top] : kTopFolders)
    if (id == root) return top;
  return std::nullopt;
}

bool stops_placing(const Error& error) {
  return error.kind() == Error::SignedOut || error.kind() == Error::Offline;
}

// An item that stays in to_place untouched: not indexed, and perhaps made by a queued create
// whose answer was lost. The create claims it when it is sent again; placing it first would put a
// second copy of the file made here beside it. It waits to be placed until then: a create sent
// again as a new upload (its file changed meanwhile) leaves it to placing.
// How a problem line names an item that has no path here (its name can be no file name here, or
// it is not placed): its folder's path here and its name as Drive has it, or that name alone; its
// id only when the state database does not know it.
Result<std::string> problem_name(Mirror& mirror, const ItemId& id) {
  const auto item = VM_TRY(mirror.store().get(id));
  if (!item) return std::string(id);
  const auto folder = mirror.path_of(item->parent);
  if (!folder && folder.error().kind() == Error::LocalStore) return std::unexpected(folder.error());
  if (folder && *folder && !(*folder)->empty()) return **folder + "/" + item->name;
  return item->name;
}

Result<bool> left_to_create(Mirror& mirror, std::string_view id) {
  const auto item = VM_TRY(mirror.store().get(id));
  if (!item || VM_TRY(mirror.indexed(id))) return false;
  return sync::sent_by_create(mirror.store(), *item);
}

// Drive answers for a folder the user cannot reach with "not found" or with "read only".
bool out_of_reach(const Error& error) {
  return error.kind() == Error::NotFound || error.kind() == Error::ReadOnly;
}

// An item is parked under "Shared with me" while the folder Drive has it in is unknown here. That
// folder is out of the user's reach when the item itself is shared with them; but it may also lie
// inside a folder that came into view (shared again) and whose listing is still to come, because
// that folder could not be made on disk, say. Such an item does not lie straight in "Shared with
// me", and its copy there would stay for good: when the share is taken away, the feed names only
// the shared folder. The listing of that folder places it where Drive has it.
Result<bool> parked_in_reach(Mirror& mirror, const store::Known& item) {
  if (item.parent != kRootShared || !item.parent_id || !model::is_usable_id(*item.parent_id) ||
      sync::is_bad_id(*item.parent_id) || VM_TRY(mirror.store().get(*item.parent_id)))
    return false;
  auto folder = mirror.sync().remote->get(*item.parent_id);
  if (!folder && out_of_reach(folder.error())) return false;
  if (!folder) return std::unexpected(folder.error());
  return true;
}

Error too_deep(std::string_view id) {
  return Error(Error::LocalFile, "the folders above " + std::string(id) +
                                     " in Drive go round in a loop or are nested too deep");
}

}  // namespace

// An item, the folders above it up to where the state database stops, and the root reached.
struct Placer::Chain {
  std::vector<store::Known> items;  // the item first
  std::optional<ItemId> root;       // none when a folder above is not in the state database
};

// Service data can make the parents go round in a loop; the walk stops at kMaxDepth.
Result<Placer::Chain> Placer::chain_of(std::string_view id) {
  Chain chain;
  ItemId at(id);
  for (int depth = 0; !model::is_root(at); ++depth) {
    if (depth >= Mirror::kMaxDepth) return std::unexpected(too_deep(id));
    auto item = VM_TRY(mirror_.store().get(at));
    if (!item) return chain;
    at = item->parent;
    chain.items.push_back(std::move(*item));
  }
  chain.root = std::move(at);
  return chain;
}

Result<std::optional<std::string>> Placer::path_in(const Chain& chain) {
  const auto top = chain.root ? top_folder(*chain.root) : std::nullopt;
  if (!top) return std::optional<std::string>();
  std::string path(*top);
  for (auto item = chain.items.rbegin(); item != chain.items.rend(); ++item)
    path = VM_TRY(join(path, names::to_local(item->name, item->kind, mirror_.sync_.windows)));
  return std::optional<std::string>(std::move(path));
}

Result<bool> Placer::synced_in(const Chain& chain, std::size_t from) {
  Chosen chosen(mirror_.store());
  for (std::size_t at = from; at < chain.items.size(); ++at)
    if (VM_TRY(chosen.contains(chain.items[at].id))) return true;
  return chain.root && VM_TRY(chosen.contains(*chain.root));
}

Result<std::optional<std::string>> Mirror::path_of(std::string_view id) {
  return Placer(*this).path_in(VM_TRY(Placer(*this).chain_of(id)));
}

Result<bool> Mirror::synced(std::string_view id) {
  Placer placer(*this);
  return placer.synced_in(VM_TRY(placer.chain_of(id)), 0);
}

Result<> Mirror::place_again(std::string_view id, bool list) {
  return ToPlace(sync_.store).add(id, list);
}

Result<> Mirror::open_for(std::string_view) { return {}; }

Result<> Mirror::place_waiting(Report& report) {
  if (!batch_.grouping()) work_names_.reset();  // another step may have changed the folder
  batch_.open();
  Result<> placed = Placer(*this).place_rows(report);
  Result<> closed = batch_.close();
  if (!placed) return placed;
  return closed;
}

Result<> Placer::place_rows(Report& report) {
  struct Waiting {
    ItemId id;
    bool list = false;
    std::size_t depth = 0;
  };
  std::vector<Waiting> rows;
  for (ToPlace::Row& row : VM_TRY(ToPlace(mirror_.store()).all()))
    rows.push_back(Waiting{std::move(row.id), row.list, 0});
  for (Waiting& row : rows) {
    row.depth = std::numeric_limits<std::size_t>::max();
    auto path = mirror_.path_of(row.id);
    if (!path && path.error().kind() == Error::LocalStore) return std::unexpected(path.error());
    if (path && *path)
      row.depth = std::size_t(std::count(path->value().begin(), path->value().end(), '/'));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Waiting& a, const Waiting& b) { return a.depth < b.depth; });
  // Only a create that went out without its answer can hold an item back; most passes have none.
  const bool creates_sent = VM_TRY(sync::creates_sent(mirror_.store()));
  mirror_.steering_.held_back = false;
  mirror_.unsure_.clear();
  for (const Waiting& row : rows) {
    if (creates_sent && VM_TRY(left_to_create(mirror_, row.id))) continue;
    VM_TRY(mirror_.batch_.begin(mirror_.store()));
    auto done = place_row(row.id, row.list, report);
    if (!done && done.error().kind() == Error::NotFound) {
      auto gone = gone_from_drive(row.id, report);
      if (!gone || *gone) done = gone;
    }
    if (!done && stops_placing(done.error())) {
      report.offline = done.error().text();
      return {};
    }
    if (done && !*done) continue;
    if (done) {
      VM_TRY(ToPlace(mirror_.store()).done(row.id));
      VM_TRY(mirror_.batch_.end());
      continue;
    }
    auto path = mirror_.path_of(row.id);
    if (!path && path.error().kind() == Error::LocalStore) return std::unexpected(path.error());
    std::string problem = problem_line(
        path && *path ? **path : VM_TRY(problem_name(mirror_, row.id)), done.error().text());
    // A path that cannot exist here (a name too long, say), or a file without content, stays so
    // until Drive changes the item.
    if (!path || VM_TRY(without_content(row.id, done.error()))) {
      mirror_.say_once(report, std::move(problem));
      continue;
    }
    // Placing runs again after sending; one item is one problem line.
    if (std::find(report.problems.begin(), report.problems.end(), problem) == report.problems.end())
      report.problems.push_back(problem);
  }
  return {};
}

// Whether a move or delete of the item, or of a folder above it, waits in the queue: the flush
// decides first, and the item is placed once it has.
Result<bool> Placer::held_back(const Chain& chain, std::string_view id) {
  if (VM_TRY(mirror_.store().move_or_delete_waiting(id))) return true;
  for (const store::Known& above : chain.items)
    if (VM_TRY(mirror_.store().move_or_delete_waiting(above.id))) return true;
  return false;
}

// False when the row has to wait: what Drive brought into a folder moved here must not be lost
// when the move goes up, since no feed page names it again.
Result<bool> Placer::place_row(const ItemId& id, bool list, Report& report) {
  const Chain chain = VM_TRY(chain_of(id));
  if (VM_TRY(held_back(chain, id))) {
    mirror_.steering_.held_back = true;
    return false;
  }
  if (VM_TRY(synced_in(chain, 0))) {
    const auto path = VM_TRY(path_in(chain));
    if (path && VM_TRY(waits_for_scan(id, *path))) return false;
  }
  VM_TRY(place_listed(id, list, report));
  return true;
}

// What the disk says is never undone by placing: an item whose copy, or a folder above the path
// it goes to, is missing while the index still holds it was deleted or moved here since the last
// scan (the feed often brings the echo of a folder just made, while the user deletes it). Made
// again, it would come back in Drive too, and a folder being removed would not be empty. The item
// waits until the next scan has sent the delete or the move.
Result<bool> Placer::waits_for_scan(const ItemId& id, std::string_view path) {
  const auto row = VM_TRY(mirror_.indexed(id));
  if (row && row->path != path && !row->path.starts_with(std::string(kWorkFolder) + "/") &&
      !VM_TRY(fs::local(mirror_.disk().stat(mirror_.abs(row->path)))))
    return true;
  return Writer(mirror_).deleted_here(path);
}

Result<> Placer::place_listed(const ItemId& id, bool list, Report& report) {
  if (list && !model::is_root(id)) {
    const sync::LookedAgain again = VM_TRY(mirror_.sync_.look_again(id));
    if (const auto* gone = std::get_if<sync::LookedAgain::Gone>(&again.result))
      return mirror_.access_lost(gone->ids, report);
  }
  if (list && VM_TRY(Chosen(mirror_.store()).contains(id))) return mirror_.fetch_chosen(id, report);
  const auto item = VM_TRY(mirror_.store().get(id));
  if (!item || VM_TRY(parked_in_reach(mirror_, *item))) return {};
  VM_TRY(mirror_.place(*item, report));
  if (list && item->kind == Kind::Folder && VM_TRY(mirror_.synced(id)))
    return mirror_.fetch_tree(id, report);
  return {};
}

Result<> Mirror::place(const store::Known& item, Report& report) {
  return Placer(*this).place_item(item, report, 0);
}

// One walk up the folders serves every question placing asks about them.
Result<> Placer::place_item(const store::Known& item, Report& report, int depth) {
  const Chain chain = VM_TRY(chain_of(item.id));
  // The flush decides first about an item moved or deleted here, or inside a folder that was; a
  // folder's listing finds its children here, and they wait in to_place.
  if (VM_TRY(held_back(chain, item.id))) {
    mirror_.steering_.held_back = true;
    return mirror_.place_again(item.id);
  }
  if (!VM_TRY(synced_in(chain, 0))) return drop_unsynced(item.id, report);
  const auto path = VM_TRY(path_in(chain));
  if (!path) return {};
  if (VM_TRY(waits_for_scan(item.id, *path))) return mirror_.place_again(item.id);
  VM_TRY(check_parent_placed(chain, *path));
  const auto placed_row = VM_TRY(mirror_.indexed(item.id));
  if (!placed_row && VM_TRY(sync::sent_by_create(mirror_.store(), item)))
    return mirror_.place_again(item.id);
  if (const auto& row = placed_row; row && row->path != *path) {
    auto there = VM_TRY(fs::local(mirror_.disk().stat(mirror_.abs(row->path))));
    if (there) VM_TRY(move_item(*row, *path, report, depth));
    // Written fresh instead, a folder leaves the rows of its old content behind: those items go
    // where Drive has them too, or they would stay for good wherever they are.
    else if (row->folder)
      VM_TRY(place_left_behind(row->path));
  }
  if (item.kind == Kind::Folder) return place_folder(item.id, *path, report, depth);
  if (VM_TRY(mirror_.store().save_waiting(item.id))) return {};  // the flush meets the conflict
  const std::optional<std::string> version =
      item.kind.is_document() ? std::optional<std::string>("link") : item.content_version;
  const auto row = VM_TRY(mirror_.indexed(item.id));
  if (row && row->version == version && row->path == *path &&
      VM_TRY(fs::local(mirror_.disk().stat(mirror_.abs(*path)))))
    return {};
  return mirror_.write(item, *path, version, report);
}

// An item goes only into its own folder's local copy. When that folder could not be placed (its
// name is taken on disk by another Drive folder), the path leads into the other folder instead.
Result<> Placer::check_parent_placed(const Chain& chain, std::string_view path) {
  if (chain.items.size() < 2 || !VM_TRY(synced_in(chain, 1))) return {};
  const std::string_view folder = split(path).first;
  const auto row = VM_TRY(mirror_.indexed(chain.items[1].id));
  if (!row || row->path != folder) return std::unexpected(in_the_way(folder));
  return {};
}

Result<> Placer::drop_unsynced(const ItemId& id, Report& report) {
  const auto row = VM_TRY(mirror_.indexed(id));
  if (!row || VM_TRY(mirror_.store().save_waiting(id))) return {};
  VM_TRY(mirror_.open_for(row->path));
  return mirror_.remove_indexed(row->path, kNoLongerSynced, report);
}

// Two Drive folders whose names meet on disk must not share one local folder: the second is in
// the way, as a file would be. A row of an item made here, or one the state database no longer
// knows, is taken over. Another Drive item's copy that Drive has put elsewhere (often inside this
// very folder, which takes its old name) waits in the work folder while the folder is made, and is
// placed from there at once: neither could be placed before the other otherwise.
Result<> Placer::place_folder(const ItemId& id, std::string_view path, Report& report, int depth) {
  VM_TRY(mirror_.open_for(path));
  VM_TRY(Writer(mirror_).make_parents(path));
  auto there = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(path))));
  std::optional<Indexed> aside;
  if (const auto other = there ? VM_TRY(mirror_.indexed_at(path)) : std::nullopt;
      other && other->id != id && depth < Mirror::kMaxDepth &&
      VM_TRY(belongs_elsewhere(*other, path))) {
    VM_TRY(set_aside_for_now(*other));
    aside = other;
    there.reset();
  }
  if (!there) {
    if (VM_TRY(mirror_.indexed_at(path))) return std::unexpected(Writer::deleted_error(path));
    auto made = mirror_.disk().make_folder(mirror_.abs(path));
    if (!made && made.error().code != EEXIST) return std::unexpected(fs::to_error(made.error()));
    there = VM_TRY(fs::local(mirror_.disk().lstat(mirror_.abs(path))));
  }
  if (!there || !there->folder()) return std::unexpected(in_the_way(path));
  const auto other = VM_TRY(mirror_.indexed_at(path));
  if (other && other->id != id && !queue::is_local(other->id) &&
      VM_TRY(mirror_.store().get(other->id)))
    return std::unexpected(in_the_way(path));
  const auto entry = VM_TRY(mirror_.stat(path));
  store::Scope step = VM_TRY(store::Scope::savepoint(mirror_.store()));
  VM_TRY(mirror_.index(id, path, entry.value_or(Entry{0, 0, true}), std::nullopt));
  // A file made here whose row this folder takes is gone from its path: its create has nothing
  // left to send, and no scan will find its going once its row is gone.
  if (other && other->id != id && queue::is_local(other->id) && !other->folder)
    VM_TRY(mirror_.store().queue_delete(other->id));
  // The local folder of an item Drive no longer has is this one's now: what was made or moved
  // into it here goes into this folder in Drive, where it lies on disk.
  if (other && other->id != id && !queue::is_local(other->id))
    VM_TRY(mirror_.store().retarget_queued(other->id, id));
  VM_TRY(step.commit());
  VM_TRY(mirror_.batch_.settle());
  if (!aside) return {};
  const auto item = VM_TRY(mirror_.store().get(aside->id));
  if (!item) return {};
  return place_item(*item, report, depth + 1);
}

// Whether the copy indexed as `other` at `path` is a Drive item that Drive has at another path.
Result<bool> Placer::belongs_elsewhere(const Indexed& other, std::string_view path) {
  if (queue::is_local(other.id) || !VM_TRY(mirror_.store().get(other.id))) return false;
  const auto own = VM_TRY(mirror_.path_of(other.id));
  return own && *own != path;
}

Result<> Mirror::fetch_chosen(const ItemId& id, Report& report) {
  if (const auto top = top_folder(id)) {
    const std::string folder = abs(*top);
    auto there = VM_TRY(fs::local(fs_->lstat(folder)));
    if (!there) {
      VM_TRY(fs::local(fs::make_folders(*fs_, folder)));
      there = VM_TRY(fs::local(fs_->lstat(folder)));
    }
    if (!there || !there->folder()) return std::unexpected(in_the_way(*top));
    return fetch_tree(id, report);
  }
  const auto item = VM_TRY(sync_.store.get(id));
  if (!item) return {};
  VM_TRY(place(*item, report));
  return fetch_tree(id, report);
}

Result<> Mirror::fetch_tree(const ItemId& folder, Report& report) {
  if (!batch_.grouping()) work_names_.reset();  // another step may have changed the folder
  batch_.open();
  Result<> fetched = Placer(*this).fetch_grouped(folder, report);
  Result<> closed = batch_.close();
  if (!fetched) return fetched;
  return closed;
}

Result<> Placer::fetch_grouped(const ItemId& folder, Report& report) {
  std::set<ItemId> listed;
  return fetch_tree_from(folder, report, listed, 0);
}

// Depth first, each folder listed once: service data that shows a folder inside itself would
// otherwise never end.
Result<> Placer::fetch_tree_from(const ItemId& folder, Report& report, std::set<ItemId>& listed,
                                 int depth) {
  if (!listed.insert(folder).second) return {};
  if (depth >= Mirror::kMaxDepth) {
    report.problems.push_back(folder + ": " + too_deep(folder).text());
    return {};
  }
  // The listing's items are stored in the group too: lost with it, the folder is listed again.
  VM_TRY(mirror_.batch_.begin(mirror_.store()));
  auto children = mirror_.sync_.list_and_forgotten(folder);
  if (!children) {
    if (out_of_reach(children.error())) return lose_folder(folder, report);
    return std::unexpected(children.error());
  }
  VM_TRY(forgotten(folder, children->second, report));
  for (const store::Known& child : children->first) {
    bool placed_here = false;
    VM_TRY(mirror_.batch_.begin(mirror_.store()));
    VM_TRY(place_child(child, report, placed_here));
    VM_TRY(mirror_.batch_.end());
    if (placed_here && child.kind == Kind::Folder)
      VM_TRY(fetch_tree_from(child.id, report, listed, depth + 1));
  }
  return {};
}

// One child that cannot be placed (its name is in the way on disk, or cannot be a file name here)
// must not hold up the rest of the tree: it becomes a problem line and waits in to_place, a folder
// to be listed again. What stops placing, or the database failing, ends the listing.
Result<> Placer::place_child(const store::Known& child, Report& report, bool& placed_here) {
  auto done = mirror_.place(child, report);
  if (done) {
    placed_here = true;
    return {};
  }
  if (done.error().kind() == Error::NotFound) {
    const bool gone = VM_TRY(gone_from_drive(child.id, report));
    if (gone) return {};
  }
  const Error& error = done.error();
  if (stops_placing(error) || error.kind() == Error::LocalStore) return std::unexpected(error);
  const auto path = mirror_.path_of(child.id);
  std::string problem =
      problem_line(path && *path ? **path : VM_TRY(problem_name(mirror_, child.id)), error.text());
  if (path && !VM_TRY(without_content(child.id, error)))
    report.problems.push_back(std::move(problem));
  else
    mirror_.say_once(report, std::move(problem));
  return mirror_.place_again(child.id, child.kind == Kind::Folder);
}

// A file Drive has without any content version (the wire format allows one) has nothing to
// download: "not found" stays the answer until Drive changes the item, and the feed then brings it
// again. Told at every pass, it would hold the status line for good.
Result<bool> Placer::without_content(const ItemId& id, const Error& error) {
  if (error.kind() != Error::NotFound) return false;
  const auto item = VM_TRY(mirror_.store().get(id));
  return item && item->kind == Kind::File && !item->content_version;
}

// "Not found" while placing an item (its download, most often) means it is gone only when Drive
// says so of the item itself; an item Drive still has would otherwise stay off the disk without a
// word.
Result<bool> Placer::gone_from_drive(const ItemId& id, Report& report) {
  const sync::LookedAgain again = VM_TRY(mirror_.sync_.look_again(id));
  const auto* gone = std::get_if<sync::LookedAgain::Gone>(&again.result);
  if (gone == nullptr) return false;
  VM_TRY(mirror_.access_lost(gone->ids, report));
  return true;
}

// What a folder that could be listed no longer holds was deleted in Drive: below a folder the user
// reaches, access is the folder's. Only what was shared with the user straight (listed in "Shared
// with me") leaves their reach when the share is taken away.
Result<> Placer::forgotten(const ItemId& folder, const std::vector<ItemId>& ids, Report& report) {
  if (folder == kRootShared) return mirror_.access_lost(ids, report);
  const Mirror::Left left = VM_TRY(mirror_.let_go(ids, kDeletedInDrive, report));
  if (left.removal_failed) mirror_.steering_.sweep_due = true;
  if (left.placing_again) mirror_.steering_.placing_again = true;
  return {};
}

Result<> Placer::lose_folder(const ItemId& folder, Report& report) {
  std::vector<ItemId> removed;
  for (const store::Known& child : VM_TRY(mirror_.store().children(folder)))
    for (ItemId& id : VM_TRY(mirror_.store().remove(child.id))) removed.push_back(std::move(id));
  if (!model::is_root(folder))
    for (ItemId& id : VM_TRY(mirror_.store().remove(folder))) removed.push_back(std::move(id));
  return mirror_.access_lost(removed, report);
}

}  // namespace sync_core::mirror
