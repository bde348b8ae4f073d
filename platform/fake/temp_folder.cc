/*
 * Creates the folder with mkdtemp and keeps its path for the destructor.
 */
#include "platform/fake/temp_folder.h"

#include <stdlib.h>

#include <string>

#include "base/fatal.h"

namespace platform::fake {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp puts the final name into pattern itself, so path_ is taken afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) base::fatal("a temporary test folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace platform::fake
