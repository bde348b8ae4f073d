// The pending queue's records and the small rules of "local:" ids and retry waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sync-core/src/vocabulary/model.h"

namespace sync_core::queue {

// A new item to make in Drive. `parent` is a root id, a folder's id or a "local:" id.
struct Create {
  ItemId parent;
  std::string name;  // the new item's name as it stands on disk
  bool folder = false;
  std::string path;  // the local path of the file or folder
  bool operator==(const Create&) const = default;
};

// New content for an item.
struct Save {
  ItemId item;
  std::string path;
  std::string when_label;           // the label of the pass that found the change
  std::optional<std::string> base;  // the content version the change was made on
  bool operator==(const Save&) const = default;
};

// A move or rename.
struct Move {
  ItemId item;
  ItemId parent;
  std::string name;
  bool operator==(const Move&) const = default;
};

// A delete; `base` is the content version this computer last had of the item.
struct Delete {
  ItemId item;
  std::optional<std::string> base;
  bool operator==(const Delete&) const = default;
};

// The operation of one queued local change. Written `Op::Save` and so on, and visited like the
// variant it is.
struct Op : std::variant<Create, Save, Move, Delete> {
  using variant::variant;
  using Create = queue::Create;
  using Save = queue::Save;
  using Move = queue::Move;
  using Delete = queue::Delete;
};

// One row of the queue read back.
struct Pending {
  std::int64_t seq = 0;  // the queue order; rows are sent in ascending seq
  Op op;
  std::int64_t attempts = 0;  // failed tries so far
  std::optional<std::string> last_error;
  bool operator==(const Pending&) const = default;
};

// True when the id begins with "local:" (case-sensitive): an item made on this computer.
bool is_local(std::string_view id);

// The queue sequence number in a "local:" id: an optional single sign and one or more digits,
// within the signed 64-bit range, and nothing else. Any other id gives none.
std::optional<std::int64_t> local_seq(std::string_view id);

// The wait before the next attempt after `attempts` failures: 5 s doubling per failure (negative
// counts as 0, more than 20 as 20), at most 900 s.
std::chrono::seconds retry_after(std::int64_t attempts);

}  // namespace sync_core::queue
