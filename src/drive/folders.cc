#include "src/drive/folders.h"

#include "base/url.h"

namespace drive_runner {
namespace {

namespace fs = std::filesystem;

// A host that can stand as one folder name: "." and ".." would step out of it.
bool plain_name(std::string_view name) { return name != "." && name != ".."; }

}  // namespace

fs::path top_folder(const platform::EnvLookup& env) {
  // A relative home would put the user's files wherever the program happened to be started.
  for (const char* name : {"USERPROFILE", "HOME"})
    if (auto value = env(name); value && fs::path(*value).is_absolute())
      return fs::path(*value) / "Velmora";
  return {};
}

fs::path top_folder() { return top_folder(platform::process_env()); }

fs::path folder_for(const fs::path& top, std::string_view origin) {
  const auto url = base::Url::parse(origin);
  if (!url || !url->host()) return top / "Drive";
  const std::string& host = *url->host();
  const std::string label = host.substr(0, host.find('.'));
  if (label.empty() || !plain_name(label)) return top / "Drive";
  return top / label;
}

fs::path folder_for(std::string_view origin) { return folder_for(top_folder(), origin); }

std::optional<fs::path> database_for(const fs::path& data_dir, std::string_view origin) {
  const auto url = base::Url::parse(origin);
  const std::string host = url && url->host() ? *url->host() : std::string();
  if (!plain_name(host) || host.find('/') != std::string::npos) return std::nullopt;
  fs::path folder = data_dir / "drive";
  if (!host.empty()) folder /= host;
  return folder / "sync.db";
}

}  // namespace drive_runner
