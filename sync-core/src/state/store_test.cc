/*
 * Checks the SQLite store itself: which database files it opens or refuses, how a write waits for
 * another program's lock, how rows read back, and how a page of the feed is applied. Tests of
 * files work in a temporary folder and change the database through a second, plain SQLite
 * connection, while the others use the fixture's in-memory store. Tests of apply compare both what
 * the call reports and what the rows hold afterwards. The lock tests depend on an order: SleepHook
 * is installed first, then a store is opened on its VFS, then the other writer takes the lock, and
 * only then does the store write.
 */
#include "sync-core/src/state/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace sync_core::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The defaults matter to the tests: owner "u1" makes an item one's own once set_me("u1") has run,
// and only files get a content version.
RemoteItem item(std::string id, std::optional<std::string> parent_id, std::string name,
                Kind kind = Kind::File) {
  RemoteItem made;
  made.id = std::move(id);
  made.parent_id = std::move(parent_id);
  made.name = std::move(name);
  made.kind = kind;
  made.owner = "u1";
  made.metadata_version = "m1";
  if (kind == Kind::File) made.content_version = "v1";
  return made;
}

RemoteItem folder(std::string id, std::optional<std::string> parent_id, std::string name) {
  return item(std::move(id), std::move(parent_id), std::move(name), Kind::Folder);
}

// Keeps the order of the rows, so that tests can check order as well as content.
std::vector<ItemId> ids_of(const std::vector<Known>& rows) {
  std::vector<ItemId> ids;
  for (const Known& row : rows) ids.push_back(row.id);
  return ids;
}

// A fresh folder for database files, removed with the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmora-store-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the pattern has to be a writable
    // string and not a literal.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The form of remove_all that takes an error code does not throw on a failed removal, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Reads in binary so that two readings can be compared byte for byte.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes a database file behind the library's back, as another program or damage would.
void change_database(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // When the last connection to a database with a write-ahead log closes, SQLite moves the log
  // into the main file. The change is then in the file that read_file reads.
  sqlite3_close(db);
}

// Each test gets its own empty store. Nobody is set as "me" at first, so items without a folder
// land in "root:shared" unless a test calls set_me.
class StoreTest : public ::testing::Test {
 protected:
  Store store_ = Store::in_memory().value();

  // The first value() is the outcome of the call, the second the row itself, so this is only for
  // ids that must be there.
  Known get(std::string_view id) { return store_.get(id).value().value(); }
  Applied apply(const FeedPage& page) { return store_.apply(page).value(); }
};

TEST(StoreFile, AFreshFileGetsTheWholeSchemaInWalMode) {
  // Declared before the store, so that the store closes its file before the folder is removed.
  TempDir dir;
  Store store = Store::open(dir.file("sync.db")).value();
  Statement mode = store.prepare("pragma journal_mode").value();
  EXPECT_EQ(mode.first_text().value(), "wal");
  Statement objects =
      store
          .prepare("select count(*) from sqlite_master where name in ('items', 'items_parent', "
                   "'items_drive_parent', 'meta', 'pending', 'local_ids', 'chosen', 'local_files', "
                   "'refused', "
                   "'upload_tickets', 'to_place')")
          .value();
  ASSERT_TRUE(objects.step().value());
  // One for each name in the list above; a table or index that was not created gives 10 or fewer.
  EXPECT_EQ(objects.integer(0).value(), 11);
}

TEST(StoreFile, ReopeningKeepsRowsAndMeta) {
  TempDir dir;
  {
    // The inner block closes the first store, so what is read below comes from the file and not
    // from the open connection.
    Store store = Store::open(dir.file("sync.db")).value();
    ASSERT_TRUE(store.put(item("a", std::nullopt, "a.txt"), "root:mine"));
    ASSERT_TRUE(store.set_anchor("p1"));
    ASSERT_TRUE(store.set_me("u1"));
    ASSERT_TRUE(store.queue_create("root:mine", "n", false, "/w/n").has_value());
  }
  Store store = Store::open(dir.file("sync.db")).value();
  EXPECT_EQ(store.get("a").value()->name, "a.txt");
  EXPECT_EQ(store.anchor().value(), "p1");
  EXPECT_EQ(store.me().value(), "u1");
  EXPECT_EQ(store.pending().value().size(), 1u);
}

// A file that is not ours must be refused, never taken over or emptied: the runner then shows the
// error instead of syncing from a blank state behind an old anchor.
TEST(StoreFile, ForeignOrDamagedFilesAreRefused) {
  struct Row {
    const char* what;
    const char* bytes;   // written as the file when not null
    const char* sql;     // run on a file with the whole schema when not null
    const char* other;   // run on a new file of another program (no write-ahead log) when not null
    std::string detail;  // the description after "local store: ", when it is ours
  };
  // Each row sets exactly one of bytes, sql and other. The garbage row leaves detail empty, so its
  // description is not compared. The last row's items table lacks columns too, yet the error names
  // the missing table meta.
  const Row rows[] = {
      {"garbage bytes", "this is not a database, just some text\n", nullptr, nullptr, ""},
      {"items lacks a column", nullptr, "alter table items drop column owner", nullptr,
       "the file has no column items.owner"},
      {"a column declared with another type", nullptr,
       "drop table items; create table items (id text primary key, parent text not null, "
       "drive_parent text, name text not null, kind text not null, size text not null, "
       "content_version text, metadata_version text not null, content_hash text, "
       "access text not null, company integer not null, owner text not null)",
       nullptr, "column items.size is declared text, not integer"},
      {"a table missing", nullptr, "drop table items", nullptr, "the file has no table items"},
      {"another program's database", nullptr, nullptr,
       "create table items (id text primary key, body blob); insert into items values ('a', x'00')",
       "the file has no table meta"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string path = dir.file("sync.db");
    if (row.bytes) std::ofstream(path) << row.bytes;
    if (row.sql) {
      // The first open creates the schema, the second shows that the untouched file is accepted
      // and stores an anchor. Both stores are temporaries that close at the end of their
      // statement, so no connection of ours is open when change_database runs.
      ASSERT_TRUE(Store::open(path));
      ASSERT_TRUE(Store::open(path).value().set_anchor("p9"));
      change_database(path, row.sql);
    }
    if (row.other) change_database(path, row.other);
    const std::string before = read_file(path);

    const Result<Store> opened = Store::open(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), Error::LocalStore);
    EXPECT_THAT(opened.error().text(), StartsWith("local store: "));
    if (!row.detail.empty()) {
      EXPECT_EQ(opened.error().detail(), row.detail);
    }
    // Checking has to come before any writing. Switching to a write-ahead log alone would alter
    // the header of the other program's file and show up here.
    EXPECT_EQ(read_file(path), before);
  }
}

// SQLite answers the switch with the mode it kept; a store without its log must not go on.
TEST(StoreFile, AFileThatCannotTakeAWriteAheadLogIsRefused) {
  // A database in memory cannot have a write-ahead log. SQLite raises no error for the switch and
  // simply answers with another mode, so the store has to compare the answer.
  const Result<Store> opened = Store::open("file:velmora-store-test?mode=memory");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), Error::LocalStore);
}

// The sleep of SQLite's busy wait, seen by the test: a VFS like the default one whose sleep runs
// a hook first. A store opened on it lets the test end another writer's transaction exactly
// while the store waits for it, without timing anything.
class SleepHook {
 public:
  static constexpr const char* kName = "velmora-sleep-hook";
  static void install() {
    // A static local runs the registration once per process, and later calls only check the stored
    // outcome.
    static const bool installed = [] {
      real_ = sqlite3_vfs_find(nullptr);
      // The copy takes over every method of the default VFS, so files are handled as usual and
      // only the name and the sleep differ.
      vfs_ = *real_;
      vfs_.zName = kName;
      vfs_.xSleep = sleep;
      // The 0 keeps the default VFS as it is, so only a store that asks for this one by name gets
      // the hook.
      return sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
    }();
    ASSERT_TRUE(installed);
  }
  static inline std::function<void()> on_sleep;

 private:
  static int sleep(sqlite3_vfs*, int micros) {
    // The hook is emptied before it is called, so it runs once and later sleeps only wait.
    if (on_sleep) std::exchange(on_sleep, nullptr)();
    return real_->xSleep(real_, micros);
  }
  static inline sqlite3_vfs* real_ = nullptr;
  // SQLite keeps the pointer it was given at registration, so this object has to live as long as
  // the process does.
  static inline sqlite3_vfs vfs_ = {};
};

// Another program writing the file for a moment must not make the runner's write fail at once.
// Runs `write` on `store` (the file at `path`) while another connection holds the write lock;
// the other writer commits when SQLite first sleeps waiting for it, which sets `waited`.
Result<> write_while_another_writes(const std::string& path, Store& store,
                                    const std::function<Result<>(Store&)>& write, bool& waited) {
  // Opened by plain path and so on the default VFS: waits of this connection never run the hook.
  sqlite3* other = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // "begin immediate" takes the write lock at once, so the store is certain to find it held.
  EXPECT_EQ(sqlite3_exec(other, "begin immediate; insert into meta values ('x', 'y')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Runs on the test's own thread, inside the store's write, at the moment SQLite pauses before
  // trying the lock again. That next try then finds the lock free.
  SleepHook::on_sleep = [&] {
    waited = true;
    EXPECT_EQ(sqlite3_exec(other, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
  };
  Result<> written = write(store);
  // The hook refers to locals of this function. If the write never slept it is still set, and it
  // must not be left for a later sleep.
  SleepHook::on_sleep = nullptr;
  sqlite3_close(other);
  return written;
}

// set_anchor meets the lock, sleeps, and the hook commits the other writer; the next try succeeds.
// Afterwards both the anchor and the other writer's row are in the file.
TEST(StoreFile, AWriteWaitsForAnotherWriterToEnd) {
  SleepHook::install();
  TempDir dir;
  const std::string path = dir.file("sync.db");
  Store store = Store::open("file:" + path + "?vfs=" + SleepHook::kName).value();
  bool waited = false;
  const Result<> written = write_while_another_writes(
      path, store, [](Store& written_to) { return written_to.set_anchor("p1"); }, waited);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  // Without this check the test would also pass if the lock had never stood in the way.
  EXPECT_TRUE(waited);
  EXPECT_EQ(store.anchor().value(), "p1");
  EXPECT_EQ(meta(store, "x").value(), "y");
}

// A write that first reads inside its transaction must wait for another program's write too: had
// the transaction begun by reading, SQLite could not wait for the lock and would fail at once.
TEST(StoreFile, AWriteThatReadsFirstWaitsForAnotherWriterToEnd) {
  SleepHook::install();
  struct Row {
    const char* what;
    std::function<Result<>(Store&)> write;
  };
  const Row rows[] = {
      {"a feed page applied with its anchor",
       [](Store& store) -> Result<> {
         FeedPage page;
         page.changed = {item("f1", "root:mine", "a.txt")};
         page.anchor = "p1";
         VM_TRY(store.apply(page));
         return {};
       }},
      {"a save queued over an earlier one",
       [](Store& store) { return store.queue_save("f1", "/ws/a.txt", "now", "v1"); }},
      {"a caller's transaction that reads first",
       [](Store& store) -> Result<> {
         // The get comes before the insert on purpose. SQLite does not call its busy wait for a
         // connection that already reads and then wants to write, so the scope has to take the
         // write lock as it begins.
         Scope transaction = VM_TRY(Scope::transaction(store));
         VM_TRY(store.get("f1"));
         VM_TRY(store.execute("insert into meta values ('mine', 'written')"));
         return transaction.commit();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string path = dir.file("sync.db");
    Store store = Store::open("file:" + path + "?vfs=" + SleepHook::kName).value();
    // Gives the second row an earlier save of f1 to find and replace. It is queued before the
    // other writer takes the lock, so it does not wait.
    ASSERT_TRUE(store.queue_save("f1", "/ws/a.txt", "before", "v0"));
    bool waited = false;
    const Result<> written = write_while_another_writes(path, store, row.write, waited);
    EXPECT_TRUE(written.has_value()) << written.error().text();
    EXPECT_TRUE(waited);
    EXPECT_EQ(meta(store, "x").value(), "y");
  }
}

// SQLite column types are only a preference: a blob in a text column stays a blob, and 'big' in an
// integer column stays text. Row a has such a name and row b such a size, and reading either must
// give an error, not a converted value.
TEST(StoreFile, ValuesOfTheWrongTypeAreErrorsWhenRead) {
  Store store = Store::in_memory().value();
  ASSERT_TRUE(store.execute(
      "insert into items values ('a', 'root:mine', null, x'00ff', 'file', 1, null, '', null, "
      "'owner', 0, 'u1'); insert into items values ('b', 'root:mine', null, 'b', 'file', 'big', "
      "null, '', null, 'owner', 0, 'u1')"));
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    const auto got = store.get(id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Error::LocalStore);
  }
}

// An empty metadata version leaves the stored one in place, while the rest of the row is still
// overwritten, as the new name shows. With no row before, the empty text is stored as it is.
TEST_F(StoreTest, PutKeepsAStoredMetadataVersionOverAnEmptyOne) {
  struct Row {
    const char* what;
    std::optional<std::string> stored;  // none: no row before
    std::string written;
    std::string expected;
  };
  const Row rows[] = {
      {"empty over non-empty keeps", "m1", "", "m1"},
      {"non-empty replaces", "m1", "m2", "m2"},
      {"first insert with empty", std::nullopt, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears what the round before left, so that the row without a stored version really is a
    // first insert. In the first round there is nothing to remove, and that is no error.
    ASSERT_TRUE(store_.remove("x"));
    RemoteItem x = item("x", std::nullopt, "x");
    if (row.stored) {
      x.metadata_version = *row.stored;
      ASSERT_TRUE(store_.put(x, "root:mine"));
    }
    x.metadata_version = row.written;
    x.name = "renamed";
    ASSERT_TRUE(store_.put(x, "root:mine"));
    EXPECT_EQ(get("x").metadata_version, row.expected);
    EXPECT_EQ(get("x").name, "renamed");
  }
}

TEST_F(StoreTest, RowsReadBackAsWritten) {
  RemoteItem x = item("x", "f", "x.bin");
  x.content_hash = "h";
  x.company = true;
  x.access = Access::Editor;
  // Needs more than 32 bits; cut to 32 it would read back as 0.
  x.size = 1LL << 40;
  ASSERT_TRUE(store_.put(x, "root:shared"));
  Known expected;
  // Fills in only the RemoteItem part of Known. The parent is the place where the item is shown
  // and is kept apart from parent_id: here it is "root:shared" although parent_id is "f".
  static_cast<RemoteItem&>(expected) = x;
  expected.parent = "root:shared";
  EXPECT_EQ(get("x"), expected);

  ASSERT_TRUE(store_.put(item("y", std::nullopt, "y"), "root:mine"));
  EXPECT_EQ(get("y").parent_id, std::nullopt);
  // An unknown id is a successful call with no row, not an error.
  EXPECT_EQ(store_.get("nothing").value(), std::nullopt);
}

// An empty text is a value, never null, however the caller holds it.
TEST_F(StoreTest, EmptyTextsAreStoredAsEmptyTexts) {
  // A default string_view holds a null pointer, and SQLite binds a null text pointer as null. The
  // store has to turn it into an empty text itself.
  ASSERT_TRUE(store_.set_me(std::string_view()));
  EXPECT_EQ(store_.me().value(), "");
  ASSERT_TRUE(store_.put(item("a", std::nullopt, ""), std::string_view()));
  EXPECT_EQ(get("a").parent, "");
  // Finds the nameless item put above. A null parameter would match nothing, since comparing with
  // null is never true in SQL.
  EXPECT_TRUE(store_.name_taken(std::string_view(), std::string_view()).value());
}

TEST_F(StoreTest, UnknownKindAndAccessWordsReadAsFileAndViewer) {
  // 'album' is no known kind, and 'Owner' with a capital is no known access word either, so words
  // are matched with their case.
  ASSERT_TRUE(store_.execute("insert into items values ('a', 'root:mine', null, 'a', 'album', 1, "
                             "null, '', null, 'Owner', 0, 'u1')"));
  EXPECT_EQ(get("a").kind, Kind::File);
  EXPECT_EQ(get("a").access, Access::Viewer);
}

// By bytes 'B' is 0x42, 'a' 0x61 and 'b' 0x62, which gives B, a, b. The item named "0" would come
// first of all if rows of other parents were not left out.
TEST_F(StoreTest, ChildrenComeInByteOrderOfNames) {
  for (const char* name : {"b", "a", "B"})
    ASSERT_TRUE(store_.put(item(std::string("id-") + name, std::nullopt, name), "root:mine"));
  ASSERT_TRUE(store_.put(item("elsewhere", std::nullopt, "0"), "root:company"));
  EXPECT_THAT(ids_of(store_.children("root:mine").value()), ElementsAre("id-B", "id-a", "id-b"));
}

// "Report.TXT" and "report.txt" clash, while "Été" and "été" count as two names, because letters
// outside ASCII are compared as they are.
TEST_F(StoreTest, NameTakenFoldsAsciiLettersOnly) {
  ASSERT_TRUE(store_.put(item("a", std::nullopt, "Report.TXT"), "root:mine"));
  ASSERT_TRUE(store_.put(item("b", std::nullopt, "Été"), "root:mine"));
  struct Row {
    const char* what;
    std::string parent;
    std::string name;
    bool taken;
  };
  const Row rows[] = {
      {"same name", "root:mine", "Report.TXT", true},
      {"ASCII case differs", "root:mine", "report.txt", true},
      {"accented letter case differs", "root:mine", "été", false},
      {"other parent", "root:company", "report.txt", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(store_.name_taken(row.parent, row.name).value(), row.taken);
  }
}

TEST_F(StoreTest, RemoveTakesTheShownSubtreeButNotParkedRows) {
  ASSERT_TRUE(store_.put(folder("f", std::nullopt, "f"), "root:mine"));
  ASSERT_TRUE(store_.put(folder("g", "f", "g"), "f"));
  ASSERT_TRUE(store_.put(item("deep", "g", "deep"), "g"));
  ASSERT_TRUE(store_.put(item("parked", "f", "parked"), "root:shared"));
  // The walk follows the shown parent, not parent_id, and lists the item itself before what lies
  // below it. "parked" belongs to f by parent_id but is shown under "root:shared", so it stays.
  EXPECT_THAT(store_.remove("f").value(), ElementsAre("f", "g", "deep"));
  EXPECT_FALSE(store_.get("deep").value());
  EXPECT_TRUE(store_.get("parked").value());
  EXPECT_THAT(store_.remove("f").value(), IsEmpty());
}

// Bad data from the service can make rows each other's parents; removing one must still end.
TEST_F(StoreTest, RemoveEndsOnACycleOfParents) {
  // From p the walk reaches q, whose child is p again. Each id may be taken only once, or the walk
  // would not end.
  ASSERT_TRUE(store_.put(folder("p", "q", "p"), "q"));
  ASSERT_TRUE(store_.put(folder("q", "p", "q"), "p"));
  EXPECT_THAT(store_.remove("p").value(), ElementsAre("p", "q"));
  EXPECT_FALSE(store_.get("q").value());
}

// A row the page lists again is written whenever any one column differs, and reported as changed
// whether or not it did.
TEST_F(StoreTest, ApplyWritesARowListedAgainWhereverItDiffers) {
  struct Row {
    const char* what;
    void (*change)(RemoteItem&);
  };
  // Each row changes a single field, so a comparison that forgets a column fails under that
  // column's name. The row "nothing" changes none and must still be reported.
  const Row rows[] = {
      {"nothing", [](RemoteItem&) {}},
      {"folder", [](RemoteItem& x) { x.parent_id = "g"; }},
      {"no folder", [](RemoteItem& x) { x.parent_id = std::nullopt; }},
      {"name", [](RemoteItem& x) { x.name = "other"; }},
      {"kind", [](RemoteItem& x) { x.kind = Kind::Folder; }},
      {"size", [](RemoteItem& x) { x.size = 7; }},
      {"content version", [](RemoteItem& x) { x.content_version = std::nullopt; }},
      {"metadata version", [](RemoteItem& x) { x.metadata_version = "m2"; }},
      {"content hash", [](RemoteItem& x) { x.content_hash = "h2"; }},
      {"access", [](RemoteItem& x) { x.access = Access::Editor; }},
      {"company", [](RemoteItem& x) { x.company = true; }},
      {"owner", [](RemoteItem& x) { x.owner = "u2"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RemoteItem x = item("x", "f", "x");
    x.content_hash = "h1";
    FeedPage page;
    page.changed = {folder("f", std::nullopt, "f"), folder("g", std::nullopt, "g"), x};
    // Also writes x back to its starting state, which undoes the change made by the round before.
    apply(page);
    row.change(x);
    page.changed = {x};
    const Applied applied = apply(page);
    EXPECT_THAT(ids_of(applied.changed), ElementsAre("x"));
    Known expected;
    static_cast<RemoteItem&>(expected) = x;
    // Without a folder the item goes to "root:shared", though its owner is "u1", since no set_me
    // has run.
    expected.parent = x.parent_id ? ItemId(*x.parent_id) : ItemId("root:shared");
    EXPECT_EQ(get("x"), expected);
    EXPECT_EQ(applied.changed.front(), expected);
  }
}

// "before" is listed ahead of its folder and still lands in it, so places cannot be decided from
// the rows stored so far alone. "orphan" names a folder that is not there and is parked in
// "root:shared". The report keeps the page's order.
TEST_F(StoreTest, ApplyPlacesItemsUnderFoldersOfTheSamePageInAnyOrder) {
  FeedPage page;
  page.changed = {item("before", "f", "before"), folder("f", std::nullopt, "f"),
                  item("after", "f", "after"), item("orphan", "unknown", "orphan")};
  page.anchor = "p1";
  const Applied applied = apply(page);
  EXPECT_THAT(ids_of(applied.changed), ElementsAre("before", "f", "after", "orphan"));
  EXPECT_EQ(get("before").parent, "f");
  EXPECT_EQ(get("after").parent, "f");
  EXPECT_EQ(get("orphan").parent, "root:shared");
  EXPECT_EQ(store_.anchor().value(), "p1");
}

TEST_F(StoreTest, ApplyShowsRootItemsByOwnerAndCompany) {
  ASSERT_TRUE(store_.set_me("u1"));
  RemoteItem theirs = item("theirs", std::nullopt, "t");
  theirs.owner = "u2";
  RemoteItem company = item("company", std::nullopt, "c");
  // The owner is still "u1", the same as me, so this item shows that the company flag is looked at
  // before the owner.
  company.company = true;
  FeedPage page;
  page.changed = {item("mine", std::nullopt, "m"), theirs, company};
  apply(page);
  EXPECT_EQ(get("mine").parent, "root:mine");
  EXPECT_EQ(get("theirs").parent, "root:shared");
  EXPECT_EQ(get("company").parent, "root:company");
}

// The first page parks a and b because f is unknown. When f arrives they move under it and are
// reported straight after it, ahead of "later", although the second page does not list them. They
// come as b, then a, as the first page had them and not by name.
TEST_F(StoreTest, AFolderArrivingLaterAdoptsItsParkedItemsRightAfterItself) {
  FeedPage first;
  first.changed = {item("b", "f", "b"), item("a", "f", "a")};
  apply(first);
  EXPECT_EQ(get("a").parent, "root:shared");

  FeedPage second;
  second.changed = {folder("f", std::nullopt, "f"), item("later", std::nullopt, "later")};
  const Applied applied = apply(second);
  EXPECT_THAT(ids_of(applied.changed), ElementsAre("f", "b", "a", "later"));
  EXPECT_EQ(applied.changed[1].parent, "f");
  EXPECT_EQ(get("a").parent, "f");
  EXPECT_EQ(get("b").parent, "f");
}

// Only a folder that had no row before is added, so neither "old" nor the file is. It goes ahead
// of the page's own list, and repeats are dropped: "new" from the page is there already and the
// second "x" is skipped.
TEST_F(StoreTest, ApplyAsksToLookAgainAtNewFoldersOnceEach) {
  ASSERT_TRUE(store_.put(folder("old", std::nullopt, "old"), "root:mine"));
  FeedPage page;
  page.changed = {folder("old", std::nullopt, "old"), folder("new", std::nullopt, "new"),
                  item("file", std::nullopt, "file")};
  page.look_again = {"x", "new", "x", "y"};
  EXPECT_THAT(apply(page).look_again, ElementsAre("new", "x", "y"));
}

TEST_F(StoreTest, ApplyKeepsGoneItemsWithAQueuedSave) {
  ASSERT_TRUE(store_.put(folder("f", std::nullopt, "f"), "root:mine"));
  ASSERT_TRUE(store_.put(item("in", "f", "in"), "f"));
  ASSERT_TRUE(store_.put(item("saved", std::nullopt, "saved"), "root:mine"));
  ASSERT_TRUE(store_.queue_save("saved", "/w/saved", "today", "v1"));
  FeedPage page;
  page.gone = {"saved", "f"};
  page.resync = true;
  const Applied applied = apply(page);
  // "saved" is neither removed nor reported because its save still waits. f has none and takes
  // "in" with it, though the page does not name that item.
  EXPECT_THAT(applied.gone, ElementsAre("f", "in"));
  EXPECT_TRUE(applied.resync);
  EXPECT_TRUE(store_.get("saved").value());
}

// Ids shaped like ours, like a root, or that cannot go into an address would let the service's
// data stand in for an item made here or a root: such items are not stored and not reported.
TEST_F(StoreTest, ApplySkipsItemsWithIdsOfTheWrongShape) {
  FeedPage page;
  page.changed = {item("local:7", std::nullopt, "l"),
                  item("root:other", std::nullopt, "r"),
                  folder("root:mine", std::nullopt, "My drive"),
                  item("", std::nullopt, "e"),
                  item(".", std::nullopt, "d"),
                  folder("..", std::nullopt, "dd"),
                  item("child", "local:7", "c"),
                  item("grandchild", "..", "g")};
  const Applied applied = apply(page);
  // The two children have usable ids and are stored, but the folders they name were skipped. They
  // are therefore parked like items of any unknown folder.
  EXPECT_THAT(ids_of(applied.changed), ElementsAre("child", "grandchild"));
  for (const char* id : {"local:7", "root:other", "root:mine", "", ".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store_.get(id).value());
  }
  EXPECT_EQ(get("child").parent, "root:shared");
  EXPECT_EQ(get("grandchild").parent, "root:shared");
}

// A root in the gone list would otherwise take every row shown under it with it, also in a
// database that already holds a row for a root.
TEST_F(StoreTest, ApplyIgnoresRootsAmongTheGone) {
  FeedPage page;
  page.changed = {folder("root:mine", std::nullopt, "My drive"),
                  folder("f", std::nullopt, "f"),
                  item("a", "f", "a"),
                  item("b", std::nullopt, "b"),
                  item("c", std::nullopt, "c"),
                  item("d", "f", "d")};
  ASSERT_TRUE(store_.set_me("u1"));
  // put does not turn away a root's id as apply does, which is how the database gets a row for a
  // root here.
  ASSERT_TRUE(store_.put(folder("root:company", std::nullopt, "Company drive"), "root:company"));
  ASSERT_TRUE(store_.put(item("e", std::nullopt, "e"), "root:company"));
  apply(page);
  // Makes sure something is at stake: b, c and f are shown under "root:mine", with a and d below
  // f. The page's own row for "root:mine" is skipped and not counted.
  ASSERT_EQ(store_.children("root:mine").value().size(), 3u);
  FeedPage gone;
  gone.gone = {"root:mine", "root:company", "root:shared", "root:other"};
  EXPECT_THAT(apply(gone).gone, IsEmpty());
  EXPECT_THAT(ids_of(store_.children("root:mine").value()), ElementsAre("b", "c", "f"));
  EXPECT_THAT(ids_of(store_.children("f").value()), ElementsAre("a", "d"));
  EXPECT_TRUE(store_.get("e").value());
}

// The engine may apply a page inside a transaction of its own; rolling that back takes the page
// with it.
TEST_F(StoreTest, ApplyNestsInACallersTransaction) {
  FeedPage page;
  page.changed = {folder("f", std::nullopt, "f")};
  page.anchor = "p1";
  {
    // Never committed, so the end of the block rolls everything back. Inside the block the folder
    // can already be read, which shows that apply has finished its own part.
    Scope outer = Scope::transaction(store_).value();
    const Result<Applied> applied = store_.apply(page);
    ASSERT_TRUE(applied.has_value()) << applied.error().text();
    EXPECT_TRUE(store_.get("f").value());
  }
  EXPECT_FALSE(store_.get("f").value());
  EXPECT_EQ(store_.anchor().value(), std::nullopt);
}

// A page is stored whole or not at all, so the feed is read again from the old anchor.
TEST_F(StoreTest, AFailureWhileWritingTheAnchorLeavesThePageUnwritten) {
  ASSERT_TRUE(store_.put(item("kept", std::nullopt, "kept"), "root:mine"));
  // The anchor needs a stored value first. The trigger fires on an update of that row, and writing
  // the very first anchor would be an insert.
  ASSERT_TRUE(store_.set_anchor("p1"));
  ASSERT_TRUE(
      store_.execute("create trigger no_anchor before update on meta when new.key = 'anchor' "
                     "begin select raise(abort, 'anchor refused'); end"));
  FeedPage page;
  page.changed = {folder("f", std::nullopt, "f"), item("a", "f", "a")};
  page.gone = {"kept"};
  page.anchor = "p2";

  const Result<Applied> applied = store_.apply(page);
  ASSERT_FALSE(applied.has_value());
  // The text given to raise comes through as the error's detail, which shows that apply failed at
  // the anchor and not at an earlier step.
  EXPECT_EQ(applied.error(), Error(Error::LocalStore, "anchor refused"));
  EXPECT_FALSE(store_.get("f").value());
  EXPECT_FALSE(store_.get("a").value());
  EXPECT_TRUE(store_.get("kept").value());
  EXPECT_EQ(store_.anchor().value(), "p1");

  ASSERT_TRUE(store_.execute("drop trigger no_anchor"));
  // The same page goes through once the trigger is gone, so the failed attempt left no open
  // transaction or half-written rows in the way.
  ASSERT_TRUE(store_.apply(page));
  EXPECT_EQ(store_.anchor().value(), "p2");
}

}  // namespace
}  // namespace sync_core::store
