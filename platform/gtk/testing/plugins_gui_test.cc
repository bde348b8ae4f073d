// GUI tests of the plug-ins' system services against real desktop services: a tray host, a
// notification server and an unlocked keyring, each started in this test's own session.
#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/fatal.h"
#include "platform/gtk/app.h"
#include "platform/gtk/services.h"
#include "platform/gtk/testing/gui_session.h"
#include "platform/services/window_state.h"

namespace platform::gtk {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using gui_testing::command_output;

Image square(std::uint8_t red) {
  Image image;
  image.width = image.height = 16;
  for (int i = 0; i < 16 * 16; ++i) image.rgba.insert(image.rgba.end(), {red, 40, 200, 255});
  return image;
}

// Finds the dbusmenu id of the item labelled `label` in a GetLayout answer.
std::optional<int> item_id(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  std::optional<int> found;
  const char* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
  for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = item_id(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

// Calls a method of our own process's bus objects without blocking the main context that serves
// them, as a tray host would from its own process.
GVariant* call_ourselves(const char* path, const char* interface, const char* method,
                         GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Reply {
    GVariant* value = nullptr;
    bool done = false;
  } reply;
  g_dbus_connection_call(
      bus, g_dbus_connection_get_unique_name(bus), path, interface, method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Reply*>(data);
        out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        out->done = true;
      },
      &reply);
  EXPECT_TRUE(gui_testing::iterate_until([&] { return reply.done; }, 10s));
  g_object_unref(bus);
  return reply.value;
}

class PluginsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

// The host sends the click over the menu protocol; the handler must run on the main thread.
TEST_F(PluginsGuiTest, TrayMenuClickReachesTheHandlerOnTheMainThread) {
  gui_testing::Process host = gui_testing::start_tray_host();
  auto tray = make_tray(gui_testing::session_folder() / "icons");
  // trayer takes the tray selection a moment after its window appears.
  ASSERT_TRUE(gui_testing::iterate_until([&] { return tray->host_available().has_value(); }, 10s));

  std::vector<std::string> chosen;
  bool on_main = false;
  TrayIconOptions options;
  options.id = "drive";
  options.tooltip = "Velmora Drive";
  options.icon = square(200);
  options.menu = {
      {"drive-open", "Open the Velmora folder"}, {"drive-show", "Open Velmora"}, {"quit", "Quit"}};
  options.on_menu = [&](const std::string& item) {
    chosen.push_back(item);
    on_main = base::on_main_thread();
  };
  ASSERT_TRUE(tray->build(options));
  EXPECT_TRUE(tray->exists("drive"));
  EXPECT_EQ(tray->build(options).error(), "a tray icon drive exists");

  const char* menu_path = "/org/ayatana/NotificationItem/org_velmora_desktop_drive/Menu";
  GVariant* layout = nullptr;
  ASSERT_TRUE(gui_testing::iterate_until(
      [&] {
        layout = call_ourselves(menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        return layout != nullptr;
      },
      10s));
  GVariant* root = g_variant_get_child_value(layout, 1);
  const std::optional<int> quit = item_id(root, "Quit");
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_TRUE(quit);

  GVariant* answer =
      call_ourselves(menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", *quit, "clicked", g_variant_new_int32(0), 0u));
  if (answer != nullptr) g_variant_unref(answer);
  ASSERT_TRUE(gui_testing::iterate_until([&] { return !chosen.empty(); }, 10s));
  EXPECT_THAT(chosen, ::testing::ElementsAre("quit"));
  EXPECT_TRUE(on_main);
}

TEST_F(PluginsGuiTest, WithoutATrayHostTheIconIsBuiltAndTheLackReported) {
  auto tray = make_tray(gui_testing::session_folder() / "icons");
  EXPECT_EQ(tray->host_available().error(), "no tray host");
  TrayIconOptions options;
  options.id = "drive";
  options.tooltip = "Velmora Drive";
  options.menu = {{"quit", "Quit"}};
  EXPECT_TRUE(tray->build(options));
  gui_testing::iterate_until([] { return false; }, 200ms);  // let the indicator look for a host
}

TEST_F(PluginsGuiTest, NotificationArrivesAtTheServer) {
  gui_testing::Process server = gui_testing::start_notification_server();
  auto notifier = make_notifier("Velmora");
  ASSERT_TRUE(
      notifier->show({"Kept both versions", "Yours is now <a & b>.txt, next to theirs.", {}, {}}));
  // dunst lists a notification in its history once it is closed.
  ASSERT_TRUE(gui_testing::iterate_until(
      [] {
        return command_output("dunstctl close-all && dunstctl history")
                   .find("Kept both versions") != std::string::npos;
      },
      10s));
  EXPECT_THAT(command_output("dunstctl history"), HasSubstr("Yours is now"));
}

// Without the entry's name and icon, a desktop that groups notifications by application showed
// them under no application and without its icon.
TEST_F(PluginsGuiTest, NotificationsNameTheApplicationsEntryAndIcon) {
  gui_testing::Process server = gui_testing::start_notification_server();
  const std::filesystem::path log = gui_testing::session_folder() / "notify-calls.log";
  gui_testing::Process monitor = gui_testing::spawn(
      {"dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"},
      log);
  const auto logged = [&log] {
    std::ifstream file(log);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  // The monitor is listening once it has been told it lost its own name.
  ASSERT_TRUE(gui_testing::iterate_until(
      [&] { return logged().find("NameLost") != std::string::npos; }, 10s));
  ASSERT_TRUE(make_notifier("Velmora", "org.velmora.desktop")
                  ->show({"Kept both versions", "b.txt", {}, {}}));
  ASSERT_TRUE(
      gui_testing::iterate_until([&] { return logged().find("b.txt") != std::string::npos; }, 10s));
  const std::string call = logged().substr(logged().find("member=Notify"));
  EXPECT_THAT(call, HasSubstr("string \"org.velmora.desktop\"\n   string \"Kept both versions\""));
  EXPECT_THAT(call, testing::ContainsRegex(
                        "string \"desktop-entry\"\n *variant +string \"org.velmora.desktop\""));
}

TEST_F(PluginsGuiTest, SecretReadsBackFromTheUnlockedKeyring) {
  ASSERT_TRUE(gui_testing::unlock_keyring());
  auto store = make_secret_store("org.velmora.desktop.Test");
  const std::string service = "org.velmora.desktop.drive";
  const std::string account = "https://acme.velmora.example";
  EXPECT_EQ(store->read(service, account).value(), std::nullopt);
  ASSERT_TRUE(store->write(service, account, "refresh-token-1"));
  ASSERT_TRUE(store->write(service, account, "refresh-token-2"));  // replaces
  EXPECT_EQ(store->read(service, account).value(), std::optional<std::string>("refresh-token-2"));
  EXPECT_EQ(store->read(service, "https://other.velmora.example").value(), std::nullopt);
  ASSERT_TRUE(store->remove(service, account));
  EXPECT_EQ(store->read(service, account).value(), std::nullopt);
  EXPECT_TRUE(store->remove(service, account));  // nothing left: still fine
}

// Reads on a thread of its own and gives up after 20 seconds: a read that asks the keyring to
// unlock waits on a prompt that nobody here answers.
std::optional<Status<std::optional<std::string>>> read_within(std::shared_ptr<SecretStore> store,
                                                              std::string service,
                                                              std::string account) {
  struct Shared {
    std::atomic<bool> done = false;
    std::optional<Status<std::optional<std::string>>> read;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([=] {
    shared->read = store->read(service, account);
    shared->done = true;
  }).detach();
  if (!gui_testing::iterate_until([&] { return shared->done.load(); }, 20s)) return std::nullopt;
  return shared->read;
}

// A locked keyring, as it is after a login that did not unlock it, hides every secret; reading one
// then is a failure to retry, never "nothing stored", which would sign the workspace out.
TEST_F(PluginsGuiTest, ALockedKeyringReadsAsAFailure) {
  ASSERT_TRUE(gui_testing::unlock_keyring());
  std::shared_ptr<SecretStore> store = make_secret_store("org.velmora.desktop.Test");
  const std::string service = "org.velmora.desktop.drive";
  ASSERT_TRUE(store->write(service, "https://acme.velmora.example", "refresh-token-1"));
  ASSERT_EQ(std::system("timeout 20 gdbus call --session --dest org.freedesktop.secrets"
                        " --object-path /org/freedesktop/secrets"
                        " --method org.freedesktop.Secret.Service.Lock"
                        " \"['/org/freedesktop/secrets/collection/login']\" >/dev/null"),
            0);
  for (const char* account : {"https://acme.velmora.example", "https://other.velmora.example"}) {
    const auto read = read_within(store, service, account);
    ASSERT_TRUE(read) << account << ": the read waited on an unlock prompt";
    EXPECT_FALSE(*read) << account << " read as "
                        << (*read && **read ? "a secret" : "nothing stored");
  }
}

// Builds an app from `builder` whose set-up creates window "main" with `config` and then calls
// `then` with the app and the window; runs its loop until it exits, or ends it with 124 after 60
// seconds.
int run_app(Builder builder, WindowConfig config,
            std::function<void(AppHandle, std::shared_ptr<Window>)> then) {
  static int runs = 0;
  builder
      .identifier("org.velmora.guitest.plugins" + std::to_string(::getpid()) + "x" +
                  std::to_string(++runs))
      .data_folder(gui_testing::session_folder() / "data")
      .setup([&](AppHandle& app) -> Status<> {
        config.label = "main";
        then(app, VM_TRY(app.create_window(config)));
        return {};
      });
  auto app = gui_testing::build_app(std::move(builder));
  EXPECT_TRUE(app) << app.error();
  if (!app) return -1;
  return gui_testing::run_with_deadline(**app);
}

// Calls `step` on the main loop every 20 ms until it answers true.
void every_tick(std::function<bool()> step) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new std::function<bool()>(std::move(step)),
      [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// Records the addresses it is asked to open, from the main thread.
class RecordingOpener final : public Opener {
 public:
  Status<> open_url(std::string_view url) override {
    urls.emplace_back(url);
    return {};
  }
  Status<> open_path(const std::filesystem::path& path) override {
    urls.push_back(path.string());
    return {};
  }
  std::vector<std::string> urls;
};

// The click rule in a real page: only new-tab clicks on web, mail and phone links that the page has
// not handled go to the default handler, and plain clicks stay with the page.
TEST(OpenerClickRuleGui, NewTabClicksGoToTheDefaultHandler) {
  const std::string page = R"(<!doctype html><html><body>
<a id="plain" href="#x">plain</a>
<a id="handled" href="https://example.org/handled" target="_blank">handled</a>
<a id="file" href="file:///etc/hosts" target="_blank">file</a>
<a id="alt" href="https://example.org/alt" target="_blank">alt</a>
<a id="blank" href="https://example.org/blank" target="_blank"><span id="inner">blank</span></a>
<a id="ctrl" href="mailto:someone@example.org">ctrl</a>
<script>
// After the rule (registered first, at document start): no click leaves the page or opens a window.
window.addEventListener('click', (e) => e.preventDefault());
document.getElementById('handled').addEventListener('click', (e) => e.preventDefault());
const click = (id, init) => document.getElementById(id).dispatchEvent(
    new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, init)));
window.addEventListener('load', () => {
  click('plain', {});
  click('handled', {});
  click('file', {});
  click('alt', {altKey: true});
  click('inner', {});
  click('ctrl', {ctrlKey: true});
});
</script></body></html>)";
  auto opener = std::make_shared<RecordingOpener>();
  Builder builder;
  add_opener(builder, opener, [](std::string_view url) {
    return url.starts_with("https://") || url.starts_with("mailto:");
  });
  builder.admission([](const PageCall&) -> std::optional<std::string> { return std::nullopt; })
      .pages([page](std::string_view path) -> std::optional<LocalPage> {
        if (path != "/index.html") return std::nullopt;
        return LocalPage{page, "text/html"};
      });
  // Ends once both expected opens have arrived; an unexpected one would have come before them.
  EXPECT_EQ(run_app(std::move(builder), WindowConfig{},
                    [&](AppHandle app, std::shared_ptr<Window>) {
                      every_tick([app, &opener] {
                        if (opener->urls.size() < 2) return false;
                        app.exit(0);
                        return true;
                      });
                    }),
            0);
  EXPECT_THAT(opener->urls,
              ::testing::ElementsAre("https://example.org/blank", "mailto:someone@example.org"));
}

Builder window_state_builder() {
  Builder builder;
  builder.plugin(std::make_unique<WindowStatePlugin>());
  return builder;
}

TEST(WindowStateGui, GeometryOfAClosedWindowIsRestoredButNotItsVisibility) {
  WindowConfig config;
  config.inner_size = {800, 600};
  EXPECT_EQ(run_app(window_state_builder(), config,
                    [](AppHandle, std::shared_ptr<Window> window) {
                      (void)window->set_inner_size({900, 700});
                      (void)window->set_position({30, 40});
                      // Closed once the window has taken its new size (the toolkit
                      // applies it when the display server confirms it).
                      every_tick([window] {
                        if (window->inner_size().value_or(Size{}) != Size{900, 700}) return false;
                        (void)window->close();
                        return true;
                      });
                    }),
            0);
  const WindowStates saved =
      load_window_states(gui_testing::session_folder() / "data" / kWindowStateFile);
  ASSERT_TRUE(saved.contains("main"));
  EXPECT_EQ(saved.at("main").size, (Size{900, 700}));

  config.visible = false;
  Size restored;
  bool visible = true;
  EXPECT_EQ(run_app(window_state_builder(), config,
                    [&](AppHandle app, std::shared_ptr<Window> window) {
                      restored = window->inner_size().value_or(Size{});
                      visible = window->is_visible().value_or(true);
                      app.exit(0);
                    }),
            0);
  EXPECT_EQ(restored, (Size{900, 700}));
  EXPECT_FALSE(visible);
}

}  // namespace
}  // namespace platform::gtk
