/*
 * Fills the compiled-in configuration record from literals, with one helper for each of the app,
 * build and bundle sections. make_config() joins these with the identity fields and the two
 * plug-in entries, and build_context() takes the record from there. A field that no helper sets
 * keeps the default its struct gives it in config/context.h, so leaving one out here means false,
 * zero, empty or null.
 */
#include "config/build_settings.h"
#include "config/context.h"

namespace config {
namespace {

AppConfig app_config() {
  AppConfig app;
  app.security.pattern_use = "brownfield";
  app.with_global_tessel = true;
  return app;
}

BuildConfig build_config() {
  BuildConfig build;
  build.frontend_dist = std::filesystem::path("../blank");
  build.windows_static_vc_runtime = true;
  return build;
}

// The framework's default package records for the platforms this program does not package itself.
nlohmann::json default_macos_bundle() {
  return {{"files", nlohmann::json::object()},
          {"minimumSystemVersion", "10.13"},
          {"hardenedRuntime", true},
          {"dmg", {{"windowSize", {{"width", 660}, {"height", 400}}}}}};
}
nlohmann::json default_ios_bundle() { return {{"minimumSystemVersion", "14.0"}}; }
nlohmann::json default_rpm_bundle() {
  return {{"release", "1"}, {"epoch", 0}, {"files", nlohmann::json::object()}};
}

BundleConfig bundle_config() {
  BundleConfig bundle;
  bundle.active = true;
  bundle.targets = "all";
  bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                 "icons/icon.ico"};
  bundle.windows_bundle.webview_install_mode_type = "downloadBootstrapper";
  bundle.windows_bundle.webview_install_mode_silent = true;
  bundle.windows_bundle.allow_downgrades = true;
  bundle.linux_bundle.rpm = default_rpm_bundle();
  bundle.macos = default_macos_bundle();
  bundle.ios = default_ios_bundle();
  bundle.android.min_sdk_version = 24;
  return bundle;
}

}  // namespace

std::string update_endpoint() {
  return "https://" + std::string(kPrimaryDomain) + "/desktop/latest.json";
}

ContextConfig make_config() {
  ContextConfig config;
  config.product_name = "Velmora";
  // build_context() parses its own literal of the version for the package details, so the two must
  // change together.
  config.version = "0.1.1";
  config.identifier = "org.velmora.desktop";
  config.app = app_config();
  config.build = build_config();
  config.bundle = bundle_config();
  // Inside the braces a pair headed by a string becomes an object member and the lone {"velmora"}
  // an array, which gives {"desktop":{"schemes":["velmora"]}}.
  config.plugins.emplace("deep-link", nlohmann::json{{"desktop", {{"schemes", {"velmora"}}}}});
  config.plugins.emplace("updater", nlohmann::json{{"endpoints", {update_endpoint()}},
                                                   {"pubkey", std::string(kUpdatePublicKey)},
                                                   {"windows", {{"installMode", "passive"}}}});
  return config;
}

}  // namespace config
