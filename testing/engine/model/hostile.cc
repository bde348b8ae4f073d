// The model test's operations timed against the engine's own steps: a save that lands between the
// engine's look at a file and its replace or removal, a file that changes while it goes up, a
// folder deleted while another computer fills it, a FIFO, a lost "My drive" and a lost "sync.db".
#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "sync-core/src/vocabulary/names.h"
#include "testing/engine/model/world_inside.h"

namespace sync_core::model {
namespace {

namespace stdfs = std::filesystem;

}  // namespace

void World::hostile_op(const Op& op) {
  switch (op.kind) {
    case Op::Kind::DeleteUnderNewFile: return delete_under_new_file(op);
    case Op::Kind::SaveInTheWay: return save_in_the_way(op);
    case Op::Kind::ChangeWhileRead: return change_while_read(op);
    case Op::Kind::MakeFifo: return make_fifo(op);
    case Op::Kind::DeleteMyDrive: return delete_my_drive(op);
    case Op::Kind::LoseDatabase: return lose_database(op);
    case Op::Kind::DeleteGoingUp: return delete_going_up(op);
    case Op::Kind::KeepWriting: return keep_writing(op);
    default: return;
  }
}

void World::user_save(const std::string& path, const std::string& content) {
  disk_.write(path, content);
  disk_.touch(path,
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall().time_since_epoch())
                  .count());
}

std::optional<RemoteItem> World::drive_item_at(int computer, const std::string& path) const {
  std::string_view rest = path;
  rest.remove_prefix(std::min(rest.size(), ws(computer).size() + 1));
  const auto slash = rest.find('/');
  const std::string_view top = rest.substr(0, slash);
  std::optional<RemoteItem> at;
  ItemId parent(top == mirror::kMyDrive ? kRootMine : kRootShared);
  std::string walked = ws(computer) + "/" + std::string(top);
  for (rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
       !rest.empty();) {
    const auto next = rest.find('/');
    const std::string_view name = rest.substr(0, next);
    walked += "/" + std::string(name);
    std::error_code error;
    const Kind kind = stdfs::is_directory(disk_.abs(walked), error) ? Kind::Folder : Kind::File;
    at = drive_.find(parent, names::to_remote(name, kind, true));
    if (!at) return std::nullopt;
    parent = at->id;
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return at;
}

// The user deletes a folder below "My drive"; before this computer's engine sends the delete,
// another computer's user saves a new file into the same folder and its engine sends it (or, with
// one computer, the file comes from elsewhere). The delete must not take that file along.
void World::delete_under_new_file(const Op& op) {
  std::vector<std::string> folders;
  const std::string mine = ws(op.computer) + "/" + std::string(mirror::kMyDrive) + "/";
  for (const std::string& folder : local_entries(op.computer, true, false))
    if (folder.starts_with(mine)) folders.push_back(folder);
  if (folders.empty()) return;
  const std::string folder = folders[op.a % folders.size()];
  const auto item = drive_item_at(op.computer, folder);
  if (!item || item->kind != Kind::Folder) return;
  release_local(folder);
  disk_.remove(folder);
  add_file_elsewhere(op, folder.substr(ws(op.computer).size()), item->id);
  pass(op.computer);
}

// A new file in the folder at `inside` (below the workspace folder, Drive's `folder`), saved on
// another computer and sent by its engine, or, with no other computer holding that folder, made
// in Drive. Once in Drive, it must stay there.
void World::add_file_elsewhere(const Op& op, const std::string& inside, const ItemId& folder) {
  const std::string name = local_name(op.b);
  if (limits_.computers > 1) {
    const int other = (op.computer + 1 + static_cast<int>(op.b % 7) % (limits_.computers - 1)) %
                      limits_.computers;
    const std::string there = ws(other) + inside;
    std::error_code error;
    if (stdfs::is_directory(disk_.abs(there), error) && !disk_.exists(there + "/" + name)) {
      const std::string content = new_content(other, op.c);
      user_save(there + "/" + name, content);
      clock_.advance(kSaveSettles);
      pass(other);
      if (drive_contents().contains(content)) must_show_.insert(content);
      return;
    }
  }
  // Made in Drive as another computer's engine sends a local name: NFC, as the comparison of the
  // computers with Drive expects (a local name may differ only in its normalisation).
  const std::string remote_name = names::to_remote(name, Kind::File, true);
  if (!limits_.remote_edits || drive_.find(folder, remote_name)) return;
  const std::string content = new_content(-1, op.c);
  drive_.add_file(folder, remote_name, content);
  must_show_.insert(content);
}

// Another computer changes or trashes a file in Drive; while this computer's engine brings that
// in, the user saves the file right before the engine replaces or removes it.
void World::save_in_the_way(const Op& op) {
  if (!limits_.remote_edits) return;
  std::vector<std::string> files;
  for (const std::string& entry : local_entries(op.computer, false, false))
    if (regular_file(disk_.abs(entry))) files.push_back(entry);
  if (files.empty()) return;
  const std::string path = files[op.a % files.size()];
  const auto item = drive_item_at(op.computer, path);
  if (!item || item->kind != Kind::File) return;
  if (op.b % 2 == 0) {
    release_remote(item->id);
    drive_.replace_content(item->id, new_content(-1, op.c));
  } else {
    out_of_sight(item->id);
    drive_.trash_item(item->id);
  }
  const int computer = op.computer;
  const std::uint32_t size = op.c / 4;
  disk_.before_change(
      path, [this, path, computer, size](std::string_view, const std::string&, const std::string&) {
        if (!regular_file(disk_.abs(path))) return false;
        release_local(path);
        user_save(path, new_content(computer, size));
        return true;
      });
  pass(op.computer);
  disk_.drop_hooks();
}

// The user saves a file; while the engine reads it to send it, the user saves it again, shorter or
// at least as long, or the disk fails that read once.
void World::change_while_read(const Op& op) {
  Op longer = op;
  longer.c -= op.c % 4;  // a content longer than one piece of an upload
  const auto path = local_write(longer);
  if (!path) return;
  const int computer = op.computer;
  const std::uint32_t how = (op.c / 4) % 3;
  disk_.during_read(*path, [this, path, computer, how](const std::string&) {
    if (how == 2) return EIO;
    release_local(*path);
    // A content without padding is shorter; the longest padding is at least as long.
    user_save(*path, new_content(computer, how == 0 ? 1 : 236));
    return 0;
  });
  clock_.advance(kSaveSettles);
  pass(op.computer);
  disk_.drop_hooks();
}

// A FIFO under a name neither computers nor Drive use for anything else.
void World::make_fifo(const Op& op) {
  const auto folders = local_entries(op.computer, true, true);
  if (folders.empty()) return;
  const std::string path = folders[op.a % folders.size()] + "/pipe " + std::to_string(op.b % 3);
  if (disk_.exists(path)) return;
  ::mkfifo(disk_.abs(path).c_str(), 0644);
}

// The user deletes "My drive" itself. Nothing in Drive goes with it: the engine makes the folder
// again and brings Drive's items back. What only this computer held is the user's to lose.
void World::delete_my_drive(const Op& op) {
  const std::string top = ws(op.computer) + "/" + std::string(mirror::kMyDrive);
  if (!disk_.exists(top)) return;
  std::set<std::string> in_drive;
  each_content(ItemId(kRootMine), [&](const std::string& content) { in_drive.insert(content); });
  for (const auto& [path, what] : disk_tree(disk_.abs(top)))
    if (what.starts_with("=") && !in_drive.contains(what.substr(1))) release(what.substr(1));
  disk_.remove(top);
  for (const std::string& content : in_drive)
    if (!released_.contains(content) && !taken_out_.contains(content)) must_show_.insert(content);
}

// The computer's "sync.db" is lost and its engine rebuilt: the files it finds that are as they are
// in Drive are adopted, not doubled into conflict copies.
void World::lose_database(const Op& op) {
  tear_down(op.computer);
  const Tree before = disk_tree(disk_.abs(ws(op.computer)));
  const std::string folder = computers_[op.computer].folder;
  for (const std::string& name : disk_.names(folder))
    if (name.starts_with("sync.db")) disk_.remove(folder + "/" + name);
  pass(op.computer);
  find_doubled(op.computer, before);
}

void World::find_doubled(int computer, const Tree& before) {
  if (doubled_) return;
  const Tree after = disk_tree(disk_.abs(ws(computer)));
  // Only a copy this computer's engine made: one another computer made (of a file as stale as
  // this one's, say) may have just come down with everything else.
  const std::string mine = " (computer " + std::to_string(computer) + ", ";
  for (const auto& [path, what] : after) {
    if (before.contains(path) || !what.starts_with("=")) continue;
    const auto [parent, name] = mirror::split(path);
    const auto open = name.find(mine);
    const auto close = name.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    const std::string original = std::string(parent) + "/" + std::string(name.substr(0, open)) +
                                 std::string(name.substr(close + 1));
    const auto was = before.find(original);
    const auto is = after.find(original);
    if (was != before.end() && is != after.end() && was->second == what && is->second == what) {
      doubled_ = "a file was doubled into a conflict copy when the database was lost: " + path;
      return;
    }
  }
}

std::optional<std::string> World::opened_special() const {
  if (disk_.special_opened().empty()) return std::nullopt;
  return "the engine opened a special file: " + disk_.special_opened().front();
}

std::optional<std::string> World::hostile_check() {
  if (auto opened = opened_special()) return opened;
  if (doubled_) return doubled_;
  if (undone_) return undone_;
  std::set<std::string> shown;
  for (const auto& [id, held] : drive_files())
    if (!held.trashed) shown.insert(held.content);
  for (const std::string& content : must_show_)
    if (!shown.contains(content))
      return "a file no user removed left Drive or went to its trash: \"" + content.substr(0, 60) +
             "\"";
  return std::nullopt;
}

}  // namespace sync_core::model
