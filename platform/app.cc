/*
 * Implements the application handle and the builder's setters, and gives plug-ins default hooks
 * that do nothing. A handle reaches the backend through the runtime pointer in the shared state,
 * which is null once AppCore::detach has run; each method that uses the runtime checks for that
 * first. The builder only collects parts, which AppCore later moves out.
 */
#include "platform/app.h"

#include "platform/app_core.h"

namespace platform {

// The pixel data has to be exactly four bytes per pixel: a 16 by 16 image needs 1024. A zero side
// is refused even though empty data would match the product.
bool is_whole_image(const Image& image) {
  return image.width != 0 && image.height != 0 &&
         image.rgba.size() == std::size_t{image.width} * image.height * 4;
}

Status<> Plugin::setup(AppHandle&) { return {}; }
void Plugin::on_window_created(AppHandle&, Window&) {}
void Plugin::on_window_event(AppHandle&, Window&, const WindowEvent&) {}
void Plugin::on_run_event(AppHandle&, const RunEvent&) {}
void Plugin::on_later_start(AppHandle&, const LaterStart&) {}

void SingleInstance::handed_over(AppHandle& app, const LaterStart& start) const {
  if (callback_) callback_(app, start);
}

namespace {

Runtime* runtime_of(AppShared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.runtime;
}

}  // namespace

// The lock is held across the runtime's post, so detach can't clear the pointer between the check
// and the call. Once the runtime is gone the task is dropped and the result is false.
bool AppHandle::post(std::function<void()> task) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->runtime == nullptr) return false;
  return shared_->runtime->post(std::move(task));
}

void AppHandle::exit(int code) const {
  // The task keeps the shared state itself, as this handle may be gone when it runs, and looks the
  // runtime up again because it may have been detached meanwhile.
  std::shared_ptr<AppShared> shared = shared_;
  (void)post([shared, code] {
    if (Runtime* runtime = runtime_of(*shared)) runtime->request_exit(code);
  });
}

std::shared_ptr<void> AppHandle::state_of(std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->states.find(type);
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
  // A duplicate label is refused here, while config still holds it; the move below hands the whole
  // config to the runtime.
  if (runtime->window(config.label)) {
    return std::unexpected("a window labelled " + config.label + " exists");
  }
  return runtime->create_window(std::move(config));
}

const std::vector<std::string>& AppHandle::args() const { return shared_->args; }
const std::string& AppHandle::working_folder() const { return shared_->working_folder; }
const std::string& AppHandle::identifier() const { return shared_->identifier; }
const std::filesystem::path& AppHandle::data_folder() const { return shared_->data_folder; }

// Plug-ins add up, and AppCore calls them in the order given here. The setters below replace the
// earlier value instead, so a second page_scripts call discards the first list.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
Builder& Builder::admission(Admission admission) {
  admission_ = std::move(admission);
  return *this;
}
Builder& Builder::identifier(std::string identifier) {
  identifier_ = std::move(identifier);
  return *this;
}
Builder& Builder::data_folder(std::filesystem::path folder) {
  data_folder_ = std::move(folder);
  return *this;
}
Builder& Builder::pages(PageSource source) {
  pages_ = std::move(source);
  return *this;
}
Builder& Builder::page_scripts(std::vector<std::string> scripts) {
  page_scripts_ = std::move(scripts);
  return *this;
}
Builder& Builder::external_schemes(std::vector<std::string> schemes) {
  external_schemes_ = std::move(schemes);
  return *this;
}

}  // namespace platform
