// A fresh folder under the temporary folder for one test, removed with its content when the
// object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sync_core::testing {

class TempFolder {
 public:
  TempFolder();  // ends the test program when no folder can be made
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

  // Writes `content` as the file `name` in the folder, replacing what was there; its absolute path.
  std::string write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace sync_core::testing
