// authority: the command authority — the permission manifests and the command grant table that
// decide, for every page call, whether a page of a given window and address may call a command.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/pattern.h"

namespace platform {

// A structured scope value: null, boolean, number, text, list, or map ordered by key.
using ScopeValue = nlohmann::json;

// One named permission of a manifest: it allows or denies commands, optionally within a scope.
struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeValue>> allowed_scope;
  std::optional<std::vector<ScopeValue>> denied_scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
  bool operator==(const PermissionEntry&) const = default;
};

// A named set of permissions: members of the same manifest by identifier, or "<manifest>:<set>".
struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
  bool operator==(const PermissionGroup&) const = default;
};

// The permissions of one application, core part or plug-in, with its default set.
struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::optional<nlohmann::json> global_scope_schema;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionGroup> other_sets;
  bool operator==(const PermissionManifest&) const = default;
};

// Manifests by key: "__app-acl__", "core", "core:<part>", or a plug-in's name.
using Manifests = std::map<std::string, PermissionManifest>;

// Allowed and denied scope values of a command or a plug-in.
struct ScopeRecord {
  std::vector<ScopeValue> allowed;
  std::vector<ScopeValue> denied;
  bool operator==(const ScopeRecord&) const = default;
};

// One grant of a command: for which pages (local, or remote pages an origin pattern admits) and in
// which windows or web views it admits the command.
struct CommandGrant {
  std::optional<RemoteOriginPattern> remote;  // none: the application's own (local) pages
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
  bool operator==(const CommandGrant&) const = default;
};

using CommandGrants = std::map<std::string, std::vector<CommandGrant>>;

// The resolved allow-list of page commands.
struct CommandGrantTable {
  CommandGrants allowed_commands;
  CommandGrants denied_commands;
  std::map<std::uint64_t, ScopeRecord> command_scopes;
  std::map<std::string, ScopeRecord> global_scopes;  // by plug-in name
  bool has_app_manifest = false;
  bool operator==(const CommandGrantTable&) const = default;
};

// The refusal a page call gets when no grant admits it: "Command <key> not allowed by ACL".
inline constexpr std::string_view kRefusalStart = "Command ";
inline constexpr std::string_view kRefusalEnd = " not allowed by ACL";
std::string refusal_text(std::string_view key);

// Who makes a page call. The window and web-view labels and the page address come from the
// platform layer's own records of the calling view, never from the page.
struct Caller {
  std::string window;              // window label
  std::string webview;             // web-view label
  std::optional<std::string> url;  // none: one of the application's own (local) pages
};

// The framework's command authority: owns the manifests and the grant table and checks every
// page call against the table. Immutable once made; safe to use from any thread.
class CommandAuthority {
 public:
  CommandAuthority(Manifests manifests, CommandGrantTable table)
      : manifests_(std::move(manifests)), table_(std::move(table)) {}

  // The grants of `key` that admit `caller`, in table order; empty when the call is refused (the
  // key is unknown or denied to the caller, or no grant matches its page and its window or web
  // view). Keys are compared byte for byte, case included.
  std::vector<const CommandGrant*> resolve(std::string_view key, const Caller& caller) const;

  // None when a grant admits the call; else refusal_text(key).
  std::optional<std::string> check(std::string_view key, const Caller& caller) const;

  // Whether the link opener may open `url`: it parses as a URL, its serialised form matches an
  // allowed "url" value of the opener's global scope and no denied one.
  bool opener_allows(std::string_view url) const;

  const Manifests& manifests() const { return manifests_; }
  const CommandGrantTable& table() const { return table_; }

 private:
  Manifests manifests_;
  CommandGrantTable table_;
};

}  // namespace platform
