// The resource commands: a page closes what it made, whatever its kind.
#include "src/framework/resources.h"

#include <algorithm>

#include "src/framework/group.h"

namespace velmora::framework {

// The counter only moves up, so closing a resource does not free its id for the next one.
std::uint32_t Resources::add(Resource resource) {
  std::lock_guard lock(mutex_);
  table_.emplace(++last_, std::move(resource));
  return last_;
}

// Gives a resource already in the table its existing id, so asking twice adds one entry.
std::uint32_t Resources::id_of(const Resource& resource) {
  {
    std::lock_guard lock(mutex_);
    const auto found =
        std::ranges::find_if(table_, [&](const auto& entry) { return entry.second == resource; });
    if (found != table_.end()) return found->first;
  }
  // Called after the lock above is released, because add takes the same mutex.
  return add(resource);
}

// An unknown id does nothing, so closing twice runs the hooks once.
void Resources::close(std::uint32_t rid) {
  std::optional<Resource> closed;
  {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(rid);
    if (found == table_.end()) return;
    closed = std::move(found->second);
    table_.erase(found);
  }
  // Runs outside the lock, so a hook may call back into the table; the entry is already gone, and
  // closed keeps the resource alive until the last hook returns.
  for (const auto& hook : hooks_) hook(*closed);
}

// Unlike close, runs no hooks.
void Resources::forget(const Resource& resource) {
  std::lock_guard lock(mutex_);
  std::erase_if(table_, [&](const auto& entry) { return entry.second == resource; });
}

namespace {

class ResourceGroup final : public Group {
 public:
  explicit ResourceGroup(std::shared_ptr<Resources> resources) : resources_(std::move(resources)) {}

  Commands commands() override {
    // The handler shares ownership of the table, so it does not depend on the group staying alive.
    return {{"close", [resources = resources_](AppHandle&, const PageCall& call) -> Answer {
               const auto rid = id_arg(args_of(call), "rid");
               if (!rid) return bad_arg(call, "rid", "a resource id");
               resources->close(*rid);
               return Json();
             }}};
  }

 private:
  std::shared_ptr<Resources> resources_;
};

}  // namespace

void add_resource_group(Groups& groups, std::shared_ptr<Resources> resources) {
  groups["resources"] = std::make_shared<ResourceGroup>(std::move(resources));
}

}  // namespace velmora::framework
