#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/walk.h"
#include "sync-core/src/vocabulary/names.h"

namespace sync_core::mirror {
namespace {

using fakes::FakeRemote;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class SendOutcomesTest : public SignedInMirrorTest {
 protected:
  // Stores a Drive item as a pull would have, shown under `parent`.
  void learn(const ItemId& id, const ItemId& parent) {
    const std::optional<RemoteItem> item = remote().item(id);
    ASSERT_TRUE(item) << id;
    ASSERT_TRUE(mirror().store().put(*item, parent));
  }
  // A Drive file in `parent`, stored, on disk at `path` and indexed at its version.
  ItemId synced_file(const ItemId& parent, std::string_view path, const std::string& content,
                     const FakeRemote::Extra& extra = {}) {
    const ItemId id = remote().add_file(parent, std::string(split(path).second), content, extra);
    learn(id, parent);
    known_file(id, path, content, remote().item(id)->content_version);
    return id;
  }
  ItemId synced_folder(const ItemId& parent, std::string_view path,
                       const FakeRemote::Extra& extra = {}) {
    const ItemId id = remote().add_folder(parent, std::string(split(path).second), extra);
    learn(id, parent);
    known_folder(id, path);
    return id;
  }
  // A folder of another user's that the signed-in user can only view, in "Shared with me".
  ItemId view_only_folder(std::string_view name) {
    return synced_folder("root:shared", "Shared with me/" + std::string(name),
                         {.owner = "user-2", .share = Access::Viewer, .id = {}});
  }

  Report send(Report report = {}) {
    auto sent = mirror().send(report);
    EXPECT_TRUE(sent) << sent.error().text();
    return report;
  }
  std::vector<std::pair<std::string, std::int64_t>> to_place() {
    auto select = mirror().store().prepare("select id, list from to_place order by id");
    EXPECT_TRUE(select);
    std::vector<std::pair<std::string, std::int64_t>> rows;
    while (select->step().value_or(false)) rows.emplace_back(*select->text(0), *select->integer(1));
    return rows;
  }
};

TEST_F(SendOutcomesTest, ChangesThatGoThroughLeaveDriveIdsAndVersionsInTheIndex) {
  const ItemId saved = synced_file("root:mine", "My drive/a.txt", "one");
  const ItemId deleted = synced_file("root:mine", "My drive/b.txt", "bee");
  edit("My drive/a.txt", "one, then two");
  put("My drive/new.txt", "a new file");
  disk_.remove("ws/My drive/b.txt");
  scan();

  const Report report = send();
  const auto made = remote().find("root:mine", "new.txt");
  ASSERT_TRUE(made);
  EXPECT_EQ(path_of(made->id), "My drive/new.txt");
  EXPECT_EQ((*mirror().indexed(made->id))->version, made->content_version);
  EXPECT_EQ((*mirror().indexed(saved))->version, remote().item(saved)->content_version);
  EXPECT_EQ(remote().content(saved), "one, then two");
  EXPECT_TRUE(remote().trashed(deleted));
  EXPECT_THAT(report.notices, IsEmpty());
  EXPECT_THAT(report.conflicts, IsEmpty());
  EXPECT_FALSE(report.offline);
  EXPECT_THAT(queued(), IsEmpty());
}

TEST_F(SendOutcomesTest, AConflictKeepsTheLocalVersionAsACopyBesideDrivesVersion) {
  const ItemId id = synced_file("root:mine", "My drive/a.txt", "base");
  remote().replace_content(id, "theirs");
  edit("My drive/a.txt", "mine, edited here");
  scan();

  const Report report = send();
  ASSERT_EQ(report.conflicts.size(), 1u);
  const std::string copy = report.conflicts[0];
  ASSERT_THAT(copy, StartsWith(root() + "/My drive/a (laptop, "));
  const std::string copy_path = copy.substr(root().size() + 1);
  EXPECT_EQ(read(copy_path), "mine, edited here");
  EXPECT_EQ(read("My drive/a.txt"), "theirs");
  const auto copy_item = remote().find("root:mine", std::string(split(copy_path).second));
  ASSERT_TRUE(copy_item);
  EXPECT_EQ(path_of(copy_item->id), copy_path);
  EXPECT_EQ(path_of(id), "My drive/a.txt");
  EXPECT_EQ((*mirror().indexed(id))->version, remote().item(id)->content_version);
}

// The user may save the file again while the local version takes the copy's name: that save did
// not go up with the copy, so the copy's row must not vouch for it, and the next scan sends it.
TEST_F(SendOutcomesTest, ASaveMadeWhileTheLocalVersionTakesTheCopysNameIsSentNotLost) {
  const ItemId id = synced_file("root:mine", "My drive/a.txt", "base");
  remote().replace_content(id, "theirs");
  edit("My drive/a.txt", "mine, edited here");
  scan();
  disk_.before("ws/My drive/a.txt", [&] { edit("My drive/a.txt", "mine, saved once more"); });

  const Report report = send();
  ASSERT_EQ(report.conflicts.size(), 1u);
  const std::string copy_path = report.conflicts[0].substr(root().size() + 1);
  EXPECT_EQ(read(copy_path), "mine, saved once more");
  scan();
  send();
  const auto copy_item = remote().find("root:mine", std::string(split(copy_path).second));
  ASSERT_TRUE(copy_item);
  EXPECT_EQ(remote().content(copy_item->id), "mine, saved once more");
}

TEST_F(SendOutcomesTest, ANewIdTakesOverTheLocalRowOrKeepsItsOwnWhenThereIsNone) {
  known_file("local:7", "My drive/a.txt", "alpha", std::nullopt);
  known_file("node-9", "My drive/old.txt", "older", "v0");
  ASSERT_TRUE(mirror().rename_id("local:7", "node-9", "v1"));
  EXPECT_EQ(path_of("node-9"), "My drive/a.txt");
  EXPECT_EQ((*mirror().indexed("node-9"))->version, "v1");
  EXPECT_FALSE(*mirror().indexed("local:7"));

  // Placing already gave the path to the item Drive made: its row is what is on disk.
  ASSERT_TRUE(mirror().rename_id("local:8", "node-9", "v2"));
  EXPECT_EQ(path_of("node-9"), "My drive/a.txt");
  EXPECT_EQ((*mirror().indexed("node-9"))->version, "v1");
}

// A file the scan has not taken yet may stand under the copy's name: the local version never
// replaces it.
TEST_F(SendOutcomesTest, AConflictCopyNeverReplacesAFileAlreadyAtItsName) {
  const ItemId id = synced_file("root:mine", "My drive/a.txt", "base");
  remote().replace_content(id, "theirs");
  edit("My drive/a.txt", "mine, edited");
  scan();
  const std::string copy = "My drive/" + names::conflict_copy("a.txt", "laptop", "7 Mar 09.05");
  put(copy, "written just now", 0);

  Report report;
  auto sent = mirror().send(report);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::LocalFile);
  EXPECT_EQ(read(copy), "written just now");
  EXPECT_EQ(read("My drive/a.txt"), "mine, edited");
}

// A refused create stays on disk, is listed as refused, and is not offered again.
TEST_F(SendOutcomesTest, ANewFileInAFolderTheUserCanOnlyReadStaysAndIsNotSentAgain) {
  view_only_folder("Plans");
  put("Shared with me/Plans/idea.txt", "idea");
  scan();

  const Report report = send();
  EXPECT_THAT(report.notices,
              ElementsAre("idea.txt isn\u2019t in Drive: you can only read Plans. Move it to My "
                          "drive to keep it there."));
  EXPECT_EQ(read("Shared with me/Plans/idea.txt"), "idea");
  EXPECT_THAT(*mirror().refused_paths(), ElementsAre("Shared with me/Plans/idea.txt"));
  scan();
  EXPECT_THAT(queued(), IsEmpty());
}

// The local version of a refused save must survive: it goes to "Not in Drive" under a free name,
// and Drive's version is back at its path within the same call.
TEST_F(SendOutcomesTest, ARefusedSaveKeepsTheLocalVersionAsideAndBringsDrivesBack) {
  const ItemId folder = view_only_folder("Plans");
  synced_file(folder, "Shared with me/Plans/a.txt", "theirs");
  disk_.write("ws/Not in Drive/a.txt", "something else");
  edit("Shared with me/Plans/a.txt", "mine, edited");
  scan();

  const Report report = send();
  EXPECT_THAT(report.notices,
              ElementsAre("Your changes to a.txt aren\u2019t in Drive: you can only read it. Yours "
                          "is in the Not in Drive folder as a 2.txt, and a.txt is back as it is in "
                          "Drive."));
  EXPECT_EQ(read("Not in Drive/a 2.txt"), "mine, edited");
  EXPECT_EQ(read("Not in Drive/a.txt"), "something else");
  EXPECT_EQ(read("Shared with me/Plans/a.txt"), "theirs");
}

TEST_F(SendOutcomesTest, ARefusedMoveGoesBackOrWaitsWhenSomethingBlocksTheWay) {
  const ItemId id = synced_file("root:mine", "My drive/a.txt", "alpha");
  ASSERT_TRUE(rename_on_disk("My drive/a.txt", "My drive/b.txt"));
  scan();
  ASSERT_THAT(queued(), ElementsAre("move " + id + " root:mine/b.txt"));
  remote().fail_next(FakeRemote::Op::Rename, Error(Error::Refused, "not now..."));

  Report report = send();
  EXPECT_THAT(report.notices,
              ElementsAre("a.txt is back where it was: not now. The change isn\u2019t in Drive."));
  EXPECT_EQ(read("My drive/a.txt"), "alpha");
  EXPECT_FALSE(exists("My drive/b.txt"));
  EXPECT_EQ(path_of(id), "My drive/a.txt");
  EXPECT_THAT(report.problems, IsEmpty());

  ASSERT_TRUE(rename_on_disk("My drive/a.txt", "My drive/b.txt"));
  scan();
  put("My drive/a.txt", "in the way");
  remote().fail_next(FakeRemote::Op::Rename, Error(Error::Refused, "not now"));
  report = send();
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_THAT(report.problems[0], StartsWith("My drive/a.txt: local file: "));
  EXPECT_EQ(read("My drive/b.txt"), "alpha");
  EXPECT_EQ(read("My drive/a.txt"), "in the way");
  EXPECT_THAT(to_place(), ::testing::Contains(std::pair<std::string, std::int64_t>(id, 0)));
}

TEST_F(SendOutcomesTest, ARefusedDeleteOfAFolderPlacesItAgainWithItsContent) {
  const ItemId folder = synced_folder("root:mine", "My drive/Trip");
  synced_file(folder, "My drive/Trip/map.txt", "map");
  disk_.remove("ws/My drive/Trip");
  scan();
  remote().fail_next(FakeRemote::Op::Trash, Error(Error::Refused, "kept by policy"));

  const Report report = send();
  EXPECT_THAT(report.notices,
              ElementsAre("Trip is back: kept by policy. It\u2019s still in Drive."));
  EXPECT_EQ(read("My drive/Trip/map.txt"), "map");
}

// A delete made on a version Drive has since replaced trashes nothing, and Drive's version comes
// back where the file was.
TEST_F(SendOutcomesTest, ADeleteOfAFileChangedInDriveBringsDrivesVersionBack) {
  const ItemId id = synced_file("root:mine", "My drive/a.txt", "base");
  disk_.remove("ws/My drive/a.txt");
  scan();
  remote().replace_content(id, "changed elsewhere");

  const Report report = send();
  EXPECT_FALSE(remote().trashed(id));
  EXPECT_EQ(read("My drive/a.txt"), "changed elsewhere");
  EXPECT_EQ((*mirror().indexed(id))->version, remote().item(id)->content_version);
  EXPECT_THAT(report.notices, IsEmpty());
}

// Drive's version of a file deleted here comes back while a new file made here still holds its
// name (Drive took that one under a free name, and placing has not moved it yet). That is a
// problem of the one item, not a failure of the whole send, and both end up on disk.
TEST_F(SendOutcomesTest, DrivesVersionComingBackWhereANewFileStandsIsAProblemNotAFailedSend) {
  const ItemId id = synced_file("root:mine", "My drive/a.txt", "base");
  disk_.remove("ws/My drive/a.txt");
  scan();
  put("My drive/a.txt", "made here");
  scan();
  remote().replace_content(id, "changed elsewhere");

  Report report = send();
  EXPECT_THAT(report.problems,
              ElementsAre("My drive/a.txt: local file: My drive/a.txt is in the way"));
  EXPECT_EQ(read("My drive/a.txt"), "made here");
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(mirror().place_waiting(report));
  EXPECT_EQ(read("My drive/a.txt"), "changed elsewhere");
  EXPECT_EQ(read("My drive/a 2.txt"), "made here");
  EXPECT_FALSE(remote().trashed(id));
}

TEST_F(SendOutcomesTest, AStopKeepsWhatFollowsQueuedAndAFlushThatGoesThroughClearsTheNote) {
  put("My drive/a.txt", "alpha");
  put("My drive/b.txt", "bravo");
  scan();
  remote().fail_next(FakeRemote::Op::UploadNew, Error(Error::Offline, "no route"));
  Report report = send();
  EXPECT_EQ(report.offline, "offline: no route");
  EXPECT_EQ(queued().size(), 2u);

  Report earlier;
  earlier.offline = "offline: earlier";
  report = send(earlier);
  EXPECT_FALSE(report.offline);
  EXPECT_THAT(queued(), IsEmpty());
}

// When applying one outcome fails, the outcomes after it have already left the queue. A refused
// save among them must not be left with an index row that vouches for the local edit: the next
// download would replace it, and no scan would ever offer it again.
TEST_F(SendOutcomesTest, ASendEndingEarlyStillLeavesARefusedSaveToTheNextPass) {
  const ItemId mine = synced_file("root:mine", "My drive/a.txt", "base");
  const ItemId folder = view_only_folder("Plans");
  const ItemId shared = synced_file(folder, "Shared with me/Plans/b.txt", "theirs");
  remote().replace_content(mine, "changed elsewhere");
  edit("My drive/a.txt", "conflicting edit");
  edit("Shared with me/Plans/b.txt", "edit Drive refuses");
  scan();
  disk_.fail("rename_noreplace", "ws/My drive/a.txt", EBUSY);

  Report report;
  auto sent = mirror().send(report);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::LocalFile);
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_EQ(read("Shared with me/Plans/b.txt"), "edit Drive refuses");

  scan();
  EXPECT_THAT(queued(), ElementsAre("save " + shared + " Shared with me/Plans/b.txt"));
}

// Drive may turn an upload down as based on an old version while its content is still the one
// this computer knows. Should the local version then fail to take the copy's name, the row must
// not pass the edited file off as Drive's version: the next scan sends it again.
TEST_F(SendOutcomesTest, AConflictCopyThatCannotTakeItsNameLeavesTheLocalEditToSendAgain) {
  const ItemId id = synced_file("root:mine", "My drive/a.txt", "base");
  edit("My drive/a.txt", "mine, edited here");
  scan();
  remote().fail_next(FakeRemote::Op::UploadOver, Error(Error::ChangedElsewhere, "precondition"));
  disk_.fail("rename_noreplace", "ws/My drive/a.txt", ENOENT);

  Report report;
  auto sent = mirror().send(report);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::LocalFile);
  EXPECT_EQ(read("My drive/a.txt"), "mine, edited here");

  scan();
  EXPECT_THAT(queued(), ElementsAre("save " + id + " My drive/a.txt"));
  send();
  EXPECT_EQ(remote().content(id), "mine, edited here");
  EXPECT_EQ(read("My drive/a.txt"), "mine, edited here");
}

TEST_F(SendOutcomesTest, AFailedRecordingLeavesTheRowQueued) {
  put("My drive/a.txt", "alpha");
  scan();
  ASSERT_TRUE(mirror().store().execute(
      "create trigger no_rename before update of id on local_files begin select raise(abort, "
      "'disk I/O error'); end"));
  Report report;
  auto sent = mirror().send(report);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::LocalStore);
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace sync_core::mirror
