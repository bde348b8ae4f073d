/*
 * Pure functions: a number is parsed only once the prefix test passes, and the wait is a bounded
 * shift.
 */
#include <charconv>

#include "sync-core/src/state/queue.h"

namespace sync_core::queue {

bool is_local(std::string_view id) { return id.starts_with("local:"); }

std::optional<std::int64_t> local_seq(std::string_view id) {
  if (!is_local(id)) return std::nullopt;
  std::string_view rest = id.substr(6);
  // from_chars takes a "-" but not a "+"; a "+" is allowed only when a digit follows it.
  if (rest.starts_with('+')) {
    rest.remove_prefix(1);
    // Without this, "local:+-5" would lose its plus and parse as -5.
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Overflow or no digits sets the error; "12x" yields 12 but stops short of the end.
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::chrono::seconds retry_after(std::int64_t attempts) {
  // Clamping keeps the shift defined and within 64 bits: 7 failures give 640 s, 8 give 1280, cut
  // to 900.
  const std::int64_t doublings = attempts <= 0 ? 0 : attempts > 20 ? 20 : attempts;
  const std::int64_t wait = std::int64_t{5} << doublings;
  return std::chrono::seconds(wait < 900 ? wait : 900);
}

}  // namespace sync_core::queue
