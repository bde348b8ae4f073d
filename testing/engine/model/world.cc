#include "testing/engine/model/world.h"

#include <sys/stat.h>

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <utility>

#include "base/base64.h"
#include "sync-core/src/vocabulary/names.h"
#include "testing/engine/model/world_inside.h"

namespace sync_core::model {
namespace {

namespace stdfs = std::filesystem;
using mirror::Report;

constexpr const char* kBase = "https://mail.velmora.example/";

// Thrown by the service link to tear an engine down in the middle of a pass, as a crash does:
// nothing after that point runs, open transactions roll back, and what was on disk stays.
struct Crash {};

}  // namespace

// One computer's connection to the shared Drive: it can fail or lose the answer of its own next
// calls, and crash its engine at the n-th call, before or after the service acted.
class Link final : public remote::Remote {
 public:
  explicit Link(FakeRemote& drive) : drive_(drive) {}

  // The next call of `op` fails with `error`, or, with none, is carried out and its answer lost.
  void fail_next(FakeRemote::Op op, std::optional<Error> error) {
    faults_[op].push_back(std::move(error));
  }
  bool fault_armed(FakeRemote::Op op) const {
    const auto found = faults_.find(op);
    return found != faults_.end() && !found->second.empty();
  }
  void crash_at(int call, bool after_acting) {
    crash_in_ = call;
    crash_after_acting_ = after_acting;
  }
  // Takes back the faults and the crash armed on this link.
  void calm() {
    faults_.clear();
    crash_in_ = 0;
  }
  // Runs before every call of the service, as the user acting while the engine waits for it.
  std::function<void(FakeRemote::Op)> before_call;

  Result<RemoteItem> upload_new(const remote::Destination& destination, std::string_view name,
                                remote::Reader& content, std::uint64_t size,
                                remote::Resume& resume) override {
    return call(FakeRemote::Op::UploadNew,
                [&] { return drive_.upload_new(destination, name, content, size, resume); });
  }
  Result<RemoteItem> upload_over(const ItemId& item, std::string_view expected_version,
                                 remote::Reader& content, std::uint64_t size,
                                 remote::Resume& resume) override {
    return call(FakeRemote::Op::UploadOver,
                [&] { return drive_.upload_over(item, expected_version, content, size, resume); });
  }
  Result<RemoteItem> create_folder(const remote::Destination& destination,
                                   std::string_view name) override {
    return call(FakeRemote::Op::CreateFolder,
                [&] { return drive_.create_folder(destination, name); });
  }
  Result<RemoteItem> get(const ItemId& item) override {
    return call(FakeRemote::Op::Get, [&] { return drive_.get(item); });
  }
  Result<FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) override {
    return call(FakeRemote::Op::Feed, [&] { return drive_.feed(since, limit); });
  }
  Result<std::vector<RemoteItem>> list(const ItemId& parent) override {
    return call(FakeRemote::Op::List, [&] { return drive_.list(parent); });
  }
  Result<> trash(const ItemId& item) override {
    return call(FakeRemote::Op::Trash, [&] { return drive_.trash(item); });
  }
  Result<RemoteItem> rename(const ItemId& item, std::string_view name) override {
    return call(FakeRemote::Op::Rename, [&] { return drive_.rename(item, name); });
  }
  Result<RemoteItem> move_to(const ItemId& item, const remote::Destination& destination) override {
    return call(FakeRemote::Op::MoveTo, [&] { return drive_.move_to(item, destination); });
  }
  Result<std::uint64_t> download(const ItemId& item, const std::optional<std::string>& version,
                                 const std::optional<remote::Range>& range,
                                 remote::Sink& sink) override {
    return call(FakeRemote::Op::Download,
                [&] { return drive_.download(item, version, range, sink); });
  }

 private:
  template <class F>
  auto call(FakeRemote::Op op, F&& act) -> decltype(act()) {
    if (before_call) before_call(op);
    const bool crash = crash_in_ > 0 && --crash_in_ == 0;
    if (crash && !crash_after_acting_) throw Crash{};
    std::optional<std::optional<Error>> fault;
    auto& queued = faults_[op];
    if (!queued.empty()) {
      fault = queued.front();
      queued.pop_front();
    }
    if (fault && *fault) return std::unexpected(**fault);
    auto result = act();
    if (crash) throw Crash{};
    if (fault) return std::unexpected(Error(Error::Offline, "the answer was lost"));
    return result;
  }

  FakeRemote& drive_;
  std::map<FakeRemote::Op, std::deque<std::optional<Error>>> faults_;
  int crash_in_ = 0;
  bool crash_after_acting_ = false;
};

Tree disk_tree(const std::string& folder, const std::function<bool(const std::string&)>& skip) {
  Tree tree;
  std::error_code error;
  stdfs::recursive_directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    const std::string path = stdfs::relative(it->path(), folder, error).string();
    if (skip && skip(path)) {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(error)) {
      tree[path] = "@";
      it.disable_recursion_pending();
    } else if (it->is_directory(error)) {
      tree[path] = "/";
    } else if (it->is_regular_file(error)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      tree[path] = "=" + content.str();
    }
  }
  return tree;
}

namespace {

std::string differences(const Tree& want, const Tree& have) {
  std::string text;
  int shown = 0;
  auto show = [&](const std::string& line) {
    if (shown++ < 12) text += "\n    " + line;
  };
  for (const auto& [path, what] : want) {
    auto found = have.find(path);
    if (found == have.end())
      show("missing " + path + " " + what.substr(0, 40));
    else if (found->second != what)
      show("differs " + path + ": want " + what.substr(0, 40) + ", have " +
           found->second.substr(0, 40));
  }
  for (const auto& [path, what] : have)
    if (!want.contains(path)) show("extra " + path + " " + what.substr(0, 40));
  return text;
}

const std::vector<std::string> kLocalNames = {
    "a", "b", "A", "notes.txt", "Notes.txt", "caf\xC3\xA9", "cafe\xCC\x81", "x y.md", "d"};
// The same without names that differ only in case or normalisation.
const std::vector<std::string> kPlainNames = {"a", "b", "notes.txt", "caf\xC3\xA9", "x y.md", "d"};
const std::vector<std::string> kRemoteNames = {
    "a", "B", "notes.txt", "NOTES.txt", "caf\xC3\xA9", "r:s", "con", "end.", "e"};

const FakeRemote::Op kOps[] = {FakeRemote::Op::UploadNew,    FakeRemote::Op::UploadOver,
                               FakeRemote::Op::CreateFolder, FakeRemote::Op::Get,
                               FakeRemote::Op::Feed,         FakeRemote::Op::List,
                               FakeRemote::Op::Trash,        FakeRemote::Op::Rename,
                               FakeRemote::Op::MoveTo,       FakeRemote::Op::Download};
const char* const kOpNames[] = {"upload_new", "upload_over", "create_folder", "get",
                                "feed",       "list",        "trash",         "rename",
                                "move_to",    "download"};

Error error_of(std::uint32_t pick) {
  switch (pick % 9) {
    case 0: return Error::SignedOut;
    case 1: return Error::StartOver;
    case 2: return Error::NotFound;
    case 3: return Error::ReadOnly;
    case 4: return Error::ChangedElsewhere;
    case 5: return Error(Error::Refused, "not allowed here");
    case 6: return Error(Error::Offline, "connection reset");
    case 7: return Error(Error::LocalStore, "database is locked");
    default: return Error(Error::LocalFile, "input/output error");
  }
}
// An error of every kind, or none: the answer is lost after the service acted.
std::optional<Error> service_fault(const Op& op) {
  if (op.b % 10 == 9) return std::nullopt;
  return error_of(op.b);
}

const char* const kDiskCalls[] = {"lstat",       "stat",          "list",      "make_folder",
                                  "open_read",   "open_write",    "rename",    "rename_noreplace",
                                  "remove_file", "remove_folder", "set_mtime", "sync_folder",
                                  "append",      "sync"};
const int kErrnos[] = {EIO, ENOSPC, EACCES, EBUSY, ENOENT, EEXIST};

}  // namespace

const std::string& World::local_name(std::uint32_t pick) const {
  const auto& pool = limits_.name_twins ? kLocalNames : kPlainNames;
  return pool[pick % pool.size()];
}

World::World(std::uint64_t seed, const Limits& limits) : limits_(limits), seed_(seed) {
  drive_.set_chunk_size(64);
  disk_.write("outside.txt", "not the engine's");
  for (int index = 0; index < limits.computers; ++index) {
    const std::string folder = "c" + std::to_string(index);
    disk_.make_folders(folder + "/ws/" + std::string(mirror::kMyDrive));
    disk_.write(folder + "/outside/keep.txt", "not the engine's either");
    computers_.push_back({folder, std::nullopt, nullptr});
  }
  if (limits.remote_edits) {
    team_ = drive_.add_folder(ItemId(kRootShared), "Team",
                              {.owner = "user-2", .share = Access::Editor, .id = {}});
    const std::string content = "shared from the start";
    drive_.add_file(team_, "plan.txt", content);
    saved_.insert(content);
  }
  outside_before_ = outside();
  for (int index = 0; index < limits.computers; ++index) bring_up(index);
}

namespace {

// The first download, run while the engine says it is needed, as a runner does at its start.
Result<> first_download(Mirror& mirror) {
  while (VM_TRY(mirror.needs_start())) VM_TRY(mirror.start());
  return {};
}

}  // namespace

bool World::bring_up(int computer, std::string* failure) {
  Computer& at = computers_[computer];
  if (!at.mirror) {
    auto store = store::Store::open(disk_.abs(at.folder + "/sync.db"));
    if (!store) {
      if (failure) *failure = "the state database: " + store.error().text();
      return false;
    }
    // The runner records the signed-in user before it builds the engine.
    if (auto me = store->set_me(drive_.me()); !me) {
      if (failure) *failure = "the signed-in user: " + me.error().text();
      return false;
    }
    auto link = std::make_unique<Link>(drive_);
    Link* raw = link.get();
    auto made = Mirror::create(sync::Sync{.remote = std::move(link),
                                          .device = "computer " + std::to_string(computer),
                                          .store = std::move(*store)},
                               disk_.abs(ws(computer)), kBase, disk_, clock_);
    if (!made) {
      if (failure) *failure = "the mirror: " + made.error().text();
      return false;
    }
    at.mirror.emplace(std::move(*made));
    at.link = raw;
  }
  try {
    auto started = first_download(*at.mirror);
    if (!started) {
      if (failure) *failure = "the first download: " + started.error().text();
      return false;
    }
  } catch (const Crash&) {
    tear_down(computer);
    if (failure) *failure = "crashed";
    return false;
  }
  return true;
}

namespace {

// One pass as the runner makes it: the pass, then the tidying after it whatever it gave.
Result<Report> engine_pass(Mirror& mirror, std::string_view when) {
  auto report = mirror.round_inner(when);
  mirror.settle_shared();
  return report;
}

}  // namespace

bool World::pass(int computer, std::string* failure, std::vector<std::string>* problems) {
  std::string mine;
  if (!failure) failure = &mine;
  std::vector<std::string> found;
  const bool ran = pass_once(computer, failure, &found);
  if (problems) *problems = found;
  if (trace_) {
    std::string line = "pass on " + std::to_string(computer) + ": " + (ran ? "done" : *failure);
    for (const std::string& problem : found) line += ", problem " + problem;
    if (computers_[computer].mirror) {
      auto pending = computers_[computer].mirror->store().pending();
      if (pending) line += ", " + std::to_string(pending->size()) + " queued";
    }
    if (computers_[computer].mirror) {
      auto select = computers_[computer].mirror->store().prepare(
          "select id, path, version from local_files order by path");
      while (select && select->step().value_or(false))
        line += "\n      row " + select->text(0).value_or("?") + " " +
                select->text(1).value_or("?") + " " +
                select->optional_text(2).value_or(std::nullopt).value_or("-");
    }
    Tree drive;
    drive_tree(ItemId(kRootMine), "mine/", drive);
    drive_tree(ItemId(kRootShared), "shared/", drive);
    for (const auto& [path, what] : drive)
      line += "\n      drive " + path + " " + what.substr(0, 30);
    std::fprintf(stderr, "    %s\n", line.c_str());
  }
  return ran;
}

bool World::pass_once(int computer, std::string* failure, std::vector<std::string>* problems) {
  if (!bring_up(computer, failure)) return false;
  Computer& at = computers_[computer];
  try {
    auto report = engine_pass(*at.mirror, mirror::when_label(clock_.wall()));
    if (!report) {
      if (failure) *failure = report.error().text();
      return false;
    }
    if (report->offline) {
      if (failure) *failure = "offline: " + *report->offline;
      return false;
    }
    if (problems) *problems = report->problems;
    return true;
  } catch (const Crash&) {
    tear_down(computer);
    if (failure) *failure = "crashed";
    return false;
  }
}

// --- local edits ---------------------------------------------------------------------------------

std::vector<std::string> World::local_entries(int computer, bool folders_only,
                                              bool with_tops) const {
  std::vector<std::string> found;
  std::vector<std::string_view> tops = {mirror::kMyDrive};
  tops.push_back(mirror::kSharedWithMe);
  for (std::string_view top : tops) {
    const std::string base = ws(computer) + "/" + std::string(top);
    if (!disk_.exists(base)) continue;
    if (with_tops) found.push_back(base);
    std::error_code error;
    for (stdfs::recursive_directory_iterator it(disk_.abs(base), error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_symlink(error)) continue;
      if (folders_only && !it->is_directory(error)) continue;
      if (!it->is_directory(error) && !it->is_regular_file(error)) continue;  // a FIFO
      found.push_back(base + "/" + stdfs::relative(it->path(), disk_.abs(base), error).string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string World::new_content(int computer, std::uint32_t size_pick) {
  std::string content = "seed " + std::to_string(seed_) + " save " + std::to_string(++saves_) +
                        " by " + std::to_string(computer);
  if (size_pick % 4 == 0) content += std::string(60 + size_pick % 240, 'x');
  saved_.insert(content);
  return content;
}

// What the user removes or overwrites on a computer is theirs to lose.
void World::release_local(const std::string& path) {
  each_local_content(path, [this](const std::string& content) { release(content); });
}

void World::each_local_content(const std::string& path,
                               const std::function<void(const std::string&)>& act) const {
  for (const auto& [inner, what] : disk_tree(disk_.abs(path)))
    if (what.starts_with("=")) act(what.substr(1));
  if (auto content = disk_.read(path)) act(*content);
}

std::optional<std::string> World::local_write(const Op& op) {
  const auto folders = local_entries(op.computer, true, true);
  if (folders.empty()) return std::nullopt;
  const std::string path = folders[op.a % folders.size()] + "/" + local_name(op.b);
  std::error_code error;
  // Not over a folder, nor over a FIFO (writing would wait for a reader).
  if (disk_.exists(path) && !stdfs::is_regular_file(stdfs::symlink_status(disk_.abs(path), error)))
    return std::nullopt;
  if (disk_.exists(path)) release_local(path);
  disk_.write(path, new_content(op.computer, op.c));
  disk_.touch(path,
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall().time_since_epoch())
                  .count());
  return path;
}

void World::local_move(const Op& op) {
  const auto entries = local_entries(op.computer, false, false);
  const auto folders = local_entries(op.computer, true, true);
  if (entries.empty() || folders.empty()) return;
  const std::string from = entries[op.a % entries.size()];
  const std::string into = folders[op.b % folders.size()];
  if (into == from || into.starts_with(from + "/")) return;
  // Between top folders only what the user owns moves: the in-memory Drive would list a shared
  // item moved into the user's own folders under both roots.
  const auto top_of = [&](const std::string& path) {
    return path.substr(0, path.find('/', ws(op.computer).size() + 1));
  };
  if (top_of(from) != top_of(into) && top_of(from).ends_with(std::string(mirror::kSharedWithMe)))
    return;
  const std::string name =
      op.c % 3 == 0 ? local_name(op.c / 3) : std::string(mirror::split(from).second);
  const std::string to = into + "/" + name;
  std::error_code error;
  if (stdfs::exists(stdfs::symlink_status(disk_.abs(to), error))) return;
  stdfs::rename(disk_.abs(from), disk_.abs(to), error);
  if (error) return;
  if (top_of(from) != top_of(into) || set_aside_there(op.computer, to) ||
      gone_from_drive(op.computer, into))
    return taken_out(to);
  moved_unpaired(op.computer, to);
}

bool World::fault_armed(int computer, FakeRemote::Op op) const {
  const Link* link = computers_[computer].link;
  return link != nullptr && link->fault_armed(op);
}

bool World::gone_from_drive(int computer, const std::string& folder) {
  const std::optional<std::string> id = indexed_id(computer, folder);
  return id && !queue::is_local(*id) && !model::is_root(*id) && !drive_.item(ItemId(*id));
}

std::optional<std::string> World::indexed_id(int computer, const std::string& path) {
  std::optional<std::string> id;
  with_store(computer, [&](store::Store& store) {
    auto select = store.prepare("select id from local_files where path = ?1");
    if (select && select->bind_all(path.substr(ws(computer).size() + 1)).step().value_or(false))
      id = select->text(0).value_or("");
  });
  return id;
}

// A file a user moved into the local copy of `id` on a computer, before that move reached Drive,
// goes as the folder goes when a user elsewhere deletes or trashes it.
void World::moved_into_gone(const ItemId& id) {
  std::set<std::string> there;
  each_content(id, [&](const std::string& content) { there.insert(content); });
  for (int computer = 0; computer < limits_.computers; ++computer)
    if (const auto path = local_path_of(computer, id))
      each_local_content(*path, [&](const std::string& content) {
        if (!there.contains(content)) must_show_.erase(content);
      });
}

// The scan pairs a file that appeared with the index row of one that vanished only when that row
// is the only one of its size and time and its name or its folder still agrees (moves and renames
// made between two scans add up). Any other move is, to the engine, a delete and a new file: the
// old item may go to Drive's trash, and what it held comes back in sight only where Drive takes
// the new one.
void World::moved_unpaired(int computer, const std::string& to) {
  struct stat info;
  if (::lstat(disk_.abs(to).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const std::int64_t mtime =
      std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + std::int64_t(info.st_mtim.tv_nsec);
  std::vector<std::string> rows;
  with_store(computer, [&](store::Store& store) {
    auto select =
        store.prepare("select path from local_files where folder = 0 and size = ?1 and mtime = ?2");
    if (!select) return;
    select->bind_all(std::int64_t(info.st_size), mtime);
    while (select->step().value_or(false)) rows.push_back(select->text(0).value_or(""));
  });
  const auto [parent, name] = mirror::split(std::string_view(to).substr(ws(computer).size() + 1));
  if (rows.size() == 1 &&
      (mirror::split(rows[0]).first == parent || mirror::split(rows[0]).second == name))
    return;
  each_local_content(to, [this](const std::string& content) { must_show_.erase(content); });
}

// Nothing can be added straight into "Shared with me": what lies there without an index row (an
// item dropped there, a folder the user made there) goes to "Not in Drive" with all it holds. A
// shared item renamed in place that the scan pairs with its row is renamed in Drive or put back
// instead; taking it as set aside only asks less of the engine.
bool World::set_aside_there(int computer, const std::string& path) {
  const std::string shared = shared_top(computer) + "/";
  if (!path.starts_with(shared)) return false;
  const std::string first = path.substr(0, path.find('/', shared.size()));
  bool indexed = true;
  with_store(computer, [&](store::Store& store) {
    auto select = store.prepare("select exists(select 1 from local_files where path = ?1)");
    if (!select) return;
    select->bind_all(first.substr(ws(computer).size() + 1));
    indexed = select->flag().value_or(true);
  });
  return !indexed;
}

// What the user moves there leaves Drive as the user's own delete of what this computer held
// (moved elsewhere in Drive since, or not). It is no longer the user's to find in Drive, now or
// after a later loss of "My drive"; what Drive holds beyond it (added or changed elsewhere) still
// is. So too for what the user moves into another top folder, or into a folder Drive no longer
// shows: it goes as that folder has it (a shared folder may be taken away, or a folder trashed
// elsewhere, before the move is sent, and the file kept in "Not in Drive").
void World::taken_out(const std::string& path) {
  each_local_content(path, [this](const std::string& content) {
    must_show_.erase(content);
    taken_out_.insert(content);
  });
}

void World::local_rename(const Op& op,
                         const std::function<std::optional<std::string>(std::string)>& to_name) {
  const auto entries = local_entries(op.computer, false, false);
  if (entries.empty()) return;
  const std::string from = entries[op.a % entries.size()];
  const auto [parent, name] = mirror::split(from);
  auto renamed = to_name(std::string(name));
  if (!renamed || *renamed == name) return;
  const std::string to = std::string(parent) + "/" + *renamed;
  std::error_code error;
  if (stdfs::exists(stdfs::symlink_status(disk_.abs(to), error))) return;
  stdfs::rename(disk_.abs(from), disk_.abs(to), error);
  if (error) return;
  if (set_aside_there(op.computer, to)) return taken_out(to);
  moved_unpaired(op.computer, to);
}

namespace {

std::optional<std::string> toggle_case(std::string name) {
  for (char& letter : name) {
    if (letter >= 'a' && letter <= 'z') {
      letter = static_cast<char>(letter - 'a' + 'A');
      return name;
    }
    if (letter >= 'A' && letter <= 'Z') {
      letter = static_cast<char>(letter - 'A' + 'a');
      return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> toggle_normalisation(std::string name) {
  const std::string composed = "\xC3\xA9", decomposed = "e\xCC\x81";
  if (auto at = name.find(composed); at != std::string::npos)
    return name.replace(at, 2, decomposed);
  if (auto at = name.find(decomposed); at != std::string::npos)
    return name.replace(at, 3, composed);
  return std::nullopt;
}

}  // namespace

// --- edits made elsewhere ------------------------------------------------------------------------

void World::drive_items(const ItemId& parent, std::vector<RemoteItem>& into) const {
  for (RemoteItem item : drive_.children(parent)) {
    item.parent_id = parent;  // where it is shown: a root for the items at the top
    into.push_back(item);
    if (item.kind == Kind::Folder) drive_items(item.id, into);
  }
}

std::vector<RemoteItem> World::drive_items() const {
  std::vector<RemoteItem> items;
  drive_items(ItemId(kRootMine), items);
  drive_items(ItemId(kRootShared), items);
  return items;
}

std::vector<ItemId> World::drive_folders() const {
  std::vector<ItemId> folders = {ItemId(kRootMine)};
  for (const RemoteItem& item : drive_items())
    if (item.kind == Kind::Folder) folders.push_back(item.id);
  return folders;
}

void World::each_content(const ItemId& id,
                         const std::function<void(const std::string&)>& act) const {
  if (auto content = drive_.content(id)) act(*content);
  for (const RemoteItem& child : drive_.children(id)) each_content(child.id, act);
}

void World::release_remote(const ItemId& id) {
  each_content(id, [this](const std::string& content) { release(content); });
}

// Trashed or deleted by a user elsewhere, a file need not stay in sight.
void World::out_of_sight(const ItemId& id) {
  each_content(id, [this](const std::string& content) { must_show_.erase(content); });
}

bool World::inside(const ItemId& id, const ItemId& folder) const {
  for (std::optional<ItemId> at = folder; at;
       at = drive_.item(*at) ? drive_.item(*at)->parent_id : std::nullopt)
    if (*at == id) return true;
  return false;
}

void World::remote_op(const Op& op) {
  const auto items = drive_items();
  const auto folders = drive_folders();
  std::vector<RemoteItem> files;
  for (const RemoteItem& item : items)
    if (item.kind == Kind::File) files.push_back(item);
  const std::string name = kRemoteNames[op.c % kRemoteNames.size()];
  auto free_in = [&](const ItemId& parent) { return !drive_.find(parent, name); };
  switch (op.kind) {
    case Op::Kind::RemoteWrite: {
      if (op.a % 2 == 0 && !files.empty()) {
        const RemoteItem& file = files[op.b % files.size()];
        release_remote(file.id);
        drive_.replace_content(file.id, new_content(-1, op.c));
        return;
      }
      const ItemId& parent = folders[op.b % folders.size()];
      if (free_in(parent)) drive_.add_file(parent, name, new_content(-1, op.c));
      return;
    }
    case Op::Kind::RemoteFolder: {
      const ItemId& parent = folders[op.b % folders.size()];
      if (free_in(parent)) drive_.add_folder(parent, name);
      return;
    }
    case Op::Kind::RemoteMove: {
      if (items.empty()) return;
      const RemoteItem& item = items[op.a % items.size()];
      if (item.id == team_) return;
      const ItemId& parent = folders[op.b % folders.size()];
      if (op.c % 2 == 0) {
        if (free_in(*item.parent_id)) drive_.rename_item(item.id, name);
        return;
      }
      if (inside(item.id, parent) || parent == item.parent_id || drive_.find(parent, item.name))
        return;
      drive_.move_item(item.id, parent);
      return;
    }
    case Op::Kind::RemoteTrash:
    case Op::Kind::RemoteDelete: {
      if (items.empty()) return;
      const RemoteItem& item = items[op.a % items.size()];
      if (item.id == team_) return;
      // Trashed or deleted by a user elsewhere, a file need not stay in sight; nor need one a user
      // moved into it on a computer before that move reached Drive.
      out_of_sight(item.id);
      moved_into_gone(item.id);
      if (op.kind == Op::Kind::RemoteTrash) {
        drive_.trash_item(item.id);
      } else {
        // Everything that goes for good with it, trashed items below it included, is released,
        // unless Drive still holds the same content in another file that no user has replaced.
        const auto before = drive_files();
        drive_.delete_item(item.id);
        const auto after = drive_files();
        const std::vector<queue::Save> saves = queued_saves();
        std::set<std::string> still_held;
        for (const auto& [id, held] : after)
          if (!replaced_on_a_computer(id, held, saves)) still_held.insert(held.content);
        for (const auto& [id, held] : before)
          if (!after.contains(id) && !still_held.contains(held.content)) release(held.content);
      }
      return;
    }
    case Op::Kind::ShareToggle:
      team_shared_ = !team_shared_;
      drive_.share(team_, team_shared_ ? std::optional<Access>(Access::Editor) : std::nullopt);
      return;
    default: return;
  }
}

void World::fault_op(const Op& op) {
  Computer& at = computers_[op.computer];
  switch (op.kind) {
    case Op::Kind::ServiceFault: {
      const FakeRemote::Op call = kOps[op.a % std::size(kOps)];
      auto error = service_fault(op);
      // "Not found" is a fact the engine acts on for good (the item is gone, so it forgets it),
      // and so is "read only" for a read: the service says so only when it is true.
      const bool read = call == FakeRemote::Op::Get || call == FakeRemote::Op::List ||
                        call == FakeRemote::Op::Download || call == FakeRemote::Op::Feed;
      if (error && (error->kind() == Error::NotFound || (read && error->kind() == Error::ReadOnly)))
        error = Error(Error::Offline, "connection reset");
      if (at.link) at.link->fail_next(call, error);
      return;
    }
    case Op::Kind::CutTransfer:
      if (op.a % 2 == 0)
        drive_.cut_upload_after(op.b % 200);
      else
        drive_.cut_download_after(op.b % 200);
      return;
    case Op::Kind::ForgetUploads: drive_.forget_uploads(); return;
    case Op::Kind::ExpireAnchors: drive_.expire_anchors(); return;
    case Op::Kind::DiskFault:
      disk_.fail(kDiskCalls[op.a % std::size(kDiskCalls)], ws(op.computer) + "/*",
                 kErrnos[op.b % std::size(kErrnos)]);
      return;
    default: return;
  }
}

void World::apply(const Op& op) {
  clock_.advance(std::chrono::milliseconds(1100));
  keep_on_writing();
  switch (op.kind) {
    case Op::Kind::Write: local_write(op); return;
    case Op::Kind::MakeFolder: {
      const auto folders = local_entries(op.computer, true, true);
      if (folders.empty()) return;
      const std::string path = folders[op.a % folders.size()] + "/" + local_name(op.b);
      if (!disk_.exists(path)) disk_.make_folders(path);
      return;
    }
    case Op::Kind::Move: local_move(op); return;
    case Op::Kind::Delete: {
      const auto entries = local_entries(op.computer, false, false);
      if (entries.empty()) return;
      const std::string path = entries[op.a % entries.size()];
      release_local(path);
      if (const auto id = indexed_id(op.computer, path)) moved_into_gone(ItemId(*id));
      disk_.remove(path);
      return;
    }
    case Op::Kind::CaseRename: local_rename(op, toggle_case); return;
    case Op::Kind::NormRename: local_rename(op, toggle_normalisation); return;
    case Op::Kind::Pass: pass(op.computer); return;
    case Op::Kind::Crash:
      if (bring_up(op.computer) && computers_[op.computer].link)
        computers_[op.computer].link->crash_at(1 + static_cast<int>(op.a % 12), op.b % 2 == 1);
      pass(op.computer);
      return;
    case Op::Kind::Restart:
      tear_down(op.computer);
      bring_up(op.computer);
      return;
    case Op::Kind::ServiceFault:
    case Op::Kind::CutTransfer:
    case Op::Kind::ForgetUploads:
    case Op::Kind::ExpireAnchors:
    case Op::Kind::DiskFault: fault_op(op); return;
    case Op::Kind::RemoteWrite:
    case Op::Kind::RemoteFolder:
    case Op::Kind::RemoteMove:
    case Op::Kind::RemoteTrash:
    case Op::Kind::RemoteDelete:
    case Op::Kind::ShareToggle: remote_op(op); return;
    case Op::Kind::SharedRename: shared_rename(op); return;
    default: hostile_op(op); return;
  }
}

bool World::calm(int computer) {
  disk_.clear();
  drive_.cut_upload_after(UINT64_MAX);
  drive_.cut_download_after(UINT64_MAX);
  if (computers_[computer].link) computers_[computer].link->calm();
  return bring_up(computer);
}

void World::before_calls(int computer, std::function<void(FakeRemote::Op)> act) {
  if (computers_[computer].link) computers_[computer].link->before_call = std::move(act);
}

// --- settling and the invariants -----------------------------------------------------------------

std::string World::fingerprint() {
  std::string text = drive_.dump();
  // The feed position and what was served change with every read; what the user sees does not.
  Tree drive;
  drive_tree(ItemId(kRootMine), "mine/", drive);
  drive_tree(ItemId(kRootShared), "shared/", drive);
  text.clear();
  for (const auto& [path, what] : drive) text += path + what + "\n";
  for (int index = 0; index < limits_.computers; ++index) {
    for (const auto& [path, what] : disk_tree(disk_.abs(ws(index)))) text += path + what + "\n";
    if (computers_[index].mirror) {
      auto pending = computers_[index].mirror->store().pending();
      text += "pending " + std::to_string(pending ? pending->size() : 999) + "\n";
    }
  }
  return text;
}

std::optional<std::string> World::settle() {
  for (Computer& at : computers_) at.mirror.reset();
  disk_.clear();
  drive_.cut_upload_after(UINT64_MAX);
  drive_.cut_download_after(UINT64_MAX);
  clock_.advance(std::chrono::seconds(5));
  // A runner start offers refused items again, and rebuilds each engine from its database.
  for (int index = 0; index < limits_.computers; ++index) {
    std::string failure;
    if (!bring_up(index, &failure))
      return "computer " + std::to_string(index) + " cannot start: " + failure;
  }
  std::string last, last_problems;
  for (int round = 0; round < 25; ++round) {
    std::string problems;
    for (int index = 0; index < limits_.computers; ++index) {
      std::string failure;
      std::vector<std::string> found;
      if (!pass(index, &failure, &found))
        return "a pass without faults failed on computer " + std::to_string(index) + ": " + failure;
      for (const std::string& problem : found)
        problems += "\n    computer " + std::to_string(index) + ": " + problem;
    }
    std::string now = fingerprint();
    // Some problems are said once, the first time a scan meets them at a path (a FIFO, say): one
    // inside a folder that the last round moved is said anew, while the files stay as they were.
    // Settled is when a round changed nothing and said what the round before it said.
    if (now == last && problems == last_problems) {
      if (!problems.empty()) return "problems remain once settled:" + problems;
      return std::nullopt;
    }
    last = std::move(now);
    last_problems = std::move(problems);
    clock_.advance(std::chrono::seconds(2));
  }
  return "the computers never settled";
}

void World::drive_tree(const ItemId& parent, const std::string& prefix, Tree& into) const {
  for (const RemoteItem& item : drive_.children(parent)) {
    const std::string path = prefix + item.name;
    if (item.kind == Kind::Folder) {
      into[path] = "/";
      drive_tree(item.id, path + "/", into);
    } else {
      into[path] = "=" + drive_.content(item.id).value_or("");
    }
  }
}

namespace {

// A local tree keyed by the Drive names its entries stand for (the name rules, name by name); two
// entries that stand for one Drive name are reported as such.
Tree as_drive_names(const Tree& local) {
  Tree mapped;
  for (const auto& [path, what] : local) {
    std::string key;
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      const bool folder = slash != std::string_view::npos || what == "/";
      key += (key.empty() ? "" : "/") +
             names::to_remote(name, folder ? Kind::Folder : Kind::File, true);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (!mapped.emplace(key, what).second) mapped[key] = "two local entries: " + path;
  }
  return mapped;
}

}  // namespace

Tree World::expected_top(const ItemId& root) const {
  Tree tree;
  drive_tree(root, "", tree);
  return tree;
}

std::map<std::string, World::Held> World::drive_files() const {
  std::map<std::string, Held> files;
  const auto state = nlohmann::json::parse(drive_.dump(), nullptr, false);
  for (const auto& node : state["nodes"]) {
    if (node["deleted"].get<bool>()) continue;
    const std::string version = node["version"].get<std::string>();
    if (version.empty() || !node["versions"].contains(version)) continue;
    if (auto bytes = base::base64::decode(node["versions"][version].get<std::string>()))
      files[node["id"].get<std::string>()] = {version, *bytes, node["trashed"].get<bool>()};
  }
  return files;
}

// The current content of every file Drive still holds, trashed or out of the user's reach included.
std::set<std::string> World::drive_contents() const {
  std::set<std::string> contents;
  for (const auto& [id, held] : drive_files()) contents.insert(held.content);
  return contents;
}

// The saves queued on every computer; a computer whose engine is down keeps its queue in its
// database.
std::vector<queue::Save> World::queued_saves() {
  std::vector<queue::Save> saves;
  for (int index = 0; index < limits_.computers; ++index) {
    with_store(index, [&](store::Store& store) {
      auto pending = store.pending();
      if (!pending) return;
      for (queue::Pending& entry : *pending)
        if (auto* save = std::get_if<queue::Save>(&entry.op)) saves.push_back(std::move(*save));
    });
  }
  return saves;
}

std::optional<std::string> World::local_path_of(int computer, const ItemId& id) {
  std::optional<std::string> path;
  with_store(computer, [&](store::Store& store) {
    auto select = store.prepare("select path from local_files where id = ?1");
    if (select && select->bind_all(id).step().value_or(false))
      path = ws(computer) + "/" + select->text(0).value_or("");
  });
  return path;
}

void World::with_store(int computer, const std::function<void(store::Store&)>& act) {
  if (computers_[computer].mirror) return act(computers_[computer].mirror->store());
  const std::string database = computers_[computer].folder + "/sync.db";
  if (!disk_.exists(database)) return;
  if (auto opened = store::Store::open(disk_.abs(database))) act(*opened);
}

// Whether a user already replaced Drive's file `id` as it is now on some computer: one of `saves`
// is of it, made on exactly Drive's current version, and the file it sends no longer holds that
// content (or was moved on since). The engine sends it on top of this very version (or keeps it
// beside a newer one made meanwhile), so the content leaves that file by the user's doing.
// So it goes when a user renames a file and saves a new one under the old name before a pass: the
// new file goes up as a save of the item and the renamed one as a new file, which holds the old
// content in Drive beside the item until the save arrives.
bool World::replaced_on_a_computer(const std::string& id, const Held& held,
                                   const std::vector<queue::Save>& saves) {
  for (const queue::Save& save : saves) {
    if (save.item != id || save.base != held.version) continue;
    // A save of the very same content (a file touched, not changed) keeps it there. A FIFO put
    // in its place is not opened: that would wait for a writer.
    std::error_code error;
    if (!stdfs::is_regular_file(stdfs::symlink_status(save.path, error))) return true;
    std::ifstream in(save.path, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    if (!in || now.str() != held.content) return true;
  }
  return false;
}

Tree World::outside() const {
  return disk_tree(disk_.root(), [](const std::string& path) {
    const auto [computer, rest] = mirror::split(path);
    return !computer.empty() && computer.find('/') == std::string_view::npos &&
           (rest == "ws" || rest.starts_with("sync.db"));
  });
}

std::optional<std::string> World::check() {
  if (shared_failure_) return shared_failure_;
  std::vector<std::pair<ItemId, std::string_view>> tops = {{ItemId(kRootMine), mirror::kMyDrive}};
  tops.push_back({ItemId(kRootShared), mirror::kSharedWithMe});
  for (int index = 0; index < limits_.computers; ++index) {
    for (const auto& [root, top] : tops) {
      const Tree want = expected_top(root);
      const Tree have = as_drive_names(disk_tree(disk_.abs(ws(index) + "/" + std::string(top))));
      if (want != have)
        return "computer " + std::to_string(index) + "'s " + std::string(top) +
               " is not Drive's:" + differences(want, have);
    }
    for (const std::string& name : disk_.names(ws(index))) {
      if (name != mirror::kMyDrive && name != mirror::kSharedWithMe &&
          name != mirror::kNotInDrive && name != mirror::kWorkFolder &&
          name != mirror::kCompanyDrive)
        return "computer " + std::to_string(index) + " has a stray top entry " + name;
    }
  }
  // Every content a user saved and did not remove themselves is still somewhere the user finds it.
  std::set<std::string> kept = drive_contents();
  for (int index = 0; index < limits_.computers; ++index)
    for (const auto& [path, what] :
         disk_tree(disk_.abs(ws(index) + "/" + std::string(mirror::kNotInDrive))))
      if (what.starts_with("=")) kept.insert(what.substr(1));
  for (const std::string& content : saved_)
    if (!released_.contains(content) && !kept.contains(content))
      return "a saved content was lost: \"" + content.substr(0, 60) + "\"";
  const Tree now = outside();
  if (now != outside_before_)
    return "something outside the workspace folders changed:" + differences(outside_before_, now);
  return hostile_check();
}

std::string Op::describe() const {
  static const char* const kNames[] = {
      "write",           "make folder",       "move",
      "delete",          "case rename",       "norm rename",
      "remote write",    "remote folder",     "remote move",
      "remote trash",    "remote delete",     "share toggle",
      "service fault",   "cut transfer",      "forget uploads",
      "expire anchors",  "disk fault",        "pass",
      "crash",           "restart",           "delete under a new file",
      "save in the way", "change while read", "make fifo",
      "delete my drive", "lose database",     "shared rename",
      "delete going up", "keep writing"};
  std::string text = "{" + std::string(kNames[static_cast<int>(kind)]) + " on " +
                     std::to_string(computer) + ": " + std::to_string(a) + " " + std::to_string(b) +
                     " " + std::to_string(c);
  if (kind == Kind::ServiceFault) text += " (" + std::string(kOpNames[a % std::size(kOps)]) + ")";
  if (kind == Kind::DiskFault)
    text += " (" + std::string(kDiskCalls[a % std::size(kDiskCalls)]) + " errno " +
            std::to_string(kErrnos[b % std::size(kErrnos)]) + ")";
  return text + "}";
}

std::vector<Op> generate(std::uint64_t seed, int count, const Limits& limits) {
  std::mt19937_64 random(seed);
  std::vector<Op> ops;
  for (int index = 0; index < count; ++index) {
    Op op;
    const auto roll = random() % 100;
    using K = Op::Kind;
    const std::pair<int, K> table[] = {
        {18, K::Write},        {22, K::MakeFolder},  {28, K::Move},          {32, K::Delete},
        {34, K::CaseRename},   {36, K::NormRename},  {42, K::RemoteWrite},   {44, K::RemoteFolder},
        {47, K::RemoteMove},   {49, K::RemoteTrash}, {50, K::RemoteDelete},  {51, K::ShareToggle},
        {57, K::ServiceFault}, {59, K::CutTransfer}, {60, K::ForgetUploads}, {61, K::ExpireAnchors},
        {65, K::DiskFault},    {94, K::Pass},        {98, K::Crash},         {100, K::Restart}};
    for (const auto& [below, kind] : table) {
      if (static_cast<int>(roll) < below) {
        op.kind = kind;
        break;
      }
    }
    if (!limits.remote_edits && op.kind >= K::RemoteWrite && op.kind <= K::ShareToggle)
      op.kind = K::Pass;
    if (!limits.faults && op.kind >= K::ServiceFault && op.kind <= K::DiskFault) op.kind = K::Pass;
    if (!limits.crashes && (op.kind == K::Crash || op.kind == K::Restart)) op.kind = K::Pass;
    if (!limits.name_twins && (op.kind == K::CaseRename || op.kind == K::NormRename))
      op.kind = K::Pass;
    // Drawn only in their own mix, so that the other mixes keep their lists seed for seed.
    if (limits.hostile != 0 && random() % 100 < 8) {
      const auto pick = static_cast<int>(random() % 8);
      if ((limits.hostile >> pick) & 1)
        op.kind = static_cast<K>(static_cast<int>(K::DeleteUnderNewFile) + pick);
    }
    op.computer = static_cast<int>(random() % static_cast<std::uint64_t>(limits.computers));
    op.a = static_cast<std::uint32_t>(random());
    op.b = static_cast<std::uint32_t>(random());
    op.c = static_cast<std::uint32_t>(random());
    // A quarter of the moves rename or move an item straight inside "Shared with me".
    if (limits.remote_edits && op.kind == K::Move && op.c % 4 == 1) op.kind = K::SharedRename;
    ops.push_back(op);
  }
  return ops;
}

std::optional<std::string> run(std::uint64_t seed, const std::vector<Op>& ops, const Limits& limits,
                               bool trace) {
  World world(seed, limits);
  world.trace_ = trace;
  for (const Op& op : ops) {
    if (trace) std::fprintf(stderr, "  %s\n", op.describe().c_str());
    world.apply(op);
  }
  if (trace) std::fprintf(stderr, "  settling\n");
  auto failure = world.settle();
  if (!failure) failure = world.check();
  // A special file opened is the cause of whatever else went wrong after it.
  if (failure)
    if (auto opened = world.opened_special()) return opened;
  return failure;
}

}  // namespace sync_core::model
