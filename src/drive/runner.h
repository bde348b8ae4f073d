// drive_runner: the sync runners — one thread per connected workspace that starts its Drive
// session, checks and opens its state database, drives its engine pass after pass, renews the
// session, backs off while the service is unreachable and disconnects the workspace when its
// sign-in has ended — with what they reach outside themselves and the status and notification
// operations they use.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/core/app.h"
#include "platform/services/notifier.h"
#include "platform/services/secret_store.h"
#include "src/drive/engine.h"
#include "src/drive/status.h"
#include "src/drive/waits.h"
#include "src/drive/wake.h"
#include "sync-core/src/client/auth.h"
#include "sync-core/src/client/http_client.h"
#include "sync-core/src/client/listen.h"
#include "sync-core/src/vocabulary/error.h"

namespace drive_runner {

// ---------------------------------------------------------------------------------------------
// Everything a runner reaches outside itself. The product's kit (product_kit) is assembled from the
// application's managed state; tests put fakes in.
struct Kit {
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<base::Clock> clock;  // the wall time of the when label
  std::shared_ptr<Waits> waits;
  sync_core::http::Tls tls;  // trust for a development service
  // One session start (drive::engine_session).
  std::function<sync_core::auth::Result<sync_core::auth::EngineSession>(std::string_view origin)>
      session_start;
  // Assembles the engine (Http, Sync, Mirror::new). Unset, or when it makes none, the runner ends
  // once its database is checked.
  std::function<sync_core::Result<std::unique_ptr<Engine>>(EngineKit kit)> make_engine;
  // Starts the watcher of a workspace folder that calls `wake` after 2 quiet seconds, and `missed`
  // (any thread) once a folder in it cannot be watched; null when it cannot start (unset: it never
  // can). Either way the runner polls as for a folder too big to watch.
  std::function<Running(const std::filesystem::path& folder, std::function<void()> wake,
                        std::function<void()> missed)>
      watch;
  // Starts the change listener (listen::listen) on the Drive service address.
  std::function<Running(const std::string& base,
                        std::shared_ptr<sync_core::listen::SessionToken> token,
                        std::function<void()> wake)>
      listen;
  // Releases a disconnected workspace's folder (mirror::release).
  std::function<void(const std::filesystem::path& folder)> release;
  std::function<std::string()> device_name;
  std::filesystem::path top_folder;
};

// The product's kit over the credential store and the notifier: real sessions, the real listener,
// real-time waits, the computer's clock, the sync engine and the folder watcher. `tls`
// trusts a development service. Start-up registers it as managed state (Builder::manage<Kit>)
// next to the same SecretStore and Notifier; the sign-in answer uses its store and trust too.
Kit product_kit(std::shared_ptr<platform::SecretStore> secrets,
                std::shared_ptr<platform::Notifier> notifier, sync_core::http::Tls tls = {});
// The same over the application's managed SecretStore and Notifier (ends the thread without them).
Kit product_kit(const platform::AppHandle& app, sync_core::http::Tls tls = {});
// The managed Kit when the application registered one, else product_kit(app).
std::shared_ptr<const Kit> kit_of(const platform::AppHandle& app);

// ---------------------------------------------------------------------------------------------
// Status and notifications.

// Sets the line of the workspace `origin` to a text that needs a look (no connection, a failure);
// attention off.
void set(DriveStatus& status, std::string_view origin, std::string text);
// Sets the line of the workspace `origin` to a text of work under way ("Syncing…"); attention off.
void busy(DriveStatus& status, std::string_view origin, std::string text);
// The line after a clean pass from the kept-off texts: none "Drive is up to date"; one, that text
// with attention; n, the first + " And " + (n − 1) + " more like it." with attention.
Line settled_line(const std::vector<std::string>& kept_off);
// Sets the line of the workspace `origin` to settled_line(engine.not_in_drive()); a failing list
// counts as empty. When the workspace is not `done` (something waits for the next pass) and nothing
// is kept off, the line is "Syncing…" instead of saying it is up to date.
void settled(DriveStatus& status, std::string_view origin, Engine& engine, bool done = true);
// The status text and notification body for many like texts: none, empty; one, that text; n, the
// first + " And " + (n − 1) + " more like it."
std::string more_like_it(const std::vector<std::string>& texts);
// Shows a desktop notification with `title` and `body` on the notifications' own thread: it never
// waits for the notification server. A failure is dropped.
void notify(std::shared_ptr<platform::Notifier> notifier, std::string title, std::string body);
// The same through the application's managed Notifier (its absence ends the thread).
void notify(const platform::AppHandle& app, std::string title, std::string body);

// ---------------------------------------------------------------------------------------------
// Runners.

// The control of one running runner: its stop flag, its wake-up channel, and whether a start came
// for its origin while it was stopping (a workspace forgotten and connected again at once).
struct Control {
  WakeChannel channel;
  std::atomic<bool> stop{false};
  std::atomic<bool> start_again{false};
};

// How a runner ended. `stopped`: its workspace was forgotten (no status, no notification).
// `restart`: a renewed session is another user's; the runner starts over from its set-up, whose
// user check then decides. Otherwise `text` is the failure shown as "Drive isn't syncing: " + text.
struct Ending {
  std::string text;
  bool stopped = false;
  bool restart = false;
};

// How a runner without a top folder ends.
inline constexpr std::string_view kNoHome =
    "there is no home folder to keep the Velmora folder in. Set HOME to your home folder and start "
    "Velmora again";

// The body of a runner thread: returns only when the runner ends. Blocking. Without a top folder
// it ends at once with kNoHome, before it asks for a session.
Ending run(const Kit& kit, const std::filesystem::path& data_dir, const std::string& origin,
           DriveStatus& status, std::shared_ptr<Control> control);

// Starts the Drive session, renewing until it works or the sign-in has ended. Unavailable: the
// workspace's status "Waiting for a connection (" + detail + ")", then waits 5, 10, 20, 40, 60,
// 60… s. SignedOut:
// forgets the workspace, releases its folder and fails with "this computer was disconnected. Your
// files stay here; connect again from Settings (" + detail + ")". A stop during a wait: none.
base::Result<sync_core::auth::EngineSession, std::optional<std::string>> session(
    const Kit& kit, const std::string& origin, const std::filesystem::path& data_dir,
    DriveStatus& status, Control& control);

// Releases a disconnected workspace's folder through kit.release; nothing without a top folder.
void release_folder(const Kit& kit, std::string_view origin);

// Starts one runner per workspace listed in the settings, in file order.
void start_all(const platform::AppHandle& app, const std::filesystem::path& data_dir,
               std::shared_ptr<DriveStatus> status);
// Starts the runner thread "drive " + origin unless one runs for the origin; does not wait. A
// runner that was stopped but has not ended yet starts a new one once it has. When it ends:
// "Drive isn't syncing: " + text and a notification (stopped: the workspace's line is dropped
// instead), then start at login follows the settings. Ends the calling thread when no thread can
// be made.
void start(const platform::AppHandle& app, const std::filesystem::path& data_dir,
           const std::string& origin, std::shared_ptr<DriveStatus> status);
// Stops the origin's runner at its next wake-up (its workspace was forgotten); the wait it is in
// ends at once. Nothing when none runs.
void stop(const std::string& origin);
// True while a runner for the origin runs.
bool running(const std::string& origin);

}  // namespace drive_runner
