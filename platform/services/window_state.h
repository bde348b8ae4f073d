// window_state: remembers each window's size, position, maximized state, decorations and
// full-screen state in a JSON file of the data folder, and restores them when the window is
// created. Visibility is never remembered or restored, so a window created hidden stays hidden.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/core/app.h"

namespace platform {

// Which parts of the state are restored.
enum StateFlag : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,  // accepted for completeness; never restored
  kStateDecorations = 16,
  kStateFullscreen = 32,
};
inline constexpr std::uint32_t kDefaultStateFlags = 0x37;

inline constexpr std::string_view kWindowStateFile = "window-state.json";

struct WindowGeometry {
  Size size;          // inner size while neither maximized nor full screen
  Position position;  // outer position while neither maximized nor full screen
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;  // by window label

// Reads the file. A missing or corrupt file gives no states; an entry with a missing or
// out-of-range value is passed over alone.
WindowStates load_window_states(const std::filesystem::path& file);

// Writes the file (owner-only, replaced whole through a temporary file).
Status<> save_window_states(const std::filesystem::path& file, const WindowStates& states);

// The plug-in: restores on window creation; saves once moves, resizes and state changes have
// settled (kSettle after the last), and on close requests, window destruction and exit. The
// window is read when it has settled: a window manager reports a maximized window's new geometry
// before or after its new state as it likes, and the size and position kept are always those of
// the normal window. The file lies in the app's data folder; without one nothing is remembered.
// Main thread only, like every plug-in hook.
class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(std::uint32_t flags = kDefaultStateFlags,
                             std::string file_name = std::string(kWindowStateFile));

  std::string name() const override { return "window-state"; }
  Status<> setup(AppHandle& app) override;
  void on_window_created(AppHandle& app, Window& window) override;
  void on_window_event(AppHandle& app, Window& window, const WindowEvent& event) override;
  void on_run_event(AppHandle& app, const RunEvent& event) override;

 private:
  static constexpr std::chrono::milliseconds kSettle{500};

  void capture(Window& window);
  void settle_and_save(AppHandle& app);
  void restore(Window& window) const;
  void save() const;

  std::uint32_t flags_;
  std::string file_name_;
  std::filesystem::path file_;
  WindowStates states_;
  std::uint64_t changes_ = 0;  // window changes seen; a settle task acts only if it saw the last
};

}  // namespace platform
