#include "src/drive/drive.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/services/paths.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Every load-change-save of the settings, on any thread, runs under this lock.
std::mutex settings_lock;

Problem not_saved(std::string_view cause) {
  return Problem{"Couldn't save the settings: " + std::string(cause)};
}

// The file's bytes; none when it does not exist; an error text for any other failure, a file that
// is not a regular one (a pipe would hold the caller up) or is absurdly large included.
base::Result<std::optional<std::string>, std::string> read_file(const fs::path& file) {
  constexpr std::size_t kMostBytes = 1 << 24;
  auto bytes = platform::read_regular_file(file, kMostBytes);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case platform::ReadFailure::Missing: return std::nullopt;
    case platform::ReadFailure::NotRegular:
      return std::unexpected(std::string("it is not a regular file"));
    case platform::ReadFailure::TooLarge: return std::unexpected(std::string("it is too large"));
    default: return std::unexpected(std::string(std::strerror(bytes.error().error)));
  }
}

Outcome<> save_locked(const fs::path& data_dir, const Config& config) {
  if (auto made = platform::ensure_private_folder(data_dir); !made)
    return std::unexpected(not_saved(made.error()));
  if (auto written = platform::replace_file(settings_file(data_dir), serialise(config), 0600);
      !written)
    return std::unexpected(not_saved(std::strerror(written.error())));
  return {};
}

// Moves an unreadable settings file aside under "drive.json.damaged-" + the local time, never
// over another file, and gives that name.
base::Result<std::string, std::string> keep_aside(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (::localtime_r(&now, &local) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
  const std::string base = file.filename().string() + ".damaged-" + stamp;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    const fs::path aside = file.parent_path() / name;
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
      return name;
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string(std::strerror(EEXIST)));
}

// The settings as they stand before a change: a missing file is no workspace. A file that cannot
// be read or parsed reads as no workspace too, as it does for every reader, but it is first kept
// aside, so that the workspaces it may still name are not lost with it, and the user is told
// through the sign-in's problem text, which the page shows: it names the file only.
Outcome<Config> load_for_change(const fs::path& data_dir) {
  const fs::path file = settings_file(data_dir);
  auto bytes = read_file(file);
  if (bytes && !*bytes) return Config{};
  if (bytes)
    if (auto config = parse(**bytes)) return *config;
  auto kept = keep_aside(file);
  if (!kept)
    return std::unexpected(
        not_saved(file.filename().string() + " can't be read or kept aside: " + kept.error()));
  set_problem("Velmora couldn't read its Drive settings, so it kept them as " + *kept +
              " in its data folder and started them afresh. Connect again any workspace that is "
              "missing.");
  return Config{};
}

template <class Change>
Outcome<> change_settings(const fs::path& data_dir, Change change) {
  const std::lock_guard lock(settings_lock);
  Config config = VM_TRY(load_for_change(data_dir));
  change(config);
  return save_locked(data_dir, config);
}

void drop_origin(Config& config, std::string_view origin) {
  std::erase_if(config.workspaces, [&](const Connected& entry) { return entry.origin == origin; });
}

// Refuses a key given twice in one object, which the JSON reader would otherwise let pass with the
// last value winning.
class DuplicateKeys {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys_.emplace_back(); break;
      case json::parse_event_t::object_end: keys_.pop_back(); break;
      case json::parse_event_t::key:
        if (!keys_.back().insert(parsed.get<std::string>()).second) *repeated_ = true;
        break;
      default: break;
    }
    return true;
  }
  bool repeated() const { return *repeated_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::shared_ptr<bool> repeated_ = std::make_shared<bool>(false);
};

std::optional<Connected> read_workspace(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto origin = entry.find("origin");
  if (origin == entry.end() || !origin->is_string()) return std::nullopt;
  Connected workspace{origin->get<std::string>(), std::nullopt};
  const auto user = entry.find("user_id");
  if (user != entry.end() && !user->is_null()) {
    if (!user->is_string()) return std::nullopt;
    workspace.user_id = user->get<std::string>();
  }
  return workspace;
}

}  // namespace

fs::path settings_file(const fs::path& data_dir) { return data_dir / "drive.json"; }

std::optional<Config> parse(std::string_view text) {
  // The reader would skip a byte-order mark; the file's format allows none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  DuplicateKeys duplicates;
  // The callback is copied by the reader; the flag it sets is shared.
  const json root = json::parse(text, duplicates, /*allow_exceptions=*/false);
  if (root.is_discarded() || duplicates.repeated() || !root.is_object()) return std::nullopt;
  const auto list = root.find("workspaces");
  if (list == root.end() || !list->is_array()) return std::nullopt;
  Config config;
  for (const json& entry : *list) {
    auto workspace = read_workspace(entry);
    if (!workspace) return std::nullopt;
    config.workspaces.push_back(std::move(*workspace));
  }
  return config;
}

std::string serialise(const Config& config) {
  ordered_json list = ordered_json::array();
  for (const Connected& workspace : config.workspaces) {
    ordered_json entry = ordered_json::object();
    entry["origin"] = workspace.origin;
    entry["user_id"] = workspace.user_id ? ordered_json(*workspace.user_id) : ordered_json(nullptr);
    list.push_back(std::move(entry));
  }
  ordered_json root = ordered_json::object();
  root["workspaces"] = std::move(list);
  // Replacing bad UTF-8 instead of throwing: serialising plain data never fails.
  return root.dump(2, ' ', false, json::error_handler_t::replace);
}

Config load(const fs::path& data_dir) {
  auto bytes = read_file(settings_file(data_dir));
  if (!bytes || !*bytes) return {};
  return parse(**bytes).value_or(Config{});
}

Outcome<> save(const fs::path& data_dir, const Config& config) {
  const std::lock_guard lock(settings_lock);
  return save_locked(data_dir, config);
}

Outcome<> forget(platform::SecretStore& secrets, const fs::path& data_dir,
                 std::string_view origin) {
  safe_store::remove(secrets, origin);
  return change_settings(data_dir, [&](Config& config) { drop_origin(config, origin); });
}

Outcome<> set_user(const fs::path& data_dir, std::string_view origin, std::string_view user_id) {
  return change_settings(data_dir, [&](Config& config) {
    for (Connected& workspace : config.workspaces)
      if (workspace.origin == origin) workspace.user_id = std::string(user_id);
  });
}

Outcome<> add(const fs::path& data_dir, std::string_view origin) {
  return change_settings(data_dir, [&](Config& config) {
    drop_origin(config, origin);
    config.workspaces.push_back(Connected{std::string(origin), std::nullopt});
  });
}

namespace safe_store {

base::Result<std::optional<std::string>, std::string> get(platform::SecretStore& secrets,
                                                          std::string_view account) {
  return secrets.read(kService, account);
}

base::Result<void, std::string> set(platform::SecretStore& secrets, std::string_view account,
                                    std::string_view secret) {
  return secrets.write(kService, account, secret);
}

void remove(platform::SecretStore& secrets, std::string_view account) {
  (void)secrets.remove(kService, account);
}

}  // namespace safe_store

}  // namespace drive
