/*
 * Pins down the name rules with tables of examples, one test for each function or direction. Most
 * tests walk their rows in a loop and set a trace first, so that a failure tells which row it came
 * from. The conversions are checked there and back where a name survives the trip, and one way
 * only where something is lost. The last tests cover running out of free names and the encoding of
 * ids in link addresses.
 */
#include "sync-core/src/vocabulary/names.h"

#include <gtest/gtest.h>

#include <set>

namespace sync_core {
namespace {

// A row belongs here only if its Drive name comes back unchanged; names that lose something on the
// way to Drive go into the next test.
TEST(Names, DriveNamesRoundTrip) {
  struct Row {
    const char* what;
    std::string_view drive;
    Kind kind;
    bool windows;
    std::string_view local;
  };
  // In the row "nul." the part before the dot is a device name and the dot is also the last
  // character, so both rules apply and two joiners appear.
  const Row rows[] = {
      {"plain file", "notes.txt", Kind::File, true, "notes.txt"},
      {"every forbidden character", "a<b>c:d\"e|f?g*h", Kind::File, true,
       "a\uFF1Cb\uFF1Ec\uFF1Ad\uFF02e\uFF5Cf\uFF1Fg\uFF0Ah"},
      {"forbidden characters without the Windows rules", "a<b>?", Kind::File, false, "a<b>?"},
      {"slash, with the Windows rules", "a/b", Kind::File, true, "a\uFF0Fb"},
      {"slash, without them", "../up", Kind::Folder, false, "..\uFF0Fup"},
      {"reserved device name", "con", Kind::Doc, true, "con\u200D.velmoradoc"},
      {"device name in mixed case before a dot", "Com1.tar.gz", Kind::File, true,
       "Com1\u200D.tar.gz"},
      {"device name and trailing dot", "nul.", Kind::File, true, "nul\u200D.\u200D"},
      {"trailing blank", "draft ", Kind::File, true, "draft \u200D"},
      {"trailing dot without the Windows rules", "draft.", Kind::File, false, "draft."},
      {"longer than a device name", "CONSOLE", Kind::File, true, "CONSOLE"},
      {"zero is not a device digit", "LPT0", Kind::File, true, "LPT0"},
      {"blank after the device name", "aux .txt", Kind::File, true, "aux .txt"},
      {"empty file name", "", Kind::File, true, ""},
      {"empty document name", "", Kind::Sheet, true, ".velmorasheet"},
      {"document named with its own extension", "plan.velmorasheet", Kind::Sheet, true,
       "plan.velmorasheet.velmorasheet"},
      {"slides", "deck", Kind::Slides, false, "deck.velmoraslides"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(names::to_local(row.drive, row.kind, row.windows), row.local);
    // The extension comes off once only, so "plan.velmorasheet.velmorasheet" gives back the name
    // that already ended in it.
    EXPECT_EQ(names::to_remote(row.local, row.kind, row.windows), row.drive);
  }
}

// Local names as a user might make them. Only to_remote runs, because several rows lose something
// for good: a joiner, a separate accent, a NUL byte.
TEST(Names, LocalNamesBecomeDriveNames) {
  struct Row {
    const char* what;
    std::string_view local;
    Kind kind;
    bool windows;
    std::string_view drive;
  };
  // The NUL row gives its length of 3, since a view made from the bare literal would stop after
  // "a". In the joiner row an emoji sequence falls apart into its two characters, as joiners are
  // dropped wherever they stand.
  const Row rows[] = {
      {"fullwidth reverse solidus stays", "a\uFF3Cb", Kind::File, true, "a\uFF3Cb"},
      {"reverse solidus never reaches Drive", "a\\b", Kind::File, false, "a\uFF3Cb"},
      {"fullwidth forms stay without the Windows rules", "a\uFF1Fb\uFF0Fc", Kind::File, false,
       "a\uFF1Fb/c"},
      {"joiners dropped anywhere", "\U0001F469\u200D\U0001F4BB", Kind::File, true,
       "\U0001F469\U0001F4BB"},
      {"extension in capitals is kept", "plan.VELMORADOC", Kind::Doc, true, "plan.VELMORADOC"},
      {"NFC", "Cafe\u0301", Kind::File, true, "Caf\u00E9"},
      {"NUL never reaches Drive", std::string_view("a\0b", 3), Kind::File, true, "a\u2400b"},
      {"the NUL symbol stays", "a\u2400b", Kind::File, true, "a\u2400b"},
      {"not UTF-8 comes back unnormalised", "bad\xFF\xFEname\u200D", Kind::File, true,
       "bad\xFF\xFEname"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(names::to_remote(row.local, row.kind, row.windows), row.drive);
  }
}

TEST(Names, NoDriveNameLeavesItsFolder) {
  // Slash and NUL must be replaced under both settings. The second name also shows that a byte
  // which is not UTF-8 doesn't stop the replacement, as that works on bytes.
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows);
    EXPECT_EQ(names::to_local(std::string_view("a\0b/c", 5), Kind::File, windows),
              "a\u2400b\uFF0Fc");
    EXPECT_EQ(names::to_local("bad\xFF/", Kind::File, windows), "bad\xFF\uFF0F");
  }
}

TEST(Names, Junk) {
  struct Row {
    std::string_view name;
    bool junk;
  };
  // Exact names and prefixes are compared with their case, so "thumbs.db" and ".trash-1000" are
  // kept. Endings are compared in lower case, so "movie.CRDOWNLOAD" is junk. "tmp" alone has the
  // right ending but none of the required beginnings.
  const Row rows[] = {
      {".DS_Store", true},
      {"Thumbs.db", true},
      {".localized", true},
      {".directory", true},
      {"desktop.ini", true},
      {"thumbs.db", false},
      {"Desktop.ini", false},
      {"._x", true},
      {"~$report.docx", true},
      {".goutputstream-ABC", true},
      {".fuse_hidden0001", true},
      {".nfs000123", true},
      {".Trash-1000", true},
      {".trash-1000", false},
      {".~lock.a.odt#", true},
      {".~lock.a.odt", false},
      {"backup~", true},
      {"~", true},
      {"movie.CRDOWNLOAD", true},
      {"part", true},
      {"a.Part", true},
      {"a.partial", false},
      {"~wrl0001.tmp", true},
      {"LU123.TMP", true},
      {"ppt45.tmp", true},
      {"other.tmp", false},
      {"tmp", false},
      {"", false},
      {"notes.txt", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(names::is_junk(row.name), row.junk);
  }
}

TEST(Names, SplitExtension) {
  struct Row {
    std::string_view name;
    std::string_view stem;
    std::string_view extension;
  };
  // "end." has the lone dot as its extension, not an empty one, so that joining the two parts
  // restores the name.
  const Row rows[] = {
      {"a.tar.gz", "a.tar", ".gz"},
      {".bashrc", ".bashrc", ""},
      {"README", "README", ""},
      {"end.", "end", "."},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [stem, extension] = names::split_extension(row.name);
    EXPECT_EQ(stem, row.stem);
    EXPECT_EQ(extension, row.extension);
  }
}

TEST(Names, ConflictCopies) {
  EXPECT_EQ(names::conflict_copy("report.pdf", "Laptop", "2026-12-17 0940"),
            "report (Laptop, 2026-12-17 0940).pdf");
  EXPECT_EQ(names::conflict_copy("README", "pc", "now"), "README (pc, now)");
  // The only dot comes first, so there is no extension and the addition goes to the end.
  EXPECT_EQ(names::conflict_copy(".env", "pc", "now"), ".env (pc, now)");
}

TEST(Names, FreeNames) {
  struct Row {
    const char* what;
    std::string_view name;
    // std::less<> lets contains look up a string_view without building a string for it.
    std::set<std::string, std::less<>> taken;
    std::optional<std::string> free;
  };
  const Row rows[] = {
      {"free as it is", "a.txt", {}, "a.txt"},
      {"name and 2 taken", "a.txt", {"a.txt", "a 2.txt"}, "a 3.txt"},
      {"no extension", "notes", {"notes"}, "notes 2"},
      {"only dot first", ".env", {".env"}, ".env 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto taken = [&row](std::string_view name) { return row.taken.contains(name); };
    EXPECT_EQ(names::free_name(row.name, taken), row.free);
  }
}

// Running out of names must never hand back the taken name: using it would replace a file.
TEST(Names, FreeNameRunsOutAfter10000) {
  int asked = 0;
  // Counts the question and answers true each time.
  const auto all_taken = [&asked](std::string_view) { return ++asked > 0; };
  EXPECT_EQ(names::free_name("a.txt", all_taken), std::nullopt);
  // One question for "a.txt" itself and 9999 for the numbers 2 to 10000.
  EXPECT_EQ(asked, 10000);
  // Only the very last candidate is free, which shows that 10000 itself is still tried.
  const auto last_free = [](std::string_view name) { return name != "a 10000.txt"; };
  EXPECT_EQ(names::free_name("a.txt", last_free), "a 10000.txt");
}

TEST(Names, LinkUrls) {
  // All the trailing slashes go, not just one.
  EXPECT_EQ(names::link_url("https://mail.example///", Kind::Sheet, "s1"),
            "https://mail.example/sheets/s1");
  EXPECT_EQ(names::link_url("https://mail.example", Kind::Slides, "p1"),
            "https://mail.example/slides/p1");
  EXPECT_EQ(names::link_url("https://mail.example/", Kind::Doc, "d1"),
            "https://mail.example/docs/d1");
  EXPECT_EQ(names::link_url("https://mail.example", Kind::Doc, "a-b_c.d~e"),
            "https://mail.example/docs/a-b_c.d~e");
  // The dots stay as they are, but with each "/" encoded they are no path segments of their own
  // and can't climb out of "/docs/".
  EXPECT_EQ(names::link_url("https://mail.example", Kind::Doc, "../../account?x=1#top"),
            "https://mail.example/docs/..%2F..%2Faccount%3Fx%3D1%23top");
  // Encoding works byte by byte: U+00E9 is C3 A9 in UTF-8 and becomes two escapes.
  EXPECT_EQ(names::link_url("https://mail.example", Kind::Sheet, "s 1/\u00E9"),
            "https://mail.example/sheets/s%201%2F%C3%A9");
}

}  // namespace
}  // namespace sync_core
