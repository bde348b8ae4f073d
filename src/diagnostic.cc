/*
 * Joins text and line feed first, so that a single write carries both.
 */
#include "src/diagnostic.h"

#include <unistd.h>

#include <string>

namespace velmora {

void diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace velmora
