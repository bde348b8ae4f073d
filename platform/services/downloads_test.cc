/*
 * Checks the three steps of placing a download: the folder, the file name and the free path. The
 * first two are tables of inputs and results. The last works in a temporary folder and adds files,
 * a link and a folder as it goes, so its expectations depend on the order of the lines.
 */
#include "platform/services/downloads.h"

#include <gtest/gtest.h>

#include "platform/fake/temp_folder.h"
#include "platform/services/paths.h"

namespace platform {
namespace {

// A download never lands in the home folder itself, where a name such as ".profile" or an entry of
// the desktop would take effect.
TEST(Downloads, FolderIsTheDesktopsDownloadFolderButNeverHome) {
  struct Row {
    const char* what;
    std::optional<std::filesystem::path> xdg;
    std::filesystem::path folder;
  };
  const Row rows[] = {
      {"configured", "/home/u/Fetched", "/home/u/Fetched"},
      {"not configured", std::nullopt, "/home/u/Downloads"},
      {"configured as home", "/home/u", "/home/u/Downloads"},
      {"home with a trailing slash", "/home/u/", "/home/u/Downloads"},
      {"home spelt with a dot", "/home/./u", "/home/u/Downloads"},
      {"relative", "Fetched", "/home/u/Downloads"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(download_folder(row.xdg, "/home/u"), row.folder);
  }
}

TEST(Downloads, NameKeepsOnlyAPlainFileName) {
  struct Row {
    const char* what;
    std::string suggested;
    std::string name;
  };
  // The long rows sit at the limit of 200 bytes: 196 letters and ".pdf" fill it exactly, while 199
  // letters and a two-byte character make 201, so the whole character goes and not just its second
  // byte.
  const Row rows[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"a path", "../../.config/autostart/evil.desktop", "evil.desktop"},
      {"a Windows path", "C:\\Users\\x\\evil.txt", "evil.txt"},
      {"hidden", ".bashrc", "bashrc"},
      {"control characters", "a\nb\tc\x7F.txt", "abc.txt"},
      {"nothing left", "..", "download"},
      {"empty", "", "download"},
      {"long, extension kept", std::string(300, 'a') + ".pdf", std::string(196, 'a') + ".pdf"},
      {"long, not cut inside a character", std::string(199, 'a') + "\xC3\xA9",
       std::string(199, 'a')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(download_name(row.suggested), row.name);
  }
}

TEST(Downloads, PathReplacesNothing) {
  const fake::TempFolder folder;
  EXPECT_EQ(free_download_path(folder.path(), "report.pdf").value(), folder / "report.pdf");
  ASSERT_TRUE(write_file_atomically(folder / "report.pdf", "old", 0644));
  ASSERT_TRUE(write_file_atomically(folder / "report (1).pdf", "old", 0644));
  // The link's target does not exist, so a look-up that followed links would take the name for
  // free and return "report (2).pdf".
  std::filesystem::create_symlink(folder / "missing", folder / "report (2).pdf");
  EXPECT_EQ(free_download_path(folder.path(), "report.pdf").value(), folder / "report (3).pdf");
  std::filesystem::create_directory(folder / "notes");
  EXPECT_EQ(free_download_path(folder.path(), "notes").value(), folder / "notes (1)");
  // The name splits at its last dot only, so the number lands before ".gz" and not before ".tar".
  ASSERT_TRUE(write_file_atomically(folder / "archive.tar.gz", "old", 0644));
  EXPECT_EQ(free_download_path(folder.path(), "archive.tar.gz").value(),
            folder / "archive.tar (1).gz");
}

}  // namespace
}  // namespace platform
