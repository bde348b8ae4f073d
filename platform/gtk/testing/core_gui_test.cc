// The GTK backend against a real WebKit: pages over TLS from loopback, the page bridge and its
// grant check, the navigation and new-window hooks, hidden windows, single instance and rendering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fatal.h"

#include "platform/core/bridge.h"
#include "platform/gtk/app.h"
#include "platform/gtk/testing/gui_session.h"
#include "platform/gtk/window.h"
#include "platform/services/notifier.h"
#include "platform/services/paths.h"

// From gdk/gdkx.h, whose X11 headers define a macro named Status.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace platform::gtk {
namespace {

using gui_testing::html_answer;
using gui_testing::TlsServer;

std::string next_identifier() {
  static std::atomic<int> counter = 0;
  return "org.velmora.guitest.t" + std::to_string(::getpid()) + "x" + std::to_string(++counter);
}

using gui_testing::run_with_deadline;

// Builds `builder` as a first start and runs its loop until exit or the deadline; -1 if it cannot
// be built.
int build_and_run(Builder builder) {
  auto app = gui_testing::build_app(std::move(builder));
  EXPECT_TRUE(app) << app.error();
  return app ? run_with_deadline(**app) : -1;
}

// drive_status for window "main" from the application's own pages and from https://localhost at
// the test server's port; nothing else.
std::shared_ptr<const CommandAuthority> small_authority(int port) {
  CommandGrant local{std::nullopt, {*LabelPattern::parse("main")}, {}, std::nullopt};
  CommandGrant remote{*RemoteOriginPattern::parse("https://localhost:" + std::to_string(port)),
                      {*LabelPattern::parse("main")},
                      {},
                      std::nullopt};
  CommandGrantTable table;
  table.allowed_commands["drive_status"] = {local, remote};
  return std::make_shared<const CommandAuthority>(Manifests{}, std::move(table));
}

// A page that calls drive_status itself and from an iframe of `frame_url`, and writes what it got
// into its title as JSON: {"own": ..., "frame": ...}.
std::string calling_page(const std::string& frame_url) {
  return html_answer(R"(<!doctype html><html><body><script>
const results = {};
const done = (key, value) => { results[key] = value; document.title = JSON.stringify(results); };
window.__TESSEL__.invoke('drive_status', {n: 1})
    .then((v) => done('own', v), (e) => done('own', 'refused: ' + e));
window.addEventListener('message', (e) => done('frame', e.data));
</script>)" + (frame_url.empty() ? std::string() : "<iframe src=\"" + frame_url + "\"></iframe>") +
                     "</body></html>");
}

std::string frame_page() {
  return html_answer(R"(<!doctype html><html><body><script>
window.__TESSEL__.invoke('drive_status', {})
    .then((v) => parent.postMessage('answered', '*'),
          (e) => parent.postMessage('refused: ' + e, '*'));
</script></body></html>)");
}

class CoreGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = TlsServer::start({
        {"app.html", calling_page("")},
        {"frame.html", frame_page()},
        {"redirect.html", "HTTP/1.0 302 Found\r\nLocation: velmora://oauth?code=c1&state=s1\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n"},
        {"cookie-set.html",
         html_answer("<!doctype html><script>document.cookie = 'kept=yes; max-age=3600; "
                     "secure; samesite=strict'; document.title = 'set';</script>")},
        {"cookie-get.html",
         html_answer("<!doctype html><script>document.title = 'cookies: ' + document.cookie;"
                     "</script>")},
        {"red.html", html_answer("<!doctype html><html><head><title>red</title></head>"
                                 "<body style=\"background:#c00000\"></body></html>")},
    });
    ASSERT_TRUE(started);
    server_.emplace(std::move(*started));
    server_->put("framed.html", calling_page(url("127.0.0.1", "frame.html")));
  }

  // Builds an app whose set-up step creates window "main" with `config` (url relative to the test
  // server on host localhost), then calls `then`. Runs the loop until exit or 60 seconds.
  int run(WindowConfig config, std::function<void(App&, WebWindow&)> then,
          Builder builder = Builder()) {
    builder.identifier(next_identifier())
        .data_folder(gui_testing::session_folder() / "data")
        .admission(admission_of(small_authority(server_->port())))
        .invoke_handler([](AppHandle&, const PageCall& call) -> Answer {
          return nlohmann::json{{"status", "ok"}, {"args", nlohmann::json::parse(call.args_json)}};
        });
    App* app_ptr = nullptr;
    builder.setup([&](AppHandle& handle) -> Status<> {
      config.label = "main";
      auto window = VM_TRY(handle.create_window(config));
      then(*app_ptr, static_cast<WebWindow&>(*window));
      return {};
    });
    auto app = gui_testing::build_app(std::move(builder));
    EXPECT_TRUE(app) << app.error();
    if (!app) return -1;
    app_ptr = app->get();
    for (const char* host : {"localhost", "127.0.0.1"}) {
      EXPECT_TRUE((*app)->allow_tls_certificate(server_->certificate_pem(), host));
    }
    return run_with_deadline(**app);
  }

  // Calls `check` each time the page's title changes; exits with 0 once it answers true.
  static void on_title(App& app, WebWindow& window, std::function<bool(const std::string&)> check) {
    struct Watch {
      AppHandle app;
      std::function<bool(const std::string&)> check;
    };
    auto* watch = new Watch{app.handle(), std::move(check)};
    g_signal_connect_data(
        window.web_view(), "notify::title",
        G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
          auto* seen = static_cast<Watch*>(data);
          const char* title = webkit_web_view_get_title(view);
          if (title && seen->check(title)) seen->app.exit(0);
        }),
        watch, [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); },
        GConnectFlags(0));
  }

  std::string url(const std::string& host, const std::string& path) const {
    return server_->url(host, path);
  }

  std::optional<TlsServer> server_;
};

TEST_F(CoreGuiTest, AdmittedPageIsAnsweredForeignPageAndForeignFrameAreRefused) {
  nlohmann::json admitted;
  WindowConfig config;
  config.url = url("localhost", "framed.html");
  EXPECT_EQ(run(config,
                [&](App& app, WebWindow& window) {
                  on_title(app, window, [&](const std::string& title) {
                    admitted = nlohmann::json::parse(title, nullptr, false);
                    return admitted.contains("own") && admitted.contains("frame");
                  });
                }),
            0);
  EXPECT_EQ(admitted["own"], (nlohmann::json{{"status", "ok"}, {"args", {{"n", 1}}}}));
  EXPECT_EQ(admitted["frame"], "refused: Command drive_status not allowed by ACL");

  nlohmann::json foreign;
  config.url = url("127.0.0.1", "app.html");
  EXPECT_EQ(run(config,
                [&](App& app, WebWindow& window) {
                  on_title(app, window, [&](const std::string& title) {
                    foreign = nlohmann::json::parse(title, nullptr, false);
                    return foreign.contains("own");
                  });
                }),
            0);
  EXPECT_EQ(foreign["own"], "refused: Command drive_status not allowed by ACL");
}

TEST_F(CoreGuiTest, ServerRedirectToTheAppSchemeReachesTheNavigationHookAndIsRefused) {
  std::vector<std::string> asked;
  WindowConfig config;
  config.url = url("localhost", "redirect.html");
  std::optional<AppHandle> kept;
  config.on_navigation = [&](const base::Url& address) {
    asked.push_back(address.href());
    if (address.scheme() != "velmora") return true;
    if (kept) kept->exit(0);
    return false;
  };
  EXPECT_EQ(run(config, [&](App& app, WebWindow&) { kept = app.handle(); }), 0);
  EXPECT_THAT(asked, testing::ElementsAre(url("localhost", "redirect.html"),
                                          "velmora://oauth?code=c1&state=s1"));
}

// A foreign frame of an admitted page once started mail, a call and a sign-in answer with no click.
// Navigations to schemes the view cannot load reach the hook (and the system) only from the top
// frame on a server redirect or a gesture: the frames' and the top frame's own scripted ones never.
TEST_F(CoreGuiTest, OnlyTheTopFramesRedirectOrGestureLeavesForTheSystem) {
  const char* const frame_targets[] = {"mailto:frame@example.org", "tel:+100",
                                       "velmora://oauth?code=frame&state=s"};
  std::string frames;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "out" + std::to_string(i) + ".html";
    server_->put(
        name,
        html_answer(std::string("<!doctype html><script>location.href = '") + frame_targets[i] +
                    "'; setTimeout(() => parent.postMessage('tried', '*'));</script>"));
    frames += "<iframe src=\"" + url("127.0.0.1", name) + "\"></iframe>";
  }
  server_->put("redirect-mail.html", "HTTP/1.0 302 Found\r\nLocation: mailto:top@example.org\r\n"
                                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
  server_->put("frames.html", html_answer(R"(<!doctype html><script>
let tried = 0;
window.addEventListener('message', () => {
  if (++tried !== 3) return;
  location.href = 'tel:+200';
  setTimeout(() => location.href = 'redirect-mail.html', 100);
});
</script>)" + frames));
  std::vector<std::string> asked;
  std::optional<AppHandle> kept;
  WindowConfig config;
  config.url = url("localhost", "frames.html");
  config.on_navigation = [&](const base::Url& address) {
    asked.push_back(address.href());
    if (address.href() != "mailto:top@example.org") return true;
    kept->exit(0);
    return false;
  };
  EXPECT_EQ(run(config, [&](App& app, WebWindow&) { kept = app.handle(); }), 0);
  for (const char* target : frame_targets)
    EXPECT_THAT(asked, testing::Not(testing::Contains(target)));
  EXPECT_THAT(asked, testing::Not(testing::Contains("tel:+200")));
}

// Clicks the primary button at (x, y) of the window through the X server, as the user would.
void click_at(WebWindow& window, int x, int y) {
  const auto id = gdk_x11_window_get_xid(gtk_widget_get_window(window.gtk_window()));
  const std::string command = "xdotool mousemove --sync --window " + std::to_string(id) + " " +
                              std::to_string(x) + " " + std::to_string(y) + " click 1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(CoreGuiTest, AClickOnAMailLinkLeavesForTheSystemOnlyInTheTopFrame) {
  server_->put("frame-click.html", html_answer(R"(<!doctype html><body style="margin:0">
<a href="mailto:frame-click@example.org" style="display:block;width:200px;height:200px">mail</a>
<script>document.addEventListener('click', () => setTimeout(() => parent.postMessage('clicked', '*')));</script>)"));
  server_->put(
      "click.html",
      html_answer(
          R"(<!doctype html><body style="margin:0">
<a href="mailto:top-click@example.org" style="position:fixed;left:0;top:0;width:200px;height:200px;display:block">mail</a>
<iframe src=")" +
          url("127.0.0.1", "frame-click.html") +
          R"(" style="position:fixed;left:300px;top:0;width:200px;height:200px;border:0"></iframe>
<script>
window.addEventListener('load', () => document.title = 'ready');
window.addEventListener('message', () => document.title = 'frame clicked');
</script>)"));
  std::vector<std::string> asked;
  std::optional<AppHandle> kept;
  WindowConfig config;
  config.url = url("localhost", "click.html");
  config.on_navigation = [&](const base::Url& address) {
    asked.push_back(address.href());
    if (address.href() != "mailto:top-click@example.org") return true;
    kept->exit(0);
    return false;  // nothing is launched: a handler looked up now would stay cached for later tests
  };
  EXPECT_EQ(run(config,
                [&](App& app, WebWindow& window) {
                  kept = app.handle();
                  on_title(app, window, [&window](const std::string& title) {
                    if (title == "ready") click_at(window, 400, 100);
                    if (title == "frame clicked") click_at(window, 100, 100);
                    return false;
                  });
                }),
            0);
  EXPECT_THAT(asked, testing::Contains("mailto:top-click@example.org"));
  EXPECT_THAT(asked, testing::Not(testing::Contains("mailto:frame-click@example.org")));
}

// A whole HTTP answer that the browser is to save as `name`.
std::string attachment(const std::string& name, const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
         "filename=\"" +
         name + "\"\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class CallbackNotifier final : public Notifier {
 public:
  explicit CallbackNotifier(std::function<void(const Notification&)> shown)
      : shown_(std::move(shown)) {}
  Status<> show(const Notification& notification) override {
    shown_(notification);
    return {};
  }

 private:
  std::function<void(const Notification&)> shown_;
};

// A foreign frame's attachment was once saved silently into the home folder as "evil.desktop".
// Downloads go to the download folder under a name that replaces nothing and are announced; a
// frame of another origin cannot start one without the user's gesture.
TEST_F(CoreGuiTest, DownloadsGoToTheDownloadFolderAndForeignFramesStartNone) {
  server_->put("evil.txt", attachment("evil.desktop", "[Desktop Entry]\nExec=evil\n"));
  server_->put("report.txt", attachment("report.txt", "new report"));
  server_->put("evil-click.html", html_answer(R"(<!doctype html><script>
const link = document.createElement('a');
link.href = URL.createObjectURL(new Blob(['[Desktop Entry]'], {type: 'text/plain'}));
link.download = 'evil.desktop';
document.documentElement.appendChild(link);
link.click();
</script>)"));
  server_->put("download.html", html_answer(R"(<!doctype html>
<iframe src=")" + url("127.0.0.1", "evil.txt") +
                                            R"("></iframe>
<iframe src=")" + url("127.0.0.1", "evil-click.html") +
                                            R"("></iframe>
<script>setTimeout(() => location.href = 'report.txt', 300);</script>)"));
  const std::filesystem::path home = std::getenv("HOME");
  std::filesystem::create_directories(home / "Downloads");
  ASSERT_TRUE(write_file_atomically(home / "Downloads" / "report.txt", "old", 0644));

  std::vector<std::string> shown;
  std::optional<AppHandle> kept;
  Builder builder;
  builder.manage<Notifier>(std::make_shared<CallbackNotifier>([&](const Notification& note) {
    shown.push_back(note.title + ": " + note.body);
    kept->exit(0);
  }));
  WindowConfig config;
  config.url = url("localhost", "download.html");
  EXPECT_EQ(run(
                config, [&](App& app, WebWindow&) { kept = app.handle(); }, std::move(builder)),
            0);

  EXPECT_THAT(shown, testing::ElementsAre("Download complete: report (1).txt"));
  EXPECT_EQ(read_small_file(home / "Downloads" / "report.txt", 100).value(), "old");
  EXPECT_EQ(read_small_file(home / "Downloads" / "report (1).txt", 100).value(), "new report");
  std::error_code error;
  for (auto entry = std::filesystem::recursive_directory_iterator(
           home, std::filesystem::directory_options::skip_permission_denied, error);
       !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    EXPECT_NE(entry->path().filename(), "evil.desktop") << entry->path();
  }
}

// A foreign frame's window.open of mail and phone addresses, and its form aimed at the top, once
// reached the new-window hook, which hands such addresses to the system, with no click. Requests
// for a new window reach the hook only from the top frame on the user's gesture.
TEST_F(CoreGuiTest, OnlyTheTopFramesGestureReachesTheNewWindowHook) {
  server_->put("frame-open.html", html_answer(R"(<!doctype html><body><script>
window.open('mailto:frame@example.org');
window.open('tel:+100', '_blank');
</script><form id="form" action="mailto:form@example.org" target="_top"></form><script>
document.getElementById('form').submit();
setTimeout(() => parent.postMessage('tried', '*'), 100);
</script>)"));
  server_->put("open.html", html_answer(R"(<!doctype html><body style="margin:0">
<button id="open" style="position:fixed;left:0;top:0;width:200px;height:200px">open</button>
<iframe src=")" + url("127.0.0.1", "frame-open.html") +
                                        R"(" style="position:fixed;left:300px;top:0"></iframe>
<script>
window.open('mailto:top-script@example.org');
document.getElementById('open').addEventListener('click', () => window.open('mailto:top-click@example.org'));
window.addEventListener('message', () => document.title = 'frame tried');
</script>)"));
  std::vector<std::string> requested;
  std::optional<AppHandle> kept;
  WindowConfig config;
  config.url = url("localhost", "open.html");
  config.on_new_window = [&](const NewWindowRequest& request) {
    requested.push_back(request.url);
    if (request.url == "mailto:top-click@example.org") kept->exit(0);
  };
  EXPECT_EQ(run(config,
                [&](App& app, WebWindow& window) {
                  kept = app.handle();
                  on_title(app, window, [&window](const std::string& title) {
                    if (title == "frame tried") click_at(window, 60, 140);
                    return false;
                  });
                }),
            0);
  EXPECT_THAT(requested, testing::ElementsAre("mailto:top-click@example.org"));
}

TEST_F(CoreGuiTest, HiddenWindowStillLoadsItsPage) {
  bool visible = true;
  WindowConfig config;
  config.url = url("localhost", "red.html");
  config.visible = false;
  EXPECT_EQ(run(config,
                [&](App& app, WebWindow& window) {
                  on_title(app, window, [&](const std::string& title) {
                    visible = *window.is_visible();
                    return title == "red";
                  });
                }),
            0);
  EXPECT_FALSE(visible);
}

// Cookies live in the data folder and outlast the app.
TEST_F(CoreGuiTest, CookiesPersistInTheDataFolder) {
  WindowConfig config;
  config.url = url("localhost", "cookie-set.html");
  EXPECT_EQ(run(config,
                [&](App& app, WebWindow& window) {
                  on_title(app, window, [](const std::string& title) { return title == "set"; });
                }),
            0);
  std::string seen;
  config.url = url("localhost", "cookie-get.html");
  EXPECT_EQ(run(config,
                [&](App& app, WebWindow& window) {
                  on_title(app, window, [&](const std::string& title) {
                    seen = title;
                    return title.starts_with("cookies:");
                  });
                }),
            0);
  EXPECT_EQ(seen, "cookies: kept=yes");
  EXPECT_TRUE(std::filesystem::exists(gui_testing::session_folder() / "data" / "cookies.sqlite"));
}

// Non-blank: the captured window holds the page's red and not only one colour.
bool shows_red(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (surface == nullptr) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                               gdk_window_get_height(surface));
  if (shot == nullptr) return false;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  int red = 0;
  const int width = gdk_pixbuf_get_width(shot);
  const int height = gdk_pixbuf_get_height(shot);
  for (int y = 0; y < height; y += 4) {
    for (int x = 0; x < width; x += 4) {
      const guchar* pixel = pixels + y * stride + x * channels;
      red += pixel[0] == 0xc0 && pixel[1] == 0 && pixel[2] == 0;
    }
  }
  g_object_unref(shot);
  return red > (width / 4) * (height / 4) / 2;
}

TEST_F(CoreGuiTest, WindowRendersThePage) {
  struct Poll {
    AppHandle app;
    WebWindow* window;
    bool rendered = false;
    guint source = 0;
  };
  std::optional<Poll> poll;
  WindowConfig config;
  config.url = url("localhost", "red.html");
  config.inner_size = {400, 300};
  EXPECT_EQ(run(config,
                [&](App& app, WebWindow& window) {
                  poll.emplace(Poll{app.handle(), &window});
                  poll->source = g_timeout_add(
                      100,
                      [](gpointer data) -> gboolean {
                        auto* state = static_cast<Poll*>(data);
                        if (!shows_red(state->window->gtk_window())) return G_SOURCE_CONTINUE;
                        state->rendered = true;
                        state->source = 0;
                        state->app.exit(0);
                        return G_SOURCE_REMOVE;
                      },
                      &*poll);
                }),
            0);
  if (poll && poll->source) g_source_remove(poll->source);
  EXPECT_TRUE(poll && poll->rendered);
}

// A later start: builds the app under the identifier in args[1] and runs it, handing its
// arguments over.
int later_start(const std::vector<std::string>& args) {
  Builder builder;
  builder.identifier(args.at(1)).plugin(std::make_unique<SingleInstance>(nullptr));
  std::vector<std::string> copy(args);
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  auto app = App::build(std::move(builder), int(argv.size()), argv.data());
  if (!app) return 3;
  if (!(*app)->is_later_start()) return 4;
  return (*app)->run();
}
const bool registered = gui_testing::add_child_mode("later-start", later_start);

TEST(CoreGui, SecondStartHandsItsArgumentsAndFolderToTheFirstAndEnds) {
  const std::string identifier = next_identifier();
  const std::filesystem::path folder = gui_testing::session_folder() / "elsewhere";
  std::filesystem::create_directories(folder);
  std::optional<LaterStart> seen;
  gui_testing::Process child;

  Builder builder;
  builder.identifier(identifier)
      .plugin(std::make_unique<SingleInstance>([&](AppHandle& app, const LaterStart& start) {
        seen = start;
        app.exit(0);
      }));
  builder.setup([&](AppHandle&) -> Status<> {
    // The last two would be GApplication's own options if it read them.
    child = gui_testing::start_child(
        "later-start",
        {identifier, "velmora://open?url=x", "--hidden", "--gapplication-service", "--"}, folder);
    return {};
  });
  auto app = gui_testing::build_app(std::move(builder));
  ASSERT_TRUE(app) << app.error();
  ASSERT_FALSE((*app)->is_later_start());
  EXPECT_EQ(run_with_deadline(**app), 0);
  ASSERT_TRUE(seen);
  EXPECT_THAT(seen->args, testing::ElementsAre("/proc/self/exe", identifier, "velmora://open?url=x",
                                               "--hidden", "--gapplication-service", "--"));
  EXPECT_EQ(seen->working_folder, folder.string());
  EXPECT_TRUE(gui_testing::iterate_until([&] { return child.poll().has_value(); },
                                         std::chrono::seconds(20)));
  EXPECT_EQ(child.poll(), 0);
  (void)registered;
}

// The application's own pages are served under their scheme and call page commands as local
// callers; a task posted from another thread runs on the main thread.
TEST(CoreGui, OwnPageIsALocalCallerAndPostedTasksRunOnTheMainThread) {
  std::optional<PageCall> seen;
  Builder builder;
  builder.identifier(next_identifier())
      .pages([](std::string_view path) -> std::optional<LocalPage> {
        if (path != "/index.html") return std::nullopt;
        return LocalPage{"<!doctype html><script>window.__TESSEL__.invoke('drive_status')"
                         ".then((v) => document.title = 'answered');</script>",
                         "text/html"};
      })
      .admission(admission_of(small_authority(1)))
      .invoke_handler([&](AppHandle& app, const PageCall& call) -> Answer {
        seen = call;
        std::thread([app] {
          (void)app.post([app] { app.exit(base::on_main_thread() ? 0 : 2); });
        }).detach();
        return nlohmann::json(true);
      })
      .setup([](AppHandle& app) -> Status<> {
        WindowConfig config;
        config.label = "main";
        VM_TRY(app.create_window(config));
        return {};
      });
  EXPECT_EQ(build_and_run(std::move(builder)), 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->url, std::nullopt);
  EXPECT_EQ(seen->window, "main");
}

// A new-window click on a file: link from an own page leaves the page, and its page calls, working.
TEST(CoreGui, OwnPageKeepsAnsweringAfterANewWindowClickOnAFileLink) {
  Builder builder;
  builder.identifier(next_identifier())
      .pages([](std::string_view path) -> std::optional<LocalPage> {
        if (path != "/index.html") return std::nullopt;
        return LocalPage{R"(<!doctype html>
<a id="file" href="file:///etc/hosts" target="_blank">f</a>
<script>
window.addEventListener('load', () => {
  document.getElementById('file').dispatchEvent(
      new MouseEvent('click', {bubbles: true, cancelable: true, button: 0}));
  setTimeout(() => window.__TESSEL__.invoke('drive_status')
      .then(() => window.__TESSEL__.invoke('drive_status'))
      .then(() => document.title = 'answered', (e) => document.title = 'refused: ' + e), 200);
});
</script>)",
                         "text/html"};
      })
      .admission(admission_of(small_authority(1)))
      .invoke_handler([](AppHandle&, const PageCall&) -> Answer { return nlohmann::json(true); })
      .setup([](AppHandle& app) -> Status<> {
        WindowConfig config;
        config.label = "main";
        auto window = VM_TRY(app.create_window(config));
        auto* view = static_cast<WebWindow&>(*window).web_view();
        auto* handle = new AppHandle(app);
        g_signal_connect_data(
            view, "notify::title", G_CALLBACK(+[](WebKitWebView* page, GParamSpec*, gpointer data) {
              const char* title = webkit_web_view_get_title(page);
              if (title && *title) {
                static_cast<AppHandle*>(data)->exit(std::string_view(title) == "answered" ? 0 : 6);
              }
            }),
            handle, nullptr, GConnectFlags(0));
        // Fails at once instead of at the deadline when the page's web process is gone.
        g_signal_connect_data(
            view, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
              static_cast<AppHandle*>(data)->exit(5);
            }),
            handle, [](gpointer data, GClosure*) { delete static_cast<AppHandle*>(data); },
            GConnectFlags(0));
        return {};
      });
  EXPECT_EQ(build_and_run(std::move(builder)), 0);
}

// What window-state memory saves and restores: size, position, decorations.
TEST(CoreGui, GeometryReadsBackWhatWasSet) {
  std::optional<Size> size;
  std::optional<Position> position;
  std::optional<bool> decorated;
  Builder builder;
  builder.identifier(next_identifier())
      .on_window_event([&](AppHandle& app, Window& window, const WindowEvent& event) {
        if (event.kind != WindowEvent::Kind::Resized && event.kind != WindowEvent::Kind::Moved) {
          return;
        }
        size = *window.inner_size();
        position = *window.position();
        decorated = *window.is_decorated();
        if (*size == Size{500, 350} && *position == Position{50, 60}) app.exit(0);
      })
      .setup([](AppHandle& app) -> Status<> {
        WindowConfig config;
        config.label = "main";
        config.inner_size = {400, 300};
        auto window = VM_TRY(app.create_window(config));
        VM_TRY(window->set_decorations(false));
        VM_TRY(window->set_position({50, 60}));
        return window->set_inner_size({500, 350});
      });
  EXPECT_EQ(build_and_run(std::move(builder)), 0);
  EXPECT_EQ(size, (Size{500, 350}));
  EXPECT_EQ(position, (Position{50, 60}));
  EXPECT_EQ(decorated, false);
}

// Whether the window manager has taken the window in: shown, inside a frame of its own.
bool managed(GtkWidget* window) {
  GdkWindow* shown = gtk_widget_get_window(window);
  if (shown == nullptr) return false;
  const std::string id = std::to_string(gdk_x11_window_get_xid(shown));
  const std::string tree = gui_testing::command_output("xwininfo -tree -id " + id);
  const std::size_t parent = tree.find("Parent window id:");
  return parent != std::string::npos &&
         tree.substr(parent, tree.find('\n', parent) - parent).find("(the root window)") ==
             std::string::npos &&
         gui_testing::command_output("xwininfo -id " + id).find("IsViewable") != std::string::npos;
}

// The window manager's account of window `xid`'s state (_NET_WM_STATE).
std::string wm_state(unsigned long xid) {
  return gui_testing::command_output("xprop -id " + std::to_string(xid) + " _NET_WM_STATE");
}

// A toggle starts from the state last asked for: two in a row, before the window manager has
// applied the first, leave the window as it was; one alone maximizes it.
TEST(CoreGui, TwoMaximizeTogglesInARowCancelOut) {
  gui_testing::Process window_manager = gui_testing::start_window_manager();
  std::string after_two, after_one;
  Builder builder;
  builder.identifier(next_identifier()).setup([&](AppHandle& app) -> Status<> {
    WindowConfig config;
    config.label = "main";
    config.inner_size = {400, 300};
    VM_TRY(app.create_window(config));
    (void)app.post([app, &after_two, &after_one]() mutable {
      const std::shared_ptr<Window> window = app.window("main");
      GtkWidget* shown = static_cast<WebWindow&>(*window).gtk_window();
      if (!gui_testing::iterate_until([&] { return managed(shown); }, std::chrono::seconds(10)))
        return app.exit(2);
      const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(shown));
      (void)window->toggle_maximized();
      (void)window->toggle_maximized();
      // The window manager handles requests in order: once it keeps the window above, it has
      // handled both toggles.
      gtk_window_set_keep_above(GTK_WINDOW(shown), TRUE);
      const auto above = [&] {
        return wm_state(xid).find("_NET_WM_STATE_ABOVE") != std::string::npos;
      };
      if (!gui_testing::iterate_until(above, std::chrono::seconds(10))) return app.exit(3);
      after_two = wm_state(xid);
      (void)window->toggle_maximized();
      gui_testing::iterate_until(
          [&] { return wm_state(xid).find("MAXIMIZED") != std::string::npos; },
          std::chrono::seconds(10));
      after_one = wm_state(xid);
      app.exit(0);
    });
    return {};
  });
  EXPECT_EQ(build_and_run(std::move(builder)), 0);
  EXPECT_THAT(after_two, testing::Not(testing::HasSubstr("MAXIMIZED")));
  EXPECT_THAT(after_one, testing::HasSubstr("_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_THAT(after_one, testing::HasSubstr("_NET_WM_STATE_MAXIMIZED_HORZ"));
}

// The whole numbers on the line of `text` that follows `label` ("Width:" in xwininfo's report,
// say).
std::vector<int> numbers_after(const std::string& text, const std::string& label) {
  std::vector<int> numbers;
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return numbers;
  const std::size_t from = at + label.size();
  std::istringstream line(text.substr(from, text.find('\n', from) - from));
  for (std::string word; line >> word;)
    if (!word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-'))
      numbers.push_back(std::stoi(word));
  return numbers;
}

// The X server's own account of window `xid`, in physical pixels, read with the X tools: its
// content's corner on the screen and size, and the window manager's frame around it.
std::optional<ScreenPlace> x_server_place(unsigned long xid) {
  const std::string id = std::to_string(xid);
  const std::string info = gui_testing::command_output("xwininfo -id " + id);
  const std::string frame = gui_testing::command_output("xprop -id " + id + " _NET_FRAME_EXTENTS");
  const auto x = numbers_after(info, "Absolute upper-left X:");
  const auto y = numbers_after(info, "Absolute upper-left Y:");
  const auto width = numbers_after(info, "Width:");
  const auto height = numbers_after(info, "Height:");
  const auto extents = numbers_after(frame, "=");  // left, right, top, bottom
  if (x.size() != 1 || y.size() != 1 || width.size() != 1 || height.size() != 1 ||
      extents.size() != 4)
    return std::nullopt;
  return ScreenPlace{{x[0] - extents[0], y[0] - extents[2]},
                     {width[0] + extents[0] + extents[1], height[0] + extents[2] + extents[3]},
                     {x[0], y[0]},
                     {width[0], height[0]}};
}

std::string text_of(const ScreenPlace& place) {
  const auto xy = [](Position p) { return std::to_string(p.x) + "," + std::to_string(p.y); };
  const auto wh = [](Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); };
  return "outer " + xy(place.outer_position) + " " + wh(place.outer_size) + ", inner " +
         xy(place.inner_position) + " " + wh(place.inner_size);
}

// Run at scale factor 2 (GDK_SCALE) under a window manager: moves the window and the pointer to odd
// numbers of physical pixels, and writes into args[1] what the window reads of its
// place and of the pointer, and what the X server says: "<read>\n<server's>\n".
int scaled_window(const std::vector<std::string>& args) {
  const std::string out = args.at(1);
  Builder builder;
  builder.identifier(next_identifier()).setup([out](AppHandle& app) -> Status<> {
    WindowConfig config;
    config.label = "main";
    config.inner_size = {400, 300};
    VM_TRY(app.create_window(config));
    (void)app.post([app, out]() mutable {
      const std::shared_ptr<Window> window = app.window("main");
      GtkWidget* shown = static_cast<WebWindow&>(*window).gtk_window();
      if (gtk_widget_get_scale_factor(shown) != 2) return app.exit(2);
      const auto framed = [&] {
        return managed(shown) &&
               x_server_place(gdk_x11_window_get_xid(gtk_widget_get_window(shown))).has_value();
      };
      if (!gui_testing::iterate_until(framed, std::chrono::seconds(10))) return app.exit(3);
      const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(shown));
      const ScreenPlace before = *x_server_place(xid);
      const int left = before.inner_position.x - before.outer_position.x;
      const int top = before.inner_position.y - before.outer_position.y;
      // A corner at odd numbers of physical pixels, which logical ones cannot say; the frame's
      // title bar and borders give it an odd size.
      const std::string id = std::to_string(xid);
      if (std::system(("xdotool windowmove " + id + " " + std::to_string(100 + (left + 1) % 2) +
                       " " + std::to_string(80 + (top + 1) % 2))
                          .c_str()) != 0 ||
          std::system("xdotool mousemove 301 201") != 0)
        return app.exit(4);
      const auto settled = [&] {
        const auto now = x_server_place(xid);
        int x = 0, y = 0;
        gdk_window_get_origin(gtk_widget_get_window(shown), &x, &y);
        return now && now->outer_position != before.outer_position &&
               x == now->inner_position.x / 2 && y == now->inner_position.y / 2;
      };
      if (!gui_testing::iterate_until(settled, std::chrono::seconds(10))) {
        std::ofstream(out) << "unsettled: " << text_of(before) << " / "
                           << (x_server_place(xid) ? text_of(*x_server_place(xid)) : "none")
                           << "\n";
        return app.exit(5);
      }
      const ScreenPlace moved = *x_server_place(xid);
      if (moved.inner_position.x % 2 == 0 || moved.inner_position.y % 2 == 0) {
        std::ofstream(out) << "not at an odd corner: " << text_of(moved) << "\n";
        return app.exit(8);
      }
      const auto place = window->physical_place();
      const auto pointer = window->physical_cursor_position();
      const auto server = x_server_place(xid);
      if (!place || !pointer || !server) return app.exit(6);
      std::ofstream(out) << text_of(*place) << ", pointer " << pointer->x << "," << pointer->y
                         << "\n"
                         << text_of(*server) << ", pointer 301,201\n";
      app.exit(0);
    });
    return {};
  });
  auto app = gui_testing::build_app(std::move(builder));
  return app ? run_with_deadline(**app) : 7;
}
const bool scaled_registered = gui_testing::add_child_mode("scaled-window", scaled_window);

// At a scale factor of 2 the window's place and the pointer are read in the X server's physical
// pixels, not as logical ones doubled, which are a pixel off wherever the physical value is odd.
TEST(CoreGui, AtScaleTwoTheWindowsPlaceIsReadInPhysicalPixels) {
  gui_testing::Process window_manager = gui_testing::start_window_manager();
  const std::filesystem::path folder = gui_testing::session_folder() / "scaled";
  std::filesystem::create_directories(folder);
  ::setenv("GDK_SCALE", "2", 1);
  gui_testing::Process child =
      gui_testing::start_child("scaled-window", {(folder / "place.txt").string()}, folder);
  ::unsetenv("GDK_SCALE");
  ASSERT_TRUE(gui_testing::iterate_until([&] { return child.poll().has_value(); },
                                         std::chrono::seconds(60)));
  std::ifstream seen(folder / "place.txt");
  ASSERT_EQ(child.poll(), 0) << std::string(std::istreambuf_iterator<char>(seen), {});
  std::string read, server;
  std::getline(seen, read);
  std::getline(seen, server);
  EXPECT_EQ(read, server);
  (void)scaled_registered;
}

// A prevented close keeps the window (hidden); the next close ends the app through the exit event.
TEST(CoreGui, CloseRequestsCanBePreventedAndTheLastCloseEndsTheApp) {
  std::vector<std::string> events;
  int closes = 0;
  Builder builder;
  builder.identifier(next_identifier())
      .on_window_event([&](AppHandle&, Window& window, const WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested && closes++ == 0) {
          event.prevent_close();
          (void)window.hide();
          events.push_back("kept");
        }
        if (event.kind == WindowEvent::Kind::Destroyed) events.push_back("destroyed");
      })
      .setup([](AppHandle& app) -> Status<> {
        WindowConfig config;
        config.label = "main";
        auto window = VM_TRY(app.create_window(config));
        (void)window->close();
        (void)app.post([app] {
          if (auto kept = app.window("main")) (void)kept->close();
        });
        return {};
      });
  auto app = gui_testing::build_app(std::move(builder));
  ASSERT_TRUE(app) << app.error();
  const int code = run_with_deadline(**app, [&](AppHandle&, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Exit) events.push_back("exit");
  });
  EXPECT_EQ(code, 0);
  EXPECT_THAT(events, testing::ElementsAre("kept", "destroyed", "exit"));
}

}  // namespace
}  // namespace platform::gtk
