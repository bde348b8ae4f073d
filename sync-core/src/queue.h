// The pending queue's records and the small rules of "local:" ids and retry waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sync-core/src/model.h"

namespace sync_core::queue {

// True when the id begins with "local:" (case-sensitive): an item made on this computer.
bool is_local(std::string_view id);

// The queue sequence number in a "local:" id: an optional single sign and one or more digits,
// within the signed 64-bit range, and nothing else. Any other id gives none.
std::optional<std::int64_t> local_seq(std::string_view id);

// The wait before the next attempt after `attempts` failures: 5 s doubling per failure (negative
// counts as 0, more than 20 as 20), at most 900 s.
std::chrono::seconds retry_after(std::int64_t attempts);

}  // namespace sync_core::queue
