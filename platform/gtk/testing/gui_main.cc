// The main of GUI test programs. Run from a plain shell (no display, no session bus), it starts
// itself again in a session of its own (relaunch_in_session). Listing the tests needs no session.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gtk/testing/gui_session.h"

namespace gui_testing {
int run_child_mode(const std::string& name, const std::vector<std::string>& args);
}

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && std::getenv("VELMORA_GUI_SESSION") == nullptr) {
    return gui_testing::relaunch_in_session(argc, argv);
  }
  if (const char* mode = std::getenv("VELMORA_GUI_CHILD")) {
    const std::string name = mode;
    ::unsetenv("VELMORA_GUI_CHILD");
    return gui_testing::run_child_mode(name, std::vector<std::string>(argv, argv + argc));
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
