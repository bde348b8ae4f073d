/*
 * Fetches a newer version in the background and swaps it in when the application exits.
 * keep_up_to_date repeats update_once until a download is stored in UpdateSlot, and on_run_event
 * takes it out again on the exit event. The slot's mutex is what lets the two meet from different
 * threads.
 */
#include "src/update.h"

#include "src/diagnostic.h"

namespace velmora {

void UpdateSlot::put(platform::Downloaded downloaded) {
  std::lock_guard lock(mutex_);
  downloaded_ = std::move(downloaded);
}

bool UpdateSlot::waiting() const {
  std::lock_guard lock(mutex_);
  return downloaded_.has_value();
}

std::optional<platform::UpdateResult<>> UpdateSlot::install_waiting(platform::Updater& updater) {
  std::lock_guard lock(mutex_);
  // std::exchange leaves the slot empty before the install starts; moving out of the optional
  // alone would leave it engaged, and waiting() would stay true.
  std::optional<platform::Downloaded> downloaded = std::exchange(downloaded_, std::nullopt);
  if (!downloaded) return std::nullopt;
  return updater.install(*downloaded);
}

platform::UpdateResult<bool> update_once(const platform::AppHandle& app) {
  auto updater = app.state<platform::Updater>();
  auto slot = app.state<UpdateSlot>();
  if (!updater || !slot)
    return std::unexpected(platform::UpdateError{platform::UpdateErrorKind::Io, "no updater"});
  std::optional<platform::Update> update = VM_TRY(updater->check());
  if (!update) return false;
  // Up to 512 MiB every six hours would be fetched for an install that can never happen.
  VM_TRY(updater->can_install());
  platform::Downloaded downloaded = VM_TRY(updater->download(*update));
  slot->put(std::move(downloaded));
  return true;
}

void keep_up_to_date(const platform::AppHandle& app, const UpdateWait& wait) {
  bool told_cannot_install = false;
  while (true) {
    auto attempt = update_once(app);
    if (attempt && *attempt) return;
    if (!attempt) {
      // Of the results CannotInstall, Io, CannotInstall the first two are printed and the third is
      // not, since the Io error does not reset the flag.
      const bool cannot_install = attempt.error().kind == platform::UpdateErrorKind::CannotInstall;
      if (!cannot_install || !told_cannot_install)
        diagnostic("No update this time: " + attempt.error().text);
      told_cannot_install |= cannot_install;
    }
    if (!wait(kUpdateInterval)) return;
  }
}

void on_run_event(platform::AppHandle& app, const platform::RunEvent& event) {
  if (event.kind != platform::RunEvent::Kind::Exit) return;
  auto updater = app.state<platform::Updater>();
  auto slot = app.state<UpdateSlot>();
  if (!updater || !slot) return;
  auto installed = slot->install_waiting(*updater);
  // Two layers: an empty optional means nothing waited, an error inside it means the install
  // failed.
  if (installed && !*installed)
    diagnostic("The update was not installed: " + installed->error().text);
}

}  // namespace velmora
