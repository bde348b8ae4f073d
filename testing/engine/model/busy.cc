// The model test's operations in which a user acts while the engine works on the same things: a
// new folder deleted while it goes up, or while the feed's echo of it is placed, and one file
// written over and over while something else is deleted.
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "testing/engine/model/world_inside.h"

namespace sync_core::model {
namespace {

namespace stdfs = std::filesystem;

const char* const kWhen[] = {"while it went up", "while the feed's echo of it was placed",
                             "half-way (rm -rf) while the feed's echo of it was placed"};

}  // namespace

// The user makes a folder in "My drive" holding a file and a sub-folder with a file, then deletes
// it (rm -rf): while the pass that sends it uploads, or while the next pass places the feed's echo
// of what it made (after its scan), or there half-way, the folder itself still to be removed once
// that pass is over. What the user deleted is never made again: the folder is not on disk after
// that pass (the last rmdir of rm -rf finds it empty), nor after the passes that send the delete,
// and it is not in Drive either. The passes run without faults, so that each has its say.
void World::delete_going_up(const Op& op) {
  const int computer = op.computer;
  const std::string top = ws(computer) + "/" + std::string(mirror::kMyDrive);
  if (!disk_.exists(top) || !calm(computer)) return;
  const std::string name = "up " + std::to_string(++going_up_);
  const std::string folder = top + "/" + name;
  user_save(folder + "/" + local_name(op.b), new_content(computer, op.c));
  user_save(folder + "/sub/" + local_name(op.b / 9), new_content(computer, op.c / 9));
  clock_.advance(kSaveSettles);
  const std::uint32_t when = op.a % 3;
  bool deleted = false;
  const auto remove = [this, &folder, when, &deleted] {
    deleted = true;
    release_local(folder);
    if (when != 2) return disk_.remove(folder);
    for (const std::string& entry : disk_.names(folder)) disk_.remove(folder + "/" + entry);
  };
  int made = 0;
  const int at_made = 1 + static_cast<int>(op.c % 3);
  if (when == 0)
    before_calls(computer, [&](FakeRemote::Op call) {
      if (!deleted && (call == FakeRemote::Op::UploadNew || call == FakeRemote::Op::CreateFolder) &&
          ++made == at_made)
        remove();
    });
  pass(computer);
  if (when != 0) {
    before_calls(computer, [&](FakeRemote::Op call) {
      if (!deleted && call == FakeRemote::Op::Feed) remove();
    });
    pass(computer);
  }
  before_calls(computer, nullptr);
  if (!deleted) remove();
  const std::string said = "\"" + name + "\", deleted " + kWhen[when];
  if (when == 2 && ::rmdir(disk_.abs(folder).c_str()) != 0 && errno != ENOENT && !undone_)
    undone_ = "rm -rf could not remove " + said + ": " + std::strerror(errno);
  if (disk_.exists(folder) && !undone_) undone_ = "a folder came back on disk: " + said;
  pass(computer);
  pass(computer);
  if (disk_.exists(folder) && !undone_) undone_ = "a folder came back on disk: " + said;
  if (drive_.find(ItemId(kRootMine), name) && !undone_)
    undone_ = "a folder is still in Drive: " + said;
}

bool World::indexed_file_like(int computer, const std::string& path, std::string_view folder,
                              std::string_view name) {
  bool found = false;
  with_store(computer, [&](store::Store& store) {
    auto select = store.prepare(
        "select path from local_files where folder = 0 and (path = ?1 or (path > ?1 || '/' and "
        "path < ?1 || '0'))");
    if (!select) return;
    select->bind_all(path.substr(ws(computer).size() + 1));
    while (!found && select->step().value_or(false)) {
      const std::string row = select->text(0).value_or("");
      const auto [parent, own] = mirror::split(row);
      found = parent == folder || own == name;
    }
  });
  return found;
}

void World::write_log(int computer, const std::string& path) {
  if (disk_.exists(path)) release_local(path);
  user_save(path, new_content(computer, 1));
}

void World::keep_on_writing() {
  for (auto it = writing_.begin(); it != writing_.end();) {
    if (--it->second.ops_left < 0 || !regular_file(disk_.abs(it->second.path))) {
      it = writing_.erase(it);
      continue;
    }
    write_log(it->first, it->second.path);
    ++it;
  }
}

// A user writes one file over and over, a log, while other changes go on: for the next several
// operations it is written again within the last second before each (keep_on_writing). Right away
// the user deletes something else on that computer: the next scan queues that delete, unless a
// file being written there may be its other half once it settles (one not indexed at its path
// whose name or folder a deleted file shares). The pass runs without faults; the check is made
// when the pass first asks the service, right after its scan.
void World::keep_writing(const Op& op) {
  const int computer = op.computer;
  const std::string mine = ws(computer) + "/" + std::string(mirror::kMyDrive);
  const auto entries = local_entries(computer, false, false);
  std::vector<std::string> files, folders;
  for (const std::string& entry : entries)
    if (entry.starts_with(mine + "/") && regular_file(disk_.abs(entry))) files.push_back(entry);
  for (const std::string& folder : local_entries(computer, true, true))
    if (folder == mine || folder.starts_with(mine + "/")) folders.push_back(folder);
  if (folders.empty()) return;
  std::string log;
  if (op.a % 2 == 0 && !files.empty()) {
    log = files[op.b % files.size()];
  } else {
    log = folders[op.b % folders.size()] + "/log " + std::to_string(op.c % 3) + ".txt";
    if (disk_.exists(log) && !regular_file(disk_.abs(log))) return;
  }
  // Written this operation, and so young at the pass: the file kept written before, and this one.
  std::vector<std::string> young = {log};
  if (const auto before = writing_.find(computer); before != writing_.end())
    young.push_back(before->second.path);
  writing_[computer] = {log, 4 + static_cast<int>(op.c % 8)};
  write_log(computer, log);
  if (!calm(computer)) return;
  std::vector<std::string> others;
  for (const std::string& entry : entries)
    if (entry != log && !log.starts_with(entry + "/") && indexed_id(computer, entry))
      others.push_back(entry);
  if (others.empty()) return;
  const std::string gone = others[op.c % others.size()];
  bool may_pair = false;
  for (const std::string& path : young) {
    if (!disk_.exists(path) || indexed_id(computer, path)) continue;
    const auto [folder, name] =
        mirror::split(std::string_view(path).substr(ws(computer).size() + 1));
    may_pair = may_pair || indexed_file_like(computer, gone, folder, name);
  }
  release_local(gone);
  if (const auto id = indexed_id(computer, gone)) moved_into_gone(ItemId(*id));
  disk_.remove(gone);
  write_log(computer, log);
  bool checked = false;
  before_calls(computer, [&](FakeRemote::Op call) {
    if (checked || call != FakeRemote::Op::Feed) return;
    checked = true;
    if (!may_pair && indexed_id(computer, gone) && !undone_)
      undone_ = "a delete was held back by a file being written elsewhere: " +
                gone.substr(ws(computer).size() + 1) + " (writing " +
                log.substr(ws(computer).size() + 1) + ")";
  });
  pass(computer);
  before_calls(computer, nullptr);
}

}  // namespace sync_core::model
