// URLs: parsing and serialising after the WHATWG URL Standard, origins, query parameters, and the
// application/x-www-form-urlencoded form encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Name-value pairs of a form or a query, in order; names may repeat.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Serialises pairs as application/x-www-form-urlencoded: "name=value" joined by "&", every byte
// outside ASCII letters, digits and "*-._" percent-encoded (upper-case hex), a space as "+".
std::string form_encode(const FormPairs& pairs);

// Parses application/x-www-form-urlencoded text: "&"-separated, empty pieces skipped, split at the
// first "=", "+" read as a space, percent escapes decoded. Bytes that are not valid UTF-8 after
// decoding become U+FFFD. Never fails.
FormPairs form_decode(std::string_view text);

// Decodes "%XX" escapes (either case of hex); a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace base
