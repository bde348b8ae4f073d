#include "sync-core/src/engine/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "testing/engine/fault_fs.h"

namespace sync_core::fs {
namespace {

using sync_core::testing::FaultFs;

// A rename that must not replace may never destroy what stands at its target, whichever way the
// file system makes it.
TEST(Fs, RenameNoreplaceNeverReplacesAFileOrFolder) {
  for (const bool renameat2 : {true, false}) {
    SCOPED_TRACE(renameat2 ? "renameat2" : "link and unlink");
    FaultFs disk;
    if (!renameat2) disk.without_renameat2();
    disk.write("from.txt", "new");
    disk.write("to.txt", "the user's");
    disk.make_folders("folder/inside");
    disk.make_folders("other");

    auto file = disk.rename_noreplace(disk.abs("from.txt"), disk.abs("to.txt"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, EEXIST);
    EXPECT_EQ(disk.read("to.txt"), "the user's");
    EXPECT_EQ(disk.read("from.txt"), "new");

    auto folder = disk.rename_noreplace(disk.abs("other"), disk.abs("folder"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EEXIST);
    EXPECT_TRUE(disk.exists("folder/inside"));

    ASSERT_TRUE(disk.rename_noreplace(disk.abs("from.txt"), disk.abs("free.txt")));
    ASSERT_TRUE(disk.rename_noreplace(disk.abs("other"), disk.abs("moved")));
    EXPECT_EQ(disk.read("free.txt"), "new");
    EXPECT_FALSE(disk.exists("from.txt"));
    EXPECT_TRUE(disk.exists("moved"));
  }
}

// A held folder's renames never replace either, its names reach the folder itself after a link
// took its path, and a link is never held: staged files would leave the workspace through it.
TEST(Fs, AHeldFolderIsNeverALinkAndItsRenamesNeverReplace) {
  for (const bool renameat2 : {true, false}) {
    SCOPED_TRACE(renameat2 ? "renameat2" : "link and unlink");
    FaultFs disk;
    if (!renameat2) disk.without_renameat2();
    disk.make_folders("work");
    disk.make_folders("elsewhere");
    ASSERT_EQ(::symlink(disk.abs("elsewhere").c_str(), disk.abs("link").c_str()), 0);
    auto link = disk.hold(disk.abs("link"));
    ASSERT_FALSE(link);
    EXPECT_THAT(link.error().code, ::testing::AnyOf(ENOTDIR, ELOOP));

    auto held = disk.hold(disk.abs("work"));
    ASSERT_TRUE(held);
    Folder& work = **held;
    disk.write("work/staged", "new");
    disk.write("target", "the user's");
    EXPECT_EQ(work.move_out("staged", disk.abs("target")).error().code, EEXIST);
    EXPECT_EQ(work.move_in(disk.abs("target"), "staged").error().code, EEXIST);
    EXPECT_EQ(work.lstat("../target").error().code, EINVAL);
    ASSERT_TRUE(work.move_in(disk.abs("target"), "taken"));
    ASSERT_TRUE(work.move_out("staged", disk.abs("target")));
    EXPECT_EQ(disk.read("target"), "new");
    EXPECT_EQ(disk.read("work/taken"), "the user's");

    ASSERT_EQ(::rename(disk.abs("work").c_str(), disk.abs("moved").c_str()), 0);
    ASSERT_EQ(::symlink(disk.abs("elsewhere").c_str(), disk.abs("work").c_str()), 0);
    ASSERT_TRUE(work.open_write("more", Write::Truncate));
    EXPECT_THAT(disk.names("moved"), ::testing::ElementsAre("more", "taken"));
    EXPECT_THAT(disk.names("elsewhere"), ::testing::IsEmpty());
  }
}

TEST(Fs, ErrorsKeepTheCallThePathAndTheErrno) {
  FaultFs disk;
  auto listed = disk.list(disk.abs("missing"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, ENOENT);
  EXPECT_EQ(listed.error().path, disk.abs("missing"));
  EXPECT_EQ(listed.error().call, "opendir");
  // What the user is told names the entry alone, and the errno in plain words.
  EXPECT_EQ(to_error(listed.error()),
            Error(Error::LocalFile, "missing: it isn\u2019t there any more"));
}

// A file that fails while it is read (a failing disk; this file of the system fails at once) is
// said as every other failure is: the entry's name and plain words, never the system's own text.
TEST(Fs, AReadThatFailsIsSaidInPlainWords) {
  auto file = real().open_read("/proc/self/mem");
  ASSERT_TRUE(file) << file.error().text();
  std::array<char, 16> bytes{};
  auto read = (*file)->read(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "mem: the disk couldn\u2019t read or write it");
}

TEST(Fs, LstatTellsLinksAndMissingPathsApart) {
  FaultFs disk;
  disk.write("a.txt", "12345");
  ASSERT_EQ(::symlink(disk.abs("a.txt").c_str(), disk.abs("link").c_str()), 0);

  auto file = disk.lstat(disk.abs("a.txt"));
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->type, Type::File);
  EXPECT_EQ((*file)->size, 5);
  EXPECT_GT((*file)->mtime, 0);
  EXPECT_NE((*file)->inode, 0u);

  auto link = disk.lstat(disk.abs("link"));
  ASSERT_TRUE(link && *link);
  EXPECT_TRUE((*link)->link());
  auto followed = disk.stat(disk.abs("link"));
  ASSERT_TRUE(followed && *followed);
  EXPECT_EQ((*followed)->type, Type::File);

  for (const char* missing : {"none", "a.txt/below"}) {
    SCOPED_TRACE(missing);
    auto nothing = disk.lstat(disk.abs(missing));
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
  }
}

TEST(Fs, MakeFoldersMakesTheMissingOnesAndRefusesAFileInTheWay) {
  FaultFs disk;
  ASSERT_TRUE(make_folders(disk, disk.abs("a/b/c")));
  ASSERT_TRUE(make_folders(disk, disk.abs("a/b/c")));
  EXPECT_TRUE(disk.exists("a/b/c"));
  disk.write("file", "x");
  auto blocked = make_folders(disk, disk.abs("file/d"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, EEXIST);
}

TEST(Fs, AnOutFileStreamsAndReadsBack) {
  FaultFs disk;
  {
    auto out = disk.open_write(disk.abs("f"), Write::Truncate);
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->append("hello "));
    ASSERT_TRUE((*out)->write("world"));
    ASSERT_TRUE((*out)->sync());
  }
  {
    auto out = disk.open_write(disk.abs("f"), Write::Append);
    ASSERT_TRUE(out && (*out)->append("!"));
  }
  auto exclusive = disk.open_write(disk.abs("f"), Write::Exclusive);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().code, EEXIST);

  auto in = disk.open_read(disk.abs("f"));
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->size(), 12u);
  std::string bytes(32, '\0');
  auto count = (*in)->read(std::span<char>(bytes));
  ASSERT_TRUE(count);
  EXPECT_EQ(bytes.substr(0, *count), "hello world!");
}

TEST(Fs, ALockIsHeldOnceUntilDropped) {
  FaultFs disk;
  disk.make_folders("lock");
  auto first = disk.lock(disk.abs("lock"));
  ASSERT_TRUE(first);
  auto second = disk.lock(disk.abs("lock"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  first->reset();
  EXPECT_TRUE(disk.lock(disk.abs("lock")));
}

// What an upload reads must be a file: a pipe would hold the pass until something writes to it and
// then go up as whatever came through, a device as whatever it gives.
TEST(Fs, APipeOrDeviceIsNeverOpenedForReading) {
  FaultFs disk;
  ASSERT_EQ(::mkfifo(disk.abs("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mknod(disk.abs("null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0)
      << "making a device needs root";
  // A writer held open, so that an open that waits for one returns at once here.
  const int writer = ::open(disk.abs("pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  fs::RealFs real;
  for (const char* special : {"pipe", "null"}) {
    SCOPED_TRACE(special);
    auto opened = real.open_read(disk.abs(special));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, EINVAL);
  }
  ::close(writer);
  disk.write("file.txt", "text");
  EXPECT_TRUE(real.open_read(disk.abs("file.txt")));
}

TEST(FaultFs, FailsChosenCallsOnChosenPathsOnceOrAlways) {
  FaultFs disk;
  disk.write("a/x", "1");
  disk.write("b/y", "2");
  disk.fail("remove_file", "a/*", EBUSY);
  disk.fail("lstat", "b/y", EIO, FaultFs::Times::Always);

  auto busy = disk.remove_file(disk.abs("a/x"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (FsError{"remove_file", disk.abs("a/x"), EBUSY}));
  EXPECT_TRUE(disk.exists("a/x"));
  EXPECT_TRUE(disk.remove_file(disk.abs("a/x")));

  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(disk.lstat(disk.abs("b/y")));
  EXPECT_TRUE(disk.lstat(disk.abs("a")));
  EXPECT_EQ(disk.count("lstat"), 3);
}

TEST(FaultFs, AFullDiskWritesWhatFitsThenFailsWithNoSpace) {
  FaultFs disk;
  disk.fill_after(4);
  auto out = disk.open_write(disk.abs("f"), Write::Truncate);
  ASSERT_TRUE(out);
  auto full = (*out)->write("abcdef");
  ASSERT_FALSE(full);
  ASSERT_TRUE((*out)->failure());
  EXPECT_EQ((*out)->failure()->code, ENOSPC);
  out->reset();
  EXPECT_EQ(disk.read("f"), "abcd");
}

}  // namespace
}  // namespace sync_core::fs
