// The framework's page commands over GTK and WebKit against the fake service under Xvfb: events
// between the web app's page and the application, a context menu chosen with the pointer, and a
// page's own tray icon with its menu.
#include "platform/core/page_events.h"
#include "src/gui/app_gui.h"

namespace velmora {
namespace {

// Page script: `heard` collects what the page's listener of `event` is handed; `listening` is set
// once the listener is registered.
std::string listen_script(const std::string& event) {
  // The trailing 0 makes the script's own value a plain number, while the promise settles later
  // into `listening` or `failure`. Each event heard is answered with a "pong" carrying payload +
  // 1: 41 comes back as 42, and a text such as 'forward' as 'forward1', which the menu tests have
  // no listener for. `event` is put between single quotes as it stands, so it must not contain
  // one.
  return "window.heard = []; { const core = window.__TESSEL__.core;"
         " core.invoke('plugin:event|listen', {event: '" +
         event +
         "', target: {kind: 'Any'},"
         "   handler: core.transformCallback((e) => { window.heard.push(e);"
         "     core.invoke('plugin:event|emit', {event: 'pong', payload: e.payload + 1}); })})"
         " .then((id) => { window.listening = id; }, (e) => { window.failure = String(e); }); } 0";
}

// Runs `script` in the page, then waits until `ready` (a page expression) is true; false when it
// never is or the page reports a failure.
bool in_page(platform::gtk::WebWindow& window, const std::string& script,
             const std::string& ready) {
  // The script runs once; after that only `ready` is evaluated again and again.
  if (!evaluate(window.web_view(), script)) return false;
  // Boolean and String turn whatever `ready` yields, such as an id, an array or undefined, into
  // "true" or "false". Callers add `|| window.failure` to `ready` so that a rejected command ends
  // the wait at once instead of using up the 20 seconds.
  return gui_testing::iterate_until(
      [&] { return evaluate(window.web_view(), "String(Boolean(" + ready + "))") == "true"; }, 20s);
}

// The payloads in the order they arrived, as compact JSON: one event with 41 gives [41]. Without a
// value from the page the text is empty, which equals none of the arrays the tests wait for.
std::string heard_payloads(platform::gtk::WebWindow& window) {
  return evaluate(window.web_view(), "JSON.stringify(window.heard.map((e) => e.payload))")
      .value_or("");
}

// Clicks the middle of `widget` through the X server, as the user would.
void click_widget(GtkWidget* widget) {
  // The allocation is relative to the GdkWindow the widget is drawn in, so that window's origin on
  // the screen is added. With the origin at (100, 50) and an area of 120x24 at (0, 24), the click
  // lands at (160, 86). The widget must be realized already, or it has no GdkWindow to ask.
  GtkAllocation area{};
  gtk_widget_get_allocation(widget, &area);
  int left = 0, top = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
  // --sync holds the click back until the pointer has really moved.
  const std::string click = "xdotool mousemove --sync " +
                            std::to_string(left + area.x + area.width / 2) + " " +
                            std::to_string(top + area.y + area.height / 2) + " click 1";
  // ASSERT leaves only this helper, not the test that called it; the test goes on with the failure
  // recorded.
  ASSERT_EQ(std::system(click.c_str()), 0);
}

// The item of `menu` labelled `label`; null when there is none.
GtkWidget* menu_item(GtkMenu* menu, const std::string& label) {
  // The loop ends at the first match, so of two items with the same label the earlier one is
  // returned.
  GtkWidget* found = nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* item = items; item != nullptr && found == nullptr; item = item->next) {
    // Children that are not menu items have no label to read, and the null must be kept out of the
    // string comparison below.
    const char* text =
        GTK_IS_MENU_ITEM(item->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)) : nullptr;
    if (text != nullptr && label == text) found = GTK_WIDGET(item->data);
  }
  // Only the list's cells are freed; the widgets belong to the menu, so `found` stays valid as
  // long as the menu does.
  g_list_free(items);
  return found;
}

// The page hears the `id` of a chosen item, while the tests find the item by its `text`. The
// answer is kept in `window.menu`: its first element is the resource id that popup asks for, and
// the tray command takes it whole.
constexpr char kMakeMenu[] =
    "window.__TESSEL__.core.invoke('plugin:menu|new', {kind: 'Menu', options: {items: ["
    " {id: 'reply', text: 'Reply'}, {id: 'forward', text: 'Forward'}]}})"
    " .then((made) => { window.menu = made; }, (e) => { window.failure = String(e); }); 0";

class FrameworkGui : public AppGui {};

// A round trip: the application sends 41, the page records it and sends back 42, and the
// application's listener collects that.
TEST_F(FrameworkGui, ThePageAndTheApplicationExchangeEvents) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  // Both outlive run(), since the listener below writes to `pongs` by reference and the checks
  // come after the application has ended.
  std::vector<nlohmann::json> pongs;
  std::string payloads;
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(window && wait_for_home(*window));
            const auto events = handle.state<platform::PageEvents>();
            // Registered before "ping" is sent, so the page's answer cannot come before there is a
            // listener for it.
            events->listen_app("pong", [&](const std::string&, const nlohmann::json& payload) {
              pongs.push_back(payload);
            });
            ASSERT_TRUE(
                in_page(*window, listen_script("ping"), "window.listening || window.failure"));
            ASSERT_TRUE(events->emit_from_app(handle, "ping", 41));
            ASSERT_TRUE(gui_testing::iterate_until([&] { return !pongs.empty(); }, 20s));
            // The page records an event before it sends its "pong", so once the pong is here the
            // list already holds the ping.
            payloads = heard_payloads(*window);
          }),
      0);
  EXPECT_THAT(pongs, ::testing::ElementsAre(42));
  EXPECT_EQ(payloads, "[41]");
}

TEST_F(FrameworkGui, AnItemChosenInAContextMenuReachesThePage) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::string payloads;
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle& handle) {
                  platform::gtk::WebWindow* window = main_window(handle);
                  ASSERT_TRUE(window && wait_for_home(*window));
                  ASSERT_TRUE(in_page(*window, listen_script("tessel://menu"),
                                      "window.listening || window.failure"));
                  ASSERT_TRUE(in_page(*window, kMakeMenu, "window.menu || window.failure"));
                  // The page listens before the menu opens, so the choice cannot get ahead of its
                  // listener.
                  ASSERT_TRUE(in_page(
                      *window,
                      "window.__TESSEL__.core.invoke('plugin:menu|popup', {rid: window.menu[0],"
                      " kind: 'Menu', at: {Logical: {x: 40, y: 40}}})"
                      " .then(() => { window.popped = true; }, (e) => { window.failure = "
                      "String(e); }); 0",
                      "window.popped || window.failure"));
                  GtkMenu* menu = nullptr;
                  ASSERT_TRUE(gui_testing::iterate_until(
                      [&] {
                        menu = menu_holding("Forward");
                        // Being found is not enough: the click needs the menu on the screen, where
                        // its items have a place.
                        return menu != nullptr && gtk_widget_get_mapped(GTK_WIDGET(menu));
                      },
                      10s));
                  click_widget(menu_item(menu, "Forward"));
                  ASSERT_TRUE(gui_testing::iterate_until(
                      [&] { return heard_payloads(*window) == "[\"forward\"]"; }, 20s));
                  payloads = heard_payloads(*window);
                }),
            0);
  EXPECT_EQ(payloads, "[\"forward\"]");
}

// The labels of the window's menu bar; empty when it has none.
std::vector<std::string> menu_bar_labels(platform::gtk::WebWindow& window) {
  // Only the direct children of the window's content are looked at.
  std::vector<std::string> labels;
  GList* children = gtk_container_get_children(GTK_CONTAINER(window.content()));
  for (GList* child = children; child != nullptr; child = child->next)
    if (GTK_IS_MENU_BAR(child->data)) labels = menu_labels(GTK_MENU(child->data));
  g_list_free(children);
  return labels;
}

// A menu bar a page sets stands above its page, and its items' key combinations choose them.
TEST_F(FrameworkGui, APagesWindowMenuIsTheWindowsMenuBar) {
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::vector<std::string> labels;
  std::string payloads;
  EXPECT_EQ(
      run(*app,
          [&](platform::AppHandle& handle) {
            platform::gtk::WebWindow* window = main_window(handle);
            ASSERT_TRUE(window && wait_for_home(*window));
            ASSERT_TRUE(in_page(*window, listen_script("tessel://menu"),
                                "window.listening || window.failure"));
            // The two commands are chained, and a rejection of either ends up in `window.failure`;
            // `barred` is set only after both have succeeded.
            ASSERT_TRUE(in_page(
                *window,
                "{ const core = window.__TESSEL__.core;"
                " core.invoke('plugin:menu|new', {kind: 'Menu', options: {items: [{id: 'file', "
                "text: '&File',"
                "   items: [{id: 'new', text: 'New', accelerator: 'CmdOrCtrl+Shift+N'}]}]}})"
                " .then((made) => core.invoke('plugin:menu|set_as_window_menu', {rid: made[0]}))"
                " .then(() => { window.barred = true; }, (e) => { window.failure = String(e); }); "
                "} 0",
                "window.barred || window.failure"));
            labels = menu_bar_labels(*window);
            // The screen with the menu bar on it is kept in the build folder's screenshots/.
            ASSERT_TRUE(gui_testing::iterate_until(
                [&] { return gtk_widget_get_mapped(window->gtk_window()); }, 10s));
            GdkPixbuf* screen = capture_screen();
            ASSERT_NE(screen, nullptr);
            std::filesystem::create_directories(VELMORA_SCREENSHOTS);
            EXPECT_TRUE(gdk_pixbuf_save(screen, VELMORA_SCREENSHOTS "/window-menu.png", "png",
                                        nullptr, nullptr));
            // The captured picture is this test's to release.
            g_object_unref(screen);
            // "New" is chosen by its keys alone, with the "File" menu never opened. CmdOrCtrl
            // stands for Ctrl here.
            press(*window, "ctrl+shift+n");
            ASSERT_TRUE(gui_testing::iterate_until(
                [&] { return heard_payloads(*window) == "[\"new\"]"; }, 20s));
            payloads = heard_payloads(*window);
          }),
      0);
  // The '&' that marks the mnemonic in the page's text is an underscore in GTK's label.
  EXPECT_THAT(labels, ::testing::ElementsAre("_File"));
  EXPECT_EQ(payloads, "[\"new\"]");
}

TEST_F(FrameworkGui, APagesTrayIconCarriesItsMenu) {
  gui_testing::Process host = gui_testing::start_tray_host();
  tray_ = platform::gtk::make_tray(gui_testing::session_folder() / "icons");
  auto app = build({"velmora"}, std::make_shared<std::size_t>(0));
  ASSERT_TRUE(app);
  std::vector<std::string> labels;
  std::string payloads;
  EXPECT_EQ(run(*app,
                [&](platform::AppHandle& handle) {
                  platform::gtk::WebWindow* window = main_window(handle);
                  ASSERT_TRUE(window && wait_for_home(*window));
                  // The icon is created only after the tray has reported a host without an error.
                  ASSERT_TRUE(gui_testing::iterate_until(
                      [&] { return tray_->host_available().has_value(); }, 10s));
                  ASSERT_TRUE(in_page(*window, listen_script("tessel://menu"),
                                      "window.listening || window.failure"));
                  ASSERT_TRUE(in_page(*window, kMakeMenu, "window.menu || window.failure"));
                  ASSERT_TRUE(in_page(
                      *window,
                      "window.__TESSEL__.core.invoke('plugin:tray|new', {options: {id: 'mail',"
                      " tooltip: 'Mail', menu: window.menu}})"
                      " .then((made) => { window.tray = made; }, (e) => { window.failure = "
                      "String(e); }); 0",
                      "window.tray || window.failure"));
                  // The wait above also ends on a failure, so this tells the two outcomes apart
                  // and prints the page's error if there was one.
                  ASSERT_EQ(evaluate(window->web_view(), "String(window.failure)"), "undefined");
                  // The page named its icon 'mail'; the tray knows it with "page-" in front.
                  EXPECT_TRUE(tray_->exists("page-mail"));
                  GtkMenu* menu = nullptr;
                  // No wait for mapping here: the item is activated directly rather than clicked,
                  // so the menu need not be on the screen.
                  ASSERT_TRUE(gui_testing::iterate_until(
                      [&] { return (menu = menu_holding("Reply")) != nullptr; }, 10s));
                  labels = menu_labels(menu);
                  // The user's choice in the icon's menu, as the tray host hands it back.
                  gtk_menu_item_activate(GTK_MENU_ITEM(menu_item(menu, "Reply")));
                  ASSERT_TRUE(gui_testing::iterate_until(
                      [&] { return heard_payloads(*window) == "[\"reply\"]"; }, 20s));
                  payloads = heard_payloads(*window);
                }),
            0);
  EXPECT_THAT(labels, ::testing::ElementsAre("Reply", "Forward"));
  EXPECT_EQ(payloads, "[\"reply\"]");
}

}  // namespace
}  // namespace velmora
