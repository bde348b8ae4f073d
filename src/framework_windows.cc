// The window and web-view commands: queries of the application's windows and the few actions
// pages may take on them.
#include <mutex>

#include "src/framework_group.h"

namespace velmora::framework {
namespace {

// Which windows have the keyboard focus, as their events tell.
class Focus {
 public:
  // Keeps the last state told for each label; entries are not removed.
  void set(const std::string& label, bool focused) {
    std::lock_guard lock(mutex_);
    focused_[label] = focused;
  }
  // A window that has had no focus event yet counts as unfocused. Looking it up with find keeps
  // the query from adding an entry.
  bool get(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto found = focused_.find(label);
    return found != focused_.end() && found->second;
  }

 private:
  // Mutable so that the const get can lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, bool> focused_;  // guarded by mutex_
};

// Compares the command name with one case after another and returns at the first match; a name
// that matches none is answered as not available. Only the list of windows is answered before the
// target is looked up, so it works even when `label` names no window.
Answer window_op(const AppHandle& app, const Focus& focus, const PageCall& call,
                 const std::string& command) {
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& window : app.windows()) labels.push_back(window->label());
    return labels;
  }
  // The shared pointer keeps the window object alive until the command has answered.
  std::shared_ptr<platform::Window> window = target_window(app, call);
  if (!window) return std::unexpected(std::string("window not found"));
  if (command == "title") return answer_of(window->title());
  if (command == "is_visible") return answer_of(window->is_visible());
  if (command == "is_minimized") return answer_of(window->is_minimized());
  if (command == "is_maximized") return answer_of(window->is_maximized());
  if (command == "is_decorated") return answer_of(window->is_decorated());
  if (command == "is_fullscreen") return answer_of(window->is_fullscreen());
  // Answered from the recorded events, not by asking the window.
  if (command == "is_focused") return focus.get(window->label());
  // What this layer never changes: every window stays closable, resizable, enabled and never on top.
  if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable" ||
      command == "is_resizable" || command == "is_enabled")
    return true;
  if (command == "is_always_on_top") return false;
  if (command == "inner_size") {
    auto size = window->inner_size();
    // A failed reading is passed on as the command's error, so the page never gets a made-up size.
    if (!size) return std::unexpected(size.error());
    return Json{{"width", size->width}, {"height", size->height}};
  }
  if (command == "outer_position") {
    auto position = window->position();
    if (!position) return std::unexpected(position.error());
    return Json{{"x", position->x}, {"y", position->y}};
  }
  // The present state decides the new one: a maximized window gets set_maximized(false). If it
  // cannot be read, the command stops before changing anything.
  if (command == "internal_toggle_maximize") {
    auto maximized = window->is_maximized();
    if (!maximized) return std::unexpected(maximized.error());
    return answer_of(window->set_maximized(!*maximized));
  }
  return not_here(call.key);
}

// Built like window_op, with the list first and then the target, but a missing window is reported
// as a missing web view because that is what the page asked for.
Answer webview_op(const AppHandle& app, const PageCall& call, const std::string& command) {
  if (command == "get_all_webviews") {
    Json views = Json::array();
    for (const auto& window : app.windows())
      views.push_back({{"label", window->webview().label()}, {"windowLabel", window->label()}});
    return views;
  }
  std::shared_ptr<platform::Window> window = target_window(app, call);
  if (!window) return std::unexpected(std::string("webview not found"));
  // Each window holds exactly one web view, which fills it.
  if (command == "webview_position") return Json{{"x", 0}, {"y", 0}};
  if (command == "webview_size") {
    // The view has no size reading of its own here; the window's inner size stands for it.
    auto size = window->inner_size();
    if (!size) return std::unexpected(size.error());
    return Json{{"width", size->width}, {"height", size->height}};
  }
  return not_here(call.key);
}

// One object serves both the window and the webview commands. The bare command name does not say
// which was meant, so call looks at the prefix of the full key.
class WindowGroup final : public Group {
 public:
  Answer call(AppHandle& app, const PageCall& call, const std::string& command) override {
    if (call.key.starts_with("plugin:webview|")) return webview_op(app, call, command);
    return window_op(app, focus_, call, command);
  }
  // The only place that writes the focus record; events of other kinds leave it alone.
  void on_window_event(AppHandle&, platform::Window& window, const platform::WindowEvent& event) override {
    if (event.kind == platform::WindowEvent::Kind::Focused) focus_.set(window.label(), true);
    if (event.kind == platform::WindowEvent::Kind::Unfocused) focus_.set(window.label(), false);
  }

 private:
  Focus focus_;
};

}  // namespace

// Both names share a single object. Two separate ones would each keep a focus record, and the
// router, which tells groups apart by pointer, would deliver every window event twice.
void add_window_group(Groups& groups) {
  auto group = std::make_shared<WindowGroup>();
  groups["window"] = group;
  groups["webview"] = group;
}

}  // namespace velmora::framework
