/*
 * Filters command-line arguments down to links of the configured URL schemes and hands them on.
 * The plug-in passes the first start's arguments to the shared state at set-up, where the links
 * are stored for later reading, and passes each later start's arguments to the same state, which
 * calls the handler with them. Both paths use the same scan, which runs without the lock because
 * the scheme list is const. The mutex covers the stored links and the handler.
 */
#include "platform/services/deep_link.h"

#include <algorithm>

#include "base/text.h"

namespace platform {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Checks the sequence lengths and continuation bytes; overlong three- and four-byte forms pass,
// which is harmless here because the text is only parsed as a URL afterwards.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. 0xC0 and
    // 0xC1 are refused because they could only begin overlong two-byte forms.
    const std::size_t length = lead < 0x80                      ? 1
                               : (lead >= 0xC2 && lead <= 0xDF) ? 2
                               : (lead >= 0xE0 && lead <= 0xEF) ? 3
                               : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                                : 0;
    // The length check keeps text[i + k] inside the text when a sequence is cut short, as with a
    // lone 0xC3 at the end.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

bool acceptable(std::string_view argument) {
  if (argument.size() > kMaxLinkBytes) return false;
  const bool has_control = std::any_of(argument.begin(), argument.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and all
    // non-ASCII text would count as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  return !has_control && valid_utf8(argument);
}

}  // namespace

std::string scheme_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return {};
  std::string scheme;
  for (const char c : text.substr(0, colon)) {
    const bool allowed = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return {};
    scheme += base::ascii_lower(c);
  }
  return scheme;
}

std::vector<std::string> scheme_links(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!acceptable(argument)) continue;
    const std::string scheme = scheme_of(argument);
    const bool ours =
        !scheme.empty() && std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) {
          // The configured scheme goes through the same parser, so "Demo" matches "demo:x". One
          // that does not parse gives an empty text, which cannot equal the non-empty scheme.
          return scheme_of(s + ":") == scheme;
        });
    // The link is passed on as it was given; lower case is used for the comparison only.
    if (ours) links.push_back(argument);
  }
  return links;
}

std::vector<std::string> configured_schemes(const nlohmann::json& settings) {
  std::vector<std::string> schemes;
  // These checks must precede the lookups, because operator[] on a const JSON object requires the
  // key to exist.
  if (!settings.is_object() || !settings.contains("desktop") || !settings["desktop"].is_object())
    return schemes;
  const nlohmann::json& desktop = settings["desktop"];
  const auto found = desktop.find("schemes");
  if (found == desktop.end()) return schemes;
  if (found->is_string()) schemes.push_back(found->get<std::string>());
  if (found->is_array())
    for (const auto& scheme : *found)
      if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  return schemes;
}

void DeepLinks::first_start(const std::vector<std::string>& arguments) {
  std::vector<std::string> links = scheme_links(arguments, schemes_);
  std::lock_guard lock(mutex_);
  first_links_ = std::move(links);
}

// Returns a copy made under the lock, so the caller's list is unaffected by a later first_start.
std::vector<std::string> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return first_links_;
}

void DeepLinks::on_open_url(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void DeepLinks::later_start(const std::vector<std::string>& arguments) {
  std::vector<std::string> links = scheme_links(arguments, schemes_);
  if (links.empty()) return;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock and called after its release. It may then call
    // current() or on_open_url() itself, which would deadlock on this non-recursive mutex if it
    // were still held. A handler replaced in between can therefore still get this one report.
    handler = handler_;
  }
  if (handler) handler(links);
}

Status<> DeepLinkPlugin::setup(AppHandle& app) {
  links_->first_start(app.args());
  return {};
}

void DeepLinkPlugin::on_later_start(AppHandle&, const LaterStart& start) {
  links_->later_start(start.args);
}

void add_deep_links(Builder& builder, std::vector<std::string> schemes) {
  // The managed state and the plug-in share this one object, so a handler set through the state is
  // the one the plug-in's reports reach.
  auto links = std::make_shared<DeepLinks>(std::move(schemes));
  builder.manage<DeepLinks>(links);
  builder.plugin(std::make_unique<DeepLinkPlugin>(std::move(links)));
}

}  // namespace platform
