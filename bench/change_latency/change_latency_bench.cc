// The time from saving one small file in a watched workspace of 100,000 files to its upload being
// done, through the real watcher, the engine's pass and the real Http over TLS to the fake
// service, against a bare tus upload of the same file to the same service and one scan of the tree.
// Prints what the user waits, the runner's fixed waits (the watcher's 2 s quiet time and the
// 300 ms drain) included, and the engine's own part without them. Five runs of each; prints the
// medians (and the fastest runs) and the ratios of the medians.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_bench.h"
#include "sync-core/src/engine/watch.h"

namespace {

using namespace engine_bench;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRuns = 5;
constexpr std::chrono::milliseconds kDrain{300};
const std::string kFolder = "My drive/" + folder_name(500);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Set by the watcher's callback.
struct Wake {
  std::mutex lock;
  std::condition_variable changed;
  bool woken = false;  // guarded by lock

  void reset() {
    std::lock_guard guard(lock);
    woken = false;
  }
  void wait() {
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(60), [&] { return woken; }))
      die("the watcher never called");
  }
};

}  // namespace

int main() {
  const fake_service::FakeService service = fake_service::FakeService::start();
  const nlohmann::json credentials = service.session();
  const std::string session = credentials["session"];
  const std::filesystem::path dir = temporary_folder("velmora-latency-bench");
  Mirror mirror =
      open_workspace(dir, service, session, credentials["user_id"], base::system_clock());
  build_indexed_tree(mirror, kFolders, kFilesPerFolder);
  {
    auto drive = must(sync_core::remote::Http::create(service.origin() + "/files", session,
                                                      "velmora-bench", {service.ca_pem()}),
                      "the client");
    adopt_indexed_tree(mirror, *drive, credentials["user_id"], kFolders, kFilesPerFolder);
  }
  run_pass(mirror);  // a warm tree
  if (pending(mirror) > 0 || !std::filesystem::exists(mirror.abs(indexed_tree_path(500, 99))))
    die("the first pass did not keep the tree as it was");

  std::vector<double> scans;
  for (int run = 0; run < kRuns; ++run) {
    const Steady::time_point start = Steady::now();
    sync_core::mirror::Report report;
    must(mirror.scan("bench", report), "the scan");
    scans.push_back(seconds_since(start));
  }

  Wake wake;
  auto watcher = must(sync_core::watch::watch(mirror.root(),
                                              [&] {
                                                std::lock_guard guard(wake.lock);
                                                wake.woken = true;
                                                wake.changed.notify_all();
                                              }),
                      "the watcher");
  const double fixed = std::chrono::duration<double>(sync_core::watch::kQuietTime + kDrain).count();
  std::vector<double> engine;
  std::vector<double> waited;  // by the user: from the save to the upload's end
  for (int run = 0; run < kRuns; ++run) {
    std::this_thread::sleep_for(sync_core::watch::kQuietTime + std::chrono::milliseconds(500));
    wake.reset();
    const std::string path = kFolder + "/saved-" + std::to_string(run) + ".txt";
    const Steady::time_point start = Steady::now();
    std::ofstream(mirror.abs(path), std::ios::binary) << "a small file that was just saved\n";
    wake.wait();
    std::this_thread::sleep_for(kDrain);
    run_pass(mirror);
    const double elapsed = seconds_since(start);
    if (pending(mirror) > 0) die("the file was not sent in one pass");
    engine.push_back(elapsed - fixed);
    waited.push_back(elapsed);
  }

  BareUploads bare(service, session);
  bare.upload("warm.txt", "warm");
  std::vector<double> bare_times;
  for (int run = 0; run < kRuns; ++run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Steady::time_point start = Steady::now();
    bare.upload("bare-" + std::to_string(run) + ".txt", "a small file that was just saved\n");
    bare_times.push_back(seconds_since(start));
  }
  const double engine_median = median(engine);
  const double bare_median = median(bare_times);
  const double scan_median = median(scans);

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("one small file saved in a watched tree of %d files\n", kFolders * kFilesPerFolder);
  std::printf("  bare tus upload:                    %8.1f ms  (fastest %.1f ms)\n",
              bare_median * 1e3, *std::min_element(bare_times.begin(), bare_times.end()) * 1e3);
  std::printf("  one scan of the unchanged tree:     %8.1f ms  (fastest %.1f ms)\n",
              scan_median * 1e3, *std::min_element(scans.begin(), scans.end()) * 1e3);
  std::printf("  save to upload done, minus %.1f s:  %8.1f ms  (fastest %.1f ms)\n", fixed,
              engine_median * 1e3, *std::min_element(engine.begin(), engine.end()) * 1e3);
  std::printf("  save to upload done, as waited:     %8.1f ms  (fastest %.1f ms)\n",
              median(waited) * 1e3, *std::min_element(waited.begin(), waited.end()) * 1e3);
  std::printf("  ratio engine / bare upload:         %8.2f\n", engine_median / bare_median);
  std::printf("  ratio engine / (1.5 x bare + scan): %8.2f  (aim: at most 1)\n",
              engine_median / (1.5 * bare_median + scan_median));
  return 0;
}
