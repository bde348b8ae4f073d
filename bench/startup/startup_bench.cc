// Compares the app's start-up with a minimal GTK + WebKitGTK program showing the same page: time
// from starting the process (loading its libraries included) to the page's load finished, and the
// memory (proportional set size) of the process and all its descendants (WebKit's web and network
// processes) after idling.
// Two pairs are measured: the framework layer showing the application's own page against the bare
// program showing it from a scheme handler, and the whole application showing the fake service's
// web app (over TLS from loopback) against the bare program showing that same address.
// Each start is a fresh process; the kinds alternate; medians are compared.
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
#include "platform/fake/plugins.h"
#include "platform/gtk/app.h"
#include "platform/gtk/services.h"
#include "platform/gtk/testing/gui_session.h"
#include "platform/gtk/window.h"
#include "src/data_dir.h"
#include "src/lib.h"
#include "testing/fake_service/harness.h"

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
                                platform::AppHandle handle =
                                    *static_cast<platform::AppHandle*>(data);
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

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The whole application as the program assembles it, showing the web app at BENCH_ORIGIN, whose
// certificate is in the file BENCH_CERT and its authority in BENCH_CA.
int whole_app(int, char** argv) {
  const std::string origin = env_or_empty("BENCH_ORIGIN");
  const std::string domain = origin.substr(origin.find("//") + 2);
  auto context =
      std::make_shared<config::AppContext>(config::build_context(config::embedded_pages()));
  context->authority = platform::CommandAuthority(
      config::make_manifests(), config::make_grant_table(domain, "velmora." + domain));
  auto ca = platform::read_small_file(env_or_empty("BENCH_CA"), 1 << 20);
  auto certificate = platform::read_small_file(env_or_empty("BENCH_CERT"), 1 << 20);
  if (!ca || !certificate) return 1;

  velmora::Services services;
  services.data_dir = data_dir(context->config.identifier, platform::process_env());
  services.web_app_url = origin + "/";
  services.notifier = platform::gtk::make_notifier("Velmora");
  services.opener = platform::gtk::make_opener();
  services.autostart = std::make_shared<platform::fake::FakeAutostart>();
  platform::UpdaterConfig updater;
  updater.endpoints = {origin + "/desktop/latest.json"};
  updater.current_version = context->package.version;
  updater.staging_folder = services.data_dir / "updates";
  services.updater =
      std::make_shared<platform::Updater>(updater, platform::gtk::make_update_fetch(*ca));
  services.tray = platform::gtk::make_tray(services.data_dir / "tray-icons");
  services.secrets = platform::gtk::make_secret_store(context->config.identifier);
  char* args[] = {argv[0], nullptr};
  auto app = platform::gtk::App::build(
      velmora::assemble(context, std::move(services), velmora::drive_kit(*ca)), 1, args);
  if (!app) return 1;
  if (!(*app)->allow_tls_certificate(*certificate, "localhost")) return 1;
  return (*app)->run([](platform::AppHandle& handle, const platform::RunEvent& event) {
    velmora::on_run_event(handle, event);
    if (event.kind != platform::RunEvent::Kind::Ready) return;
    auto* window = dynamic_cast<platform::gtk::WebWindow*>(handle.window("main").get());
    if (window == nullptr) return handle.exit(1);
    g_signal_connect_data(window->web_view(), "load-changed",
                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent load, gpointer data) {
                            if (load != WEBKIT_LOAD_FINISHED) return;
                            platform::AppHandle running = *static_cast<platform::AppHandle*>(data);
                            loaded([running] { running.exit(0); });
                          }),
                          new platform::AppHandle(handle), nullptr, GConnectFlags(0));
  });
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

// Measures each command `runs` times, the commands alternating; false when a run fails.
bool measure_all(const std::vector<std::string>& commands, int runs,
                 std::vector<std::vector<double>>& ms, std::vector<std::vector<double>>& kib) {
  ms.assign(commands.size(), {});
  kib.assign(commands.size(), {});
  for (int run = 0; run < runs; ++run) {
    for (std::size_t kind = 0; kind < commands.size(); ++kind) {
      auto sample = measure(commands[kind]);
      if (!sample) {
        std::fprintf(stderr, "the run of %s failed\n", commands[kind].c_str());
        return false;
      }
      ms[kind].push_back(sample->ms);
      kib[kind].push_back(double(sample->kib));
    }
  }
  return true;
}

void print_pair(const char* title, const char* names[2], const std::vector<double> ms[2],
                const std::vector<double> kib[2], int runs) {
  std::printf("%s\n", title);
  for (int kind = 0; kind < 2; ++kind) {
    std::printf(
        "  %-9s load finished after %7.1f ms, memory after idling %8.0f KiB (medians of %d)\n",
        names[kind], median(ms[kind]), median(kib[kind]), runs);
  }
  std::printf("  time ratio   %.3f (aim: at most 1.2)\n", median(ms[1]) / median(ms[0]));
  std::printf("  memory ratio %.3f (aim: at most 1.15)\n", median(kib[1]) / median(kib[0]));
}

int compare(int runs) {
  fake_service::FakeService service = fake_service::FakeService::start();
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string baseline = "'" + (self.parent_path() / "bench_startup_baseline").string() + "'";
  const std::string cert = service.dir() + "/cert.pem";
  const std::vector<std::string> commands = {
      baseline,
      "BENCH_KIND=ours '" + self.string() + "'",
      baseline + " '" + service.origin() + "/' '" + cert + "'",
      "BENCH_KIND=app BENCH_ORIGIN='" + service.origin() + "' BENCH_CERT='" + cert +
          "' BENCH_CA='" + service.ca_path() + "' '" + self.string() + "'",
  };
  std::vector<std::vector<double>> ms, kib;
  if (!measure_all(commands, runs, ms, kib)) return 1;
  const char* layer[2] = {"baseline", "framework"};
  const std::vector<double> layer_ms[2] = {ms[0], ms[1]}, layer_kib[2] = {kib[0], kib[1]};
  print_pair("The framework layer, the application's own page:", layer, layer_ms, layer_kib, runs);
  const char* whole[2] = {"baseline", "app"};
  const std::vector<double> app_ms[2] = {ms[2], ms[3]}, app_kib[2] = {kib[2], kib[3]};
  print_pair("The whole application, the web app from the fake service:", whole, app_ms, app_kib,
             runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* kind = std::getenv("BENCH_KIND")) {
    return std::string(kind) == "app" ? whole_app(argc, argv) : ours(argc, argv);
  }
  if (std::getenv("VELMORA_GUI_SESSION") == nullptr) {
    return gui_testing::relaunch_in_session(argc, argv);
  }
  return compare(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
}
