/*
 * Reports a program's finished load and its later memory use on standard output. A load prints its
 * line at once and arms a timer; when that fires, the process tree is rebuilt from /proc, its
 * shares are summed and printed, and the quit callback runs last. The page handler stands apart
 * and answers from a constant.
 */
#include "bench/startup/report.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace startup_bench {

namespace {

std::map<int, int> parents() {
  std::map<int, int> parent_of;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold spaces or ')' itself, so parsing starts after the
    // last one: "12 (a) b) S 7" yields parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    parent_of[pid] = parent;
  }
  if (proc) ::closedir(proc);
  return parent_of;
}

long pss_kib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
    rollup.ignore(1 << 12, '\n');
  }
  // A process that has ended or cannot be read adds nothing to the sum.
  return 0;
}

}  // namespace

long tree_pss_kib() {
  const std::map<int, int> parent_of = parents();
  std::set<int> tree{::getpid()};
  // A child can have a lower pid than its parent, so passes repeat until one adds nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parent_of) {
      if (tree.contains(parent) && tree.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  for (int pid : tree) total += pss_kib(pid);
  return total;
}

void loaded(std::function<void()> quit) {
  std::printf("loaded\n");
  std::fflush(stdout);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, std::chrono::milliseconds(kIdle).count(),
      [](gpointer data) -> gboolean {
        std::printf("%ld\n", tree_pss_kib());
        std::fflush(stdout);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(quit)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  // The length leaves out the literal's closing null.
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

}  // namespace startup_bench
