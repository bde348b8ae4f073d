// The no-change scan and pass of an indexed tree: 100,000 small files in 1,000 folders under
// "My drive" (with --million, 1,000,000 in 10,000 folders), indexed and known as a finished pass
// leaves them, the engine on the fake service. A child process builds the tree, so this process
// has read nothing of it when its idle size is taken. Then, warm, best of a few runs each:
// `find <workspace> -printf '%s %T@ %i\n'`, a bare walk (getdents and fstatat relative to each
// folder's descriptor), Mirror::scan, and the whole pass (Mirror::round with the tidying after it).
// Prints the times, their ratios to find, the queue rows and index writes of the scans and passes
// (both must be 0), and the peak memory of the first scan and of the passes above the idle size
// (VmHWM reset before each, against VmRSS before it). Then the same times for deep trees of as many
// files: chains of folders 25 and 200 deep, each folder holding 100 files.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/engine_bench.h"

extern char** environ;

namespace {

using namespace engine_bench;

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

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0 && line[length] == ':')
      return std::stol(line.substr(length + 1));
  die(std::string("no ") + field);
}

// The peak of what `run` adds to the process's size, in MiB: the heap's free pages go back
// first, so that the idle size is what the process holds, and the peak starts again from it.
template <class Run>
double peak_above_idle(Run run) {
  malloc_trim(0);
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) die("cannot reset VmHWM");
  const long idle = status_kib("VmRSS");
  run();
  return double(status_kib("VmHWM") - idle) / 1024.0;
}

template <class Run>
double best_of(int runs, Run run) {
  double best = 1e9;
  for (int at = 0; at < runs; ++at) {
    const Steady::time_point start = Steady::now();
    run();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// The bare walk a scan cannot go under: every folder read with getdents relative to its parent's
// descriptor, every entry's fstatat relative to its folder's. Returns the entries met.
std::size_t bare_walk(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot open ") + name);
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) die("fdopendir");
  std::size_t entries = 0;
  while (const dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat status {};
    if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) die("fstatat");
    ++entries;
    if (S_ISDIR(status.st_mode)) entries += bare_walk(fd, entry->d_name);
  }
  closedir(folder);
  return entries;
}

// Builds and settles a tree in a process of its own, which then ends: `build` writes it on disk
// and in the state database.
template <class Build>
void build_in_child(const std::filesystem::path& dir, const fake_service::FakeService& service,
                    const nlohmann::json& credentials, base::Clock& clock, Build build) {
  std::fflush(nullptr);  // what is printed is printed once, not again by the child
  const pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    Mirror mirror =
        open_workspace(dir, service, credentials["session"], credentials["user_id"], clock);
    auto drive =
        must(sync_core::remote::Http::create(service.origin() + "/files", credentials["session"],
                                             "velmora-bench", {service.ca_pem()}),
             "the client");
    build(mirror, *drive);
    run_pass(mirror);
    if (pending(mirror) > 0) die("the first pass queued changes");
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("building the tree failed");
}

void add_write_counter(sync_core::store::Store& store) {
  must(store.execute("create temp table writes (n integer);"
                     "create temp trigger index_insert after insert on main.local_files "
                     "begin insert into writes values (1); end;"
                     "create temp trigger index_update after update on main.local_files "
                     "begin insert into writes values (1); end;"
                     "create temp trigger index_delete after delete on main.local_files "
                     "begin insert into writes values (1); end;"),
       "triggers");
}

// The best times of find, the bare walk, the scan and the pass over a tree, warm.
struct Times {
  double find;
  double bare;
  double scan;
  double pass;
};

Times time_tree(Mirror& mirror, int runs) {
  sync_core::mirror::Report report;
  Times times{};
  times.find = best_of(runs, [&] { time_find(mirror.root()); });
  times.bare = best_of(runs, [&] { bare_walk(AT_FDCWD, mirror.root().c_str()); });
  times.scan = best_of(runs, [&] { must(mirror.scan("bench", report), "scan"); });
  times.pass = best_of(runs, [&] { run_pass(mirror); });
  return times;
}

void print_times(const Times& times) {
  std::printf("  find -printf '%%s %%T@ %%i\\n': %.3f s\n", times.find);
  std::printf("  getdents + fstatat walk:      %.3f s  (%.2f x find)\n", times.bare,
              times.bare / times.find);
  std::printf("  Mirror::scan:                 %.3f s  (%.2f x find, %.2f x the bare walk)\n",
              times.scan, times.scan / times.find, times.scan / times.bare);
  std::printf("  pass (Mirror::round):         %.3f s  (%.2f x find; aim: at most 2.00)\n",
              times.pass, times.pass / times.find);
}

// Chains of nested folders `depth` deep holding 100 files each, as many files in all as the main
// tree: find, the scan and the pass over it.
void time_deep_tree(const fake_service::FakeService& service, const nlohmann::json& credentials,
                    base::Clock& clock, int files, int depth, int runs) {
  constexpr int kFilesPerFolder = 100;
  const int chains = files / (depth * kFilesPerFolder);
  const std::filesystem::path dir = temporary_folder("velmora-deep-scan-bench");
  build_in_child(
      dir, service, credentials, clock, [&](Mirror& mirror, sync_core::remote::Remote& drive) {
        std::vector<sync_core::RemoteItem> items;
        build_deep_tree(mirror, chains, depth, kFilesPerFolder, credentials["user_id"], items);
        store_items(mirror, items, current_anchor(drive));
      });
  Mirror mirror =
      open_workspace(dir, service, credentials["session"], credentials["user_id"], clock);
  time_find(mirror.root());  // warm the caches
  const Times times = time_tree(mirror, runs);
  if (pending(mirror) > 0) die("the scans of the deep tree queued changes");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("deep tree: %d chains of %d nested folders of %d files, warm, best of %d\n", chains,
              depth, kFilesPerFolder, runs);
  print_times(times);
}

}  // namespace

int main(int argc, char** argv) {
  const bool million = argc > 1 && std::string(argv[1]) == "--million";
  if (argc > 2 || (argc == 2 && !million)) die("usage: scan_bench [--million]");
  const int folders = million ? 10000 : 1000;
  constexpr int kFilesPerFolder = 100;
  const int runs = million ? 3 : 5;

  const fake_service::FakeService service = fake_service::FakeService::start();
  const nlohmann::json credentials = service.session();
  const std::filesystem::path dir = temporary_folder("velmora-scan-bench");
  // The files are a minute old when the scans look at them: settled.
  base::ManualClock clock(std::chrono::system_clock::now() + std::chrono::minutes(1));
  build_in_child(
      dir, service, credentials, clock, [&](Mirror& mirror, sync_core::remote::Remote& drive) {
        build_indexed_tree(mirror, folders, kFilesPerFolder);
        adopt_indexed_tree(mirror, drive, credentials["user_id"], folders, kFilesPerFolder);
      });

  Mirror mirror =
      open_workspace(dir, service, credentials["session"], credentials["user_id"], clock);
  add_write_counter(mirror.store());
  time_find(mirror.root());  // warm the caches
  sync_core::mirror::Report report;
  const double scan_peak = peak_above_idle([&] { must(mirror.scan("warm", report), "scan"); });
  const double pass_peak = peak_above_idle([&] {
    for (int run = 0; run < runs; ++run) run_pass(mirror);
  });
  const Times times = time_tree(mirror, runs);
  const std::int64_t queued = count(mirror.store(), "select count(*) from pending");
  const std::int64_t writes = count(mirror.store(), "select count(*) from temp.writes");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  std::printf("no-change scan and pass: %d files in %d folders, warm, best of %d\n",
              folders * kFilesPerFolder, folders, runs);
  print_times(times);
  std::printf("  queue rows: %lld, index writes: %lld (aim: 0 and 0)\n",
              static_cast<long long>(queued), static_cast<long long>(writes));
  std::printf("  peak above idle: first scan %.1f MiB, passes %.1f MiB (aim: at most 250 MiB)\n",
              scan_peak, pass_peak);
  if (queued != 0 || writes != 0) return 1;

  for (const int depth : {25, 200})
    time_deep_tree(service, credentials, clock, folders * kFilesPerFolder, depth, runs);
  return 0;
}
