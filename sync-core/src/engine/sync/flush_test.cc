// The flush of the queue against the in-memory Drive and a real "sync.db".
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sync-core/src/engine/sync/sync_fixture.h"

namespace sync_core::sync {
namespace {

using FlushTest = SyncTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <class T>
const T& as(const Outcome& outcome) {
  const T* value = std::get_if<T>(&outcome);
  if (value == nullptr) ADD_FAILURE() << "the outcome is of another kind: " << outcome.index();
  static const T none{};
  return value ? *value : none;
}

TEST_F(FlushTest, FileMadeInsideANewFolderGoesUpAfterItsFolder) {
  // The file's create stands first in the queue, under the folder made here that comes after it.
  const std::string file = write("a.txt", "alpha");
  ASSERT_TRUE(db().execute("insert into pending (seq, op, parent, name, folder, path) values "
                           "(1, 'create', 'local:2', 'a.txt', 0, '" +
                           file +
                           "'), "
                           "(2, 'create', 'root:mine', 'Docs', 1, '" +
                           dir_ + "')"));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 2u);
  const auto& folder = as<Outcome::Created>(flushed.outcomes[0]);
  const auto& made = as<Outcome::Created>(flushed.outcomes[1]);
  EXPECT_EQ(folder.local, "local:2");
  EXPECT_EQ(made.local, "local:1");
  ASSERT_TRUE(folder.item && made.item);
  EXPECT_EQ(made.item->parent, folder.item->id);
  EXPECT_EQ(drive().content(made.item->id), "alpha");
  EXPECT_EQ(*db().resolve("local:2"), folder.item->id);
  EXPECT_THAT(queued(), IsEmpty());
}

TEST_F(FlushTest, FailedFolderTakesItsContentWithIt) {
  const std::string file = write("a.txt", "alpha");
  const ItemId folder = *db().queue_create(kRootMine, "Docs", true, dir_);
  ASSERT_TRUE(db().queue_create(folder, "a.txt", false, file));
  drive().fail_next(Op::CreateFolder, Error(Error::Refused, "no"));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 2u);
  EXPECT_EQ(as<Outcome::Failed>(flushed.outcomes[0]).error, "refused: no");
  EXPECT_EQ(as<Outcome::Failed>(flushed.outcomes[1]),
            (Outcome::Failed{OpKind::Create, "local:2", "not found", 2}));
  EXPECT_EQ(drive().calls(Op::UploadNew), 0);
}

TEST_F(FlushTest, CreatesFollowTheNameRules) {
  const std::string file = write("x", "x");
  const ItemId unknown_folder = "node-elsewhere";
  ASSERT_TRUE(db().queue_create(kRootMine, "Thumbs.db", false, file));
  ASSERT_TRUE(db().queue_create(kRootMine, "Report.txt", false, file));
  ASSERT_TRUE(db().queue_create(kRootMine, "report.txt", false, file));
  ASSERT_TRUE(db().queue_create(unknown_folder, "lost.txt", false, file));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 4u);
  EXPECT_EQ(as<Outcome::Created>(flushed.outcomes[0]), (Outcome::Created{"local:1", std::nullopt}));
  EXPECT_EQ(as<Outcome::Created>(flushed.outcomes[1]).item->name, "Report.txt");
  EXPECT_EQ(as<Outcome::Created>(flushed.outcomes[2]).item->name, "report 2.txt");
  // A folder the database does not know is no place: the file goes to the top of My drive.
  EXPECT_EQ(as<Outcome::Created>(flushed.outcomes[3]).item->parent, kRootMine);
  EXPECT_EQ(drive().children(ItemId(kRootMine)).size(), 3u);
}

// A name that an earlier row of the same flush freed (a rename, a delete) is free for a new file
// after it, as it is for the next flush.
TEST_F(FlushTest, NameFreedEarlierInTheFlushIsFreeForANewFile) {
  const ItemId renamed = drive().add_file(ItemId(kRootMine), "a.txt", "a");
  const ItemId deleted = drive().add_file(ItemId(kRootMine), "c.txt", "c");
  for (const ItemId& id : {renamed, deleted}) learn(id, ItemId(kRootMine));
  const std::string file = write("x", "x");
  ASSERT_TRUE(db().queue_create(kRootMine, "first.txt", false, file));
  ASSERT_TRUE(db().queue_move(renamed, kRootMine, "b.txt"));
  ASSERT_TRUE(db().queue_create(kRootMine, "A.txt", false, file));
  ASSERT_TRUE(db().queue_delete(deleted));
  ASSERT_TRUE(db().queue_create(kRootMine, "C.txt", false, file));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 5u);
  EXPECT_EQ(as<Outcome::Created>(flushed.outcomes[2]).item->name, "A.txt");
  EXPECT_TRUE(drive().trashed(deleted));
  EXPECT_EQ(as<Outcome::Created>(flushed.outcomes[4]).item->name, "C.txt");
}

TEST_F(FlushTest, FailuresAreSortedThreeWays) {
  struct Row {
    const char* what;
    Error error;
    bool stops;
  };
  const Row rows[] = {
      {"offline", Error(Error::Offline, "no route"), true},
      {"signed out", Error(Error::SignedOut), true},
      {"a rate limit is later, not no", Error(Error::Offline, "the server answered 429"), true},
      {"a time-out is later, not no", Error(Error::Offline, "the server answered 408"), true},
      {"refused", Error(Error::Refused, "too big"), false},
      {"not found", Error(Error::NotFound), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    const std::string file = write("a.txt", "alpha");
    for (const char* name : {"first.txt", "second.txt", "third.txt"})
      ASSERT_TRUE(db().queue_create(kRootMine, name, false, file));
    int uploads = 0;
    drive().on_call = [&](Op op, fakes::FakeRemote::Phase phase) {
      if (op == Op::UploadNew && phase == fakes::FakeRemote::Phase::Asked && ++uploads == 2)
        drive().fail_next(Op::UploadNew, row.error);
    };
    const Flushed flushed = flush();
    if (row.stops) {
      ASSERT_EQ(flushed.outcomes.size(), 1u);
      EXPECT_EQ(flushed.stop, row.error.text());
      const auto left = queued();
      ASSERT_EQ(left.size(), 2u);
      EXPECT_EQ(left[0].attempts, 1);
      EXPECT_EQ(left[0].last_error, row.error.text());
      EXPECT_EQ(left[1].attempts, 0);
    } else {
      ASSERT_EQ(flushed.outcomes.size(), 3u);
      EXPECT_EQ(as<Outcome::Failed>(flushed.outcomes[1]),
                (Outcome::Failed{OpKind::Create, "local:2", row.error.text(), 2}));
      EXPECT_TRUE(as<Outcome::Created>(flushed.outcomes[2]).item);
      EXPECT_FALSE(flushed.stop);
      EXPECT_THAT(queued(), IsEmpty());
    }
  }
}

TEST_F(FlushTest, InterruptedUploadResumesWhereTheServiceGotTo) {
  drive().set_chunk_size(4);
  const std::string content = "0123456789abcdef";
  const std::string file = write("a.txt", content);
  ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, file));
  drive().cut_upload_after(8);
  EXPECT_EQ(flush().stop, "offline: the connection was cut");
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_EQ(drive().content(as<Outcome::Created>(flushed.outcomes[0]).item->id), content);
  EXPECT_EQ(drive().uploads_created(), 1);
  EXPECT_EQ(drive().bytes_received(), content.size());
  EXPECT_FALSE(*db().upload_ticket(1));
}

// The service no longer knows the upload the ticket names: that says nothing about the item, so
// the file goes up once, fresh, instead of being refused or made twice.
TEST_F(FlushTest, UploadTheServiceForgotStartsAgainOnce) {
  drive().set_chunk_size(4);
  const std::string file = write("a.txt", "0123456789");
  ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, file));
  drive().cut_upload_after(4);
  ASSERT_TRUE(flush().stop);
  drive().forget_uploads();
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_EQ(drive().content(as<Outcome::Created>(flushed.outcomes[0]).item->id), "0123456789");
  EXPECT_EQ(drive().children(ItemId(kRootMine)).size(), 1u);
}

// The resumed upload had become a file whose answer never came, and someone trashed that file in
// Drive before the retry: the file here is still the user's, so it goes up again instead of being
// refused and left behind on this computer only.
TEST_F(FlushTest, NewFileWhoseFinishedUploadWasTrashedGoesUpAgain) {
  drive().set_chunk_size(4);
  const std::string file = write("a.txt", "0123456789");
  ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, file));
  drive().cut_upload_after(4);
  ASSERT_TRUE(flush().stop);
  drive().lose_answer_next(Op::UploadNew);
  ASSERT_TRUE(flush().stop);
  const std::optional<RemoteItem> first = drive().find(ItemId(kRootMine), "a.txt");
  ASSERT_TRUE(first);
  drive().trash_item(first->id);
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  const auto& created = as<Outcome::Created>(flushed.outcomes[0]);
  ASSERT_TRUE(created.item);
  EXPECT_NE(created.item->id, first->id);
  EXPECT_EQ(created.item->name, "a.txt");
  EXPECT_EQ(drive().content(created.item->id), "0123456789");
  EXPECT_TRUE(queued().empty());
}

// A file replaced by another of the same size and modification time is other content: resuming
// the old upload would splice the service's first bytes of the old file onto the new one.
TEST_F(FlushTest, ReplacedFileOfSameSizeAndTimeStartsItsUploadOver) {
  drive().set_chunk_size(4);
  const std::string file = write("a.txt", "old old old old!");
  ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, file));
  drive().cut_upload_after(8);
  ASSERT_TRUE(flush().stop);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const std::string replacement = write("b.txt", "new new new new!");
  const timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
  ASSERT_EQ(::rename(replacement.c_str(), file.c_str()), 0);

  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_EQ(drive().content(as<Outcome::Created>(flushed.outcomes[0]).item->id),
            "new new new new!");
  EXPECT_EQ(drive().uploads_created(), 2);
}

// An unfinished upload carries the name it was begun with. When another item takes that name in
// Drive before the upload goes on, the file must still reach Drive under a free name instead of
// being refused and left behind.
TEST_F(FlushTest, InterruptedUploadWhoseNameWasTakenMeanwhileGoesUpUnderAFreeName) {
  drive().set_chunk_size(4);
  const std::string file = write("d", "0123456789");
  ASSERT_TRUE(db().queue_create(kRootMine, "d", false, file));
  drive().cut_upload_after(4);
  ASSERT_TRUE(flush().stop);
  learn(drive().add_folder(ItemId(kRootMine), "d"), ItemId(kRootMine));

  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  const auto& made = as<Outcome::Created>(flushed.outcomes[0]);
  ASSERT_TRUE(made.item);
  EXPECT_EQ(made.item->name, "d 2");
  EXPECT_EQ(drive().content(made.item->id), "0123456789");
}

// The service had forgotten an unfinished upload, so the retry began it afresh under the name free
// then, which it carries from then on. When Drive gives that name to another item too (and frees
// the first), the upload, refused at its end, still goes up under the name free now instead of
// being refused and left behind.
TEST_F(FlushTest, UploadBegunAfreshUnderAFreeNameGoesUpAgainWhenThatNameIsTakenToo) {
  drive().set_chunk_size(4);
  const std::string file = write("d", "0123456789");
  ASSERT_TRUE(db().queue_create(kRootMine, "d", false, file));
  drive().cut_upload_after(4);
  ASSERT_TRUE(flush().stop);
  const ItemId first = drive().add_folder(ItemId(kRootMine), "d");
  learn(first, ItemId(kRootMine));
  drive().forget_uploads();
  drive().cut_upload_after(4);
  ASSERT_TRUE(flush().stop);
  drive().delete_item(first);
  ASSERT_TRUE(db().remove(first));
  learn(drive().add_folder(ItemId(kRootMine), "d 2"), ItemId(kRootMine));

  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  const auto& made = as<Outcome::Created>(flushed.outcomes[0]);
  ASSERT_TRUE(made.item);
  EXPECT_EQ(made.item->name, "d");
  EXPECT_EQ(drive().content(made.item->id), "0123456789");
}

TEST_F(FlushTest, ChangedFileStartsANewUpload) {
  drive().set_chunk_size(4);
  const std::string file = write("a.txt", "0123456789");
  ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, file));
  drive().cut_upload_after(4);
  ASSERT_TRUE(flush().stop);
  write("a.txt", "abcdefghijklmn");
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_EQ(drive().content(as<Outcome::Created>(flushed.outcomes[0]).item->id), "abcdefghijklmn");
  EXPECT_EQ(drive().uploads_created(), 2);
}

TEST_F(FlushTest, SaveGoesUpOverTheVersionItWasMadeOn) {
  const ItemId id = drive().add_file(ItemId(kRootMine), "a.txt", "one");
  learn(id, ItemId(kRootMine));
  ASSERT_TRUE(
      db().queue_save(id, write("a.txt", "two"), "Mon 10.00", drive().item(id)->content_version));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  const auto& saved =
      std::get<Outcome::Saved::Updated>(as<Outcome::Saved>(flushed.outcomes[0]).form);
  EXPECT_EQ(saved.item.parent, kRootMine);
  EXPECT_EQ(drive().content(id), "two");
  EXPECT_EQ(db().get(id)->value().content_version, drive().item(id)->content_version);
}

// A resumed upload's answer describes the item as Drive has it now. A version put over it elsewhere
// after the upload went through is not the one sent, even when it has the same size.
TEST_F(FlushTest, ResumedUploadTellsAVersionMadeElsewhereSinceFromTheOneSent) {
  struct Row {
    const char* what;
    bool save;
    std::optional<std::string> newer;  // put over the item once the upload went through
    bool overtaken;
  };
  const Row rows[] = {
      {"a create, nothing put over it", false, std::nullopt, false},
      {"a create, overtaken by another size", false, "theirs, newer", true},
      {"a create, overtaken by the same size", false, "them", true},
      {"a save, overtaken by the same size", true, "them", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    drive().set_chunk_size(2);
    const std::string file = write("a.txt", "mine");
    std::optional<ItemId> id;
    if (row.save) {
      id = drive().add_file(ItemId(kRootMine), "a.txt", "base");
      learn(*id, ItemId(kRootMine));
      ASSERT_TRUE(db().queue_save(*id, file, "Mon", drive().item(*id)->content_version));
    } else {
      ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, file));
    }
    drive().cut_upload_after(2);
    ASSERT_TRUE(flush().stop);
    drive().lose_answer_next(row.save ? Op::UploadOver : Op::UploadNew);
    ASSERT_TRUE(flush().stop);
    if (!id) id = drive().find(ItemId(kRootMine), "a.txt")->id;
    ASSERT_EQ(drive().content(*id), "mine");
    if (row.newer) drive().replace_content(*id, *row.newer);

    const Flushed flushed = flush();
    ASSERT_EQ(flushed.outcomes.size(), 1u);
    if (row.save) {
      const auto& saved = as<Outcome::Saved>(flushed.outcomes[0]);
      EXPECT_EQ(std::get<Outcome::Saved::Updated>(saved.form).item.content_version,
                drive().item(*id)->content_version);
      EXPECT_EQ(saved.overtaken, row.overtaken);
    } else {
      const auto& created = as<Outcome::Created>(flushed.outcomes[0]);
      EXPECT_EQ(created.item->content_version, drive().item(*id)->content_version);
      EXPECT_EQ(created.overtaken, row.overtaken);
    }
  }
}

TEST_F(FlushTest, SaveOfAChangedItemKeepsBothVersions) {
  const ItemId docs = drive().add_folder(ItemId(kRootMine), "Docs");
  const ItemId id = drive().add_file(docs, "report.txt", "one");
  learn(docs, ItemId(kRootMine));
  learn(id, docs);
  const auto base = drive().item(id)->content_version;
  drive().replace_content(id, "theirs");
  drive().add_file(docs, "report (laptop, Mon 10.00).txt", "taken");
  learn(drive().find(docs, "report (laptop, Mon 10.00).txt")->id, docs);
  ASSERT_TRUE(db().queue_save(id, write("r.txt", "ours"), "Mon 10.00", base));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  const auto& conflict =
      std::get<Outcome::Saved::Conflict>(as<Outcome::Saved>(flushed.outcomes[0]).form);
  EXPECT_EQ(conflict.theirs.content_version, drive().item(id)->content_version);
  EXPECT_EQ(conflict.copy.name, "report (laptop, Mon 10.00) 2.txt");
  EXPECT_EQ(conflict.copy.parent, docs);
  EXPECT_EQ(drive().content(id), "theirs");
  EXPECT_EQ(drive().content(conflict.copy.id), "ours");
  EXPECT_EQ(db().get(id)->value().content_version, conflict.theirs.content_version);
}

// Someone emptied the file in Drive while it was edited here: an empty version holds none of this
// computer's content, so the local one is kept as a conflict copy, whether or not the database has
// learnt the emptied version yet.
TEST_F(FlushTest, SaveMeetingAVersionEmptiedInDriveKeepsBothVersions) {
  for (bool learnt : {false, true}) {
    SCOPED_TRACE(learnt ? "the emptied version learnt" : "the emptied version not learnt");
    TearDown();
    SetUp();
    const ItemId id = drive().add_file(ItemId(kRootMine), "e.txt", "one");
    learn(id, ItemId(kRootMine));
    const auto base = drive().item(id)->content_version;
    drive().replace_content(id, "");
    if (learnt) learn(id, ItemId(kRootMine));
    ASSERT_TRUE(db().queue_save(id, write("e.txt", "ours"), "Mon 10.00", base));
    const Flushed flushed = flush();
    ASSERT_EQ(flushed.outcomes.size(), 1u);
    const auto& conflict =
        std::get<Outcome::Saved::Conflict>(as<Outcome::Saved>(flushed.outcomes[0]).form);
    EXPECT_EQ(drive().content(id), "");
    EXPECT_EQ(drive().content(conflict.copy.id), "ours");
  }
}

TEST_F(FlushTest, SaveOfAnItemGoneFromDriveMakesItAgain) {
  const ItemId id = drive().add_file(ItemId(kRootMine), "a.txt", "one");
  learn(id, ItemId(kRootMine));
  ASSERT_TRUE(db().queue_save(id, write("a.txt", "two"), "Mon", std::nullopt));
  drive().delete_item(id);
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  const auto& again =
      std::get<Outcome::Saved::Recreated>(as<Outcome::Saved>(flushed.outcomes[0]).form);
  EXPECT_EQ(again.old, id);
  EXPECT_EQ(again.item.name, "a.txt");
  EXPECT_EQ(drive().content(again.item.id), "two");
  EXPECT_FALSE(*db().get(id));
  EXPECT_TRUE(*db().get(again.item.id));
}

TEST_F(FlushTest, ReadOnlySavesSendNothing) {
  const ItemId viewed = drive().add_file(ItemId(kRootShared), "v.txt", "x");
  const ItemId doc = drive().add_document(ItemId(kRootMine), "Plan", Kind::Doc);
  learn(viewed, ItemId(kRootShared));
  learn(doc, ItemId(kRootMine));
  const std::string file = write("v.txt", "y");
  ASSERT_TRUE(db().queue_save(viewed, file, "Mon", std::nullopt));
  ASSERT_TRUE(db().queue_save(doc, file, "Mon", std::nullopt));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 2u);
  EXPECT_EQ(as<Outcome::Failed>(flushed.outcomes[0]),
            (Outcome::Failed{OpKind::Save, viewed, "read only", 1}));
  EXPECT_EQ(as<Outcome::Failed>(flushed.outcomes[1]),
            (Outcome::Failed{OpKind::Save, doc, "read only", 2}));
  EXPECT_EQ(drive().calls(Op::UploadOver), 0);
}

TEST_F(FlushTest, MoveSendsOnlyWhatChanged) {
  const ItemId docs = drive().add_folder(ItemId(kRootMine), "Docs");
  const ItemId a = drive().add_file(ItemId(kRootMine), "a.txt", "a");
  const ItemId b = drive().add_file(ItemId(kRootMine), "b.txt", "b");
  const ItemId c = drive().add_file(ItemId(kRootMine), "c.txt", "c");
  for (const ItemId& id : {docs, a, b, c}) learn(id, ItemId(kRootMine));
  ASSERT_TRUE(db().queue_move(a, docs, "a.txt"));
  ASSERT_TRUE(db().queue_move(b, kRootMine, "bee.txt"));
  ASSERT_TRUE(db().queue_move(c, kRootMine, "c.txt"));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 3u);
  EXPECT_EQ(as<Outcome::Moved>(flushed.outcomes[0]).item.parent, docs);
  EXPECT_EQ(as<Outcome::Moved>(flushed.outcomes[1]).item.name, "bee.txt");
  EXPECT_EQ(as<Outcome::Moved>(flushed.outcomes[2]).item.name, "c.txt");
  EXPECT_EQ(drive().calls(Op::MoveTo), 1);
  EXPECT_EQ(drive().calls(Op::Rename), 1);
  EXPECT_EQ(db().get(a)->value().parent, docs);
}

TEST_F(FlushTest, DeleteTrashesOnlyWhatThisComputerHadSeen) {
  const ItemId same = drive().add_file(ItemId(kRootMine), "same.txt", "x");
  const ItemId changed = drive().add_file(ItemId(kRootMine), "changed.txt", "x");
  const ItemId gone = drive().add_file(ItemId(kRootMine), "gone.txt", "x");
  for (const ItemId& id : {same, changed, gone}) learn(id, ItemId(kRootMine));
  ASSERT_TRUE(db().queue_delete(same));
  ASSERT_TRUE(db().queue_delete(changed));
  ASSERT_TRUE(db().queue_delete(gone));
  ASSERT_TRUE(db().queue_delete("node-unknown"));
  drive().replace_content(changed, "y");
  drive().trash_item(gone);
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 4u);
  EXPECT_EQ(as<Outcome::Deleted>(flushed.outcomes[0]), Outcome::Deleted{});
  EXPECT_EQ(as<Outcome::Deleted>(flushed.outcomes[1]).kept->content_version,
            drive().item(changed)->content_version);
  EXPECT_EQ(as<Outcome::Deleted>(flushed.outcomes[2]), Outcome::Deleted{});
  EXPECT_EQ(as<Outcome::Deleted>(flushed.outcomes[3]), Outcome::Deleted{});
  EXPECT_TRUE(drive().trashed(same));
  EXPECT_FALSE(drive().trashed(changed));
  EXPECT_EQ(drive().calls(Op::Trash), 1);
  EXPECT_FALSE(*db().get(same));
  EXPECT_FALSE(*db().get(gone));
}

// A delete queued before this computer knew any version of the file: the version the database
// learnt from Drive afterwards was never on this disk, so it must not be trashed on its word.
TEST_F(FlushTest, DeleteWithoutAKnownVersionKeepsDrivesFile) {
  const ItemId id = drive().add_file(ItemId(kRootMine), "a.txt", "unseen");
  ASSERT_TRUE(db().queue_delete(id));
  learn(id, ItemId(kRootMine));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_TRUE(as<Outcome::Deleted>(flushed.outcomes[0]).kept);
  EXPECT_FALSE(drive().trashed(id));
}

// The answer to a create was lost after Drive made the item: the retry must find it, not make a
// second one (or be refused for the name and leave the work behind).
TEST_F(FlushTest, CreateWhoseAnswerWasLostIsNotMadeTwice) {
  const std::string empty = write("empty.txt", "");
  const std::string full = write("full.txt", "content");
  ASSERT_TRUE(db().queue_create(kRootMine, "Docs", true, dir_));
  ASSERT_TRUE(db().queue_create(kRootMine, "empty.txt", false, empty));
  ASSERT_TRUE(db().queue_create(kRootMine, "full.txt", false, full));
  drive().lose_answer_next(Op::CreateFolder);
  drive().lose_answer_next(Op::UploadNew, 2);
  std::vector<Outcome> outcomes;
  for (int attempt = 0; attempt < 4 && !queued().empty(); ++attempt) {
    Flushed flushed = flush();
    for (Outcome& outcome : flushed.outcomes) outcomes.push_back(std::move(outcome));
  }
  ASSERT_EQ(outcomes.size(), 3u);
  for (const Outcome& outcome : outcomes) EXPECT_TRUE(as<Outcome::Created>(outcome).item);
  const auto mine = drive().children(ItemId(kRootMine));
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].name, "Docs");
  EXPECT_EQ(mine[1].name, "empty.txt");
  EXPECT_EQ(mine[2].name, "full.txt");
  EXPECT_EQ(drive().content(mine[2].id), "content");
}

// A small file's name is committed ahead of its upload; a flush that finds such a name without an
// address looks for what the row made under it. An item of that name made elsewhere with other
// content is not the file's, and a name committed for a row the flush never got to is dropped.
TEST_F(FlushTest, NamesCommittedAheadClaimOnlyWhatTheRowMade) {
  const ItemId theirs = drive().add_file(ItemId(kRootMine), "a.txt", "made elsewhere");
  learn(theirs, ItemId(kRootMine));
  ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, write("a.txt", "made here")));
  ASSERT_TRUE(db().queue_create(kRootMine, "b.txt", false, write("b.txt", "b")));
  ASSERT_TRUE(db().execute("insert into meta (key, value) values ('sent 1', 'a.txt')"));
  drive().fail_next(Op::UploadNew, Error(Error::Offline, "offline"));
  EXPECT_TRUE(flush().stop);
  EXPECT_FALSE(*store::meta(db(), "sent 2"));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 2u);
  const auto& created = as<Outcome::Created>(flushed.outcomes[0]);
  ASSERT_TRUE(created.item);
  EXPECT_NE(created.item->id, theirs);
  EXPECT_EQ(drive().content(created.item->id), "made here");
  EXPECT_EQ(drive().content(theirs), "made elsewhere");
}

// The bookkeeping of an outcome failed after Drive took the file: the row must stay queued with its
// ticket, so the next flush finds the upload done instead of sending the file a second time.
TEST_F(FlushTest, RowLeavesTheQueueOnlyWithItsBookkeeping) {
  const std::string file = write("a.txt", "alpha");
  ASSERT_TRUE(db().queue_create(kRootMine, "a.txt", false, file));
  ASSERT_TRUE(db().execute("drop table local_ids"));
  const Result<Flushed> failed = sync_->flush(fakes::open_local);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::LocalStore);
  EXPECT_EQ(queued().size(), 1u);
  ASSERT_TRUE(db().execute("create table local_ids (local text primary key, real text not null)"));
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_EQ(drive().children(ItemId(kRootMine)).size(), 1u);
  EXPECT_EQ(drive().uploads_created(), 1);
  EXPECT_EQ(*db().resolve("local:1"), as<Outcome::Created>(flushed.outcomes[0]).item->id);
}

// Rows sent before the database failed stay done: their outcomes are not rolled back with the row
// that met the failure.
TEST_F(FlushTest, RowsDoneBeforeADatabaseFailureStayDone) {
  const std::string file = write("a.txt", "alpha");
  for (const char* name : {"first.txt", "second.txt"})
    ASSERT_TRUE(db().queue_create(kRootMine, name, false, file));
  int uploads = 0;
  drive().on_call = [&](Op op, fakes::FakeRemote::Phase phase) {
    if (op == Op::UploadNew && phase == fakes::FakeRemote::Phase::Asked && ++uploads == 2) {
      ASSERT_TRUE(db().execute("drop table upload_tickets"));
    }
  };
  const Result<Flushed> failed = sync_->flush(fakes::open_local);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::LocalStore);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].seq, 2);
}

// The database failing while the operation itself runs says nothing about the operation: the flush
// ends with that failure, the row stays queued untried, and the next flush sends it.
TEST_F(FlushTest, DatabaseFailingDuringAnOperationKeepsItsRowQueued) {
  const ItemId id = drive().add_file(ItemId(kRootMine), "a.txt", "one");
  learn(id, ItemId(kRootMine));
  ASSERT_TRUE(db().queue_save(id, write("a.txt", "two"), "Mon", std::nullopt));
  ASSERT_TRUE(db().execute("alter table items rename to items_away"));
  const Result<Flushed> failed = sync_->flush(fakes::open_local);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::LocalStore);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].attempts, 0);
  ASSERT_TRUE(db().execute("alter table items_away rename to items"));
  ASSERT_EQ(flush().outcomes.size(), 1u);
  EXPECT_EQ(drive().content(id), "two");
}

// The conflict copy's upload has a ticket of its own: interrupted, it resumes instead of leaving
// a half-sent upload behind and sending the whole file again.
// The caller's bookkeeping of an outcome commits with the row's leaving, or not at all.
TEST_F(FlushTest, CallersBookkeepingFailingKeepsTheRowQueued) {
  ASSERT_TRUE(db().queue_create(kRootMine, "Docs", true, dir_));
  const Record failing = [this](const Outcome&) -> Result<> {
    EXPECT_TRUE(db().set_anchor("written inside"));
    return std::unexpected(Error(Error::LocalStore, "disk full"));
  };
  const Result<Flushed> failed = sync_->flush(fakes::open_local, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error(Error::LocalStore, "disk full"));
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_FALSE(*db().anchor());
  std::vector<Outcome> recorded;
  const Result<Flushed> flushed =
      sync_->flush(fakes::open_local, [&](const Outcome& outcome) -> Result<> {
        recorded.push_back(outcome);
        return {};
      });
  ASSERT_TRUE(flushed);
  EXPECT_EQ(recorded, flushed->outcomes);
  EXPECT_EQ(drive().children(ItemId(kRootMine)).size(), 1u);
}

TEST_F(FlushTest, ConflictCopyUploadResumesAfterAnInterruption) {
  const ItemId id = drive().add_file(ItemId(kRootMine), "a.txt", "one");
  learn(id, ItemId(kRootMine));
  const auto base = drive().item(id)->content_version;
  drive().replace_content(id, "theirs");
  ASSERT_TRUE(db().queue_save(id, write("a.txt", "ours"), "Mon", base));
  drive().set_chunk_size(1);
  drive().cut_upload_after(2);
  EXPECT_TRUE(flush().stop);
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_EQ(drive().children(ItemId(kRootMine)).size(), 2u);
  EXPECT_EQ(drive().uploads_created(), 1);
  EXPECT_EQ(drive().bytes_received(), 4u);
}

TEST_F(FlushTest, UploadsIntoSharedWithMeAreReadOnly) {
  const ItemId theirs =
      drive().add_file(ItemId(kRootShared), "t.txt", "x", {"", Access::Editor, ""});
  learn(theirs, ItemId(kRootShared));
  ASSERT_TRUE(db().queue_save(theirs, write("t.txt", "y"), "Mon", std::nullopt));
  drive().delete_item(theirs);
  const Flushed flushed = flush();
  ASSERT_EQ(flushed.outcomes.size(), 1u);
  EXPECT_EQ(as<Outcome::Failed>(flushed.outcomes[0]).error, "read only");
}

TEST(ParentsFirst, MovesEachRowBehindItsLocalParentOnly) {
  const auto create = [](std::int64_t seq, std::string parent) {
    return queue::Pending{seq, queue::Create{std::move(parent), "n", false, "/p"}, 0, std::nullopt};
  };
  const auto move = [](std::int64_t seq, std::string parent) {
    return queue::Pending{seq, queue::Move{"node-1", std::move(parent), "n"}, 0, std::nullopt};
  };
  std::vector<queue::Pending> rows = {create(5, "local:7"), move(6, "local:7"),
                                      create(7, "local:8"), create(8, "root:mine"),
                                      create(9, "local:99")};
  const auto sorted = parents_first(rows);
  const auto at = [&](std::int64_t seq) {
    return std::find_if(sorted.begin(), sorted.end(),
                        [&](const auto& row) { return row.seq == seq; }) -
           sorted.begin();
  };
  ASSERT_EQ(sorted.size(), rows.size());
  EXPECT_LT(at(8), at(7));
  EXPECT_LT(at(7), at(5));
  EXPECT_LT(at(7), at(6));
  EXPECT_EQ(at(9), 4);
  // A cycle of parents ends rather than hangs.
  rows = {create(1, "local:2"), create(2, "local:1")};
  EXPECT_EQ(parents_first(rows).size(), 2u);
}

}  // namespace
}  // namespace sync_core::sync
