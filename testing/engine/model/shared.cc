// The model test's renames and moves straight inside "Shared with me": a user gives an item shared
// with them another name there, or moves one out of its shared folder straight into it, as editor
// or as viewer. The engine takes an editor's new name of an item shown there and puts anything
// else back where Drive has it; it never takes the change for a stray and a delete that would
// trash the owner's item.
#include <filesystem>

#include "sync-core/src/vocabulary/names.h"
#include "testing/engine/model/world_inside.h"

namespace sync_core::model {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kOwner = "user-2";

}  // namespace

// The item and where it goes are picked among what lies on the computer's disk once a pass has
// brought its index in step: the change is then the only one the next scan meets, so the scan
// pairs it with the vanished row for certain. Items shared alone, and the viewer's folder, are
// made for the operation and deleted for good after it, so that no other operation meets them.
void World::shared_rename(const Op& op) {
  if (!limits_.remote_edits) return;
  const std::string number = std::to_string(++shared_renames_);
  std::vector<ItemId> made;
  ItemId target;
  switch (op.b % 4) {
    case 0: target = team_; break;
    case 1:
      target = drive_.add_file(ItemId(kRootShared), "sheet " + number + ".txt",
                               "an editor's file " + number,
                               {.owner = kOwner, .share = Access::Editor, .id = {}});
      break;
    case 2:
      target = drive_.add_folder(ItemId(kRootShared), "Look " + number,
                                 {.owner = kOwner, .share = Access::Viewer, .id = {}});
      drive_.add_file(target, "memo.txt", "a viewer's file " + number,
                      {.owner = kOwner, .share = std::nullopt, .id = {}});
      break;
    default:
      target = drive_.add_file(ItemId(kRootShared), "brief " + number + ".txt",
                               "a viewer's file alone " + number,
                               {.owner = kOwner, .share = Access::Viewer, .id = {}});
      break;
  }
  if (target != team_) made.push_back(target);
  check_shared_rename(op, target);
  for (const ItemId& id : made) drive_.delete_item(id);
}

void World::check_shared_rename(const Op& op, const ItemId& target) {
  const int computer = op.computer;
  if (!pass(computer)) return;
  const std::optional<RemoteItem> before = drive_.item(target);
  const std::optional<std::string> folder = local_path_of(computer, target);
  if (!before || !folder || !disk_.exists(*folder)) return;
  std::string from = *folder, to;
  std::optional<RemoteItem> moved = before;
  // Out of its folder: one of the folder's entries, keeping its name.
  if (before->kind == Kind::Folder && op.c % 3 == 0) {
    const auto entries = disk_.names(*folder);
    if (entries.empty()) return;
    const std::string name = entries[op.a % entries.size()];
    from = *folder + "/" + name;
    to = shared_top(computer) + "/" + name;
    const auto id = indexed_id(computer, from);
    moved = id ? drive_.item(ItemId(*id)) : std::nullopt;
    if (!moved) return;
  } else {
    to = shared_top(computer) + "/renamed " + std::to_string(shared_renames_) +
         (before->kind == Kind::Folder ? "" : ".txt");
  }
  std::error_code error;
  if (stdfs::exists(stdfs::symlink_status(disk_.abs(to), error))) return;
  stdfs::rename(disk_.abs(from), disk_.abs(to), error);
  if (error) return;
  // Only a pass that went through has sent whatever the scan queued. A rename Drive refuses puts
  // the item back under Drive's name.
  const bool refused = fault_armed(computer, FakeRemote::Op::Rename);
  if (!pass(computer)) return;
  const std::string what = "a shared item renamed or moved in Shared with me on computer " +
                           std::to_string(op.computer) + " (" + moved->name + " to " +
                           std::string(mirror::split(to).second) + ")";
  const std::optional<RemoteItem> after = drive_.item(moved->id);
  if (drive_.trashed(moved->id) || !after) {
    if (!shared_failure_) shared_failure_ = what + " left Drive";
    return;
  }
  const bool taken = from == *folder && moved->access != Access::Viewer && !refused;
  const std::string want =
      taken ? names::to_remote(mirror::split(to).second, moved->kind, true) : moved->name;
  // An editor's new name may also not be taken: when the folder's content changed as well, the
  // scan cannot tell the rename and the item goes back under Drive's name.
  if (after->name != want && after->name != moved->name && !shared_failure_)
    shared_failure_ = what + " is called " + after->name + " in Drive, not " + want;
}

}  // namespace sync_core::model
