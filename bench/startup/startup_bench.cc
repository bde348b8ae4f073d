// Compares the app's start-up with a minimal GTK + WebKitGTK program showing the same page: time
// from starting the process (loading its libraries included) to the page's load finished, and the
// memory (proportional set size) of the process and all its descendants (WebKit's web and network
// processes) after idling.
// Each start is a fresh process; the two kinds alternate; medians are compared.
//
//   bench_startup [runs]     (default 5; runs itself under Xvfb and a session bus)
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/startup/report.h"
#include "platform/gtk/app.h"
#include "platform/gtk/window.h"
#include "platform/gtk/testing/gui_session.h"

namespace {

using startup_bench::kPage;
using startup_bench::loaded;

using Clock = std::chrono::steady_clock;

// The app: the framework core with its bridge, the application's own page and a window as the
// app makes it.
int ours(int, char** argv) {
  platform::Builder builder;
  builder.identifier("org.velmora.bench.p" + std::to_string(::getpid()))
      .data_folder(gui_testing::session_folder() / ("data-" + std::to_string(::getpid())))
      .pages([](std::string_view path) -> std::optional<platform::LocalPage> {
        if (path != "/index.html") return std::nullopt;
        return platform::LocalPage{kPage, "text/html"};
      })
      .setup([](platform::AppHandle& app) -> platform::Status<> {
        platform::WindowConfig config;
        config.label = "main";
        config.title = "Velmora";
        config.inner_size = {1280, 820};
        config.min_inner_size = platform::Size{720, 520};
        auto window = VM_TRY(app.create_window(config));
        auto* view = static_cast<platform::gtk::WebWindow&>(*window).web_view();
        g_signal_connect_data(view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                           if (event != WEBKIT_LOAD_FINISHED) return;
                           platform::AppHandle handle = *static_cast<platform::AppHandle*>(data);
                           loaded([handle] { handle.exit(0); });
                         }),
                         new platform::AppHandle(app), nullptr, GConnectFlags(0));
        return {};
      });
  char* args[] = {argv[0], nullptr};
  auto app = platform::gtk::App::build(std::move(builder), 1, args);
  if (!app) return 1;
  return (*app)->run();
}

struct Sample {
  double ms = 0;
  long kib = 0;
};

// Starts `command` and takes its report.
std::optional<Sample> measure(const std::string& command) {
  const Clock::time_point start = Clock::now();
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  Sample sample;
  char word[16] = {};
  const bool loaded = std::fscanf(out, "%15s", word) == 1 && std::string(word) == "loaded";
  sample.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const bool measured = loaded && std::fscanf(out, "%ld", &sample.kib) == 1;
  ::pclose(out);
  if (!measured) return std::nullopt;
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int compare(int runs) {
  std::vector<double> ms[2], kib[2];
  const char* kinds[2] = {"baseline", "ours"};
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string commands[2] = {"'" + (self.parent_path() / "bench_startup_baseline").string() + "'",
                                   "BENCH_KIND=ours '" + self.string() + "'"};
  for (int run = 0; run < runs; ++run) {
    for (int kind = 0; kind < 2; ++kind) {
      auto sample = measure(commands[kind]);
      if (!sample) {
        std::fprintf(stderr, "the %s run failed\n", kinds[kind]);
        return 1;
      }
      ms[kind].push_back(sample->ms);
      kib[kind].push_back(double(sample->kib));
    }
  }
  for (int kind = 0; kind < 2; ++kind) {
    std::printf("%-8s load finished after %7.1f ms, memory after idling %8.0f KiB (medians of %d)\n",
                kinds[kind], median(ms[kind]), median(kib[kind]), runs);
  }
  std::printf("time ratio   %.3f (aim: at most 1.2)\n", median(ms[1]) / median(ms[0]));
  std::printf("memory ratio %.3f (aim: at most 1.15)\n", median(kib[1]) / median(kib[0]));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_KIND") != nullptr) return ours(argc, argv);
  if (std::getenv("VELMORA_GUI_SESSION") == nullptr) {
    return gui_testing::relaunch_in_session(argc, argv);
  }
  return compare(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
