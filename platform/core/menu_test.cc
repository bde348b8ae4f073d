/*
 * Runs accelerator() over a table of written combinations and compares each result with the
 * toolkit's form, or with none.
 */
#include "platform/core/menu.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Accelerators, BecomeTheToolkitsKeyCombinations) {
  struct Row {
    const char* written;
    std::optional<std::string> toolkit;
  };
  // The refused rows fail for different reasons: F25 is out of range, Hyper is no modifier,
  // "Ctrl+" and "" have an empty key, and SS names no key.
  const Row rows[] = {
      {"CmdOrCtrl+S", "<Control>s"},  {"commandorcontrol+shift+Z", "<Control><Shift>z"},
      {"Alt+F4", "<Alt>F4"},          {"Super+Space", "<Super>space"},
      {"Ctrl+Plus", "<Control>plus"}, {"Shift+PageDown", "<Shift>Page_Down"},
      {"Ctrl+,", "<Control>comma"},   {"F24", "F24"},
      {"F25", std::nullopt},          {"Ctrl+Hyper+Q", std::nullopt},
      {"Ctrl+", std::nullopt},        {"", std::nullopt},
      {"Ctrl+SS", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.written);
    EXPECT_EQ(accelerator(row.written), row.toolkit);
  }
}

}  // namespace
}  // namespace platform
