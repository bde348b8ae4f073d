// The window and web-view commands: queries of the application's windows, of the monitors and the
// desktop around them, and the few actions pages may take on them. Sizes and positions go to pages
// in physical pixels, as the framework's pages expect: the window's place and the pointer as the
// platform reads them in physical pixels, the rest from logical ones times the scale factor.
#include <cmath>
#include <functional>
#include <mutex>

#include "src/framework/group.h"

namespace velmora::framework {
namespace {

using platform::Monitor;
using platform::Window;

// Which windows have the keyboard focus, as their events tell.
class Focus {
 public:
  void set(const std::string& label, bool focused) {
    std::lock_guard lock(mutex_);
    focused_[label] = focused;
  }
  // A window without a focus event so far counts as not focused. find() is used so that asking
  // adds no entry.
  bool get(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto found = focused_.find(label);
    return found != focused_.end() && found->second;
  }

 private:
  // Mutable so that the const get() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, bool> focused_;  // guarded by mutex_
};

// Rounds to the nearest pixel, halves away from zero: 3 at 1.5 is 4.5 and gives 5, -3 gives -5.
int physical(int logical, double scale) { return int(std::lround(logical * scale)); }

// Width and height are rounded each on its own: 1280 x 720 at 1.5 gives 1920 x 1080.
Json physical_size(platform::Size size, double scale) {
  return {{"width", physical(size.width, scale)}, {"height", physical(size.height, scale)}};
}

// Coordinates may be negative, as for a monitor left of the origin: x = -1280 at 1.25 gives -1600.
Json physical_position(platform::Position position, double scale) {
  return {{"x", physical(position.x, scale)}, {"y", physical(position.y, scale)}};
}

// Scales by the monitor's own factor, not by that of the window asking. A monitor without a name
// gets null, not an empty string.
Json monitor_json(const Monitor& monitor) {
  const double scale = monitor.scale_factor;
  return {{"name", monitor.name.empty() ? Json() : Json(monitor.name)},
          {"size", physical_size(monitor.size, scale)},
          {"position", physical_position(monitor.position, scale)},
          {"workArea",
           {{"position", physical_position(monitor.work_position, scale)},
            {"size", physical_size(monitor.work_size, scale)}}},
          {"scaleFactor", scale}};
}

// Null when there is no monitor. The inner call takes the overload above, an exact match for a
// Monitor, so this does not call itself.
Json monitor_json(const std::optional<Monitor>& monitor) {
  return monitor ? monitor_json(*monitor) : Json();
}

// Whether the physical point (x, y) lies on `monitor`.
bool holds(const Monitor& monitor, double x, double y) {
  // The edges are compared unrounded, and the right and bottom ones are outside. With a monitor
  // 1920 wide at x = 0 and scale 1, the point 1919.5 is on it and 1920 is not, so a monitor that
  // starts there holds that point alone.
  const double scale = monitor.scale_factor;
  const double left = monitor.position.x * scale;
  const double top = monitor.position.y * scale;
  return x >= left && x < left + monitor.size.width * scale && y >= top &&
         y < top + monitor.size.height * scale;
}

// This and position_json() do not scale: they are for values that are physical pixels already.
// Logical ones go through physical_size() and physical_position().
Json size_json(platform::Size size) { return {{"width", size.width}, {"height", size.height}}; }
Json position_json(platform::Position position) { return {{"x", position.x}, {"y", position.y}}; }

// A part of the window's place on the screen, in physical pixels.
template <class T>
Answer place_part(const Window& window, T platform::ScreenPlace::*part, Json (*shape)(T)) {
  // `part` and `shape` must agree on T, so a size cannot be paired with position_json() by
  // mistake.
  const platform::ScreenPlace place = VM_TRY(window.physical_place());
  return shape(place.*part);
}

// The web view's place in its window and its size, in physical pixels. An edge of the view on an
// edge of the window's content is that edge as the platform reads it.
Answer webview_place(const Window& window, platform::WebView& view, bool position) {
  // Edges are converted and then subtracted, so that rounding opens no gap or overlap. Take scale
  // 1.25, a content height of 601 that the platform reads as 751, and a view at y = 30 with height
  // 571. Its top is 37.5, so 38; its bottom reaches 601, so it is 751, and the height is 713.
  // Scaling 571 by itself would give 714 and end one pixel below the window.
  const double scale = VM_TRY(window.scale_factor());
  const platform::Bounds bounds = VM_TRY(view.bounds());
  const platform::Size content = VM_TRY(window.inner_size());
  const platform::Size physical_content = VM_TRY(window.physical_place()).inner_size;
  const int left = physical(bounds.position.x, scale);
  const int top = physical(bounds.position.y, scale);
  if (position) return position_json({left, top});
  // With >= a view that reaches beyond the content is also cut at the window's edge.
  const int right = bounds.position.x + bounds.size.width >= content.width
                        ? physical_content.width
                        : physical(bounds.position.x + bounds.size.width, scale);
  const int bottom = bounds.position.y + bounds.size.height >= content.height
                         ? physical_content.height
                         : physical(bounds.position.y + bounds.size.height, scale);
  return size_json({right - left, bottom - top});
}

// Both coordinates are needed and may be fractions; they are checked before the platform is asked
// for its monitors.
Answer monitor_from_point(Window& window, const PageCall& call) {
  const Json args = args_of(call);
  const auto x = args.find("x");
  const auto y = args.find("y");
  if (x == args.end() || !x->is_number()) return bad_arg(call, "x", "a number");
  if (y == args.end() || !y->is_number()) return bad_arg(call, "y", "a number");
  const std::vector<Monitor> monitors = VM_TRY(window.monitors());
  // The first match in the platform's order wins. A point outside the monitors gives null, not an
  // error.
  for (const Monitor& monitor : monitors)
    if (holds(monitor, x->get<double>(), y->get<double>())) return monitor_json(monitor);
  return Json();
}

// Null when no monitor is marked as primary.
Answer primary_monitor(Window& window) {
  const std::vector<Monitor> monitors = VM_TRY(window.monitors());
  for (const Monitor& monitor : monitors)
    if (monitor.primary) return monitor_json(monitor);
  return Json();
}

Answer available_monitors(Window& window) {
  const std::vector<Monitor> monitors = VM_TRY(window.monitors());
  // Made as an array from the start, so that without monitors the page gets [] and not null.
  Json list = Json::array();
  for (const Monitor& monitor : monitors) list.push_back(monitor_json(monitor));
  return list;
}

Answer set_badge_count(Window& window, const PageCall& call) {
  const Json args = args_of(call);
  const Json value = args.value("value", Json());
  // Null or a missing value is passed on as no count, which is kept apart from a count of 0.
  if (value.is_null()) return answer_of(window.set_badge_count(std::nullopt));
  // Negative numbers and values that are not whole are refused, not rounded or cut.
  const auto count = whole_number(value, 0, INT64_MAX);
  if (!count) return bad_arg(call, "value", "a count of 0 or more, or null");
  return answer_of(window.set_badge_count(*count));
}

// Both kinds of attention mark the window alike: the urgency hint has no degrees.
Answer request_user_attention(Window& window, const PageCall& call) {
  const Json args = args_of(call);
  const Json value = args.value("value", Json());
  // Null or a missing value takes the mark off again.
  if (value.is_null()) return answer_of(window.set_urgent(false));
  // A value that is no object is replaced by an empty one, so text_arg() finds no type and the
  // check below refuses it with the same error. An empty optional differs from both names.
  const std::optional<std::string> type =
      text_arg(value.is_object() ? value : Json::object(), "type");
  if (type != "Critical" && type != "Informational")
    return bad_arg(call, "value",
                   "{\"type\": \"Critical\"}, {\"type\": \"Informational\"} or null");
  return answer_of(window.set_urgent(true));
}

Answer theme(Window& window) {
  const platform::Theme theme = VM_TRY(window.theme());
  // A theme other than Dark is reported as "light".
  return Json(theme == platform::Theme::Dark ? "dark" : "light");
}

// The queries of a mobile system's own notions, which a desktop window does not have.
std::unexpected<std::string> only_on(const PageCall& call, std::string_view system) {
  return std::unexpected("The command " + call.key + " is only available on " +
                         std::string(system));
}

using WindowCommand = std::function<Answer(Window&, const PageCall&)>;

// Commands that need a window and nothing else of the group. The table is built on the first call
// and only read after that. WindowGroup::commands() registers each entry, so a new one here needs
// no second list; window_op() has found the window before a handler runs.
const std::map<std::string, WindowCommand, std::less<>>& window_commands() {
  static const std::map<std::string, WindowCommand, std::less<>> commands = {
      {"title", [](Window& w, const PageCall&) { return answer_of(w.title()); }},
      {"is_visible", [](Window& w, const PageCall&) { return answer_of(w.is_visible()); }},
      {"is_minimized", [](Window& w, const PageCall&) { return answer_of(w.is_minimized()); }},
      {"is_maximized", [](Window& w, const PageCall&) { return answer_of(w.is_maximized()); }},
      {"is_decorated", [](Window& w, const PageCall&) { return answer_of(w.is_decorated()); }},
      {"is_fullscreen", [](Window& w, const PageCall&) { return answer_of(w.is_fullscreen()); }},
      {"scale_factor", [](Window& w, const PageCall&) { return answer_of(w.scale_factor()); }},
      {"inner_size",
       [](Window& w, const PageCall&) {
         return place_part(w, &platform::ScreenPlace::inner_size, size_json);
       }},
      {"outer_size",
       [](Window& w, const PageCall&) {
         return place_part(w, &platform::ScreenPlace::outer_size, size_json);
       }},
      {"inner_position",
       [](Window& w, const PageCall&) {
         return place_part(w, &platform::ScreenPlace::inner_position, position_json);
       }},
      {"outer_position",
       [](Window& w, const PageCall&) {
         return place_part(w, &platform::ScreenPlace::outer_position, position_json);
       }},
      {"cursor_position",
       [](Window& w, const PageCall&) -> Answer {
         // Read in physical pixels, so it must not be scaled again. The lambda names its return
         // type as it may return the platform's error as well as JSON.
         return position_json(VM_TRY(w.physical_cursor_position()));
       }},
      {"theme", [](Window& w, const PageCall&) { return theme(w); }},
      {"available_monitors", [](Window& w, const PageCall&) { return available_monitors(w); }},
      {"primary_monitor", [](Window& w, const PageCall&) { return primary_monitor(w); }},
      {"current_monitor",
       [](Window& w, const PageCall&) -> Answer {
         return monitor_json(VM_TRY(w.current_monitor()));
       }},
      {"monitor_from_point", monitor_from_point},
      {"set_badge_count", set_badge_count},
      {"request_user_attention", request_user_attention},
      {"start_dragging", [](Window& w, const PageCall&) { return answer_of(w.start_dragging()); }},
      {"internal_toggle_maximize",
       [](Window& w, const PageCall&) { return answer_of(w.toggle_maximized()); }},
      {"activity_name",
       [](Window&, const PageCall& call) -> Answer { return only_on(call, "Android"); }},
      {"scene_identifier",
       [](Window&, const PageCall& call) -> Answer { return only_on(call, "iOS"); }},
  };
  return commands;
}

// Serves the commands of WindowGroup, whether they are in the table or answered here. A name that
// is registered but has no answer below ends in not_here().
Answer window_op(const AppHandle& app, const Focus& focus, const PageCall& call,
                 const std::string& command) {
  // Answered before the target is looked up, as the list does not depend on which window the call
  // is for.
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& window : app.windows()) labels.push_back(window->label());
    return labels;
  }
  std::shared_ptr<Window> window = target_window(app, call);
  if (!window) return std::unexpected(std::string("window not found"));
  const auto found = window_commands().find(command);
  if (found != window_commands().end()) return found->second(*window, call);
  // Answered from the recorded focus events, not by asking the platform, which is why this command
  // is not in the table.
  if (command == "is_focused") return focus.get(window->label());
  // What this layer never changes: every window stays closable, resizable, enabled and never on
  // top.
  if (command == "is_closable" || command == "is_maximizable" || command == "is_minimizable" ||
      command == "is_resizable" || command == "is_enabled")
    return true;
  if (command == "is_always_on_top") return false;
  return not_here(call.key);
}

// Works like window_op(): the list comes first, as it needs no target, then the commands on the
// target window's view. A window that is not found is reported as a missing web view.
Answer webview_op(const AppHandle& app, const PageCall& call, const std::string& command,
                  bool developer_tools) {
  if (command == "get_all_webviews") {
    Json views = Json::array();
    for (const auto& window : app.windows())
      views.push_back({{"label", window->webview().label()}, {"windowLabel", window->label()}});
    return views;
  }
  std::shared_ptr<Window> window = target_window(app, call);
  if (!window) return std::unexpected(std::string("webview not found"));
  // Each window holds exactly one web view, which fills it but for a menu bar above it.
  if (command == "webview_position" || command == "webview_size")
    return webview_place(*window, window->webview(), command == "webview_position");
  if (command == "internal_toggle_devtools") {
    // Refused before the view is touched. The page gets an error, so it can tell this from a
    // successful toggle.
    if (!developer_tools)
      return std::unexpected(std::string("Developer tools are not available in this build"));
    return answer_of(window->webview().toggle_inspector());
  }
  return not_here(call.key);
}

// The commands of `names`, each served by `op` under its own name.
template <class Op>
Commands by_name(std::initializer_list<const char*> names, Op op) {
  // Each handler keeps its own copies of `op` and of its name, so neither has to outlive this
  // call; what `op` shares between commands it must hold by pointer.
  Commands commands;
  for (const char* name : names)
    commands[name] = [op, command = std::string(name)](AppHandle& app, const PageCall& call) {
      return op(app, call, command);
    };
  return commands;
}

// Joins the two sources of is_focused: on_window_event() records the focus changes and the command
// handlers read them through the same Focus.
class WindowGroup final : public Group {
 public:
  Commands commands() override {
    // These are the names window_op() answers itself. One added to its fixed answers has to be
    // added here too, or pages cannot reach it.
    Commands commands =
        by_name({"get_all_windows", "is_focused", "is_closable", "is_maximizable", "is_minimizable",
                 "is_resizable", "is_enabled", "is_always_on_top"},
                [focus = focus_](AppHandle& app, const PageCall& call, const std::string& command) {
                  return window_op(app, *focus, call, command);
                });
    // The table's commands also go through window_op(), which finds the window for them.
    for (const auto& [name, command] : window_commands())
      commands[name] = [focus = focus_, name](AppHandle& app, const PageCall& call) {
        return window_op(app, *focus, call, name);
      };
    return commands;
  }
  void on_window_event(AppHandle&, platform::Window& window,
                       const platform::WindowEvent& event) override {
    // Both kinds are recorded under the window's label; other events leave the focus as it was.
    if (event.kind == platform::WindowEvent::Kind::Focused) focus_->set(window.label(), true);
    if (event.kind == platform::WindowEvent::Kind::Unfocused) focus_->set(window.label(), false);
  }

 private:
  // Shared with the command handlers, which keep it alive for as long as they exist.
  std::shared_ptr<Focus> focus_ = std::make_shared<Focus>();
};

class WebviewGroup final : public Group {
 public:
  explicit WebviewGroup(bool developer_tools) : developer_tools_(developer_tools) {}
  Commands commands() override {
    // The flag is copied into the handlers, so it is fixed once the commands are made.
    return by_name(
        {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
        [developer_tools = developer_tools_](AppHandle& app, const PageCall& call,
                                             const std::string& command) {
          return webview_op(app, call, command, developer_tools);
        });
  }

 private:
  bool developer_tools_;
};

}  // namespace

// Makes two groups, as pages address windows and web views under separate names. The flag only
// decides whether internal_toggle_devtools is allowed.
void add_window_group(Groups& groups, bool developer_tools) {
  groups["window"] = std::make_shared<WindowGroup>();
  groups["webview"] = std::make_shared<WebviewGroup>(developer_tools);
}

}  // namespace velmora::framework
