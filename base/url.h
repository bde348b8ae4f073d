// URLs: parsing and serialising after the WHATWG URL Standard, origins, query parameters, and the
// application/x-www-form-urlencoded form encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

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

// Percent-encodes `text` as one URL path segment: every byte but ASCII letters, digits and "-._~"
// becomes "%XX" (upper-case hex), so "/", "?", "#" and ".." can never change the path around it.
std::string path_segment(std::string_view text);

// Decodes "%XX" escapes (either case of hex); a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// A parsed URL. Special schemes (http, https, ws, wss, ftp, file) get a host parsed as a domain or
// an IP address and a path of segments; other schemes (velmora:, mailto:, tel:) get an opaque host
// or an opaque path. Values are immutable apart from the query.
//
// Internationalised domains are converted to their ASCII form ("b\u00FCcher.example" becomes
// "xn--bcher-kva.example") and "xn--" labels are checked; a name IDNA refuses does not parse.
class Url {
 public:
  // Parses `input` against `base` (none: `input` must be absolute). The error is "invalid URL".
  static Result<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // The whole URL in its serialised form.
  std::string href() const;
  // The scheme in lower case, without ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (a domain in lower case, dotted IPv4, bracketed IPv6, an opaque host, or
  // empty for a file URL without one); none when the URL has no host.
  const std::optional<std::string>& host() const { return host_; }
  // The port; none when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/" + segments joined by "/", or the opaque path.
  std::string path() const;
  // The query and the fragment without "?" or "#"; none when absent.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The serialised origin: "scheme://host[:port]" for http, https, ws, wss and ftp, else "null".
  std::string origin() const;

  // The query read as form pairs (empty when there is no query).
  FormPairs query_pairs() const;
  // The value of the first query pair named `name`, if any.
  std::optional<std::string> query_param(std::string_view name) const;
  // Replaces the query with the form encoding of `pairs` (no query when `pairs` is empty).
  void set_query_pairs(const FormPairs& pairs);

 private:
  friend class UrlParser;
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace base
