#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "sync-core/src/engine/mirror/aside.h"
#include "sync-core/src/engine/mirror/mirror_fixture.h"
#include "sync-core/src/engine/mirror/walk.h"

namespace sync_core::mirror {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class AsideTest : public MirrorTest {
 protected:
  // The scan of this state: queues what the user did since the rows were written.
  ItemId made(std::string_view path, std::string_view content) {
    put(path, content);
    scan();
    return path_id(path);
  }
  ItemId path_id(std::string_view path) {
    auto row = mirror().indexed_at(path);
    EXPECT_TRUE(row && *row);
    return *row ? (*row)->id : "";
  }
};

TEST_F(AsideTest, KeepAsideMakesNotInDriveAndTakesTheNextFreeName) {
  put("My drive/a.txt", "mine");
  auto name = mirror().keep_aside("My drive/a.txt", "a.txt");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "a.txt");
  put("My drive/a.txt", "mine again");
  name = mirror().keep_aside("My drive/a.txt", "a.txt");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "a 2.txt");
  EXPECT_EQ(read("Not in Drive/a.txt"), "mine");
  EXPECT_EQ(read("Not in Drive/a 2.txt"), "mine again");
}

// Running out of free names, or a name taken at the last moment, must never overwrite what the
// user already has in "Not in Drive": the call fails and the file stays where it was.
TEST_F(AsideTest, SettingAsideNeverOverwritesAndFailsWhenNoNameIsFree) {
  put("Not in Drive/a.txt", "kept before");
  put("My drive/a.txt", "mine");
  struct Row {
    const char* what;
    const char* call;
    const char* path;
    int code;
  };
  const Row rows[] = {
      {"no name can be checked, so none is free", "lstat", "ws/Not in Drive/*", EACCES},
      {"every rename meets a name taken meanwhile", "rename_noreplace", "ws/My drive/a.txt",
       EEXIST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    disk_.fail(row.call, row.path, row.code, testing::FaultFs::Times::Always);
    auto kept = mirror().keep_aside("My drive/a.txt", "a.txt");
    disk_.clear();
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().kind(), Error::LocalFile);
    EXPECT_EQ(read("My drive/a.txt"), "mine");
    EXPECT_EQ(read("Not in Drive/a.txt"), "kept before");
    EXPECT_THAT(disk_.names("ws/Not in Drive"), ElementsAre("a.txt"));
  }
}

TEST_F(AsideTest, KeepAsideCarriesTheQueuedPathAlong) {
  const ItemId id = made("My drive/new.txt", "new");
  auto name = mirror().keep_aside("My drive/new.txt", "new.txt");
  ASSERT_TRUE(name);
  EXPECT_THAT(queued(), ElementsAre("create root:mine/new.txt at Not in Drive/new.txt"));
  EXPECT_EQ(id, "local:1");
}

// Files made inside a folder that was itself made here have creates of their own, later in the
// queue: dropping the folder's rows with their subtree first would let them be removed with the
// folder, never sent and never kept.
TEST_F(AsideTest, ItemsMadeUnderAFolderGoingAwayAreKeptAsideWithTheirCreatesDropped) {
  known_folder("f1", "My drive/shared");
  known_file("n1", "My drive/shared/old.txt", "Drive's");
  put("My drive/shared/new.txt", "made here");
  put("My drive/shared/made folder/inner.txt", "made inside");
  put("My drive/elsewhere.txt", "not under it");
  scan();
  ASSERT_EQ(queued().size(), 4u);

  ASSERT_TRUE(mirror().keep_made_under({root() + "/My drive/shared/"},
                                       "its folder was deleted there", report_));
  EXPECT_THAT(queued(), ElementsAre("create root:mine/elsewhere.txt at My drive/elsewhere.txt"));
  EXPECT_EQ(read("Not in Drive/new.txt"), "made here");
  EXPECT_EQ(read("Not in Drive/inner.txt"), "made inside");
  EXPECT_THAT(report_.notices,
              ElementsAre("new.txt isn\u2019t in Drive: its folder was deleted there. It\u2019s in "
                          "the Not in Drive folder as new.txt.",
                          "inner.txt isn\u2019t in Drive: its folder was deleted there. It\u2019s "
                          "in the Not in Drive folder as inner.txt."));
  EXPECT_TRUE(exists("My drive/shared/made folder"));  // it goes with the folder it lies in
  EXPECT_EQ(mirror().indexed_at("My drive/shared/made folder").value(), std::nullopt);
  EXPECT_EQ(path_of("n1"), "My drive/shared/old.txt");
}

// A removal after a failure part-way must not take a file made here for Drive's: its create is
// dropped only once the file is safe in "Not in Drive", and a row of an item made here never
// vouches that Drive has the file.
TEST_F(AsideTest, AFileMadeHereSurvivesALostAccessThatFailedPartWay) {
  known_folder("f1", "My drive/shared");
  made("My drive/shared/new.txt", "made here");
  disk_.fail("rename_noreplace", "ws/My drive/shared/new.txt", EBUSY);
  auto failed = mirror().access_lost({"f1"}, report_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::LocalFile);
  EXPECT_EQ(read("My drive/shared/new.txt"), "made here");

  ASSERT_TRUE(mirror().access_lost({"f1"}, report_));
  EXPECT_EQ(read("Not in Drive/new.txt"), "made here");
  EXPECT_FALSE(exists("My drive/shared"));
  EXPECT_THAT(queued(), IsEmpty());
}

// Losing access to a folder takes Drive's copies off the disk, but never the user's work in it:
// changed files, files made here and files moved here are all kept, each with its notice.
TEST_F(AsideTest, LostAccessKeepsLocalWorkAsideAndRemovesTheRest) {
  known_folder("f1", "My drive/shared");
  known_file("n1", "My drive/shared/changed.txt", "Drive's");
  known_file("n2", "My drive/shared/same.txt", "Drive's too");
  known_file("n3", "My drive/shared/moved.txt", "moved away");
  known_file("n4", "My drive/shared/deleted.txt", "deleted here");
  put("My drive/shared/changed.txt", "my longer edit");
  put("My drive/shared/new.txt", "made here");
  ASSERT_TRUE(rename_on_disk("My drive/shared/moved.txt", "My drive/moved.txt"));
  disk_.remove("ws/My drive/shared/deleted.txt");
  scan();
  ASSERT_EQ(queued().size(), 4u);

  ASSERT_TRUE(mirror().access_lost({"f1", "n1", "n2", "n3", "n4"}, report_));
  EXPECT_THAT(
      report_.notices,
      UnorderedElementsAre(
          "Your changes to changed.txt aren\u2019t in Drive: you no longer have access to it. "
          "Yours is in the Not in Drive folder as changed.txt.",
          "Your changes to moved.txt aren\u2019t in Drive: you no longer have access to it. "
          "Yours is in the Not in Drive folder as moved.txt.",
          "new.txt isn\u2019t in Drive: you no longer have access to its folder. It\u2019s in the "
          "Not in Drive folder as new.txt."));
  EXPECT_EQ(read("Not in Drive/changed.txt"), "my longer edit");
  EXPECT_EQ(read("Not in Drive/moved.txt"), "moved away");
  EXPECT_EQ(read("Not in Drive/new.txt"), "made here");
  EXPECT_FALSE(exists("My drive/shared"));
  EXPECT_FALSE(exists("My drive/moved.txt"));
  EXPECT_THAT(queued(), IsEmpty());
  for (const char* id : {"f1", "n1", "n2", "n3", "n4"}) EXPECT_EQ(path_of(id), std::nullopt) << id;
}

// A change that could not be set aside stays queued, so it is neither removed nor forgotten.
TEST_F(AsideTest, AChangeThatCannotBeSetAsideStaysQueued) {
  known_file("n1", "My drive/a.txt", "Drive's");
  put("My drive/a.txt", "my longer edit");
  scan();
  disk_.fail("rename_noreplace", "ws/My drive/a.txt", EBUSY);
  auto failed = mirror().access_lost({"n1"}, report_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::LocalFile);
  EXPECT_EQ(read("My drive/a.txt"), "my longer edit");
  EXPECT_THAT(queued(), ElementsAre("save n1 My drive/a.txt"));
}

TEST_F(AsideTest, LostAccessWithoutLocalChangesRemovesTheCopyQuietly) {
  known_file("n1", "My drive/a.txt", "Drive's");
  known_file("n2", "My drive/b.txt", "renamed in Drive, not yet placed");
  ASSERT_TRUE(mirror().store().queue_delete("n3"));
  ASSERT_TRUE(mirror().access_lost({"n1", "n3", "unknown"}, report_));
  EXPECT_FALSE(exists("My drive/a.txt"));
  EXPECT_EQ(path_of("n1"), std::nullopt);
  EXPECT_EQ(path_of("n2"), "My drive/b.txt");
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_THAT(report_.notices, IsEmpty());
}

// A link inside a removed folder goes aside as the link itself; what it points to, outside the
// workspace, is never touched. A removal whose path leads through a link touches nothing at all.
TEST_F(AsideTest, RemovingNeverReachesThroughALink) {
  disk_.write("outside/keep.txt", "outside");
  known_folder("f1", "My drive/docs");
  ASSERT_EQ(::symlink(disk_.abs("outside").c_str(), disk_.abs("ws/My drive/docs/link").c_str()), 0);
  auto entry = mirror().stat("My drive/docs/link/keep.txt");
  ASSERT_TRUE(entry && *entry);
  ASSERT_TRUE(mirror().index("n9", "My drive/docs/link/keep.txt", **entry, "v1"));
  auto through = mirror().remove_indexed("My drive/docs/link/keep.txt", kNoAccess, report_);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), in_the_way("My drive/docs/link/keep.txt"));
  EXPECT_EQ(disk_.read("outside/keep.txt"), "outside");

  ASSERT_TRUE(mirror().access_lost({"f1"}, report_));
  EXPECT_FALSE(exists("My drive/docs"));
  EXPECT_EQ(disk_.read("outside/keep.txt"), "outside");
  EXPECT_TRUE(disk_.lstat(disk_.abs("ws/Not in Drive/link")).value()->link());
  EXPECT_TRUE(mirror().remove_indexed("My drive/nothing here", kNoAccess, report_));
}

TEST_F(AsideTest, ACopyThatCannotBeRemovedKeepsItsRowsAndTheLaterItemsTheirs) {
  known_file("n1", "My drive/a.txt", "a");
  known_file("n2", "My drive/b.txt", "b");
  disk_.fail("rename_noreplace", "ws/My drive/a.txt", EBUSY);
  auto failed = mirror().access_lost({"n1", "n2"}, report_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::LocalFile);
  EXPECT_EQ(path_of("n1"), "My drive/a.txt");
  EXPECT_EQ(path_of("n2"), "My drive/b.txt");
  EXPECT_TRUE(exists("My drive/b.txt"));
}

}  // namespace
}  // namespace sync_core::mirror
