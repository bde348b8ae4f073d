// paths: where the application keeps its files (the per-user data folder) and the user's profile
// folder, with the owner checks that keep those folders private.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/core/app.h"

namespace platform {

// Reads one environment variable; none when it is not set. Tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvLookup process_env();

// The user's data folder joined with `identifier`: $XDG_DATA_HOME when it is set to an absolute
// path, else $HOME/.local/share. None when neither gives a folder. Creates nothing.
std::optional<std::filesystem::path> app_data_folder(std::string_view identifier,
                                                     const EnvLookup& env);

// The fallback data folder: the temporary folder ($TMPDIR when absolute, else /tmp) joined with
// `name`.
std::filesystem::path temp_data_folder(std::string_view name, const EnvLookup& env);

// app_data_folder, or temp_data_folder(fallback_name) when it cannot be resolved. Never fails and
// creates nothing.
std::filesystem::path data_dir(std::string_view identifier, std::string_view fallback_name,
                               const EnvLookup& env);

// The profile folder: $USERPROFILE, else $HOME, else "." (the current folder).
std::filesystem::path profile_dir(const EnvLookup& env);

// The XDG configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config; none without
// either.
std::optional<std::filesystem::path> config_home(const EnvLookup& env);

// The path of the running program's executable (links resolved).
Status<std::filesystem::path> running_program();

// Makes `folder` a private folder of this user: creates it (and missing parents) when absent, the
// folder itself with mode 0700. An existing folder must be a real folder (not a link) owned by the
// effective user; its mode is then narrowed to 0700. Errors: "<folder> is owned by another user",
// "<folder> is not a folder", or the system's text of a failed call.
Status<> ensure_private_folder(const std::filesystem::path& folder);

// Writes `bytes` to `file` whole: into a new temporary file in the same folder that is flushed,
// closed and renamed over it, after which the folder is flushed so that the rename survives a
// crash. Readers see the old or the new content, never a part. The file gets `mode`. Every file
// the application writes whole goes through here. The error is the system's error number (the
// temporary file is gone then).
base::Result<void, int> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                     unsigned mode);
// As replace_file. Error: "Couldn't write <file>: " + the system's text.
Status<> write_file_atomically(const std::filesystem::path& file, std::string_view bytes,
                               unsigned mode);

// Why a file could not be read; `error` is the system's error number when there is one.
struct ReadFailure {
  enum Kind { Missing, NotRegular, TooLarge, Unreadable } kind;
  int error = 0;
};
// Opens a regular file for reading (links followed) without blocking on it, and checks once open
// that it is one, so that a named pipe or a device never holds the caller up. The caller closes
// the descriptor.
base::Result<int, ReadFailure> open_regular_file(const std::filesystem::path& file);
// The bytes of a regular file of at most `max_bytes`, opened as by open_regular_file.
base::Result<std::string, ReadFailure> read_regular_file(const std::filesystem::path& file,
                                                         std::size_t max_bytes);

// Reads a regular file of at most `max_bytes` (links followed), as read_regular_file. Errors:
// missing, not a regular file, larger than `max_bytes`, or unreadable.
Status<std::string> read_small_file(const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace platform
