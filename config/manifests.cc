/*
 * Builds the permission manifests for the application's own commands, the framework core and the
 * plug-ins from one static table. make_manifests walks the rows and turns each command into an
 * allow and a deny permission, whose names dashed derives from the command; add_permission files
 * them under those names. A row's default set is copied in as a list of permission names, so the
 * table's dashed names and the derived ones have to agree. The opener also gets a permission that
 * carries a URL scope instead of commands.
 */
#include <algorithm>

#include "config/context.h"

namespace config {
namespace {

// One manifest as written: its commands and its default set (none for the application's own).
struct ManifestSource {
  // Becomes the manifest's key in the result, so it has to be unique in the table: a standard
  // map's emplace ignores a later entry with the same key. The "opener" key is also compared by
  // name in make_manifests, so renaming that row means changing both places.
  std::string_view key;
  // Commands are spelt with underscores, as the page sends them: setBadgeCount in a page script
  // arrives as set_badge_count. The list may be empty, as in the "core" row, whose manifest then
  // has no permissions of its own and only a default set.
  std::vector<std::string_view> commands;
  // Holds permission names, not commands, so they are written with dashes and a prefix, such as
  // "allow-is-enabled" for is_enabled. Adding a command above doesn't put it in the default set;
  // open_path, for one, gets its permissions but isn't among the opener's defaults. The "core" row
  // names the default sets of other rows, such as "core:path:default" for "core:path".
  std::optional<std::vector<std::string_view>> default_set;
};

// The table is built once, on the first call, and later calls return the same object; C++ makes
// that first construction thread-safe. The string views point at string literals, which last for
// the whole run, so a row made from a temporary string would dangle.
const std::vector<ManifestSource>& manifest_sources() {
  static const std::vector<ManifestSource> sources = {
      {"__app-acl__", {"drive_connect", "drive_forget", "drive_status"}, std::nullopt},
      {"autostart",
       {"disable", "enable", "is_enabled"},
       std::vector<std::string_view>{"allow-enable", "allow-disable", "allow-is-enabled"}},
      {"core",
       {},
       std::vector<std::string_view>{
           "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
           "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
           "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "tessel_version", "version"},
       std::vector<std::string_view>{"allow-version", "allow-name", "allow-tessel-version",
                                     "allow-identifier", "allow-bundle-type",
                                     "allow-register-listener", "allow-remove-listener",
                                     "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       std::vector<std::string_view>{"allow-listen", "allow-unlisten", "allow-emit",
                                     "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       std::vector<std::string_view>{"allow-new", "allow-from-bytes", "allow-from-path",
                                     "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       std::vector<std::string_view>{"allow-new",
                                     "allow-append",
                                     "allow-prepend",
                                     "allow-insert",
                                     "allow-remove",
                                     "allow-remove-at",
                                     "allow-items",
                                     "allow-get",
                                     "allow-popup",
                                     "allow-create-default",
                                     "allow-set-as-app-menu",
                                     "allow-set-as-window-menu",
                                     "allow-text",
                                     "allow-set-text",
                                     "allow-is-enabled",
                                     "allow-set-enabled",
                                     "allow-set-accelerator",
                                     "allow-set-as-windows-menu-for-nsapp",
                                     "allow-set-as-help-menu-for-nsapp",
                                     "allow-is-checked",
                                     "allow-set-checked",
                                     "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       std::vector<std::string_view>{"allow-resolve-directory", "allow-resolve", "allow-normalize",
                                     "allow-join", "allow-dirname", "allow-extname",
                                     "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, std::vector<std::string_view>{"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       std::vector<std::string_view>{
           "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
           "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
           "allow-set-icon-as-template", "allow-set-icon-with-as-template",
           "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       std::vector<std::string_view>{"allow-get-all-webviews", "allow-webview-position",
                                     "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       std::vector<std::string_view>{"allow-get-all-windows",    "allow-scale-factor",
                                     "allow-inner-position",     "allow-outer-position",
                                     "allow-inner-size",         "allow-outer-size",
                                     "allow-is-fullscreen",      "allow-is-minimized",
                                     "allow-is-maximized",       "allow-is-focused",
                                     "allow-is-decorated",       "allow-is-resizable",
                                     "allow-is-maximizable",     "allow-is-minimizable",
                                     "allow-is-closable",        "allow-is-visible",
                                     "allow-is-enabled",         "allow-title",
                                     "allow-current-monitor",    "allow-primary-monitor",
                                     "allow-monitor-from-point", "allow-available-monitors",
                                     "allow-cursor-position",    "allow-theme",
                                     "allow-is-always-on-top",   "allow-activity-name",
                                     "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
      {"deep-link",
       {"get_current", "is_registered", "register", "unregister"},
       std::vector<std::string_view>{"allow-get-current"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"},
       std::vector<std::string_view>{
           "allow-is-permission-granted", "allow-request-permission", "allow-notify",
           "allow-register-action-types", "allow-register-listener", "allow-remove-listener",
           "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
           "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
           "allow-delete-channel", "allow-create-channel", "allow-permission-state"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       std::vector<std::string_view>{"allow-open-url", "allow-reveal-item-in-dir",
                                     "allow-default-urls"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       std::vector<std::string_view>{"allow-check", "allow-download", "allow-install",
                                     "allow-download-and-install"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       std::vector<std::string_view>{"allow-filename", "allow-restore-state",
                                     "allow-save-window-state"}}};
  return sources;
}

// Turns a command name into the form used in permission names by replacing each underscore, so
// set_icon_with_as_template becomes set-icon-with-as-template. It works on its own copy, as the
// caller still needs the underscored name for the permission's command list.
std::string dashed(std::string_view command) {
  std::string name(command);
  std::ranges::replace(name, '_', '-');
  return name;
}

// Files a permission in the manifest under its own identifier, so that key and identifier can't
// differ. With a standard map, a second entry under an identifier already present is dropped
// without an error, which would happen if two commands in a row differed only in underscore
// against dash.
void add_permission(platform::PermissionManifest& manifest, platform::PermissionEntry entry) {
  // Copied before the move, so the key doesn't depend on an entry that is being moved from in the
  // same call.
  const std::string identifier = entry.identifier;
  manifest.permissions.emplace(identifier, std::move(entry));
}

// The opener's extra permission: the addresses the link opener may open.
platform::PermissionEntry default_urls() {
  // No commands are listed here: this permission adds only a scope, while allow-open-url and its
  // like name the commands. The identifier has to stay as written in the opener's default set in
  // the table.
  platform::PermissionEntry entry;
  entry.identifier = "allow-default-urls";
  entry.allowed_scope = opener_url_scope();
  return entry;
}

}  // namespace

// Builds one scope value per address pattern, each an object with a single "url" field, for
// instance {"url": "mailto:*"}. A scheme outside the four, such as file:, has no pattern here.
// Each call returns a fresh vector, so a caller may change its copy.
std::vector<platform::ScopeValue> opener_url_scope() {
  std::vector<platform::ScopeValue> values;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    values.push_back(platform::ScopeValue::object({{"url", url}}));
  }
  return values;
}

// Runs through the table once and returns a new set of manifests. The "updater" row, for example,
// has four commands and so yields eight permissions, such as allow-check and deny-check, plus its
// default set of four names. The "opener" row yields seven: two for each of its three commands and
// the URL scope.
platform::Manifests make_manifests() {
  platform::Manifests manifests;
  for (const ManifestSource& source : manifest_sources()) {
    platform::PermissionManifest manifest;
    // A row without a default set leaves the manifest's field untouched, which isn't the same as
    // giving it an empty group. This is the case for "__app-acl__", whose commands get permissions
    // but no group.
    if (source.default_set) {
      manifest.default_set = platform::PermissionGroup{
          "default", "", {source.default_set->begin(), source.default_set->end()}};
    }
    // Every command gets one permission allowing it and one denying it, named after it.
    for (const std::string_view command : source.commands) {
      platform::PermissionEntry allow, deny;
      allow.identifier = "allow-" + dashed(command);
      // The name has dashes but the command keeps its underscores: download_and_install is allowed
      // by allow-download-and-install. Using the dashed form here would name a command that the
      // page scripts don't send.
      allow.allowed_commands = {std::string(command)};
      deny.identifier = "deny-" + dashed(command);
      deny.denied_commands = {std::string(command)};
      add_permission(manifest, std::move(allow));
      add_permission(manifest, std::move(deny));
    }
    // The opener's default set lists allow-default-urls, which no command produces, so it has to
    // be added separately. Without this step the set would name a permission the manifest lacks.
    if (source.key == "opener") add_permission(manifest, default_urls());
    manifests.emplace(std::string(source.key), std::move(manifest));
  }
  return manifests;
}

}  // namespace config
