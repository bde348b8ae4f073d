// The event commands: pages listen to named events with a callback of their own and emit events
// to every listener, to listeners of a label, or to the application.
#include "platform/core/page_events.h"
#include "src/framework/group.h"

namespace velmora::framework {
namespace {

using platform::EventTarget;
using platform::PageEvents;

// A missing event, one that is not text and one with a character outside the allowed set all come
// back as none, so callers give a single refusal for the three.
std::optional<std::string> event_arg(const Json& args) {
  auto name = text_arg(args, "event");
  if (!name || !platform::is_event_name(*name)) return std::nullopt;
  return name;
}

constexpr std::string_view kEventNameText =
    "an event name of letters, digits, `-`, `/`, `:` and `_`";
constexpr std::string_view kEventTargetText = "an event target";

// Arguments are checked in the order event, target, handler, and the first bad one is reported;
// nothing is registered until all three are good. The answer carries the listener's id, which the
// page hands back as "eventId" to unlisten.
Answer event_listen(PageEvents& events, AppHandle& app, const PageCall& call) {
  const Json args = args_of(call);
  auto event = event_arg(args);
  if (!event) return bad_arg(call, "event", kEventNameText);
  // A missing target is read as null, which read_event_target refuses, so a page has to name one.
  // value() needs a JSON object, and args_of provides that.
  auto target = platform::read_event_target(args.value("target", Json()));
  if (!target) return bad_arg(call, "target", kEventTargetText);
  const auto handler = id_arg(args, "handler");
  if (!handler) return bad_arg(call, "handler", "a callback id");
  return events.listen(app, page_of(call), std::move(*event), std::move(*target), *handler);
}

Answer event_unlisten(PageEvents& events, const PageCall& call) {
  const Json args = args_of(call);
  const auto event = event_arg(args);
  if (!event) return bad_arg(call, "event", kEventNameText);
  const auto id = id_arg(args, "eventId");
  if (!id) return bad_arg(call, "eventId", "a listener id");
  // The answer is null whether or not a listener had that id.
  events.unlisten(page_of(call), *event, *id);
  return Json();
}

// Serves both emit and emit_to. Without `targeted` a "target" among the arguments is ignored and
// the event goes out with none; with it, a missing or malformed target is refused and nothing is
// emitted.
Answer event_emit(PageEvents& events, AppHandle& app, const PageCall& call, bool targeted) {
  const Json args = args_of(call);
  const auto event = event_arg(args);
  if (!event) return bad_arg(call, "event", kEventNameText);
  std::optional<EventTarget> target;
  if (targeted) {
    target = platform::read_event_target(args.value("target", Json()));
    if (!target) return bad_arg(call, "target", kEventTargetText);
  }
  // An event without a payload is sent with null.
  events.emit(app, *event, args.value("payload", Json()), target);
  return Json();
}

class EventGroup final : public Group {
 public:
  explicit EventGroup(std::shared_ptr<PageEvents> events) : events_(std::move(events)) {}

  Commands commands() override {
    // The handlers capture their own shared pointer instead of `this`, so they stay valid even if
    // they outlive the group.
    const std::shared_ptr<PageEvents> events = events_;
    return {
        {"listen", [events](AppHandle& app,
                            const PageCall& call) { return event_listen(*events, app, call); }},
        {"unlisten",
         [events](AppHandle&, const PageCall& call) { return event_unlisten(*events, call); }},
        {"emit", [events](AppHandle& app,
                          const PageCall& call) { return event_emit(*events, app, call, false); }},
        {"emit_to",
         [events](AppHandle& app, const PageCall& call) {
           return event_emit(*events, app, call, true);
         }},
    };
  }

 private:
  std::shared_ptr<PageEvents> events_;
};

}  // namespace

void add_event_group(Groups& groups, std::shared_ptr<PageEvents> events) {
  groups["event"] = std::make_shared<EventGroup>(std::move(events));
}

}  // namespace velmora::framework
