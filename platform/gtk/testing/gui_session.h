// gui_session: what GUI tests need around them. The test program's own main (gui_main.cc) runs
// every test process on an Xvfb display of its own, under `dbus-run-session`, with HOME and XDG_*
// in a fresh temporary folder; the helpers here start the desktop services a test needs inside that
// session, start the test program again as a child (a later start of an app, say), and serve pages
// over TLS from loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/app.h"

namespace gui_testing {

// A process started by a helper; stopped (SIGTERM, then waited for) when the handle goes.
class Process {
 public:
  Process() = default;
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Process& operator=(Process&& other) noexcept;
  ~Process() { stop(); }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Its exit status once it has ended by itself (without blocking); none while it runs.
  std::optional<int> poll();
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts `argv` with standard output and error sent to `log` (appended). Empty on failure.
Process spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
              const std::filesystem::path& folder = {});

// The services of a desktop session, each started on this test's session bus and display.
// Each waits until the service is up (its bus name owned) or fails the calling test.
Process start_notification_server();  // dunst
Process start_tray_host();            // trayer
// A window manager (openbox): windows mapped after it returns get a frame and can be maximized.
Process start_window_manager();
// Unlocks gnome-keyring's secret service with an empty password (a test keyring). The daemon
// keeps running until the session ends.
bool unlock_keyring();

// Builds an app as the test program "velmora-gui-test" with no further arguments.
platform::Status<std::unique_ptr<platform::gtk::App>> build_app(platform::Builder builder);

// Runs the app's loop with `handler`; ends it with 124 after 60 seconds if the test has not.
int run_with_deadline(platform::gtk::App& app, platform::RunEventHandler handler = {});

// What `command` (run by the shell) writes to its standard output.
std::string command_output(const std::string& command);

// Whether `name` has an owner on the session bus.
bool bus_name_owned(const std::string& name);

// Runs the GLib main context until `done` answers true or `timeout` passes.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Child modes: a test file registers a body under a name; start_child runs this test program again
// in that mode (argv[1..] = args) in `folder`, in the same session.
using ChildMain = int (*)(const std::vector<std::string>& args);
bool add_child_mode(const char* name, ChildMain body);
Process start_child(const char* name, const std::vector<std::string>& args,
                    const std::filesystem::path& folder);

// Runs this program again under `dbus-run-session --` on a new Xvfb display (stopped afterwards),
// with HOME and XDG_* in a fresh temporary folder (removed afterwards) and VELMORA_GUI_SESSION
// naming it; returns its exit code.
// Call it when VELMORA_GUI_SESSION is not set.
int relaunch_in_session(int argc, char** argv);

// The temporary folder of this test process (HOME lies in it).
std::filesystem::path session_folder();

// Serves files over TLS on 127.0.0.1 (openssl s_server -HTTP): each file holds a whole HTTP
// answer, head and body. The certificate is made for the test and names "localhost" and
// "127.0.0.1"; the caller trusts it explicitly for those hosts.
class TlsServer {
 public:
  // `files`: path (without the leading "/") → whole HTTP answer.
  static std::optional<TlsServer> start(const std::map<std::string, std::string>& files);
  // Answers one request, whatever its path, with `head` (the answer's head and the start of its
  // body) at once and then one more byte of body every fifth of a second, never ending.
  static std::optional<TlsServer> start_trickling(const std::string& head);
  TlsServer(TlsServer&&) = default;
  int port() const { return port_; }
  const std::string& certificate_pem() const { return certificate_pem_; }
  // "https://<host>:<port>/<path>"
  std::string url(const std::string& host, const std::string& path) const;
  // Adds or replaces the answer at `path`.
  void put(const std::string& path, const std::string& answer) const;

 private:
  TlsServer() = default;
  static std::optional<TlsServer> serve(const std::filesystem::path& root,
                                        const std::vector<std::string>& command);
  std::filesystem::path root_;
  Process process_;
  int port_ = 0;
  std::string certificate_pem_;
};

// A whole HTTP answer holding `html`.
std::string html_answer(const std::string& html);

}  // namespace gui_testing
