#include "src/lib.h"

#include <algorithm>
#include <thread>

#include "base/fatal.h"
#include "base/thread.h"
#include "config/build_settings.h"
#include "platform/services/deep_link.h"
#include "platform/services/desktop_entry.h"
#include "platform/services/paths.h"
#include "platform/services/window_state.h"
#include "src/data_dir.h"
#include "src/diagnostic.h"
#include "src/framework/commands.h"
#include "src/links.h"
#include "src/main_window.h"

namespace velmora {
namespace {

constexpr char kIdentifier[] = "org.velmora.desktop";
constexpr char kSchemeEntryFile[] = "org.velmora.desktop.desktop";
constexpr char kSchemeType[] = "x-scheme-handler/velmora";

// `cache` (the text of a folder's "mimeinfo.cache") with kSchemeEntryFile among the handlers of
// kSchemeType; every other line is kept as it was.
std::string with_scheme_handler(const std::string& cache) {
  const std::string key = std::string(kSchemeType) + "=";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < cache.size()) {
    const std::size_t end = cache.find('\n', start);
    lines.push_back(
        cache.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? cache.size() : end + 1;
  }
  bool in_section = false;
  std::optional<std::size_t> section_end;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with('[')) in_section = lines[i] == "[MIME Cache]";
    if (!in_section) continue;
    section_end = i + 1;
    if (!lines[i].starts_with(key)) continue;
    if (lines[i].find(std::string("=") + kSchemeEntryFile + ";") == std::string::npos &&
        lines[i].find(std::string(";") + kSchemeEntryFile + ";") == std::string::npos) {
      if (!lines[i].ends_with(';') && lines[i].size() > key.size()) lines[i] += ';';
      lines[i] += std::string(kSchemeEntryFile) + ";";
    }
    section_end.reset();
    break;
  }
  const std::string line = key + kSchemeEntryFile + ";";
  if (section_end) {
    lines.insert(lines.begin() + std::ptrdiff_t(*section_end), line);
  } else if (std::none_of(lines.begin(), lines.end(),
                          [&](const std::string& text) { return text.starts_with(key); })) {
    lines.push_back("[MIME Cache]");
    lines.push_back(line);
  }
  std::string text;
  for (const std::string& each : lines) text += each + "\n";
  return text;
}

// The product icon in the icon theme `theme_folder`, under the name the desktop entry gives.
platform::Status<> install_icon(const std::filesystem::path& theme_folder) {
  const std::string size = std::to_string(config::kWindowIconSize);
  const std::filesystem::path folder = theme_folder / (size + "x" + size) / "apps";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  return platform::write_file_atomically(folder / (std::string(kIdentifier) + ".png"),
                                         std::string(config::window_icon_png()), 0644);
}

const nlohmann::json& plugin_settings(const config::AppContext& context, const std::string& name) {
  static const nlohmann::json kNone;
  const auto found = context.config.plugins.find(name);
  return found == context.config.plugins.end() ? kNone : found->second;
}

// Holds the application's handle for as long as the application (its plug-ins) lives. The
// deep-link handler refers to it weakly: that handler is kept by the deep-link state, which the
// handle's own shared state holds, so a strong handle there would keep the application for ever.
class HandleKeeper final : public platform::Plugin {
 public:
  using Slot = std::shared_ptr<std::optional<platform::AppHandle>>;
  explicit HandleKeeper(Slot slot) : slot_(std::move(slot)) {}
  std::string name() const override { return "handle-keeper"; }
  platform::Status<> setup(platform::AppHandle& app) override {
    *slot_ = app;
    return {};
  }

 private:
  Slot slot_;
};

void on_later_links(std::weak_ptr<std::optional<platform::AppHandle>> handle, const DriveKit& drive,
                    const std::vector<std::string>& urls) {
  auto app = handle.lock();
  if (app && *app) open_deep_links(**app, drive, urls);
}

void start_update_thread(const platform::AppHandle& app, UpdateWait wait) {
  if (!wait) {
    wait = [](std::chrono::seconds duration) {
      std::this_thread::sleep_for(duration);
      return true;
    };
  }
  auto thread = base::spawn("", 0, [app, wait = std::move(wait)] { keep_up_to_date(app, wait); });
  if (!thread) base::fatal("a thread for the update");
  // Never joined: the end of the process ends it, also in the middle of a download.
}

void open_start_links(platform::AppHandle& app) {
  auto links = app.state<platform::DeepLinks>();
  if (!links) return;
  // A sign-in answer among the first start's links is not one this run asked for: only open links
  // act here.
  for (const std::string& link : links->current()) {
    if (auto url = base::Url::parse(link)) open_handed_over(app, *url);
  }
}

// A start at login is hidden; with Drive listed and no tray host, nothing on screen would show that
// the program runs.
void tell_if_started_unseen(platform::AppHandle& app, const DriveKit& drive,
                            const std::filesystem::path& folder) {
  const auto window = app.window("main");
  const auto visible = window ? window->is_visible() : platform::Status<bool>(false);
  if (visible && !*visible && drive.workspaces(folder) > 0 && !drive.tray_host_present(app))
    drive.tell_in_background(app);
}

void open_argument_files(platform::AppHandle& app) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) folder.clear();
  const std::vector<std::string>& args = app.args();
  for (std::size_t i = 1; i < args.size(); ++i) open_link_file(app, path_of(args[i], folder));
}

}  // namespace

platform::Builder assemble(std::shared_ptr<config::AppContext> context, Services services,
                           DriveKit drive) {
  platform::Builder builder;
  builder.plugin(std::make_unique<platform::SingleInstance>(hand_over));
  // Before the platform's plug-ins, so that their own handlers of these commands take precedence.
  add_framework_commands(builder, context, services.developer_tools);
  builder.plugin(std::make_unique<platform::WindowStatePlugin>(platform::kDefaultStateFlags));
  platform::add_autostart(builder, services.autostart);
  platform::add_notifications(builder, services.notifier);
  platform::add_opener(builder, services.opener, [context](std::string_view url) {
    return context->authority.opener_allows(url);
  });
  platform::add_deep_links(builder,
                           platform::configured_schemes(plugin_settings(*context, "deep-link")));
  drive.manage_state(builder, services.secrets, services.notifier);
  builder.invoke_handler(drive.commands);
  platform::add_updater(builder, services.updater);
  builder.manage(std::make_shared<UpdateSlot>());
  platform::add_tray(builder, services.tray);
  if (services.menus) platform::add_menu_host(builder, services.menus);
  builder.manage<platform::SecretStore>(services.secrets);
  builder.manage<config::AppContext>(context);
  builder.manage(std::make_shared<WebApp>(WebApp{services.web_app_url}));
  auto handle = std::make_shared<std::optional<platform::AppHandle>>();
  builder.plugin(std::make_unique<HandleKeeper>(handle));
  platform::DeepLinks::Handler later_links = [weak = std::weak_ptr(handle),
                                              drive](const std::vector<std::string>& urls) {
    on_later_links(weak, drive, urls);
  };
  builder.setup([context, drive, services, later_links](platform::AppHandle& app) {
    return set_up(app, *context, drive, services, later_links);
  });
  builder.on_window_event(
      [drive](platform::AppHandle& app, platform::Window& window,
              const platform::WindowEvent& event) { on_window_event(app, drive, window, event); });
  config::hand_over(context, builder);
  builder.data_folder(services.data_dir);
  // A "velmora:" link the web app navigates to reaches this program again through the desktop.
  builder.external_schemes({"mailto", "tel", "velmora"});
  return builder;
}

platform::Status<> set_up(platform::AppHandle& app, const config::AppContext& context,
                          const DriveKit& drive, const Services& services,
                          const platform::DeepLinks::Handler& later_links) {
  // "Quit" with nothing running to quit: nothing starts.
  if (asks_to_quit(app.args())) {
    app.exit(0);
    return {};
  }
  start_update_thread(app, services.update_wait);
  auto web_app = base::Url::parse(web_app_url(app));
  if (!web_app) base::fatal("VELMORA_URL is a URL");
  VM_TRY(app.create_window(main_window_config(app, drive, *web_app, context.window_icon)));
  if (auto links = app.state<platform::DeepLinks>()) links->on_open_url(later_links);
  open_start_links(app);
  const std::filesystem::path folder = data_dir(app);
  drive.start_all(app, folder);
  VM_TRY(drive.tray(app));
  tell_if_started_unseen(app, drive, folder);
  drive.start_at_login(app);
  open_argument_files(app);
  if (services.applications_folder) {
    if (auto written = install_desktop_entry(*services.applications_folder, services.program);
        !written)
      diagnostic("Couldn't register the velmora links: " + written.error());
  }
  return {};
}

void on_window_event(platform::AppHandle& app, const DriveKit& drive, platform::Window& window,
                     const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::CloseRequested) return;
  if (drive.workspaces(data_dir(app)) == 0) return;
  event.prevent_close();
  (void)window.hide();
  drive.tell_in_background(app);
}

platform::Status<> install_desktop_entry(const std::filesystem::path& applications_folder,
                                         const std::filesystem::path& program) {
  VM_TRY(install_icon(applications_folder.parent_path() / "icons" / "hicolor"));
  std::error_code error;
  std::filesystem::create_directories(applications_folder, error);
  if (error) return std::unexpected(applications_folder.string() + ": " + error.message());
  platform::DesktopEntry entry =
      platform::application_entry("Velmora", kIdentifier, program.string(), {"velmora"});
  entry.categories = {"Network", "Email"};
  // What the tray menu offers, for desktops without a tray host: a start hands itself over to the
  // running program, which comes forward or ends.
  entry.actions = {{"open", "Open Velmora", {}}, {"quit", "Quit", {kQuitArgument}}};
  VM_TRY(platform::write_file_atomically(applications_folder / kSchemeEntryFile,
                                         platform::render(entry), 0644));
  // The desktop finds the handlers of a type in the folder's index, which only a program would
  // rebuild; adding the one line here runs nothing.
  const std::filesystem::path cache = applications_folder / "mimeinfo.cache";
  std::string text;
  if (std::filesystem::exists(cache, error))
    text = VM_TRY(platform::read_small_file(cache, 1 << 22));
  return platform::write_file_atomically(cache, with_scheme_handler(text), 0644);
}

}  // namespace velmora
