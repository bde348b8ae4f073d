// drive_runner: the sync runners — one thread per connected workspace that starts its Drive
// session, checks and opens its state database, drives its engine pass after pass, renews the
// session, backs off while the service is unreachable and disconnects the workspace when its
// sign-in has ended — with the status and notification operations they use and the places of the
// Drive folders.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/core/app.h"
#include "platform/services/notifier.h"
#include "platform/services/paths.h"
#include "platform/services/secret_store.h"
#include "src/drive_status.h"
#include "sync-core/src/client/auth.h"
#include "sync-core/src/client/http_client.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/client/listen.h"
#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"

namespace drive_runner {

// ---------------------------------------------------------------------------------------------
// Places. Any thread.

// The folder that holds every workspace folder: $USERPROFILE, else $HOME, joined with "Velmora";
// a variable that is empty or not an absolute path counts as unset. Empty when neither names one:
// there is then no place for Drive's files, and no runner starts.
std::filesystem::path top_folder();
std::filesystem::path top_folder(const platform::EnvLookup& env);
// A workspace's folder: top folder joined with the first dot-separated label of the origin's host;
// "Drive" when the origin does not parse, has no host, or that label is empty (or "." or "..").
std::filesystem::path folder_for(std::string_view origin);
std::filesystem::path folder_for(const std::filesystem::path& top, std::string_view origin);
// A workspace's state database: data folder / "drive" / the origin's host / "sync.db" (the host
// part empty when the origin has none). None when the host would not name one folder.
std::optional<std::filesystem::path> database_for(const std::filesystem::path& data_dir,
                                                  std::string_view origin);

// ---------------------------------------------------------------------------------------------
// What an engine pass reports, as the runner reads it.
using Report = sync_core::mirror::Report;

// One workspace's engine as the runner drives it (the folder mirror over its Sync, Http and Store).
// Lives on the runner thread only.
class Engine {
 public:
  virtual ~Engine() = default;
  // True until the first full download has finished.
  virtual sync_core::Result<bool> needs_start() = 0;
  // The first full download.
  virtual sync_core::Result<Report> start() = 0;
  // One pass; `when` labels the pass's conflict copies.
  virtual sync_core::Result<Report> round_inner(std::string_view when) = 0;
  // Tidies the workspace folder after a pass; never fails.
  virtual void settle_shared() = 0;
  // The texts of everything kept off Drive.
  virtual sync_core::Result<std::vector<std::string>> not_in_drive() = 0;
  // Sends the next requests with a renewed Drive session token.
  virtual void set_session(std::string token) = 0;
};

// What an engine is assembled from once the runner has its session and its checked database.
struct EngineParts {
  sync_core::store::Store store;
  sync_core::auth::EngineSession session;
  std::string user_agent;  // "Velmora desktop (linux)"
  std::string device;      // the device label for conflict copies ("/" and "\" made "-")
  std::filesystem::path folder;
  std::string origin;      // the web-app address for document links
};

// ---------------------------------------------------------------------------------------------
// The wake-up channel of one runner: an unbounded count of empty messages. post() never blocks;
// any thread. close() (the runner is stopped) wakes every wait for good.
class WakeChannel {
 public:
  void post();
  // Waits for a message at most `most` (real time); true when one came or the channel is closed.
  // The message is taken.
  bool wait_for(std::chrono::milliseconds most);
  // Waits `duration` unless the channel is closed first.
  void sleep_unless_closed(std::chrono::milliseconds duration);
  // Takes every waiting message without blocking.
  void drain();
  void close();
  bool closed() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t messages_ = 0;  // guarded by lock_
  bool closed_ = false;       // guarded by lock_
};

// How a runner waits. The product's waits are real time; tests script them and move a clock.
class Waits {
 public:
  virtual ~Waits() = default;
  // Waits for a wake-up at most `most`; true when one came (or the channel was closed).
  virtual bool wait(WakeChannel& channel, std::chrono::milliseconds most) = 0;
  // Sleeps `duration`; only closing the channel cuts it short.
  virtual void sleep(WakeChannel& channel, std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<Waits> real_waits();

// Something that runs until dropped (the watcher, the change listener).
using Running = std::shared_ptr<void>;

// Everything a runner reaches outside itself. The product's kit (product_kit) is assembled from the
// application's managed state; tests put fakes in.
struct Kit {
  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<base::Clock> clock;  // the wall time of the when label
  std::shared_ptr<Waits> waits;
  sync_core::http::Tls tls;            // trust for a development service
  // One session start (drive::engine_session).
  std::function<sync_core::auth::Result<sync_core::auth::EngineSession>(std::string_view origin)>
      session_start;
  // Assembles the engine (Http, Sync, Mirror::new). Unset: this build has no engine, and the runner
  // ends once its database is checked.
  std::function<sync_core::Result<std::unique_ptr<Engine>>(EngineParts parts)> make_engine;
  // Starts the watcher of a workspace folder that calls `wake` after 2 quiet seconds, and `missed`
  // (any thread) once a folder in it cannot be watched; null when it cannot start (unset: it never
  // can). Either way the runner polls as for a folder too big to watch.
  std::function<Running(const std::filesystem::path& folder, std::function<void()> wake,
                        std::function<void()> missed)>
      watch;
  // Starts the change listener (listen::listen) on the Drive service address.
  std::function<Running(const std::string& base, std::shared_ptr<sync_core::listen::SessionToken> token,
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

// Sets the status text; attention off.
void set(DriveStatus& status, std::string text);
// The line after a clean pass from the kept-off texts: none "Drive is up to date"; one, that text
// with attention; n, the first + " And " + (n − 1) + " more like it." with attention.
Line settled_line(const std::vector<std::string>& kept_off);
// Sets settled_line(engine.not_in_drive()); a failing list counts as empty.
void settled(DriveStatus& status, Engine& engine);
// The status text and notification body for many like texts: none, empty; one, that text; n, the
// first + " And " + (n − 1) + " more like it."
std::string more_like_it(const std::vector<std::string>& texts);
// Shows a desktop notification with `title` and `body` on the notifications' own thread: it never
// waits for the notification server. A failure is dropped.
void notify(std::shared_ptr<platform::Notifier> notifier, std::string title, std::string body);
// The same through the application's managed Notifier (its absence ends the thread).
void notify(const platform::AppHandle& app, std::string title, std::string body);

// The when label of a pass from a wall time, in local time: "%-d %b %H.%M" ("7 Mar 09.05"), the
// month in English whatever the locale.
std::string when_label(base::Clock::Wall now);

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

// Starts the Drive session, renewing until it works or the sign-in has ended. Unavailable: status
// "Waiting for a connection (" + detail + ")", then waits 5, 10, 20, 40, 60, 60… s. SignedOut:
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
// "Drive isn't syncing: " + text and a notification (unless stopped), then start at login follows
// the settings. Ends the calling thread when no thread can be made.
void start(const platform::AppHandle& app, const std::filesystem::path& data_dir,
           const std::string& origin, std::shared_ptr<DriveStatus> status);
// Stops the origin's runner at its next wake-up (its workspace was forgotten); the wait it is in
// ends at once. Nothing when none runs.
void stop(const std::string& origin);
// True while a runner for the origin runs.
bool running(const std::string& origin);

}  // namespace drive_runner
