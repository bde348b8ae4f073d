// The in-memory Drive keeps the service's rules the engine relies on: resumable uploads, the change
// feed with its anchors, access and name refusals, and a state that survives dump and load.
#include "testing/engine/fake_remote.h"

#include <gtest/gtest.h>

namespace sync_core::fakes {
namespace {

using remote::BytesReader;
using remote::Destination;
using remote::Resume;
using Op = FakeRemote::Op;

Destination mine() { return Destination{Destination::Mine{}}; }
Destination folder(const ItemId& id) { return Destination{Destination::Folder{id}}; }

// Three calls share one location: the first is cut, the second finishes from what the service
// kept, and the third gives the finished upload again. The location reaches the test only through
// the callback, so the later calls depend on the first having reported it.
TEST(FakeRemote, CutUploadResumesFromTheServicesOffset) {
  FakeRemote drive;
  drive.set_chunk_size(4);
  const std::string bytes = "hello, world";
  std::optional<std::string> kept;
  Resume first{std::nullopt, [&](const std::string& location) -> Result<> {
                 kept = location;
                 return {};
               }};
  // The content is 12 bytes in chunks of 4, so a cut at 5 falls inside the second chunk: some
  // content has arrived, but the file is not complete and must not show up in the drive yet.
  drive.cut_upload_after(5);
  BytesReader reader(bytes);
  const auto cut = drive.upload_new(mine(), "a.txt", reader, bytes.size(), first);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), Error::Offline);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(drive.find(ItemId(kRootMine), "a.txt"));

  // A new reader over the whole content, not the rest of the old one: where to go on is taken from
  // what the service holds, not from how far the first reader got.
  BytesReader again(bytes);
  Resume second{kept, [](const std::string&) -> Result<> {
                  ADD_FAILURE() << "a second upload was made";
                  return {};
                }};
  const auto item = drive.upload_new(mine(), "a.txt", again, bytes.size(), second);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(drive.content(item->id), bytes);
  // The count runs over both calls. Any byte sent twice would take it above 12, so equality shows
  // that the second call sent only the missing part.
  EXPECT_EQ(drive.bytes_received(), bytes.size());
  EXPECT_EQ(drive.uploads_created(), 1);

  // A finished upload given again answers with its item and makes nothing new.
  BytesReader third(bytes);
  Resume finished{kept, {}};
  const auto same = drive.upload_new(mine(), "a.txt", third, bytes.size(), finished);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, item->id);
  EXPECT_EQ(drive.children(ItemId(kRootMine)).size(), 1u);
}

TEST(FakeRemote, FeedReportsChangesMadeElsewhereInPages) {
  FakeRemote drive;
  const auto start = drive.feed(std::nullopt, 500);
  ASSERT_TRUE(start);
  const ItemId docs = drive.add_folder(ItemId(kRootMine), "Docs");
  const ItemId file = drive.add_file(docs, "a.txt", "one");
  // Made without an Extra, an item in the shared root still gets a share: the feed serves it below
  // with Viewer access.
  const ItemId theirs = drive.add_file(ItemId(kRootShared), "b.txt", "two");

  // Three changes at two a page: the first page holds the two items in the user's own drive and
  // sets `more`, and the second, asked from the first page's anchor, holds the last one.
  const auto first = drive.feed(start->anchor, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->changed.size(), 2u);
  EXPECT_TRUE(first->more);
  const auto second = drive.feed(first->anchor, 2);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->changed.size(), 1u);
  EXPECT_EQ(second->changed[0].id, theirs);
  EXPECT_EQ(second->changed[0].access, Access::Viewer);
  EXPECT_FALSE(second->more);

  drive.trash_item(docs);
  drive.share(theirs, std::nullopt);
  drive.ask_look_again(file);
  const auto third = drive.feed(second->anchor, 500);
  ASSERT_TRUE(third);
  // Trashing the folder also reports the file below it, and the order is that of the changes:
  // folder, its file, then the item whose share was taken away. All three were served by the pages
  // above, which is what lets them come as gone.
  EXPECT_EQ(third->gone, (std::vector<ItemId>{docs, file, theirs}));
  EXPECT_EQ(third->look_again, (std::vector<ItemId>{file}));

  drive.expire_anchors();
  const auto expired = drive.feed(third->anchor, 500);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), Error::StartOver);
}

// Asked without an anchor, the feed only marks where later changes begin, as the service does.
TEST(FakeRemote, FeedWithoutAnAnchorAnswersThePresentPosition) {
  FakeRemote drive;
  drive.add_file(ItemId(kRootMine), "before.txt", "x");
  const auto start = drive.feed(std::nullopt, 500);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->changed.empty());
  EXPECT_TRUE(start->gone.empty());
  EXPECT_FALSE(start->more);
  const ItemId after = drive.add_file(ItemId(kRootMine), "after.txt", "x");
  const auto next = drive.feed(start->anchor, 500);
  ASSERT_TRUE(next);
  // One entry shows that the anchor stood past before.txt; an anchor at the beginning would have
  // brought both files.
  ASSERT_EQ(next->changed.size(), 1u);
  EXPECT_EQ(next->changed[0].id, after);
}

// What the user made in a folder shared with them leaves their view with the folder: get, list
// and the feed agree, so that no item of theirs is served without a place to show it in.
TEST(FakeRemote, ItemsInAFolderNoLongerSharedLeaveTheViewWithIt) {
  FakeRemote drive;
  // Editor access is needed here: with a Viewer share the create_folder below would be refused as
  // ReadOnly.
  const ItemId team = drive.add_folder(ItemId(kRootShared), "Team",
                                       {.owner = "user-2", .share = Access::Editor, .id = {}});
  const auto made = drive.create_folder(folder(team), "Mine");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->owner, drive.me());
  const auto start = drive.feed(std::nullopt, 500);
  ASSERT_TRUE(start);
  // The user has seen the folder, as a first download lists it.
  ASSERT_TRUE(drive.list(ItemId(kRootShared)));

  drive.share(team, std::nullopt);
  EXPECT_FALSE(drive.item(made->id));
  const auto got = drive.get(made->id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::NotFound);
  EXPECT_TRUE(drive.children(ItemId(kRootShared)).empty());
  const auto page = drive.feed(start->anchor, 500);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->changed.empty());
  // Only the shared folder is named. A caller has to drop what lies below it by itself, as the
  // user's own item inside gets no entry.
  EXPECT_EQ(page->gone, (std::vector<ItemId>{team}));

  drive.share(team, Access::Editor);
  ASSERT_TRUE(drive.item(made->id));
  const auto listed = drive.list(team);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, made->id);
}

TEST(FakeRemote, RefusesWhatTheServiceRefuses) {
  FakeRemote drive;
  const ItemId viewed = drive.add_file(ItemId(kRootShared), "v.txt", "x");
  const ItemId taken = drive.add_file(ItemId(kRootMine), "a.txt", "x");
  const ItemId docs = drive.add_folder(ItemId(kRootMine), "Docs");
  BytesReader reader("y");
  Resume resume;
  struct Row {
    const char* what;
    Result<RemoteItem> result;
    Error::Kind kind;
  };
  // The calls run while the table is built, in row order and on one drive, before the first check.
  // Each must therefore leave the drive as it was, or a later row would meet a different state.
  // The row for the taken name also shows that a folder and a file compete for the same name.
  const std::vector<Row> rows = {
      {"a viewer renames", drive.rename(viewed, "w.txt"), Error::ReadOnly},
      {"a name already there", drive.rename(docs, "a.txt"), Error::Refused},
      {"a name with a slash", drive.create_folder(mine(), "a/b"), Error::Refused},
      {"a version based on an old one", drive.upload_over(taken, "ver-0", reader, 1, resume),
       Error::ChangedElsewhere},
      {"a folder inside itself", drive.move_to(docs, folder(docs)), Error::Refused},
      {"an unknown item", drive.get("node-404"), Error::NotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_FALSE(row.result);
    EXPECT_EQ(row.result.error().kind(), row.kind);
  }
}

TEST(FakeRemote, FailsAndLosesAnswersOnRequest) {
  FakeRemote drive;
  drive.fail_next(Op::CreateFolder, Error(Error::Offline, "the server answered 429"));
  const auto failed = drive.create_folder(mine(), "A");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error(Error::Offline, "the server answered 429"));
  // The failed call must leave nothing behind; otherwise the second creation of "A" would be
  // refused for its name instead of losing its answer.
  EXPECT_TRUE(drive.children(ItemId(kRootMine)).empty());

  drive.lose_answer_next(Op::CreateFolder);
  const auto lost = drive.create_folder(mine(), "A");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), Error::Offline);
  // The caller heard Offline, yet the folder exists: this is what tells a lost answer from a
  // failed call.
  EXPECT_TRUE(drive.find(ItemId(kRootMine), "A"));
  EXPECT_EQ(drive.calls(Op::CreateFolder), 2);
}

TEST(FakeRemote, StateSurvivesDumpAndLoad) {
  FakeRemote drive;
  drive.set_chunk_size(2);
  // The explicit length keeps both bytes, since a plain literal would end at the NUL. 0xff is not
  // valid UTF-8 either, so the text form has to carry arbitrary bytes.
  const ItemId file = drive.add_file(ItemId(kRootCompany), "c.txt", std::string("\0\xff", 2));
  std::optional<std::string> location;
  Resume resume{std::nullopt, [&](const std::string& at) -> Result<> {
                  location = at;
                  return {};
                }};
  drive.cut_upload_after(2);
  BytesReader reader("abcdef");
  ASSERT_FALSE(drive.upload_new(mine(), "n.txt", reader, 6, resume));

  FakeRemote copy;
  ASSERT_TRUE(copy.load(drive.dump()));
  EXPECT_EQ(copy.item(file), drive.item(file));
  EXPECT_EQ(copy.content(file), std::string("\0\xff", 2));
  BytesReader again("abcdef");
  // The location was handed out by the first drive and is known to the copy only because
  // unfinished uploads travel with the dump.
  Resume resumed{location, {}};
  const auto item = copy.upload_new(mine(), "n.txt", again, 6, resumed);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(copy.content(item->id), "abcdef");
  // Counts are not loaded, so the copy starts at 0 and counts only the rest: 6 bytes less the 2
  // the first drive had received.
  EXPECT_EQ(copy.bytes_received(), 4u);
}

TEST(FakeRemote, RangedDownloadsAndCuts) {
  FakeRemote drive;
  const ItemId file = drive.add_file(ItemId(kRootMine), "a.txt", "0123456789");
  remote::StringSink part;
  // The range reaches past the end of the ten bytes, and the answer is clipped, not refused: from
  // offset 4 there are 6 bytes left.
  ASSERT_TRUE(drive.download(file, std::nullopt, remote::Range{4, 20}, part));
  EXPECT_EQ(part.bytes, "456789");
  remote::StringSink cut;
  // Armed only now because the cut applies to the next download; set earlier, the ranged one would
  // have used it up.
  drive.cut_download_after(3);
  const auto stopped = drive.download(file, std::nullopt, std::nullopt, cut);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), Error::Offline);
  // What was written before the cut stays in the sink, so a failed download can leave a partial
  // content behind.
  EXPECT_EQ(cut.bytes, "012");
}

}  // namespace
}  // namespace sync_core::fakes
