/*
 * Drives the menu commands from end to end: the tests call them by name as a page would, then look
 * at what the fixture's menus_ was told to draw or pop up, make choices through it and compare the
 * events the page hears. make_menu supplies the tree the tests work on. An answer's first element
 * is a rid, which a test passes into its next calls, so the order of calls within a test matters.
 */
#include "src/framework/menu.h"
#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

class FrameworkMenusTest : public testing::FrameworkFixture {
 protected:
  // A menu "file" of an item "open", a check item "wrap" and a submenu "more" holding "about".
  Json make_menu() {
    // The items are given as options, so their kinds follow from their keys: "checked" makes
    // "wrap" a Check though its value is false, and "items" makes "more" a Submenu. The answer is
    // [rid, id], so a test uses menu[0] as the rid.
    const Json items = Json::array(
        {{{"id", "open"}, {"text", "&Open"}, {"accelerator", "CmdOrCtrl+O"}},
         {{"id", "wrap"}, {"text", "Wrap"}, {"checked", false}},
         {{"id", "more"}, {"text", "More"}, {"items", {{{"id", "about"}, {"text", "About"}}}}}});
    return ok("plugin:menu|new",
              {{"kind", "Menu"}, {"options", {{"id", "file"}, {"items", items}}}});
  }
  std::vector<std::string> texts(const std::vector<platform::MenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.text);
    return out;
  }
};

TEST_F(FrameworkMenusTest, AWindowMenuIsDrawnAndItsChoicesReachThePage) {
  listen(framework::kMenuEvent);
  const Json menu = make_menu();
  ASSERT_EQ(menu[1], "file");
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", menu[0]}}), Json());
  const auto bar = menus_->window_menu("main");
  ASSERT_EQ(bar.size(), 3u);
  EXPECT_EQ(bar[0].accelerator, "CmdOrCtrl+O");
  EXPECT_EQ(bar[1].kind, platform::MenuItem::Kind::Check);
  EXPECT_EQ(bar[2].items.at(0).id, "about");
  ASSERT_TRUE(menus_->choose("main", "wrap"));
  // "about" sits inside "more", so this choice is heard only if find_item goes into submenus.
  ASSERT_TRUE(menus_->choose("main", "about"));
  EXPECT_THAT(heard(framework::kMenuEvent), ElementsAre("wrap", "about"));
  // The check item's mark follows the user's choice.
  const Json wrap = ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "wrap"}});
  // "wrap" began unchecked and was chosen once, so its mark is now set. Its rid comes from get,
  // because the item was made inside its menu and not by a call of its own.
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", wrap[0]}, {"kind", "Check"}}), true);
}

TEST_F(FrameworkMenusTest, ChangesAreDrawnWhereTheMenuIsShown) {
  const Json menu = make_menu();
  // Set once; each change below must reach the bar through menus_changed, without setting the menu
  // again.
  ok("plugin:menu|set_as_app_menu", {{"rid", menu[0]}});
  const Json open = ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "open"}});
  ok("plugin:menu|set_text", {{"rid", open[0]}, {"kind", "MenuItem"}, {"text", "Open…"}});
  ok("plugin:menu|set_enabled", {{"rid", open[0]}, {"kind", "MenuItem"}, {"enabled", false}});
  EXPECT_EQ(menus_->window_menu("main").at(0).text, "Open…");
  EXPECT_FALSE(menus_->choose("main", "open"));  // disabled
  const Json extra = ok("plugin:menu|new",
                        {{"kind", "MenuItem"}, {"options", {{"id", "quit"}, {"text", "Quit"}}}});
  // The bar goes from open, wrap, more to open, quit, wrap, more; prepending "top" then puts it
  // before them.
  ok("plugin:menu|insert",
     {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{extra[0], "MenuItem"}}}, {"position", 1}});
  ok("plugin:menu|prepend",
     {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{{"id", "top"}, {"text", "Top"}}}}});
  EXPECT_THAT(texts(menus_->window_menu("main")),
              ElementsAre("Top", "Open…", "Quit", "Wrap", "More"));
  const Json removed =
      ok("plugin:menu|remove_at", {{"rid", menu[0]}, {"kind", "Menu"}, {"position", 0}});
  EXPECT_EQ(removed[1], "top");
  // Named by its pair, so read_item finds the same node that was inserted and the erase by pointer
  // matches.
  ok("plugin:menu|remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", {extra[0], "MenuItem"}}});
  const Json items = ok("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2][1], "more");
  EXPECT_EQ(items[2][2], "Submenu");
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", items[2][0]}, {"kind", "Submenu"}}), "More");
  EXPECT_THAT(texts(menus_->window_menu("main")), ElementsAre("Open…", "Wrap", "More"));
}

// The application's menu is every window's menu bar, also of a window made later, unless the
// window has a menu of its own.
TEST_F(FrameworkMenusTest, TheApplicationsMenuIsEveryWindowsMenuBar) {
  const Json menu = make_menu();
  const Json own =
      ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "mine"}}}}}}});
  // The window "main" gets its own menu first, to show that the application's menu set next does
  // not replace it.
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", own[0]}}), Json());
  EXPECT_EQ(ok("plugin:menu|set_as_app_menu", {{"rid", menu[0]}}), Json());
  platform::WindowConfig config;
  config.label = "second";
  // Made after set_as_app_menu, so its bar can only come from on_window_created.
  ASSERT_TRUE(app_->handle().create_window(config));
  EXPECT_EQ(menus_->window_menu("second").size(), 3u);
  EXPECT_EQ(menus_->window_menu("main").at(0).id, "mine");
  // The answer is the menu replaced: the same [rid, id] pair that new gave for "file", so id_of
  // must return the rid the node was added under.
  EXPECT_EQ(ok("plugin:menu|set_as_app_menu", {{"rid", own[0]}}), menu);
}

TEST_F(FrameworkMenusTest, AContextMenuPopsUpInTheCallersWindow) {
  listen(framework::kMenuEvent);
  const Json menu = make_menu();
  ok("plugin:menu|popup",
     {{"rid", menu[0]}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}});
  ok("plugin:menu|popup",
     {{"rid", menu[0]}, {"kind", "Menu"}, {"at", {{"Physical", {{"x", 30}, {"y", 40}}}}}});
  // No "at": the place stays empty, and the log says pointer instead of coordinates.
  ok("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}});
  EXPECT_THAT(menus_->log(), ElementsAre("popup main 10,20 open,wrap,more",
                                         "popup main 30,40 physical open,wrap,more",
                                         "popup main pointer open,wrap,more"));
  ASSERT_TRUE(menus_->choose("", "open"));
  EXPECT_THAT(heard(framework::kMenuEvent), ElementsAre("open"));
}

// The menu bar stays when its page leaves, but what is chosen in it reaches no other page, least of
// all one the grants do not admit.
TEST_F(FrameworkMenusTest, ChoicesReachNoPageButTheOneThatMadeTheItem) {
  listen(framework::kMenuEvent);
  const Json menu = make_menu();
  ok("plugin:menu|set_as_window_menu", {{"rid", menu[0]}});
  // The window and its bar stay, but the page that owns the items has left it.
  main().fake_webview().page_navigates(testing::kForeignPage);
  // The choice still goes through, so what is tested is that the event is meant for the item's
  // owner and not for whatever page is in the window.
  ASSERT_TRUE(menus_->choose("main", "open"));
  EXPECT_TRUE(heard(framework::kMenuEvent).empty());
}

TEST_F(FrameworkMenusTest, AClosedMenuIsGone) {
  const Json menu = make_menu();
  ok("plugin:resources|close", {{"rid", menu[0]}});
  // Uses call, not ok, since a refusal is expected and its text is compared.
  auto answer = call("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "There is no menu item with that resource id");
}

TEST_F(FrameworkMenusTest, WhatOnlyAnotherDesktopHasSucceedsDoingNothing) {
  const Json menu = make_menu();
  EXPECT_EQ(ok("plugin:menu|set_as_help_menu_for_nsapp", {{"rid", menu[0]}}), Json());
  EXPECT_EQ(ok("plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", menu[0]}}), Json());
  // Both commands answer null without calling the host, so its log stays empty.
  EXPECT_TRUE(menus_->log().empty());
}

TEST_F(FrameworkMenusTest, RefusesBadArguments) {
  const Json menu = make_menu();
  // A plain item, for the rows that use a command on the wrong kind or with a wrong value.
  const Json open = ok("plugin:menu|get", {{"rid", menu[0]}, {"kind", "Menu"}, {"id", "open"}});
  struct Row {
    const char* what;
    const char* command;
    Json args;
    std::string error;
  };
  // Some rows are refused for less obvious reasons. The icon row passes a live rid, but of a menu
  // and not an image. The position row inserts nothing, yet its 9 is checked anyway and lies past
  // the three items. The "at" row has an x that is no number, and no y.
  const Row rows[] = {
      {"an unknown kind",
       "new",
       {{"kind", "Button"}},
       testing::bad_arg_text("kind", "new", "a menu item kind")},
      {"options that are no object",
       "new",
       {{"kind", "Menu"}, {"options", 3}},
       testing::bad_arg_text("options", "new", "menu item options")},
      {"a key combination no desktop binds",
       "new",
       {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Hyper+Q"}}}},
       testing::bad_arg_text("accelerator", "new", "a key combination such as CmdOrCtrl+S")},
      {"an icon that is no image",
       "new",
       {{"kind", "Icon"}, {"options", {{"icon", menu[0]}}}},
       testing::bad_arg_text("icon", "new", "the resource id of an image")},
      {"a predefined item",
       "new",
       {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}},
       "The predefined menu item is not available in this application"},
      {"no resource id",
       "items",
       {{"kind", "Menu"}},
       testing::bad_arg_text("rid", "items", "a resource id")},
      {"a place past the end",
       "insert",
       {{"rid", menu[0]}, {"kind", "Menu"}, {"items", Json::array()}, {"position", 9}},
       testing::bad_arg_text("position", "insert", "a place in the menu")},
      {"a menu into itself",
       "append",
       {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{menu[0], "Menu"}}}},
       "A menu cannot hold itself"},
      {"items of an item",
       "append",
       {{"rid", open[0]}, {"kind", "MenuItem"}, {"items", Json::array()}},
       "The menu item holds no items"},
      {"a mark on a plain item",
       "set_checked",
       {{"rid", open[0]}, {"checked", true}},
       "The command plugin:menu|set_checked does not apply to a menu item of kind MenuItem"},
      {"text that is no text",
       "set_text",
       {{"rid", open[0]}, {"text", 5}},
       testing::bad_arg_text("text", "set_text", "a string")},
      {"a place that is none",
       "popup",
       {{"rid", menu[0]}, {"at", {{"Logical", {{"x", "left"}}}}}},
       testing::bad_arg_text("at", "popup",
                             "a position such as {\"Logical\": {\"x\": 10, \"y\": 20}}")},
      {"an item as a menu bar",
       "set_as_window_menu",
       {{"rid", open[0]}},
       "The command plugin:menu|set_as_window_menu does not apply to a menu item of kind MenuItem"},
      {"a window that is not there",
       "set_as_window_menu",
       {{"rid", menu[0]}, {"window", "other"}},
       "window not found"},
      {"the default menu", "create_default", Json::object(),
       "The default menu is not available in this application"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = call(std::string("plugin:menu|") + row.command, row.args);
    // Ends the test at the first row wrongly accepted, since error() below needs a failed answer.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), row.error);
  }
  // None of the refused calls may get as far as popping up a menu.
  EXPECT_TRUE(menus_->log().empty());
}

}  // namespace
}  // namespace velmora
