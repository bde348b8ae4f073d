// Pieces of the URL parser shared by its files: percent-encode sets and the host parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::url_detail {

// The percent-encode sets of the URL Standard, each a superset of the one before it (apart from
// Fragment, which only adds to C0Control).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// The value of a hex digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Whether `byte` (one byte of UTF-8 text) is encoded in `set`. Bytes from 0x7F up always are.
bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends `text` to `out`, percent-encoding the bytes in `set` with upper-case hex.
void append_encoded(std::string& out, std::string_view text, EncodeSet set);

// Parses a host as the URL Standard's host parser does: "[...]" as IPv6, an opaque host when
// `opaque` (non-special schemes), else a percent-decoded domain converted to ASCII (IDNA), which is
// an IPv4 address when its last label is a number. Returns the serialised host, or none on failure.
std::optional<std::string> parse_host(std::string_view input, bool opaque);

}  // namespace base::url_detail
