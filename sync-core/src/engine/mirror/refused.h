// The creates Drive refused, table refused: the local path of each item made here that Drive
// would not take, with the notice the user sees for it. Every statement on the table is here.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync-core/src/state/store.h"
#include "sync-core/src/vocabulary/error.h"

namespace sync_core::mirror {

// A view of the refused creates in one state database; cheap to make, holds nothing of its own.
class Refused {
 public:
  explicit Refused(store::Store& store) : store_(store) {}

  // Notes the relative `path` as refused with its notice, replacing an earlier note of the path.
  // Errors: LocalStore.
  Result<> add(std::string_view path, std::string_view message);
  // Drops the note of `path` (its entry is gone). Errors: LocalStore.
  Result<> forget(std::string_view path);
  // Drops every note. Errors: LocalStore.
  Result<> clear();
  // The refused paths. Errors: LocalStore.
  Result<std::set<std::string>> paths();
  // Every note: the notice by path. Errors: LocalStore.
  Result<std::map<std::string, std::string, std::less<>>> all();
  // The notices, in the order of their paths. Errors: LocalStore.
  Result<std::vector<std::string>> messages();

 private:
  store::Store& store_;
};

}  // namespace sync_core::mirror
