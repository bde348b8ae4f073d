// The engine's randomized model test. Several simulated computers, each with its own workspace
// folder, "sync.db" and engine, share one in-memory Drive; random runs of local edits (saves,
// folders, moves, renames, deletes, case-only and Unicode-normalisation renames, renames and moves
// straight inside "Shared with me" as editor and as viewer), edits made in Drive by another
// computer, lost access, service faults of every error kind, cut transfers,
// forgotten uploads, expired anchors, file-system faults and engines that die mid-pass and are
// rebuilt from "sync.db" are followed by a quiet time in which every computer restarts and passes
// run until nothing changes. Then:
// - every computer's synced top folders equal Drive's roots, item for item and byte for byte;
// - every content a user saved still exists in Drive (its trash included), as a conflict copy or in
//   "Not in Drive", unless a user deleted or replaced it on a computer whose copy held exactly it;
// - nothing outside the workspace folders changed;
// - an item renamed straight inside "Shared with me", or moved there out of its shared folder,
//   never left Drive: it took the new name where an editor gave it to an item shown there, and
//   kept Drive's name otherwise;
// - in the "hostile" mix also: the engine never opened a special file; a file that another
//   computer added while a folder was deleted, and what Drive held when a computer lost its
//   "My drive", stay in Drive outside its trash unless a user removed them; a lost "sync.db"
//   doubles no file into a conflict copy of the same content; a folder deleted while it goes up
//   is not made again, on disk or in Drive (nor anything inside it while rm -rf removes it); a
//   file being written holds back only the deletes it may be the other half of.
// A failing run prints its seed and the shortest list of operations found that still fails.
//
// Environment:
//   VELMORA_MODEL_OPS      operations in total over all shards (default 100000)
//   VELMORA_MODEL_TIMED_OPS  operations of each kind timed against the engine (default 15000),
//                          run as tests of their own, each in the "full" mix with its own word
//                          below, and as many again with all of them drawn together;
//                          VELMORA_MODEL_MIX does not change them
//   VELMORA_MODEL_LENGTH   operations per run (default 150)
//   VELMORA_MODEL_SEED     the first seed (default 1); a run's seed is printed when it fails, and
//                          VELMORA_MODEL_SEED=<seed> VELMORA_MODEL_OPS=<length> runs it again alone
//   VELMORA_MODEL_SHRINK_SECONDS  how long the shrinker may look for a shorter list (default 120)
//   VELMORA_MODEL_MIX      which operations runs draw from: "full" (every kind above, two or three
//                          computers), or any of the words "one" (one computer), "local" (no
//                          edits made elsewhere), "calm" (no service or disk faults), "steady"
//                          (no crashes or restarts), "plain" (no names that differ only in case
//                          or Unicode normalisation). The default is "full hostile"; the words make
//                          a failing run simpler to follow. The word "hostile" adds operations
//                          timed against the engine's own steps: a folder deleted while another
//                          computer adds a file into it, a save right before the engine replaces
//                          or removes the file, a file saved again (shorter or longer) or failing
//                          a read while it goes up, FIFOs in the workspace, a deleted "My drive",
//                          a lost "sync.db", a new folder deleted while it goes up (or while the
//                          feed's echo of it is placed) and one file written over and over while
//                          something else is deleted; "full" alone leaves them out. Each also
//                          has a word of its own: "folderrace", "saverace", "readrace", "fifo",
//                          "topdelete", "dblost", "goingup", "busywrite" (a seed draws the same
//                          list either way, less the kinds left out).
//   VELMORA_MODEL_SURVEY   report every failing seed without shrinking
// For example, a long run: VELMORA_MODEL_OPS=5000000 ctest --test-dir build -L slow -j2
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/engine/model/world.h"

namespace sync_core::model {
namespace {

constexpr int kShards = 4;
constexpr const char* kDefaultMix = "full hostile";

std::uint64_t from_environment(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return otherwise;
  return std::strtoull(value, nullptr, 10);
}

// The kind of a violation: its text up to the first ":" with the computer's number left out, so
// that shrinking keeps to the fault it started with.
std::string kind_of(const std::string& failure) {
  std::string kind = failure.substr(0, failure.find(':'));
  for (char& letter : kind)
    if (letter >= '0' && letter <= '9') letter = '#';
  return kind;
}

// Drops operations while the run still fails the same way (delta debugging), within `budget`.
std::vector<Op> shrink(std::uint64_t seed, std::vector<Op> ops, const Limits& limits,
                       const std::string& kind, std::chrono::seconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::size_t parts = 2;
  while (ops.size() >= 2 && std::chrono::steady_clock::now() < deadline) {
    const std::size_t chunk = (ops.size() + parts - 1) / parts;
    bool reduced = false;
    for (std::size_t start = 0; start < ops.size(); start += chunk) {
      std::vector<Op> rest(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
      rest.insert(rest.end(),
                  ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), start + chunk)),
                  ops.end());
      if (auto failure = run(seed, rest, limits); failure && kind_of(*failure) == kind) {
        ops = std::move(rest);
        parts = std::max<std::size_t>(parts - 1, 2);
        reduced = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!reduced) {
      if (parts >= ops.size()) break;
      parts = std::min(ops.size(), parts * 2);
    }
  }
  return ops;
}

// The operations a run draws from: "full", or any of the words "one" (one computer), "local" (no
// edits made elsewhere), "calm" (no service or disk faults), "steady" (no crashes or restarts),
// "plain" (no case or normalisation twins) and "hostile" (operations timed against the engine).
std::string_view mix_of() {
  const char* mix = std::getenv("VELMORA_MODEL_MIX");
  return mix != nullptr && *mix != '\0' ? mix : kDefaultMix;
}

// The operations timed against the engine that the mix asks for: all of them for "hostile", or
// those named, each by its own word.
std::uint8_t hostile_kinds(std::string_view mix) {
  if (mix.find("hostile") != std::string_view::npos) return 0xFF;
  const char* const kWords[] = {"folderrace", "saverace", "readrace", "fifo",
                                "topdelete",  "dblost",   "goingup",  "busywrite"};
  std::uint8_t kinds = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (mix.find(kWords[bit]) != std::string_view::npos) kinds |= std::uint8_t(1u << bit);
  return kinds;
}

// Runs the runs of `shard` among `total` operations drawn from `mix`, from the first seed on;
// a failing run fails the test with its seed and the shortest list found.
void check_runs(std::string_view mix, std::uint64_t total, int shard, int shards) {
  Limits limits;
  const int length = static_cast<int>(
      std::max<std::uint64_t>(1, std::min(total, from_environment("VELMORA_MODEL_LENGTH", 150))));
  const std::uint64_t first = from_environment("VELMORA_MODEL_SEED", 1);
  const std::uint64_t runs =
      (total + static_cast<std::uint64_t>(length) - 1) / static_cast<std::uint64_t>(length);
  for (std::uint64_t run_index = static_cast<std::uint64_t>(shard); run_index < runs;
       run_index += static_cast<std::uint64_t>(shards)) {
    const std::uint64_t seed = first + run_index;
    Limits these = limits;
    if (these.computers > 1) these.computers = 2 + static_cast<int>(seed % 2);
    if (mix.find("one") != std::string_view::npos) these.computers = 1;
    if (mix.find("local") != std::string_view::npos) these.remote_edits = false;
    if (mix.find("calm") != std::string_view::npos) these.faults = false;
    if (mix.find("steady") != std::string_view::npos) these.crashes = false;
    if (mix.find("plain") != std::string_view::npos) these.name_twins = false;
    these.hostile = hostile_kinds(mix);
    const std::vector<Op> ops = generate(seed, length, these);
    const auto failure = run(seed, ops, these);
    if (!failure) continue;
    if (std::getenv("VELMORA_MODEL_SURVEY")) {
      ADD_FAILURE() << "seed " << seed << ": " << *failure;
      continue;
    }
    const auto shorter =
        shrink(seed, ops, these, kind_of(*failure),
               std::chrono::seconds(from_environment("VELMORA_MODEL_SHRINK_SECONDS", 120)));
    std::string listing;
    for (const Op& op : shorter) listing += "\n  " + op.describe();
    const auto again = run(seed, shorter, these, true);
    FAIL() << "seed " << seed << " (" << these.computers << " computers, mix \"" << mix
           << "\"): " << *failure << "\nshortest failing list (" << shorter.size() << " of "
           << ops.size()
           << " operations), failing with: " << again.value_or("(passed when run again)")
           << listing;
  }
}

class ModelTest : public ::testing::TestWithParam<int> {};

TEST_P(ModelTest, ComputersAgreeWithDriveAndNothingSavedIsLost) {
  check_runs(mix_of(), from_environment("VELMORA_MODEL_OPS", 100000), GetParam(), kShards);
}

INSTANTIATE_TEST_SUITE_P(Shards, ModelTest, ::testing::Range(0, kShards));

// Each kind of operation timed against the engine's own steps, on its own beside the full mix,
// then all of them drawn together: VELMORA_MODEL_TIMED_OPS operations each (default 15000).
class TimedModelTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TimedModelTest, ComputersAgreeWithDriveAndNothingSavedIsLost) {
  const std::string mix = std::string("full ") + GetParam();
  check_runs(mix, from_environment("VELMORA_MODEL_TIMED_OPS", 15000), 0, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimedModelTest,
                         ::testing::Values("folderrace", "saverace", "readrace", "fifo",
                                           "topdelete", "dblost", "goingup", "busywrite",
                                           "hostile"));

}  // namespace
}  // namespace sync_core::model
