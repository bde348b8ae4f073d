#include <libnotify/notify.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/gtk/glib_types.h"
#include "platform/gtk/services.h"

namespace platform::gtk {
namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::string app_name, std::string desktop_entry)
      : app_name_(std::move(app_name)), desktop_entry_(std::move(desktop_entry)) {}

  ~LibnotifyNotifier() override {
    std::lock_guard lock(kept_lock_);
    for (const auto& [key, note] : kept_) g_signal_handlers_disconnect_by_data(note.get(), this);
  }

  Status<> show(const Notification& notification) override {
    auto note = VM_TRY(made(notification));
    return shown(note.get());
  }

  Status<std::uint64_t> show_kept(const Notification& notification) override {
    auto note = VM_TRY(made(notification));
    std::uint64_t key = 0;
    {
      std::lock_guard lock(kept_lock_);
      key = ++last_key_;
      kept_[key] = note;
    }
    g_object_set_data(G_OBJECT(note.get()), kKeyData,
                      reinterpret_cast<gpointer>(std::uintptr_t(key)));
    g_signal_connect(note.get(), "closed", G_CALLBACK(on_kept_closed), this);
    if (auto done = shown(note.get()); !done) {
      forget(key);
      return std::unexpected(done.error());
    }
    return key;
  }

  Status<> close(std::uint64_t key) override {
    GRef<NotifyNotification> note = forget(key);
    if (!note) return {};
    GError* error = nullptr;
    if (notify_notification_close(note.get(), &error)) return {};
    return std::unexpected("Couldn't close the notification: " + take_error_text(error));
  }

  bool is_open(std::uint64_t key) const override {
    std::lock_guard lock(kept_lock_);
    return kept_.contains(key);
  }

 private:
  static constexpr char kKeyData[] = "velmora-notification-key";

  Status<GRef<NotifyNotification>> made(const Notification& notification) {
    if (!initialised())
      return std::unexpected(std::string("Couldn't reach the notification server"));
    const std::string body = markup_ ? markup_escape(notification.body) : notification.body;
    auto note = GRef<NotifyNotification>::adopt(
        notify_notification_new(notification.title.c_str(), body.c_str(), icon()));
    // The server groups notifications under the application whose entry this names.
    if (!desktop_entry_.empty())
      notify_notification_set_hint_string(note.get(), "desktop-entry", desktop_entry_.c_str());
    if (!notification.actions.empty()) keep_answerable(note.get(), notification);
    return note;
  }

  static Status<> shown(NotifyNotification* note) {
    GError* error = nullptr;
    if (notify_notification_show(note, &error)) return {};
    return std::unexpected("Couldn't show the notification: " + take_error_text(error));
  }

  // Drops the hold on the notification of `key`, which no longer counts as open; null when none.
  GRef<NotifyNotification> forget(std::uint64_t key) {
    std::lock_guard lock(kept_lock_);
    const auto found = kept_.find(key);
    if (found == kept_.end()) return {};
    GRef<NotifyNotification> note = std::move(found->second);
    kept_.erase(found);
    g_signal_handlers_disconnect_by_data(note.get(), this);
    return note;
  }

  // libnotify tells of the server's close on the main loop, where it watches the bus.
  static void on_kept_closed(NotifyNotification* note, gpointer self) {
    const auto key = reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(note), kKeyData));
    (void)static_cast<LibnotifyNotifier*>(self)->forget(key);
  }

  using ActionHandler = std::function<void(const std::string&)>;

  // Adds the actions; the notification then holds a reference of its own until the server closes
  // it, since libnotify answers an action only while the object lives.
  static void keep_answerable(NotifyNotification* note, const Notification& notification) {
    for (const NotificationAction& action : notification.actions)
      notify_notification_add_action(note, action.id.c_str(), action.label.c_str(), &on_action,
                                     new ActionHandler(notification.on_action), [](gpointer data) {
                                       delete static_cast<ActionHandler*>(data);
                                     });
    g_object_ref(note);
    g_signal_connect(
        note, "closed",
        G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
  }

  // The entry's icon is installed in the user's icon theme under the entry's name.
  const char* icon() const { return desktop_entry_.empty() ? nullptr : desktop_entry_.c_str(); }

  static void on_action(NotifyNotification*, char* action, gpointer data) {
    const auto* handler = static_cast<const ActionHandler*>(data);
    if (*handler) (*handler)(action);
  }

  // notify_init is not thread-safe; the server's capabilities are read once with it.
  bool initialised() {
    std::lock_guard lock(mutex_);
    if (notify_is_initted()) return true;
    if (!notify_init(app_name_.c_str())) return false;
    GList* caps = notify_get_server_caps();
    for (GList* cap = caps; cap != nullptr; cap = cap->next)
      markup_ |= std::string_view(static_cast<const char*>(cap->data)) == "body-markup";
    g_list_free_full(caps, g_free);
    return true;
  }

  std::string app_name_;
  std::string desktop_entry_;
  std::mutex mutex_;
  bool markup_ = false;  // set under mutex_ by the first initialised(), read only after it
  mutable std::mutex kept_lock_;
  std::map<std::uint64_t, GRef<NotifyNotification>> kept_;  // guarded by kept_lock_
  std::uint64_t last_key_ = 0;                              // guarded by kept_lock_
};

}  // namespace

std::shared_ptr<Notifier> make_notifier(std::string app_name, std::string desktop_entry) {
  return std::make_shared<LibnotifyNotifier>(std::move(app_name), std::move(desktop_entry));
}

}  // namespace platform::gtk
