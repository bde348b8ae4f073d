// page_events: named events between the application and its pages and among pages. A page
// listens with a callback of its own (core.transformCallback) and gets each event as
// {event, id, payload}; the application listens and emits from C++. A plug-in's listeners
// (register_listener) hear only what the application tells that page for the plug-in, and get the
// payload alone. Only pages the check admits ever receive one, and a page's listeners end with its
// document.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/app_handle.h"
#include "platform/core/authority.h"

namespace platform {

// Whom an event is for (emit_to), or whose events a listener hears.
struct EventTarget {
  enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;  // all kinds but Any and App
  bool operator==(const EventTarget&) const = default;
};

// Reads {"kind": "Any" | "AnyLabel" | "App" | "Window" | "Webview" | "WebviewWindow",
// "label": text}; the label is needed by the labelled kinds only. None when it is not one.
std::optional<EventTarget> read_event_target(const nlohmann::json& value);

// Whether `name` may name an event: not empty, only letters, digits, "-", "/", ":" and "_".
bool is_event_name(std::string_view name);

// A page as events see it: its window's and web view's labels.
struct PageLabels {
  std::string window;
  std::string webview;
  bool operator==(const PageLabels&) const = default;
};

// The events' registry, as managed state. Listening, unlistening and delivery run on the main
// thread; the application's own listen, unlisten and emit may be called from any thread (its
// emit then reaches the pages on the main thread).
class PageEvents {
 public:
  // Whether the page (its labels and address as the bridge computes them) may receive events.
  using Admits = std::function<bool(const Caller& page)>;
  // An application listener: the event's name and payload. Runs on the main thread. It must not
  // own an AppHandle: the registry is managed state, which the handle keeps alive.
  using AppListener = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  explicit PageEvents(Admits admits) : admits_(std::move(admits)) {}

  // Registers the page's callback `handler` for `event` heard at `target`, for as long as the
  // page's document stays; its id. Main thread.
  std::uint32_t listen(AppHandle& app, const PageLabels& page, std::string event,
                       EventTarget target, std::uint32_t handler);
  // Registers the page's callback `handler` as the listener of `plugin`'s `event`, for as long as
  // the page's document stays; its id. Main thread.
  std::uint32_t listen_plugin(AppHandle& app, const PageLabels& page, std::string plugin,
                              std::string event, std::uint32_t handler);
  // Drops the page's listener `id` of `event` (of `plugin`'s when one is named); one of another
  // page, name or plug-in is left. Main thread.
  void unlisten(const PageLabels& page, std::string_view event, std::uint32_t id,
                std::string_view plugin = {});
  // Delivers `event` with `payload` to the pages' listeners it is for (every one without `to`)
  // and to the application's (without `to`, or to Any or App). Main thread.
  void emit(AppHandle& app, const std::string& event, const nlohmann::json& payload,
            const std::optional<EventTarget>& to = std::nullopt);
  // Delivers `event` to the listeners of one page only, whatever their target; with `plugin`, to
  // the page's listeners of that plug-in instead. Main thread.
  void emit_to_page(AppHandle& app, const PageLabels& page, const std::string& event,
                    const nlohmann::json& payload, std::string_view plugin = {});

  // The application's side. Any thread.
  std::uint32_t listen_app(std::string event, AppListener listener);
  void unlisten_app(std::uint32_t id);
  // Posts emit() to the main thread; false when the app has ended.
  bool emit_from_app(const AppHandle& app, std::string event, nlohmann::json payload,
                     std::optional<EventTarget> to = std::nullopt);

 private:
  struct Listener {
    std::string event;
    EventTarget target;
    PageLabels page;             // page listeners only
    std::uint64_t document = 0;  // the page's document when it listened
    std::uint32_t handler = 0;
    AppListener app;     // application listeners only
    std::string plugin;  // a plug-in's page listeners only
  };
  std::uint32_t add_page_listener(AppHandle& app, Listener listener);
  // Drops the page listeners whose page is gone or shows another document now.
  void forget_left_pages(AppHandle& app);
  void deliver(AppHandle& app, const std::string& event, const nlohmann::json& payload,
               const std::function<bool(const Listener&)>& wanted);

  Admits admits_;
  mutable std::mutex mutex_;
  std::uint32_t last_id_ = 0;                    // guarded by mutex_
  std::map<std::uint32_t, Listener> listeners_;  // guarded by mutex_
};

}  // namespace platform
