// Whole passes against the fake service over TLS on loopback, through the HTTPS client: a local
// edit goes up, an edit made elsewhere comes down, an edit inside a folder deleted in Drive lands
// in "Not in Drive", an item shared with the user and renamed in "Shared with me" is never
// trashed, and folders deleted here while the feed brings back what the pass made stay deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "sync-core/src/engine/service_fixture.h"

namespace sync_core::mirror {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PassServiceTest : public MirrorServiceTest {
 protected:
  static constexpr std::int64_t kSecond = 1'000'000'000;

  // Every test signs in as a user of its own, so that it starts from an empty drive.
  void SetUp() override {
    MirrorServiceTest::SetUp();
    user_ = std::string("user-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(user_.begin(), user_.end(), '/', '-');
    ASSERT_NO_FATAL_FAILURE(open_mirror({.user = user_, .me = user_}));
    auto started = mirror_->start();
    ASSERT_TRUE(started) << started.error().text();
  }

  // A node made "elsewhere" in the user's own drive; returns its id.
  std::string add(const std::string& name, const json& parent, const char* kind,
                  const std::string& content = "") {
    json node = {{"name", name}, {"kind", kind}, {"owner_id", user_}, {"parent_id", parent}};
    if (std::string_view(kind) == "file") node["content"] = content;
    return service_->control("POST", "/_fake/nodes", node)["id"].get<std::string>();
  }
  void update(const std::string& id, const json& fields) {
    json body = fields;
    body["id"] = id;
    service_->control("POST", "/_fake/nodes/update", body);
  }
  std::string content_of(const std::string& id) {
    remote::StringSink sink;
    EXPECT_TRUE(http_->download(id, std::nullopt, std::nullopt, sink));
    return sink.bytes;
  }
  // Writes a file in the workspace as the user would, settled.
  void edit(const std::string& path, const std::string& content) {
    disk_.write("ws/" + path, content);
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall().time_since_epoch())
            .count();
    disk_.touch("ws/" + path, now - 5 * kSecond);
  }
  Report pass() {
    auto report = mirror_->round("7 Mar 09.05");
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : Report{};
  }

  std::string user_;
};

TEST_F(PassServiceTest, ALocalEditGoesUpAndAnEditMadeElsewhereComesDown) {
  const std::string mine = add("mine.txt", nullptr, "file", "mine, first");
  const std::string theirs = add("theirs.txt", nullptr, "file", "theirs, first");
  Report report = pass();
  ASSERT_EQ(disk_.read("ws/My drive/mine.txt"), "mine, first");
  ASSERT_EQ(disk_.read("ws/My drive/theirs.txt"), "theirs, first");

  edit("My drive/mine.txt", "mine, edited on this computer");
  update(theirs, {{"content", "theirs, edited elsewhere"}});
  report = pass();
  EXPECT_FALSE(report.offline);
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.conflicts, IsEmpty());
  EXPECT_EQ(content_of(mine), "mine, edited on this computer");
  EXPECT_EQ(disk_.read("ws/My drive/theirs.txt"), "theirs, edited elsewhere");
  EXPECT_THAT(*mirror_->store().pending(), IsEmpty());

  // The next pass finds nothing left to do either way.
  service_->clear_log();
  report = pass();
  for (const json& request : service_->log()) EXPECT_EQ(request["method"], "GET") << request.dump();
}

TEST_F(PassServiceTest, AnEditInAFolderDeletedInDriveLandsInNotInDrive) {
  const std::string folder = add("Trip", nullptr, "folder");
  add("plan.txt", folder, "file", "the plan");
  add("map.txt", folder, "file", "the map");
  pass();
  ASSERT_EQ(disk_.read("ws/My drive/Trip/plan.txt"), "the plan");

  edit("My drive/Trip/plan.txt", "the plan, edited here");
  update(folder, {{"trashed", true}});
  service_->clear_log();
  const Report report = pass();
  EXPECT_THAT(report.notices,
              ElementsAre("Your changes to plan.txt aren\u2019t in Drive: its folder was deleted "
                          "there. Yours is in the Not in Drive folder as plan.txt."));
  EXPECT_EQ(disk_.read("ws/Not in Drive/plan.txt"), "the plan, edited here");
  EXPECT_FALSE(disk_.exists("ws/My drive/Trip"));
  EXPECT_THAT(*mirror_->store().pending(), IsEmpty());
  for (const json& request : service_->log())
    EXPECT_FALSE(request["path"].get<std::string>().ends_with("/uploads")) << request.dump();
}

// A file Drive has without any content version (the wire format allows one) has nothing to
// download: it is said once, and later passes do not carry it as a problem again, which would hold
// the status line on it. Once Drive gives it content, it comes down.
TEST_F(PassServiceTest, AFileWithoutAContentVersionIsToldOnce) {
  const std::string empty = service_->control(
      "POST", "/_fake/nodes",
      {{"name", "empty.txt"}, {"kind", "file"}, {"owner_id", user_}, {"parent_id", nullptr}})["id"];
  EXPECT_THAT(pass().problems, ElementsAre("My drive/empty.txt: not found"));
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    const Report report = pass();
    EXPECT_THAT(report.problems, IsEmpty());
    EXPECT_FALSE(report.offline);
  }
  EXPECT_FALSE(disk_.exists("ws/My drive/empty.txt"));

  update(empty, {{"content", "now with content"}});
  EXPECT_THAT(pass().problems, IsEmpty());
  EXPECT_EQ(disk_.read("ws/My drive/empty.txt"), "now with content");
}

// Another user's folder or file shared with this one, renamed straight inside "Shared with me" on
// the real disk: Drive takes an editor's new name, and a viewer's item comes back under Drive's
// name; the owner's item stays out of the trash either way.
struct SharedRename {
  const char* name;
  bool folder;
  const char* access;
};
class SharedRenameServiceTest : public PassServiceTest,
                                public ::testing::WithParamInterface<SharedRename> {};

TEST_P(SharedRenameServiceTest, NeverTrashesTheOwnersItem) {
  const SharedRename& row = GetParam();
  const std::string owner = "owner-" + user_;
  const json shared = {{user_, row.access}};
  std::string id, from, to, inside;
  if (row.folder) {
    id = service_
             ->control("POST", "/_fake/nodes",
                       {{"name", "Team"},
                        {"kind", "folder"},
                        {"owner_id", owner},
                        {"parent_id", nullptr},
                        {"shared_with", shared}})["id"]
             .get<std::string>();
    service_->control(
        "POST", "/_fake/nodes",
        {{"name", "plan.txt"}, {"owner_id", owner}, {"parent_id", id}, {"content", "the plan"}});
    from = "Team";
    to = "Team renamed";
    inside = "/plan.txt";
  } else {
    id = service_
             ->control("POST", "/_fake/nodes",
                       {{"name", "brief.txt"},
                        {"owner_id", owner},
                        {"parent_id", nullptr},
                        {"content", "the plan"},
                        {"shared_with", shared}})["id"]
             .get<std::string>();
    from = "brief.txt";
    to = "brief renamed.txt";
  }
  pass();
  ASSERT_EQ(disk_.read("ws/Shared with me/" + from + inside), "the plan");

  const std::string shared_top = disk_.abs("ws/Shared with me/");
  ASSERT_EQ(::rename((shared_top + from).c_str(), (shared_top + to).c_str()), 0);
  const Report report = pass();
  const bool editor = std::string_view(row.access) == "editor";
  std::unique_ptr<remote::Http> owners = sign_in(owner);
  ASSERT_TRUE(owners);
  const Result<RemoteItem> item = owners->get(id);
  ASSERT_TRUE(item) << "the owner's item is gone: " << item.error().text();
  EXPECT_EQ(item->name, editor ? to : from);
  const std::string kept = editor ? to : from;
  EXPECT_EQ(disk_.read("ws/Shared with me/" + kept + inside), "the plan");
  EXPECT_FALSE(disk_.exists("ws/Shared with me/" + (editor ? from : to)));
  EXPECT_FALSE(disk_.exists("ws/Not in Drive"));
  if (editor)
    EXPECT_THAT(report.notices, IsEmpty());
  else
    EXPECT_THAT(report.notices, ElementsAre(from + " is back where it was: you can only read it. "
                                                   "The change isn\u2019t in Drive."));
  EXPECT_THAT(*mirror_->store().pending(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedRenameServiceTest,
                         ::testing::Values(SharedRename{"EditorFolder", true, "editor"},
                                           SharedRename{"EditorFile", false, "editor"},
                                           SharedRename{"ViewerFolder", true, "viewer"},
                                           SharedRename{"ViewerFile", false, "viewer"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Folders made here go up, and the next pass reads the feed's echo of them. While that pass places
// a file another user added (so after its scan), the user deletes two of the folders and has rm -rf
// half-way through the third (its sub-folder gone, the folder itself still to be removed). None is
// made again, the last rmdir finds the folder empty, and the deletes reach the service.
TEST_F(PassServiceTest, FoldersDeletedWhileTheEchoOfTheirUploadIsPlacedStayDeleted) {
  const char* const folders[] = {"One", "Two", "Three"};
  for (const char* folder : folders)
    edit(std::string("My drive/") + folder + "/sub/notes.txt", "n");
  Report report = pass();
  ASSERT_THAT(report.problems, IsEmpty());
  std::set<std::string> made;
  auto listed = http_->list(ItemId(kRootMine));
  ASSERT_TRUE(listed) << listed.error().text();
  for (const RemoteItem& item : *listed) made.insert(item.id);
  ASSERT_EQ(made.size(), 3u);

  add("later.txt", nullptr, "file", "from elsewhere");
  bool deleted = false;
  disk_.before("ws/My drive/later.txt", [&] {
    deleted = true;
    disk_.remove("ws/My drive/One");
    disk_.remove("ws/My drive/Two");
    disk_.remove("ws/My drive/Three/sub");
  });
  pass();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(disk_.read("ws/My drive/later.txt"), "from elsewhere");
  EXPECT_FALSE(disk_.exists("ws/My drive/One"));
  EXPECT_FALSE(disk_.exists("ws/My drive/Two"));
  EXPECT_EQ(::rmdir(disk_.abs("ws/My drive/Three").c_str()), 0) << std::strerror(errno);

  pass();
  report = pass();
  EXPECT_THAT(report.problems, IsEmpty());
  listed = http_->list(ItemId(kRootMine));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "later.txt");
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("later.txt"));
  EXPECT_THAT(*mirror_->store().pending(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::mirror
