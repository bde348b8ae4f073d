// resources: the one table of what pages made and refer to by resource id — images, menus
// and their items, tray icons — until they close it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/core/window.h"

namespace velmora::framework {

struct MenuNode;  // menus.cc
struct PageTray;  // tray.cc

using Resource = std::variant<std::shared_ptr<const platform::Image>, std::shared_ptr<MenuNode>,
                              std::shared_ptr<PageTray>>;

// Thread-safe. A resource lives while the table or another resource holding it (a menu holding an
// item) keeps it.
class Resources {
 public:
  // Adds `resource` under a new id and returns that id.
  std::uint32_t add(Resource resource);
  // The resource `rid` when it is a T; null when there is none or it is of another kind.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(rid);
    if (found == table_.end()) return nullptr;
    const auto* held = std::get_if<std::shared_ptr<T>>(&found->second);
    return held ? *held : nullptr;
  }
  // The id under which `resource` is held, adding it when it is not (any more).
  std::uint32_t id_of(const Resource& resource);
  // Takes `rid` out of the table; then each closing hook sees it. Unknown ids are ignored.
  void close(std::uint32_t rid);
  // Takes every id of `resource` out of the table, without the closing hooks.
  void forget(const Resource& resource);
  // `hook` sees every resource closed from now on. Called while the groups are made.
  void on_close(std::function<void(const Resource&)> hook) { hooks_.push_back(std::move(hook)); }
  // Menus: `hook` runs after each change of a menu or an item, so that wherever menus are shown
  // they are drawn again. Called while the groups are made; main thread.
  void on_menus_changed(std::function<void()> hook) { menu_hooks_.push_back(std::move(hook)); }
  void menus_changed() const {
    for (const auto& hook : menu_hooks_) hook();
  }

 private:
  mutable std::mutex mutex_;
  std::uint32_t last_ = 0;                   // guarded by mutex_
  std::map<std::uint32_t, Resource> table_;  // guarded by mutex_
  // The hooks are added as the command groups are made, before any command runs; read only after.
  std::vector<std::function<void(const Resource&)>> hooks_;
  std::vector<std::function<void()>> menu_hooks_;
};

}  // namespace velmora::framework
