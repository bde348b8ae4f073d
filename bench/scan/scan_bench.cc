// Builds 100,000 small files in 1,000 folders under "My drive" of a fresh workspace, indexes them
// as a finished pass would, and then, warm, times `find <workspace> -printf '%s %T@ %i\n'` and a
// scan of the unchanged tree by the mirror (best of five each). Prints both times, their ratio, the
// queue rows and index writes of the scans (both must be 0) and the process's peak memory.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

#include "base/clock.h"
#include "bench/indexed_tree.h"
#include "sync-core/src/engine/fs.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/state/store.h"

extern char** environ;

namespace {

using sync_core::Mirror;
using namespace engine_bench;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRuns = 5;

double time_find(const std::string& tree) {
  const char* argv[] = {"find", tree.c_str(), "-printf", "%s %T@ %i\\n", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const Steady::time_point start = Steady::now();
  pid_t child = 0;
  if (posix_spawnp(&child, "find", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
    die("cannot start find");
  int status = 0;
  waitpid(child, &status, 0);
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("find failed");
  return elapsed;
}

std::int64_t count(sync_core::store::Store& store, const char* sql) {
  auto select = must(store.prepare(sql), "count");
  if (!must(select.step(), "count")) return 0;
  return must(select.integer(0), "count");
}

}  // namespace

int main() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "velmora-scan-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) die("mkdtemp");
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "ws");
  // The files are a minute old when the scans look at them: settled.
  base::ManualClock clock(std::chrono::system_clock::now() + std::chrono::minutes(1));
  auto store = must(sync_core::store::Store::open((dir / "sync.db").string()), "open");
  auto mirror = must(
      Mirror::create(
          sync_core::sync::Sync{
              .remote = nullptr, .device = "", .ticket = std::nullopt, .store = std::move(store)},
          (dir / "ws").string(), "https://x", sync_core::fs::real(), clock),
      "mirror");
  build_indexed_tree(mirror, kFolders, kFilesPerFolder);
  must(mirror.store().execute("create temp table writes (n integer);"
                              "create temp trigger index_insert after insert on main.local_files "
                              "begin insert into writes values (1); end;"
                              "create temp trigger index_update after update on main.local_files "
                              "begin insert into writes values (1); end;"
                              "create temp trigger index_delete after delete on main.local_files "
                              "begin insert into writes values (1); end;"),
       "triggers");

  time_find(mirror.root());  // warm the caches
  sync_core::mirror::Report report;
  must(mirror.scan("warm", report), "scan");
  double find_best = 1e9;
  double scan_best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    find_best = std::min(find_best, time_find(mirror.root()));
    const Steady::time_point start = Steady::now();
    must(mirror.scan("bench", report), "scan");
    scan_best = std::min(scan_best, seconds_since(start));
  }
  const std::int64_t queued = count(mirror.store(), "select count(*) from pending");
  const std::int64_t writes = count(mirror.store(), "select count(*) from temp.writes");
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  std::printf("scan: %d files in %d folders, unchanged, warm, best of %d\n",
              kFolders * kFilesPerFolder, kFolders, kRuns);
  std::printf("  find -printf '%%s %%T@ %%i\\n': %.3f s\n", find_best);
  std::printf("  Mirror::scan:                 %.3f s\n", scan_best);
  std::printf("  ratio: %.2f (aim: at most 3.00)\n", scan_best / find_best);
  std::printf("  queue rows: %lld, index writes: %lld (aim: 0 and 0)\n",
              static_cast<long long>(queued), static_cast<long long>(writes));
  std::printf("  peak memory: %.1f MiB (aim: under 100 MiB)\n", double(usage.ru_maxrss) / 1024.0);
  return queued == 0 && writes == 0 ? 0 : 1;
}
