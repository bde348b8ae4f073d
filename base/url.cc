/*
 * Encodes and decodes form and path text, and puts a Url's stored parts back together. href and
 * origin join those parts as they are and escape nothing. The query is kept as one string and read
 * as pairs anew on each call, so query_pairs and query_param see what set_query_pairs last wrote.
 */
#include "base/url.h"

#include <cstdint>

#include "base/text.h"
#include "base/url_host.h"

namespace base {
namespace {

void append_form_component(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == ' ') {
      // Handled here because the Form set would turn a space into "%20". A real "+" becomes "%2B",
      // so the two stay apart.
      out += '+';
    } else {
      url_detail::append_encoded(out, std::string_view(&c, 1), url_detail::EncodeSet::Form);
    }
  }
}

}  // namespace

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%4" at the end stays as it is, "%41" becomes "A".
    // Decoded bytes are not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && url_detail::hex_digit_value(text[i + 1]) >= 0 &&
        url_detail::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(url_detail::hex_digit_value(text[i + 1]) * 16 +
                               url_detail::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair adds at least "=", so an empty `out` means the first pair.
    if (!out.empty()) out += '&';
    append_form_component(out, name);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

FormPairs form_decode(std::string_view text) {
  FormPairs pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string piece(text.substr(0, amp));
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    if (piece.empty()) continue;
    // Done before percent-decoding, so "%2B" still ends up as a plus sign.
    for (char& c : piece) {
      if (c == '+') c = ' ';
    }
    const std::size_t equals = piece.find('=');
    const std::string_view whole = piece;
    const std::string_view name = whole.substr(0, equals);
    // Without "=" the whole piece is the name; npos + 1 would wrap to 0 and repeat it as the
    // value.
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : whole.substr(equals + 1);
    // Decoding after the split keeps an escaped "&" or "=" ("%26", "%3D") inside its name or
    // value.
    pairs.emplace_back(utf8_repair(percent_decode(name)), utf8_repair(percent_decode(value)));
  }
  return pairs;
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const std::string& segment : segments_) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without this, a path starting "//" would read back as a host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob" && opaque_path_) {
    // A blob URL carries the origin of the page that made it.
    const auto inner = parse(*opaque_path_);
    // Other inner schemes, and text that does not parse, fall through to "null".
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

FormPairs Url::query_pairs() const { return query_ ? form_decode(*query_) : FormPairs(); }

std::optional<std::string> Url::query_param(std::string_view name) const {
  for (auto& [key, value] : query_pairs()) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void Url::set_query_pairs(const FormPairs& pairs) {
  // One pair of empty strings encodes as "=", so only an empty list clears the query.
  std::string text = form_encode(pairs);
  if (text.empty())
    query_.reset();
  else
    query_ = std::move(text);
}

}  // namespace base
