/*
 * Pins the exact wording of the notices by comparing whole strings, so a changed word, dot or
 * typographic apostrophe fails here. The read-only inputs are taken from Error itself, because the
 * functions recognise that case by its text and a copied literal could drift from it.
 */
#include <gtest/gtest.h>

#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/notices.h"

namespace sync_core::mirror {
namespace {

TEST(Notices, ReasonsReadAsTheirOwnSentenceOrAfterAColon) {
  struct Row {
    const char* what;
    std::string error;
    std::string in_words;
    std::string why;
  };
  const std::string read_only = Error(Error::ReadOnly).text();
  // Each error goes through both functions, as they differ on the same input: in_words keeps the
  // dots of "too big...", while why cuts them to one.
  const Row rows[] = {
      {"read only", read_only, "You can only read this, so your change stayed on this computer.",
       "you can only read it."},
      {"a refusal ending in several dots", "refused: too big...", "too big...", "too big."},
      {"an empty refusal", "refused: ", "", "."},
      {"any other error", "not found", "not found", "not found."},
  };
  for (const Row& row : rows) {
    // The expectations don't stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(in_words(row.error), row.in_words);
    EXPECT_EQ(why(row.error), row.why);
  }
}

TEST(Notices, ARefusedCreateNamesTheFileAndForReadOnlyItsFolder) {
  // Only the innermost folder is named: "Plans", not "Shared with me/Plans".
  EXPECT_EQ(refused_message("Shared with me/Plans/a.txt", Error(Error::ReadOnly).text()),
            "a.txt isn\u2019t in Drive: you can only read Plans. Move it to My drive to keep it "
            "there.");
  EXPECT_EQ(refused_message("My drive/a.txt", "refused: that name can't be used"),
            "a.txt isn\u2019t in Drive: that name can't be used");
  EXPECT_EQ(refused_message("a.txt", Error(Error::ReadOnly).text()),
            "a.txt isn\u2019t in Drive: you can only read . Move it to My drive to keep it there.");
}

TEST(Notices, AStrayNamesWhereItWent) {
  EXPECT_EQ(moved_message("a 2.txt"),
            "a 2.txt isn\u2019t in Drive: you can\u2019t add anything straight to Shared with me, "
            "so it\u2019s now in the Not in Drive folder. Move it to My drive to keep it there.");
}

}  // namespace
}  // namespace sync_core::mirror
