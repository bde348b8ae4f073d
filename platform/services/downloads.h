// downloads: where the web views' downloads are saved — the user's download folder, never the home
// folder itself, under a file name that replaces nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/app.h"

namespace platform {

// The folder downloads go to: `xdg_download` (the desktop's configured download folder) when it is
// an absolute path other than `home`; otherwise `home`/Downloads. Creates nothing.
std::filesystem::path download_folder(const std::optional<std::filesystem::path>& xdg_download,
                                      const std::filesystem::path& home);

// A file name made from the name a server or page suggests: only the part after the last "/" or
// "\", without control characters and leading dots (no hidden files), at most kMaxDownloadName
// bytes (cut at a character boundary, the extension kept); "download" when nothing is left.
inline constexpr std::size_t kMaxDownloadName = 200;
std::string download_name(std::string_view suggested);

// The first path in `folder` that no file, folder or link holds: `name`, then "stem (1).ext",
// "stem (2).ext" and so on. Errors: no free name among the first thousand, or a failed look-up.
// The caller creates the file without replacing (another program may take the name meanwhile).
Status<std::filesystem::path> free_download_path(const std::filesystem::path& folder,
                                                 std::string_view name);

}  // namespace platform
