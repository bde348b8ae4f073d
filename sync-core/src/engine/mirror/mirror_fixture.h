// A mirror over a FaultFs and a real state database in its temporary folder, for the mirror's
// tests.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "testing/engine/fake_remote.h"
#include "testing/engine/fault_fs.h"

namespace sync_core::mirror {

// "create <parent>/<name>[/]", "save <item> <relative path>", "move <item> <parent>/<name>",
// "delete <item>": a queued operation in a form a test can compare.
inline std::string describe(const queue::Op& op, std::string_view root) {
  auto relative = [&](const std::string& path) {
    return path.starts_with(root) ? path.substr(root.size() + 1) : "?" + path;
  };
  if (auto* create = std::get_if<queue::Create>(&op))
    return "create " + create->parent + "/" + create->name + (create->folder ? "/" : "") + " at " +
           relative(create->path);
  if (auto* save = std::get_if<queue::Save>(&op))
    return "save " + save->item + " " + relative(save->path);
  if (auto* move = std::get_if<queue::Move>(&op))
    return "move " + move->item + " " + move->parent + "/" + move->name;
  return "delete " + std::get<queue::Delete>(op).item;
}

class MirrorTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSecond = 1'000'000'000;

  void SetUp() override {
    disk_.make_folders("ws");
    open_mirror();
  }

  // A Sync over the store and the Drive, with "laptop" as the device label.
  static sync::Sync sync_over(store::Store store,
                              std::unique_ptr<remote::Remote> remote = nullptr) {
    if (!remote) remote = std::make_unique<fakes::FakeRemote>();
    return sync::Sync{.remote = std::move(remote), .device = "laptop", .store = std::move(store)};
  }

  // (Re)opens the mirror as a runner start does, keeping the Drive.
  void open_mirror() {
    std::unique_ptr<remote::Remote> remote;
    if (mirror_) remote = std::move(mirror_->sync().remote);
    mirror_.reset();
    auto store = store::Store::open(disk_.abs("sync.db"));
    ASSERT_TRUE(store) << store.error().text();
    auto made = Mirror::create(sync_over(std::move(*store), std::move(remote)), disk_.abs("ws"),
                               "https://mail.velmora.example/", disk_, clock_);
    ASSERT_TRUE(made) << made.error().text();
    mirror_.emplace(std::move(*made));
  }

  Mirror& mirror() { return *mirror_; }
  fakes::FakeRemote& remote() { return static_cast<fakes::FakeRemote&>(*mirror_->sync().remote); }
  std::string root() const { return disk_.abs("ws"); }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall().time_since_epoch())
        .count();
  }
  // Writes a file in the workspace, modified `age` ago (settled by default).
  void put(std::string_view path, std::string_view content, std::int64_t age = 10 * kSecond) {
    disk_.write("ws/" + std::string(path), content);
    disk_.touch("ws/" + std::string(path), now() - age);
  }
  // Edits a file so that the scan sees it changed (another size, a later time).
  void edit(std::string_view path, std::string_view content) { put(path, content, 5 * kSecond); }
  // Renames in the workspace as the user would; false when the disk refused.
  [[nodiscard]] bool rename_on_disk(std::string_view from, std::string_view to) {
    return ::rename(disk_.abs("ws/" + std::string(from)).c_str(),
                    disk_.abs("ws/" + std::string(to)).c_str()) == 0;
  }
  void folder(std::string_view path) { disk_.make_folders("ws/" + std::string(path)); }
  std::optional<std::string> read(std::string_view path) const {
    return disk_.read("ws/" + std::string(path));
  }
  bool exists(std::string_view path) const { return disk_.exists("ws/" + std::string(path)); }

  // Puts a file on disk and indexes it as the item `id` at `version`, as placing would.
  void known_file(const ItemId& id, std::string_view path, std::string_view content,
                  std::optional<std::string> version = "v1") {
    put(path, content);
    auto entry = mirror().stat(path);
    ASSERT_TRUE(entry && *entry);
    ASSERT_TRUE(mirror().index(id, path, **entry, version));
  }
  void known_folder(const ItemId& id, std::string_view path) {
    folder(path);
    ASSERT_TRUE(mirror().index(id, path, Entry{0, 0, true}, std::nullopt));
  }

  void scan() {
    auto scanned = mirror().scan("7 Mar 09.05", report_);
    ASSERT_TRUE(scanned) << scanned.error().text();
  }
  std::vector<std::string> queued() {
    auto pending = mirror().store().pending();
    EXPECT_TRUE(pending);
    std::vector<std::string> ops;
    for (const auto& row : *pending) ops.push_back(describe(row.op, root()));
    return ops;
  }
  std::vector<Indexed> rows() {
    auto select = mirror().store().prepare("select * from local_files order by path");
    EXPECT_TRUE(select);
    std::vector<Indexed> all;
    while (select->step().value_or(false)) all.push_back(row_to_indexed(*select).value());
    return all;
  }
  std::optional<std::string> path_of(std::string_view id) {
    auto row = mirror().indexed(id);
    EXPECT_TRUE(row);
    return *row ? std::optional<std::string>((*row)->path) : std::nullopt;
  }

  testing::FaultFs disk_;
  base::ManualClock clock_;
  std::optional<Mirror> mirror_;
  Report report_;  // what the calls under test report into
};

// A mirror whose state database knows the Drive's user as the signed-in one.
class SignedInMirrorTest : public MirrorTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MirrorTest::SetUp());
    ASSERT_TRUE(mirror().store().set_me(remote().me()));
  }
};

// A signed-in mirror that has made its first download.
class StartedMirrorTest : public SignedInMirrorTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SignedInMirrorTest::SetUp());
    auto started = mirror().start();
    ASSERT_TRUE(started) << started.error().text();
  }
};

// A started mirror whose tests run whole passes, as the runner makes them.
class PassingMirrorTest : public StartedMirrorTest {
 protected:
  Report pass() {
    auto report = mirror().round("7 Mar 09.05");
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : Report{};
  }
};

}  // namespace sync_core::mirror
