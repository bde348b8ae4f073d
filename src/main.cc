// The program: the application over the GTK backend. main() only calls run().
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/build_settings.h"
#include "config/context.h"
#include "platform/gtk/app.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/services.h"
#include "platform/services/autostart.h"
#include "platform/services/paths.h"
#include "src/data_dir.h"
#include "src/diagnostic.h"
#include "src/lib.h"

namespace {

// Start at login that only reports why it is not available (no autostart folder can be found).
class NoAutostart final : public platform::Autostart {
 public:
  explicit NoAutostart(std::string why) : why_(std::move(why)) {}
  platform::Status<> enable() override { return std::unexpected(why_); }
  platform::Status<> disable() override { return std::unexpected(why_); }
  platform::Status<bool> is_enabled() override { return false; }

 private:
  std::string why_;
};

// A file named by an environment variable; none when the variable is unset or the file unreadable.
std::optional<std::string> file_named_by(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return std::nullopt;
  auto text = platform::read_small_file(path, 1 << 20);
  if (!text) {
    velmora::diagnostic(std::string(variable) + ": " + text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

// Only the development configuration trusts the local fake service's own authority.
std::optional<std::string> development_ca() {
  if (!config::kDevelopment) return std::nullopt;
  return file_named_by("VELMORA_DEV_CA");
}

velmora::Services gtk_services(const config::AppContext& context) {
  const platform::EnvLookup env = platform::process_env();
  velmora::Services services;
  services.data_dir = data_dir(context.config.identifier, env);
  services.web_app_url = std::string(config::kWebAppUrl);
  services.notifier =
      platform::gtk::make_notifier(context.config.product_name, context.config.identifier);
  services.opener = platform::gtk::make_opener();
  auto autostart =
      platform::xdg_autostart(context.config.identifier, context.config.product_name, {"--hidden"});
  services.autostart = autostart ? *autostart : std::make_shared<NoAutostart>(autostart.error());
  const std::optional<std::string> ca = development_ca();
  auto program = platform::running_program();
  const auto updater_settings = context.config.plugins.find("updater");
  services.updater = std::make_shared<platform::Updater>(
      platform::updater_config(updater_settings == context.config.plugins.end()
                                   ? nlohmann::json()
                                   : updater_settings->second,
                               context.package.version, services.data_dir / "updates",
                               program ? *program : std::filesystem::path()),
      platform::gtk::make_update_fetch(ca));
  services.tray = platform::gtk::make_tray(services.data_dir / "tray-icons");
  services.menus = platform::gtk::make_menu_host();
  services.secrets = platform::gtk::make_secret_store(context.config.identifier);
  if (program) {
    services.program = *program;
    if (auto data = platform::app_data_folder("", env))
      services.applications_folder = *data / "applications";
  }
  return services;
}

// The development configuration's web views trust the fake service's certificate for its host.
void trust_dev_service(platform::gtk::App& app) {
  if (!config::kDevelopment) return;
  const std::optional<std::string> certificate = file_named_by("VELMORA_DEV_CERT");
  if (!certificate) return;
  auto host = base::Url::parse(config::kWebAppUrl);
  if (!host || !host->host()) return;
  if (auto trusted = app.allow_tls_certificate(*certificate, *host->host()); !trusted)
    velmora::diagnostic("VELMORA_DEV_CERT: " + trusted.error());
}

int run(int argc, char** argv) {
  auto context = std::make_shared<config::AppContext>(config::build_on_context_thread());
  velmora::Services services = gtk_services(*context);
  platform::Builder builder =
      velmora::assemble(context, std::move(services), velmora::drive_kit(development_ca()));
  auto app = platform::gtk::App::build(std::move(builder), argc, argv);
  if (!app) {
    velmora::diagnostic("Velmora couldn't start: " + app.error());
    return 101;
  }
  trust_dev_service(**app);
  const int code = (*app)->run(velmora::on_run_event);
  // Drive's runners and the update check are never joined: the end of the process ends them
  // wherever they are, and everything they write survives being cut. The teardown of static
  // objects and libraries at exit (OpenSSL's among them) must not run under them, so the process
  // ends here, its output flushed.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
