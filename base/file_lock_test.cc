/*
 * Exercises lock_file on real files in a fresh temporary folder for each test: who may hold the
 * lock, and which failures arise before locking is tried.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file-lock-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable string.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string at(const char* name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

TEST_F(FileLockTest, OneOpenFileHoldsTheLockUntilClosed) {
  // `first` stays open through the next attempt; the lock goes with its descriptor.
  auto first = lock_file(at("lock"), O_RDWR | O_CREAT);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::status(at("lock")).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Refused for a second open file, in this very process too.
  auto second = lock_file(at("lock"), O_RDONLY);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held());

  ::close(*first);
  // A read-only descriptor can hold the exclusive lock, since flock ignores the open mode.
  auto third = lock_file(at("lock"), O_RDONLY);
  ASSERT_TRUE(third);
  ::close(*third);
}

TEST_F(FileLockTest, ALinkOrAMissingFileIsRefusedAtOpen) {
  {
    // The target exists and is unlocked, so only the link itself can cause the refusal below.
    auto made = lock_file(at("target"), O_RDWR | O_CREAT);
    ASSERT_TRUE(made);
    ::close(*made);
  }
  fs::create_symlink(at("target"), at("link"));
  struct Row {
    const char* name;
    std::string path;
    int flags;
    int error;
  };
  for (const Row& row : {Row{"a link, even with create", at("link"), O_RDWR | O_CREAT, ELOOP},
                         Row{"a missing file without create", at("missing"), O_RDONLY, ENOENT}}) {
    SCOPED_TRACE(row.name);
    auto taken = lock_file(row.path, row.flags);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().call, LockFailure::Open);
    EXPECT_EQ(taken.error().error, row.error);
    EXPECT_FALSE(taken.error().held());
  }
}

}  // namespace
}  // namespace base
