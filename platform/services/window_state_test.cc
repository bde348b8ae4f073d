/*
 * Tests the state file by itself and then the plug-in inside a fake application. The file tests
 * write states or raw text and compare what loading gives back. The plug-in tests treat each
 * started application as one run of the program; the runs share a temporary data folder, so the
 * JSON file is all that carries state between them. Window changes are made on the fake window,
 * and events or pending tasks are then triggered by hand.
 */
#include "platform/services/window_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fake/app.h"
#include "platform/fake/temp_folder.h"
#include "platform/services/paths.h"

namespace platform {
namespace {

TEST(WindowStateFile, RoundTripsAndIsOwnerOnly) {
  const fake::TempFolder temp;
  // The "data" folder does not exist yet, so saving has to create it.
  const auto file = temp / "data" / "window-state.json";
  // The flags stand in the order maximized, decorated, full screen, and differ between the entries
  // so that a mix-up shows. The negative position checks that coordinates left of the screen
  // survive.
  const WindowStates states = {
      {"main", {{1280, 820}, {-40, 25}, true, false, false}},
      {"other", {{720, 520}, {0, 0}, false, true, true}},
  };
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WindowStateFile, CorruptFilesAndEntriesAreIgnored) {
  const fake::TempFolder temp;
  const auto file = temp / "window-state.json";
  struct Row {
    const char* what;
    std::string text;
    std::size_t entries;
  };
  // Only a fragment, without outer braces, so that rows can join it with a bad entry in one
  // object.
  const Row good = {
      "",
      R"("good": {"width": 800, "height": 600, "x": 1, "y": 2, "maximized": false, "decorated": true, "fullscreen": false})",
      1};
  // In the rows with a bad entry the good one must survive. The position 1e12 is refused because
  // it parses as a floating-point number; the missing flag is "maximized".
  const Row rows[] = {
      {"not JSON", "{\"main\": {\"width\": 8", 0},
      {"an array", "[1, 2]", 0},
      {"empty", "", 0},
      {"entry with a text width beside a good one",
       "{" + good.text +
           R"(, "bad": {"width": "800", "height": 600, "x": 1, "y": 2, "maximized": false, "decorated": true, "fullscreen": false}})",
       1},
      {"zero size beside a good one",
       "{" + good.text +
           R"(, "bad": {"width": 0, "height": 600, "x": 1, "y": 2, "maximized": false, "decorated": true, "fullscreen": false}})",
       1},
      {"huge position beside a good one",
       "{" + good.text +
           R"(, "bad": {"width": 10, "height": 600, "x": 1e12, "y": 2, "maximized": false, "decorated": true, "fullscreen": false}})",
       1},
      {"missing flag beside a good one",
       "{" + good.text +
           R"(, "bad": {"width": 10, "height": 600, "x": 1, "y": 2, "decorated": true, "fullscreen": false}})",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(write_file_atomically(file, row.text, 0600));
    const WindowStates states = load_window_states(file);
    EXPECT_EQ(states.size(), row.entries);
    if (row.entries == 1) {
      EXPECT_EQ(states.at("good").size, (Size{800, 600}));
    }
  }
  // A missing file is the normal case on a first run and gives an empty map.
  EXPECT_TRUE(load_window_states(temp / "missing.json").empty());
}

class WindowStatePluginTest : public ::testing::Test {
 protected:
  // Each call stands for a new run of the program: a fresh plug-in that knows only what the file
  // in temp_ holds.
  std::unique_ptr<fake::App> start_app() {
    Builder builder;
    builder.data_folder(temp_.path());
    builder.plugin(std::make_unique<WindowStatePlugin>());
    auto app = fake::App::build(std::move(builder)).value();
    EXPECT_TRUE(app->start());
    return app;
  }

  // The configuration always asks for 1280 by 820, so any other size seen right after opening was
  // restored from the file.
  fake::FakeWindow* open_main(fake::App& app, bool visible = true) {
    WindowConfig config;
    config.label = "main";
    config.inner_size = {1280, 820};
    config.visible = visible;
    EXPECT_TRUE(app.handle().create_window(config));
    return app.fake_window("main");
  }

  fake::TempFolder temp_;
};

TEST_F(WindowStatePluginTest, NormalGeometryIsSavedOnCloseAndRestoredNextTime) {
  {
    // The inner scope destroys the first application before the second one starts.
    auto app = start_app();
    fake::FakeWindow* window = open_main(*app);
    ASSERT_TRUE(window->set_inner_size({900, 700}));
    ASSERT_TRUE(window->set_position({30, 40}));
    ASSERT_TRUE(window->set_decorations(false));
    // No move or resize event was sent for the changes above, so the capture made on closing is
    // what records them.
    app->user_closes("main");
  }
  auto app = start_app();
  fake::FakeWindow* window = open_main(*app, /*visible=*/false);
  EXPECT_EQ(window->inner_size(), (Size{900, 700}));
  EXPECT_EQ(window->position(), (Position{30, 40}));
  EXPECT_EQ(window->is_decorated(), false);
  EXPECT_EQ(window->is_maximized(), false);
  // Visibility is never restored: a window created hidden stays hidden.
  EXPECT_EQ(window->is_visible(), false);
}

// A maximized window reports the screen's size; remembering that would make the restored window
// unable to go back to its normal size.
TEST_F(WindowStatePluginTest, MaximizedWindowKeepsItsNormalSize) {
  {
    auto app = start_app();
    fake::FakeWindow* window = open_main(*app);  // 1280 × 820
    ASSERT_TRUE(window->set_maximized(true));
    // Stands for the screen's size. The expected 1280 by 820 was captured when the window was
    // created, since the capture on closing takes only the flags of a maximized window.
    ASSERT_TRUE(window->set_inner_size({1920, 1080}));
    app->user_closes("main");
  }
  const WindowStates saved = load_window_states(temp_ / "window-state.json");
  ASSERT_TRUE(saved.contains("main"));
  EXPECT_TRUE(saved.at("main").maximized);
  EXPECT_EQ(saved.at("main").size, (Size{1280, 820}));
}

// The file follows the window while the program runs, so a logout or a kill loses nothing; what it
// holds is always the normal geometry, whichever order the window manager reports a maximize in.
TEST_F(WindowStatePluginTest, SettledChangesAreSavedWithTheNormalGeometry) {
  using Kind = WindowEvent::Kind;
  struct Row {
    const char* name;
    // A failed ASSERT inside returns from the lambda only, and the row then carries on with its
    // checks.
    std::function<void(fake::App&, fake::FakeWindow&)> act;
    WindowGeometry saved;
  };
  const Row rows[] = {
      {"a move",
       [](fake::App& app, fake::FakeWindow& window) {
         ASSERT_TRUE(window.set_position({30, 40}));
         app.window_changes("main", Kind::Moved);
       },
       {{1280, 820}, {30, 40}, false, true, false}},
      {"a maximize whose new geometry comes before the new state",
       [](fake::App& app, fake::FakeWindow& window) {
         ASSERT_TRUE(window.set_position({30, 40}));
         app.window_changes("main", Kind::Moved);
         // Lets the move settle, so that 30, 40 is recorded as the normal position before the
         // maximize begins.
         app.run_pending();
         // The screen's geometry arrives while the window still counts as normal. The three events
         // that follow share one settling period, so the window is read only after set_maximized.
         // Reading it at each event would record 0, 0 and 1920 by 1080 as normal.
         ASSERT_TRUE(window.set_position({0, 0}));
         ASSERT_TRUE(window.set_inner_size({1920, 1080}));
         app.window_changes("main", Kind::Moved);
         app.window_changes("main", Kind::Resized);
         ASSERT_TRUE(window.set_maximized(true));
         app.window_changes("main", Kind::StateChanged);
       },
       {{1280, 820}, {30, 40}, true, true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Otherwise the geometry saved by the previous row would be restored into this row's window.
    std::filesystem::remove(temp_ / "window-state.json");
    auto app = start_app();
    fake::FakeWindow* window = open_main(*app);
    row.act(*app, *window);
    // Runs the delayed save. The window is not closed before the file is read, so the content
    // comes from settling alone.
    app->run_pending();
    const WindowStates saved = load_window_states(temp_ / "window-state.json");
    ASSERT_TRUE(saved.contains("main"));
    EXPECT_EQ(saved.at("main"), row.saved);
  }
}

}  // namespace
}  // namespace platform
