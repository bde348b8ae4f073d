// folders: where Drive's files lie on disk — the Velmora folder, each workspace's folder in it —
// and where a workspace's state database is kept. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/services/paths.h"

namespace drive_runner {

// The folder that holds every workspace folder: $USERPROFILE, else $HOME, joined with "Velmora";
// a variable that is empty or not an absolute path counts as unset. Empty when neither names one:
// there is then no place for Drive's files, and no runner starts.
std::filesystem::path top_folder();
std::filesystem::path top_folder(const platform::EnvLookup& env);
// A workspace's folder: top folder joined with the first dot-separated label of the origin's host;
// "Drive" when the origin does not parse, has no host, or that label is empty (or "." or "..").
std::filesystem::path folder_for(std::string_view origin);
std::filesystem::path folder_for(const std::filesystem::path& top, std::string_view origin);
// A workspace's state database: data folder / "drive" / the origin's host / "sync.db" (the host
// part empty when the origin has none). None when the host would not name one folder.
std::optional<std::filesystem::path> database_for(const std::filesystem::path& data_dir,
                                                  std::string_view origin);

}  // namespace drive_runner
