// text: small helpers for byte text that every layer shares: ASCII case folding and the UTF-8
// validity check.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `c` with A-Z mapped to a-z; every other byte unchanged (no locale is consulted).
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// `text` with each maximal invalid UTF-8 subpart replaced by U+FFFD, as the Encoding Standard's
// UTF-8 decoder reads it; well-formed text comes back unchanged.
std::string utf8_repair(std::string_view text);

// Whether `text` is well-formed UTF-8 as the Encoding Standard reads it: no overlong forms, no
// surrogates, nothing past U+10FFFF, no cut-off sequence.
bool valid_utf8(std::string_view text);

}  // namespace base
