// pattern: the two pattern kinds of the command grants — shell-style label patterns for window and
// web-view labels, and origin patterns for the pages a grant admits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace platform {

// A shell-style wildcard pattern: "*" any run of characters, "?" one character, "[abc]", "[a-z]"
// and "[!abc]" one character of (or not of) a set; everything else stands for itself. Matched
// case-sensitively against the whole text.
class LabelPattern {
 public:
  // Fails with a description when a "[" set is not closed.
  static base::Result<LabelPattern, std::string> parse(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  bool operator==(const LabelPattern& other) const { return text_ == other.text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// An origin pattern in the constructor-string syntax of URL patterns, limited to what the grants
// use: "<scheme>://<host>" or "<scheme>://*.<domain>", optionally with ":<port>" and a final "/".
// The path, query and fragment are wildcards; the port must be the one written, or the scheme's
// default when none is. "*.<domain>" admits the hosts under the domain (every label non-empty),
// never the domain itself.
//
// A page URL with user information ("https://user@host/") matches no pattern: no grant names any,
// and such an address is a classic way to dress one host up as another. Nor does a host with an
// internationalised ("xn--") label, for the same reason.
class RemoteOriginPattern {
 public:
  // Fails with a description for any other form, and for a host that is not a valid domain.
  static base::Result<RemoteOriginPattern, std::string> parse(std::string_view text);

  // Whether the page at `url` (a whole page address) is one this pattern admits.
  bool matches(const base::Url& url) const;
  bool matches(std::string_view url) const;

  // The pattern text as written.
  const std::string& text() const { return text_; }
  bool operator==(const RemoteOriginPattern& other) const { return text_ == other.text_; }

 private:
  RemoteOriginPattern() = default;
  std::string text_;
  std::string scheme_;
  std::string domain_;
  std::optional<std::uint16_t> port_;
  bool subdomains_ = false;
};

}  // namespace platform
