// Compares the app's start-up with a minimal GTK + WebKitGTK program showing the same page: time
// from the start of the process to the page's load finished, and the memory (proportional set
// size) of the process and all its descendants (WebKit's web and network processes) after idling.
// Each start is a fresh process; the two kinds alternate; medians are compared.
//
//   bench_startup [runs]     (default 5; runs itself under Xvfb and a session bus)
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/app.h"
#include "platform/gtk/window.h"
#include "platform/gtk/testing/gui_session.h"

namespace {

constexpr char kPage[] =
    "<!doctype html><html><head><title>Velmora</title></head><body>"
    "<h1>Velmora</h1><p>A page of text for the start-up measurement.</p></body></html>";
constexpr auto kIdle = std::chrono::seconds(3);

using Clock = std::chrono::steady_clock;

// The process's start, taken as early as static initialisation allows.
const Clock::time_point started = Clock::now();

std::map<int, int> parents() {
  std::map<int, int> parent_of;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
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
  return 0;
}

// This process and all its descendants.
long tree_pss_kib() {
  const std::map<int, int> parent_of = parents();
  std::set<int> tree{::getpid()};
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

// Reports "<milliseconds to load> <KiB after idling>" on standard output, then quits the loop.
void loaded(std::function<void()> quit) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  struct Later {
    double ms;
    std::function<void()> quit;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, std::chrono::milliseconds(kIdle).count(),
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        std::printf("%.1f %ld\n", later->ms, tree_pss_kib());
        std::fflush(stdout);
        later->quit();
        return G_SOURCE_REMOVE;
      },
      new Later{ms, std::move(quit)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

// The minimal program: one window, one web view, the page from the same kind of scheme handler.
int baseline(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "tessel", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event,
                                                        gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) loaded([] { gtk_main_quit(); });
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tessel://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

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

std::optional<Sample> measure(const char* kind) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  FILE* out = ::popen(("BENCH_KIND=" + std::string(kind) + " '" + self + "'").c_str(), "r");
  if (!out) return std::nullopt;
  Sample sample;
  const int read = std::fscanf(out, "%lf %ld", &sample.ms, &sample.kib);
  ::pclose(out);
  if (read != 2) return std::nullopt;
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int compare(int runs) {
  std::vector<double> ms[2], kib[2];
  const char* kinds[2] = {"baseline", "ours"};
  for (int run = 0; run < runs; ++run) {
    for (int kind = 0; kind < 2; ++kind) {
      auto sample = measure(kinds[kind]);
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
  if (const char* kind = std::getenv("BENCH_KIND")) {
    return std::string(kind) == "ours" ? ours(argc, argv) : baseline(argc, argv);
  }
  if (std::getenv("VELMORA_GUI_SESSION") == nullptr) {
    return gui_testing::relaunch_in_session(argc, argv);
  }
  return compare(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
