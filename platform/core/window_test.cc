/*
 * Checks how the theme is chosen from the dark preference and the theme's name, one table row per
 * case.
 */
#include "platform/core/window.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Theme, DarkWhenPreferredOrNamedSo) {
  struct Row {
    const char* what;
    bool prefer_dark;
    const char* name;
    Theme theme;
  };
  // Only the end of the name counts, after lowering its case: "Arc-Darker" ends in "-darker",
  // while "Darkish-blue" has neither ending and stays light.
  const Row rows[] = {
      {"the default theme", false, "Adwaita", Theme::Light},
      {"a dark variant", false, "Adwaita-dark", Theme::Dark},
      {"a dark variant written in capitals", false, "Yaru-Dark", Theme::Dark},
      {"a darker variant", false, "Arc-Darker", Theme::Dark},
      {"dark preferred", true, "Adwaita", Theme::Dark},
      {"dark in the middle of the name", false, "Darkish-blue", Theme::Light},
      {"no theme name", false, "", Theme::Light},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(theme_of(row.prefer_dark, row.name), row.theme);
  }
}

}  // namespace
}  // namespace platform
