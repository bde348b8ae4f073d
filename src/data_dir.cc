/*
 * Forwards to the platform's lookup with a fixed fallback name, by default using the process
 * environment.
 */
#include "src/data_dir.h"

std::filesystem::path data_dir(std::string_view identifier, const platform::EnvLookup& env) {
  return platform::data_dir(identifier, "velmora-desktop", env);
}

std::filesystem::path data_dir(const platform::AppHandle& app) {
  return data_dir(app.identifier(), platform::process_env());
}
