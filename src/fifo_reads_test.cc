// Every file the program reads may be something else by the time it looks: a named pipe at the
// path must be refused at once, never waited on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fake/temp_folder.h"
#include "platform/services/autostart.h"
#include "platform/services/paths.h"
#include "platform/services/window_state.h"
#include "src/drive/kit.h"
#include "src/lib.h"

namespace {

namespace fs = std::filesystem;

// Runs `read` on a thread of its own; false when it has not returned after 10 seconds (the
// thread is then left blocked, so that a failing run still ends).
bool returns(std::function<void()> read) {
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;  // guarded by lock
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, read = std::move(read)] {
    read();
    const std::lock_guard lock(shared->lock);
    shared->done = true;
    shared->changed.notify_all();
  }).detach();
  std::unique_lock lock(shared->lock);
  return shared->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared->done; });
}

struct Reader {
  const char* name;
  fs::path file;  // under the test's folder
  std::function<void(const fs::path& folder)> read;
};

TEST(FifoReads, ANamedPipeIsRefusedWithoutWaiting) {
  const Reader readers[] = {
      {"window state", "window-state.json",
       [](const fs::path& folder) {
         EXPECT_TRUE(platform::load_window_states(folder / "window-state.json").empty());
       }},
      {"small file", "small",
       [](const fs::path& folder) {
         EXPECT_FALSE(platform::read_small_file(folder / "small", 100));
       }},
      {"autostart entry", "autostart/org.velmora.desktop.desktop",
       [](const fs::path& folder) {
         platform::DesktopEntry entry;
         entry.name = "Velmora";
         entry.program = "/usr/bin/velmora";
         platform::XdgAutostart autostart(folder / "autostart", "org.velmora.desktop", entry);
         EXPECT_FALSE(autostart.is_enabled());
       }},
      {"mimeinfo.cache", "applications/mimeinfo.cache",
       [](const fs::path& folder) {
         EXPECT_FALSE(velmora::install_desktop_entry(folder / "applications", "/usr/bin/velmora"));
       }},
      {"drive.json", "drive.json",
       [](const fs::path& folder) { EXPECT_EQ(velmora::drive_kit().workspaces(folder), 0u); }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    platform::fake::TempFolder temp;
    fs::create_directories((temp / reader.file).parent_path());
    ASSERT_EQ(::mkfifo((temp / reader.file).c_str(), 0600), 0);
    const fs::path folder = temp.path();
    EXPECT_TRUE(returns([read = reader.read, folder] { read(folder); }))
        << "the read waited on the pipe";
  }
}

}  // namespace
