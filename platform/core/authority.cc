/*
 * Decides whether a page call is admitted by parsing the caller's address, then looking for a
 * denial, then collecting the grants that match. check reduces that list to admitted or refused.
 * The link opener takes a separate path through the "opener" global scope and does not look at
 * command grants.
 */
#include "platform/core/authority.h"

#include <algorithm>

namespace platform {
namespace {

// Local and remote never overlap: a grant without a pattern admits local pages only, so a command
// open to both needs two grants.
bool context_matches(const CommandGrant& grant, const std::optional<base::Url>& page) {
  if (!grant.remote) return !page.has_value();
  return page.has_value() && grant.remote->matches(*page);
}

bool label_matches(const CommandGrant& grant, const Caller& caller) {
  const auto matches = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const LabelPattern& p) { return p.matches(label); });
  };
  // One match in either list is enough, and an empty list matches nothing.
  return matches(grant.webviews, caller.webview) || matches(grant.windows, caller.window);
}

// The caller's page: none for a local caller. A remote address that does not parse becomes a page
// no pattern admits.
std::optional<base::Url> page_of(const Caller& caller, bool& unreadable) {
  // An empty result alone would read as a local page, so the flag keeps an unparseable address
  // from gaining local grants.
  unreadable = false;
  if (!caller.url) return std::nullopt;
  auto url = base::Url::parse(*caller.url);
  if (!url) {
    unreadable = true;
    return std::nullopt;
  }
  return std::move(*url);
}

bool scope_url_matches(const std::vector<ScopeValue>& values, const std::string& href) {
  return std::ranges::any_of(values, [&](const ScopeValue& value) {
    if (!value.is_object() || !value.contains("url") || !value["url"].is_string()) return false;
    const auto pattern = LabelPattern::parse(value["url"].get<std::string>());
    return pattern && pattern->matches(href);
  });
}

}  // namespace

std::vector<const CommandGrant*> CommandAuthority::resolve(std::string_view key,
                                                           const Caller& caller) const {
  bool unreadable = false;
  const std::optional<base::Url> page = page_of(caller, unreadable);
  if (unreadable) return {};
  const std::string name(key);
  if (const auto denied = table_.denied_commands.find(name);
      denied != table_.denied_commands.end()) {
    // Only the page is compared here, not the labels: one denial for the page refuses the call in
    // every window, whatever the allowed grants say.
    for (const CommandGrant& grant : denied->second) {
      if (context_matches(grant, page)) return {};
    }
  }
  const auto allowed = table_.allowed_commands.find(name);
  if (allowed == table_.allowed_commands.end()) return {};
  std::vector<const CommandGrant*> kept;
  for (const CommandGrant& grant : allowed->second) {
    // The pointers lead into table_, so they are valid only while this authority lives.
    if (context_matches(grant, page) && label_matches(grant, caller)) kept.push_back(&grant);
  }
  return kept;
}

std::optional<std::string> CommandAuthority::check(std::string_view key,
                                                   const Caller& caller) const {
  if (!resolve(key, caller).empty()) return std::nullopt;
  return refusal_text(key);
}

std::string refusal_text(std::string_view key) {
  return std::string(kRefusalStart) + std::string(key) + std::string(kRefusalEnd);
}

bool CommandAuthority::opener_allows(std::string_view url) const {
  const auto scope = table_.global_scopes.find("opener");
  if (scope == table_.global_scopes.end()) return false;
  const auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  const std::string href = parsed->href();
  return scope_url_matches(scope->second.allowed, href) &&
         !scope_url_matches(scope->second.denied, href);
}

}  // namespace platform
