// Starts of an application on a desktop whose session bus cannot be reached: one instance all the
// same, the others told so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/gtk/app.h"
#include "platform/gtk/testing/gui_session.h"

namespace platform::gtk {
namespace {

using namespace std::chrono_literals;

// args[1]: the identifier; args[2]: the file written once the loop is ready; args[3], when given
// as "bus", keeps the session's bus. Runs until SIGTERM.
int start_without_bus(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[3] != "bus")
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  Builder builder;
  builder.identifier(args.at(1)).plugin(std::make_unique<SingleInstance>(nullptr));
  builder.setup([ready = args.at(2)](AppHandle&) -> Status<> {
    std::ofstream(ready) << "ready\n";
    return {};
  });
  auto app = gui_testing::build_app(std::move(builder));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 3;
  }
  return (*app)->run();
}
const bool registered_without_bus =
    gui_testing::add_child_mode("start-without-bus", start_without_bus);

TEST(LoneInstanceGui, WithoutASessionBusASecondStartFindsTheFirstAndEnds) {
  const std::filesystem::path folder = gui_testing::session_folder();
  const std::string identifier = "org.velmora.guitest.lone" + std::to_string(::getpid());
  auto start = [&](const std::string& ready) {
    return gui_testing::start_child("start-without-bus", {identifier, (folder / ready).string()},
                                    folder);
  };
  auto ready = [&](const std::string& name) {
    return gui_testing::iterate_until([&] { return std::filesystem::exists(folder / name); }, 30s);
  };
  gui_testing::Process first = start("first");
  ASSERT_TRUE(ready("first"));
  gui_testing::Process second = start("second");
  EXPECT_TRUE(gui_testing::iterate_until([&] { return second.poll().has_value(); }, 30s));
  EXPECT_EQ(second.poll(), 3);
  EXPECT_FALSE(std::filesystem::exists(folder / "second"));
  EXPECT_FALSE(first.poll().has_value());
  // Once the first has ended, the next start is the one instance.
  first.stop();
  gui_testing::Process third = start("third");
  EXPECT_TRUE(ready("third"));
  (void)registered_without_bus;
}

// A shell without the desktop's bus (ssh -X, say) while the program runs in the desktop.
TEST(LoneInstanceGui, AStartWithoutASessionBusFindsAFirstStartOnTheBusAndEnds) {
  const std::filesystem::path folder = gui_testing::session_folder();
  const std::string identifier = "org.velmora.guitest.onbus" + std::to_string(::getpid());
  gui_testing::Process first = gui_testing::start_child(
      "start-without-bus", {identifier, (folder / "first").string(), "bus"}, folder);
  ASSERT_TRUE(
      gui_testing::iterate_until([&] { return std::filesystem::exists(folder / "first"); }, 30s));
  ASSERT_TRUE(gui_testing::bus_name_owned(identifier));
  gui_testing::Process second = gui_testing::start_child(
      "start-without-bus", {identifier, (folder / "second").string()}, folder);
  EXPECT_TRUE(gui_testing::iterate_until([&] { return second.poll().has_value(); }, 30s));
  EXPECT_EQ(second.poll(), 3);
  EXPECT_FALSE(std::filesystem::exists(folder / "second"));
  EXPECT_FALSE(first.poll().has_value());
}

}  // namespace
}  // namespace platform::gtk
