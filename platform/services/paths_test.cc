/*
 * Checks the path functions against made-up environments, and the folder and file functions
 * against the real file system inside a temporary folder. The environment tests touch no disk,
 * since those functions only compute paths. The file tests look at modes with stat and count the
 * folder's entries afterwards, which would reveal a temporary file left behind.
 */
#include "platform/services/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/fake/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The lookup owns its table, so it stays valid after the caller's map is gone. A name not in the
// table counts as unset.
EnvLookup env_of(std::map<std::string, std::string> table) {
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    auto found = table.find(std::string(name));
    return found == table.end() ? std::nullopt : std::optional(found->second);
  };
}

TEST(Paths, DataAndProfileFoldersFollowTheEnvironment) {
  struct Row {
    const char* what;
    std::map<std::string, std::string> env;
    fs::path data;
    fs::path profile;
  };
  // The data and profile folders are resolved independently: with USERPROFILE "/u" and HOME "/h",
  // the profile is "/u" while the data folder still lies under "/h". With TMPDIR alone, only the
  // data folder changes.
  const Row rows[] = {
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/org.velmora.desktop", "/h"},
      {"HOME only", {{"HOME", "/h"}}, "/h/.local/share/org.velmora.desktop", "/h"},
      {"relative XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", "d"}, {"HOME", "/h"}},
       "/h/.local/share/org.velmora.desktop",
       "/h"},
      {"USERPROFILE wins for the profile",
       {{"USERPROFILE", "/u"}, {"HOME", "/h"}},
       "/h/.local/share/org.velmora.desktop",
       "/u"},
      {"nothing: temporary folder and current folder", {}, "/tmp/velmora-desktop", "."},
      {"nothing but TMPDIR", {{"TMPDIR", "/t"}}, "/t/velmora-desktop", "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const EnvLookup env = env_of(row.env);
    EXPECT_EQ(data_dir("org.velmora.desktop", "velmora-desktop", env), row.data);
    EXPECT_EQ(profile_dir(env), row.profile);
  }
}

TEST(Paths, PrivateFolderIsCreatedOwnerOnlyAndNarrowed) {
  const fake::TempFolder temp;
  // Neither "a" nor "b" exists yet, so this also covers the creation of missing parents.
  const fs::path folder = temp / "a" / "b";
  ASSERT_TRUE(ensure_private_folder(folder));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(folder.c_str(), 0755);
  // This call finds the folder already there with mode 0755, so the narrowing comes from the check
  // and not from mkdir.
  ASSERT_TRUE(ensure_private_folder(folder));
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Paths, PrivateFolderRefusesLinksFilesAndOtherOwners) {
  const fake::TempFolder temp;
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  { std::ofstream(temp / "file") << "x"; }
  // The link leads to a real folder that would be accepted by itself, so the refusal shows that
  // the link is not followed.
  EXPECT_EQ(ensure_private_folder(temp / "link").error(),
            (temp / "link").string() + " is not a folder");
  EXPECT_EQ(ensure_private_folder(temp / "file").error(),
            (temp / "file").string() + " is not a folder");

  // Another user's folder can only be made by root (CI runs as root).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path foreign = temp / "foreign";
  fs::create_directory(foreign);
  // The owner only has to differ from the effective user, which is root at this point.
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  EXPECT_EQ(ensure_private_folder(foreign).error(), foreign.string() + " is owned by another user");
}

TEST(Paths, FilesAreReplacedWholeWithTheirModeAndNoTemporaryLeft) {
  const fake::TempFolder temp;
  // The first content is longer and its mode wider than the second, so leftover bytes or a kept
  // mode would show in the checks below.
  ASSERT_TRUE(write_file_atomically(temp / "f", "old content", 0644));
  ASSERT_TRUE(replace_file(temp / "f", "new", 0600));
  EXPECT_EQ(read_small_file(temp / "f", 100).value(), "new");
  struct stat info {};
  ASSERT_EQ(::stat((temp / "f").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The one entry is "f" itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(Paths, AFileThatCannotBeWrittenIsReportedAndLeavesNothing) {
  const fake::TempFolder temp;
  ASSERT_TRUE(write_file_atomically(temp / "plain", "a file, not a folder", 0600));
  struct Row {
    const char* name;
    fs::path file;
    int error;
  };
  // Both rows fail when the temporary file is opened, since it would lie in the same unusable
  // folder. The system tells the cases apart: ENOENT for a folder that is missing, ENOTDIR for a
  // path that runs through a plain file.
  for (const Row& row :
       {Row{"into a missing folder", temp / "missing" / "f", ENOENT},
        Row{"through a file in place of a folder", temp / "plain" / "f", ENOTDIR}}) {
    SCOPED_TRACE(row.name);
    auto replaced = replace_file(row.file, "bytes", 0600);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), row.error);
    EXPECT_EQ(write_file_atomically(row.file, "bytes", 0600).error(),
              "Couldn't write " + row.file.string() + ": " + std::strerror(row.error));
  }
  // Only "plain" from the start of the test remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(Paths, SmallFilesAreReadWithinTheirLimit) {
  const fake::TempFolder temp;
  ASSERT_TRUE(write_file_atomically(temp / "f", std::string(4096, 'x'), 0600));
  // The limit is inclusive: 4096 bytes pass at 4096 and fail at 4095, where the size from fstat
  // already exceeds it.
  EXPECT_EQ(read_small_file(temp / "f", 4096).value().size(), 4096u);
  EXPECT_FALSE(read_small_file(temp / "f", 4095));
  // A folder can be opened for reading, so it is refused by the regular-file check and not by
  // open.
  EXPECT_FALSE(read_small_file(temp.path(), 4096));  // a folder
  EXPECT_FALSE(read_small_file(temp / "missing", 4096));
}

}  // namespace
}  // namespace platform
