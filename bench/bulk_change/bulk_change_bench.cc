// Bulk changes in a big tree: a workspace of 100,000 small files in 1,000 folders (1,000,000 in
// 10,000 with --million) whose engine talks to the fake service over TLS. In each round the user
// deletes 100 folders holding 10,000 files, moves 100 others into 10 new folders, and renames 10
// folders that hold 10 folders of 100 files each. Times the pass after each change and the pass
// after that, which takes the feed's echo of what was sent, against the median of three no-change
// passes of the same tree just before; prints each round and the best and median ratio over the
// rounds, with the engine's CPU time beside (the service runs in a process of its own). The
// folders of 100 files all hold the same names, so a renamed one could be any of them, and the
// engine takes such a rename for a delete and a create: the renamed folders hold folders of
// distinct names instead.
//
// Beside the delete, the requests the flush's rule for deletes makes for the deleted folders (a
// get, a list and a trash each) are made bare with the client on a second service of the same size,
// in the same round: what a pass after the delete cannot go under.
//
// The service holds the folders the rounds change, 90,000 files whatever the size of the tree
// (generated there, so that the deletes and moves go through and come back in the feed); the rest
// of the tree exists on disk and in the state database only, as a finished pass leaves it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr int kRounds = 3;
constexpr int kBaselineRuns = 3;
constexpr std::size_t kPageItems = 10'000;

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

// Stores `items` as Drive's at `anchor`, a page at a time.
void store_items(Mirror& mirror, std::vector<sync_core::RemoteItem>& items,
                 const std::string& anchor) {
  for (std::size_t from = 0; from < items.size(); from += kPageItems) {
    sync_core::FeedPage page;
    page.anchor = anchor;
    const std::size_t to = std::min(items.size(), from + kPageItems);
    page.changed.assign(std::make_move_iterator(items.begin() + std::ptrdiff_t(from)),
                        std::make_move_iterator(items.begin() + std::ptrdiff_t(to)));
    must(mirror.store().apply(page), "storing the tree's items");
  }
  items.clear();
}

std::string current_anchor(sync_core::remote::Remote& drive) {
  sync_core::FeedPage page = must(drive.feed(std::nullopt, 1000), "the feed");
  while (page.more) page = must(drive.feed(page.anchor, 1000), "the feed");
  return page.anchor;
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

// The rest of the tree: folders d<first>… of small files that only this computer and the state
// database know.
void add_filler(Mirror& mirror, int first, int folders, const std::string& user_id,
                std::vector<sync_core::RemoteItem>& items) {
  for (int folder = first; folder < folders; ++folder) {
    const std::string folder_path = "My drive/" + folder_name(folder);
    std::filesystem::create_directories(mirror.abs(folder_path));
    must(mirror.index(indexed_tree_id(folder), folder_path, Entry{0, 0, true}, std::nullopt),
         "index");
    items.push_back(
        owned_item(indexed_tree_id(folder), std::nullopt, folder_name(folder), user_id));
    items.back().kind = sync_core::Kind::Folder;
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const std::string path = indexed_tree_path(folder, file);
      std::ofstream(mirror.abs(path)) << "content of " << path << '\n';
      const Entry entry = *must(mirror.stat(path), "stat");
      must(mirror.index(indexed_tree_id(folder, file), path, entry, "v1"), "index");
      sync_core::RemoteItem& listed =
          items.emplace_back(owned_item(indexed_tree_id(folder, file), indexed_tree_id(folder),
                                        path.substr(path.rfind('/') + 1), user_id));
      listed.size = entry.size;
      listed.content_version = "v1";
    }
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
};

Timing measure(Mirror& mirror, auto change) {
  std::vector<double> still;
  std::vector<double> still_cpu;
  for (int run = 0; run < kBaselineRuns; ++run) {
    const Took took = timed_pass(mirror);
    still.push_back(took.wall);
    still_cpu.push_back(took.cpu);
  }
  change();
  const Took after = timed_pass(mirror);
  const Took echo = timed_pass(mirror);
  Timing timing{0, median(still), after.wall, echo.wall, median(still_cpu), after.cpu, echo.cpu};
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

void print_row(const char* what, int round, const Timing& timing) {
  if (timing.bare > 0)
    std::printf("  round %d bare   : the delete rule's %d requests alone %.3f s (%.2fx)\n", round,
                3 * kChangedFolders, timing.bare, timing.bare / timing.baseline);
  std::printf("  round %d %-6s: no-change %.3f s, after %.3f s (%.2fx), echo %.3f s (%.2fx); "
              "engine CPU %.3f s, %.3f s (%.2fx), %.3f s (%.2fx)\n",
              round, what, timing.baseline, timing.after, timing.after / timing.baseline,
              timing.echo, timing.echo / timing.baseline, timing.baseline_cpu, timing.after_cpu,
              timing.after_cpu / timing.baseline_cpu, timing.echo_cpu,
              timing.echo_cpu / timing.baseline_cpu);
}

void print_summary(const char* what, const std::vector<Timing>& timings) {
  std::vector<double> after;
  std::vector<double> echo;
  std::vector<double> bare;
  for (const Timing& timing : timings) {
    after.push_back(timing.after / timing.baseline);
    echo.push_back(timing.echo / timing.baseline);
    bare.push_back(timing.bare / timing.baseline);
  }
  if (bare.front() > 0)
    std::printf(
        "  %-6s requests made bare: best %.2fx, median %.2fx (the bound of the pass after)\n", what,
        *std::min_element(bare.begin(), bare.end()), median(bare));
  std::printf("  %-6s pass after: best %.2fx, median %.2fx; echo pass: best %.2fx, median %.2fx"
              " (aim: at most 2.00x)\n",
              what, *std::min_element(after.begin(), after.end()), median(after),
              *std::min_element(echo.begin(), echo.end()), median(echo));
}

}  // namespace

int main(int argc, char** argv) {
  const bool million = argc > 1 && std::strcmp(argv[1], "--million") == 0;
  const int folders = million ? 10'000 : 1'000;
  const int generated = 2 * kChangedFolders * kRounds;
  const int groups = kRenamedFolders * kRounds;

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
    const std::string anchor = current_anchor(*drive);
    std::vector<sync_core::RemoteItem> items;
    auto transaction = must(sync_core::store::Scope::transaction(mirror.store()), "begin");
    adopt_below(mirror, *drive, std::string(sync_core::kRootMine), "My drive", items);
    add_filler(mirror, generated + groups * 10, folders, user_id, items);
    must(transaction.commit(), "commit");
    store_items(mirror, items, anchor);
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
  for (int round = 0; round < kRounds; ++round) {
    const auto first = changeable.begin() + 2 * kChangedFolders * round;
    const std::vector<std::string> gone(first, first + kChangedFolders);
    const std::vector<std::string> moved(first + kChangedFolders, first + 2 * kChangedFolders);
    const auto first_group = grouped.begin() + kRenamedFolders * round;
    const std::vector<std::string> renamed(first_group, first_group + kRenamedFolders);
    deletes.push_back(measure(mirror, [&] { delete_folders(mirror, gone); }));
    deletes.back().bare = bare.run(kChangedFolders);
    print_row("delete", round, deletes.back());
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
  return 0;
}
