// The local scan's insides: the pairing of new paths with vanished index rows as moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync-core/src/engine/mirror/index.h"
#include "sync-core/src/engine/mirror/walk.h"

namespace sync_core::mirror {

// The rows one scan may pair a new path with, and the counts that tell whether a pairing is the
// only one possible in both directions.
struct MoveCandidates {
  std::vector<Indexed> vanished;  // rows not on disk any more, in read order; matched ones removed
  // Every vanished row, none removed: all the index holds at and under a vanished folder.
  const std::vector<Indexed>* all = nullptr;
  const Walked* walked = nullptr;
  // Walked entries without an index row at their path: files by (size, mtime), folders by path.
  std::map<std::pair<std::int64_t, std::int64_t>, int> new_files;
  std::vector<std::string> new_folders;

  using Children = std::map<std::string, std::set<std::string>, std::less<>>;
  // The child names (direct_children) of a new folder (one of new_folders), built for all of them
  // at first use; none for any other folder.
  const std::set<std::string>& walked_children(std::string_view folder) const;
  // The child names (direct_children_indexed) of a vanished folder in the index, built the same
  // way.
  const std::set<std::string>& indexed_children(std::string_view folder) const;

 private:
  mutable std::optional<Children> children_;
  mutable std::optional<Children> indexed_children_;
};

// Whether the new `path` is a vanished row moved there; its position in `vanished`, or none.
// A pairing stands only when it is unambiguous (one vanished candidate, and no other new path that
// would pair with it the same way); anything else is left to a delete and a create, which never
// loses content. A file pairs by equal size and mtime when the name or the parent agrees; a folder
// by name (moved anywhere), or by equal child names (moved, renamed or both), or, both empty,
// within its parent.
std::optional<std::size_t> moved_from(const MoveCandidates& candidates, std::string_view path,
                                      const Entry& entry);

}  // namespace sync_core::mirror
