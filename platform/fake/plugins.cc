/*
 * Keeps notifications, opened links, autostart, secrets, tray icons and menus in memory in place
 * of the system services. An operation locks the mutex and passes through Recorder::record, which
 * logs it and returns a failure armed by fail_next; only after that does state change. record
 * takes no lock itself, so its callers must hold the mutex. Simulated user choices copy the
 * handler under the lock and call it after release, so that the handler may call back into the
 * same object.
 */
#include "platform/fake/plugins.h"

#include <algorithm>

#include "platform/fake/app.h"

namespace platform::fake {

void Recorder::fail_next(const std::string& operation, std::string error) {
  std::lock_guard lock(mutex_);
  // One failure is held per operation; arming it again before it fires replaces the error text.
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
  // The text is moved out first, because erase destroys the entry that holds it.
  std::string error = std::move(failure->second);
  failures_.erase(failure);
  return std::unexpected(std::move(error));
}

Status<> FakeNotifier::show(const Notification& notification) {
  std::lock_guard lock(mutex_);
  // On failure the function returns here, so shown() lists only notifications that succeeded,
  // while the log has every attempt.
  VM_TRY(record("show", notification.title));
  shown_.push_back(notification);
  return {};
}

Status<std::uint64_t> FakeNotifier::show_kept(const Notification& notification) {
  std::lock_guard lock(mutex_);
  // Logged as "show" as well, so a failure armed for "show" hits whichever of the two methods is
  // called next.
  VM_TRY(record("show", notification.title));
  shown_.push_back(notification);
  // The key is raised before use and only after record succeeds, so a failed call uses up no key.
  open_.insert(++last_key_);
  answers_[last_key_] = notification.on_action;
  return last_key_;
}

Status<> FakeNotifier::close(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("close", std::to_string(key)));
  // Erasing an unknown or already closed key does nothing, and the call still succeeds.
  open_.erase(key);
  return {};
}

bool FakeNotifier::is_open(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  return open_.contains(key);
}

// This is the server's act, not a call by the app, so it is neither logged nor open to injected
// failures.
void FakeNotifier::server_closes(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  open_.erase(key);
}

void FakeNotifier::user_chooses(std::uint64_t key, const std::string& action_id) {
  std::function<void(const std::string&)> answer;
  {
    std::lock_guard lock(mutex_);
    // Answers outlive their notification in the map, so the open check is what keeps a closed one
    // from being answered. Choosing does not close it.
    if (open_.contains(key)) answer = answers_[key];
  }
  if (answer) answer(action_id);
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
  // Even this query is logged and can be made to fail.
  VM_TRY(record("is_enabled"));
  return enabled_;
}

// The log names the pair, never the secret.
Status<std::optional<std::string>> FakeSecretStore::read(std::string_view service,
                                                         std::string_view account) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("read", std::string(service) + " " + std::string(account)));
  auto found = secrets_.find({std::string(service), std::string(account)});
  // A missing secret is a success with no value, which callers must tell apart from an error.
  if (found == secrets_.end()) return std::nullopt;
  return found->second;
}

Status<> FakeSecretStore::write(std::string_view service, std::string_view account,
                                std::string_view secret) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("write", std::string(service) + " " + std::string(account)));
  // The check follows record, so a refused write is in the log, an armed failure wins over it, and
  // the earlier secret stays in place.
  if (secret.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("a secret cannot hold a NUL byte"));
  secrets_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Status<> FakeSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("remove", std::string(service) + " " + std::string(account)));
  // Removing a pair that is not stored also succeeds.
  secrets_.erase({std::string(service), std::string(account)});
  return {};
}

Status<> FakeTray::build(TrayIconOptions options) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("build", options.id));
  if (icons_.contains(options.id)) return std::unexpected("a tray icon " + options.id + " exists");
  if (options.icon) VM_TRY(check_image(*options.icon));
  // The id and menu are taken out before options is moved into the icon. Duplicates and bad images
  // have returned by now, so a failed build leaves no icon behind.
  std::string id = options.id;
  std::vector<MenuItem> menu = menu_items(options.menu);
  icons_.emplace(std::move(id), Icon{std::move(options), std::move(menu)});
  return {};
}

bool FakeTray::exists(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return icons_.find(id) != icons_.end();
}

Status<FakeTray::Icon*> FakeTray::change(const std::string& operation, std::string_view id,
                                         const std::string& argument) {
  // Recording comes before the lookup, so calls for an unknown id are logged too, and an armed
  // failure hides the unknown-id error.
  VM_TRY(record(operation, argument.empty() ? std::string(id) : std::string(id) + " " + argument));
  const auto found = icons_.find(id);
  if (found == icons_.end()) return no_tray_icon(id);
  // The pointer leads into icons_, so it may be used only while the caller holds the lock and the
  // icon has not been erased.
  return &found->second;
}

Status<> FakeTray::set_menu(std::string_view id, std::vector<MenuItem> items,
                            MenuChosen on_chosen) {
  std::lock_guard lock(mutex_);
  // The logged number counts top-level entries only: a submenu with five items counts as one.
  Icon& icon = *VM_TRY(change("set_menu", id, std::to_string(items.size())));
  icon.menu = std::move(items);
  icon.options.on_menu = std::move(on_chosen);
  return {};
}

Status<> FakeTray::set_icon(std::string_view id, std::optional<Image> image) {
  std::lock_guard lock(mutex_);
  Icon& icon = *VM_TRY(change("set_icon", id));
  // Checked before storing, so a bad image leaves the old icon in place. An empty image skips the
  // check and clears the icon.
  if (image) VM_TRY(check_image(*image));
  icon.options.icon = std::move(image);
  return {};
}

Status<> FakeTray::set_tooltip(std::string_view id, std::string tooltip) {
  std::lock_guard lock(mutex_);
  Icon& icon = *VM_TRY(change("set_tooltip", id, tooltip));
  icon.options.tooltip = std::move(tooltip);
  return {};
}

Status<> FakeTray::set_title(std::string_view id, std::string title) {
  std::lock_guard lock(mutex_);
  // The title is only logged, not stored, so tests must look for it in log(). set_visible works
  // the same way.
  VM_TRY(change("set_title", id, title));
  return {};
}

Status<> FakeTray::set_visible(std::string_view id, bool visible) {
  std::lock_guard lock(mutex_);
  VM_TRY(change("set_visible", id, visible ? "true" : "false"));
  return {};
}

Status<> FakeTray::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  VM_TRY(change("remove", id));
  // change has already returned for an unknown id, so find cannot give end(), which erase must not
  // receive.
  icons_.erase(icons_.find(id));
  return {};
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
    // False means no such icon or no item that can be chosen. A menu without a handler still gives
    // true.
    if (icon == icons_.end() || !holds_item(icon->second.menu, item)) return false;
    handler = icon->second.options.on_menu;
  }
  if (handler) handler(std::string(item));
  return true;
}

std::optional<TrayIconOptions> FakeTray::icon(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::nullopt;
  // set_menu does not update the menu inside these options; the current entries come from menu().
  return found->second.options;
}

std::vector<MenuItem> FakeTray::menu(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto found = icons_.find(id);
  return found == icons_.end() ? std::vector<MenuItem>{} : found->second.menu;
}

namespace {

std::string top_ids(const std::vector<MenuItem>& items) {
  std::string out;
  // Ids "file" and "edit" give "file,edit"; entries inside submenus are left out.
  for (const MenuItem& item : items) out += (out.empty() ? "" : ",") + item.id;
  return out;
}

}  // namespace

Status<> FakeMenuHost::set_window_menu(Window& window, const std::vector<MenuItem>& items,
                                       MenuChosen on_chosen) {
  std::lock_guard lock(mutex_);
  VM_TRY(record("set_window_menu", window.label() + " " + top_ids(items)));
  // Only a FakeWindow can be told about the bar, which then moves its web view's bounds down. An
  // empty list takes the bar away.
  if (auto* fake = dynamic_cast<FakeWindow*>(&window)) fake->set_menu_bar(!items.empty());
  bars_[window.label()] = Shown{items, std::move(on_chosen)};
  return {};
}

Status<> FakeMenuHost::popup(Window& window, const std::vector<MenuItem>& items,
                             std::optional<MenuPlace> at, MenuChosen on_chosen) {
  std::lock_guard lock(mutex_);
  std::string where = "pointer";
  if (at)
    where = std::to_string(at->at.x) + "," + std::to_string(at->at.y) +
            (at->physical ? " physical" : "");
  VM_TRY(record("popup", window.label() + " " + where + " " + top_ids(items)));
  // One popup is remembered for all windows, so a new one replaces the last along with its
  // handler.
  popup_ = Shown{items, std::move(on_chosen)};
  return {};
}

std::vector<MenuItem> FakeMenuHost::window_menu(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = bars_.find(label);
  return found == bars_.end() ? std::vector<MenuItem>{} : found->second.items;
}

bool FakeMenuHost::choose(std::string_view label, std::string_view item) {
  MenuChosen handler;
  {
    std::lock_guard lock(mutex_);
    const auto found = bars_.find(label);
    // An empty label means the latest popup, and an unknown one gives an empty menu that holds no
    // item. The expression yields a copy, which the const reference keeps alive until the block
    // ends.
    const Shown& shown = label.empty() ? popup_ : found == bars_.end() ? Shown{} : found->second;
    if (!holds_item(shown.items, item)) return false;
    handler = shown.on_chosen;
  }
  if (handler) handler(std::string(item));
  return true;
}

bool holds_item(const std::vector<MenuItem>& items, std::string_view id) {
  return std::ranges::any_of(items, [&](const MenuItem& item) {
    // A submenu is searched but cannot be chosen itself: with "file" holding "open", "open" is
    // found and "file" is not. Separators and disabled items do not count either.
    if (item.kind == MenuItem::Kind::Submenu) return holds_item(item.items, id);
    return item.kind != MenuItem::Kind::Separator && item.enabled && item.id == id;
  });
}

}  // namespace platform::fake
