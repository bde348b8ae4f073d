// gtk app: the real backend of the framework core — a GtkApplication (one instance per user session
// when the single-instance plug-in is registered) with WebKitGTK windows, the application's own
// pages under their scheme, and the page bridge.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/app.h"
#include "platform/core/app_core.h"
#include "platform/gtk/glib_types.h"

namespace platform::gtk {

class WebWindow;

class App final : public Runtime {
 public:
  // Registers the application under the builder's identifier on the session bus. In the first
  // instance this initialises GTK, the web context (website data and cookies kept in the builder's
  // data folder, made owner-only) and the plug-ins; their first error is returned. A later start
  // only registers: run() then hands it over. Main thread.
  static Status<std::unique_ptr<App>> build(Builder builder, int argc, char** argv);
  ~App() override;

  // True when another instance of the same user's session runs: run() hands over and returns.
  bool is_later_start() const;
  // A later start sends its arguments and working folder to the first instance and returns its
  // answer (0). The first instance runs the set-up step when the loop is ready, then the loop until
  // the app exits, and returns the exit code; a failed set-up step is written to standard error
  // and gives 1. Call once, on the main thread.
  int run(RunEventHandler handler = {});
  AppHandle handle() const { return core_->handle(); }

  // Trusts `certificate_pem` for TLS connections of the web views to `host` (a locally made
  // certificate in development builds and tests). Verification stays on for everything else.
  Status<> allow_tls_certificate(std::string_view certificate_pem, std::string_view host);

  // Runtime
  bool post(std::function<void()> task) override;
  bool post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  Status<std::shared_ptr<Window>> create_window(WindowConfig config) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  void request_exit(int code) override;

  // For WebWindow.
  AppCore& core() { return *core_; }
  void window_destroyed(WebWindow& window);

 private:
  App() = default;
  Status<> init_web_context();
  Status<> lock_instance(bool bus);
  static gint on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                              gpointer self);
  static void serve_local_page(WebKitURISchemeRequest* request, gpointer self);
  void ready();

  GRef<GtkApplication> application_;
  GRef<WebKitWebContext> context_;
  std::unique_ptr<AppCore> core_;
  std::vector<std::string> args_;
  RunEventHandler on_run_event_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
  bool started_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  gulong command_line_handler_ = 0;
  int instance_lock_ = -1;  // held while this is the one instance
};

}  // namespace platform::gtk
