/*
 * Turns the host part of a URL into its serialised form, or into nothing when it is refused.
 * parse_host picks one of three routes. Bracketed text goes through the IPv6 parser and back out
 * through its serialiser; an opaque host is only checked and escaped; the rest is percent-decoded,
 * converted to ASCII, checked, and read as IPv4 if its last label looks like a number. The digit
 * and escaping helpers also serve url.cc.
 */
#include "base/url_host.h"

#include <array>
#include <cstdint>
#include <vector>

#include <idn2.h>

#include "base/text.h"
#include "base/url.h"

namespace base::url_detail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Returns one part more than there are separators, so the result is never empty and callers may
// use back(); "a." gives "a" and an empty part. The parts point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool is_forbidden_host_byte(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Adds "%" and the control bytes to the host set. The check runs after percent-decoding, so a "%"
// still present is refused even when it came from "%25".
bool is_forbidden_domain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_byte(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// An IPv4 number: decimal, octal with a leading "0", or hex with "0x". Values past 2^32 are
// clamped, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const bool valid = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
    if (!valid) return std::nullopt;
    value =
        value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_digit_value(c));
    // Keeps long digit strings from overflowing: the cap times 16 still fits in 64 bits, and it
    // stays above the largest limit in parse_ipv4.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a domain must be an IPv4 address. It looks only at the last label, past one
// trailing dot: "a.b.7" and "a.0x1f" count, "7.a" does not.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Octal is not checked: "09" counts as a number here and is then refused by parse_ipv4_number.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the others leave: with two numbers the limit is 1 << 24,
  // so "127.1" becomes 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Walks the text with `p`, filling `address` from the left as if "::" were a single zero piece,
// and remembers in `compress` the index just after it. The pieces that follow "::" are moved to
// the end once the text is used up.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view text) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  const auto done = [&] { return p >= text.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!done()) {
    // Guards the writes to `address`: text is left but all eight pieces are used.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !done() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    // A dot means the digits just read begin a dotted IPv4 tail. They were read as hex, so `p`
    // goes back and they are read again as decimal.
    if (!done() && at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // The four numbers take two pieces, so they can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!done()) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (done() || !is_digit(at(p))) return std::nullopt;
        while (!done() && is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          // A further digit after 0 is a leading zero and refused, so "01" fails.
          if (!part)
            part = digit;
          else if (*part == 0)
            return std::nullopt;
          else
            part = *part * 10 + digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // Skips the store below, which would add the stale hex `value` as another piece.
      break;
    }
    if (!done() && at(p) == ':') {
      ++p;
      // A single ":" must be followed by something. For "1::" the second colon is still there, and
      // the next round takes it as the gap.
      if (done()) return std::nullopt;
    } else if (!done()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "1::2", `compress` is 2 and
    // `piece` is 3, so one swap puts the 2 from index 2 into index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (i == best_start) {
      // After an earlier piece its own ":" is already written, so one more completes "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::string piece;
    for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), kLowerHex[value & 0xF]);
    }
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// No lower-casing or decoding happens here: a "%" passes through as it is, while non-ASCII bytes
// are escaped.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_byte(c)) return std::nullopt;
  }
  std::string out;
  append_encoded(out, input, EncodeSet::C0Control);
  return out;
}

bool needs_idna(std::string_view domain) {
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (const std::string_view label : split(domain, '.')) {
    if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") return true;
  }
  return false;
}

// The URL Standard's domain-to-ASCII. An ASCII domain without "xn--" labels only needs
// lower-casing; anything else goes through IDNA (UTS #46 non-transitional mapping, IDNA2008
// validation, and the round trip of every "xn--" label), which libidn2 applies somewhat more
// strictly than browsers do: a name it refuses (an emoji label, say) does not parse, never parses
// to something else.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // libidn2 reads up to the first NUL, so a NUL would silently cut the name short.
  if (domain.find('\0') != std::string::npos) return std::nullopt;
  if (!needs_idna(domain)) return ascii_lower(domain);
  char* ascii = nullptr;
  const int status = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                    reinterpret_cast<std::uint8_t**>(&ascii),
                                    IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (status != IDN2_OK) return std::nullopt;
  std::string out = ascii_lower(ascii);
  idn2_free(ascii);
  return out;
}

std::optional<std::string> parse_domain(std::string_view input) {
  // Decoded first, so an escaped separator such as "%2F" turns into "/" and the check below
  // refuses it.
  const auto domain = domain_to_ascii(percent_decode(input));
  if (!domain || domain->empty()) return std::nullopt;
  for (const char c : *domain) {
    if (static_cast<unsigned char>(c) >= 0x80 || is_forbidden_domain_byte(c)) return std::nullopt;
  }
  // There is no way back to a plain name: "a.b.7" looks like a number, fails as IPv4 and is
  // refused.
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return *domain;
}

}  // namespace

int hex_digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The sets build on each other from Query through Path, Userinfo and Component to Form; Fragment
// stands alone. "%" joins only at Component, so the smaller sets leave existing escapes intact,
// while Component and Form escape the "%" itself.
bool in_encode_set(unsigned char byte, EncodeSet set) {
  if (byte < 0x20 || byte >= 0x7F) return true;
  const char c = static_cast<char>(byte);
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_encode_set(byte, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(byte, EncodeSet::Query) || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(byte, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
      return in_encode_set(byte, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' ||
             c == ',';
    case EncodeSet::Form:
      return in_encode_set(byte, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') ||
             c == '~';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (in_encode_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  // Tested before `opaque`, so bracketed IPv6 is read the same way in both modes.
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    const auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  if (opaque) return parse_opaque_host(input);
  return parse_domain(input);
}

}  // namespace base::url_detail
