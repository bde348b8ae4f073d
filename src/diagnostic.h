// diagnostic: the application's one way to say something went wrong: a single line on standard
// error (there is no log file). Lines never carry secrets: no tokens, codes or sign-in answers.
#pragma once

#include <string_view>

namespace velmora {

// Writes `line` and a line feed to standard error in one write. Any thread.
void diagnostic(std::string_view line);

}  // namespace velmora
