// data_dir: the per-user folder where the application keeps its own files ("drive.json", the
// state databases).
#pragma once

#include <filesystem>

#include "platform/core/app.h"
#include "platform/services/paths.h"

// The user's data folder joined with the application identifier ($XDG_DATA_HOME, else
// ~/.local/share); when that cannot be resolved, the temporary folder joined with
// "velmora-desktop". Never fails, creates nothing; any thread. Whoever creates it makes it
// owner-only (platform::ensure_private_folder), which also refuses a fallback folder that another
// user made first.
std::filesystem::path data_dir(const platform::AppHandle& app);
// The same for a given identifier and environment.
std::filesystem::path data_dir(std::string_view identifier, const platform::EnvLookup& env);
