// A pull and a flush killed at random points and started again from "sync.db": every local change
// ends up in Drive exactly once, nothing is lost, and every change the feed brought is placed.
//
// The pass runs in a child process against an in-memory Drive whose state is written to a file
// each time the Drive acts, before it answers; the child is killed (SIGKILL) at the n-th call,
// chunk or step, so a kill falls before the Drive acted, after it acted but before the answer
// arrived, or between the engine's own steps. Seeded; VELMORA_CRASH_SCENARIOS and
// VELMORA_CRASH_SEED make longer or other runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "sync-core/src/engine/sync/sync.h"
#include "sync-core/src/vocabulary/names.h"
#include "testing/engine/fake_remote.h"
#include "testing/engine/local_file.h"

namespace sync_core::sync {
namespace {

using fakes::FakeRemote;

constexpr const char* kWhen = "Mon 10.00";

int from_environment(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : otherwise;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path + ".tmp", std::ios::binary | std::ios::trunc) << content;
  std::filesystem::rename(path + ".tmp", path);
}

// Drive's tree below a root or folder as path → content ("/" for a folder).
void tree(const FakeRemote& drive, const ItemId& parent, const std::string& prefix,
          std::map<std::string, std::string>& out) {
  for (const RemoteItem& item : drive.children(parent)) {
    const std::string path = prefix + item.name;
    if (item.kind == Kind::Folder) {
      out[path] = "/";
      tree(drive, item.id, path + "/", out);
    } else {
      out[path] = drive.content(item.id).value_or("?");
    }
  }
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hundreds of databases are made and synced here: a memory-backed folder keeps that quick.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "sync-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string drive_file() const { return dir_ + "/drive.json"; }
  std::string placed_file() const { return dir_ + "/placed.log"; }

  FakeRemote load_drive() const {
    FakeRemote drive;
    EXPECT_TRUE(drive.load(read_file(drive_file())));
    return drive;
  }

  std::string local(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // Drive as it stands before the first pass, and the queue of local work.
  void set_up_scenario();
  // A file made in Drive's "Box" by another computer.
  void add_elsewhere(int number) {
    FakeRemote drive = load_drive();
    const ItemId box = drive.find(ItemId(kRootMine), "Box")->id;
    made_elsewhere_.insert(
        drive.add_file(box, "elsewhere " + std::to_string(number) + ".txt", "theirs"));
    write_file(drive_file(), drive.dump());
  }
  // One pass in a child process, killed at step `kill_at` (0: never). True when it was killed.
  bool run_pass(int kill_at);
  void verify();

  std::string dir_;
  std::map<std::string, std::string> expected_;  // Drive's tree at the end
  std::set<ItemId> made_elsewhere_;
};

void CrashTest::set_up_scenario() {
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  expected_.clear();
  made_elsewhere_.clear();
  FakeRemote drive;
  drive.set_chunk_size(3);
  const ItemId box = drive.add_folder(ItemId(kRootMine), "Box");
  const ItemId a = drive.add_file(ItemId(kRootMine), "a.txt", "a from Drive");
  const ItemId b = drive.add_file(ItemId(kRootMine), "b.txt", "b stays as it is");
  const ItemId c = drive.add_file(ItemId(kRootMine), "c.txt", "c to delete");
  const ItemId d = drive.add_file(ItemId(kRootMine), "d.txt", "d from Drive");

  auto store = store::Store::open(dir_ + "/sync.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_me(drive.me()));
  ASSERT_TRUE(store->set_anchor(drive.feed(std::nullopt, kPageSize)->anchor));
  for (const ItemId& id : {box, a, b, c, d}) ASSERT_TRUE(store->put(*drive.item(id), kRootMine));

  const ItemId fresh = *store->queue_create(kRootMine, "New", true, dir_);
  ASSERT_TRUE(store->queue_create(fresh, "x.txt", false, local("x.txt", "x made here")));
  ASSERT_TRUE(store->queue_create(fresh, "empty.txt", false, local("empty.txt", "")));
  const ItemId inner = *store->queue_create(fresh, "Inner", true, dir_);
  ASSERT_TRUE(store->queue_create(inner, "y.txt", false, local("y.txt", "y made here, deeper")));
  const std::string big(40, 'T');
  ASSERT_TRUE(store->queue_create(kRootMine, "top.bin", false, local("top.bin", big)));
  ASSERT_TRUE(store->queue_save(a, local("a.txt", "a changed here"), kWhen,
                                drive.item(a)->content_version));
  ASSERT_TRUE(store->queue_move(b, box, "b moved.txt"));
  ASSERT_TRUE(store->queue_delete(c));
  ASSERT_TRUE(store->queue_save(d, local("d.txt", "d changed here"), kWhen,
                                drive.item(d)->content_version));
  drive.replace_content(d, "d changed in Drive");
  write_file(drive_file(), drive.dump());

  expected_ = {{"a.txt", "a changed here"},
               {"Box", "/"},
               {"Box/b moved.txt", "b stays as it is"},
               {"d.txt", "d changed in Drive"},
               {names::conflict_copy("d.txt", "laptop", kWhen), "d changed here"},
               {"New", "/"},
               {"New/x.txt", "x made here"},
               {"New/empty.txt", ""},
               {"New/Inner", "/"},
               {"New/Inner/y.txt", "y made here, deeper"},
               {"top.bin", big}};
}

// The pass of the child: what the mirror does around Sync, reduced to the log of what it placed.
[[noreturn]] void pass(const std::string& dir, int kill_at) {
  int steps = 0;
  const auto step = [&] {
    if (++steps == kill_at) ::raise(SIGKILL);
  };
  auto fake = std::make_unique<FakeRemote>();
  FakeRemote* drive = fake.get();
  if (!drive->load(read_file(dir + "/drive.json"))) ::_exit(2);
  const auto persist = [&] { write_file(dir + "/drive.json", drive->dump()); };
  drive->on_call = [&](FakeRemote::Op, FakeRemote::Phase phase) {
    if (phase == FakeRemote::Phase::Acted) persist();
    step();
  };
  auto store = store::Store::open(dir + "/sync.db");
  if (!store) ::_exit(3);
  Sync sync{std::move(fake), "laptop", std::move(*store)};
  const int placed =
      ::open((dir + "/placed.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const auto note = [&](const ItemId& id) {
    const std::string line = id + "\n";
    if (::write(placed, line.data(), line.size()) != ssize_t(line.size())) ::_exit(4);
  };
  // A pass that finds the mark places everything again.
  if (*placing_pending(sync.store)) {
    store::Statement all = *sync.store.prepare("select id from items");
    while (*all.step()) note(*all.text(0));
    if (!clear_placing_pending(sync.store)) ::_exit(5);
  }
  step();
  const Result<std::size_t> pulled = sync.pull([&](const Applied& page) {
    step();
    for (const Known& row : page.changed) note(row.id);
    return Result<>{};
  });
  step();
  if (pulled) {
    if (!clear_placing_pending(sync.store)) ::_exit(5);
  }
  step();
  const Result<Flushed> flushed = sync.flush(fakes::open_local);
  if (!flushed) ::_exit(6);
  for (const Outcome& outcome : flushed->outcomes)
    if (std::holds_alternative<Outcome::Failed>(outcome)) ::_exit(7);
  step();
  persist();
  write_file(dir + "/steps", std::to_string(steps));
  ::_exit(0);
}

bool CrashTest::run_pass(int kill_at) {
  const pid_t child = ::fork();
  if (child == 0) pass(dir_, kill_at);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
  return killed;
}

void CrashTest::verify() {
  const FakeRemote drive = load_drive();
  std::map<std::string, std::string> mine;
  tree(drive, ItemId(kRootMine), "", mine);
  std::map<std::string, std::string> expected = expected_;
  for (const ItemId& id : made_elsewhere_) {
    const std::optional<RemoteItem> item = drive.item(id);
    ASSERT_TRUE(item);
    expected["Box/" + item->name] = *drive.content(id);
  }
  EXPECT_EQ(mine, expected);

  auto store = store::Store::open(dir_ + "/sync.db");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->pending()->empty());
  // The database knows Drive as it is.
  for (const RemoteItem& item : drive.children(ItemId(kRootMine))) {
    const std::optional<Known> row = *store->get(item.id);
    ASSERT_TRUE(row) << item.name;
    EXPECT_EQ(row->content_version, item.content_version) << item.name;
    EXPECT_EQ(row->name, item.name);
  }
  std::set<ItemId> placed;
  std::istringstream lines(read_file(placed_file()));
  for (std::string line; std::getline(lines, line);) placed.insert(line);
  for (const ItemId& id : made_elsewhere_)
    EXPECT_TRUE(placed.contains(id)) << id << " was never placed";
}

// Every step of the first pass, each killed once: before each call, after each act of Drive
// (each upload chunk included) and between the pass's own steps.
TEST_F(CrashTest, KillAtAnyStepOfAPassLosesNothingAndSendsNothingTwice) {
  set_up_scenario();
  add_elsewhere(0);
  ASSERT_FALSE(run_pass(0));
  const int steps = std::atoi(read_file(dir_ + "/steps").c_str());
  ASSERT_GT(steps, 20);
  for (int kill_at = 1; kill_at <= steps; ++kill_at) {
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    set_up_scenario();
    add_elsewhere(0);
    ASSERT_TRUE(run_pass(kill_at));
    for (int attempt = 0; attempt < 3; ++attempt) ASSERT_FALSE(run_pass(0));
    verify();
    if (HasFailure()) return;
  }
}

// Several kills in a row, at random steps, with Drive changing elsewhere in between.
TEST_F(CrashTest, KilledPassesLoseNothingAndSendNothingTwice) {
  const int scenarios = from_environment("VELMORA_CRASH_SCENARIOS", 4);
  std::mt19937 random(std::uint32_t(from_environment("VELMORA_CRASH_SEED", 20261217)));
  int kills = 0;
  for (int scenario = 0; scenario < scenarios; ++scenario) {
    SCOPED_TRACE("scenario " + std::to_string(scenario));
    set_up_scenario();
    if (HasFatalFailure()) return;
    // Kills fall anywhere in a pass as long as the last whole pass was; the first pass of a
    // scenario is the longest.
    int range = 120;
    int killed = 0;
    for (int attempt = 0; attempt < 24 && killed < 6; ++attempt) {
      if (attempt % 4 == 1) add_elsewhere(attempt);
      if (run_pass(std::uniform_int_distribution<int>(1, range)(random))) {
        ++killed;
      } else {
        range = std::max(4, std::atoi(read_file(dir_ + "/steps").c_str()));
      }
    }
    kills += killed;
    // Passes without a kill finish the work.
    for (int attempt = 0; attempt < 3; ++attempt) ASSERT_FALSE(run_pass(0));
    verify();
  }
  RecordProperty("kills", kills);
  EXPECT_GE(kills, scenarios * 3);
}

}  // namespace
}  // namespace sync_core::sync
