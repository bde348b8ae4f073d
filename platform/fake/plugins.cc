#include "platform/fake/plugins.h"

#include <algorithm>

namespace platform::fake {

void Recorder::fail_next(const std::string& operation, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[operation] = std::move(error);
}

std::vector<std::string> Recorder::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

Status<> Recorder::record(const std::string& operation, const std::string& argument) {
  log_.push_back(argument.empty() ? operation : operation + " " + argument);
  auto failure = failures_.find(operation);
  if (failure == failures_.end()) return {};
  std::string error = std::move(failure->second);
  failures_.erase(failure);
  return std::unexpected(std::move(error));
}

Status<> FakeNotifier::show(const Notification& notification) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("show", notification.title));
  shown_.push_back(notification);
  return {};
}

Status<std::uint64_t> FakeNotifier::show_kept(const Notification& notification) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("show", notification.title));
  shown_.push_back(notification);
  open_.insert(++last_key_);
  return last_key_;
}

Status<> FakeNotifier::close(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("close", std::to_string(key)));
  open_.erase(key);
  return {};
}

bool FakeNotifier::is_open(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  return open_.contains(key);
}

void FakeNotifier::server_closes(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  open_.erase(key);
}

std::vector<Notification> FakeNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

Status<> FakeOpener::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  return record("open_url", std::string(url));
}

Status<> FakeOpener::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return record("open_path", path.string());
}

Status<> FakeAutostart::enable() {
  std::lock_guard lock(mutex_);
  VM_TRY(record("enable"));
  enabled_ = true;
  return {};
}

Status<> FakeAutostart::disable() {
  std::lock_guard lock(mutex_);
  VM_TRY(record("disable"));
  enabled_ = false;
  return {};
}

Status<bool> FakeAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  VM_TRY(record("is_enabled"));
  return enabled_;
}

// The log names the pair, never the secret.
Status<std::optional<std::string>> FakeSecretStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("read", std::string(service) + " " + std::string(account)));
  auto found = secrets_.find({std::string(service), std::string(account)});
  if (found == secrets_.end()) return std::nullopt;
  return found->second;
}

Status<> FakeSecretStore::write(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("write", std::string(service) + " " + std::string(account)));
  if (secret.find('\0') != std::string_view::npos) return std::unexpected(std::string("a secret cannot hold a NUL byte"));
  secrets_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Status<> FakeSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("remove", std::string(service) + " " + std::string(account)));
  secrets_.erase({std::string(service), std::string(account)});
  return {};
}

Status<> FakeTray::build(TrayIconOptions options) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("build", options.id));
  if (icons_.contains(options.id)) return std::unexpected("a tray icon " + options.id + " exists");
  if (options.icon) VM_TRY(check_image(*options.icon));
  std::string id = options.id;
  icons_.emplace(std::move(id), std::move(options));
  return {};
}

bool FakeTray::exists(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return icons_.find(id) != icons_.end();
}

Status<> FakeTray::host_available() const {
  if (!host_) return std::unexpected(std::string("no tray host"));
  return {};
}

bool FakeTray::choose(std::string_view id, std::string_view item) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto icon = icons_.find(id);
    if (icon == icons_.end()) return false;
    const auto& menu = icon->second.menu;
    if (std::none_of(menu.begin(), menu.end(), [&](const TrayMenuItem& entry) { return entry.id == item; }))
      return false;
    handler = icon->second.on_menu;
  }
  if (handler) handler(std::string(item));
  return true;
}

std::optional<TrayIconOptions> FakeTray::icon(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::nullopt;
  return found->second;
}

}  // namespace platform::fake
