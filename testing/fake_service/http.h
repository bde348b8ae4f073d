// http: the requests and answers the fake service's handlers see, and the small codecs they share.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_service {

struct Request {
  std::string method;
  std::string path;                            // as sent, still percent-encoded, without the query
  std::string query;                           // the raw text after "?", or empty
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or the empty text when it was not sent.
  std::string header(const std::string& name) const;
  // The query's pairs, form-decoded; a key given twice keeps its last value.
  std::map<std::string, std::string> params() const;
  // The bearer token of the "authorization" header, or the empty text.
  std::string bearer() const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When `file` is set, the answer's body is `file_length` bytes of that file from `file_offset`
  // (a download), streamed instead of `body`.
  std::string file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;

  static Answer json(int status, const nlohmann::json& value);
  // A JSON object {"message": message}, the shape the Drive client reads refusals from.
  static Answer error(int status, const std::string& message);
  static Answer empty(int status);
  // The length of the body as sent.
  std::uint64_t length() const { return file.empty() ? body.size() : file_length; }
};

// Splits an application/x-www-form-urlencoded text; a key given twice keeps its last value.
std::map<std::string, std::string> form_decode(std::string_view text);
// The path's segments after the leading "/", each percent-decoded.
std::vector<std::string> split_path(std::string_view path);

// The member `key` of a JSON object, or null when the value is no object or lacks it.
const nlohmann::json& member(const nlohmann::json& object, const std::string& key);
// The member as text, or `fallback` when it is missing or not a string.
std::string text_of(const nlohmann::json& object, const std::string& key,
                    const std::string& fallback = "");

// `prefix` followed by 32 hex digits from the system's random source.
std::string random_token(std::string_view prefix);
std::string sha256(std::string_view bytes);  // the raw 32-byte digest
std::string hex(std::string_view bytes);

}  // namespace fake_service
