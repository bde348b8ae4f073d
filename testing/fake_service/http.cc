/*
 * Turns raw request text into the values the route handlers work with, and builds the answers they
 * give back. Lookups yield an empty text or null instead of failing, so they can be chained
 * without checks: the bearer token is read through the header lookup, text members through the
 * JSON one. The digest and token helpers have no such fallback and end through base::fatal when
 * OpenSSL refuses.
 */
#include "testing/fake_service/http.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

#include "base/fatal.h"
#include "base/url.h"

namespace fake_service {

// The match is exact and the stored names are lower case, so `name` must be lower case too:
// "Origin" finds nothing.
std::string Request::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

std::map<std::string, std::string> Request::params() const { return form_decode(query); }

// The scheme is compared case-sensitively: "Bearer abc" gives "abc", "bearer abc" gives the empty
// text.
std::string Request::bearer() const {
  const std::string value = header("authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!value.starts_with(kPrefix)) return {};
  return value.substr(kPrefix.size());
}

Answer Answer::json(int status, const nlohmann::json& value) {
  Answer answer;
  answer.status = status;
  answer.headers.emplace_back("content-type", "application/json");
  answer.body = value.dump();
  return answer;
}

Answer Answer::error(int status, const std::string& message) {
  return json(status, {{"message", message}});
}

Answer Answer::empty(int status) {
  Answer answer;
  answer.status = status;
  return answer;
}

std::map<std::string, std::string> form_decode(std::string_view text) {
  std::map<std::string, std::string> pairs;
  for (auto& [name, value] : base::form_decode(text)) pairs[name] = std::move(value);
  return pairs;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  // Only one slash goes, and empty segments are kept: "/a//b/" gives "a", "", "b", "", and "/"
  // gives a single "".
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    // Decoding after the split keeps an encoded slash inside its segment: "a%2Fb" is one segment,
    // "a/b".
    segments.push_back(base::percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

const nlohmann::json& member(const nlohmann::json& object, const std::string& key) {
  // Static, because a reference to it is returned. The other result points into `object`, which
  // must outlive it.
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

std::string text_of(const nlohmann::json& object, const std::string& key,
                    const std::string& fallback) {
  const nlohmann::json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // A plain char may be negative and would index before the table. Byte 0xA7 gives "a7".
    const auto byte = static_cast<unsigned char>(c);
    out += {kDigits[byte >> 4], kDigits[byte & 15]};
  }
  return out;
}

std::string random_token(std::string_view prefix) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) base::fatal("random bytes");
  return std::string(prefix) + hex(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    base::fatal("a SHA-256 digest");
  return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace fake_service
