// Headless doubles of the plug-ins' system services: each records what it was asked and can fail
// its next call of a named operation on demand. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/secret_store.h"
#include "platform/tray.h"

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
  std::vector<std::string> log_;
  std::map<std::string, std::string> failures_;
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

 private:
  std::vector<Notification> shown_;
  std::set<std::uint64_t> open_;
  std::uint64_t last_key_ = 0;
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
  bool enabled_ = false;
};

class FakeSecretStore final : public SecretStore, public Recorder {
 public:
  Status<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  Status<> write(std::string_view service, std::string_view account, std::string_view secret) override;
  Status<> remove(std::string_view service, std::string_view account) override;

 private:
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

class FakeTray final : public Tray, public Recorder {
 public:
  Status<> build(TrayIconOptions options) override;
  bool exists(std::string_view id) const override;
  Status<> host_available() const override;

  // The user chooses `item` in the menu of icon `id`: the handler runs at once (the caller is the
  // main thread of the test). False when there is no such icon or item.
  bool choose(std::string_view id, std::string_view item);
  std::optional<TrayIconOptions> icon(std::string_view id) const;
  void set_host(bool present) { host_ = present; }

 private:
  std::map<std::string, TrayIconOptions, std::less<>> icons_;
  bool host_ = true;
};

}  // namespace platform::fake
