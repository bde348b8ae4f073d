/*
 * Runs GUI tests in a throwaway desktop: relaunch_in_session makes a temporary folder tree, starts
 * Xvfb, and runs the same program again under dbus-run-session with its environment pointing
 * there. In that second run, helpers start desktop services as child processes and pump the GLib
 * main context until a sign of readiness shows, such as a bus name, a file or a log line. The
 * environment links the runs: session_folder reads VELMORA_GUI_SESSION, and logs and certificates
 * go beneath it. A test can also start this program once more in a mode registered beforehand,
 * named through VELMORA_GUI_CHILD.
 */
#include "platform/gtk/testing/gui_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace gui_testing {

namespace {

// The map is built at the first call, so a registration made while globals are still being
// initialised finds it ready.
std::map<std::string, ChildMain>& child_modes() {
  static std::map<std::string, ChildMain> modes;
  return modes;
}

// A file that cannot be opened gives an empty string, so a log can be polled before it exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream closes at the end of the statement, so the bytes are out before another
// process is started to read them.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Everything is prepared before fork: after it, the child of a threaded program may only call
// async-signal-safe functions.
Process spawn_with(const std::vector<std::string>& argv, const std::filesystem::path& log,
                   const std::filesystem::path& folder, const std::vector<std::string>& extra_env) {
  // Extra entries go first: glibc's getenv returns the first match, so they win over an inherited
  // variable of the same name.
  std::vector<std::string> env_texts(extra_env);
  for (char** entry = environ; *entry; ++entry) env_texts.emplace_back(*entry);
  std::vector<char*> env;
  // Pointers are taken only once env_texts is complete; growing it later would move the strings
  // and leave them dangling. The arguments below follow the same rule, and exec needs the null at
  // the end of both lists.
  for (std::string& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> arg_pointers;
  for (std::string& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  const std::string log_path = log.string();
  const std::string folder_path = folder.string();
  // Opened before the child changes folder, so a relative log path counts from the caller's
  // folder. The copies made by dup2 lose the close-on-exec flag and survive exec, while this
  // descriptor does not.
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return Process();

  // The child leads its own process group, which stop() relies on. Failures after fork show only
  // as exit codes from poll(): 126 if the folder cannot be entered, 127 if the program cannot be
  // started.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (!folder_path.empty() && ::chdir(folder_path.c_str()) != 0) ::_exit(126);
    ::execvpe(arg_pointers[0], arg_pointers.data(), env.data());
    ::_exit(127);
  }
  ::close(out);
  return pid > 0 ? Process(pid) : Process();
}

}  // namespace

// The process held so far is stopped before the new one is taken over. Clearing the other pid_
// leaves one object in charge of signalling and reaping.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

// Never blocks, and keeps the status once it has one, so repeated calls agree. Exit code 3 gives
// 3; death by SIGTERM (15) gives 128 + 15 = 143. An empty Process gives no value.
std::optional<int> Process::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once reaped, the pid may be reused by the kernel, so stop() must no longer signal it.
    pid_ = -1;
  }
  return status_;
}

// The second kill covers the moment before the child has run setpgid, when its group does not
// exist yet. The call then blocks until the process ends and drops its status, so a later poll()
// has none to give.
void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);  // its own process group: helpers it started go too
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

Process spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
              const std::filesystem::path& folder) {
  return spawn_with(argv, log, folder, {});
}

namespace {

// An X authority file whose one cookie serves any display on this machine (family "wild", no
// display number): written before the server starts, so it holds for whichever display the
// server then picks.
bool write_wild_cookie(const std::filesystem::path& file) {
  unsigned char cookie[16];
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random.read(reinterpret_cast<char*>(cookie), sizeof cookie)) return false;
  std::string entry;
  // Each field is a 16-bit length, high byte first, then the bytes: the 18 characters of
  // "MIT-MAGIC-COOKIE-1" are preceded by 0x00 0x12.
  const auto field = [&entry](std::string_view bytes) {
    entry.push_back(char(bytes.size() >> 8));
    entry.push_back(char(bytes.size() & 0xff));
    entry.append(bytes);
  };
  entry.append("\xff\xff", 2);  // FamilyWild
  field("");                    // any address
  field("");                    // any display
  field("MIT-MAGIC-COOKIE-1");
  field(std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << entry;
  // Closing before the stream is tested makes a failed flush count in the result.
  out.close();
  ::chmod(file.c_str(), 0600);
  return bool(out);
}

// Starts Xvfb on a display it chooses itself: with -displayfd it binds the first free display's
// sockets (so sessions starting at once never share one) and writes that display's number once
// it accepts connections. Only holders of the cookie in `authority` may connect.
std::optional<int> start_display(const std::filesystem::path& authority, Process& server) {
  // Both ends close on exec, and only the write end is then exempted. Our copy of it is closed
  // after the spawn, so the server's exit shows up here as end of file.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  ::fcntl(ready[1], F_SETFD, 0);  // the server's end stays open across exec
  // Assigned to the caller's object even if no number ever arrives, so the caller can still stop a
  // server that hangs.
  server = spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-auth", authority.string(),
                  "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                 authority.parent_path() / "xvfb.log");
  ::close(ready[1]);
  std::string number;
  char byte = 0;
  // The 30 seconds apply to each byte, not to the whole number. For "12" and a newline, the loop
  // collects '1' and '2' and stops at the third byte.
  pollfd readable{ready[0], POLLIN, 0};
  // Ends at the newline after the number, or when the server exits (end of file) or hangs.
  while (::poll(&readable, 1, 30'000) == 1 && ::read(ready[0], &byte, 1) == 1 && byte != '\n') {
    number.push_back(byte);
  }
  ::close(ready[0]);
  // byte still holds the last byte read, so a number cut off before its newline is refused.
  if (byte != '\n' || number.empty()) return std::nullopt;
  return std::stoi(number);
}

}  // namespace

int relaunch_in_session(int argc, char** argv) {
  char pattern[] = "/tmp/velmora-gui-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::filesystem::path root = pattern;
  const std::filesystem::path home = root / "home";
  const std::pair<const char*, std::filesystem::path> folders[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_DATA_HOME", home / ".local/share"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local/state"},
      {"XDG_RUNTIME_DIR", root / "run"},
  };
  // Set in this process, so the X server and the second run inherit them and settings stay out of
  // the user's real home. VELMORA_GUI_SESSION, set afterwards, also keeps the second run's main
  // from relaunching again.
  for (const auto& [name, folder] : folders) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    ::setenv(name, folder.c_str(), 1);
  }
  ::setenv("VELMORA_GUI_SESSION", root.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");

  std::error_code error;
  // Resolved here because inside dbus-run-session the same link would name that program instead.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return 2;
  const std::filesystem::path authority = root / "Xauthority";
  Process server;
  const std::optional<int> display =
      write_wild_cookie(authority) ? start_display(authority, server) : std::nullopt;
  // The log lies inside root, so it is printed before the folder is removed.
  if (!display) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", read_file(root / "xvfb.log").c_str());
    server.stop();
    std::filesystem::remove_all(root, error);
    return 2;
  }
  ::setenv("DISPLAY", (":" + std::to_string(*display)).c_str(), 1);
  ::setenv("XAUTHORITY", authority.c_str(), 1);

  // "--" ends dbus-run-session's own options.
  std::vector<std::string> args{"dbus-run-session", "--", self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  int status = 127;
  // Not started through spawn: the tests' output stays on this terminal instead of a log, and they
  // stay in this process group, so Ctrl-C reaches them.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(pointers[0], pointers.data());
    ::_exit(127);
  }
  if (pid > 0) ::waitpid(pid, &status, 0);
  // The server is waited for, so its display is free again before the next test program starts.
  server.stop();
  std::filesystem::remove_all(root, error);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The system's temporary folder stands in when the variable is unset.
std::filesystem::path session_folder() {
  const char* folder = std::getenv("VELMORA_GUI_SESSION");
  return folder ? folder : std::filesystem::temp_directory_path();
}

// Checks the condition before any iteration, so one that already holds returns at once, and checks
// it again after each wake-up. Other sources of the default context are dispatched meanwhile, so
// their callbacks can run inside this call. A slow condition can overrun the timeout, since the
// clock is read only between checks.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A periodic wake-up, so a blocking iteration returns to look at the condition.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

// An unreachable bus, a failed call and a name without owner all give false. Asking for the owner
// does not start the service, so this can be polled without side effects.
bool bus_name_owned(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  // The session connection is shared within the process; this drops only our reference.
  g_object_unref(bus);
  return owned;
}

// Captures standard output only. The exit status is dropped, so a command that fails silently
// looks like one that prints nothing.
std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), got);
  ::pclose(pipe);
  return output;
}

// A timeout marks the test as failed but still returns the process, so the test runs on. The log
// is read only when the expectation fails, after the wait.
Process start_notification_server() {
  Process dunst = spawn({"dunst"}, session_folder() / "dunst.log");
  EXPECT_TRUE(iterate_until([] { return bus_name_owned("org.freedesktop.Notifications"); },
                            std::chrono::seconds(10)))
      << "dunst did not take the notification service: "
      << read_file(session_folder() / "dunst.log");
  return dunst;
}

Process start_tray_host() {
  Process trayer = spawn(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
      session_folder() / "trayer.log");
  // trayer owns the X tray selection once it is up; there is no bus name to wait for.
  EXPECT_TRUE(iterate_until(
      [] {
        // The bus itself owns this name, so the first half only asks whether the session bus
        // answers; the window search runs only then.
        return bus_name_owned("org.freedesktop.DBus") &&
               std::system("xdotool search --classname trayer >/dev/null 2>&1") == 0;
      },
      std::chrono::seconds(10)))
      << "trayer did not start: " << read_file(session_folder() / "trayer.log");
  return trayer;
}

Process start_window_manager() {
  // openbox runs its start-up command once it manages the screen.
  const std::filesystem::path ready = session_folder() / "openbox.ready";
  Process openbox =
      spawn({"openbox", "--sm-disable", "--startup", "touch '" + ready.string() + "'"},
            session_folder() / "openbox.log");
  EXPECT_TRUE(
      iterate_until([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(10)))
      << "openbox did not start: " << read_file(session_folder() / "openbox.log");
  return openbox;
}

// Passes one fixed argument, so the app does not see the test program's own flags.
platform::Status<std::unique_ptr<platform::gtk::App>> build_app(platform::Builder builder) {
  char arg0[] = "velmora-gui-test";
  char* argv[] = {arg0, nullptr};
  return platform::gtk::App::build(std::move(builder), 1, argv);
}

// An app still running after 60 seconds is told to exit with 124. That code stands for the
// deadline, so the app under test must not use it for itself.
int run_with_deadline(platform::gtk::App& app, platform::RunEventHandler handler) {
  platform::AppHandle handle = app.handle();
  const guint deadline = g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        static_cast<platform::AppHandle*>(data)->exit(124);
        return G_SOURCE_REMOVE;
      },
      &handle);
  const int code = app.run(std::move(handler));
  // After 124 the timer has already removed itself. Otherwise it is still pending with a pointer
  // to the local handle, so it must go before this function returns.
  if (code != 124) g_source_remove(deadline);
  return code;
}

// gnome-keyring creates its "login" collection, the default one, only for a password of at least
// an empty line; with no input at all it creates none, and the first store would wait on a prompt.
bool unlock_keyring() {
  const std::filesystem::path log = session_folder() / "keyring.log";
  Process keyring =
      spawn({"sh", "-c", "printf '\\n' | gnome-keyring-daemon --unlock --components=secrets"}, log);
  // Two waits of up to 10 seconds each: the shell's end does not yet mean that the service has its
  // bus name.
  bool ended = iterate_until([&] { return keyring.poll().has_value(); }, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << read_file(log);
  return ended && iterate_until([] { return bus_name_owned("org.freedesktop.secrets"); },
                                std::chrono::seconds(10));
}

// The result lets a call initialise a global variable, which registers the mode before main runs.
// Registering a name again replaces its earlier body.
bool add_child_mode(const char* name, ChildMain body) {
  child_modes()[name] = body;
  return true;
}

// An unknown name gives 125, distinct from the 126 and 127 of spawn_with. From main, args is the
// whole argument list, program name first.
int run_child_mode(const std::string& name, const std::vector<std::string>& args) {
  auto found = child_modes().find(name);
  if (found == child_modes().end()) return 125;
  return found->second(args);
}

// The link is resolved in the forked child, which is still this program, so it works whatever
// folder is entered. The child inherits VELMORA_GUI_SESSION and so joins this session; the extra
// variable sends its main to run_child_mode.
Process start_child(const char* name, const std::vector<std::string>& args,
                    const std::filesystem::path& folder) {
  std::vector<std::string> argv{"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_with(argv, session_folder() / (std::string(name) + ".log"), folder,
                    {std::string("VELMORA_GUI_CHILD=") + name});
}

// A certificate for "localhost" and "127.0.0.1" (cert.pem, key.pem) in a fresh folder.
std::optional<std::filesystem::path> certificate_folder() {
  static std::atomic<int> counter = 0;
  // The counter gives each call its own folder: tls-1, then tls-2, so servers in one process do
  // not overwrite each other's files.
  const std::filesystem::path root = session_folder() / ("tls-" + std::to_string(++counter));
  std::filesystem::create_directories(root);
  Process request = spawn(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
       "-days", "1", "-keyout", "key.pem", "-out", "cert.pem"},
      root / "req.log", root);
  // The status is read only once poll() has one, and the second call returns the kept value.
  if (!iterate_until([&] { return request.poll().has_value(); }, std::chrono::seconds(20)) ||
      *request.poll() != 0) {
    ADD_FAILURE() << "cannot make a certificate: " << read_file(root / "req.log");
    return std::nullopt;
  }
  return root;
}

// With -HTTP, openssl sends a file from its working folder as the complete response, so each
// answer must carry its own status line and headers, as html_answer builds them. Port 0 lets the
// kernel pick a free one.
std::optional<TlsServer> TlsServer::start(const std::map<std::string, std::string>& files) {
  const auto root = certificate_folder();
  if (!root) return std::nullopt;
  for (const auto& [path, answer] : files) write_file(*root / path, answer);
  return serve(*root, {"openssl", "s_server", "-HTTP", "-accept", "127.0.0.1:0", "-cert",
                       "cert.pem", "-key", "key.pem"});
}

// Sends head as it stands, then about five bytes a second without end, for a client that must cope
// with an unfinished response. The server takes one connection. Stopping it relies on the process
// group, since the shell runs a pipeline.
std::optional<TlsServer> TlsServer::start_trickling(const std::string& head) {
  const auto root = certificate_folder();
  if (!root) return std::nullopt;
  write_file(*root / "head", head);
  return serve(*root, {"sh", "-c",
                       "{ cat head; while :; do printf x; sleep 0.2; done; } | openssl s_server "
                       "-naccept 1 -accept 127.0.0.1:0 -cert cert.pem -key key.pem"});
}

// Starts the command in root, where the relative certificate and key names resolve, and waits for
// openssl to log the address it bound.
std::optional<TlsServer> TlsServer::serve(const std::filesystem::path& root,
                                          const std::vector<std::string>& command) {
  const std::filesystem::path log = root / "server.log";
  TlsServer server;
  server.root_ = root;
  server.certificate_pem_ = read_file(root / "cert.pem");
  server.process_ = spawn(command, log, root);
  const std::string marker = "ACCEPT 127.0.0.1:";
  if (!iterate_until([&] { return read_file(log).find(marker) != std::string::npos; },
                     std::chrono::seconds(10))) {
    ADD_FAILURE() << "the TLS server did not start: " << read_file(log);
    return std::nullopt;
  }
  const std::string text = read_file(log);
  server.port_ = std::atoi(text.c_str() + text.find(marker) + marker.size());
  return server;
}

std::string TlsServer::url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + "/" + path;
}

// Works while the server runs, since openssl opens the file anew for each request.
void TlsServer::put(const std::string& path, const std::string& answer) const {
  write_file(root_ / path, answer);
}

// The length counts bytes, not characters, as the header requires: an "é" in UTF-8 adds 2.
std::string html_answer(const std::string& html) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
}

}  // namespace gui_testing
