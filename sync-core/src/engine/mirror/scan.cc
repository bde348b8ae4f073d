// The local scan: the disk against the index, every difference queued.
#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/refused.h"
#include "sync-core/src/engine/mirror/scan.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/engine/sync/sent_names.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

constexpr std::string_view kNotSyncedHere =
    ": isn\u2019t synced on this computer, so what is put in it stays here and doesn\u2019t go to "
    "Drive";

bool is_work_path(std::string_view path) {
  return path == kWorkFolder || path.starts_with(std::string(kWorkFolder) + "/");
}

bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

// Shallowest first, keeping the walk's order within a depth, so every folder comes before its
// content. A bucket per depth does it in one pass.
std::vector<std::size_t> by_depth(const Walked& walked, const std::vector<std::size_t>& taken) {
  std::vector<std::vector<std::size_t>> buckets;
  for (const std::size_t at : taken) {
    const std::string_view path = walked.path(at);
    const auto depth = std::size_t(std::count(path.begin(), path.end(), '/'));
    if (depth >= buckets.size()) buckets.resize(depth + 1);
    buckets[depth].push_back(at);
  }
  std::vector<std::size_t> sorted;
  sorted.reserve(taken.size());
  for (const auto& bucket : buckets) sorted.insert(sorted.end(), bucket.begin(), bucket.end());
  return sorted;
}

Error missing(std::string_view call, const std::string& path, int code) {
  return fs::to_error(fs::FsError{std::string(call), path, code});
}

// The one vanished row that `accepts`, or none when there are none or several.
template <class Test>
std::optional<std::size_t> only(const std::vector<Indexed>& rows, Test accepts) {
  std::optional<std::size_t> found;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    if (!accepts(rows[at])) continue;
    if (found) return std::nullopt;
    found = at;
  }
  return found;
}

const std::set<std::string>& children_in(const MoveCandidates::Children& children,
                                         std::string_view folder) {
  static const std::set<std::string> kNone;
  const auto found = children.find(folder);
  return found == children.end() ? kNone : found->second;
}

}  // namespace

const std::set<std::string>& MoveCandidates::walked_children(std::string_view folder) const {
  if (!children_) {
    children_.emplace();
    const std::set<std::string_view> fresh(new_folders.begin(), new_folders.end());
    for (std::size_t at = 0; at < walked->size(); ++at) {
      const auto [parent, name] = split(walked->path(at));
      if (fresh.contains(parent) && !names::is_junk(name))
        (*children_)[std::string(parent)].emplace(name);
    }
  }
  return children_in(*children_, folder);
}

const std::set<std::string>& MoveCandidates::indexed_children(std::string_view folder) const {
  if (!indexed_children_) {
    indexed_children_.emplace();
    for (const Indexed& row : *all) {
      const auto [parent, name] = split(row.path);
      (*indexed_children_)[std::string(parent)].emplace(name);
    }
  }
  return children_in(*indexed_children_, folder);
}

std::optional<std::size_t> moved_from(const MoveCandidates& candidates, std::string_view path,
                                      const Entry& entry) {
  const auto [parent, name] = split(path);
  const auto& vanished = candidates.vanished;
  if (!entry.folder) {
    auto same = [&](const Indexed& row) {
      return !row.folder && row.size == entry.size && row.mtime == entry.mtime;
    };
    const auto found = only(vanished, same);
    if (!found) return std::nullopt;
    const Indexed& row = vanished[*found];
    if (split(row.path).first != parent && split(row.path).second != name) return std::nullopt;
    const auto twins = candidates.new_files.find({entry.size, entry.mtime});
    if (twins == candidates.new_files.end() || twins->second != 1) return std::nullopt;
    return found;
  }

  auto new_folders_where = [&](auto test) {
    return std::count_if(candidates.new_folders.begin(), candidates.new_folders.end(), test);
  };
  // Moved anywhere under its own name.
  const auto named = only(
      vanished, [&](const Indexed& row) { return row.folder && split(row.path).second == name; });
  if (named &&
      new_folders_where([&](const std::string& other) { return split(other).second == name; }) == 1)
    return named;

  // Renamed, moved, or both at once: the same child names. An empty folder has nothing to be
  // known by but its place, so it pairs only within its parent.
  const std::set<std::string>& children = candidates.walked_children(path);
  auto placed_alike = [&](std::string_view other) {
    return !children.empty() || split(other).first == parent;
  };
  auto same_content = [&](const Indexed& row) {
    return row.folder && placed_alike(row.path) &&
           candidates.indexed_children(row.path) == children;
  };
  const auto renamed = only(vanished, same_content);
  if (!renamed) return std::nullopt;
  const auto twins = new_folders_where([&](const std::string& other) {
    return placed_alike(other) && candidates.walked_children(other) == children;
  });
  if (twins != 1) return std::nullopt;
  return renamed;
}

// One scan: what it read at its start, and what it made, moved and found young on the way.
class Scanner {
 public:
  Scanner(Mirror& mirror, std::string_view when)
      : mirror_(mirror), store_(mirror.sync_.store), when_(when) {}

  Result<> run(Report& report) {
    VM_TRY(read());
    // The scan acts on nothing on disk, so all its writes can go in one transaction: one commit
    // however many entries changed, and a scan that fails part-way leaves nothing half-queued.
    store::Scope writes = VM_TRY(store::Scope::savepoint(store_));
    for (const Indexed& row : unsent_replaced_) VM_TRY(drop_unsent(row));
    for (const std::size_t at : by_depth(walked_, to_take()))
      VM_TRY(take(std::string(walked_.path(at)), walked_.entry(at)));
    tell(report);
    for (const std::string& top : unsynced_)
      mirror_.say_once(report, top + std::string(kNotSyncedHere));
    // An entry that vanished while the walk listed it means something is being written right now:
    // a file saved by renaming over it may be missing for a moment, so no delete is queued until a
    // pass sees the folder settled. A young file keeps back only what it may be the other half of
    // (queue_deletes).
    if (!notes_.vanished) VM_TRY(queue_deletes());
    // What is left for a later pass is not up to date in Drive yet.
    if (young_changed_ || notes_.vanished) report.held_back = true;
    VM_TRY(writes.commit());
    report.notices.insert(report.notices.end(), put_back_.begin(), put_back_.end());
    return {};
  }

 private:
  // The walked entries by path: open addressing over their positions, at least half the slots
  // empty. Four bytes an entry where a map of paths would take some fifty.
  class PathTable {
   public:
    explicit PathTable(const Walked& walked) : walked_(walked) {
      std::size_t slots = 16;
      while (slots < 2 * walked.size()) slots *= 2;
      slots_.assign(slots, 0);
      for (std::size_t at = 0; at < walked.size(); ++at) {
        std::size_t slot = first_slot(walked.path(at));
        while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
        slots_[slot] = std::uint32_t(at + 1);
      }
    }

    std::optional<std::size_t> find(std::string_view path) const {
      for (std::size_t slot = first_slot(path); slots_[slot] != 0;
           slot = (slot + 1) & (slots_.size() - 1))
        if (walked_.path(slots_[slot] - 1) == path) return slots_[slot] - 1;
      return std::nullopt;
    }

   private:
    std::size_t first_slot(std::string_view path) const {
      return std::hash<std::string_view>{}(path) & (slots_.size() - 1);
    }

    const Walked& walked_;
    std::vector<std::uint32_t> slots_;  // position + 1; 0 is an empty slot
  };

  // What the index holds for a walked entry.
  enum class RowIs : std::uint8_t {
    None,      // no row at its path
    Same,      // a row of its kind that nothing needs: a folder, or a file as it was
    Changed,   // a file whose size or times differ from its row
    Replaced,  // a row of the other kind
  };

  // The walk, then one read of the index beside it. Of the rows only what the scan may act on is
  // kept: rows of changed files, of replaced entries and of vanished ones.
  Result<> read() {
    auto workspace = VM_TRY(fs::local(mirror_.fs_->stat(mirror_.root_)));
    if (!workspace || !workspace->folder())
      return std::unexpected(missing("stat", mirror_.root_, workspace ? ENOTDIR : ENOENT));
    VM_TRY(walk_tops());
    on_disk_.emplace(walked_);
    row_is_.assign(walked_.size(), RowIs::None);
    VM_TRY(read_index());
    VM_TRY(prune_refused());
    find_candidates();
    return {};
  }

  Result<> walk_tops() {
    const std::set<std::string> synced = VM_TRY(mirror_.synced_tops());
    for (const auto& [root_id, top] : kTopFolders) {
      auto there = VM_TRY(fs::local(mirror_.fs_->lstat(mirror_.abs(top))));
      // A top folder that is not synced here (made by hand, or its root not chosen) is left
      // alone: nothing in it is sent, and nothing indexed in it counts as gone.
      if (there && there->folder() && !synced.contains(std::string(top))) {
        notes_.unreadable.emplace_back(top);
        unsynced_.emplace_back(top);
        continue;
      }
      if (there && there->folder()) {
        VM_TRY(Walker(mirror_).walk_into(top, walked_, notes_));
        continue;
      }
      // A top folder that went away with indexed content is a moved or unmounted folder far more
      // often than a wish to delete everything in Drive: stop instead of queueing the deletes.
      if (VM_TRY(mirror_.local_index().holds_under(top)))
        return std::unexpected(missing("lstat", mirror_.abs(top), there ? ENOTDIR : ENOENT));
    }
    return {};
  }

  Result<> read_index() {
    VM_TRY(mirror_.local_index().each([this](const IndexRow& row) { return compare(row); }));
    candidates_.all = &gone_;
    candidates_.walked = &walked_;
    return {};
  }

  // One row against the walk. A folder row, and a file row whose file kept its size and times,
  // need nothing more: they are noted and not kept.
  Result<> compare(const IndexRow& row) {
    std::string path = VM_TRY(row.path());
    const bool folder = VM_TRY(row.folder());
    const std::optional<std::size_t> at = on_disk_->find(path);
    if (at && walked_.entry(*at).folder == folder) {
      if (folder || VM_TRY(row.records(walked_.entry(*at)))) {
        row_is_[*at] = RowIs::Same;
        return {};
      }
      row_is_[*at] = RowIs::Changed;
      Indexed kept = VM_TRY(row.whole(std::move(path)));
      kept_.emplace(kept.path, std::move(kept));
      return {};
    }
    Indexed kept = VM_TRY(row.whole(std::move(path)));
    if (model::is_root(kept.id) || is_work_path(kept.path) || is_unread(kept.path)) return {};
    // A new file whose create has not gone out, where a folder stands now: the create goes, and
    // the folder is new in this very scan. Drive never had the file, so nothing in Drive holds
    // the name the folder takes.
    if (at && walked_.entry(*at).folder && !folder && VM_TRY(unsent_create(kept.id))) {
      unsent_replaced_.push_back(std::move(kept));
      return {};
    }
    // A file where a folder was, or the other way round: the old item goes, and what stands
    // there now is taken as new at the next pass. Content is never sent over a folder.
    if (at) {
      row_is_[*at] = RowIs::Replaced;
      replaced_.push_back(kept.path);
    }
    candidates_.vanished.push_back(kept);
    gone_.push_back(kept);
    kept_.emplace(kept.path, std::move(kept));
    return {};
  }

  Result<> prune_refused() {
    refused_ = VM_TRY(mirror_.refused_paths());
    for (const std::string& path : refused_) {
      if (on_disk_->find(path)) continue;
      VM_TRY(Refused(store_).forget(path));
    }
    return {};
  }

  void find_candidates() {
    if (candidates_.vanished.empty()) return;
    for (std::size_t at = 0; at < walked_.size(); ++at) {
      if (row_is_[at] != RowIs::None) continue;
      const Entry entry = walked_.entry(at);
      if (entry.folder)
        candidates_.new_folders.emplace_back(walked_.path(at));
      else
        ++candidates_.new_files[{entry.size, entry.mtime}];
    }
  }

  // The walked entries the scan acts on, in the walk's order: an entry inside one whose kind
  // changed waits for the next pass, a young file only keeps deletes back, and an entry its row
  // already matches needs nothing.
  std::vector<std::size_t> to_take() {
    std::vector<std::size_t> taken;
    for (std::size_t at = 0; at < walked_.size(); ++at) {
      if (!replaced_.empty() && is_replaced(walked_.path(at))) continue;
      if (is_young(walked_.entry(at))) {
        if (row_is_[at] == RowIs::None) young_new_.emplace_back(walked_.path(at));
        young_changed_ = young_changed_ || row_is_[at] != RowIs::Same;
        continue;
      }
      if (row_is_[at] != RowIs::Same) taken.push_back(at);
    }
    return taken;
  }

  // At or under a folder the walk could not read: what is there is not known, so nothing of it
  // counts as gone.
  bool is_unread(std::string_view path) const {
    return std::any_of(
        notes_.unreadable.begin(), notes_.unreadable.end(),
        [&](const std::string& folder) { return path == folder || under(path, folder); });
  }

  // Each problem the walk met is said by the first scan that meets it, and again only after a
  // scan that did not: a pass that reports problems is taken as not settled.
  void tell(Report& report) {
    std::set<std::string> met(notes_.problems.begin(), notes_.problems.end());
    for (const std::string& problem : met)
      if (!mirror_.scan_problems_.contains(problem)) report.problems.push_back(problem);
    mirror_.scan_problems_ = std::move(met);
  }

  bool is_young(const Entry& entry) const {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 mirror_.clock_->wall().time_since_epoch())
                                 .count();
    return !entry.folder && now >= entry.mtime && now - entry.mtime < Mirror::kSettle.count();
  }

  // The row at the path, or at the path it had before a folder above it moved in this scan. Rows
  // the read left out (RowIs::Same) are never asked for.
  const Indexed* row_of(const std::string& path) const {
    if (auto found = kept_.find(path); found != kept_.end()) return &found->second;
    for (const auto& [moved_to, moved_away] : moves_) {
      if (!under(path, moved_to)) continue;
      const auto found = kept_.find(moved_away + path.substr(moved_to.size()));
      return found == kept_.end() ? nullptr : &found->second;
    }
    return nullptr;
  }

  bool is_replaced(std::string_view path) const {
    return std::any_of(replaced_.begin(), replaced_.end(), [&](const std::string& replaced) {
      return path == replaced || under(path, replaced);
    });
  }

  Result<> take(const std::string& path, const Entry& entry) {
    if (const Indexed* row = row_of(path)) return take_known(*row, path, entry);
    return take_new(path, entry);
  }

  Result<> take_known(const Indexed& row, const std::string& path, const Entry& entry) {
    if (entry.folder || model::is_root(row.id)) return {};
    // An edit can put the old size and time back (touch -r, a copy that keeps times); the change
    // time still moves.
    if (entry.size == row.size && entry.mtime == row.mtime) {
      if (entry.ctime == row.ctime) return {};
      // A row written before change times were kept learns the file's.
      if (row.ctime == 0) return mirror_.index(row.id, path, entry, row.version);
    }
    VM_TRY(store_.queue_save(row.id, mirror_.abs(path), when_, row.version));
    return mirror_.index(row.id, path, entry, row.version);
  }

  Result<> take_new(const std::string& path, const Entry& entry) {
    if (refused_.contains(path) || mirror_.unsure_.contains(path)) return {};
    const auto [parent, name] = split(path);
    if (parent == kSharedWithMe) return take_in_shared(path, entry);
    const std::optional<ItemId> parent_id = VM_TRY(folder_id(parent));
    if (!parent_id) return {};  // its folder is not synced (yet); nor is anything in it
    if (auto match = moved_from(candidates_, path, entry))
      return take_moved(*match, *parent_id, path, entry);
    if (names::is_junk(name)) return {};
    const ItemId id =
        VM_TRY(store_.queue_create(*parent_id, name, entry.folder, mirror_.abs(path)));
    VM_TRY(mirror_.index(id, path, entry, std::nullopt));
    made_[path] = id;
    return {};
  }

  // The item of the folder at `path` as the index had it when the scan began, or as made or
  // moved there since. A folder below one moved in this scan had no row at its new path then.
  Result<std::optional<ItemId>> folder_id(std::string_view path) {
    if (auto found = made_.find(std::string(path)); found != made_.end()) return found->second;
    if (auto found = kept_.find(path); found != kept_.end()) return found->second.id;
    for (const auto& moved : moves_)
      if (under(path, moved.first)) return std::optional<ItemId>();
    if (auto found = folder_ids_.find(path); found != folder_ids_.end()) return found->second;
    const auto row = VM_TRY(mirror_.indexed_at(path));
    std::optional<ItemId> id;
    if (row) id = row->id;
    folder_ids_.emplace(std::string(path), id);
    return id;
  }

  // Nothing can be added straight into "Shared with me": a new entry there that pairs with a
  // vanished row is that item, given another name there or moved there from elsewhere, and never
  // a delete of it. Drive takes the new name of an item shown there from a user who may edit it;
  // anything else goes back to where Drive has it, with a notice. What pairs with nothing is left
  // to the pass's strays step, which sets it aside.
  Result<> take_in_shared(const std::string& path, const Entry& entry) {
    const auto match = moved_from(candidates_, path, entry);
    if (!match) {
      unpaired_in_shared_.insert(std::string(split(path).second));
      return {};
    }
    const Indexed& row = candidates_.vanished[*match];
    const std::optional<store::Known> item = VM_TRY(store_.get(row.id));
    if (!item) return {};  // made here and not sent yet: Drive has nothing to put back
    const bool renamed_there = split(row.path).first == kSharedWithMe;
    if (renamed_there && item->parent == kRootShared && item->access != Access::Viewer)
      return take_moved(*match, ItemId(kRootShared), path, entry);
    put_back_.push_back(put_back_message(split(row.path).second,
                                         !renamed_there ? PutBack::MovedIn : PutBack::ReadOnly));
    const Indexed moved = VM_TRY(follow(*match, path, entry));
    return mirror_.place_again(moved.id);
  }

  Result<> take_moved(std::size_t match, const ItemId& parent_id, const std::string& path,
                      const Entry& entry) {
    VM_TRY(store_.queue_move(candidates_.vanished[match].id, parent_id, split(path).second));
    VM_TRY(follow(match, path, entry));
    return {};
  }

  // The vanished row `match` is the entry at `path` now: its rows and queued paths follow it there,
  // and nothing of it counts as vanished any more. Returns the row as it was.
  Result<Indexed> follow(std::size_t match, const std::string& path, const Entry& entry) {
    const Indexed moved = candidates_.vanished[match];
    candidates_.vanished.erase(candidates_.vanished.begin() + std::ptrdiff_t(match));
    VM_TRY(store_.queue_moved_on_disk(mirror_.abs(moved.path), mirror_.abs(path)));
    VM_TRY(mirror_.reindex_subtree(moved.path, path));
    if (entry.folder) moves_.emplace_back(path, moved.path);
    made_[path] = moved.id;
    std::erase_if(candidates_.vanished,
                  [&](const Indexed& other) { return under(other.path, moved.path); });
    return moved;
  }

  // Whether `id` is of a file made here whose create is queued and has not gone out.
  Result<bool> unsent_create(std::string_view id) {
    const auto seq = queue::local_seq(id);
    return seq && VM_TRY(sync::create_unsent(store_, *seq));
  }

  // The create of a file made here that a folder replaced before it went out, and its row.
  Result<> drop_unsent(const Indexed& row) {
    VM_TRY(store_.queue_delete(row.id));
    return mirror_.local_index().drop(row.id);
  }

  // A file being written right now (young) and not indexed at its path may be the other half of a
  // move, or of a save by rename (an editor writes the new file, then removes the old one): the
  // vanished files it could be paired with once it settles wait for a later pass. The scan's own
  // rule for files pairs them (moved_from), less the size and time, which are not settled yet:
  // their name or their folder agrees. A file indexed at its path is edited in place and keeps
  // nothing back. What vanished in one folder is one delete: a file kept keeps the vanished
  // folders above it, with all they held. Returns the tops of what is kept.
  std::set<std::string, std::less<>> kept_for_young() const {
    std::set<std::string, std::less<>> tops;
    if (young_new_.empty()) return tops;
    std::set<std::string_view> parents, names;
    for (const std::string& young : young_new_) {
      parents.insert(split(young).first);
      names.insert(split(young).second);
    }
    std::set<std::string_view> folders;
    for (const Indexed& row : candidates_.vanished)
      if (row.folder) folders.insert(row.path);
    for (const Indexed& row : candidates_.vanished) {
      const auto [parent, name] = split(row.path);
      if (row.folder || (!parents.contains(parent) && !names.contains(name))) continue;
      std::string_view top = row.path;
      for (std::string_view above = parent; !above.empty(); above = split(above).first)
        if (folders.contains(above)) top = above;
      tops.emplace(top);
    }
    return tops;
  }

  // A delete for every vanished item, each folder's before what was in it, and every vanished row
  // leaves the index. Each delete carries the version this computer had: a folder goes to Drive's
  // trash whole only while Drive's holds nothing else (the flush then sends nothing for what was
  // in it); otherwise only what was here goes, item by item.
  Result<> queue_deletes() {
    const auto kept = kept_for_young();
    auto is_kept = [&](std::string_view path) {
      for (std::string_view at = path; !at.empty(); at = split(at).first)
        if (kept.contains(at)) return true;
      return false;
    };
    std::vector<const Indexed*> vanished;
    for (const Indexed& row : candidates_.vanished)
      if (kept.empty() || !is_kept(row.path)) vanished.push_back(&row);
    std::sort(vanished.begin(), vanished.end(),
              [](const Indexed* a, const Indexed* b) { return a->path < b->path; });
    std::vector<store::Store::Deleted> deletes;
    deletes.reserve(vanished.size());
    const std::string* back = nullptr;
    for (const Indexed* row : vanished) {
      if (back && under(row->path, *back)) {
        // Drive's items inside come back with it; what was made here and not sent is dropped.
        if (queue::is_local(row->id)) deletes.push_back({row->id, row->version});
        continue;
      }
      if (VM_TRY(put_back_shared(*row))) {
        back = &row->path;
        continue;
      }
      deletes.push_back({row->id, row->version});
    }
    VM_TRY(store_.queue_delete(deletes));
    // In path order the rows under a vanished folder follow it: the folder's one statement drops
    // them all.
    const std::string* dropped = nullptr;
    for (const Indexed* row : vanished) {
      if (dropped && under(row->path, *dropped)) continue;
      VM_TRY(mirror_.unindex(row->path));
      dropped = &row->path;
    }
    return {};
  }

  // An item straight inside "Shared with me" is someone else's: a local change never trashes it.
  // One that vanished without pairing with a new entry (a delete, or a new name the scan could not
  // tell, its folder's content changed too) goes back where Drive has it, with a notice; a new
  // entry there that paired with nothing is set aside by the pass's strays step.
  // So is one deeper in "Shared with me" whose name a new entry straight there took, unpaired: it
  // may be that item moved there when the pairing was not certain (folders of one name in each
  // other, say).
  Result<bool> put_back_shared(const Indexed& row) {
    const auto [parent, name] = split(row.path);
    const bool moved_there =
        under(row.path, kSharedWithMe) && unpaired_in_shared_.contains(std::string(name));
    if (parent != kSharedWithMe && !moved_there) return false;
    const std::optional<store::Known> item = VM_TRY(store_.get(row.id));
    if (!item || item->access == Access::Owner) return false;
    put_back_.push_back(put_back_message(split(row.path).second, PutBack::NotYours));
    VM_TRY(mirror_.place_again(row.id, row.folder));
    return true;
  }

  Mirror& mirror_;
  store::Store& store_;
  std::string_view when_;
  Walked walked_;
  WalkNotes notes_;
  std::optional<PathTable> on_disk_;  // over walked_
  std::vector<RowIs> row_is_;         // what the index holds for each walked entry
  // The rows a scan may act on, by path, as read at the start: those of RowIs::Changed and
  // RowIs::Replaced entries and of vanished ones. They stay so for the whole scan.
  std::map<std::string, Indexed, std::less<>> kept_;
  std::vector<Indexed> gone_;  // the vanished rows, in read order
  std::map<std::string, std::optional<ItemId>, std::less<>> folder_ids_;  // folder_id's answers
  std::set<std::string> refused_;
  MoveCandidates candidates_;
  std::unordered_map<std::string, ItemId> made_;            // items created or moved to a path
  std::vector<std::pair<std::string, std::string>> moves_;  // (new folder path, old folder path)
  std::vector<std::string> replaced_;         // paths whose kind changed, left for the next pass
  std::vector<std::string> unsynced_;         // top folders on disk that are not synced here
  std::vector<std::string> put_back_;         // notices of items going back to where Drive has them
  std::set<std::string> unpaired_in_shared_;  // names of new entries straight in "Shared with me"
  std::vector<std::string> young_new_;        // young files without a row at their path
  std::vector<Indexed> unsent_replaced_;      // rows of unsent new files a folder replaced
  bool young_changed_ = false;  // a young file differs from its row: it waits to be sent
};

Result<> Mirror::scan(std::string_view when, Report& report) {
  return Scanner(*this, when).run(report);
}

void Mirror::say_once(Report& report, std::string problem) {
  if (said_.insert(problem).second) report.problems.push_back(std::move(problem));
}

}  // namespace sync_core::mirror
