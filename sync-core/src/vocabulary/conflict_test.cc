/*
 * Runs the delete rule over a table of version pairs and compares the whole variant, so a Keep row
 * also checks that Drive's item comes back intact.
 */
#include "sync-core/src/vocabulary/conflict.h"

#include <gtest/gtest.h>

namespace sync_core {
namespace {

TEST(Conflict, OnDeleteComparesContentVersionsOnly) {
  const auto with_version = [](std::optional<std::string> version) {
    RemoteItem item;
    item.id = "i";
    item.content_version = std::move(version);
    return item;
  };
  // Differs from the local item in name and metadata version but shares "v1", so the row using it
  // expects Delete; a rule comparing whole items would give Keep.
  RemoteItem renamed = with_version("v1");
  renamed.name = "elsewhere";
  renamed.metadata_version = "m9";
  struct Row {
    const char* what;
    std::optional<std::string> ours;
    std::optional<RemoteItem> theirs;
    conflict::OnDelete answer;
  };
  const Row rows[] = {
      {"Drive no longer has it", "v1", std::nullopt, conflict::Gone{}},
      {"no versions on either side", std::nullopt, with_version(std::nullopt), conflict::Delete{}},
      {"same version, other name", "v1", renamed, conflict::Delete{}},
      {"changed elsewhere", "v1", with_version("v2"), conflict::Keep{with_version("v2")}},
      {"only theirs has a version", std::nullopt, with_version("v2"),
       conflict::Keep{with_version("v2")}},
      {"only ours has a version", "v1", with_version(std::nullopt),
       conflict::Keep{with_version(std::nullopt)}},
  };
  for (const Row& row : rows) {
    // Puts the row's description into any failure message, since all rows share one assertion.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(conflict::on_delete(with_version(row.ours), row.theirs), row.answer);
  }
}

}  // namespace
}  // namespace sync_core
