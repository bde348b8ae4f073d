/*
 * Builds the table that says which page may call which command. Every key in the list gets the
 * same five grants and a key left out gets none, so the list is the whole of what pages may call.
 * The two public overloads differ only in where the domains come from, the build settings or the
 * caller. The helpers turn each domain into origin patterns and stop through base::fatal when one
 * does not parse. A new key must also follow from the manifests, because the tests derive the same
 * set from them and compare.
 */
#include "base/fatal.h"
#include "config/build_settings.h"
#include "config/context.h"

namespace config {
namespace {

// The page commands pages may call, in byte order.
// clang-format off
constexpr std::string_view kGrantedCommands[] = {
    "drive_connect", "drive_forget", "drive_status", "plugin:app|bundle_type",
    "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows",
    "plugin:app|tessel_version", "plugin:app|version", "plugin:event|emit", "plugin:event|emit_to",
    "plugin:event|listen", "plugin:event|unlisten", "plugin:image|from_bytes",
    "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:notification|batch", "plugin:notification|cancel",
    "plugin:notification|check_permissions", "plugin:notification|create_channel",
    "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify",
    "plugin:notification|permission_state", "plugin:notification|register_action_types",
    "plugin:notification|register_listener", "plugin:notification|remove_active",
    "plugin:notification|remove_listener", "plugin:notification|request_permission",
    "plugin:notification|show", "plugin:opener|open_url", "plugin:path|basename",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute", "plugin:path|join",
    "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:resources|close", "plugin:tray|get_by_id", "plugin:tray|new",
    "plugin:tray|remove_by_id", "plugin:tray|set_icon", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size", "plugin:window|activity_name",
    "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows",
    "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|request_user_attention", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|set_badge_count",
    "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title"
};
// clang-format on

template <class Pattern>
Pattern parse_or_fatal(const std::string& text) {
  auto pattern = Pattern::parse(text);
  // base::fatal does not return, so the next line can rely on a value being there to move out. The
  // parser's own error goes into the message, since a bad domain in the build settings would first
  // show up here.
  if (!pattern) base::fatal("the built-in pattern to parse (" + pattern.error() + ")");
  return std::move(*pattern);
}

// Makes one grant for window "main". Without an origin the remote part stays empty and the grant
// is for the application's own pages; with one, it is for the remote pages whose origin matches
// the pattern. The label is added in both cases, so no grant made here lacks a window restriction.
platform::CommandGrant grant_in_main(std::optional<std::string> origin) {
  platform::CommandGrant grant;
  if (origin) grant.remote = parse_or_fatal<platform::RemoteOriginPattern>(*origin);
  grant.windows.push_back(parse_or_fatal<platform::LabelPattern>("main"));
  return grant;
}

// The application's own pages, then the https pages under and of each of the service's domains;
// always only in window "main".
std::vector<platform::CommandGrant> five_grants(const std::string& primary,
                                                const std::string& second) {
  // For "velmora.example" and "velmora-mail.example" the origins are, in order: none,
  // *.velmora.example, velmora.example, *.velmora-mail.example and velmora-mail.example, the last
  // four with https. The scheme is added here, so a domain must be passed without one, though it
  // may carry a port. The tests expect the grant without an origin to stay first.
  return {grant_in_main(std::nullopt), grant_in_main("https://*." + primary),
          grant_in_main("https://" + primary), grant_in_main("https://*." + second),
          grant_in_main("https://" + second)};
}

}  // namespace

// Takes the domains of this build; the tests call the other overload to be independent of them.
platform::CommandGrantTable make_grant_table() {
  return make_grant_table(kPrimaryDomain, kSecondDomain);
}

platform::CommandGrantTable make_grant_table(std::string_view primary_domain,
                                             std::string_view second_domain) {
  // Strings of its own, because the origins are joined from them with +. The views are not kept,
  // so the caller's text need only live as long as the call.
  const std::string primary(primary_domain), second(second_domain);
  platform::CommandGrantTable table;
  for (const std::string_view key : kGrantedCommands) {
    // The grants are built anew for each key, so the 116 keys hold 580 grants, 464 of them with a
    // parsed origin. emplace() leaves an existing entry alone, so a key listed twice would change
    // nothing.
    table.allowed_commands.emplace(std::string(key), five_grants(primary, second));
  }
  // Filed under the plug-in's name rather than under a command key; the second list of the record
  // stays empty.
  table.global_scopes.emplace("opener", platform::ScopeRecord{opener_url_scope(), {}});
  // Set whatever the domains are, and also when the table goes to an authority that was given no
  // manifests.
  table.has_app_manifest = true;
  return table;
}

}  // namespace config
