/*
 * Repairs UTF-8 with a small state machine: a lead byte sets how many continuation bytes must
 * follow, and a sequence reaches the output only when complete. valid_utf8 reuses the repair and
 * compares the result with its input.
 */
#include "base/text.h"

namespace base {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string utf8_repair(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::string sequence;
  std::size_t needed = 0;
  // The range allowed for the next byte. Some lead bytes narrow it for the second byte only, which
  // rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (needed == 0) {
      if (byte < 0x80) {
        out += text[i];
        continue;
      }
      if (byte >= 0xC2 && byte <= 0xDF) {
        needed = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        needed = 2;
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        needed = 3;
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
      } else {
        out += kReplacement;
        continue;
      }
      sequence.assign(1, text[i]);
      continue;
    }
    if (byte < lower || byte > upper) {
      // The bytes E2 82 41 give one U+FFFD for the broken start, then 41 is read again as "A".
      out += kReplacement;
      needed = 0;
      lower = 0x80, upper = 0xBF;
      --i;  // the byte starts afresh
      continue;
    }
    lower = 0x80, upper = 0xBF;
    sequence += text[i];
    if (sequence.size() == needed + 1) {
      out += sequence;
      needed = 0;
    }
  }
  // The text ended inside a sequence.
  if (needed != 0) out += kReplacement;
  return out;
}

// Repair changes exactly the texts that are not well-formed: a U+FFFD already there stays as it is.
bool valid_utf8(std::string_view text) { return utf8_repair(text) == text; }

}  // namespace base
