// Sending the queue: the flush, then the disk, the index and the report brought in line with what
// Drive made of each queued change.
#include <map>

#include "sync-core/src/engine/mirror/aside.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/refused.h"
#include "sync-core/src/engine/mirror/send.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

// Why an edit of a document's link file is not in Drive: after a colon, and as a sentence.
constexpr std::string_view kLinkWhy =
    "it only links to a document, which you change in Velmora itself.";
constexpr std::string_view kLinkInWords =
    "This file only links to a document, which you change in Velmora itself, so your change stayed "
    "on this computer.";

}  // namespace

using sync::Outcome;

Result<> Mirror::rename_id(std::string_view from, std::string_view to,
                           const std::optional<std::string>& version) {
  // Without a row of `from` (placing gave its path to the item Drive made, whose answer was lost),
  // the row of `to` is that item on disk and stays.
  return local_index().rename_id(from, to, version);
}

// One send. Each outcome is handled twice: its database side in the flush's transaction (record),
// so that it commits with the row's leaving the queue, and its disk side once the flush is over
// (apply). Whatever apply does not get to (a crash, an earlier outcome's failure) the database
// side has already left for the next pass: the item waits in `to_place`, or, for a refused save,
// its row no longer matches the file, so the next scan queues the save again.
class Sender {
 public:
  Sender(Mirror& mirror, Report& report)
      : mirror_(mirror), store_(mirror.store()), report_(report) {}

  Result<> run() {
    const sync::Flushed flushed = VM_TRY(
        mirror_.sync().flush([this](const std::string& path) { return mirror_.open_local(path); },
                             [this](const Outcome& outcome) { return record(outcome); }));
    report_.offline = flushed.stop;
    for (const sync::Flushed::Unread& unread : flushed.unread) VM_TRY(take_unread(unread));
    for (const Outcome& outcome : flushed.outcomes) VM_TRY(apply(outcome));
    VM_TRY(take_off(flushed.removed));
    report_.problems.insert(report_.problems.end(), problems_.begin(), problems_.end());
    if (place_after_) VM_TRY(mirror_.place_waiting(report_));
    return {};
  }

 private:
  Result<> record(const Outcome& outcome) {
    ++mirror_.sync().progress;  // the row leaves the queue with what this records
    if (const auto* created = std::get_if<Outcome::Created>(&outcome)) {
      if (!created->item) return {};
      // Placing may already have put Drive's copy of the new item on disk (the answer to its
      // upload was lost, and Drive moved it meanwhile): the file made here stays the item's copy,
      // and the placed one, which holds only what Drive has, goes once the flush is over.
      const auto placed = VM_TRY(mirror_.indexed(created->item->id));
      if (placed && !placed->folder && VM_TRY(mirror_.indexed(created->local)))
        placed_copies_[created->local] = *placed;
      VM_TRY(mirror_.rename_id(created->local, created->item->id,
                               local_version(*created->item, created->overtaken)));
      if (created->overtaken) return place_newer(created->item->id);
      // Drive may have given it another name (a free one): placing moves the copy there.
      const auto row = VM_TRY(mirror_.indexed(created->item->id));
      const auto path = VM_TRY(path_here(created->item->id));
      if (row && path && row->path != *path) return mirror_.place_again(created->item->id);
      return {};
    }
    if (const auto* saved = std::get_if<Outcome::Saved>(&outcome)) return record_saved(*saved);
    if (const auto* moved = std::get_if<Outcome::Moved>(&outcome)) return record_moved(*moved);
    if (const auto* deleted = std::get_if<Outcome::Deleted>(&outcome)) {
      if (!deleted->kept) return {};
      // A folder kept comes back with what Drive has in it.
      return mirror_.place_again(deleted->kept->id, deleted->kept->kind == Kind::Folder);
    }
    if (const auto* failed = std::get_if<Outcome::Failed>(&outcome)) return record_failed(*failed);
    return {};
  }

  // Drive may keep a name other than the one the copy took here (one that differs only in its
  // Unicode form is the same name there): the copy goes to where placing looks for it, or what
  // Drive puts inside a folder would find it in the way.
  Result<> record_moved(const Outcome::Moved& moved) {
    const auto row = VM_TRY(mirror_.indexed(moved.item.id));
    const auto path = VM_TRY(path_here(moved.item.id));
    if (!row || !path || row->path == *path) return {};
    place_after_ = true;
    return mirror_.place_again(moved.item.id);
  }

  // Where placing puts the item; none also when its Drive name makes no path here (too long once
  // mapped, say): what went up from here stays where it is on disk.
  Result<std::optional<std::string>> path_here(const ItemId& id) {
    auto path = mirror_.path_of(id);
    if (!path && path.error().kind() == Error::LocalFile) return std::optional<std::string>();
    return path;
  }

  // The version the local copy of an item just sent holds.
  static std::optional<std::string> local_version(const store::Known& item, bool overtaken) {
    if (overtaken) return std::string(kOvertakenVersion);
    return item.content_version;
  }

  // Drive's newer version comes to this computer in this pass; the local copy went up before it,
  // so replacing it loses nothing.
  Result<> place_newer(const ItemId& id) {
    place_after_ = true;
    return mirror_.place_again(id);
  }

  Result<> record_saved(const Outcome::Saved& saved) {
    if (const auto* updated = std::get_if<Outcome::Saved::Updated>(&saved.form)) {
      VM_TRY(mirror_.local_index().set_version(updated->item.id,
                                               local_version(updated->item, saved.overtaken)));
      if (saved.overtaken) return place_newer(updated->item.id);
      return {};
    }
    if (const auto* recreated = std::get_if<Outcome::Saved::Recreated>(&saved.form)) {
      VM_TRY(mirror_.rename_id(recreated->old, recreated->item.id,
                               local_version(recreated->item, saved.overtaken)));
      if (saved.overtaken) return place_newer(recreated->item.id);
      return {};
    }
    const auto& conflict = std::get<Outcome::Saved::Conflict>(saved.form);
    // Drive may turn an upload down while still holding the version the row names. Until the local
    // version has taken the copy's name, the row must then not vouch for it as that version:
    // should the rename fail, placing would leave the edited file be, and the scan would never send
    // it. (With a newer version in Drive, placing brings that one over it, and the copy has it.)
    VM_TRY(mirror_.local_index().unvouch_at(conflict.theirs.id, conflict.theirs.content_version));
    VM_TRY(mirror_.place_again(conflict.theirs.id));
    if (saved.overtaken) return place_newer(conflict.copy.id);
    return mirror_.place_again(conflict.copy.id);
  }

  Result<> record_failed(const Outcome::Failed& failed) {
    switch (failed.op) {
      case sync::OpKind::Create: {
        const auto row = VM_TRY(mirror_.indexed(failed.id));
        if (!row) return {};
        const std::string message = refused_message(row->path, failed.error);
        // Only what was made here goes with the refused item: rows of Drive's items moved into it
        // stay, so that their failed moves can put them back where Drive has them.
        VM_TRY(mirror_.local_index().drop_made_here(row->path));
        VM_TRY(Refused(store_).add(row->path, message));
        // Refused again for the same reason at a later start: the user was told then.
        if (!mirror_.refused_before(row->path, message)) refused_[failed.seq] = message;
        return {};
      }
      case sync::OpKind::Save: {
        // Until the local version is kept aside, its row must not vouch for the file: a download
        // would replace it, and the scan would never queue it again.
        VM_TRY(mirror_.local_index().unvouch(failed.id));
        return mirror_.place_again(failed.id);
      }
      case sync::OpKind::Move: {
        // Without a row (its copy went with a folder deleted in Drive meanwhile), an item Drive
        // still has comes back all the same; a folder with its content, which went with it.
        const bool copy_gone = !VM_TRY(mirror_.indexed(failed.id));
        const auto item = VM_TRY(store_.get(failed.id));
        if (copy_gone && !item) return {};
        return mirror_.place_again(failed.id, copy_gone && item && item->kind == Kind::Folder);
      }
      case sync::OpKind::Delete: {
        const auto item = VM_TRY(store_.get(failed.id));
        if (!item) return {};
        return mirror_.place_again(failed.id, item->kind == Kind::Folder);
      }
    }
    return {};
  }

  Result<> apply(const Outcome& outcome) {
    if (const auto* created = std::get_if<Outcome::Created>(&outcome)) {
      const auto placed = placed_copies_.find(created->local);
      return placed == placed_copies_.end() ? Result<>() : drop_placed_copy(placed->second);
    }
    if (const auto* saved = std::get_if<Outcome::Saved>(&outcome)) {
      if (const auto* conflict = std::get_if<Outcome::Saved::Conflict>(&saved->form))
        return apply_conflict(*conflict, saved->overtaken);
      return {};
    }
    if (const auto* deleted = std::get_if<Outcome::Deleted>(&outcome)) {
      if (!deleted->kept) return {};
      if (deleted->kept->kind == Kind::Folder) {
        place_after_ = true;
        return {};
      }
      const auto path = VM_TRY(mirror_.path_of(deleted->kept->id));
      if (!path) return {};
      // Something else may still hold its name here (an item Drive gave another name that is not
      // placed yet): the item waits in to_place, and that is a problem of its own, not the pass's.
      Result<> back = mirror_.write(*deleted->kept, *path, deleted->kept->content_version, report_);
      if (back || back.error().kind() != Error::LocalFile) return back;
      problems_.push_back(problem_line(*path, back.error().text()));
      return {};
    }
    if (const auto* failed = std::get_if<Outcome::Failed>(&outcome)) {
      const std::optional<std::string> notice = VM_TRY(apply_failed(*failed));
      if (notice) report_.notices.push_back(*notice);
    }
    return {};
  }

  // Only while the placed copy is as placing left it and nothing else took its path: an edit made
  // to it since stays, and the scan sends it.
  Result<> drop_placed_copy(const Indexed& copy) {
    const auto entry = VM_TRY(mirror_.stat(copy.path));
    if (!entry || entry->folder || entry->size != copy.size || entry->mtime != copy.mtime)
      return {};
    if (VM_TRY(mirror_.indexed_at(copy.path))) return {};
    VM_TRY(fs::local(mirror_.disk().remove_file(mirror_.abs(copy.path))));
    place_after_ = true;
    return {};
  }

  // The local version takes the copy's name (under which the flush sent it), and the item's own
  // name gets Drive's version.
  Result<> apply_conflict(const Outcome::Saved::Conflict& conflict, bool overtaken) {
    const auto row = VM_TRY(mirror_.indexed(conflict.theirs.id));
    const auto copy_path = VM_TRY(copy_path_here(conflict.copy));
    if (!row || !copy_path) return {};
    fs::FileSystem& disk = mirror_.disk();
    auto moved = fs::local(disk.rename_noreplace(mirror_.abs(row->path), mirror_.abs(*copy_path)));
    // Placing may already have put the copy there from Drive, when the answer to its upload was
    // lost: that file is what Drive has, and the local version it came from takes its place.
    if (!moved && VM_TRY(mirror_.holds_drives_version(*copy_path, conflict.copy.id)))
      moved = fs::local(disk.rename(mirror_.abs(row->path), mirror_.abs(*copy_path)));
    // The copy's folder may have no local copy yet (a file of the user's holds its name): the
    // local version stays where it is, safe in Drive as the copy, and placing brings both
    // versions once the folder is there. One item's problem, not the pass's.
    if (!moved && !VM_TRY(folder_here(split(*copy_path).first))) {
      problems_.push_back(row->path + ": " + moved.error().text());
      place_after_ = true;
      return {};
    }
    VM_TRY(std::move(moved));
    VM_TRY(store_.queue_moved_on_disk(mirror_.abs(row->path), mirror_.abs(*copy_path)));
    VM_TRY(mirror_.unindex(row->path));
    const Entry entry = VM_TRY(sent_entry(*row, *copy_path));
    VM_TRY(mirror_.index(conflict.copy.id, *copy_path, entry,
                         local_version(conflict.copy, overtaken)));
    VM_TRY(mirror_.write(conflict.theirs, row->path, conflict.theirs.content_version, report_));
    report_.conflicts.push_back(mirror_.abs(*copy_path));
    return {};
  }

  Result<bool> folder_here(std::string_view path) {
    const auto entry = VM_TRY(mirror_.stat(path));
    return entry && entry->folder;
  }

  // The copy's row vouches for the file only while it is as the scan found it when it queued the
  // save (`row`): the user may have saved it again while it took the copy's name, and that save
  // did not go up. The rename itself moves the change time, so the file's new one is taken.
  Result<Entry> sent_entry(const Indexed& row, std::string_view copy_path) {
    const auto entry = VM_TRY(mirror_.stat(copy_path));
    if (!entry) return Entry{0, 0, false};
    if (entry->size != row.size || entry->mtime != row.mtime)
      return Entry{row.size, row.mtime, false};
    return *entry;
  }

  // The copy's path here: in the local copy of its folder. Drive may have given a folder above it
  // another name that placing has not brought to disk yet, and placing moves the copy along then.
  Result<std::optional<std::string>> copy_path_here(const store::Known& copy) {
    const auto folder = VM_TRY(mirror_.indexed(copy.parent));
    if (!folder || !folder->folder) return mirror_.path_of(copy.id);
    return std::optional<std::string>(
        VM_TRY(join(folder->path, names::to_local(copy.name, copy.kind, mirror_.sync().windows))));
  }

  Result<std::optional<std::string>> apply_failed(const Outcome::Failed& failed) {
    switch (failed.op) {
      case sync::OpKind::Create: {
        const auto found = refused_.find(failed.seq);
        if (found == refused_.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
      }
      case sync::OpKind::Save: place_after_ = true; return failed_save(failed);
      case sync::OpKind::Move: return failed_move(failed);
      case sync::OpKind::Delete: place_after_ = true; return failed_delete(failed);
    }
    return std::optional<std::string>();
  }

  Result<std::optional<std::string>> failed_save(const Outcome::Failed& failed) {
    // A document's link file only leads to the document: editing the file changes nothing in
    // Drive, whatever the user's access. Its refusal is no sign that they can only read it.
    const auto item = VM_TRY(store_.get(failed.id));
    const bool link =
        item && item->kind.is_document() && failed.error == Error(Error::ReadOnly).text();
    const auto row = VM_TRY(mirror_.indexed(failed.id));
    if (!row)
      return std::optional<std::string>(link ? std::string(kLinkInWords) : in_words(failed.error));
    const std::string name(split(row->path).second);
    // A file gone since the scan has nothing left to keep; Drive's version comes back all the same.
    const bool there = VM_TRY(mirror_.stat(row->path)).has_value();
    std::string kept;
    if (there) {
      VM_TRY(mirror_.open_for(row->path));
      kept = VM_TRY(mirror_.keep_aside(row->path, name));
    }
    VM_TRY(mirror_.unindex(row->path));
    // Drive is asked for the item again before it is placed: the feed left an item deleted in
    // Drive to this save, and a download of it finished earlier would otherwise bring it back.
    VM_TRY(mirror_.place_again(failed.id, true));
    if (!there)
      return std::optional<std::string>(link ? std::string(kLinkInWords) : in_words(failed.error));
    return std::optional<std::string>(
        "Your changes to " + name +
        " aren\u2019t in Drive: " + (link ? std::string(kLinkWhy) : why(failed.error)) +
        " Yours is in the " + std::string(kNotInDrive) + " folder as " + kept + ", and " + name +
        " is back as it is in Drive.");
  }

  Result<std::optional<std::string>> failed_move(const Outcome::Failed& failed) {
    const auto row = VM_TRY(mirror_.indexed(failed.id));
    const auto path = VM_TRY(mirror_.path_of(failed.id));
    if (!row || !path) return std::optional<std::string>(in_words(failed.error));
    if (row->path != *path) {
      Report own;
      if (Result<> back = mirror_.move_on_disk(*row, *path, own); !back) {
        problems_.push_back(problem_line(*path, back.error().text()));
        VM_TRY(mirror_.place_again(failed.id));
      }
    }
    return std::optional<std::string>(std::string(split(*path).second) + " is back where it was: " +
                                      why(failed.error) + " The change isn\u2019t in Drive.");
  }

  Result<std::optional<std::string>> failed_delete(const Outcome::Failed& failed) {
    const auto item = VM_TRY(store_.get(failed.id));
    if (!item) return std::optional<std::string>(in_words(failed.error));
    return std::optional<std::string>(
        names::to_local(item->name, item->kind, mirror_.sync().windows) +
        " is back: " + why(failed.error) + " It\u2019s still in Drive.");
  }

  // Items the flush took out of the database that still have a local copy: Drive moved them into
  // a folder deleted here before this computer placed the move, and trashed them with it. No feed
  // page will name them again (they are no longer stored), so their copies go now, as those of
  // items deleted in Drive do: local changes and what was made inside them are kept aside first.
  Result<> take_off(const std::vector<ItemId>& removed) {
    std::vector<ItemId> ids;
    // One read transaction for the look-ups: a trashed folder removes thousands of rows.
    store::Scope reads = VM_TRY(store::Scope::savepoint(mirror_.store()));
    for (const ItemId& id : removed)
      if (VM_TRY(mirror_.indexed(id))) ids.push_back(id);
    VM_TRY(reads.commit());
    for (const ItemId& id : ids)
      VM_TRY(mirror_.keep_local_changes(id, kFolderDeletedThere, report_));
    std::vector<std::string> prefixes;
    for (const ItemId& id : ids)
      if (const auto row = VM_TRY(mirror_.indexed(id)))
        prefixes.push_back(mirror_.abs(row->path) + "/");
    VM_TRY(mirror_.keep_made_under(prefixes, kFolderDeletedThere, report_));
    for (const ItemId& id : ids) {
      const auto row = VM_TRY(mirror_.indexed(id));
      if (!row) continue;
      Result<> gone = mirror_.remove_indexed(row->path, kFolderDeletedThere, report_);
      if (gone) continue;
      if (gone.error().kind() != Error::LocalFile) return gone;
      problems_.push_back(problem_line(row->path, gone.error().detail()));
    }
    return {};
  }

  // A file that could not be read to be sent stays queued and goes up at a later pass; while it is
  // there, that is a problem of its own, which also brings the pass sooner. One that is gone is
  // left to the next scan, which takes its going as a move (the row then follows the file) or a
  // delete, as long as the index still holds its path; once the index no longer does, the scan
  // has already taken its going into account, and nothing is left for the row to send.
  Result<> take_unread(const sync::Flushed::Unread& unread) {
    const std::string path = relative(unread.path);
    if (VM_TRY(mirror_.stat(path))) {
      problems_.push_back(problem_line(path, unread.error));
      return {};
    }
    if (VM_TRY(mirror_.indexed_at(path))) return {};
    return store_.done(unread.seq);
  }

  // A queued absolute path, relative to the workspace folder when it lies inside it.
  std::string relative(const std::string& path) const {
    const std::string prefix = mirror_.root() + "/";
    return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
  }

  Mirror& mirror_;
  store::Store& store_;
  Report& report_;
  std::map<std::int64_t, std::string> refused_;  // the notices of refused creates, by seq
  std::map<ItemId, Indexed> placed_copies_;      // of new items made here, by local id
  std::vector<std::string> problems_;            // of refused moves that could not go back, and
                                                 // of files that could not be read to be sent
  bool place_after_ = false;
};

Result<> Mirror::send(Report& report) { return Sender(*this, report).run(); }

}  // namespace sync_core::mirror
