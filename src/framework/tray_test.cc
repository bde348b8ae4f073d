/*
 * Runs the tray commands as a page would, by command name and JSON arguments, and checks both the
 * answers and what reached the tray behind the fixture. Icons are made with plugin:tray|new; later
 * calls name them by the resource id that comes first in its answer, or by the page's own id. The
 * tray itself is asked under the prefixed key, so "mail" is looked up as "page-mail". Menus,
 * images and the closing of resources go through their own command groups, so the hooks between
 * those groups and the tray are tested too.
 */
#include "src/framework/menu.h"
#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

class FrameworkTrayTest : public testing::FrameworkFixture {
 protected:
  // Makes a menu with the one item "show". The first element of the answer is the menu's resource
  // id.
  Json make_menu() {
    return ok("plugin:menu|new",
              {{"kind", "Menu"}, {"options", {{"items", {{{"id", "show"}, {"text", "Show"}}}}}}});
  }
  // Two pixels in one row: 2 x 1 x 4 bytes of RGBA make the 8 values.
  Json make_image() {
    return ok("plugin:image|new",
              {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  }
};

// Follows one icon from its options to a choice in its menu, then through a change of that menu.
TEST_F(FrameworkTrayTest, APagesIconCarriesItsMenuWhoseChoicesReachThePage) {
  listen(framework::kMenuEvent);
  const Json menu = make_menu();
  const Json icon = ok("plugin:tray|new", {{"options",
                                            {{"id", "mail"},
                                             {"tooltip", "Mail"},
                                             {"title", "3"},
                                             {"menu", {menu[0], "Menu"}},
                                             {"icon", make_image()}}}});
  ASSERT_EQ(icon[1], "mail");
  const auto built = tray_->icon("page-mail");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->tooltip, "Mail");
  EXPECT_EQ(built->icon->width, 2u);
  // The item is chosen by the id the page gave it, and exactly that id must be heard as the menu
  // event.
  ASSERT_TRUE(tray_->choose("page-mail", "show"));
  EXPECT_THAT(heard(framework::kMenuEvent), ElementsAre("show"));
  // The menu changed later is the menu the icon shows.
  ok("plugin:menu|append",
     {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{{"id", "hide"}, {"text", "Hide"}}}}});
  // No tray command ran since the append, so "hide" can be chosen only if the menu hook sent the
  // longer menu to the tray again.
  ASSERT_TRUE(tray_->choose("page-mail", "hide"));
  // The same resource id as before, not a second one for the same icon.
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "mail"}}), icon[0]);
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "drive"}}), Json());
}

TEST_F(FrameworkTrayTest, ChangesReachTheIcon) {
  const Json icon = ok("plugin:tray|new", {{"options", {{"id", "mail"}}}});
  const Json rid = icon[0];
  ok("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Unread"}});
  // Null clears the title, so the log entry below ends after the key.
  ok("plugin:tray|set_title", {{"rid", rid}, {"title", nullptr}});
  ok("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}});
  ok("plugin:tray|set_icon", {{"rid", rid}, {"icon", make_image()}});
  ok("plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}});
  // These three settings are checked and answered but must not reach the tray: the log below has
  // no entry for them.
  ok("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}});
  ok("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}});
  ok("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "/tmp/elsewhere"}});
  // The log is compared whole and in order. The first two entries come from making the icon, whose
  // missing menu is sent as 0 items.
  EXPECT_THAT(tray_->log(),
              ElementsAre("build page-mail", "set_menu page-mail 0", "set_tooltip page-mail Unread",
                          "set_title page-mail", "set_visible page-mail false",
                          "set_icon page-mail", "set_menu page-mail 0"));
}

// Covers both ways out: removal by the page's id, and closing the resource id, which reaches the
// tray through the closing hook.
TEST_F(FrameworkTrayTest, RemovedOrClosedIconsLeaveTheTray) {
  const Json first = ok("plugin:tray|new", {{"options", {{"id", "one"}}}});
  ok("plugin:tray|new", {{"options", {{"id", "drive"}}}});
  ok("plugin:tray|remove_by_id", {{"id", "drive"}});
  EXPECT_FALSE(tray_->exists("page-drive"));
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "drive"}}), Json());
  ok("plugin:resources|close", {{"rid", first[0]}});
  EXPECT_FALSE(tray_->exists("page-one"));
  // The id is free again.
  EXPECT_TRUE(call("plugin:tray|new", {{"options", {{"id", "one"}}}}));
}

// The host is asked before the icon is built, so the error comes back as the tray gave it and
// nothing is left behind.
TEST_F(FrameworkTrayTest, WithoutATrayHostNoIconIsMade) {
  tray_->set_host(false);
  auto answer = call("plugin:tray|new", {{"options", {{"id", "mail"}}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "no tray host");
  EXPECT_FALSE(tray_->exists("page-mail"));
}

TEST_F(FrameworkTrayTest, RefusesBadArguments) {
  const Json icon = ok("plugin:tray|new", {{"options", {{"id", "mail"}}}});
  // A single item is a menu resource of the wrong kind: it is refused as an icon's menu, and its
  // id is refused where an icon's is needed.
  const Json item = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "Show"}}}});
  // One refused call: `what` labels a failure, `error` is the full text expected.
  struct Row {
    const char* what;
    const char* command;
    Json args;
    std::string error;
  };
  const std::string menu = "the resource id of a menu, or null";
  const Row rows[] = {
      {"options that are no object",
       "new",
       {{"options", "mail"}},
       testing::bad_arg_text("options", "new", "tray icon options")},
      {"an item as its menu",
       "new",
       {{"options", {{"menu", {item[0], "MenuItem"}}}}},
       testing::bad_arg_text("menu", "new", menu)},
      {"an icon that is no image",
       "new",
       {{"options", {{"icon", 999}}}},
       testing::bad_arg_text("icon", "new", "the resource id of an image, or null")},
      {"an id used already", "new", {{"options", {{"id", "mail"}}}}, "a tray icon mail exists"},
      {"no id", "get_by_id", Json::object(),
       testing::bad_arg_text("id", "get_by_id", "a tray icon id")},
      {"no resource id",
       "set_tooltip",
       {{"tooltip", "x"}},
       testing::bad_arg_text("rid", "set_tooltip", "a resource id")},
      {"a menu's resource id",
       "set_visible",
       {{"rid", item[0]}, {"visible", true}},
       "There is no tray icon with that resource id"},
      {"a tooltip that is no text",
       "set_tooltip",
       {{"rid", icon[0]}, {"tooltip", 3}},
       testing::bad_arg_text("tooltip", "set_tooltip", "a string or null")},
      {"visibility that is no boolean",
       "set_visible",
       {{"rid", icon[0]}},
       testing::bad_arg_text("visible", "set_visible", "a boolean")},
      {"a folder that is no path",
       "set_temp_dir_path",
       {{"rid", icon[0]}, {"path", 1}},
       testing::bad_arg_text("path", "set_temp_dir_path", "a path or null")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = call(std::string("plugin:tray|") + row.command, row.args);
    // Stops the test when a call is accepted, as there would be no error to read on the next line.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), row.error);
  }
}

}  // namespace
}  // namespace velmora
