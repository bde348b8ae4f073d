// The inside of the engine's randomized model test: the world the operations act on, shared by
// world.cc (the everyday operations, settling and the invariants), hostile.cc and busy.cc
// (operations timed against the engine's own steps) and shared.cc (renames in "Shared with me").
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync-core/src/engine/mirror/place.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "testing/engine/model/world.h"

namespace sync_core::model {

using fakes::FakeRemote;
using mirror::Mirror;

class Link;

// path → "/" for a folder, "=" and the content for a file, "@" for a symbolic link; special files
// (FIFOs, sockets, devices) are left out.
using Tree = std::map<std::string, std::string>;
Tree disk_tree(const std::string& folder, const std::function<bool(const std::string&)>& skip = {});

// The engine sends a file once it stayed unchanged this long.
inline constexpr auto kSaveSettles = std::chrono::seconds(2);

// Whether `path` is a regular file (a link to one is not).
inline bool regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
}

struct Computer {
  std::string folder;  // "c0", relative to the disk's root
  std::optional<Mirror> mirror;
  Link* link = nullptr;  // owned by the mirror's Sync
};

class World {
 public:
  World(std::uint64_t seed, const Limits& limits);
  void apply(const Op& op);
  std::optional<std::string> settle();
  std::optional<std::string> check();
  // A special file the engine tried to open, if any.
  std::optional<std::string> opened_special() const;

 private:
  std::string ws(int computer) const { return computers_[computer].folder + "/ws"; }
  std::string shared_top(int computer) const {
    return ws(computer) + "/" + std::string(mirror::kSharedWithMe);
  }
  bool bring_up(int computer, std::string* failure = nullptr);
  void tear_down(int computer) {
    computers_[computer].mirror.reset();
    computers_[computer].link = nullptr;
  }
  // One pass as the runner makes it. False with `failure` set when the engine failed it.
  bool pass(int computer, std::string* failure = nullptr,
            std::vector<std::string>* problems = nullptr);
  bool pass_once(int computer, std::string* failure, std::vector<std::string>* problems);

 public:
  bool trace_ = false;

 private:
  // Local entries below the synced top folders ("cN/ws/..." paths), sorted.
  std::vector<std::string> local_entries(int computer, bool folders_only, bool with_tops) const;
  std::string new_content(int computer, std::uint32_t size_pick);
  const std::string& local_name(std::uint32_t pick) const;
  void release_local(const std::string& path);
  // Calls `act` with the content of every file at or below the local `path`.
  void each_local_content(const std::string& path,
                          const std::function<void(const std::string&)>& act) const;
  // A content the user removed or replaced: theirs to lose.
  void release(const std::string& content) {
    released_.insert(content);
    must_show_.erase(content);
  }
  // The path written, if any.
  std::optional<std::string> local_write(const Op& op);
  void local_move(const Op& op);
  // Notes that the user took what lies at `path` out of Drive.
  void taken_out(const std::string& path);
  // Notes a file the user moved to `to` that the engine will take as deleted and made anew.
  void moved_unpaired(int computer, const std::string& to);
  // Whether the engine sets the local `path` aside into "Not in Drive" rather than send it.
  bool set_aside_there(int computer, const std::string& path);
  // Whether the computer's index has the local `folder` as a Drive item Drive no longer shows
  // (trashed, deleted or out of reach).
  bool gone_from_drive(int computer, const std::string& folder);
  // The id the computer's index has at the local `path` ("cN/ws/..."), if any.
  std::optional<std::string> indexed_id(int computer, const std::string& path);
  // Lets go of what users moved into local copies of `id` that Drive does not have there yet.
  void moved_into_gone(const ItemId& id);
  // Calls `act` with the computer's state database: its engine's, or opened from "sync.db" while
  // the engine is down.
  void with_store(int computer, const std::function<void(store::Store&)>& act);
  // Where the computer's index has the Drive item `id` ("cN/ws/..."), if anywhere.
  std::optional<std::string> local_path_of(int computer, const ItemId& id);
  void local_rename(const Op& op, const std::function<std::optional<std::string>(std::string)>& to);

  // Visible Drive items below the synced roots in creation order, depth first.
  void drive_items(const ItemId& parent, std::vector<RemoteItem>& into) const;
  std::vector<RemoteItem> drive_items() const;
  std::vector<ItemId> drive_folders() const;
  // Calls `act` with the content of every file at or below `id`.
  void each_content(const ItemId& id, const std::function<void(const std::string&)>& act) const;
  void release_remote(const ItemId& id);
  // A user elsewhere trashes or deletes `id`: what it holds need no longer stay in sight.
  void out_of_sight(const ItemId& id);
  bool inside(const ItemId& id, const ItemId& folder) const;
  void remote_op(const Op& op);
  void fault_op(const Op& op);

  Tree expected_top(const ItemId& root) const;
  void drive_tree(const ItemId& parent, const std::string& prefix, Tree& into) const;
  Tree outside() const;
  // A file Drive still holds (trashed or out of the user's reach included): its current version
  // and content.
  struct Held {
    std::string version;
    std::string content;
    bool trashed = false;
  };
  std::map<std::string, Held> drive_files() const;  // by id
  std::set<std::string> drive_contents() const;
  std::vector<queue::Save> queued_saves();
  static bool replaced_on_a_computer(const std::string& id, const Held& held,
                                     const std::vector<queue::Save>& saves);
  std::string fingerprint();

  // --- operations timed against the engine's own steps (hostile.cc)
  void hostile_op(const Op& op);
  void delete_under_new_file(const Op& op);
  void add_file_elsewhere(const Op& op, const std::string& inside, const ItemId& folder);
  void save_in_the_way(const Op& op);
  void change_while_read(const Op& op);
  void make_fifo(const Op& op);
  void delete_my_drive(const Op& op);
  void lose_database(const Op& op);
  void delete_going_up(const Op& op);
  void keep_writing(const Op& op);
  // Writes again each file a user keeps writing (keep_writing), before every operation.
  void keep_on_writing();
  // Takes back the faults armed so far on the computer's link and on the disk, and the cut
  // transfers, so that the passes of an operation that checks the engine right after them go
  // through; false when the engine cannot be brought up.
  bool calm(int computer);
  // Runs `act` before every call the computer's engine makes of the service (none: no more).
  void before_calls(int computer, std::function<void(FakeRemote::Op)> act);
  // The user writes the file at `path` again, now.
  void write_log(int computer, const std::string& path);
  // Whether the computer's index holds a file row at or below the local `path` named `name`, or
  // one directly in the folder `folder`.
  bool indexed_file_like(int computer, const std::string& path, std::string_view folder,
                         std::string_view name);
  // A user's save of `content` at `path`, stamped with the clock's time.
  void user_save(const std::string& path, const std::string& content);
  // The Drive item a computer's local path below a synced top folder stands for.
  std::optional<RemoteItem> drive_item_at(int computer, const std::string& path) const;
  // Notes in doubled_ a new conflict copy of a file that holds what it held `before`.
  void find_doubled(int computer, const Tree& before);
  std::optional<std::string> hostile_check();

  // --- renames and moves straight inside "Shared with me" (shared.cc)
  void shared_rename(const Op& op);
  void check_shared_rename(const Op& op, const ItemId& target);
  // Whether the computer's next call of `op` is to fail.
  bool fault_armed(int computer, FakeRemote::Op op) const;

  Limits limits_;
  testing::FaultFs disk_;
  base::ManualClock clock_;
  FakeRemote drive_;
  std::vector<Computer> computers_;
  std::set<std::string> saved_;
  std::set<std::string> released_;
  // Contents that must stay in Drive outside its trash unless a user removes them:
  // a file made while another computer deleted its folder, or what was in Drive when a computer
  // lost its "My drive".
  std::set<std::string> must_show_;
  std::set<std::string> taken_out_;     // moved out of Drive or into another top
  std::optional<std::string> doubled_;  // a conflict copy made of a file adopted as it was
  // What a user deleted came back, or a delete was held back by a file being written elsewhere.
  std::optional<std::string> undone_;
  // The file a user keeps writing on each computer, and for how many more operations.
  struct Writing {
    std::string path;
    int ops_left = 0;
  };
  std::map<int, Writing> writing_;
  int going_up_ = 0;  // folders made by delete_going_up, for their names
  Tree outside_before_;
  ItemId team_;
  bool team_shared_ = true;
  int saves_ = 0;
  int shared_renames_ = 0;
  // The first shared item renamed or moved in "Shared with me" that left Drive or did not take
  // the name the engine owed it.
  std::optional<std::string> shared_failure_;
  std::uint64_t seed_;
};

}  // namespace sync_core::model
