// The whole application over GTK and WebKit against the fake service under Xvfb: the web app in
// the main window, later starts with links and link files, closing to the background, and the
// self-update, the Drive tray menu. Screenshots of the window and of the tray menu are kept in the
// build folder.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "src/gui/app_gui.h"

namespace velmora {
namespace {

// A loopback socket that listens and is never read: the kernel takes the connections, no one
// answers them. -1 when it cannot be made.
int silent_listener() {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent >= 0 && ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(silent, 64) == 0)
    return silent;
  if (silent >= 0) ::close(silent);
  return -1;
}

// The https address of the listening socket `listener` on loopback.
std::string address_of(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

TEST_F(AppGui, ShowsTheWebAppMarkedAsTheDesktopApp) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::optional<std::string> marked, where, status;
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_NE(window, nullptr);
            ASSERT_TRUE(wait_for_home(*window));
            marked = evaluate(window->web_view(), "document.documentElement.dataset.app");
            where = evaluate(window->web_view(), "document.getElementById('where').textContent");
            status = evaluate(window->web_view(), "document.getElementById('status').textContent");
            EXPECT_TRUE(*window->is_visible());
            screenshot(*window, "web-app");
          }),
      0);
  EXPECT_EQ(marked, "desktop");
  EXPECT_EQ(where, "This page runs in the Velmora desktop app.");
  // The page's drive_status call passed the grants and reached Drive.
  EXPECT_EQ(status, "No workspace is connected on this computer.");
}

TEST_F(AppGui, AServiceThatCannotBeReachedShowsAPageUntilAReloadFromTheKeyboardReachesIt) {
  take_the_service_down();
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  constexpr char kUnreachable[] = "Velmora · offline";
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle& handle) {
                  platform::gtk::WebWindow* window = main_window(handle);
                  ASSERT_NE(window, nullptr);
                  ASSERT_TRUE(wait_for_title(*window, kUnreachable));
                  screenshot(*window, "unreachable");
                  clear_faults();
                  press(*window, "F5");
                  ASSERT_TRUE(wait_for_home(*window));
                  take_the_service_down();
                  press(*window, "ctrl+r");
                  ASSERT_TRUE(wait_for_title(*window, kUnreachable));
                  clear_faults();
                  press(*window, "ctrl+r");
                  EXPECT_TRUE(wait_for_home(*window));
                }),
            0);
}

// A start at login on a network that takes connections and never answers them (a captive
// network, a VPN still coming up, a stalled proxy): the load is given up, and the window says so
// as for any service that cannot be reached.
TEST_F(AppGui, AServiceThatTakesTheConnectionButNeverAnswersShowsTheUnreachablePage) {
  const int silent = silent_listener();
  ASSERT_GE(silent, 0);
  web_app_ = address_of(silent);
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle& handle) {
                  platform::gtk::WebWindow* window = main_window(handle);
                  ASSERT_NE(window, nullptr);
                  EXPECT_TRUE(gui_testing::iterate_until(
                      [&] {
                        const char* title = webkit_web_view_get_title(window->web_view());
                        return title && std::string(title) == "Velmora · offline";
                      },
                      50s));
                  screenshot(*window, "silent");
                }),
            0);
  ::close(silent);
}

// A load cut short by another, the application's or the page's, is no failure: the other goes on.
TEST_F(AppGui, ALoadThatAnotherTakesOverFromIsNotTakenForAFailure) {
  const int silent = silent_listener();
  ASSERT_GE(silent, 0);
  const std::string stalled = address_of(silent);
  web_app_ = stalled;
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::string document = service_.origin() + "/docs/d1";
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_NE(window, nullptr);
            // The application's: the stalled start, then the web app.
            ASSERT_TRUE(window->webview().navigate(service_.origin() + "/"));
            ASSERT_TRUE(wait_for_home(*window));
            // The page's: away to the stalled address, then, while that is still under way,
            // to a document.
            ASSERT_TRUE(evaluate(window->web_view(), "location.href = '" + stalled + "'; 1"));
            ASSERT_TRUE(gui_testing::iterate_until(
                [&] { return webkit_web_view_is_loading(window->web_view()); }, 10s));
            ASSERT_TRUE(evaluate(window->web_view(), "location.href = '" + document + "'; 1"));
            EXPECT_TRUE(gui_testing::iterate_until([&] { return window->url() == document; }, 30s));
            const char* title = webkit_web_view_get_title(window->web_view());
            EXPECT_NE(title ? std::string(title) : "", "Velmora · offline");
          }),
      0);
  ::close(silent);
}

// Whatever answers without a certificate this computer trusts for the service's name may not be
// the service: it is told so, and is sent nothing.
TEST_F(AppGui, AServiceWhoseCertificateIsNotTrustedIsToldAsNotVerified) {
  // The fake service's certificate is trusted for "localhost" only.
  web_app_ = "https://127.0.0.1:" + std::to_string(service_.port()) + "/";
  service_.clear_log();
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle& handle) {
                  platform::gtk::WebWindow* window = main_window(handle);
                  ASSERT_NE(window, nullptr);
                  ASSERT_TRUE(wait_for_title(*window, "Velmora · not verified"));
                  EXPECT_EQ(
                      evaluate(window->web_view(), "document.querySelector('h1').textContent"),
                      "Velmora's identity couldn't be verified");
                  screenshot(*window, "not-verified");
                }),
            0);
  const nlohmann::json log = service_.log();
  ASSERT_TRUE(log.is_array()) << log;
  for (const auto& request : log) EXPECT_NE(request.value("path", ""), "/") << request;
}

// A logout ends the program with SIGTERM: it quits as from the tray, and the window's place, saved
// as it changed, is kept.
TEST_F(AppGui, TheWindowsPlaceIsSavedAsItMovesAndALogoutSignalQuitsCleanly) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::filesystem::path file = folder() / "data" / "window-state.json";
  auto saved_position = [&]() -> std::optional<platform::Position> {
    const platform::WindowStates states = platform::load_window_states(file);
    if (!states.contains("main")) return std::nullopt;
    return states.at("main").position;
  };
  auto move = [](platform::gtk::WebWindow& window, platform::Position to) {
    ASSERT_TRUE(window.set_position(to));
    ASSERT_TRUE(gui_testing::iterate_until([&] { return window.position() == to; }, 10s));
  };
  const int status = gui_testing::run_with_deadline(
      *app, [&](platform::AppHandle& handle, const platform::RunEvent& event) {
        on_run_event(handle, event);
        if (event.kind != platform::RunEvent::Kind::Ready) return;
        platform::gtk::WebWindow* window = main_window(handle);
        ASSERT_NE(window, nullptr);
        move(*window, {70, 90});
        EXPECT_TRUE(gui_testing::iterate_until(
            [&] {
              return saved_position() == platform::Position{70, 90};
            },
            10s));
        move(*window, {110, 130});
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(saved_position(), (platform::Position{110, 130}));
}

TEST_F(AppGui, LinksThatLeaveTheServiceGoToTheSystem) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::string own_tab = service_.origin() + "/docs/tab";
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle& handle) {
                  platform::gtk::WebWindow* window = main_window(handle);
                  ASSERT_TRUE(wait_for_home(*window));
                  const std::string before = window->url();
                  evaluate(window->web_view(), R"(
                  const click = (href, target) => {
                    const a = document.createElement('a');
                    a.href = href;
                    if (target) a.target = target;
                    document.body.append(a);
                    a.click();
                  };
                  click('#top');
                  click('https://elsewhere.example/x');
                  click(')" + own_tab + R"(', '_blank');
                  String(window.open('https://other.example/y') === null))");
                  EXPECT_TRUE(
                      gui_testing::iterate_until([&] { return opener_->log().size() >= 3; }, 10s));
                  gui_testing::iterate_until([] { return false; }, 300ms);  // nothing more arrives
                  EXPECT_EQ(window->url(), before + "#top");
                }),
            0);
  EXPECT_THAT(opener_->log(),
              ::testing::ElementsAre("open_url https://elsewhere.example/x", "open_url " + own_tab,
                                     "open_url https://other.example/y"));
}

// The sign-in answer reaches the main window as the service's redirect to velmora://oauth: the
// navigation hook hands it to Drive, which connects the workspace and brings the page back.
TEST_F(AppGui, ConnectingDriveFromTheWebAppListsTheWorkspaceAndFillsItsFolder) {
  service_.control("POST", "/_fake/config", {{"authorize", "auto"}});
  service_.control("POST", "/_fake/nodes", {{"name", "welcome.txt"}, {"content", "hello"}});
  auto app = build({"velmora"}, nullptr);
  ASSERT_TRUE(app);
  std::optional<std::string> listed;
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            evaluate(window->web_view(), "document.getElementById('connect').click(); 'clicked'");
            EXPECT_TRUE(gui_testing::iterate_until(
                [&] { return window->url() == service_.origin() + "/?drive=connected"; }, 30s));
            EXPECT_TRUE(gui_testing::iterate_until(
                [&] {
                  listed = evaluate(window->web_view(),
                                    "document.getElementById('workspaces').textContent");
                  return listed == service_.origin();
                },
                30s));
            screenshot(*window, "drive-connected");
            // The runner brings the Drive down into the workspace's folder.
            const std::filesystem::path file =
                drive_runner::folder_for(drive_runner::top_folder(), service_.origin()) /
                "My drive" / "welcome.txt";
            EXPECT_TRUE(gui_testing::iterate_until([&] { return read_text(file) == "hello"; }, 30s))
                << file;
          }),
      0);
  EXPECT_EQ(listed, service_.origin());
}

// The service's sign-in page offers Allow as a link to velmora://oauth; the user's click on it goes
// to the navigation hook as the answer, not to the system's link opener.
TEST_F(AppGui, AllowOnTheServicesSignInPageConnectsDrive) {
  auto app = build({"velmora"}, nullptr);
  ASSERT_TRUE(app);
  std::optional<std::string> listed;
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle& handle) {
                  platform::gtk::WebWindow* window = main_window(handle);
                  ASSERT_TRUE(wait_for_home(*window));
                  evaluate(window->web_view(),
                           "document.getElementById('connect').click(); 'clicked'");
                  ASSERT_TRUE(gui_testing::iterate_until(
                      [&] {
                        const char* title = webkit_web_view_get_title(window->web_view());
                        return title && std::string(title) == "Velmora sign-in" &&
                               !webkit_web_view_is_loading(window->web_view());
                      },
                      30s));
                  click_element(*window, "allow");
                  EXPECT_TRUE(gui_testing::iterate_until(
                      [&] {
                        listed = evaluate(window->web_view(),
                                          "document.getElementById('workspaces').textContent");
                        return listed == service_.origin();
                      },
                      30s));
                  EXPECT_EQ(window->url(), service_.origin() + "/?drive=connected");
                }),
            0);
  EXPECT_EQ(listed, service_.origin());
  EXPECT_THAT(opener_->log(), ::testing::IsEmpty());
}

// The menu of the Drive tray icon. None when there is none.
GtkMenu* drive_tray_menu() { return menu_holding("Open Velmora"); }

// With a workspace listed and a tray host running, the application's Drive icon carries its menu;
// popped up, the menu is kept as a picture of the screen in the build folder's screenshots/.
TEST_F(AppGui, TheDriveTrayMenuShowsItsItemsOnScreen) {
  gui_testing::Process host = gui_testing::start_tray_host();
  tray_ = platform::gtk::make_tray(gui_testing::session_folder() / "icons");
  auto app = build({"velmora", "--hidden"}, nullptr);
  ASSERT_TRUE(app);
  const std::filesystem::path settings = data_dir(app->handle());
  ASSERT_TRUE(drive::save(settings, {{{service_.origin(), std::nullopt}}}));
  // Written beside its place first and then moved there, so the picture in place is always whole.
  const std::filesystem::path shot = std::filesystem::path(VELMORA_SCREENSHOTS) / "tray-menu.png";
  const std::filesystem::path written = shot.string() + "." + std::to_string(getpid());
  std::vector<std::string> labels;
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle&) {
                  ASSERT_TRUE(tray_->exists("drive"));
                  // trayer takes the tray selection a moment after its window appears.
                  ASSERT_TRUE(gui_testing::iterate_until(
                      [&] { return tray_->host_available().has_value(); }, 10s));
                  GtkMenu* menu = nullptr;
                  ASSERT_TRUE(gui_testing::iterate_until(
                      [&] { return (menu = drive_tray_menu()) != nullptr; }, 10s));
                  labels = menu_labels(menu);
                  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(menu));
                  // Shown once the menu's own window is on screen and has drawn more than a
                  // background.
                  const auto shown = [&] {
                    GdkWindow* window = gtk_widget_get_window(toplevel);
                    if (window == nullptr || !gdk_window_is_viewable(window)) return false;
                    GdkRectangle area{};
                    gdk_window_get_frame_extents(window, &area);
                    GdkPixbuf* seen = capture_screen(area);
                    const bool drawn = seen != nullptr && colours(seen, 8) >= 8;
                    if (seen != nullptr) g_object_unref(seen);
                    return drawn;
                  };
                  // A click on the icon, as a user would, opens its menu. The host may still be
                  // settling the icon's place when the first click lands, so a click that opens
                  // nothing is made again.
                  bool opened = false;
                  for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
                    std::optional<GdkRectangle> icon;
                    ASSERT_TRUE(gui_testing::iterate_until(
                        [&] { return (icon = embedded_tray_icon()).has_value(); }, 10s));
                    const std::string click =
                        "xdotool mousemove " + std::to_string(icon->x + icon->width / 2) + " " +
                        std::to_string(icon->y + icon->height / 2) + " click 1";
                    ASSERT_EQ(std::system(click.c_str()), 0);
                    opened = gui_testing::iterate_until(shown, 3s);
                  }
                  ASSERT_TRUE(opened);
                  GdkPixbuf* screen = capture_screen();
                  ASSERT_NE(screen, nullptr);
                  std::filesystem::create_directories(shot.parent_path());
                  EXPECT_TRUE(gdk_pixbuf_save(screen, written.c_str(), "png", nullptr, nullptr));
                  g_object_unref(screen);
                  gtk_menu_popdown(menu);
                }),
            0);
  std::filesystem::remove(settings / "drive.json");  // later tests start with no workspace
  EXPECT_THAT(labels, ::testing::ElementsAre("Open the Velmora folder", "Open Velmora", "Quit"));
  // The kept picture is the screen with the menu on it, not an empty frame.
  GdkPixbuf* kept = gdk_pixbuf_new_from_file(written.c_str(), nullptr);
  ASSERT_NE(kept, nullptr) << written;
  EXPECT_GE(colours(kept, 8), 8u);
  g_object_unref(kept);
  std::filesystem::rename(written, shot);
}

// A later start of the program: hands its arguments over to the running one and ends.
int later_start(const std::vector<std::string>& args) {
  platform::Builder builder;
  builder.identifier("org.velmora.desktop")
      .plugin(std::make_unique<platform::SingleInstance>(nullptr));
  std::vector<std::string> copy(args);
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  auto app = platform::gtk::App::build(std::move(builder), int(argv.size()), argv.data());
  if (!app || !(*app)->is_later_start()) return 3;
  return (*app)->run();
}
const bool registered = gui_testing::add_child_mode("velmora-later-start", later_start);

TEST_F(AppGui, ALaterStartWithAnOpenLinkBringsTheHiddenWindowForwardOnIt) {
  auto app = build({"velmora", "--hidden"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::string page = service_.origin() + "/users/log-in/welcome";
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            EXPECT_FALSE(*window->is_visible());
            auto child = gui_testing::start_child(
                "velmora-later-start", {"velmora://open?url=" + base::path_segment(page)},
                gui_testing::session_folder());
            EXPECT_TRUE(gui_testing::iterate_until(
                [&] { return window->url() == page && *window->is_visible(); }, 30s));
            screenshot(*window, "open-link");
            EXPECT_TRUE(gui_testing::iterate_until([&] { return child.poll().has_value(); }, 20s));
          }),
      0);
  (void)registered;
}

TEST_F(AppGui, ALaterStartWithALinkFileOpensItsDocument) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  const std::string document = service_.origin() + "/docs/d1";
  const std::filesystem::path there = gui_testing::session_folder() / "My drive";
  std::filesystem::create_directories(there);
  std::ofstream(there / "Plan.velmoradoc")
      << nlohmann::json{{"app", "velmora"}, {"id", "d1"}, {"kind", "doc"}, {"url", document}}.dump()
      << "\n";
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            auto child =
                gui_testing::start_child("velmora-later-start", {"Plan.velmoradoc"}, there);
            EXPECT_TRUE(gui_testing::iterate_until([&] { return window->url() == document; }, 30s));
            screenshot(*window, "link-file");
            EXPECT_TRUE(gui_testing::iterate_until([&] { return child.poll().has_value(); }, 20s));
          }),
      0);
}

TEST_F(AppGui, ClosingWhileAWorkspaceIsListedHidesTheWindow) {
  auto workspaces = std::make_shared<std::size_t>(1);
  auto app = build({"velmora"}, workspaces);
  ASSERT_TRUE(app);
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            ASSERT_TRUE(window->close());
            EXPECT_TRUE(gui_testing::iterate_until([&] { return !*window->is_visible(); }, 10s));
            EXPECT_EQ(handle.window("main").get(), window);  // still there, in the background
          }),
      0);
}

// Stock GNOME has no tray host: a window closed to the background would leave the program running
// with nothing on screen. The notification that says so brings the window back with a click.
TEST_F(AppGui, WithoutATrayHostClosingToTheBackgroundTellsHowToComeBack) {
  gui_testing::Process server = gui_testing::start_notification_server();
  notifier_ = platform::gtk::make_notifier("Velmora");
  tray_ = platform::gtk::make_tray(gui_testing::session_folder() / "icons");
  auto app = build({"velmora"}, std::make_shared<std::size_t>(1));
  ASSERT_TRUE(app);
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            ASSERT_FALSE(tray_->host_available());
            ASSERT_TRUE(window->close());
            ASSERT_TRUE(gui_testing::iterate_until([&] { return !*window->is_visible(); }, 10s));
            ASSERT_TRUE(gui_testing::iterate_until(
                [&] { return gui_testing::command_output("dunstctl count displayed") == "1\n"; },
                10s));
            // The user clicks the notification.
            ASSERT_EQ(std::system("dunstctl action 0"), 0);
            EXPECT_TRUE(gui_testing::iterate_until([&] { return *window->is_visible(); }, 10s));
            screenshot(*window, "back-from-the-background");
          }),
      0);
}

// The arguments after the program on the Exec line of the desktop entry's action `action`.
std::vector<std::string> action_arguments(const std::filesystem::path& entry,
                                          const std::string& action) {
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> arguments;
  gchar* exec = nullptr;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr))
    exec = g_key_file_get_string(file, ("Desktop Action " + action).c_str(), "Exec", nullptr);
  gchar** argv = nullptr;
  if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
    for (gchar** each = argv; *each != nullptr; ++each) arguments.emplace_back(*each);
    g_strfreev(argv);
  }
  g_free(exec);
  g_key_file_free(file);
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

// Once the closing notice is gone, the desktop entry's actions, which a dock or launcher offers,
// still reach the program hidden in the background.
TEST_F(AppGui, WithoutATrayHostTheDesktopEntrysActionsOpenTheWindowAndQuit) {
  tray_ = platform::gtk::make_tray(gui_testing::session_folder() / "icons");
  auto app = build({"velmora"}, std::make_shared<std::size_t>(1));
  ASSERT_TRUE(app);
  const std::filesystem::path entry = folder() / "applications" / "org.velmora.desktop.desktop";
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(wait_for_home(*window));
            ASSERT_FALSE(tray_->host_available());
            auto action = [&](const std::string& name) {
              return gui_testing::start_child("velmora-later-start", action_arguments(entry, name),
                                              gui_testing::session_folder());
            };
            ASSERT_TRUE(window->close());
            ASSERT_TRUE(gui_testing::iterate_until([&] { return !*window->is_visible(); }, 10s));
            auto open = action("open");
            EXPECT_TRUE(gui_testing::iterate_until([&] { return *window->is_visible(); }, 30s));
            EXPECT_TRUE(gui_testing::iterate_until([&] { return open.poll().has_value(); }, 20s));
            ASSERT_TRUE(window->close());
            ASSERT_TRUE(gui_testing::iterate_until([&] { return !*window->is_visible(); }, 10s));
            auto quit = action("quit");
            EXPECT_TRUE(
                gui_testing::iterate_until([&] { return handle.window("main") == nullptr; }, 30s));
            EXPECT_TRUE(gui_testing::iterate_until([&] { return quit.poll().has_value(); }, 20s));
          }),
      0);
}

class UpdateGui : public AppGui {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program().parent_path());
    std::ofstream(program()) << "old program";
  }
  void offer(const std::string& artifact_served) {
    const std::string signed_artifact = "new program 0.2.0";
    nlohmann::json manifest = {{"version", "0.2.0"},
                               {"platforms",
                                {{platform::current_platform_key(),
                                  {{"url", service_.origin() + "/desktop/artifacts/velmora-0.2.0"},
                                   {"signature", signer_.sign(signed_artifact)}}}}}};
    service_.control("POST", "/_fake/update",
                     {{"manifest", manifest},
                      {"artifacts", {{"velmora-0.2.0", base::base64::encode(artifact_served)}}}});
  }
  // Runs the app until its first update attempt has ended.
  void run_until_checked() {
    auto app = build({"velmora", "--hidden"}, std::make_shared<std::size_t>(0));
    ASSERT_TRUE(app);
    EXPECT_EQ(run(*app,
                  [&](platform::AppHandle& handle) {
                    auto slot = handle.state<UpdateSlot>();
                    EXPECT_TRUE(gui_testing::iterate_until(
                        [&] { return slot->waiting() || *update_waits_ > 0; }, 30s));
                  }),
              0);
  }
};

TEST_F(UpdateGui, AnOfferedUpdateIsDownloadedVerifiedAndInstalledAtExit) {
  offer("new program 0.2.0");
  run_until_checked();
  EXPECT_EQ(*update_waits_, 0);
  EXPECT_EQ(read_text(program()), "new program 0.2.0");
}

TEST_F(UpdateGui, ATamperedUpdateIsNotInstalled) {
  offer("new program 0.2.0 with something else");
  run_until_checked();
  EXPECT_EQ(*update_waits_, 1);
  EXPECT_EQ(read_text(program()), "old program");
}

TEST_F(UpdateGui, ADownloadCutShortIsNotInstalled) {
  offer("new program 0.2.0");
  service_.fault({{"method", "GET"}, {"path", "/desktop/artifacts/*"}, {"truncate_body", true}});
  run_until_checked();
  EXPECT_EQ(*update_waits_, 1);
  EXPECT_EQ(read_text(program()), "old program");
}

}  // namespace
}  // namespace velmora
