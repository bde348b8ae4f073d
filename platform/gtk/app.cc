#include "platform/gtk/app.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/file_lock.h"
#include "platform/gtk/downloads.h"
#include "platform/gtk/glib_types.h"
#include "platform/gtk/window.h"
#include "platform/services/paths.h"

namespace platform::gtk {

namespace {

GLogWriterOutput drop_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

std::string current_folder() {
  char* folder = g_get_current_dir();
  std::string out = folder ? folder : "";
  g_free(folder);
  return out;
}

std::string local_address(const std::string& path) {
  return std::string(kLocalScheme) + "://localhost" + path;
}

// A logout ends the session's programs with SIGTERM, and Ctrl+C in a terminal sends SIGINT: both
// end the loop as a quit does, so the plug-ins save what they keep and the exit event runs.
std::vector<guint> quit_on_signals(App& app) {
  std::vector<guint> sources;
  for (const int signal : {SIGTERM, SIGINT}) {
    sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer self) -> gboolean {
          static_cast<App*>(self)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        &app));
  }
  return sources;
}

}  // namespace

Status<std::unique_ptr<App>> App::build(Builder builder, int argc, char** argv) {
  static std::once_flag dropped;  // GLib takes a writer once per process
  std::call_once(dropped, [] { g_log_set_writer_func(drop_log, nullptr, nullptr); });
  std::unique_ptr<App> app(new App());
  app->args_.assign(argv, argv + argc);
  app->core_ = std::make_unique<AppCore>(std::move(builder), *app, app->args_, current_folder());

  const std::string& id = app->core_->identifier();
  if (!g_application_id_is_valid(id.c_str())) return std::unexpected("invalid identifier " + id);
  // The windows' class (WM_CLASS) is the program name: the desktop entry names the identifier as
  // its StartupWMClass, so that docks and the task switcher match the windows to it.
  g_set_prgname(id.c_str());
  const auto flags = GApplicationFlags(
      G_APPLICATION_HANDLES_COMMAND_LINE |
      (app->core_->single_instance() ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE));
  app->application_ = GRef<GtkApplication>::adopt(gtk_application_new(id.c_str(), flags));
  app->command_line_handler_ = g_signal_connect(app->application_.get(), "command-line",
                                                G_CALLBACK(on_command_line), app.get());
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app->application_.get()), nullptr, &error)) {
    return std::unexpected("cannot register the application: " + take_error_text(error));
  }
  if (app->is_later_start()) return app;
  if (app->core_->single_instance()) {
    const bool bus =
        g_application_get_dbus_connection(G_APPLICATION(app->application_.get())) != nullptr;
    VM_TRY(app->lock_instance(bus));
  }
  VM_TRY(app->init_web_context());
  VM_TRY(app->core_->init_plugins());
  return app;
}

App::~App() {
  core_->detach();
  windows_.clear();
  if (application_ && command_line_handler_) {
    g_signal_handler_disconnect(application_.get(), command_line_handler_);
  }
  application_.reset();
  context_.reset();
  if (instance_lock_ >= 0) ::close(instance_lock_);
}

// Without a session bus GApplication finds no running instance, and every start would be a first
// one: two programs on one data folder. A lock in the user's runtime folder (owner-only) stands in;
// the kernel lets it go when the process ends, however it ends. Every first instance holds it, also
// one on a bus, so that a later start without a bus finds it. On a bus only an instance that holds
// it stops this start: GApplication keeps starts on the bus to one instance even when the lock
// cannot be taken.
Status<> App::lock_instance(bool bus) {
  const std::filesystem::path folder = g_get_user_runtime_dir();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::filesystem::path file = folder / (core_->identifier() + ".lock");
  auto fd = base::lock_file(file.string(), O_RDWR | O_CREAT);
  if (fd) {
    instance_lock_ = *fd;
    return {};
  }
  if (fd.error().held()) {
    return std::unexpected(std::string(
        "it is already running, and without a session bus this start cannot be handed to it"));
  }
  if (bus) return {};
  const char* step = fd.error().call == base::LockFailure::Open ? "cannot open " : "cannot lock ";
  return std::unexpected(step + file.string() + ": " + std::strerror(fd.error().error));
}

bool App::is_later_start() const {
  return g_application_get_is_remote(G_APPLICATION(application_.get()));
}

Status<> App::init_web_context() {
  const std::filesystem::path& folder = core_->data_folder();
  GRef<WebKitWebsiteDataManager> data;
  if (folder.empty()) {
    data = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    VM_TRY(ensure_private_folder(folder));
    const std::string data_dir = (folder / "webview").string();
    const std::string cache_dir = (folder / "webview-cache").string();
    data = GRef<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr)));
  }
  context_ =
      GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  if (!folder.empty()) {
    const std::string cookies = (folder / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  data.reset();
  manage_downloads(context_.get(), core_->handle(),
                   [this, alive = std::weak_ptr<void>(alive_)](WebKitDownload* download) {
                     if (!alive.lock()) return false;
                     WebKitWebView* view = webkit_download_get_web_view(download);
                     for (const auto& window : windows_) {
                       if (window->web_view() == view) return window->admits_download(download);
                     }
                     return false;
                   });
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kLocalScheme).c_str(),
                                         serve_local_page, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // Secure like https; display-isolated, so that web pages can neither load nor link to the
  // application's own pages (which are trusted callers of page commands). Not "local": that would
  // also let these pages link to file: addresses, and WebKit ends the web process of a page that
  // asks for a new window on a file it was never given (every later page call would be lost).
  const std::string scheme(kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  return {};
}

void App::serve_local_page(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<LocalPage> page;
  if (app->core_->pages() && path) page = app->core_->pages()(path);
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
  const auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  webkit_uri_scheme_request_finish(request, stream.get(), gint64(page->bytes.size()),
                                   page->mime_type.c_str());
  g_bytes_unref(bytes);
}

Status<> App::allow_tls_certificate(std::string_view certificate_pem, std::string_view host) {
  if (!context_) return std::unexpected(std::string("no web context in a later start"));
  GError* error = nullptr;
  const auto certificate = GRef<GTlsCertificate>::adopt(
      g_tls_certificate_new_from_pem(std::string(certificate_pem).c_str(), -1, &error));
  if (!certificate) return std::unexpected("bad certificate: " + take_error_text(error));
  webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate.get(),
                                                    std::string(host).c_str());
  return {};
}

int App::run(RunEventHandler handler) {
  on_run_event_ = std::move(handler);
  // GApplication reads options of its own (--gapplication-service) from the command line; after
  // "--" it reads none, so every argument reaches the running instance as it was given.
  std::vector<std::string> args = args_;
  if (args.empty()) args.emplace_back(core_->identifier());
  args.insert(args.begin() + 1, "--");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const bool later = is_later_start();
  std::vector<guint> signal_sources;
  if (!later) {
    g_application_hold(G_APPLICATION(application_.get()));
    signal_sources = quit_on_signals(*this);
  }
  const int status =
      g_application_run(G_APPLICATION(application_.get()), int(argv.size() - 1), argv.data());
  for (const guint source : signal_sources) g_source_remove(source);
  core_->detach();
  return later ? status : exit_code_;
}

gint App::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  auto* app = static_cast<App*>(self);
  if (!app->started_) {  // the first instance's own command line: the loop is ready
    app->started_ = true;
    app->ready();
    return 0;
  }
  LaterStart start;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  start.args.assign(argv, argv + argc);
  g_strfreev(argv);
  if (start.args.size() > 1 && start.args[1] == "--") start.args.erase(start.args.begin() + 1);
  const gchar* folder = g_application_command_line_get_cwd(command_line);
  start.working_folder = folder ? folder : "";
  app->core_->later_start(start);
  return 0;
}

void App::ready() {
  if (auto done = core_->run_setup(); !done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    exit_code_ = 1;
    exiting_ = true;
    windows_.clear();
    g_application_release(G_APPLICATION(application_.get()));
    g_application_quit(G_APPLICATION(application_.get()));
    return;
  }
  core_->run_event(RunEvent(RunEvent::Kind::Ready, 0), on_run_event_);
}

bool App::post(std::function<void()> task) {
  return post_after(std::chrono::milliseconds(0), std::move(task));
}

bool App::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // Tasks still queued when this app is gone are dropped, not run against a later one.
  auto* owned =
      new std::function<void()>([alive = std::weak_ptr<void>(alive_), task = std::move(task)] {
        if (alive.lock()) task();
      });
  const GSourceFunc run_task = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  const GDestroyNotify free = [](gpointer data) {
    delete static_cast<std::function<void()>*>(data);
  };
  if (delay.count() <= 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, owned, free);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, guint(delay.count()), run_task, owned, free);
  }
  return true;
}

Status<std::shared_ptr<Window>> App::create_window(WindowConfig config) {
  if (!context_ || exiting_) return std::unexpected(std::string("the application is not running"));
  const std::string address = config.url.value_or(local_address(config.local_path));
  const std::vector<std::string> scripts = core_->scripts_for(config);
  config.initialization_scripts.clear();
  auto window = std::make_shared<WebWindow>(*this, context_.get(), std::move(config), scripts);
  gtk_application_add_window(application_.get(), GTK_WINDOW(window->gtk_window()));
  windows_.push_back(window);
  core_->window_created(*window);
  window->start(address);
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  for (const auto& window : windows_) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  return {windows_.begin(), windows_.end()};
}

void App::window_destroyed(WebWindow& window) {
  std::shared_ptr<WebWindow> keep;  // released after this call's last use of `window`
  auto found = std::find_if(windows_.begin(), windows_.end(),
                            [&](const auto& entry) { return entry.get() == &window; });
  if (found == windows_.end()) return;
  keep = *found;
  windows_.erase(found);
  if (windows_.empty() && !exiting_) {
    // Later, so the window finishes being destroyed first.
    (void)post([this] { request_exit(0); });
  }
}

void App::request_exit(int code) {
  if (exiting_) return;
  const RunEvent request(RunEvent::Kind::ExitRequested, code);
  core_->run_event(request, on_run_event_);
  if (request.exit_prevented()) return;
  exiting_ = true;
  exit_code_ = code;
  for (const auto& window : windows_) {
    core_->window_event(*window, WindowEvent(WindowEvent::Kind::Destroyed));
  }
  core_->run_event(RunEvent(RunEvent::Kind::Exit, code), on_run_event_);
  core_->detach();
  windows_.clear();
  g_application_release(G_APPLICATION(application_.get()));
  g_application_quit(G_APPLICATION(application_.get()));
}

}  // namespace platform::gtk
