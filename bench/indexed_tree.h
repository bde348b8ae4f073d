// Pieces the engine benchmarks share that need no service: ending the benchmark on a failure, and
// a tree of small files under "My drive" with its index rows, as a finished pass leaves it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>

#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/state/store.h"

namespace engine_bench {

using Steady = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The value of a result, or the end of the benchmark.
template <class Result>
auto must(Result&& result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().text());
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<Result>::value_type>)
    return std::move(*result);
}

inline double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

inline std::string folder_name(int folder) {
  char name[16];
  std::snprintf(name, sizeof name, "d%04d", folder);
  return name;
}

// The ids and paths of the tree's items: folder `folder`, and its file `file`.
inline std::string indexed_tree_id(int folder) { return "f" + std::to_string(folder); }
inline std::string indexed_tree_id(int folder, int file) {
  return "n" + std::to_string(folder) + "_" + std::to_string(file);
}
inline std::string indexed_tree_path(int folder, int file) {
  return "My drive/" + folder_name(folder) + "/file-" + std::to_string(file) + ".txt";
}

// Writes `folders` folders of `files_per_folder` small files under "My drive" and their index rows,
// in one transaction.
inline void build_indexed_tree(sync_core::Mirror& mirror, int folders, int files_per_folder) {
  using sync_core::mirror::Entry;
  auto transaction = must(sync_core::store::Scope::transaction(mirror.store()), "begin");
  for (int folder = 0; folder < folders; ++folder) {
    const std::string folder_path = "My drive/" + folder_name(folder);
    std::filesystem::create_directories(mirror.abs(folder_path));
    must(mirror.index(indexed_tree_id(folder), folder_path, Entry{0, 0, true}, std::nullopt),
         "index");
    for (int file = 0; file < files_per_folder; ++file) {
      const std::string path = indexed_tree_path(folder, file);
      std::ofstream(mirror.abs(path)) << "content of " << path << '\n';
      const auto entry = must(mirror.stat(path), "stat");
      must(mirror.index(indexed_tree_id(folder, file), path, *entry, "v1"), "index");
    }
  }
  must(transaction.commit(), "commit");
}

}  // namespace engine_bench
