#include "platform/core/pattern.h"

#include <vector>

namespace platform {
namespace {

// Matches one "[...]" set starting at pattern[at] (just past "["); sets `end` past the "]".
bool set_matches(std::string_view pattern, std::size_t at, char c, std::size_t& end) {
  bool negated = false;
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) {
    negated = true;
    ++at;
  }
  bool found = false;
  // A "]" right after the opening (or its "!") is a member, as shells read it.
  for (std::size_t i = at; i < pattern.size(); ++i) {
    if (pattern[i] == ']' && i != at) {
      end = i + 1;
      return found != negated;
    }
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      if (pattern[i] <= c && c <= pattern[i + 2]) found = true;
      i += 2;
    } else if (pattern[i] == c) {
      found = true;
    }
  }
  end = pattern.size();
  return false;
}

bool set_is_closed(std::string_view pattern, std::size_t at) {
  if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) ++at;
  return pattern.find(']', at + 1) != std::string_view::npos;
}

// Iterative glob matching with one back-tracking point for the last "*".
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    std::size_t next = p + 1;
    bool step = false;
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        star = p++;
        star_text = t;
        continue;
      }
      if (pattern[p] == '?')
        step = true;
      else if (pattern[p] == '[')
        step = set_matches(pattern, p + 1, text[t], next);
      else
        step = pattern[p] == text[t];
    }
    if (step) {
      p = next;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

base::Result<LabelPattern, std::string> LabelPattern::parse(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' && !set_is_closed(text, i + 1)) {
      return std::unexpected("unclosed \"[\" in the pattern \"" + std::string(text) + "\"");
    }
  }
  return LabelPattern(std::string(text));
}

bool LabelPattern::matches(std::string_view label) const { return glob_matches(text_, label); }

base::Result<RemoteOriginPattern, std::string> RemoteOriginPattern::parse(std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected("unsupported origin pattern \"" + std::string(text) + "\"");
  };
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return refuse();
  RemoteOriginPattern pattern;
  pattern.text_ = std::string(text);
  std::string_view host = text.substr(separator + 3);
  if (host.ends_with('/')) host.remove_suffix(1);
  if (host.starts_with("*.")) {
    pattern.subdomains_ = true;
    host.remove_prefix(2);
  }
  if (host.find('*') != std::string_view::npos) return refuse();
  // The rest must read back unchanged as the host (and port) of an address of that scheme: no
  // path, user information, upper case, default port or further wildcards.
  const std::string probe =
      std::string(text.substr(0, separator)) + "://" + std::string(host) + "/";
  const auto url = base::Url::parse(probe);
  if (host.empty() || !url || url->href() != probe || !url->host() || url->host()->empty() ||
      !url->username().empty() || !url->password().empty() || url->path() != "/" ||
      !url->is_special() || url->scheme() == "file") {
    return refuse();
  }
  pattern.scheme_ = url->scheme();
  pattern.domain_ = *url->host();
  pattern.port_ = url->port();
  return pattern;
}

bool RemoteOriginPattern::matches(const base::Url& url) const {
  if (url.scheme() != scheme_ || !url.host() || url.port() != port_) return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  const std::string& host = *url.host();
  // Internationalised names are admitted nowhere: no grant names one, and their look-alikes are
  // the easiest way to pass for a trusted host.
  if (host.starts_with("xn--") || host.find(".xn--") != std::string::npos) return false;
  if (!subdomains_) return host == domain_;
  if (host.size() <= domain_.size() + 1 || !host.ends_with(domain_)) return false;
  const std::string_view below = std::string_view(host).substr(0, host.size() - domain_.size());
  if (!below.ends_with('.')) return false;
  const std::string_view labels = below.substr(0, below.size() - 1);
  return !labels.starts_with('.') && !labels.ends_with('.') &&
         labels.find("..") == std::string_view::npos;
}

bool RemoteOriginPattern::matches(std::string_view url) const {
  const auto parsed = base::Url::parse(url);
  return parsed && matches(*parsed);
}

}  // namespace platform
