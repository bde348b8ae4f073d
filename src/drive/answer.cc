/*
 * Completes a Drive sign-in from the address handed back to the application. The exchange runs on
 * its own thread, and its outcome is posted to the main thread, where the window may be touched.
 * Success moves the page on and starts the runner, the login entry and the tray; failure records
 * the problem and sends the page to the return address.
 */
#include "src/drive/answer.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "base/thread.h"
#include "src/data_dir.h"
#include "src/drive/drive.h"
#include "src/drive/runner.h"
#include "src/drive/start_at_login.h"
#include "src/drive/status.h"
#include "src/drive/tray.h"

namespace {

void print_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

void failed(platform::Window& window, const drive::Problem& problem) {
  print_line("Drive isn't connected: " + problem.text);
  drive::set_problem(problem.text);
  // Dumping the address as JSON gives a quoted and escaped string literal for the script.
  const std::string script =
      "location.assign(" + nlohmann::json(drive::return_address()).dump() + ")";
  (void)window.webview().eval(script);
}

void connected(const platform::AppHandle& app, platform::Window& window,
               const std::filesystem::path& folder, const drive::Connected& workspace) {
  // An address that does not parse skips only the navigation; the runner still starts.
  if (auto page = base::Url::parse(workspace.origin + drive_from() + "?drive=connected"))
    (void)window.webview().navigate(page->href());
  const auto status = app.state<DriveStatus>();
  if (!status) base::fatal("the status");
  drive_runner::start(app, folder, workspace.origin, status);
  start_at_login(app);
  if (auto built = drive_tray(app); !built) print_line("No tray icon: " + built.error());
}

}  // namespace

void drive_answer(const platform::AppHandle& app, const base::Url& answer) {
  // Copies app and answer, because the thread goes on after this function has returned.
  auto body = [app, answer] {
    const std::filesystem::path folder = data_dir(app);
    const auto kit = drive_runner::kit_of(app);
    auto outcome = drive::finish(answer, folder, *kit->secrets, kit->tls);
    // Any program can hand over an answer: one that no sign-in asked for leaves the page alone.
    if (!outcome && drive::matches_no_sign_in(outcome.error())) {
      print_line("Ignored a Drive sign-in answer that matches no sign-in under way");
      return;
    }
    // Window work belongs to the main thread; the sign-in's outcome travels there.
    (void)app.post([app, folder, outcome = std::move(outcome)] {
      const auto window = app.window("main");
      // The window may have closed during the exchange; then neither outcome is acted on.
      if (!window) return;
      if (outcome)
        connected(app, *window, folder, *outcome);
      else
        failed(*window, outcome.error());
    });
  };
  if (!base::spawn("drive sign-in", 0, std::move(body))) base::fatal("a thread for the sign-in");
}
