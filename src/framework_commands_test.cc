/*
 * Checks the framework's commands from the page's side: that granted keys have handlers, that
 * simple queries give exact answers, and that images and maximizing keep their state between
 * calls. Each test goes through the fixture's call, so grants, routing and the group's handler all
 * take part.
 */
#include "src/framework_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FrameworkCommandsTest : public testing::FrameworkFixture {};

// Walks the whole grant table with empty arguments. Many commands may rightly refuse such a call,
// so an error is accepted unless its text says that something was not found.
TEST_F(FrameworkCommandsTest, EveryGrantedCommandHasAHandler) {
  auto context = config::build_context(config::embedded_pages());
  for (const auto& [key, grants] : context.authority.table().allowed_commands) {
    SCOPED_TRACE(key);
    auto answer = call(key);
    if (!answer) {
      EXPECT_THAT(answer.error(), Not(HasSubstr("not found")));
    }
  }
}

TEST_F(FrameworkCommandsTest, AnswerWhatTheyAreAsked) {
  struct Row {
    const char* key;
    nlohmann::json args;
    nlohmann::json answer;
  };
  // Joining also normalizes: in "b/../c" the ".." cancels "b", which leaves /a/c/d.txt. The
  // basename loses the given ending, and the extension comes without its dot.
  const Row rows[] = {
      {"plugin:app|name", {}, "Velmora"},
      {"plugin:app|version", {}, "0.1.1"},
      {"plugin:app|identifier", {}, "org.velmora.desktop"},
      {"plugin:path|join", {{"paths", {"/a", "b/../c", "d.txt"}}}, "/a/c/d.txt"},
      {"plugin:path|basename", {{"path", "/a/report.pdf"}, {"ext", ".pdf"}}, "report"},
      {"plugin:path|extname", {{"path", "/a/report.pdf"}}, "pdf"},
      {"plugin:path|dirname", {{"path", "/a/report.pdf"}}, "/a"},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, false},
      {"plugin:window|title", {}, "Velmora"},
      {"plugin:window|inner_size", {}, {{"width", 1280}, {"height", 820}}},
      {"plugin:window|is_visible", {}, true},
      {"plugin:window|get_all_windows", {}, {"main"}},
      {"plugin:webview|get_all_webviews", {}, {{{"label", "main"}, {"windowLabel", "main"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    auto answer = call(row.key, row.args.is_null() ? nlohmann::json::object() : row.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, row.answer);
  }
}

TEST_F(FrameworkCommandsTest, ImagesLiveUntilClosed) {
  // Four bytes for each pixel: 2 x 1 x 4 = 8 values, the length given here.
  auto rid =
      call("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(*call("plugin:image|size", {{"rid", *rid}}),
            (nlohmann::json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(*call("plugin:image|rgba", {{"rid", *rid}}), (nlohmann::json{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", *rid}}));
  // Once closed, the id no longer leads to an image, and using it is an error rather than an old
  // answer.
  EXPECT_FALSE(call("plugin:image|size", {{"rid", *rid}}));
  // Three bytes cannot fill the 8 that a 2x1 image needs.
  EXPECT_FALSE(call("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}));
}

// A size given as text once ended the program with an exception from the JSON library.
TEST_F(FrameworkCommandsTest, AnImageSizeThatIsNoNumberIsRefused) {
  // The four bytes are right for one pixel, so the text in `width` is the only reason to refuse.
  auto answer = call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", "1"}, {"height", 1}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid args `width` for command `new`: expected a number of pixels");
}

// A page must not read this computer's files through the image commands.
TEST_F(FrameworkCommandsTest, ImagesAreNeverReadFromFiles) {
  // The refusal must come whether or not the file exists, hence the check for "not available" and
  // not just for any error.
  auto answer = call("plugin:image|from_path", {{"path", "/etc/passwd"}});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), HasSubstr("not available"));
}

// Two calls must bring the window back to where it began, which shows that the command reads the
// present state each time.
TEST_F(FrameworkCommandsTest, ToggleMaximizeFlipsTheWindow) {
  ASSERT_TRUE(call("plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(*call("plugin:window|is_maximized"), true);
  ASSERT_TRUE(call("plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(*call("plugin:window|is_maximized"), false);
}

}  // namespace
}  // namespace velmora
