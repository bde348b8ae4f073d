// Headless doubles of the plug-ins' system services: each records what it was asked and can fail
// its next call of a named operation on demand. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/menu.h"
#include "platform/services/autostart.h"
#include "platform/services/notifier.h"
#include "platform/services/opener.h"
#include "platform/services/secret_store.h"
#include "platform/services/tray.h"

namespace platform::fake {

// The operation log and the scripted failures every double shares.
class Recorder {
 public:
  // The next call of `operation` fails with `error`.
  void fail_next(const std::string& operation, std::string error = "scripted failure");
  // "<operation>[ <argument>]" for every call, in order.
  std::vector<std::string> log() const;

 protected:
  // Logs the call and answers its scripted failure, if any.
  Status<> record(const std::string& operation, const std::string& argument = "");
  mutable std::mutex mutex_;

 private:
  std::vector<std::string> log_;                 // guarded by mutex_
  std::map<std::string, std::string> failures_;  // guarded by mutex_
};

// Kept notifications get the keys 1, 2, 3... in the order shown; show_kept logs "show <title>"
// like show, close logs "close <key>".
class FakeNotifier final : public Notifier, public Recorder {
 public:
  Status<> show(const Notification& notification) override;
  Status<std::uint64_t> show_kept(const Notification& notification) override;
  Status<> close(std::uint64_t key) override;
  bool is_open(std::uint64_t key) const override;
  std::vector<Notification> shown() const;
  // The server closes the notification of `key` (the user dismissed it).
  void server_closes(std::uint64_t key);
  // The user chooses the action `action_id` of the notification of `key`, while it is open: its
  // on_action runs on the calling thread.
  void user_chooses(std::uint64_t key, const std::string& action_id);

 private:
  std::vector<Notification> shown_;  // guarded by mutex_
  // The kept ones' actions by key.
  std::map<std::uint64_t, std::function<void(const std::string&)>> answers_;  // guarded by mutex_
  std::set<std::uint64_t> open_;                                              // guarded by mutex_
  std::uint64_t last_key_ = 0;                                                // guarded by mutex_
};

class FakeOpener final : public Opener, public Recorder {
 public:
  Status<> open_url(std::string_view url) override;
  Status<> open_path(const std::filesystem::path& path) override;
};

class FakeAutostart final : public Autostart, public Recorder {
 public:
  Status<> enable() override;
  Status<> disable() override;
  Status<bool> is_enabled() override;

 private:
  bool enabled_ = false;  // guarded by mutex_
};

class FakeSecretStore final : public SecretStore, public Recorder {
 public:
  Status<std::optional<std::string>> read(std::string_view service,
                                          std::string_view account) override;
  Status<> write(std::string_view service, std::string_view account,
                 std::string_view secret) override;
  Status<> remove(std::string_view service, std::string_view account) override;

 private:
  std::map<std::pair<std::string, std::string>, std::string> secrets_;  // guarded by mutex_
};

class FakeTray final : public Tray, public Recorder {
 public:
  Status<> build(TrayIconOptions options) override;
  bool exists(std::string_view id) const override;
  Status<> set_menu(std::string_view id, std::vector<MenuItem> items,
                    MenuChosen on_chosen) override;
  Status<> set_icon(std::string_view id, std::optional<Image> icon) override;
  Status<> set_tooltip(std::string_view id, std::string tooltip) override;
  Status<> set_title(std::string_view id, std::string title) override;
  Status<> set_visible(std::string_view id, bool visible) override;
  Status<> remove(std::string_view id) override;
  Status<> host_available() const override;

  // The user chooses `item` in the menu of icon `id` (in a submenu too): the handler runs at once
  // (the caller is the main thread of the test). False when there is no such icon or item.
  bool choose(std::string_view id, std::string_view item);
  // The icon as it is now: options.menu is its flat menu as built, menu() its menu as set since.
  std::optional<TrayIconOptions> icon(std::string_view id) const;
  std::vector<MenuItem> menu(std::string_view id) const;
  void set_host(bool present) { host_ = present; }

 private:
  struct Icon {
    TrayIconOptions options;
    std::vector<MenuItem> menu;
  };
  // Logs the change of icon `id` and answers it, or the failure.
  Status<Icon*> change(const std::string& operation, std::string_view id,
                       const std::string& argument = "");

  std::map<std::string, Icon, std::less<>> icons_;  // guarded by mutex_
  bool host_ = true;
};

// Menu bars and context menus as a log: "set_window_menu <window> <ids>", "popup <window>
// <x>,<y>[ physical]|pointer <ids>", the ids of the top items joined by ",".
class FakeMenuHost final : public MenuHost, public Recorder {
 public:
  Status<> set_window_menu(Window& window, const std::vector<MenuItem>& items,
                           MenuChosen on_chosen) override;
  Status<> popup(Window& window, const std::vector<MenuItem>& items, std::optional<MenuPlace> at,
                 MenuChosen on_chosen) override;

  // The menu bar of window `label` as last set; empty when it has none.
  std::vector<MenuItem> window_menu(std::string_view label) const;
  // The user chooses `item` in the menu bar of window `label`, or in the last context menu when
  // `label` is empty: its handler runs at once. False when there is no such item.
  bool choose(std::string_view label, std::string_view item);

 private:
  struct Shown {
    std::vector<MenuItem> items;
    MenuChosen on_chosen;
  };
  std::map<std::string, Shown, std::less<>> bars_;  // guarded by mutex_
  Shown popup_;                                     // guarded by mutex_
};

// Whether `items` hold an item `id` that can be chosen, in a submenu too.
bool holds_item(const std::vector<MenuItem>& items, std::string_view id);

}  // namespace platform::fake
