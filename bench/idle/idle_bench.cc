// Idles the application's Drive side without a window — the headless platform double with the
// product's runner kit (real sessions, engine, folder watcher and change listener) — against the
// fake service, in two child processes of this program: one with a connected workspace of 100,000
// files (1,000 folders of 100) once its first download has finished, and, as the baseline, the
// same program with no workspace. Each measures its whole process over the same idle time:
// wake-ups (context switches of all its threads, getrusage), CPU time (getrusage) and memory
// (VmRSS, VmHWM). The fake service runs as a process of its own, so its threads are not counted.
//
//   idle_bench [--seconds=60] [--folders=1000] [--files=100] [--settle=5] [--ready-minutes=30]
//
// --files is per folder. --settle: seconds left to pass after the first pass that follows the
// first download, before the idle time starts. Prints the figures of both and their ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/drive/drive.h"
#include "src/drive/runner.h"
#include "src/testing/test_app.h"
#include "testing/fake_service/harness.h"

// Handed to posix_spawn, so the children run with the parent's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

// Being noreturn, it may end a function that has a value to return. The exit code 1 is also how a
// child tells run_child that it failed; the message goes to stderr because a child's stdout
// carries its figures.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "idle_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Options: "--name=value" flags.

struct Options {
  double seconds = 60;
  long folders = 1000;
  long files = 100;  // per folder
  double settle = 5;
  double ready_minutes = 30;
  std::string child;  // "baseline" or "workspace" in a child process
  std::string origin;
  std::string ca;  // the fake service's CA file
};

// Serves the parent and the children alike: --child, --origin and --ca are what run_child adds for
// a child. A later flag overrides an earlier one of the same name.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string::npos) die("unknown argument " + arg);
    // For --folders=10 the equals sign is at 9, so the name is the 7 characters after the dashes
    // and the value is "10".
    const std::string name = arg.substr(2, equals - 2);
    const std::string value = arg.substr(equals + 1);
    try {
      if (name == "seconds")
        options.seconds = std::stod(value);
      else if (name == "folders")
        options.folders = std::stol(value);
      else if (name == "files")
        options.files = std::stol(value);
      else if (name == "settle")
        options.settle = std::stod(value);
      else if (name == "ready-minutes")
        options.ready_minutes = std::stod(value);
      else if (name == "child")
        options.child = value;
      else if (name == "origin")
        options.origin = value;
      else if (name == "ca")
        options.ca = value;
      else
        die("unknown option --" + name);
    } catch (const std::exception&) {
      // Reached when stod or stol throws, on text that is no number or one out of range. The die
      // for an unknown option exits without throwing, so it does not end up here.
      die("--" + name + " needs a number");
    }
  }
  if (options.seconds <= 0 || options.folders < 1 || options.files < 1 || options.settle < 0)
    die("--seconds, --folders and --files must be positive, --settle not negative");
  return options;
}

// ---------------------------------------------------------------------------------------------
// The process's figures.

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A file that cannot be opened gives an empty string. That matters for /proc/self/task, where a
// thread can end between the listing and the read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after `key` in a /proc status text; -1 when absent.
long status_field(const std::string& status, const std::string& key) {
  // The newline in front ties the key to the start of a line. Without it, voluntary_ctxt_switches
  // would also be found inside nonvoluntary_ctxt_switches. The text's very first line can
  // therefore not be looked up.
  const std::size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  // Skips the newline, the key and the colon (key.size() + 2). strtol then passes over the white
  // space and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// Switches since the thread began, not since the last snapshot.
struct ThreadCount {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
};

// The CPU times and switches are running totals, so a period's figures are the difference of two
// snapshots. The two memory values are readings and are used as they stand.
struct Snapshot {
  double user = 0;  // CPU seconds of every thread, ended ones included
  double system = 0;
  long voluntary = 0;  // context switches of every thread, ended ones included
  long involuntary = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
  std::map<pid_t, ThreadCount> threads;  // the living threads
};

double seconds_of(const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; }

// Combines two sources: getrusage for the totals of the process, and /proc for memory and for the
// threads one by one.
Snapshot snapshot() {
  Snapshot taken;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  taken.user = seconds_of(usage.ru_utime);
  taken.system = seconds_of(usage.ru_stime);
  // This total keeps the switches of threads that have ended, while the loop below sees only
  // living ones. print shows the gap between the two as its own line.
  taken.voluntary = usage.ru_nvcsw;
  taken.involuntary = usage.ru_nivcsw;
  const std::string status = read_file("/proc/self/status");
  taken.rss_kib = status_field(status, "VmRSS");
  taken.hwm_kib = status_field(status, "VmHWM");
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    const std::string text = read_file(task.path() / "status");
    std::string name = read_file(task.path() / "comm");
    // The kernel ends comm with a newline, which would break the printed table.
    if (name.ends_with('\n')) name.pop_back();
    // Each entry's directory is named after the thread's kernel id, the same id that
    // Counters::role stores, so names and roles can be matched later.
    taken.threads[std::stoi(task.path().filename())] = {
        name, status_field(text, "voluntary_ctxt_switches"),
        status_field(text, "nonvoluntary_ctxt_switches")};
  }
  return taken;
}

// ---------------------------------------------------------------------------------------------
// The child: the program idling, with counters around the product's kit.

// What the runner did, counted by the wrappers around the kit; and which thread is whose.
struct Counters {
  // The counts are atomic because the wrappers raise them on whichever thread calls them while the
  // main thread reads them. They start with the program, so the child subtracts the values from
  // before the idle time.
  std::atomic<int> passes{0};  // passes finished
  std::atomic<int> watcher_wakes{0};
  std::atomic<int> listener_wakes{0};
  std::atomic<bool> watching{false};
  std::mutex lock;
  std::map<pid_t, std::string> roles;  // guarded by lock

  // Labels the calling thread. emplace keeps an existing entry, so the first role given to a
  // thread stays, and calling this at every wake-up changes nothing after the first time.
  void role(const char* name) {
    const std::lock_guard held(lock);
    roles.emplace(thread_id(), name);
  }
};

// The product's engine, counting its passes.
class CountedEngine final : public drive_runner::Engine {
 public:
  // Takes over the real engine but only refers to the counters, which must outlive it.
  CountedEngine(std::unique_ptr<drive_runner::Engine> inner, Counters& counters)
      : inner_(std::move(inner)), counters_(counters) {}
  sync_core::Result<bool> needs_start() override { return inner_->needs_start(); }
  sync_core::Result<drive_runner::Report> start() override { return inner_->start(); }
  sync_core::Result<drive_runner::Report> round_inner(std::string_view when) override {
    // Counted after the inner call returns, so a pass still running is not included, while one
    // that failed is. start() is passed through uncounted: a count of 1 means a pass of this kind
    // has finished, not just the first download.
    auto outcome = inner_->round_inner(when);
    ++counters_.passes;
    return outcome;
  }
  void settle_shared() override { inner_->settle_shared(); }
  sync_core::Result<std::vector<std::string>> not_in_drive() override {
    return inner_->not_in_drive();
  }
  void set_session(std::string token) override { inner_->set_session(std::move(token)); }

 private:
  std::unique_ptr<drive_runner::Engine> inner_;
  Counters& counters_;
};

// The product's kit, its engine, watcher and listener wrapped to count.
void count_through(drive_runner::Kit& kit, Counters& counters) {
  // The capture copies the present function before the member is replaced, so the wrapper calls
  // the product's version and not itself. The same holds for watch and listen below.
  kit.make_engine = [inner = kit.make_engine, &counters](drive_runner::EngineKit engine_kit)
      -> sync_core::Result<std::unique_ptr<drive_runner::Engine>> {
    // The engine is made on the thread that asks for it, and that thread gets the runner's label.
    counters.role("runner");
    auto made = inner(std::move(engine_kit));
    // A failure goes back as it is; there is no engine to wrap.
    if (!made) return made;
    return std::unique_ptr<drive_runner::Engine>(new CountedEngine(std::move(*made), counters));
  };
  kit.watch = [inner = kit.watch, &counters](const fs::path& folder, std::function<void()> wake,
                                             std::function<void()> missed) {
    // The wake-up is counted before it is passed on, so a pass it sets off cannot show up ahead of
    // its cause. The callback for missed changes is handed over uncounted.
    auto running = inner(
        folder,
        [wake, &counters] {
          counters.role("watcher (debounce)");
          ++counters.watcher_wakes;
          wake();
        },
        std::move(missed));
    // A null result means no watcher is running; print then reports that the runner polls.
    counters.watching = running != nullptr;
    return running;
  };
  kit.listen = [inner = kit.listen, &counters](
                   const std::string& base, std::shared_ptr<sync_core::listen::SessionToken> token,
                   std::function<void()> wake) {
    // The label is set when the listener first wakes the runner. Until then its thread appears in
    // the table under its own kernel name.
    return inner(base, std::move(token), [wake, &counters] {
      counters.role("listener");
      ++counters.listener_wakes;
      wake();
    });
  };
}

// Runs the double's main loop (the posted tasks) until `done`, looking every 50 ms; false when
// `most` passed first.
bool wait_until(platform::fake::App& app, const std::function<bool()>& done,
                std::chrono::duration<double> most) {
  // The limit is a count of seconds in floating point, which does not convert by itself to the
  // clock's own duration.
  const Steady::time_point deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(most);
  for (;;) {
    // Posted tasks run before `done` looks, so it sees their effects. As `done` is asked before
    // the deadline is checked, it gets at least one look even with a limit of zero.
    app.run_pending();
    if (done()) return true;
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A child holds the service's origin and CA file rather than the FakeService object, so it asks
// over HTTP itself. The parse reports bad JSON as a discarded value instead of throwing, and that
// ends the child just like a status other than 200.
json control(const Options& options, const std::string& ca_pem, std::string_view method,
             const std::string& path) {
  const fake_service::Reply reply =
      fake_service::fetch(method, options.origin + path, ca_pem, "{}");
  json answer = json::parse(reply.body, nullptr, false);
  if (reply.status != 200 || answer.is_discarded())
    die(path + " answered " + std::to_string(reply.status));
  return answer;
}

// Connects the workspace as a finished sign-in leaves it (listed, its refresh token kept), starts
// the runners and waits for the first download and the pass after it. Returns the seconds it took.
double connect_and_download(const Options& options, const std::string& ca_pem,
                            drive_testing::TestApp& test, const Counters& counters) {
  const json credentials = control(options, ca_pem, "POST", "/_fake/session");
  if (!drive::add(test.data(), options.origin)) die("the workspace could not be listed");
  if (!drive::safe_store::set(*test.secrets, options.origin,
                              credentials["refresh_token"].get<std::string>()))
    die("the refresh token could not be kept");
  // Taken after the session and the token are in place, so the reported seconds cover the runners'
  // work and not the sign-in.
  const Steady::time_point start = Steady::now();
  drive_runner::start_all(test.handle(), test.data(), test.status);
  Steady::time_point said = start;
  const bool ready = wait_until(
      *test.app,
      [&] {
        const std::string text = test.status->get().text;
        // Tells the progress about every 15 s, on stderr, as stdout must carry nothing after the
        // figures.
        if (seconds_since(said) >= 15) {
          said = Steady::now();
          std::fprintf(stderr, "  %.0f s: %s\n", seconds_since(start), text.c_str());
        }
        // The status text alone is not enough: a pass must have finished, and the service must
        // count at least one open socket, so that connecting the listener does not fall into the
        // idle time. The request to the service stands last because && then sends it only once the
        // two local checks hold, not every 50 ms of the download.
        return counters.passes >= 1 && text.starts_with("Drive is up to date") &&
               control(options, ca_pem, "GET", "/_fake/ws/count")["open"].get<int>() >= 1;
      },
      std::chrono::duration<double>(options.ready_minutes * 60));
  if (!ready) die("the first download did not finish: " + test.status->get().text);
  return seconds_since(start);
}

// Turns the two snapshots into switches per thread over the idle time. It goes by the threads of
// the second one, so a thread that ended in between has no entry.
json thread_figures(const Snapshot& before, const Snapshot& after, Counters& counters) {
  const std::lock_guard held(counters.lock);
  json threads = json::array();
  for (const auto& [id, now] : after.threads) {
    const auto was = before.threads.find(id);
    // A thread missing from the first snapshot started during the idle time, so all its switches
    // belong to it and the old count is zero.
    const ThreadCount old = was == before.threads.end() ? ThreadCount{} : was->second;
    // On Linux the main thread's id equals the process id. A role from the counters wins over both
    // this and the kernel's name.
    std::string role = id == ::getpid() ? "main" : now.name;
    if (const auto known = counters.roles.find(id); known != counters.roles.end())
      role = known->second;
    threads.push_back({{"id", id},
                       {"role", role},
                       {"voluntary", now.voluntary - old.voluntary},
                       {"involuntary", now.involuntary - old.involuntary}});
  }
  return threads;
}

// Lets the program settle, measures one idle stretch, prints the figures as one line of JSON and
// ends the process without returning to main.
int child(const Options& options) {
  const std::string ca_pem = read_file(options.ca);
  Counters counters;
  auto kit = std::make_shared<drive_runner::Kit>();
  json figures;
  {
    // The kit is still empty here: building the product's kit takes the app's handle, so the app
    // comes first and the shared object is filled afterwards.
    drive_testing::TestApp test(kit);
    *kit = drive_runner::product_kit(test.handle(), sync_core::http::Tls{ca_pem});
    // Must come before start_all, as an engine, watcher or listener made from the unwrapped kit
    // would go uncounted.
    count_through(*kit, counters);
    counters.role("main");
    const bool workspace = options.child == "workspace";
    if (workspace) {
      figures["download_seconds"] = connect_and_download(options, ca_pem, test, counters);
    } else {
      // The baseline starts the runners through the same call with no workspace added, so the two
      // children differ in the workspace alone.
      drive_runner::start_all(test.handle(), test.data(), test.status);
    }
    // The condition is false throughout, so this runs the main loop for the whole settling time;
    // its result carries no news.
    wait_until(
        *test.app, [] { return false; }, std::chrono::duration<double>(options.settle));
    // Values from before the idle time, to be subtracted below.
    const int passes = counters.passes;
    const int watcher_wakes = counters.watcher_wakes;
    const int listener_wakes = counters.listener_wakes;

    // The main thread stands for the window's event loop, which sleeps while nothing is posted;
    // what was posted meanwhile is counted and run afterwards.
    const Snapshot before = snapshot();
    // One long sleep instead of wait_until, whose look every 50 ms would add about 20 wake-ups per
    // second to the very figure being measured.
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
    const Snapshot after = snapshot();
    figures["posted_while_idle"] = test.app->run_pending();

    figures["seconds"] = options.seconds;
    figures["voluntary"] = after.voluntary - before.voluntary;
    figures["involuntary"] = after.involuntary - before.involuntary;
    figures["user"] = after.user - before.user;
    figures["system"] = after.system - before.system;
    // Memory is taken at the end of the idle time. The high-water mark covers the life of the
    // process, so in the workspace child it includes the first download.
    figures["rss_kib"] = after.rss_kib;
    figures["hwm_kib"] = after.hwm_kib;
    figures["threads"] = thread_figures(before, after, counters);
    figures["passes"] = counters.passes - passes;
    figures["watcher_wakes"] = counters.watcher_wakes - watcher_wakes;
    figures["listener_wakes"] = counters.listener_wakes - listener_wakes;
    figures["watching"] = counters.watching.load();
    figures["status"] = test.status->get().text;

    if (workspace) {
      // The stop is only a request. The wait goes on running posted tasks until the runner is
      // gone, for at most 60 s.
      drive_runner::stop(options.origin);
      if (!wait_until(
              *test.app, [&] { return !drive_runner::running(options.origin); },
              std::chrono::seconds(60)))
        die("the runner did not stop");
    }
  }
  // dump() without an indent writes no line breaks, which keeps the figures on the single last
  // line that run_child looks for.
  std::printf("%s\n", figures.dump().c_str());
  // _Exit does not flush stdio, and stdout is a pipe here, so without this the figures would be
  // lost.
  std::fflush(stdout);
  // A stopped change listener ends on its own within its read time-out and is never joined: the
  // process ends without running the destructors of what it might still use.
  std::_Exit(0);
}

// ---------------------------------------------------------------------------------------------
// The parent: the fake service, the two children, the table.

std::string self_program() {
  // The link names the running program whatever argv[0] or the working directory is.
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) die("cannot find this program: " + error.message());
  return self.string();
}

// Runs this program as a child in `mode`; its figures (the last line it prints).
json run_child(const std::string& mode, const fake_service::FakeService& service,
               const Options& options) {
  // The numbers travel as text, 60 as "60.000000", and parse reads them back. Folders and files
  // are left out because a child takes the drive as the service holds it.
  std::vector<std::string> args = {self_program(),
                                   "--child=" + mode,
                                   "--origin=" + service.origin(),
                                   "--ca=" + service.ca_path(),
                                   "--seconds=" + std::to_string(options.seconds),
                                   "--settle=" + std::to_string(options.settle),
                                   "--ready-minutes=" + std::to_string(options.ready_minutes)};
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn. The
  // null pointer after them marks the end of the list.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int output[2];
  // Close-on-exec keeps both pipe ends from leaking into the child. The copy that dup2 makes as
  // its stdout does not carry the flag and stays open.
  if (::pipe2(output, O_CLOEXEC) != 0) die("a pipe for a child");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (spawned != 0) die("cannot start a child");
  std::string text;
  char buffer[4096];
  // Reads until the end of the stream, which comes once no process holds the write end; that is
  // why the parent closes its own copy first. An interrupted read is tried again.
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  // The child is waited for after its output has been read: waiting first could hang both if the
  // output filled the pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has not exited in this sense and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the " + mode + " child failed");
  while (text.ends_with('\n')) text.pop_back();
  // Earlier lines on stdout are allowed: of "note\n{...}" only the part after the last newline is
  // parsed. With no newline the whole text is taken.
  const std::size_t line = text.rfind('\n');
  const json figures =
      json::parse(line == std::string::npos ? text : text.substr(line + 1), nullptr, false);
  // Also catches text that is not JSON, since a discarded value is not an object.
  if (!figures.is_object()) die("the " + mode + " child printed no figures");
  return figures;
}

double per_second(const json& figures, const char* key) {
  return figures[key].get<double>() / figures["seconds"].get<double>();
}

// Each context switch counts as one wake-up, of either kind: 120 voluntary and 30 involuntary over
// 60 s give 2.5 per second.
double wakeups(const json& figures) {
  return (figures["voluntary"].get<double>() + figures["involuntary"].get<double>()) /
         figures["seconds"].get<double>();
}

// 0.04 s of user and 0.02 s of system time over 60 s give 1 ms per second.
double cpu_ms_per_second(const json& figures) {
  return 1000 * (figures["user"].get<double>() + figures["system"].get<double>()) /
         figures["seconds"].get<double>();
}

double mib(const json& figures, const char* key) { return figures[key].get<double>() / 1024; }

// Prints both values, the signed difference and the ratio; 0.5 against 0.75 gives +0.250 and 1.50.
// A baseline of zero has no ratio and shows a dash.
void row(const char* label, double baseline, double workspace, const char* aim = "") {
  char ratio[32] = "     -";
  if (baseline > 0) std::snprintf(ratio, sizeof ratio, "%8.2f", workspace / baseline);
  std::printf("  %-28s %12.3f %12.3f %+12.3f %s %s\n", label, baseline, workspace,
              workspace - baseline, ratio, aim);
}

// download_seconds is read from the workspace's figures alone, because the baseline child does not
// set it.
void print(const Options& options, const json& baseline, const json& workspace) {
  const long files = options.folders * options.files;
  std::printf("Idle for %.0f s: one connected workspace of %ld files in %ld folders, against the "
              "same program with no workspace\n",
              options.seconds, files, options.folders);
  std::printf("  first download and the pass after it: %.1f s; status \"%s\"; watcher %s\n",
              workspace["download_seconds"].get<double>(),
              workspace["status"].get<std::string>().c_str(),
              workspace["watching"].get<bool>() ? "running" : "NOT running (the runner polls)");
  std::printf("  while idle: %d passes, runner woken %d times by the watcher and %d by the "
              "listener, %d tasks posted to the main loop\n",
              workspace["passes"].get<int>(), workspace["watcher_wakes"].get<int>(),
              workspace["listener_wakes"].get<int>(), workspace["posted_while_idle"].get<int>());
  std::printf("\n  %-28s %12s %12s %12s %8s\n", "whole process", "no workspace", "workspace",
              "difference", "ratio");
  row("wake-ups/s (context sw.)", wakeups(baseline), wakeups(workspace), "(aim: at most 1)");
  row("  voluntary/s", per_second(baseline, "voluntary"), per_second(workspace, "voluntary"));
  row("  involuntary/s", per_second(baseline, "involuntary"), per_second(workspace, "involuntary"));
  row("CPU ms per s", cpu_ms_per_second(baseline), cpu_ms_per_second(workspace));
  row("  user ms per s", 1000 * per_second(baseline, "user"), 1000 * per_second(workspace, "user"));
  row("  system ms per s", 1000 * per_second(baseline, "system"),
      1000 * per_second(workspace, "system"));
  row("VmRSS MiB (end of idle)", mib(baseline, "rss_kib"), mib(workspace, "rss_kib"),
      "(aim: at most 100 more)");
  row("VmHWM MiB (peak, download)", mib(baseline, "hwm_kib"), mib(workspace, "hwm_kib"));
  for (const auto& [name, figures] :
       {std::pair{"no workspace", baseline}, {"workspace", workspace}}) {
    std::printf("\n  context switches per thread while idle (%s; threads alive at the end):\n",
                name);
    // Adds up the living threads, including those left out of the table for having no switches, so
    // that what remains of the process total belongs to threads that ended: 150 in all with 140
    // counted leaves 10.
    long counted = 0;
    for (const json& thread : figures["threads"]) {
      const long switches = thread["voluntary"].get<long>() + thread["involuntary"].get<long>();
      counted += switches;
      if (switches == 0) continue;
      std::printf(
          "    %-24s %8ld  (%.3f/s)\n",
          (thread["role"].get<std::string>() + " " + std::to_string(thread["id"].get<int>()))
              .c_str(),
          switches, double(switches) / figures["seconds"].get<double>());
    }
    const long total = figures["voluntary"].get<long>() + figures["involuntary"].get<long>();
    std::printf("    %-24s %8ld\n", "threads ended meanwhile", total - counted);
  }
}

// Fills the drive first, then runs the children one after the other, so neither takes CPU time
// from the other. The service object stays alive until both are done.
int parent(const Options& options) {
  const fake_service::FakeService service = fake_service::FakeService::start();
  const Steady::time_point start = Steady::now();
  service.control("POST", "/_fake/nodes/generate",
                  {{"folders", options.folders}, {"files", options.files}, {"content", "idle\n"}});
  std::fprintf(stderr, "the drive generated in %.1f s; the baseline idles\n", seconds_since(start));
  const json baseline = run_child("baseline", service, options);
  std::fprintf(stderr, "the workspace downloads, then idles\n");
  const json workspace = run_child("workspace", service, options);
  print(options, baseline, workspace);
  return 0;
}

}  // namespace

// Without --child this is the parent. The mode is checked here, since child() treats anything but
// "workspace" as the baseline.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (options.child.empty()) return parent(options);
  if (options.child != "baseline" && options.child != "workspace") die("unknown --child");
  return child(options);
}
