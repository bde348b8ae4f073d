/*
 * Pins the rules for converting and placing items, the word parsers, the ids and retry delays of
 * the queue, and the exact error texts. Most tests walk a table of rows and name the failing row
 * in the message. The node helper supplies a base node, so each test sets only what it is about.
 */
#include "sync-core/src/vocabulary/model.h"

#include <gtest/gtest.h>

#include "sync-core/src/state/queue.h"
#include "sync-core/src/vocabulary/error.h"

namespace sync_core {
namespace {

// Always carries version "v7", so a converted item without a version shows that from_node dropped
// it because of the kind. Access, metadata version and content hash stay absent, which lets
// NodeDefaults check the fallbacks.
NodeJson node(std::string kind, std::optional<std::string> mime) {
  NodeJson result;
  result.id = "n1";
  result.kind = std::move(kind);
  result.name = "Plan";
  result.owner_id = "u1";
  result.scope = "personal";
  result.mime = std::move(mime);
  result.current_version_id = "v7";
  return result;
}

// The kind word matters only when it is "folder": "doc" without a MIME type is still a file, and
// keeps its version.
TEST(Model, KindRule) {
  struct Row {
    const char* what;
    std::string kind;
    std::optional<std::string> mime;
    Kind expected;
    bool keeps_version;
  };
  const Row rows[] = {
      {"folder wins over a document type", "folder", "application/x-velmora-doc", Kind::Folder,
       false},
      {"sheet type, no version kept", "file", "application/x-velmora-sheet", Kind::Sheet, false},
      {"slides type", "file", "application/x-velmora-slides", Kind::Slides, false},
      {"doc word without a type is a file", "doc", std::nullopt, Kind::File, true},
      {"type with a parameter is a file", "file", "application/x-velmora-doc; charset=utf-8",
       Kind::File, true},
      {"plain type", "file", "text/plain", Kind::File, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const RemoteItem item = model::from_node(node(row.kind, row.mime));
    EXPECT_EQ(item.kind, row.expected);
    EXPECT_EQ(item.content_version.has_value(), row.keeps_version);
  }
}

TEST(Model, NodeDefaults) {
  NodeJson plain = node("file", std::nullopt);
  // The scope comparison is case-sensitive, so "Shared" does not make a company item.
  plain.scope = "Shared";
  const RemoteItem item = model::from_node(plain);
  EXPECT_FALSE(item.company);
  EXPECT_EQ(item.access, Access::Viewer);
  EXPECT_EQ(item.metadata_version, "");
  plain.scope = "shared";
  plain.access = Access::Owner;
  EXPECT_TRUE(model::from_node(plain).company);
  EXPECT_EQ(model::from_node(plain).access, Access::Owner);
}

TEST(Model, Words) {
  EXPECT_EQ(Kind::parse("folder"), Kind(Kind::Folder));
  EXPECT_EQ(Kind::parse("Folder"), std::nullopt);
  EXPECT_EQ(Kind::parse(" file"), std::nullopt);
  EXPECT_EQ(Kind(Kind::Slides).word(), "slides");
  EXPECT_EQ(Access::parse("owner"), Access::Owner);
  EXPECT_EQ(Access::parse("editor"), Access::Editor);
  // Access falls back to viewer for unknown words, the least access, where Kind::parse gives none.
  for (const char* word : {"viewer", "", "Owner"})
    EXPECT_EQ(Access::parse(word), Access::Viewer) << word;
  // The bare prefix is enough; nothing has to follow the colon.
  EXPECT_TRUE(model::is_root("root:"));
  EXPECT_FALSE(model::is_root("root"));
  EXPECT_FALSE(model::is_root("Root:mine"));
}

// The first row has both a company flag and a matching owner, which fixes the order of the checks:
// company wins over ownership. In the unknown user row owner and user are both empty and therefore
// equal, yet the item must not count as the user's own.
TEST(Model, Placement) {
  struct Row {
    const char* what;
    std::optional<ItemId> parent;
    bool company;
    std::string owner;
    std::string user;
    bool parent_known;
    ItemId expected;
  };
  const Row rows[] = {
      {"company root item owned by the user", std::nullopt, true, "me", "me", false,
       "root:company"},
      {"own root item", std::nullopt, false, "me", "me", false, "root:mine"},
      {"someone else's root item", std::nullopt, false, "you", "me", false, "root:shared"},
      {"unknown user", std::nullopt, false, "", "", false, "root:shared"},
      {"known parent", "f1", false, "me", "me", true, "f1"},
      {"unknown parent parks under shared", "f1", false, "me", "me", false, "root:shared"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RemoteItem item;
    item.parent_id = row.parent;
    item.company = row.company;
    item.owner = row.owner;
    EXPECT_EQ(model::placement(item, row.user, row.parent_known), row.expected);
  }
}

// A single leading sign is accepted, but "+-3", a sign alone, inner spaces and trailing letters
// give none. The two long numbers sit on either side of the 64-bit limit: 9223372036854775807
// parses, and one more gives none rather than wrapping.
TEST(Queue, LocalSeq) {
  struct Row {
    const char* id;
    std::optional<std::int64_t> expected;
  };
  const Row rows[] = {
      {"local:42", 42},
      {"local:+42", 42},
      {"local:-3", -3},
      {"local:", std::nullopt},
      {"local:+", std::nullopt},
      {"local:-", std::nullopt},
      {"local:4 2", std::nullopt},
      {"local:42a", std::nullopt},
      {"local:+-3", std::nullopt},
      {"local:9223372036854775808", std::nullopt},
      {"LOCAL:42", std::nullopt},
      {"local:9223372036854775807", INT64_MAX},
  };
  for (const Row& row : rows) EXPECT_EQ(queue::local_seq(row.id), row.expected) << row.id;
  // is_local accepts this id although "abc" is no number, so a local id need not yield a sequence
  // number.
  EXPECT_TRUE(queue::is_local("local:abc"));
  EXPECT_FALSE(queue::is_local("Local:1"));
}

TEST(Queue, RetryAfter) {
  struct Row {
    std::int64_t attempts;
    std::int64_t seconds;
  };
  // The delay starts at 5 seconds and doubles with each attempt up to 900: 7 attempts give 5 * 128
  // = 640, while 8 would give 1280 and are capped. Negative counts act as 0, and the INT64_MAX row
  // demands that the cap hold where plain doubling would overflow.
  const Row rows[] = {{-5, 5}, {0, 5}, {1, 10}, {7, 640}, {8, 900}, {1000, 900}, {INT64_MAX, 900}};
  for (const Row& row : rows)
    EXPECT_EQ(queue::retry_after(row.attempts).count(), row.seconds) << row.attempts;
}

TEST(ErrorText, ExactTexts) {
  EXPECT_EQ(Error(Error::SignedOut).text(), "signed out");
  EXPECT_EQ(Error(Error::ChangedElsewhere).text(), "changed elsewhere");
  EXPECT_EQ(Error(Error::Refused, "Name: taken").text(), "refused: Name: taken");
  // An empty detail still leaves the prefix with its trailing space.
  EXPECT_EQ(Error(Error::Offline, "").text(), "offline: ");
  EXPECT_EQ(Error(Error::LocalStore, "disk I/O error").text(), "local store: disk I/O error");
  EXPECT_EQ(Error(Error::LocalFile, "No such file").text(), "local file: No such file");
}

}  // namespace
}  // namespace sync_core
