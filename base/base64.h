// Base64: the standard alphabet with "=" padding, and the URL-safe alphabet without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::base64 {

// "+/" alphabet, padded to a multiple of four characters with "=".
std::string encode(std::string_view bytes);
// "-_" alphabet, no padding.
std::string encode_url(std::string_view bytes);

// Decodes the padded standard form: exactly a multiple of four characters, at most two "=" at the
// end, no blanks, and no set bits in the unused tail of the last character. Anything else: none.
std::optional<std::string> decode(std::string_view text);
// Decodes the unpadded URL-safe form: no "=", no blanks, a length that is not 1 modulo 4, and no
// set bits in the unused tail. Anything else: none.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace base::base64
