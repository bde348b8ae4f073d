/*
 * Reaches the runtime through the one AppShared record that every copy of a handle points to. A
 * null runtime pointer there means the loop has ended, and the calls then answer false, null, an
 * empty list or an error. Posting holds the mutex across the runtime's own call, while the window
 * functions only copy the pointer out under the lock and rely on running on the main thread.
 */
#include "platform/core/app_handle.h"

#include <mutex>

#include "platform/core/app_core.h"

namespace platform {

namespace {

Runtime* runtime_of(AppShared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.runtime;
}

}  // namespace

bool AppHandle::post(std::function<void()> task) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->runtime == nullptr) return false;
  return shared_->runtime->post(std::move(task));
}

bool AppHandle::post_after(std::chrono::milliseconds delay, std::function<void()> task) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->runtime == nullptr) return false;
  return shared_->runtime->post_after(delay, std::move(task));
}

void AppHandle::exit(int code) const {
  // The task owns the shared record because this handle may be gone when it runs. It reads the
  // runtime pointer again, since the loop can end between posting and running.
  std::shared_ptr<AppShared> shared = shared_;
  (void)post([shared, code] {
    if (Runtime* runtime = runtime_of(*shared)) runtime->request_exit(code);
  });
}

std::shared_ptr<void> AppHandle::state_of(std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->states.find(type);
  // The returned copy shares ownership, so the state stays alive after the lock is released.
  return found == shared_->states.end() ? nullptr : found->second;
}

std::shared_ptr<Window> AppHandle::window(std::string_view label) const {
  Runtime* runtime = runtime_of(*shared_);
  return runtime ? runtime->window(label) : nullptr;
}

std::vector<std::shared_ptr<Window>> AppHandle::windows() const {
  Runtime* runtime = runtime_of(*shared_);
  return runtime ? runtime->windows() : std::vector<std::shared_ptr<Window>>{};
}

Status<std::shared_ptr<Window>> AppHandle::create_window(WindowConfig config) const {
  Runtime* runtime = runtime_of(*shared_);
  if (runtime == nullptr) return std::unexpected("the application has ended");
  // The label is read here, before the config is moved into the runtime.
  if (runtime->window(config.label)) {
    return std::unexpected("a window labelled " + config.label + " exists");
  }
  return runtime->create_window(std::move(config));
}

const std::vector<std::string>& AppHandle::args() const { return shared_->args; }
const std::string& AppHandle::working_folder() const { return shared_->working_folder; }
const std::string& AppHandle::identifier() const { return shared_->identifier; }
const std::filesystem::path& AppHandle::data_folder() const { return shared_->data_folder; }

}  // namespace platform
