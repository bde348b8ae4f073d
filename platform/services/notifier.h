// notifier: desktop notifications with a title and a body, and the notification plug-in with its
// page commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/app.h"

namespace platform {

// A button of a notification. The identifier "default" is what a click on the notification itself
// does; the server shows no button for it.
struct NotificationAction {
  std::string id;
  std::string label;
};

struct Notification {
  std::string title;
  std::string body;  // plain text; the backend escapes it where the server reads markup
  std::vector<NotificationAction> actions;
  // Runs on the main thread with the identifier of the action the user chose; the notification
  // stays answerable until the server closes it.
  std::function<void(const std::string& action_id)> on_action;
};

// Shows notifications. Callable from any thread; blocking only for the hand-over to the server.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Errors: the server cannot be reached or refuses, as a readable text.
  virtual Status<> show(const Notification& notification) = 0;
  // Shows `notification` as show() does and keeps hold of it, so that close() can take it away
  // again. Answers the notifier's key for it, never the same twice in the process. A notifier that
  // keeps nothing shows it and answers 0.
  virtual Status<std::uint64_t> show_kept(const Notification& notification) {
    VM_TRY(show(notification));
    return 0;
  }
  // Takes the notification of `key` off the screen; one already gone (or never kept) is fine.
  // Errors: the server cannot be reached or refuses.
  virtual Status<> close(std::uint64_t) { return {}; }
  // Whether the notification of `key` may still be on screen: false once close() took it, or
  // once the server said it closed it (the user dismissed it, it expired); always false for a
  // notifier that keeps nothing.
  virtual bool is_open(std::uint64_t) const { return false; }
};

// The notification a page describes with {"title", "body"}. Errors: a title that is missing or
// empty ("A notification needs a title").
Status<Notification> notification_from_page(const nlohmann::json& options);

// Hands notifications to a thread of its own, which shows them one after another in the order
// given. send() never waits for a server, however slow or busy it is; a failure to show is
// dropped. The thread starts with the first send and stays for the rest of the program.
class NotificationSender {
 public:
  // Ends the calling thread through base::fatal when the sending thread cannot be started.
  void send(std::shared_ptr<Notifier> notifier, Notification notification);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;  // made by the first send; guarded by start_
  std::mutex start_;
};

// Escapes "&", "<", ">", "'" and '"' so that a body shows as written on a server that reads markup.
std::string markup_escape(std::string_view text);

// Registers `notifier` as managed state (app.state<Notifier>()) and serves the page commands
// "plugin:notification|notify" (arguments {"options": {"title", "body"}}),
// "|is_permission_granted" (true), "|request_permission" and "|permission_state" ("granted").
class NotificationPlugin final : public Plugin {
 public:
  explicit NotificationPlugin(std::shared_ptr<Notifier> notifier)
      : notifier_(std::move(notifier)) {}
  std::string name() const override { return "notification"; }
  std::vector<std::pair<std::string, CommandHandler>> commands() override;

 private:
  std::shared_ptr<Notifier> notifier_;
};

// Adds the plug-in and its managed state to `builder`.
void add_notifications(Builder& builder, std::shared_ptr<Notifier> notifier);

}  // namespace platform
