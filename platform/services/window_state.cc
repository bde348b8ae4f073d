/*
 * Keeps each window's last normal geometry in a map by label and mirrors that map to a JSON file.
 * Setup loads the map, so it has to run before windows are created; creation then either restores
 * a known window or captures a new one. Later events update the map and rewrite the whole file.
 * Reading and writing both reject sizes outside 1 to 32767.
 */
#include "platform/services/window_state.h"

#include <nlohmann/json.hpp>

#include "platform/services/paths.h"

namespace platform {
namespace {

constexpr int kLargest = 32767;  // the X protocol's coordinate range

// The value is range-checked as 64 bits before it is narrowed to int. Only JSON integers pass:
// 1e12 is a floating-point number and is refused by type, before the range is looked at.
std::optional<int> int_member(const nlohmann::json& object, const char* key, int low) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  const auto value = found->get<std::int64_t>();
  if (value < low || value > kLargest) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<bool> bool_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// All or nothing: one bad member drops the entry, so a window is not restored from half a state.
std::optional<WindowGeometry> geometry_of(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto width = int_member(entry, "width", 1), height = int_member(entry, "height", 1);
  const auto x = int_member(entry, "x", -kLargest), y = int_member(entry, "y", -kLargest);
  const auto maximized = bool_member(entry, "maximized"),
             decorated = bool_member(entry, "decorated");
  const auto fullscreen = bool_member(entry, "fullscreen");
  if (!width || !height || !x || !y || !maximized || !decorated || !fullscreen) return std::nullopt;
  return WindowGeometry{{*width, *height}, {*x, *y}, *maximized, *decorated, *fullscreen};
}

// An entry may lack a normal size, since capture records only the flags of a window first seen
// maximized or full screen. Sizes below 1 are neither saved nor applied.
bool usable(const WindowGeometry& geometry) {
  return geometry.size.width >= 1 && geometry.size.height >= 1 && geometry.size.width <= kLargest &&
         geometry.size.height <= kLargest;
}

}  // namespace

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates states;
  auto text = read_small_file(file, 1 << 20);
  if (!text) return states;
  // With exceptions turned off, broken text yields a discarded value, which the next line tests.
  const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return states;
  for (const auto& [label, entry] : document.items())
    if (auto geometry = geometry_of(entry)) states[label] = *geometry;
  return states;
}

Status<> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [label, geometry] : states) {
    if (!usable(geometry)) continue;
    document[label] = {{"width", geometry.size.width},     {"height", geometry.size.height},
                       {"x", geometry.position.x},         {"y", geometry.position.y},
                       {"maximized", geometry.maximized},  {"decorated", geometry.decorated},
                       {"fullscreen", geometry.fullscreen}};
  }
  VM_TRY(ensure_private_folder(file.parent_path()));
  return write_file_atomically(file, document.dump(2) + "\n", 0600);
}

// The visible bit is cleared whatever the caller passes: 0x3f becomes 0x37.
WindowStatePlugin::WindowStatePlugin(std::uint32_t flags, std::string file_name)
    : flags_(flags & ~std::uint32_t{kStateVisible}), file_name_(std::move(file_name)) {}

Status<> WindowStatePlugin::setup(AppHandle& app) {
  // Without a data folder file_ stays empty, which save takes as nothing to write. States are
  // still kept in memory for this run.
  if (app.data_folder().empty()) return {};
  file_ = app.data_folder() / file_name_;
  states_ = load_window_states(file_);
  return {};
}

void WindowStatePlugin::on_window_created(AppHandle&, Window& window) {
  // A restored window is not read back yet: until it is shown it reports what the toolkit guesses.
  if (states_.contains(window.label())) {
    restore(window);
  } else {
    // Recording the size now matters: if the window is maximized later, this is the normal size
    // that is kept.
    capture(window);
  }
}

void WindowStatePlugin::on_window_event(AppHandle& app, Window& window, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::Moved:
    case WindowEvent::Kind::Resized:
    case WindowEvent::Kind::StateChanged: settle_and_save(app); break;
    // The window still exists at this point, so it is read at once instead of after the settling
    // delay.
    case WindowEvent::Kind::CloseRequested:
      capture(window);
      save();
      break;
    // The window can no longer be relied on for values, so what was captured earlier is written.
    case WindowEvent::Kind::Destroyed: save(); break;
    default: break;
  }
}

void WindowStatePlugin::on_run_event(AppHandle& app, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit) return;
  for (const auto& window : app.windows()) capture(*window);
  save();
}

void WindowStatePlugin::settle_and_save(AppHandle& app) {
  // Each change takes a number and posts its own task. Of three changes within 500 ms, tasks 1 and
  // 2 find the counter at 3 and do nothing; task 3 captures and saves. The task holds a plain this
  // pointer, so the plug-in must still be alive when it runs.
  const std::uint64_t change = ++changes_;
  (void)app.post_after(kSettle, [this, app, change] {
    if (change != changes_) return;  // a later change has its own task
    for (const auto& window : app.windows()) capture(*window);
    save();
  });
}

// The size and position kept are those of the normal window: while maximized or full screen the
// window's own values describe the screen, not what to go back to.
void WindowStatePlugin::capture(Window& window) {
  const auto maximized = window.is_maximized();
  const auto fullscreen = window.is_fullscreen();
  const auto decorated = window.is_decorated();
  const auto size = window.inner_size();
  const auto position = window.position();
  // Tested before the map is touched, so a vanished window keeps its last good entry.
  if (!maximized || !fullscreen || !decorated) return;  // the window is gone
  WindowGeometry& geometry = states_[window.label()];
  geometry.maximized = *maximized;
  geometry.fullscreen = *fullscreen;
  geometry.decorated = *decorated;
  // The flags are already updated; size and position keep their earlier values. A 1280 by 820
  // window maximized to 1920 by 1080 stays recorded as 1280 by 820.
  if (*maximized || *fullscreen) return;
  if (size) geometry.size = *size;
  if (position) geometry.position = *position;
}

void WindowStatePlugin::restore(Window& window) const {
  const auto found = states_.find(window.label());
  if (found == states_.end() || !usable(found->second)) return;
  const WindowGeometry& geometry = found->second;
  // Failures leave the window as created; nothing here is worth stopping for.
  if (flags_ & kStateDecorations) (void)window.set_decorations(geometry.decorated);
  // Normal size and position are set before maximizing or going full screen, so that the window
  // has them to return to.
  if (flags_ & kStateSize) (void)window.set_inner_size(geometry.size);
  if (flags_ & kStatePosition) (void)window.set_position(geometry.position);
  // Only true is applied; a saved false leaves the window as its configuration made it.
  if ((flags_ & kStateMaximized) && geometry.maximized) (void)window.set_maximized(true);
  if ((flags_ & kStateFullscreen) && geometry.fullscreen) (void)window.set_fullscreen(true);
}

void WindowStatePlugin::save() const {
  if (file_.empty()) return;
  (void)save_window_states(file_, states_);
}

}  // namespace platform
