// update: the self-update — a background thread that asks the updater for a newer version at once
// and then every six hours until one is downloaded (its signature checked), the slot where the
// downloaded update waits, and the run-event handler that installs it, checked again, when the
// application exits.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/core/app.h"
#include "platform/services/updater.h"

namespace velmora {

inline constexpr std::chrono::seconds kUpdateInterval{21'600};

// The update that waits to be installed at exit. Managed state of the application
// (app.state<UpdateSlot>()); thread-safe.
class UpdateSlot {
 public:
  // Keeps `downloaded`, replacing what was there.
  void put(platform::Downloaded downloaded);
  bool waiting() const;
  // Takes the waiting update, if any, and installs it with `updater` while holding the slot's
  // lock, so nothing is stored while it is being installed. None when nothing was waiting; else
  // the install's result. The slot is empty afterwards either way.
  std::optional<platform::UpdateResult<>> install_waiting(platform::Updater& updater);

 private:
  mutable std::mutex mutex_;
  std::optional<platform::Downloaded> downloaded_;  // guarded by mutex_
};

// One attempt: check, make sure the update could be installed (CannotInstall otherwise, and
// nothing is downloaded), download (the updater verifies the signature) and keep the update in the
// app's UpdateSlot. True when an update now waits, false when there is none; the updater's error
// otherwise ("no updater" as an Io error when the app has no Updater or no UpdateSlot). Blocking;
// the update thread.
platform::UpdateResult<bool> update_once(const platform::AppHandle& app);

// Waits `duration`; false when the wait was cut short and the thread should end.
using UpdateWait = std::function<bool(std::chrono::seconds duration)>;

// The update thread's body: update_once at once, then after every attempt that stored nothing a
// wait of kUpdateInterval and another attempt, until one update waits. A failed attempt leaves one
// line on standard error; an update that cannot be installed says so only the first time. Blocking.
void keep_up_to_date(const platform::AppHandle& app, const UpdateWait& wait);

// The run-event handler: on the exit event, installs the waiting update (the updater checks its
// signature again first). A failed install leaves one line on standard error and the exit goes on.
// Every other event is ignored. Main thread.
void on_run_event(platform::AppHandle& app, const platform::RunEvent& event);

}  // namespace velmora
