// The basic URL parser of the URL Standard, as a state machine over the bytes of the input. Every
// non-ASCII byte lies in every percent-encode set, so working on UTF-8 bytes gives the same result
// as working on code points.
#include <cstdint>

#include "base/text.h"
#include "base/url.h"
#include "base/url_host.h"

namespace base {

using url_detail::EncodeSet;

// Outside the unnamed namespace: the parser class below, a friend of Url, holds one.
namespace url_detail {
// A state sees one byte per call of step(). To hand that byte on to the next state it sets state_
// and decrements pointer_, so that the increment in run() lands on the same byte again.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};
}  // namespace url_detail
using url_detail::State;

namespace {

// Lies outside 0 to 255, the range at() returns for real bytes, so a 0xFF byte in the input is not
// taken for the end.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// "file" has no port here, which is why is_special_scheme() tests for it by name. The comparison
// is case-sensitive and relies on the scheme states having lower-cased the text.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view text) {
  return is_windows_drive_letter(text) && text[1] == ':';
}
// The two characters must stand alone or be followed by a delimiter: "C|/x" and "C:" match, "C:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  return text.size() == 2 || text[2] == '/' || text[2] == '\\' || text[2] == '?' || text[2] == '#';
}

// Only `text` is folded, so `lower_case` has to be in lower case already.
bool equals_lower(std::string_view text, std::string_view lower_case) {
  if (text.size() != lower_case.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_case[i]) return false;
  }
  return true;
}
bool is_single_dot(std::string_view text) { return text == "." || equals_lower(text, "%2e"); }
// Escaped dots count as dots, so "/a/%2E%2e/b" becomes "/b" just as "/a/../b" does.
bool is_double_dot(std::string_view text) {
  return text == ".." || equals_lower(text, ".%2e") || equals_lower(text, "%2e.") ||
         equals_lower(text, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view input) {
  // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
  // strip UTF-8 text along with the spaces.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// One run of the parser; kept as a class so the states share the input, pointer and buffer.
class UrlParser {
 public:
  // `base` is borrowed, so it must outlive run(); null means there is no base URL.
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Feeds the input to step() byte by byte, then kEof once the end is reached, which lets the last
  // state flush its buffer. Call it once per object, since the result is moved out.
  std::optional<Url> run() {
    for (pointer_ = 0;; ++pointer_) {
      if (!step(at(pointer_))) return std::nullopt;
      // Tested after the step, because a state may have moved pointer_ back at the end of input;
      // the loop then goes on and the next state gets kEof too. The cast keeps the comparison
      // signed: pointer_ can be -1 here.
      if (pointer_ >= static_cast<long>(input_.size())) break;
    }
    return std::move(url_);
  }

 private:
  int at(long index) const {
    if (index < 0 || index >= static_cast<long>(input_.size())) return kEof;
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(index)]);
  }
  // The bytes after the current one. At kEof the start would lie past the end, where substr()
  // throws, hence the bounds check.
  std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }
  // Reads the scheme of the URL being built, so the answer means something only once url_.scheme_
  // is set.
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool slash_like(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || slash_like(c); }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // Starts the query or the fragment when `c` begins one; false for any other character.
  bool begin_query_or_fragment(int c) {
    if (c == '?') {
      // Set to an empty string rather than left unset: "a?" has an empty query, "a" has none. The
      // query and fragment states also dereference these optionals.
      url_.query_ = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = "";
      state_ = State::Fragment;
    } else {
      return false;
    }
    return true;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  bool step(int c);
  bool scheme_start(int c);
  bool scheme(int c);
  bool no_scheme(int c);
  void relative(int c);
  void authority(int c, bool& failed);
  bool host(int c);
  bool port(int c);
  void file(int c);
  void file_slash(int c);
  bool file_host(int c);
  void path_start(int c);
  void path(int c);
  void opaque_path(int c);
  void query(int c);

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Signed, since stepping back from the first byte gives -1.
  long pointer_ = 0;
  // Text gathered by the current state. A state empties it before moving on, apart from
  // file_host(), which leaves a drive letter in it for path().
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Set between '[' and ']' so that the colons of an IPv6 address do not start a port.
  bool inside_brackets_ = false;
  // Stays set across later '@' signs: once the password has begun, further userinfo belongs to it.
  bool password_token_seen_ = false;
};

// Returns false when the input is not a valid URL, which ends the run without a result.
bool UrlParser::step(int c) {
  switch (state_) {
    case State::SchemeStart: return scheme_start(c);
    case State::Scheme: return scheme(c);
    case State::NoScheme: return no_scheme(c);
    case State::SpecialRelativeOrAuthority:
      if (c == '/' && remaining().starts_with('/')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::Relative;
        --pointer_;
      }
      return true;
    case State::PathOrAuthority:
      // scheme() has already skipped the first slash, so a second one here means an authority. For
      // "foo:/bar" this byte is 'b' and the path starts with it.
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --pointer_;
      }
      return true;
    case State::Relative: relative(c); return true;
    case State::RelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        copy_authority_from_base();
        state_ = State::Path;
        --pointer_;
      }
      return true;
    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining().starts_with('/'))
        ++pointer_;
      else
        --pointer_;
      return true;
    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --pointer_;
      }
      return true;
    case State::Authority: {
      bool failed = false;
      authority(c, failed);
      return !failed;
    }
    case State::Host: return host(c);
    case State::Port: return port(c);
    case State::File: file(c); return true;
    case State::FileSlash: file_slash(c); return true;
    case State::FileHost: return file_host(c);
    case State::PathStart: path_start(c); return true;
    case State::Path: path(c); return true;
    case State::OpaquePath: opaque_path(c); return true;
    case State::Query: query(c); return true;
    case State::Fragment:
      // A '?' or '#' has no meaning here and is added to the fragment as text.
      if (c != kEof) {
        const char byte = static_cast<char>(c);
        url_detail::append_encoded(*url_.fragment_, std::string_view(&byte, 1),
                                   EncodeSet::Fragment);
      }
      return true;
  }
  return false;
}

bool UrlParser::scheme_start(int c) {
  if (is_alpha(c)) {
    buffer_ += ascii_lower(static_cast<char>(c));
    state_ = State::Scheme;
  } else {
    state_ = State::NoScheme;
    --pointer_;
  }
  return true;
}

bool UrlParser::scheme(int c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_ += ascii_lower(static_cast<char>(c));
    return true;
  }
  if (c != ':') {
    // Not a scheme after all: start over without one.
    buffer_.clear();
    state_ = State::NoScheme;
    // Set to -1 rather than 0, because the loop increments before the next step. For "a/b" the '/'
    // leads here and NoScheme then sees the 'a'.
    pointer_ = -1;
    return true;
  }
  url_.scheme_ = std::move(buffer_);
  buffer_.clear();
  // Has to come first: "file" is special as well, but its hosts and drive letters need states of
  // their own.
  if (url_.scheme_ == "file") {
    state_ = State::File;
  } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
    state_ = State::SpecialRelativeOrAuthority;
  } else if (special()) {
    state_ = State::SpecialAuthoritySlashes;
  } else if (remaining().starts_with('/')) {
    state_ = State::PathOrAuthority;
    ++pointer_;
  } else {
    url_.opaque_path_ = "";
    state_ = State::OpaquePath;
  }
  return true;
}

bool UrlParser::no_scheme(int c) {
  // A base with an opaque path has no segments to resolve against, so only a fragment can be
  // applied: with base "mailto:x", "#f" parses while "y" and the empty string fail.
  if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) return false;
  if (base_->has_opaque_path()) {
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = base_->opaque_path_;
    url_.query_ = base_->query_;
    url_.fragment_ = "";
    state_ = State::Fragment;
  } else {
    state_ = base_->scheme_ == "file" ? State::File : State::Relative;
    --pointer_;
  }
  return true;
}

void UrlParser::relative(int c) {
  // Must be set before slash_like(), which accepts a backslash only for special schemes.
  url_.scheme_ = base_->scheme_;
  if (slash_like(c)) {
    state_ = State::RelativeSlash;
    return;
  }
  copy_authority_from_base();
  url_.segments_ = base_->segments_;
  url_.query_ = base_->query_;
  if (!begin_query_or_fragment(c) && c != kEof) {
    url_.query_.reset();
    shorten_path();
    state_ = State::Path;
    --pointer_;
  }
}

// Whether the text is userinfo or a host is unknown until an '@' or the end of the authority, so
// bytes wait in buffer_ until then.
void UrlParser::authority(int c, bool& failed) {
  if (c == '@') {
    // The previous '@' turned out to be part of the userinfo and is put back in escaped form:
    // "a@b@h" has the user name "a%40b" and the host "h".
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (const char byte : buffer_) {
      // Only the first colon separates; "u:p:q@h" has the password "p%3Aq".
      if (byte == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
      url_detail::append_encoded(target, std::string_view(&byte, 1), EncodeSet::Userinfo);
    }
    buffer_.clear();
  } else if (ends_authority(c)) {
    if (at_sign_seen_ && buffer_.empty()) {
      failed = true;
      return;
    }
    pointer_ -= static_cast<long>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
  } else {
    buffer_ += static_cast<char>(c);
  }
}

bool UrlParser::host(int c) {
  if (c == ':' && !inside_brackets_) {
    // A port needs a host before it, whatever the scheme.
    if (buffer_.empty()) return false;
    url_.host_ = url_detail::parse_host(buffer_, !special());
    if (!url_.host_) return false;
    buffer_.clear();
    state_ = State::Port;
  } else if (ends_authority(c)) {
    --pointer_;
    if (special() && buffer_.empty()) return false;
    url_.host_ = url_detail::parse_host(buffer_, !special());
    if (!url_.host_) return false;
    buffer_.clear();
    state_ = State::PathStart;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
  }
  return true;
}

bool UrlParser::port(int c) {
  if (is_digit(c)) {
    buffer_ += static_cast<char>(c);
    return true;
  }
  // After the digits only the end of the authority may follow, so "h:8x" fails.
  if (!ends_authority(c)) return false;
  if (!buffer_.empty()) {
    std::uint32_t value = 0;
    for (const char digit : buffer_) {
      value = value * 10 + static_cast<std::uint32_t>(digit - '0');
      // Checked after each digit, so value never exceeds 65535 * 10 + 9 and cannot overflow,
      // however long the port is.
      if (value > 65535) return false;
    }
    const auto number = static_cast<std::uint16_t>(value);
    if (default_port(url_.scheme_) == number)
      url_.port_.reset();
    else
      url_.port_ = number;
    buffer_.clear();
  }
  state_ = State::PathStart;
  --pointer_;
  return true;
}

void UrlParser::file(int c) {
  url_.scheme_ = "file";
  url_.host_ = "";
  if (c == '/' || c == '\\') {
    state_ = State::FileSlash;
    return;
  }
  if (base_ == nullptr || base_->scheme_ != "file") {
    state_ = State::Path;
    --pointer_;
    return;
  }
  url_.host_ = base_->host_;
  url_.segments_ = base_->segments_;
  url_.query_ = base_->query_;
  if (!begin_query_or_fragment(c) && c != kEof) {
    url_.query_.reset();
    if (!starts_with_windows_drive_letter(from_pointer()))
      shorten_path();
    else
      url_.segments_.clear();
    state_ = State::Path;
    --pointer_;
  }
}

void UrlParser::file_slash(int c) {
  if (c == '/' || c == '\\') {
    state_ = State::FileHost;
    return;
  }
  if (base_ != nullptr && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->segments_.empty() &&
        is_normalized_windows_drive_letter(base_->segments_[0])) {
      url_.segments_.push_back(base_->segments_[0]);
    }
  }
  state_ = State::Path;
  --pointer_;
}

bool UrlParser::file_host(int c) {
  if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
    buffer_ += static_cast<char>(c);
    return true;
  }
  // The delimiter is not used up here; the path states need to see it.
  --pointer_;
  if (is_windows_drive_letter(buffer_)) {
    // A drive letter is a path, not a host; the buffer carries on into the path state.
    state_ = State::Path;
    return true;
  }
  if (buffer_.empty()) {
    url_.host_ = "";
  } else {
    url_.host_ = url_detail::parse_host(buffer_, false);
    if (!url_.host_) return false;
    // For file URLs "localhost" means the same as no host, so both end up stored alike.
    if (*url_.host_ == "localhost") url_.host_ = "";
    buffer_.clear();
  }
  state_ = State::PathStart;
  return true;
}

void UrlParser::path_start(int c) {
  if (special()) {
    state_ = State::Path;
    if (c != '/' && c != '\\') --pointer_;
  } else if (!begin_query_or_fragment(c) && c != kEof) {
    state_ = State::Path;
    if (c != '/') --pointer_;
  }
}

// Collects one segment, already encoded, in buffer_ and stores it when a slash, '?', '#' or the
// end arrives.
void UrlParser::path(int c) {
  if (!(c == kEof || slash_like(c) || c == '?' || c == '#')) {
    const char byte = static_cast<char>(c);
    url_detail::append_encoded(buffer_, std::string_view(&byte, 1), EncodeSet::Path);
    return;
  }
  auto& segments = url_.segments_;
  if (is_double_dot(buffer_)) {
    shorten_path();
    // Dots at the end still name a folder, so an empty segment keeps the trailing slash: "/a/b/.."
    // gives "/a/". With a slash following, the next segment provides it.
    if (!slash_like(c)) segments.emplace_back();
  } else if (is_single_dot(buffer_) && !slash_like(c)) {
    segments.emplace_back();
  } else if (!is_single_dot(buffer_)) {
    // Only the first segment can be a drive, and "C|" is stored as "C:" so that shorten_path()
    // recognises it later.
    if (url_.scheme_ == "file" && segments.empty() && is_windows_drive_letter(buffer_)) {
      buffer_[1] = ':';
    }
    segments.push_back(buffer_);
  }
  buffer_.clear();
  // After a slash or at the end this does nothing and the state stays Path.
  begin_query_or_fragment(c);
}

void UrlParser::opaque_path(int c) {
  if (c == ' ' && (remaining().starts_with('?') || remaining().starts_with('#'))) {
    // Escaped so that the path does not end in a space once the query or fragment goes.
    *url_.opaque_path_ += "%20";
  } else if (!begin_query_or_fragment(c) && c != kEof) {
    const char byte = static_cast<char>(c);
    url_detail::append_encoded(*url_.opaque_path_, std::string_view(&byte, 1),
                               EncodeSet::C0Control);
  }
}

void UrlParser::query(int c) {
  // A further '?' is plain query text. The bytes are encoded together once the query ends.
  if (c != '#' && c != kEof) {
    buffer_ += static_cast<char>(c);
    return;
  }
  url_detail::append_encoded(*url_.query_, buffer_,
                             special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
  buffer_.clear();
  if (c == '#') {
    url_.fragment_ = "";
    state_ = State::Fragment;
  }
}

// `base` may be null and is used only during the call. The error text is the same whichever state
// refused the input.
Result<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  auto url = UrlParser(preprocess(input), base).run();
  if (!url) return std::unexpected(std::string("invalid URL"));
  return std::move(*url);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

}  // namespace base
