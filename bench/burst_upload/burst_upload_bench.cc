// Makes 2,000 small files at once at the top of "My drive" of a fresh workspace and runs passes
// until every one is in Drive, through the real Http over TLS to the fake service; as the
// baseline, sends the same 2,000 contents as bare tus uploads (creation and one PATCH each, one
// reused connection). A third run adds to each bare upload the read of the node it became, as the
// client's uploads end: the bound an engine that sends those three requests per file can reach.
// Each run is on a service of its own, started fresh: the fake service's work per request grows
// with what it holds, so no run pays for what another left there. The runs rotate over a few
// rounds, the first of a round changing each time; prints the medians of files per second,
// requests per file and this process's CPU time per file (the fake service runs in a process of
// its own) of each, and their ratios.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/engine_bench.h"

namespace {

using namespace engine_bench;

constexpr int kFiles = 2000;
constexpr int kRounds = 3;
constexpr int kMaxPasses = 20;

std::string name_of(int file) {
  char name[32];
  std::snprintf(name, sizeof name, "file-%04d.txt", file);
  return name;
}

std::string content_of(int file) { return "a small file, number " + std::to_string(file) + "\n"; }

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // this process's, user and system
  std::size_t requests = 0;
  int passes = 0;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return double(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Run engine_run() {
  const fake_service::FakeService service = fake_service::FakeService::start();
  const nlohmann::json credentials = service.session();
  const std::filesystem::path dir = temporary_folder("velmora-burst-bench");
  // The files are a minute old when the pass looks at them: settled.
  base::ManualClock clock(std::chrono::system_clock::now() + std::chrono::minutes(1));
  Mirror mirror =
      open_workspace(dir, service, credentials["session"], credentials["user_id"], clock);
  run_pass(mirror);  // the feed's first anchor

  for (int file = 0; file < kFiles; ++file)
    std::ofstream(mirror.abs("My drive/" + name_of(file)), std::ios::binary) << content_of(file);
  service.clear_log();
  Run run;
  const double cpu_start = cpu_seconds();
  const Steady::time_point start = Steady::now();
  do {
    run_pass(mirror);
    ++run.passes;
  } while (pending(mirror) > 0 && run.passes < kMaxPasses);
  run.seconds = seconds_since(start);
  run.cpu_seconds = cpu_seconds() - cpu_start;
  run.requests = service.log().size();
  if (pending(mirror) > 0)
    die("files still queued after " + std::to_string(kMaxPasses) + " passes");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return run;
}

Run bare_run(bool read_back) {
  const fake_service::FakeService service = fake_service::FakeService::start();
  BareUploads bare(service, service.session()["session"]);
  bare.upload("warm.txt", "warm");
  service.clear_log();
  Run run;
  const double cpu_start = cpu_seconds();
  const Steady::time_point start = Steady::now();
  for (int file = 0; file < kFiles; ++file) {
    if (read_back)
      bare.upload_and_read(name_of(file), content_of(file));
    else
      bare.upload(name_of(file), content_of(file));
  }
  run.seconds = seconds_since(start);
  run.cpu_seconds = cpu_seconds() - cpu_start;
  run.requests = service.log().size();
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Medians {
  double seconds;
  double cpu_per_file;
  double requests_per_file;
  double passes;
};

Medians medians_of(const std::vector<Run>& runs) {
  std::vector<double> seconds, cpu, requests, passes;
  for (const Run& run : runs) {
    seconds.push_back(run.seconds);
    cpu.push_back(run.cpu_seconds / kFiles);
    requests.push_back(double(run.requests) / kFiles);
    passes.push_back(run.passes);
  }
  return {median(seconds), median(cpu), median(requests), median(passes)};
}

void print(const char* what, const Medians& medians) {
  std::printf("  %-20s %8.1f files/s  %5.2f requests/file  %6.1f us CPU/file  (%.2f s)\n", what,
              kFiles / medians.seconds, medians.requests_per_file, medians.cpu_per_file * 1e6,
              medians.seconds);
}

}  // namespace

int main() {
  std::vector<Run> engine, bare, bare_read;
  for (int round = 0; round < kRounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0: engine.push_back(engine_run()); break;
        case 1: bare.push_back(bare_run(false)); break;
        default: bare_read.push_back(bare_run(true)); break;
      }
    }
  }
  const Medians engine_medians = medians_of(engine);
  const Medians bare_medians = medians_of(bare);
  const Medians bare_read_medians = medians_of(bare_read);
  std::printf("%d small files made at once; medians of %d runs, each on a fresh service\n", kFiles,
              kRounds);
  print("bare tus uploads:", bare_medians);
  print("bare, node read too:", bare_read_medians);
  const std::string engine_label =
      "engine, " + std::to_string(int(engine_medians.passes)) + " pass(es):";
  print(engine_label.c_str(), engine_medians);
  std::printf("  ratio files/s (engine/bare):       %6.2f  (aim: at least 0.8)\n",
              bare_medians.seconds / engine_medians.seconds);
  std::printf("  ratio CPU/file (engine/bare):      %6.2f\n",
              engine_medians.cpu_per_file / bare_medians.cpu_per_file);
  std::printf("  ratio requests/file (engine/bare): %6.2f\n",
              engine_medians.requests_per_file / bare_medians.requests_per_file);
  std::printf("  bound with the node read (bare with read/bare files/s): %6.2f\n",
              bare_medians.seconds / bare_read_medians.seconds);
  std::printf("  ratio files/s (engine/bare with read): %6.2f\n",
              bare_read_medians.seconds / engine_medians.seconds);
  return 0;
}
