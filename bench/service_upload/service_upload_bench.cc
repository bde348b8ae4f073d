// Sends 1,000 small files as bare tus uploads to the top of "My drive" of a fake service whose
// drive already holds about 1,000 nodes, then to one that holds about 25,000 (generated in folders
// of 1,000 files). Prints files per second of both and their ratio.
#include <cstdio>
#include <string>

#include "bench/engine_bench.h"

namespace {

using namespace engine_bench;

constexpr int kFiles = 1000;

double upload_rate(int folders) {
  const fake_service::FakeService service = fake_service::FakeService::start();
  service.control("POST", "/_fake/nodes/generate", {{"folders", folders}, {"files", 1000}});
  BareUploads bare(service, service.session()["session"]);
  bare.upload("warm.txt", "warm");
  const Steady::time_point start = Steady::now();
  for (int file = 0; file < kFiles; ++file)
    bare.upload("file-" + std::to_string(file) + ".txt", "a small file\n");
  return kFiles / seconds_since(start);
}

}  // namespace

int main() {
  const double small = upload_rate(1);
  const double large = upload_rate(25);
  std::printf("%d bare tus uploads to the top of My drive\n", kFiles);
  std::printf("  drive of ~1k nodes:   %8.1f files/s\n", small);
  std::printf("  drive of ~25k nodes:  %8.1f files/s\n", large);
  std::printf("  ratio (25k/1k):       %8.2f  (aim: about 1)\n", large / small);
  return 0;
}
