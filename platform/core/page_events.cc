/*
 * Keeps page and application listeners in one map with one id sequence, and delivers events to
 * those that match. emit() and emit_to_page() differ in the filter they hand to deliver(), which
 * first drops listeners of departed documents, then copies the matches under the mutex and calls
 * them after releasing it. An application listener is called directly; a page's gets a script run
 * in its web view. emit_from_app() gets to emit() through a task posted to the main thread.
 */
#include "platform/core/page_events.h"

#include <algorithm>
#include <vector>

#include "platform/core/bridge.h"

namespace platform {
namespace {

using Json = nlohmann::json;

constexpr std::pair<std::string_view, EventTarget::Kind> kKinds[] = {
    {"Any", EventTarget::Kind::Any},         {"AnyLabel", EventTarget::Kind::AnyLabel},
    {"App", EventTarget::Kind::App},         {"Window", EventTarget::Kind::Window},
    {"Webview", EventTarget::Kind::Webview}, {"WebviewWindow", EventTarget::Kind::WebviewWindow},
};

// Whether a listener at `heard` hears an event sent to `to` (everyone when none): a listener of
// any target hears what is sent to any, a labelled one what is sent to its label.
bool hears(const EventTarget& heard, const std::optional<EventTarget>& to) {
  if (!to || to->kind == EventTarget::Kind::Any || heard.kind == EventTarget::Kind::Any)
    return true;
  // App is excluded by kind because its label is empty and would match an AnyLabel event sent to
  // an empty label.
  if (to->kind == EventTarget::Kind::AnyLabel)
    return heard.kind != EventTarget::Kind::App && heard.label == to->label;
  return heard == *to;
}

}  // namespace

std::optional<EventTarget> read_event_target(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  const auto known =
      std::ranges::find_if(kKinds, [&](const auto& entry) { return entry.first == *kind; });
  if (known == std::end(kKinds)) return std::nullopt;
  EventTarget target{known->second, {}};
  // A label sent along with Any or App is ignored and stays empty, so that hears() can compare App
  // targets by plain equality.
  if (target.kind == EventTarget::Kind::Any || target.kind == EventTarget::Kind::App) return target;
  const auto label = value.find("label");
  if (label == value.end() || !label->is_string()) return std::nullopt;
  target.label = label->get<std::string>();
  return target;
}

bool is_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::uint32_t PageEvents::listen(AppHandle& app, const PageLabels& page, std::string event,
                                 EventTarget target, std::uint32_t handler) {
  return add_page_listener(app,
                           Listener{std::move(event), std::move(target), page, 0, handler, {}, {}});
}

// The target keeps its default and is not consulted: a plug-in's listener is matched by page and
// plug-in name.
std::uint32_t PageEvents::listen_plugin(AppHandle& app, const PageLabels& page, std::string plugin,
                                        std::string event, std::uint32_t handler) {
  return add_page_listener(app,
                           Listener{std::move(event), {}, page, 0, handler, {}, std::move(plugin)});
}

std::uint32_t PageEvents::add_page_listener(AppHandle& app, Listener listener) {
  // Has to come before the lock below, as it takes the same non-recursive mutex.
  forget_left_pages(app);
  const auto window = app.window(listener.page.window);
  // If the window is gone the listener is stored with document 0 and still gets an id; a later
  // forget_left_pages() drops it while no window has that label.
  listener.document = window ? window->webview().document() : 0;
  std::lock_guard lock(mutex_);
  listeners_[++last_id_] = std::move(listener);
  return last_id_;
}

// An unknown id or any mismatch does nothing. Ids are shared with application listeners, so the
// `app` test keeps a page from removing one of those.
void PageEvents::unlisten(const PageLabels& page, std::string_view event, std::uint32_t id,
                          std::string_view plugin) {
  std::lock_guard lock(mutex_);
  const auto found = listeners_.find(id);
  if (found != listeners_.end() && !found->second.app && found->second.page == page &&
      found->second.event == event && found->second.plugin == plugin)
    listeners_.erase(found);
}

void PageEvents::emit(AppHandle& app, const std::string& event, const Json& payload,
                      const std::optional<EventTarget>& to) {
  deliver(app, event, payload, [&](const Listener& listener) {
    return listener.plugin.empty() && hears(listener.target, to);
  });
}

void PageEvents::emit_to_page(AppHandle& app, const PageLabels& page, const std::string& event,
                              const Json& payload, std::string_view plugin) {
  // An ordinary listener's plug-in name is empty, as is the default argument, so one comparison
  // serves both uses.
  deliver(app, event, payload, [&](const Listener& listener) {
    return !listener.app && listener.page == page && listener.plugin == plugin;
  });
}

std::uint32_t PageEvents::listen_app(std::string event, AppListener listener) {
  std::lock_guard lock(mutex_);
  listeners_[++last_id_] = Listener{
      std::move(event), EventTarget{EventTarget::Kind::App, {}}, {}, 0, 0, std::move(listener), {}};
  return last_id_;
}

void PageEvents::unlisten_app(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (const auto found = listeners_.find(id); found != listeners_.end() && found->second.app)
    listeners_.erase(found);
}

bool PageEvents::emit_from_app(const AppHandle& app, std::string event, Json payload,
                               std::optional<EventTarget> to) {
  // The task holds a raw `this`; its copy of the handle keeps the managed registry alive until it
  // runs.
  return app.post(
      [this, app, event = std::move(event), payload = std::move(payload), to]() mutable {
        // Copying from a const reference makes the captured `app` const even in a mutable lambda,
        // and emit() needs a non-const handle.
        AppHandle handle = app;
        emit(handle, event, payload, to);
      });
}

void PageEvents::forget_left_pages(AppHandle& app) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const auto& entry) {
    const Listener& listener = entry.second;
    // Application listeners have no page and would otherwise count as gone.
    if (listener.app) return false;
    const auto window = app.window(listener.page.window);
    return !window || window->webview().label() != listener.page.webview ||
           window->webview().document() != listener.document;
  });
}

void PageEvents::deliver(AppHandle& app, const std::string& event, const Json& payload,
                         const std::function<bool(const Listener&)>& wanted) {
  forget_left_pages(app);
  // Listeners are copied out because one may listen or unlisten while it runs, which would
  // deadlock on the mutex or upset the iteration. Hence one removed during the round is still
  // called, and one added waits for the next event. Calls go in id order.
  std::vector<std::pair<std::uint32_t, Listener>> chosen;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_)
      if (listener.event == event && wanted(listener)) chosen.emplace_back(id, listener);
  }
  for (const auto& [id, listener] : chosen) {
    if (listener.app) {
      listener.app(event, payload);
      continue;
    }
    const auto window = app.window(listener.page.window);  // an earlier listener may have closed it
    if (!window) continue;
    const std::string url = window->webview().url();
    // Admission is asked at each delivery, so a page that loses it hears nothing although its
    // listener stays registered.
    if (!admits_(Caller{listener.page.window, listener.page.webview, caller_url(url)})) continue;
    const Json value = listener.plugin.empty()
                           ? Json{{"event", event}, {"id", id}, {"payload", payload}}
                           : payload;
    (void)window->webview().eval(callback_script(listener.handler, value, url));
  }
}

}  // namespace platform
