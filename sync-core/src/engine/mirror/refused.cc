/*
 * Each call runs a single SQL statement and caches nothing, so reads reflect the table as it
 * stands and store errors go to the caller.
 */
#include "sync-core/src/engine/mirror/refused.h"

namespace sync_core::mirror {

Result<> Refused::add(std::string_view path, std::string_view message) {
  store::Statement refuse =
      VM_TRY(store_.prepare("insert or replace into refused (path, message) values (?1, ?2)"));
  return refuse.bind_all(path, message).run();
}

Result<> Refused::forget(std::string_view path) {
  // Matches the exact path only: forgetting "My drive/d" leaves a note for "My drive/d/x.txt". A
  // path without a note is no error.
  store::Statement drop = VM_TRY(store_.prepare("delete from refused where path = ?1"));
  return drop.bind_all(path).run();
}

Result<> Refused::clear() { return store_.execute("delete from refused"); }

Result<std::set<std::string>> Refused::paths() {
  store::Statement select = VM_TRY(store_.prepare("select path from refused"));
  // A full copy, so the scan can call forget while looping over it.
  std::set<std::string> paths;
  while (VM_TRY(select.step())) paths.insert(VM_TRY(select.text(0)));
  return paths;
}

Result<std::map<std::string, std::string, std::less<>>> Refused::all() {
  store::Statement select = VM_TRY(store_.prepare("select path, message from refused"));
  std::map<std::string, std::string, std::less<>> notes;
  while (VM_TRY(select.step())) notes[VM_TRY(select.text(0))] = VM_TRY(select.text(1));
  return notes;
}

Result<std::vector<std::string>> Refused::messages() {
  // Sorted in SQL because the path is not returned; equal notices of different paths each appear.
  store::Statement select = VM_TRY(store_.prepare("select message from refused order by path"));
  std::vector<std::string> texts;
  while (VM_TRY(select.step())) texts.push_back(VM_TRY(select.text(0)));
  return texts;
}

}  // namespace sync_core::mirror
