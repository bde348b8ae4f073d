/*
 * Makes a uniquely named folder with mkdtemp, fills it on request and deletes the whole tree on
 * destruction.
 */
#include "testing/engine/temp_folder.h"

#include <stdlib.h>

#include <fstream>

#include "base/fatal.h"

namespace sync_core::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp replaces the six X's inside `pattern` itself, so the real name exists only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) base::fatal("a temporary folder for the test");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::write(const std::string& name, std::string_view content) const {
  const std::string path = (path_ / name).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  return path;
}

}  // namespace sync_core::testing
