/*
 * Notifications are shown in two ways. NotificationSender::send queues them for one background
 * thread, so the caller does not wait for show and its result is dropped. The page's notify
 * command calls show on the calling thread and answers with its error. The first send makes the
 * thread and its queue, and later ones share them.
 */
#include "platform/services/notifier.h"

#include <condition_variable>
#include <deque>
#include <utility>

#include "base/fatal.h"
#include "base/thread.h"

namespace platform {
namespace {

std::string text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

struct NotificationSender::Queue {
  std::mutex lock;
  std::condition_variable added;
  std::deque<std::pair<std::shared_ptr<Notifier>, Notification>> waiting;  // guarded by lock

  // The sending thread's body: never returns, as the queue lives as long as the program.
  void run() {
    for (;;) {
      std::unique_lock held(lock);
      // The predicate covers a notification added before the thread starts waiting, as well as
      // spurious wake-ups.
      added.wait(held, [this] { return !waiting.empty(); });
      auto [notifier, notification] = std::move(waiting.front());
      waiting.pop_front();
      // The lock is released before show, or a slow server would block every send meanwhile. As a
      // single thread takes from the front, notifications are shown in the order they were queued.
      held.unlock();
      (void)notifier->show(notification);
    }
  }
};

void NotificationSender::send(std::shared_ptr<Notifier> notifier, Notification notification) {
  std::shared_ptr<Queue> queue;
  {
    const std::lock_guard lock(start_);
    if (!queue_) {
      auto made = std::make_shared<Queue>();
      // Detached on purpose: a server that never answers must not hold up the program's end.
      auto thread = base::spawn("notifications", 0, [made] { made->run(); });
      if (!thread) base::fatal("failed to spawn thread: " + thread.error());
      queue_ = std::move(made);
    }
    // Taking a copy lets start_ go before the queue's own lock is taken.
    queue = queue_;
  }
  const std::lock_guard lock(queue->lock);
  queue->waiting.emplace_back(std::move(notifier), std::move(notification));
  queue->added.notify_one();
}

std::string markup_escape(std::string_view text) {
  std::string escaped;
  // One pass over the input, so an ampersand added here is not escaped again; one already in the
  // text is, even when it begins an entity.
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '\'': escaped += "&apos;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

Status<Notification> notification_from_page(const nlohmann::json& options) {
  std::string title = text_at(options, "title");
  if (title.empty()) return std::unexpected(std::string("A notification needs a title"));
  return Notification{std::move(title), text_at(options, "body"), {}, {}};
}

std::vector<std::pair<std::string, CommandHandler>> NotificationPlugin::commands() {
  // The handlers share ownership of the notifier, so they do not need the plugin object to stay
  // alive.
  std::shared_ptr<Notifier> notifier = notifier_;
  auto notify = [notifier](AppHandle&, const PageCall& call) -> Answer {
    // With exceptions off, bad JSON gives a discarded value, which is no object. The options are
    // then null and the call is refused for want of a title.
    const nlohmann::json args = nlohmann::json::parse(call.args_json, nullptr, false);
    const nlohmann::json options =
        args.is_object() ? args.value("options", nlohmann::json()) : nlohmann::json();
    const Notification notification = VM_TRY(notification_from_page(options));
    auto shown = notifier->show(notification);
    if (!shown) return std::unexpected(shown.error());
    return nlohmann::json();
  };
  auto granted = [](AppHandle&, const PageCall&) -> Answer { return nlohmann::json(true); };
  auto state = [](AppHandle&, const PageCall&) -> Answer { return nlohmann::json("granted"); };
  return {{"plugin:notification|notify", notify},
          {"plugin:notification|is_permission_granted", granted},
          {"plugin:notification|request_permission", state},
          {"plugin:notification|permission_state", state}};
}

void add_notifications(Builder& builder, std::shared_ptr<Notifier> notifier) {
  // This call has to come first, as the next line moves the pointer away.
  builder.manage<Notifier>(notifier);
  builder.plugin(std::make_unique<NotificationPlugin>(std::move(notifier)));
}

}  // namespace platform
