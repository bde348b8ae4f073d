// Bulk changes in a big tree: a workspace of 100,000 small files in 1,000 folders (1,000,000 in
// 10,000 with --million) whose engine talks to the fake service over TLS. In each round (three, or
// --rounds N) the user deletes 100 folders holding 10,000 files, moves 100 others into 10 new
// folders, and renames 10 folders that hold 10 folders of 100 files each. Times the pass
// after each change and the pass after that, which takes the feed's echo of what was sent, against
// the median of three no-change passes of the same tree just before; and the scan alone after the
// change (its writes rolled back, so the pass still finds the change) against the median of three
// no-change scans. Prints each round and the best and median ratio over the rounds, with the
// engine's CPU time beside (the service runs in a process of its own). The folders of 100 files
// all hold the same names, so a renamed one could be any of them, and the engine takes such a
// rename for a delete and a create: the renamed folders hold folders of distinct names instead.
//
// Beside the delete, the requests the flush's rule for deletes makes for the deleted folders (a
// get, a list and a trash each) are made bare with the client on a second service of the same size,
// in the same round: what a pass after the delete cannot go under.
//
// The service holds the folders the rounds change, 90,000 files at three rounds whatever the size
// of the tree (generated there, so that the deletes and moves go through and come back in the
// feed), and the other top folders without their files; the rest of the tree exists on disk and in
// the state database only, as a finished pass leaves it.
//
// Then trees of other shapes, each in a workspace on a service of its own, timed the same way: one
// as big as the first, whose every top folder is moved into one new folder, each round a level
// further down (the service holds the folders, not their files); a flat folder of 100,000 files the
// service holds too, whose files are moved one by one into another folder, as a file manager moves
// a selection, and back in the next round (10,000 of them; with --all-moved also 30,000 and all
// 100,000), then every one of them touched, its content as it was (beside the time to read and hash
// them all); and a chain of folders 200 deep holding 500 files each (100,000 files; 1,000,000 with
// --million), its top renamed, and back in the next round.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "sync-core/src/vocabulary/names.h"

namespace {

using namespace engine_bench;
using sync_core::mirror::Entry;

constexpr int kFilesPerFolder = 100;
constexpr int kChangedFolders = 100;  // 10,000 files per change
constexpr int kNewFolders = 10;
constexpr int kRenamedFolders = 10;  // each holding 10 folders of 100 files
constexpr int kRounds = 3;           // unless --rounds says otherwise
constexpr int kBaselineRuns = 3;
constexpr int kFlatFiles = 100'000;
constexpr int kMovedFiles = 10'000;       // and 30,000 and kFlatFiles with --all-moved
constexpr int kDeepFilesPerFolder = 500;  // 5,000 with --million
constexpr int kDeepDepth = 200;
// The files adopt_below writes are this old, a nanosecond apart, so that each has its own time.
constexpr std::int64_t kWritten = 1'700'000'000'000'000'000;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// This process's CPU time (user and system), in seconds: the engine's, without the service's.
double cpu_seconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return double(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A pass's wall time and the engine's CPU time in it.
struct Took {
  double wall;
  double cpu;
};

Took timed_pass(Mirror& mirror) {
  const Steady::time_point start = Steady::now();
  const double cpu = cpu_seconds();
  run_pass(mirror);
  return {seconds_since(start), cpu_seconds() - cpu};
}

// Gives the file at `path` the modification time `nanoseconds` since 1970.
void set_mtime(const std::string& path, std::int64_t nanoseconds) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {nanoseconds / 1'000'000'000, nanoseconds % 1'000'000'000}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) die("cannot set the time of " + path);
}

// The scan alone, its writes rolled back: what the pass's scan costs, the pass left to find the
// same change.
double trial_scan(Mirror& mirror) {
  auto transaction = must(sync_core::store::Scope::transaction(mirror.store()), "begin");
  sync_core::mirror::Report report;
  const Steady::time_point start = Steady::now();
  must(mirror.scan("bench", report), "the scan");
  return seconds_since(start);
}

// Everything the service holds under `folder`, placed on disk at `path` and indexed as a pass
// would.
void adopt_below(Mirror& mirror, sync_core::remote::Remote& drive, const std::string& folder,
                 const std::string& path, std::vector<sync_core::RemoteItem>& items) {
  for (sync_core::RemoteItem& child : must(drive.list(folder), "list")) {
    const std::string child_path =
        path + "/" + sync_core::names::to_local(child.name, child.kind, true);
    if (child.kind == sync_core::Kind::Folder) {
      std::filesystem::create_directories(mirror.abs(child_path));
      must(mirror.index(child.id, child_path, Entry{0, 0, true}, std::nullopt), "index");
      adopt_below(mirror, drive, child.id, child_path, items);
    } else {
      std::ofstream(mirror.abs(child_path)) << "x";
      set_mtime(mirror.abs(child_path), kWritten + std::int64_t(items.size()));
      must(mirror.index(child.id, child_path, *must(mirror.stat(child_path), "stat"),
                        child.content_version),
           "index");
    }
    items.push_back(std::move(child));
  }
}

// Makes the folders the rounds rename in the service: "group <n>" holding 10 folders of distinct
// names with 100 files each.
void make_groups(const fake_service::FakeService& service, sync_core::remote::Remote& drive,
                 int groups) {
  for (int group = 0; group < groups; ++group) {
    const std::string id =
        service.control("POST", "/_fake/nodes",
                        {{"kind", "folder"}, {"name", "group " + std::to_string(group)}})["id"];
    service.control(
        "POST", "/_fake/nodes/generate",
        {{"folders", 10}, {"files", kFilesPerFolder}, {"content", "x"}, {"parent_id", id}});
    for (const sync_core::RemoteItem& inner : must(drive.list(id), "list"))
      service.control("POST", "/_fake/nodes/update",
                      {{"id", inner.id}, {"name", std::to_string(group) + " " + inner.name}});
  }
}

// Makes a folder of the given id and name at the top of the user's drive in the service.
void make_folder(const fake_service::FakeService& service, const std::string& id,
                 const std::string& name, const std::string& user_id) {
  service.control("POST", "/_fake/nodes",
                  {{"id", id},
                   {"kind", "folder"},
                   {"name", name},
                   {"owner_id", user_id},
                   {"parent_id", nullptr}});
}

// The rest of the tree: folders d<first>… of small files that only this computer and the state
// database know, but for the folders themselves, which the service holds too (empty there) so that
// they can move.
void add_filler(Mirror& mirror, const fake_service::FakeService& service, int first, int folders,
                const std::string& user_id, std::vector<sync_core::RemoteItem>& items) {
  for (int folder = first; folder < folders; ++folder) {
    make_folder(service, indexed_tree_id(folder), folder_name(folder), user_id);
    add_indexed_folder(mirror, indexed_tree_id(folder), std::nullopt,
                       "My drive/" + folder_name(folder), user_id, items);
    for (int file = 0; file < kFilesPerFolder; ++file)
      add_indexed_file(mirror, indexed_tree_id(folder, file), indexed_tree_id(folder),
                       indexed_tree_path(folder, file), user_id, items);
  }
}

struct Timing {
  double bare = 0;  // the delete rule's requests made bare, for a delete
  double baseline;
  double after;
  double echo;
  double baseline_cpu;
  double after_cpu;
  double echo_cpu;
  double scan_baseline;  // the scan alone
  double scan_after;
};

Timing measure(Mirror& mirror, auto change) {
  std::vector<double> still;
  std::vector<double> still_cpu;
  std::vector<double> still_scan;
  for (int run = 0; run < kBaselineRuns; ++run) {
    const Took took = timed_pass(mirror);
    still.push_back(took.wall);
    still_cpu.push_back(took.cpu);
    still_scan.push_back(trial_scan(mirror));
  }
  change();
  const double scan = trial_scan(mirror);
  const Took after = timed_pass(mirror);
  const Took echo = timed_pass(mirror);
  Timing timing{0,         median(still), after.wall,         echo.wall, median(still_cpu),
                after.cpu, echo.cpu,      median(still_scan), scan};
  if (pending(mirror) > 0) die("the change was not sent in two passes");
  return timing;
}

std::vector<std::string> top_folders(Mirror& mirror, std::string_view prefix) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(mirror.abs("My drive"))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) paths.push_back("My drive/" + name);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// A service holding as many folders of 100 files as the first, and a client of it: the delete
// rule's requests made bare, round by round, on folders of the same shape.
class BareDeletes {
 public:
  explicit BareDeletes(int folders)
      : service_(fake_service::FakeService::start()),
        drive_(must(sync_core::remote::Http::create(service_.origin() + "/files",
                                                    service_.session()["session"], "velmora-bench",
                                                    {service_.ca_pem()}),
                    "the client")) {
    service_.control("POST", "/_fake/nodes/generate",
                     {{"folders", folders}, {"files", kFilesPerFolder}, {"content", "x"}});
    for (const sync_core::RemoteItem& item :
         must(drive_->list(std::string(sync_core::kRootMine)), "list"))
      folders_.push_back(item.id);
  }

  // Seconds to get, list and trash `count` folders not trashed before.
  double run(int count) {
    const Steady::time_point start = Steady::now();
    for (int done = 0; done < count; ++done, ++next_) {
      const sync_core::ItemId& folder = folders_.at(next_);
      must(drive_->get(folder), "get");
      must(drive_->list(folder), "list");
      must(drive_->trash(folder), "trash");
    }
    return seconds_since(start);
  }

 private:
  fake_service::FakeService service_;
  std::unique_ptr<sync_core::remote::Http> drive_;
  std::vector<sync_core::ItemId> folders_;
  std::size_t next_ = 0;
};

void delete_folders(Mirror& mirror, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) std::filesystem::remove_all(mirror.abs(path));
}

void move_into_new_folders(Mirror& mirror, const std::vector<std::string>& paths, int round) {
  for (std::size_t at = 0; at < paths.size(); ++at) {
    const std::string name = paths[at].substr(paths[at].rfind('/') + 1);
    const std::string folder = "My drive/new " + std::to_string(round) + "-" +
                               std::to_string(at * kNewFolders / paths.size());
    std::filesystem::create_directories(mirror.abs(folder));
    std::filesystem::rename(mirror.abs(paths[at]), mirror.abs(folder + "/" + name));
  }
}

void rename_folders(Mirror& mirror, const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
    std::filesystem::rename(mirror.abs(path), mirror.abs(path + " renamed"));
}

// Moves everything in `folder` into a new folder `into` inside it.
void move_all_into(Mirror& mirror, const std::string& folder, const std::string& into) {
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(mirror.abs(folder)))
    entries.push_back(entry.path());
  std::filesystem::create_directory(mirror.abs(into));
  for (const std::filesystem::path& entry : entries)
    std::filesystem::rename(entry, mirror.abs(into) / entry.filename());
}

// Moves the files `names` from `from` to `to` one by one, as a file manager moves a selection.
void move_files(Mirror& mirror, const std::vector<std::string>& names, const std::string& from,
                const std::string& to) {
  for (const std::string& name : names)
    std::filesystem::rename(mirror.abs(from + "/" + name), mirror.abs(to + "/" + name));
}

// Seconds to read and hash (SHA-256, as Drive gives content hashes) every file in `folder`.
double hash_all(Mirror& mirror, const std::string& folder) {
  const Steady::time_point start = Steady::now();
  std::string content;
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (const auto& entry : std::filesystem::directory_iterator(mirror.abs(folder))) {
    std::ifstream file(entry.path(), std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (EVP_Digest(content.data(), content.size(), digest, nullptr, EVP_sha256(), nullptr) != 1)
      die("hashing");
  }
  return seconds_since(start);
}

// Gives every file in `folder` a new modification time, its content as it was.
void touch_all(Mirror& mirror, const std::string& folder) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t next = now;
  for (const auto& entry : std::filesystem::directory_iterator(mirror.abs(folder)))
    set_mtime(entry.path().string(), next++);
}

std::vector<std::string> file_names(Mirror& mirror, const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mirror.abs(folder)))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// `bare` says what Timing::bare measured, where it did.
void print_row(const std::string& what, int round, const Timing& timing,
               const std::string& bare = "") {
  if (timing.bare > 0)
    std::printf("  round %d bare   : %s alone %.3f s (%.2fx)\n", round, bare.c_str(), timing.bare,
                timing.bare / timing.baseline);
  std::printf("  round %d %-6s: no-change %.3f s, after %.3f s (%.2fx), echo %.3f s (%.2fx); "
              "engine CPU %.3f s, %.3f s (%.2fx), %.3f s (%.2fx); scan alone %.3f s, after "
              "%.3f s (%.2fx)\n",
              round, what.c_str(), timing.baseline, timing.after, timing.after / timing.baseline,
              timing.echo, timing.echo / timing.baseline, timing.baseline_cpu, timing.after_cpu,
              timing.after_cpu / timing.baseline_cpu, timing.echo_cpu,
              timing.echo_cpu / timing.baseline_cpu, timing.scan_baseline, timing.scan_after,
              timing.scan_after / timing.scan_baseline);
  std::fflush(stdout);
}

void print_summary(const std::string& what, const std::vector<Timing>& timings) {
  std::vector<double> after;
  std::vector<double> echo;
  std::vector<double> bare;
  std::vector<double> scan;
  for (const Timing& timing : timings) {
    after.push_back(timing.after / timing.baseline);
    echo.push_back(timing.echo / timing.baseline);
    bare.push_back(timing.bare / timing.baseline);
    scan.push_back(timing.scan_after / timing.scan_baseline);
  }
  if (bare.front() > 0)
    std::printf("  %-6s made bare: best %.2fx, median %.2fx (the bound of the pass after)\n",
                what.c_str(), *std::min_element(bare.begin(), bare.end()), median(bare));
  std::printf("  %-6s pass after: best %.2fx, median %.2fx; echo pass: best %.2fx, median %.2fx"
              " (aim: at most 2.00x); scan after: best %.2fx, median %.2fx\n",
              what.c_str(), *std::min_element(after.begin(), after.end()), median(after),
              *std::min_element(echo.begin(), echo.end()), median(echo),
              *std::min_element(scan.begin(), scan.end()), median(scan));
}

// A workspace on a service of its own, for a tree of another shape than the main one's.
struct Side {
  Side(const char* name, base::Clock& clock)
      : service(fake_service::FakeService::start()),
        credentials(service.session()),
        user_id(credentials["user_id"]),
        dir(temporary_folder(name)),
        mirror(open_workspace(dir, service, credentials["session"], user_id, clock)),
        drive(must(
            sync_core::remote::Http::create(service.origin() + "/files", credentials["session"],
                                            "velmora-bench", {service.ca_pem()}),
            "the client")) {}
  ~Side() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // Stores `items`, the tree already on disk and in the index, as Drive's at the service's current
  // anchor; the first pass after must leave the tree as it is. Returns the number of index rows.
  std::size_t settle(std::vector<sync_core::RemoteItem>& items) {
    store_items(mirror, items, current_anchor(*drive));
    const std::size_t rows = must(mirror.local_index().all(), "the index").size();
    run_pass(mirror);
    if (pending(mirror) > 0 || must(mirror.local_index().all(), "the index").size() != rows)
      die("the first pass did not keep the tree as it was");
    return rows;
  }

  fake_service::FakeService service;
  nlohmann::json credentials;
  std::string user_id;
  std::filesystem::path dir;
  Mirror mirror;
  std::unique_ptr<sync_core::remote::Http> drive;
};

struct Options {
  bool million = false;
  int rounds = kRounds;
  bool all_moved = false;  // also 30,000 and every file of the flat folder moved one by one
};

Options parse(int argc, char** argv) {
  Options options;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--million") {
      options.million = true;
    } else if (arg == "--all-moved") {
      options.all_moved = true;
    } else if (arg == "--rounds" && at + 1 < argc && std::atoi(argv[at + 1]) > 0) {
      options.rounds = std::atoi(argv[++at]);
    } else {
      die("usage: bulk_change_bench [--million] [--rounds N] [--all-moved]");
    }
  }
  return options;
}

// A tree of `folders` folders of 100 files, the service holding the folders: every top folder
// moved into a new one, each round a level further down.
void all_folders_moved(base::Clock& clock, const Options& options, int folders) {
  Side side("velmora-moved-bench", clock);
  const Steady::time_point built = Steady::now();
  std::vector<sync_core::RemoteItem> items;
  {
    auto transaction = must(sync_core::store::Scope::transaction(side.mirror.store()), "begin");
    add_filler(side.mirror, side.service, 0, folders, side.user_id, items);
    must(transaction.commit(), "commit");
  }
  const std::size_t rows = side.settle(items);
  std::printf("every top folder moved into a new one: %d folders of %d files, %zu index rows "
              "(built in %.0f s)\n",
              folders, kFilesPerFolder, rows, seconds_since(built));
  std::vector<Timing> timings;
  std::string container = "My drive";
  for (int round = 0; round < options.rounds; ++round) {
    const std::string into = container + "/all " + std::to_string(round);
    timings.push_back(measure(side.mirror, [&] { move_all_into(side.mirror, container, into); }));
    print_row("all moved", round, timings.back());
    container = into;
  }
  print_summary("all moved", timings);
}

// A flat folder of 100,000 files the service holds too, beside an empty one: files moved one by
// one from one to the other and back (10,000 of them; with --all-moved also 30,000 and all), then
// every file of the flat folder touched, its content as it was.
void flat_folder_changes(base::Clock& clock, const Options& options) {
  Side side("velmora-flat-bench", clock);
  const std::string flat =
      side.service.control("POST", "/_fake/nodes", {{"kind", "folder"}, {"name", "flat"}})["id"];
  side.service.control("POST", "/_fake/nodes/generate",
                       {{"files", kFlatFiles}, {"content", "x"}, {"parent_id", flat}});
  side.service.control("POST", "/_fake/nodes", {{"kind", "folder"}, {"name", "flat moved"}});
  const Steady::time_point built = Steady::now();
  std::vector<sync_core::RemoteItem> items;
  {
    auto transaction = must(sync_core::store::Scope::transaction(side.mirror.store()), "begin");
    adopt_below(side.mirror, *side.drive, std::string(sync_core::kRootMine), "My drive", items);
    must(transaction.commit(), "commit");
  }
  const std::size_t rows = side.settle(items);
  std::printf("flat folder: %d files in one folder, %zu index rows (built in %.0f s)\n", kFlatFiles,
              rows, seconds_since(built));

  const std::vector<std::string> names = file_names(side.mirror, "My drive/flat");
  std::vector<int> counts = {kMovedFiles};
  if (options.all_moved) counts.insert(counts.end(), {30'000, kFlatFiles});
  for (const int count : counts) {
    const std::vector<std::string> moved(names.begin(), names.begin() + count);
    const std::string what = "move " + std::to_string(count) + " files";
    std::vector<Timing> timings;
    std::string from = "My drive/flat";
    std::string to = "My drive/flat moved";
    for (int round = 0; round < options.rounds; ++round) {
      const auto before = must(side.mirror.local_index().at(from + "/" + moved.back()), "index");
      timings.push_back(measure(side.mirror, [&] { move_files(side.mirror, moved, from, to); }));
      const auto after = must(side.mirror.local_index().at(to + "/" + moved.back()), "index");
      if (!before || !after || after->id != before->id) die("the files moved were not taken so");
      print_row(what, round, timings.back());
      std::swap(from, to);
    }
    print_summary(what, timings);
    if (options.rounds % 2 == 1) {  // back where they were, for the next count
      move_files(side.mirror, moved, from, to);
      run_pass(side.mirror);
      run_pass(side.mirror);
    }
  }

  std::vector<Timing> touches;
  const std::string what = "touch " + std::to_string(kFlatFiles) + " files";
  for (int round = 0; round < options.rounds; ++round) {
    touches.push_back(measure(side.mirror, [&] { touch_all(side.mirror, "My drive/flat"); }));
    touches.back().bare = hash_all(side.mirror, "My drive/flat");
    print_row(what, round, touches.back(), "hashing them");
  }
  print_summary(what, touches);
  std::vector<double> bound;
  for (const Timing& timing : touches)
    bound.push_back(timing.after / (timing.baseline + timing.bare));
  std::printf("  %s pass after against a no-change pass + hashing them: best %.2fx, median "
              "%.2fx (aim: at most 2.00x)\n",
              what.c_str(), *std::min_element(bound.begin(), bound.end()), median(bound));
}

// A chain of 200 nested folders of 500 files each (5,000 with --million), the service holding its
// top folder: the top renamed, and back in the next round, so every path of the tree changes.
void deep_rename(base::Clock& clock, const Options& options) {
  Side side("velmora-deep-bench", clock);
  const int files_per_folder = options.million ? 10 * kDeepFilesPerFolder : kDeepFilesPerFolder;
  const Steady::time_point built = Steady::now();
  std::vector<sync_core::RemoteItem> items;
  build_deep_tree(side.mirror, 1, kDeepDepth, files_per_folder, side.user_id, items);
  make_folder(side.service, deep_chain_id(0), "chain 0", side.user_id);
  const std::size_t rows = side.settle(items);
  std::printf("deep tree: a chain of %d folders of %d files, %zu index rows (built in %.0f s)\n",
              kDeepDepth, files_per_folder, rows, seconds_since(built));
  std::vector<Timing> renames;
  std::string top = "My drive/chain 0";
  std::string renamed = "My drive/chain 0 renamed";
  for (int round = 0; round < options.rounds; ++round) {
    renames.push_back(measure(side.mirror, [&] {
      std::filesystem::rename(side.mirror.abs(top), side.mirror.abs(renamed));
    }));
    print_row("deep rename", round, renames.back());
    std::swap(top, renamed);
  }
  print_summary("deep rename", renames);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const int folders = options.million ? 10'000 : 1'000;
  const int rounds = options.rounds;
  const int generated = 2 * kChangedFolders * rounds;
  const int groups = kRenamedFolders * rounds;
  if (generated + groups * 10 > folders) die("too many rounds for the tree");

  const fake_service::FakeService service = fake_service::FakeService::start();
  const nlohmann::json credentials = service.session();
  const std::string session = credentials["session"];
  const std::string user_id = credentials["user_id"];
  const std::filesystem::path dir = temporary_folder("velmora-bulk-bench");
  // The files are older than the settle time for the whole run.
  base::ManualClock clock(std::chrono::system_clock::now() - std::chrono::minutes(1));
  Mirror mirror = open_workspace(dir, service, session, user_id, clock);
  service.control("POST", "/_fake/nodes/generate",
                  {{"folders", generated}, {"files", kFilesPerFolder}, {"content", "x"}});

  const Steady::time_point built = Steady::now();
  {
    auto drive = must(sync_core::remote::Http::create(service.origin() + "/files", session,
                                                      "velmora-bench", {service.ca_pem()}),
                      "the client");
    make_groups(service, *drive, groups);
    std::vector<sync_core::RemoteItem> items;
    auto transaction = must(sync_core::store::Scope::transaction(mirror.store()), "begin");
    adopt_below(mirror, *drive, std::string(sync_core::kRootMine), "My drive", items);
    add_filler(mirror, service, generated + groups * 10, folders, user_id, items);
    must(transaction.commit(), "commit");
    store_items(mirror, items, current_anchor(*drive));
  }
  run_pass(mirror);
  const std::size_t rows = must(mirror.local_index().all(), "the index").size();
  const auto expected = std::size_t(folders * (kFilesPerFolder + 1) + groups + 3);
  if (pending(mirror) > 0 || rows != expected)
    die("the first pass did not keep the tree as it was");
  std::printf("bulk_change: %d files in %d folders (built in %.0f s); each change: %d folders of "
              "%d files\n",
              folders * kFilesPerFolder, folders, seconds_since(built), kChangedFolders,
              kFilesPerFolder);

  const std::vector<std::string> changeable = top_folders(mirror, "folder ");
  const std::vector<std::string> grouped = top_folders(mirror, "group ");
  BareDeletes bare(generated + groups * 10);
  std::vector<Timing> deletes;
  std::vector<Timing> moves;
  std::vector<Timing> renames;
  for (int round = 0; round < rounds; ++round) {
    const auto first = changeable.begin() + 2 * kChangedFolders * round;
    const std::vector<std::string> gone(first, first + kChangedFolders);
    const std::vector<std::string> moved(first + kChangedFolders, first + 2 * kChangedFolders);
    const auto first_group = grouped.begin() + kRenamedFolders * round;
    const std::vector<std::string> renamed(first_group, first_group + kRenamedFolders);
    deletes.push_back(measure(mirror, [&] { delete_folders(mirror, gone); }));
    deletes.back().bare = bare.run(kChangedFolders);
    print_row("delete", round, deletes.back(),
              "the delete rule's " + std::to_string(3 * kChangedFolders) + " requests");
    moves.push_back(measure(mirror, [&] { move_into_new_folders(mirror, moved, round); }));
    print_row("move", round, moves.back());
    renames.push_back(measure(mirror, [&] { rename_folders(mirror, renamed); }));
    print_row("rename", round, renames.back());
  }
  print_summary("delete", deletes);
  print_summary("move", moves);
  print_summary("rename", renames);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  all_folders_moved(clock, options, folders);
  flat_folder_changes(clock, options);
  deep_rename(clock, options);
  return 0;
}
