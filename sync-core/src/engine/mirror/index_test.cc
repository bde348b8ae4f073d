/*
 * Checks that the subtree statements of Index take in a path's own row and the rows beneath it,
 * and no sibling whose name merely sorts nearby. Each test starts from the same fifteen rows in an
 * in-memory store, then reads or changes one subtree. After a drop or a move of a folder the paths
 * of the whole table are compared, so a row wrongly taken or left behind shows up.
 */
#include "sync-core/src/engine/mirror/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace sync_core::mirror {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

class IndexTest : public ::testing::Test {
 protected:
  // Ids are the path after "id ", so a test can find a row by where it began even after a move:
  // "id a/b/c.txt".
  void SetUp() override {
    for (const char* path : kPaths) {
      // A path with a dot anywhere in it is a file, any other a folder, so a new file name in
      // kPaths needs a dot.
      const bool folder = std::string_view(path).find('.') == std::string_view::npos;
      ASSERT_TRUE(index_.write(std::string("id ") + path, path, Entry{1, 2, folder, 3}, "v"));
    }
  }

  // all() promises no order, so the paths are sorted here, by byte: names beyond ASCII come after
  // "b".
  std::vector<std::string> paths() {
    std::vector<std::string> found;
    // Kept in a local so that the rows outlive the loop over them.
    const std::vector<Indexed> rows = *index_.all();
    for (const Indexed& row : rows) found.push_back(row.path);
    std::sort(found.begin(), found.end());
    return found;
  }

  // Names beside "a" that sort next to "a/..." in byte order, and names beyond ASCII.
  static constexpr const char* kPaths[] = {"a",
                                           "a/b",
                                           "a/b/c.txt",
                                           "a/\xc3\xa9.txt",
                                           "a b",
                                           "a b/x.txt",
                                           "a.txt",
                                           "a-",
                                           "a-/y.txt",
                                           "a0",
                                           "ab",
                                           "\xc3\xa9",
                                           "\xc3\xa9/z.txt",
                                           "\xc3\xa9"
                                           "a",
                                           "b"};

  // Declared before index_, which keeps a pointer to it.
  store::Store store_ = std::move(*store::Store::in_memory());
  Index index_{store_};
};

TEST_F(IndexTest, TheSubtreeOfAPathIsItsRowAndTheRowsUnderIt) {
  struct Row {
    const char* what;
    std::string path;
    std::vector<std::string> subtree;
  };
  const Row rows[] = {
      {"siblings that sort around the folder stay out",
       "a",
       {"a", "a/b", "a/b/c.txt", "a/\xc3\xa9.txt"}},
      {"a folder inside", "a/b", {"a/b", "a/b/c.txt"}},
      {"a name with a space", "a b", {"a b", "a b/x.txt"}},
      {"a name ending in a dash", "a-", {"a-", "a-/y.txt"}},
      {"a file", "a.txt", {"a.txt"}},
      {"a name beyond ASCII", "\xc3\xa9", {"\xc3\xa9", "\xc3\xa9/z.txt"}},
      {"a path without a row", "c", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> found;
    const std::vector<Indexed> subtree = *index_.subtree(row.path);
    for (const Indexed& indexed : subtree) found.push_back(indexed.path);
    // The order counts here, so this also checks that subtree() sorts by path.
    EXPECT_THAT(found, ElementsAreArray(row.subtree));
    // The subtree includes the path's own row, which holds_under leaves out: "a" has four rows and
    // gives true, "a.txt" has one and "c" none, and both give false.
    EXPECT_EQ(*index_.holds_under(row.path), row.subtree.size() > 1);
  }
}

// Four of the fifteen rows leave; "a-", "a.txt" and "a0", which sort right around "a/", must be
// among the eleven that stay.
TEST_F(IndexTest, DroppingAFolderDropsExactlyItsSubtree) {
  ASSERT_TRUE(index_.drop_subtree("a"));
  EXPECT_THAT(paths(), ElementsAreArray({"a b", "a b/x.txt", "a-", "a-/y.txt", "a.txt", "a0", "ab",
                                         "b", "\xc3\xa9", "\xc3\xa9/z.txt",
                                         "\xc3\xa9"
                                         "a"}));
}

// The new path is longer than the old one, has a folder level more and goes beyond ASCII, so a
// wrongly cut prefix would show in the moved paths.
TEST_F(IndexTest, MovingAFolderMovesExactlyItsSubtree) {
  ASSERT_TRUE(index_.move_subtree("a", "new/\xc3\xa9t\xc3\xa9"));
  EXPECT_THAT(paths(),
              UnorderedElementsAreArray(
                  {"new/\xc3\xa9t\xc3\xa9", "new/\xc3\xa9t\xc3\xa9/b",
                   "new/\xc3\xa9t\xc3\xa9/b/c.txt", "new/\xc3\xa9t\xc3\xa9/\xc3\xa9.txt", "a b",
                   "a b/x.txt", "a.txt", "a-", "a-/y.txt", "a0", "ab", "\xc3\xa9", "\xc3\xa9/z.txt",
                   "\xc3\xa9"
                   "a",
                   "b"}));
  // The row is moved, not written anew: its id still leads to it.
  EXPECT_EQ(index_.by_id("id a/b/c.txt")->value().path, "new/\xc3\xa9t\xc3\xa9/b/c.txt");
}

// "LOCAL:6" differs from an id made here only in case, and must stay: the test for such ids has to
// be case-sensitive, which SQLite's `like` is not by default.
TEST_F(IndexTest, OnlyRowsOfItemsMadeHereLeaveWithDropMadeHere) {
  ASSERT_TRUE(index_.write("local:5", "a/made.txt", Entry{}, std::nullopt));
  ASSERT_TRUE(index_.write("LOCAL:6", "a/drive.txt", Entry{}, std::nullopt));
  ASSERT_TRUE(index_.drop_made_here("a"));
  EXPECT_FALSE(*index_.by_id("local:5"));
  EXPECT_TRUE(*index_.by_id("LOCAL:6"));
  EXPECT_TRUE(*index_.by_id("id a/b"));
}

}  // namespace
}  // namespace sync_core::mirror
