/*
 * Calls the framework's commands through the test fixture, as a page would, and compares their
 * answers or exact refusals. One group of tests covers plain answers, another the life of images
 * from creation to closing, and a long table feeds in numbers that would turn into valid ones if
 * they were cut or wrapped. Helpers such as call and ok come from the fixture, and a few tests
 * look past the answers at the notifier, tray, menus and window to see that a refusal had no
 * effect.
 */
#include "src/framework/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/png_writer.h"
#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FrameworkCommandsTest : public testing::FrameworkFixture {};

// Walks the grants of the embedded pages, so a newly granted command is covered without a change
// here. The calls carry no arguments and may well fail; only an error saying "not found" counts
// against them.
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
  // The join row also shows normalising: "/a", "b/../c" and "d.txt" make "/a/b/../c/d.txt", and
  // "b/.." cancels out to leave "/a/c/d.txt".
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
    // A row written with {} holds a JSON null, which is replaced by an empty object here so that
    // the command gets arguments of the usual shape.
    auto answer = call(row.key, row.args.is_null() ? nlohmann::json::object() : row.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, row.answer);
  }
}

// Follows one resource id through its life: two pixels of four bytes each go in, the same eight
// bytes come out, and after the close the id no longer finds an image.
TEST_F(FrameworkCommandsTest, ImagesLiveUntilClosed) {
  auto rid =
      call("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(*call("plugin:image|size", {{"rid", *rid}}),
            (nlohmann::json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(*call("plugin:image|rgba", {{"rid", *rid}}), (nlohmann::json{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", *rid}}));
  EXPECT_FALSE(call("plugin:image|size", {{"rid", *rid}}));
  // Three bytes cannot fill a 2 by 1 image, which needs 2 * 1 * 4 = 8.
  EXPECT_FALSE(call("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}));
}

// A size given as text once ended the program with an exception from the JSON library.
TEST_F(FrameworkCommandsTest, AnImageSizeThatIsNoNumberIsRefused) {
  // Only the width is wrong, so the message has to name it; the height beside it is a proper
  // number and the single pixel has its four bytes.
  auto answer = call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", "1"}, {"height", 1}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid args `width` for command `new`: expected a number of pixels");
}

// Small icons that pages hand over are often palette or grey PNGs: every form of PNG is read.
TEST_F(FrameworkCommandsTest, ImagesAreMadeFromEveryFormOfPng) {
  using platform::fake::PngColour;
  // One opaque red pixel and two blue ones with alpha 128: two distinct colours, which is as many
  // as a palette with 1-bit indexes can hold.
  const platform::Image colours{{255, 0, 0, 255, 0, 0, 255, 128, 0, 0, 255, 128}, 3, 1};
  // With 2 bits a grey sample has the levels 0, 85, 170 and 255, so these three values survive the
  // row written at that depth without rounding.
  const platform::Image greys{{0, 0, 0, 255, 170, 170, 170, 255, 255, 255, 255, 255}, 3, 1};
  struct Row {
    const char* what;
    platform::fake::PngForm form;
    const platform::Image& image;
  };
  const Row rows[] = {
      {"palette with transparency", {PngColour::Palette, 1}, colours},
      {"grey, 2 bits", {PngColour::Grey, 2}, greys},
      {"grey with alpha, 16 bits", {PngColour::GreyAlpha, 16}, greys},
      {"RGBA, 16 bits, interlaced", {PngColour::Rgba, 16, true}, colours},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string png = platform::fake::write_png(row.image, row.form);
    ASSERT_FALSE(png.empty());
    const nlohmann::json rid = ok("plugin:image|from_bytes",
                                  {{"bytes", std::vector<std::uint8_t>(png.begin(), png.end())}});
    EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}),
              (nlohmann::json{{"width", 3}, {"height", 1}}));
    // Whatever depth or colour form the PNG had, the answer is 8-bit RGBA, so it can be compared
    // with the source pixels directly.
    EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), nlohmann::json(row.image.rgba));
  }
  std::string damaged = platform::fake::write_png(colours, {PngColour::Palette, 1});
  // The closing IEND chunk of a PNG takes 12 bytes, so dropping 20 also cuts into the chunk before
  // it.
  damaged.resize(damaged.size() - 20);
  auto answer = call("plugin:image|from_bytes",
                     {{"bytes", std::vector<std::uint8_t>(damaged.begin(), damaged.end())}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The bytes are not a PNG image this application reads");
}

// A page must not read this computer's files through the image commands.
TEST_F(FrameworkCommandsTest, ImagesAreNeverReadFromFiles) {
  // The image group has no "from_path" entry, so the call ends in the fallback handler, whose text
  // is matched here.
  auto answer = call("plugin:image|from_path", {{"path", "/etc/passwd"}});
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), HasSubstr("not available"));
}

// A number outside the range a command takes is refused as a bad argument, never wrapped or cut
// to a number the page did not give.
TEST_F(FrameworkCommandsTest, NumbersOutOfRangeAreRefused) {
  using nlohmann::json;
  using testing::bad_arg_text;
  // Fits an unsigned 64-bit number but not a signed one, so it exercises the check made before any
  // conversion to signed.
  const json huge = json(10'000'000'000'000'000'000ULL);              // 1e19, above 2^63
  // Converted to a signed 64-bit number this becomes -5, the id of the notification shown below; a
  // cancel that wrapped would take that one away.
  const json wraps_to_minus_5 = json(18'446'744'073'709'551'611ULL);  // 2^64 - 5
  // Adding a small number n to this gives a value whose low 32 bits are n, so a cut to 32 bits
  // would yield a valid argument.
  const json beyond_32_bits = json(std::uint64_t{1} << 32);
  ASSERT_EQ(ok("plugin:notification|show", {{"id", -5}, {"title", "Kept"}}), -5);
  // The image is real, so that 2^32 plus its id would find it if the id were cut to 32 bits. The
  // rows for menu and tray icons depend on that.
  const json image = ok("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  const json menu = ok("plugin:menu|new", {{"kind", "Menu"}});
  struct Row {
    const char* what;
    const char* key;
    json args;
    std::string error;
  };
  // Each bad number sits close to a good one. 2^31 is one past the largest 32-bit integer,
  // 2147483647. The two directory rows both hide 14: 2^32 + 14 has it in its low 32 bits, and
  // -65522 is 14 - 65536, so it has it in its low 16.
  const Row rows[] = {
      {"a notification id of 1e19",
       "plugin:notification|show",
       {{"id", huge}, {"title", "t"}},
       bad_arg_text("id", "show", "a 32-bit integer")},
      {"a notification id past 32 bits",
       "plugin:notification|show",
       {{"id", std::int64_t{1} << 31}, {"title", "t"}},
       bad_arg_text("id", "show", "a 32-bit integer")},
      {"a batch member's id of 1e19",
       "plugin:notification|batch",
       {{"notifications", {{{"id", huge}, {"title", "t"}}}}},
       bad_arg_text("id", "batch", "a 32-bit integer")},
      {"an id to cancel that wraps to another",
       "plugin:notification|cancel",
       {{"notifications", {wraps_to_minus_5}}},
       bad_arg_text("notifications", "cancel", "a list of 32-bit integers")},
      {"an id to remove that wraps to another",
       "plugin:notification|remove_active",
       {{"notifications", {{{"id", wraps_to_minus_5}}}}},
       bad_arg_text("notifications", "remove_active", "a list of {\"id\": 32-bit integer}")},
      {"a base directory past 32 bits",
       "plugin:path|resolve_directory",
       {{"directory", (std::uint64_t{1} << 32) + 14}},
       bad_arg_text("directory", "resolve_directory", "a base directory")},
      {"a negative base directory",
       "plugin:path|resolve_directory",
       {{"directory", -65522}},
       bad_arg_text("directory", "resolve_directory", "a base directory")},
      {"a negative badge count",
       "plugin:window|set_badge_count",
       {{"value", -5}},
       bad_arg_text("value", "set_badge_count", "a count of 0 or more, or null")},
      {"a badge count of 1e19",
       "plugin:window|set_badge_count",
       {{"value", huge}},
       bad_arg_text("value", "set_badge_count", "a count of 0 or more, or null")},
      {"a pixel byte past 32 bits",
       "plugin:image|new",
       {{"rgba", {beyond_32_bits.get<std::uint64_t>() + 1, 2, 3, 4}}, {"width", 1}, {"height", 1}},
       bad_arg_text("rgba", "new", "a list of bytes")},
      {"an image width past 32 bits",
       "plugin:image|new",
       {{"rgba", {1, 2, 3, 4}}, {"width", beyond_32_bits.get<std::uint64_t>() + 1}, {"height", 1}},
       bad_arg_text("width", "new", "a number of pixels")},
      {"an icon's resource id past 32 bits",
       "plugin:menu|new",
       {{"kind", "Icon"},
        {"options",
         {{"text", "i"},
          {"icon", beyond_32_bits.get<std::uint64_t>() + image.get<std::uint64_t>()}}}},
       bad_arg_text("icon", "new", "the resource id of an image")},
      {"a tray icon's image id past 32 bits",
       "plugin:tray|new",
       {{"options",
         {{"id", "t"},
          {"icon", beyond_32_bits.get<std::uint64_t>() + image.get<std::uint64_t>()}}}},
       bad_arg_text("icon", "new", "the resource id of an image, or null")},
      {"a popup point past the screen's numbers",
       "plugin:menu|popup",
       {{"rid", menu[0]}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 1e300}, {"y", 1}}}}}},
       bad_arg_text("at", "popup", "a position such as {\"Logical\": {\"x\": 10, \"y\": 20}}")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto answer = call(row.key, row.args);
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), row.error);
  }
  // Nothing was shown, taken away, counted or popped up.
  EXPECT_EQ(ok("plugin:notification|get_active").size(), 1u);
  // The one notification is the "Kept" one shown before the table, so the refused show and batch
  // calls added nothing.
  EXPECT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(main().badge_count(), std::nullopt);
  EXPECT_FALSE(tray_->icon("page-t"));
  EXPECT_TRUE(menus_->log().empty());
}

// The state is read back after each call, since a command that only ever maximised would pass the
// first half.
TEST_F(FrameworkCommandsTest, ToggleMaximizeFlipsTheWindow) {
  ASSERT_TRUE(call("plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(*call("plugin:window|is_maximized"), true);
  ASSERT_TRUE(call("plugin:window|internal_toggle_maximize"));
  EXPECT_EQ(*call("plugin:window|is_maximized"), false);
}

}  // namespace
}  // namespace velmora
