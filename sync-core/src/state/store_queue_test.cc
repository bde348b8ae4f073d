/*
 * Checks the queue of local changes that a store holds until they are sent. Tests queue saves,
 * moves, creates and deletes on an in-memory store, then read the waiting rows back in order and
 * compare them with the operations that should be left. What they pin down is how a newer
 * operation replaces, retargets or drops earlier ones on the same item, and which base version
 * survives that. Rows are addressed by seq, written as plain numbers because a new store counts
 * from 1. Raw SQL sets up index rows and odd queue rows, and a failing trigger or an outer
 * transaction shows that a queueing step is undone whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "sync-core/src/state/store.h"

namespace sync_core::queue {

// Readable failures: one operation as its word and fields.
void PrintTo(const Op& op, std::ostream* out) {
  // GoogleTest finds PrintTo by argument-dependent lookup, so the function has to stay in Op's own
  // namespace. Here a missing base prints as a bare none, while a base whose text is "none" prints
  // in quotes.
  const auto text = [](const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : std::string("none");
  };
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The last else stands for Delete. Another alternative that also has item and base members
        // would compile there and print as a delete, so a new kind needs its own branch.
        if constexpr (std::is_same_v<T, Create>)
          *out << "create(" << value.parent << ", " << value.name << ", " << value.folder << ", "
               << value.path << ")";
        else if constexpr (std::is_same_v<T, Save>)
          *out << "save(" << value.item << ", " << value.path << ", " << value.when_label << ", "
               << text(value.base) << ")";
        else if constexpr (std::is_same_v<T, Move>)
          *out << "move(" << value.item << ", " << value.parent << ", " << value.name << ")";
        else
          *out << "delete(" << value.item << ", " << text(value.base) << ")";
      },
      op);
}

}  // namespace sync_core::queue

namespace sync_core::store {
namespace {

using queue::Op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GoogleTest builds a new fixture for each test, so seqs and the numbers in "local:" ids start at
// 1 again. The literal numbers in the tests depend on this.
class QueueTest : public ::testing::Test {
 protected:
  Store store_ = Store::in_memory().value();

  // Keeps the order pending() gives and leaves out seq, tries and error. Tests that care about
  // those read pending() themselves.
  std::vector<Op> ops() {
    std::vector<Op> found;
    // The vector gets a name so that it outlives the loop's setup. Looping straight over value()
    // of a temporary Result could read rows already destroyed, before C++23.
    const std::vector<queue::Pending> rows = store_.pending().value();
    for (const queue::Pending& row : rows) found.push_back(row.op);
    return found;
  }
  // The id doubles as the name. ASSERT_TRUE leaves only this helper on failure, so the calling
  // test still runs on.
  void put_file(std::string_view id, std::optional<std::string> version) {
    RemoteItem file;
    file.id = ItemId(id);
    file.name = ItemId(id);
    file.content_version = std::move(version);
    ASSERT_TRUE(store_.put(file, "root:mine"));
  }
};

// The second save takes the place of the first with its own path and label, but the first base
// wins when there is one. In the first row, a is saved on v1, b is saved, then a again on v2: what
// remains is b, then a with "/w/a2", "tue" and v1.
TEST_F(QueueTest, ASaveQueuedAgainKeepsTheOldestBaseAndMovesToTheEnd) {
  struct Row {
    const char* what;
    std::optional<std::string> first_base;
    std::optional<std::string> second_base;
    std::optional<std::string> kept;
  };
  const Row rows[] = {
      {"first base kept", "v1", "v2", "v1"},
      {"first without base takes the second", std::nullopt, "v2", "v2"},
      {"neither has one", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one store, so the saves of the round before are dropped first. In the first
    // round nothing is queued yet, and forgetting must succeed all the same.
    ASSERT_TRUE(store_.forget_queued("a"));
    ASSERT_TRUE(store_.forget_queued("b"));
    ASSERT_TRUE(store_.queue_save("a", "/w/a", "mon", row.first_base));
    ASSERT_TRUE(store_.queue_save("b", "/w/b", "mon", std::nullopt));
    ASSERT_TRUE(store_.queue_save("a", "/w/a2", "tue", row.second_base));
    EXPECT_THAT(ops(), ElementsAre(Op::Save{"b", "/w/b", "mon", std::nullopt},
                                   Op::Save{"a", "/w/a2", "tue", row.kept}));
  }
}

// The second save drops the first and inherits its base v1, but leaves the move alone. The move
// therefore comes first, and the save that follows already carries the path the file has after it.
TEST_F(QueueTest, SaveMoveSaveLeavesTheMoveBeforeTheSave) {
  ASSERT_TRUE(store_.queue_save("a", "/w/a", "mon", "v1"));
  ASSERT_TRUE(store_.queue_move("a", "f", "b"));
  ASSERT_TRUE(store_.queue_save("a", "/w/f/b", "tue", "v2"));
  EXPECT_THAT(ops(), ElementsAre(Op::Move{"a", "f", "b"}, Op::Save{"a", "/w/f/b", "tue", "v1"}));
}

// For a save the prefix "local:" is enough, with or without a number after it. The call reports
// success and adds no row, even though no create for the id is waiting here.
TEST_F(QueueTest, ASaveOfAnItemMadeHereQueuesNothing) {
  for (const char* id : {"local:1", "local:abc"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(store_.queue_save(id, "/w/x", "mon", std::nullopt));
    EXPECT_THAT(ops(), IsEmpty());
  }
}

// While the create still waits, a move rewrites its parent and name in the same row, so it keeps
// its place before the save of "other".
TEST_F(QueueTest, MovesOfItemsMadeHereRetargetTheirCreateInPlace) {
  const ItemId made = store_.queue_create("root:mine", "new.txt", false, "/w/new.txt").value();
  // The number in the id is the seq of the create's row: seq 1 gives "local:1".
  EXPECT_EQ(made, "local:1");
  ASSERT_TRUE(store_.queue_save("other", "/w/o", "mon", std::nullopt));
  ASSERT_TRUE(store_.queue_move(made, "f", "moved.txt"));
  // The create's path is still "/w/new.txt", since queue_move changes only parent and name. Paths
  // are rewritten by queue_moved_on_disk.
  EXPECT_THAT(ops(), ElementsAre(Op::Create{"f", "moved.txt", false, "/w/new.txt"},
                                 Op::Save{"other", "/w/o", "mon", std::nullopt}));
  // Once the create's row is done there is nothing left to retarget, and a move under the local id
  // then succeeds without queueing anything.
  ASSERT_TRUE(store_.done(1));
  ASSERT_TRUE(store_.queue_move(made, "g", "again.txt"));
  EXPECT_THAT(ops(), ElementsAre(Op::Save{"other", "/w/o", "mon", std::nullopt}));
}

// The second move of a removes the first and joins the end of the queue, so the save of b, queued
// between them, now comes before it.
TEST_F(QueueTest, OnlyTheLatestMoveOfAnItemRemainsAtTheEnd) {
  ASSERT_TRUE(store_.queue_move("a", "f", "one"));
  ASSERT_TRUE(store_.queue_save("b", "/w/b", "mon", std::nullopt));
  ASSERT_TRUE(store_.queue_move("a", "g", "two"));
  EXPECT_THAT(ops(),
              ElementsAre(Op::Save{"b", "/w/b", "mon", std::nullopt}, Op::Move{"a", "g", "two"}));
}

// The base is looked for in three places in turn: a save still queued, then the item's row in
// local_files, then the stored item. An index row settles it even when its version is null, which
// is why "behind" gives v8 and not v9, and "index without version" gives none and not v5.
TEST_F(QueueTest, ADeleteTakesTheBaseThisComputerLastHad) {
  put_file("stored", "v7");
  put_file("unversioned", std::nullopt);
  // Drive's v9 has not reached the disk yet: the file deleted there was v8.
  put_file("behind", "v9");
  // The file on disk holds no version of Drive's: v5 never reached it, so it is no base.
  put_file("index without version", "v5");
  ASSERT_TRUE(store_.execute(
      "insert into local_files (id, path, folder, size, mtime, version) values "
      "('behind', '/w/behind', 0, 1, 1, 'v8'), "
      "('index without version', '/w/i', 0, 1, 1, null), ('saved', '/w/s', 0, 1, 1, 'v2')"));
  // The queued save's v3 beats the v2 in the index. The delete then removes both this save and the
  // move after it.
  ASSERT_TRUE(store_.queue_save("saved", "/w/s", "mon", "v3"));
  ASSERT_TRUE(store_.queue_move("saved", "f", "s"));
  ASSERT_TRUE(store_.queue_delete("saved"));
  ASSERT_TRUE(store_.queue_delete("stored"));
  ASSERT_TRUE(store_.queue_delete("unversioned"));
  // An id known nowhere is still queued for deletion, without a base.
  ASSERT_TRUE(store_.queue_delete("unknown"));
  // An earlier delete of the same item is not replaced: both rows for "stored" stay, each at its
  // own place and with v7.
  ASSERT_TRUE(store_.queue_delete("stored"));
  ASSERT_TRUE(store_.queue_delete("behind"));
  ASSERT_TRUE(store_.queue_delete("index without version"));
  EXPECT_THAT(ops(), ElementsAre(Op::Delete{"saved", "v3"}, Op::Delete{"stored", "v7"},
                                 Op::Delete{"unversioned", std::nullopt},
                                 Op::Delete{"unknown", std::nullopt}, Op::Delete{"stored", "v7"},
                                 Op::Delete{"behind", "v8"},
                                 Op::Delete{"index without version", std::nullopt}));
}

// Rows whose item is the folder go: its create and the delete inserted by hand. No delete takes
// their place, unlike for an item of Drive's.
TEST_F(QueueTest, DeletingAnItemMadeHereDropsEverythingNamingIt) {
  const ItemId folder = store_.queue_create("root:mine", "dir", true, "/w/dir").value();
  const ItemId inside = store_.queue_create(folder, "in.txt", false, "/w/dir/in.txt").value();
  // Written by hand because queue_delete adds no delete row for an item made here.
  ASSERT_TRUE(store_.execute("insert into pending (op, item, base) values ('delete', 'local:1', "
                             "null)"));
  ASSERT_TRUE(store_.queue_delete(folder));
  // The file inside names the folder only as its parent, so its create stays and needs a
  // queue_delete of its own.
  EXPECT_THAT(ops(), ElementsAre(Op::Create{folder, "in.txt", false, "/w/dir/in.txt"}));
  EXPECT_EQ(inside, "local:2");
}

// Matching goes by whole path parts. "/w/dir" itself and what lies below "/w/dir/" change, while
// "/w/dir2/c.txt" stays although it begins with the same letters. Saves and creates are both
// rewritten, and the order of the queue does not change.
TEST_F(QueueTest, PathsMovedOnDiskAreRewrittenUnderTheOldPathOnly) {
  ASSERT_TRUE(store_.queue_save("a", "/w/dir", "mon", std::nullopt));
  ASSERT_TRUE(store_.queue_save("b", "/w/dir/sub/b.txt", "mon", std::nullopt));
  ASSERT_TRUE(store_.queue_save("c", "/w/dir2/c.txt", "mon", std::nullopt));
  ASSERT_TRUE(store_.queue_create("root:mine", "d", false, "/w/dir/d").has_value());
  ASSERT_TRUE(store_.queue_moved_on_disk("/w/dir", "/w/\u00E9t\u00E9"));
  EXPECT_THAT(ops(), ElementsAre(Op::Save{"a", "/w/\u00E9t\u00E9", "mon", std::nullopt},
                                 Op::Save{"b", "/w/\u00E9t\u00E9/sub/b.txt", "mon", std::nullopt},
                                 Op::Save{"c", "/w/dir2/c.txt", "mon", std::nullopt},
                                 Op::Create{"root:mine", "d", false, "/w/\u00E9t\u00E9/d"}));
}

// Shows how odd columns are read: a folder value of 7 counts as true, a null path or label becomes
// an empty text, a null base stays none, and an op word that is not known, here 'rename', reads as
// a delete with its item and base.
TEST_F(QueueTest, PendingReadsEveryRowBack) {
  ASSERT_TRUE(store_.execute(
      "insert into pending (op, item, parent, name, folder, path, base) values "
      "('create', null, 'root:mine', 'n', 7, null, null), "
      "('rename', 'x', 'p', 'n', 0, '/w/x', 'v1'), ('save', 'y', null, null, 0, null, null)"));
  // Two tries leave a count of 2 and only the later error text.
  ASSERT_TRUE(store_.tried(2, "offline: no route"));
  ASSERT_TRUE(store_.tried(2, "offline: again"));
  const std::vector<queue::Pending> rows = store_.pending().value();
  EXPECT_THAT(rows, ElementsAre(queue::Pending{1, Op::Create{"root:mine", "n", true, ""}, 0, {}},
                                queue::Pending{2, Op::Delete{"x", "v1"}, 2, "offline: again"},
                                queue::Pending{3, Op::Save{"y", "", "", std::nullopt}, 0, {}}));
}

TEST_F(QueueTest, WaitingFlagsAndForgetting) {
  ASSERT_TRUE(store_.queue_save("s", "/w/s", "mon", std::nullopt));
  ASSERT_TRUE(store_.queue_move("m", "f", "m"));
  // A save and a move are waiting at this point, and neither counts as a delete.
  EXPECT_FALSE(store_.delete_waiting().value());
  ASSERT_TRUE(store_.queue_delete("d"));
  EXPECT_TRUE(store_.delete_waiting().value());
  EXPECT_TRUE(store_.save_waiting("s").value());
  EXPECT_FALSE(store_.save_waiting("m").value());
  EXPECT_TRUE(store_.move_or_delete_waiting("m").value());
  EXPECT_TRUE(store_.move_or_delete_waiting("d").value());
  EXPECT_FALSE(store_.move_or_delete_waiting("s").value());
  ASSERT_TRUE(store_.forget_queued("m"));
  EXPECT_FALSE(store_.move_or_delete_waiting("m").value());
  // "d" was the only delete in the queue, so forgetting it clears the flag that covers the whole
  // queue.
  ASSERT_TRUE(store_.forget_queued("d"));
  EXPECT_FALSE(store_.delete_waiting().value());
}

// made(4, ...) records what "local:4" became, and a second call for the same number replaces the
// first. An id with nothing recorded, local or not, comes back unchanged.
TEST_F(QueueTest, ResolveGivesTheIdDriveGave) {
  ASSERT_TRUE(store_.made(4, "r1"));
  ASSERT_TRUE(store_.made(4, "r2"));
  struct Row {
    const char* id;
    const char* resolved;
  };
  const Row rows[] = {{"local:4", "r2"}, {"local:5", "local:5"}, {"abc", "abc"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(store_.resolve(row.id).value(), row.resolved);
  }
}

// Tickets are keyed by the seq of their row, here 1 and 2 for the two creates. Keeping one for a
// seq that has one already replaces it.
TEST_F(QueueTest, UploadTicketsLiveAsLongAsTheirRow) {
  const ItemId kept = store_.queue_create("root:mine", "a", false, "/w/a").value();
  const ItemId sent = store_.queue_create("root:mine", "b", false, "/w/b").value();
  ASSERT_TRUE(store_.keep_upload_ticket(1, "fp", "https://d/u/1"));
  ASSERT_TRUE(store_.keep_upload_ticket(1, "fp2", "https://d/u/2"));
  ASSERT_TRUE(store_.keep_upload_ticket(2, "fp", "https://d/u/3"));
  // The parentheses around the Ticket keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(store_.upload_ticket(1).value(), (Store::Ticket{"fp2", "https://d/u/2"}));
  ASSERT_TRUE(store_.done(2));
  // Row 2 is done and row 1 still waits, so after pruning only the ticket of row 1 is left.
  ASSERT_TRUE(store_.prune_upload_tickets());
  EXPECT_TRUE(store_.upload_ticket(1).value());
  EXPECT_FALSE(store_.upload_ticket(2).value());
  ASSERT_TRUE(store_.forget_upload_ticket(1));
  EXPECT_FALSE(store_.upload_ticket(1).value());
  EXPECT_NE(kept, sent);
}

// The queue and index a scan may meet: saves with and without a base, moves, a folder made here
// ("local:4") with a file in it ("local:5") and a row naming the folder, and a save no delete
// touches.
void fill_for_deletes(Store& store) {
  // The calls below give these seqs: 1 and 2 save and move a, 3 saves b, 4 and 5 create the folder
  // and its file, 6 moves c, 7 is the row naming the folder, 8 saves e.
  ASSERT_TRUE(store.execute(
      "insert into local_files (id, path, folder, size, mtime, version) values "
      "('a', '/w/a', 0, 1, 1, 'v1'), ('b', '/w/b', 0, 1, 1, 'v2'), ('c', '/w/c', 0, 1, 1, null), "
      "('d', '/w/d', 0, 1, 1, 'v4'), ('local:x', '/w/x', 0, 1, 1, 'v5')"));
  ASSERT_TRUE(store.queue_save("a", "/w/a", "mon", "v0"));
  ASSERT_TRUE(store.queue_move("a", "f", "a2"));
  ASSERT_TRUE(store.queue_save("b", "/w/b", "mon", std::nullopt));
  const ItemId folder = store.queue_create("root:mine", "dir", true, "/w/dir").value();
  // The expected rows spell this id out. It holds only if the store was empty and exactly three
  // rows were queued before the folder.
  ASSERT_EQ(folder, "local:4");
  ASSERT_TRUE(store.queue_create(folder, "in.txt", false, "/w/dir/in.txt").has_value());
  ASSERT_TRUE(store.queue_move("c", folder, "c"));
  // Inserted by hand, since queue_move on the folder would rewrite its create instead of adding a
  // row. Parent and name stay null and are read back as empty texts.
  ASSERT_TRUE(store.execute("insert into pending (op, item) values ('move', 'local:4')"));
  ASSERT_TRUE(store.queue_save("e", "/w/e", "mon", "v9"));
}

// The batched form keeps every rule of a single delete, and leaves the queue exactly as one
// queue_delete per item in the list's order does, seqs included.
TEST_F(QueueTest, DeletesQueuedAsOneListLeaveWhatOneByOneLeaves) {
  // Has to match the versions fill_for_deletes puts into local_files, because the list form is
  // handed each version while the single form looks it up.
  const std::map<std::string, std::optional<std::string>> indexed = {
      {"a", "v1"}, {"b", "v2"}, {"c", std::nullopt}, {"d", "v4"}, {"local:x", "v5"}};
  const Op save_a = Op::Save{"a", "/w/a", "mon", "v0"};
  const Op move_a = Op::Move{"a", "f", "a2"};
  const Op save_b = Op::Save{"b", "/w/b", "mon", std::nullopt};
  const Op folder = Op::Create{"root:mine", "dir", true, "/w/dir"};
  const Op inside = Op::Create{"local:4", "in.txt", false, "/w/dir/in.txt"};
  const Op move_c = Op::Move{"c", "local:4", "c"};
  const Op naming = Op::Move{"local:4", "", ""};
  const Op save_e = Op::Save{"e", "/w/e", "mon", "v9"};
  struct Row {
    const char* what;
    std::vector<std::string> items;
    std::vector<Op> left;
  };
  // In the long list, "local:4" removes seqs 4 and 7, "local:5" removes 5, c removes 6, b removes
  // 3 and a removes 1 and 2. Only the save of e is left, followed by the deletes of d, c, b and a
  // as the list orders them.
  const Row rows[] = {
      {"a save's base outlives it, its move goes",
       {"a"},
       {save_b, folder, inside, move_c, naming, save_e, Op::Delete{"a", "v0"}}},
      {"a save without a base takes the index's",
       {"b"},
       {save_a, move_a, folder, inside, move_c, naming, save_e, Op::Delete{"b", "v2"}}},
      {"a move goes",
       {"c"},
       {save_a, move_a, save_b, folder, inside, naming, save_e, Op::Delete{"c", std::nullopt}}},
      {"nothing queued",
       {"d"},
       {save_a, move_a, save_b, folder, inside, move_c, naming, save_e, Op::Delete{"d", "v4"}}},
      {"made here: its create and what names it go",
       {"local:4"},
       {save_a, move_a, save_b, inside, move_c, save_e}},
      {"made here and sent already",
       {"local:99"},
       {save_a, move_a, save_b, folder, inside, move_c, naming, save_e}},
      {"an id like ours without a number is Drive's",
       {"local:x"},
       {save_a, move_a, save_b, folder, inside, move_c, naming, save_e,
        Op::Delete{"local:x", "v5"}}},
      {"a folder made here, its content and others, in the list's order",
       {"local:4", "local:5", "d", "c", "b", "a"},
       {save_e, Op::Delete{"d", "v4"}, Op::Delete{"c", std::nullopt}, Op::Delete{"b", "v2"},
        Op::Delete{"a", "v0"}}},
      {"an empty list", {}, {save_a, move_a, save_b, folder, inside, move_c, naming, save_e}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both stores are filled by the same calls, so their seqs agree before the deletes and any
    // later difference comes from the deletes.
    Store one_by_one = Store::in_memory().value();
    fill_for_deletes(one_by_one);
    fill_for_deletes(store_);
    std::vector<Store::Deleted> list;
    for (const std::string& item : row.items) {
      ASSERT_TRUE(one_by_one.queue_delete(item));
      const auto found = indexed.find(item);
      list.push_back({item, found == indexed.end() ? std::nullopt : found->second});
    }
    ASSERT_TRUE(store_.queue_delete(list));
    EXPECT_EQ(ops(), row.left);
    EXPECT_EQ(store_.pending().value(), one_by_one.pending().value());
    // An emptied store might go on counting, so the next round gets a new one in which the folder
    // is "local:4" again.
    store_ = Store::in_memory().value();
  }
}

// A queueing step that fails half-way must leave the queue as it was: the old save must not be
// dropped without its replacement.
TEST_F(QueueTest, AFailedQueueingStepChangesNothing) {
  ASSERT_TRUE(store_.queue_save("a", "/w/a", "mon", "v1"));
  // The trigger makes each insert into pending fail while removing rows still works, which is just
  // the half-way point of a step that drops the old row and then adds the new one.
  ASSERT_TRUE(store_.execute("create trigger no_insert before insert on pending "
                             "begin select raise(abort, 'disk full'); end"));
  const Result<> saved = store_.queue_save("a", "/w/a", "tue", "v2");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), Error::LocalStore);
  ASSERT_FALSE(store_.queue_delete("a").has_value());
  EXPECT_THAT(ops(), ElementsAre(Op::Save{"a", "/w/a", "mon", "v1"}));
}

// The engine may queue inside a transaction of its own; rolling that back takes the step with it.
TEST_F(QueueTest, QueueingNestsInACallersTransaction) {
  {
    // This scope is never committed, so leaving the block rolls it back. Inside it both rows can
    // be read, and the steps' own success must not commit them for good.
    Scope outer = Scope::transaction(store_).value();
    ASSERT_TRUE(store_.queue_save("a", "/w/a", "mon", std::nullopt));
    ASSERT_TRUE(store_.queue_create("root:mine", "n", false, "/w/n").has_value());
    EXPECT_EQ(ops().size(), 2u);
  }
  EXPECT_THAT(ops(), IsEmpty());
}

}  // namespace
}  // namespace sync_core::store
