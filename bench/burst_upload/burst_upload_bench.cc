// Makes 2,000 small files at once at the top of "My drive" of a fresh workspace and runs passes
// until every one is in Drive, through the real Http over TLS to the fake service; then sends the
// same 2,000 contents as bare tus uploads (creation and one PATCH each, one reused connection) to
// the same service. Prints files per second and requests per file of both, and their ratios.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/engine_bench.h"

namespace {

using namespace engine_bench;

constexpr int kFiles = 2000;

std::string name_of(int file) {
  char name[32];
  std::snprintf(name, sizeof name, "file-%04d.txt", file);
  return name;
}

std::string content_of(int file) { return "a small file, number " + std::to_string(file) + "\n"; }

}  // namespace

int main() {
  const fake_service::FakeService service = fake_service::FakeService::start();
  const nlohmann::json credentials = service.session();
  const std::string session = credentials["session"];
  const std::filesystem::path dir = temporary_folder("velmora-burst-bench");
  // The files are a minute old when the pass looks at them: settled.
  base::ManualClock clock(std::chrono::system_clock::now() + std::chrono::minutes(1));
  Mirror mirror = open_workspace(dir, service, session, credentials["user_id"], clock);
  run_pass(mirror);  // the feed's first anchor

  for (int file = 0; file < kFiles; ++file)
    std::ofstream(mirror.abs("My drive/" + name_of(file)), std::ios::binary) << content_of(file);
  service.clear_log();
  const Steady::time_point engine_start = Steady::now();
  int passes = 0;
  do {
    run_pass(mirror);
    ++passes;
  } while (pending(mirror) > 0 && passes < 20);
  const double engine_seconds = seconds_since(engine_start);
  const std::size_t engine_requests = service.log().size();
  if (pending(mirror) > 0) die("files still queued after 20 passes");

  BareUploads bare(service, session);
  bare.upload("warm.txt", "warm");
  service.clear_log();
  const Steady::time_point bare_start = Steady::now();
  for (int file = 0; file < kFiles; ++file) bare.upload("bare-" + name_of(file), content_of(file));
  const double bare_seconds = seconds_since(bare_start);
  const std::size_t bare_requests = service.log().size();

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("%d small files made at once\n", kFiles);
  std::printf("  bare tus uploads:   %8.1f files/s  %5.2f requests/file  (%.2f s)\n",
              kFiles / bare_seconds, double(bare_requests) / kFiles, bare_seconds);
  std::printf("  engine, %d pass%s:  %8.1f files/s  %5.2f requests/file  (%.2f s)\n", passes,
              passes == 1 ? "  " : "es", kFiles / engine_seconds, double(engine_requests) / kFiles,
              engine_seconds);
  std::printf("  ratio files/s (engine/bare):      %6.2f  (aim: at least 0.5)\n",
              bare_seconds / engine_seconds);
  std::printf("  ratio requests/file (engine/bare): %5.2f\n",
              double(engine_requests) / double(bare_requests));
  return 0;
}
