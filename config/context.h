// context: the application context — the one compiled-in record the application is built from:
// configuration record, package information, embedded pages, window icon, command authority and
// page scripts. Made from literals by build_context(); nothing in it is read at run time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/app.h"
#include "platform/core/authority.h"
#include "platform/services/png.h"
#include "platform/services/semver.h"

namespace config {

// ---------------------------------------------------------------------------------------------
// Configuration record, in the framework's configuration format (keys in comments where the
// member name differs).

struct AssetProtocol {
  bool enable = false;
  std::vector<std::string> scope;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;  // devCsp
  bool freeze_prototype = false;       // freezePrototype
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocol asset_protocol;  // assetProtocol
  std::string pattern_use;       // pattern.use
  std::vector<std::string> capabilities;
  std::optional<nlohmann::json> headers;
};

struct AppConfig {
  std::vector<nlohmann::json> windows;
  SecurityConfig security;
  std::optional<nlohmann::json> tray_icon;              // trayIcon
  bool macos_private_api = false;                       // macOSPrivateApi
  bool with_global_tessel = false;                      // withGlobalTessel
  bool enable_gtk_app_id = false;                       // enableGTKAppId
  std::optional<std::string> app_directories_override;  // appDirectoriesOverride
};

struct BuildConfig {
  std::optional<std::string> runner;
  std::optional<std::string> dev_url;   // devUrl
  std::filesystem::path frontend_dist;  // frontendDist
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders;
  bool windows_static_vc_runtime = false;  // windows.staticVCRuntime
};

struct WindowsBundle {
  std::optional<std::string> digest_algorithm;
  std::optional<std::string> certificate_thumbprint;
  std::optional<std::string> timestamp_url;
  bool tsp = false;
  std::string webview_install_mode_type;     // webviewInstallMode.type
  bool webview_install_mode_silent = false;  // webviewInstallMode.silent
  bool allow_downgrades = false;
  std::optional<std::string> minimum_webview2_version;
  std::optional<nlohmann::json> wix;
  std::optional<nlohmann::json> nsis;
  std::optional<nlohmann::json> sign_command;
  bool bundle_vc_runtime = false;  // bundleVCRuntime
};

struct DebBundle {
  std::unordered_map<std::string, std::string> files;
  std::optional<std::vector<std::string>> depends, recommends, provides, conflicts, replaces;
  std::optional<std::string> section, priority, changelog, desktop_template;
  std::optional<std::string> pre_install_script, post_install_script, pre_remove_script,
      post_remove_script;
};

struct LinuxBundle {
  bool appimage_bundle_media_framework = false;                 // appimage.bundleMediaFramework
  std::unordered_map<std::string, std::string> appimage_files;  // appimage.files
  DebBundle deb;
  nlohmann::json rpm;  // the framework's default record
};

struct AndroidBundle {
  std::uint32_t min_sdk_version = 0;  // minSdkVersion
  std::optional<std::uint32_t> version_code;
  bool auto_increment_version_code = false;
  std::optional<std::string> debug_application_id_suffix;
};

struct BundleConfig {
  bool active = false;
  std::string targets;
  bool create_updater_artifacts = false;
  std::optional<std::string> publisher, homepage;
  std::vector<std::string> icon;
  std::optional<nlohmann::json> resources;
  std::optional<std::string> copyright, license, license_file, category;
  std::optional<nlohmann::json> file_associations;
  std::optional<std::string> short_description, long_description;
  bool use_local_tools_dir = false;
  std::optional<nlohmann::json> external_bin;
  WindowsBundle windows_bundle;  // windows
  LinuxBundle linux_bundle;      // linux
  nlohmann::json macos;          // the framework's default record
  nlohmann::json ios;            // the framework's default record
  AndroidBundle android;
};

// The configuration record. `plugins` maps a plug-in's name to its settings.
struct ContextConfig {
  std::optional<std::string> schema;            // $schema
  std::string product_name;                     // productName
  std::optional<std::string> main_binary_name;  // mainBinaryName
  std::string version;
  std::string identifier;
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  std::unordered_map<std::string, nlohmann::json> plugins;
};

// ---------------------------------------------------------------------------------------------

struct PackageDetails {
  std::string name;
  platform::SemVer version;
  std::string authors;
  std::string description;
  std::string internal_name;
};

// The application's own pages by path ("/index.html"), stored Brotli-compressed; constant data of
// the program referred to, never copied.
class EmbeddedPageTable {
 public:
  struct Entry {
    std::string_view path;
    std::string_view stored;  // Brotli-compressed bytes
  };
  explicit EmbeddedPageTable(std::vector<Entry> pages) : pages_(std::move(pages)) {}

  // The page's bytes decompressed; none for a path not in the table (or stored bytes that do not
  // decompress, which a sound build never has).
  std::optional<std::string> get(std::string_view path) const;
  // The paths of all pages, in table order.
  std::vector<std::string> list() const;
  // Content-security hashes of the pages: none in this program.
  std::vector<std::string> global_csp_hashes() const { return {}; }
  std::map<std::string, std::vector<std::string>> page_csp_hashes() const { return {}; }

 private:
  std::vector<Entry> pages_;
};

// The table made when the program was built from the blank/ folder: one page, "/index.html".
EmbeddedPageTable embedded_pages();

struct AppContext {
  ContextConfig config;
  PackageDetails package;
  std::optional<std::string> app_icon;
  std::optional<platform::Image> window_icon;
  std::optional<platform::Image> tray_image;
  platform::CommandAuthority authority;
  std::shared_ptr<const EmbeddedPageTable> assets;
  std::optional<std::vector<std::string_view>> page_scripts;
};

// The pieces of the context, each made from literals.
ContextConfig make_config();
platform::Manifests make_manifests();
// The grant table for the service's domains of this build.
platform::CommandGrantTable make_grant_table();
// The grant table for the given domains ("host" or "host:port").
platform::CommandGrantTable make_grant_table(std::string_view primary_domain,
                                             std::string_view second_domain);
std::vector<std::string_view> page_scripts();
// The addresses the link opener may open: "url" maps for mail, telephone and web addresses.
std::vector<platform::ScopeValue> opener_url_scope();
// The window icon decoded from the embedded product icon (32 × 32); none when it does not decode.
std::optional<platform::Image> load_window_icon();
// The embedded product icon as it is stored: a PNG image of kWindowIconSize × kWindowIconSize.
std::string_view window_icon_png();
inline constexpr int kWindowIconSize = 32;
// PNG images, the product icon's among them, are read by the platform layer's decoder; the name
// stays here for the application's callers.
using platform::decode_png;

// Builds the whole context. A built-in value that does not parse (the version, a grant pattern)
// ends the calling thread through base::fatal naming it; every built-in value parses.
AppContext build_context(EmbeddedPageTable pages);

// Runs build_context(embedded_pages()) on a thread named "context" with an 8 MiB stack and returns
// its record. When the thread cannot be created the process stops with "unable to create thread
// with 8MiB stack" and the error; when the build fails inside the thread, the process exits with
// code 101 after the thread's one line on standard error. Call on the main thread at start-up.
AppContext build_on_context_thread();
// The same with another builder; for tests of the failure paths.
AppContext build_on_context_thread(const std::function<AppContext()>& build);

// What the framework takes from the context: the grant check of every page call, the application's
// own pages ("/" is "/index.html"), the identifier and the page scripts. The context is shared by
// the functions handed over and lives as long as the longest of them.
platform::Admission admission_of(std::shared_ptr<const AppContext> context);
platform::PageSource page_source_of(std::shared_ptr<const AppContext> context);
void hand_over(std::shared_ptr<const AppContext> context, platform::Builder& builder);

// The update-manifest address: the primary domain's https origin + "/desktop/latest.json".
std::string update_endpoint();

}  // namespace config
