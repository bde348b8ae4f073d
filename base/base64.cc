/*
 * Packs bytes into 24-bit groups and writes each group as 6-bit indexes into an alphabet; decoding
 * reverses this through a bit accumulator. The two alphabets share one encoder and one decoder,
 * and the public functions only choose the alphabet and deal with the padding. The shared decoder
 * knows no "=", so decode strips it first.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t group = std::uint32_t(std::uint8_t(bytes[at])) << 16 |
                                std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
                                std::uint8_t(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - at;
  if (rest == 0) return out;
  // One leftover byte fills two characters and two bytes fill three, with zeros in the unused low
  // bits: "f" (0x66) gives the indexes 25 and 32, so "Zg".
  std::uint32_t group = std::uint32_t(std::uint8_t(bytes[at])) << 16;
  if (rest == 2) group |= std::uint32_t(std::uint8_t(bytes[at + 1])) << 8;
  out += alphabet[(group >> 18) & 63];
  out += alphabet[(group >> 12) & 63];
  if (rest == 2) out += alphabet[(group >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Decodes characters of one alphabet without padding; `text.size() % 4` must not be 1.
std::optional<std::string> decode_with(std::string_view text, std::string_view alphabet) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[std::uint8_t(alphabet[i])] = int(i);
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int v = value[std::uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Old bits may shift out at the top; only the low `held` bits are still needed.
    bits = (bits << 6) | std::uint32_t(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += char((bits >> held) & 0xFF);
    }
  }
  // The unused low bits of the last character must be zero, so each text has one decoding.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl, false); }

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Stops at two, so "Z===" leaves "Z=" and fails on the "=" that the alphabet lacks.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode_with(text.substr(0, text.size() - padding), kStandard);
}

std::optional<std::string> decode_url(std::string_view text) { return decode_with(text, kUrl); }

}  // namespace base::base64
