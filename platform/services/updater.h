// updater: the self-update transport: the update manifest at the configured endpoints, the
// version comparison, the download with its signature check, and the install at exit, which on
// Linux replaces the installed program with the verified artifact.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/core/app.h"
#include "platform/services/semver.h"

namespace platform {

// The manifest key of the platform this program was built for, such as "linux-x86_64".
std::string current_platform_key();

inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxArtifactBytes = std::size_t{512} << 20;
// The longest any one update request may take, however slowly its server keeps sending.
inline constexpr std::chrono::milliseconds kUpdateRequestDeadline = std::chrono::minutes(30);

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https addresses of the update manifest, tried in order
  std::string public_key;              // minisign public key (key line, key file or its Base64)
  SemVer current_version;              // the running version
  std::string platform_key = current_platform_key();
  std::filesystem::path staging_folder;     // made owner-only; downloads wait here until exit
  std::filesystem::path installed_program;  // replaced by the verified artifact at install
  // Whether a file can be made in a folder, as the install makes its copy beside the program; the
  // error is the reason. Unset: a probe file is made there and removed again. Tests set it, since
  // permissions do not hold back a root user.
  std::function<Status<>(const std::filesystem::path& folder)> can_write;
};

// One update that the manifest offers for this platform.
struct Update {
  std::string version;    // as the manifest writes it, without a leading "v"
  std::string url;        // https address of the artifact
  std::string signature;  // minisign signature (file text or its Base64)
  std::string notes;
};

enum class UpdateErrorKind {
  NoEndpoint,     // no endpoint configured
  Request,        // the request failed (connection, TLS, size limit, a redirect off https)
  Status,         // an answer other than 200 (or 204 for the manifest)
  Manifest,       // the manifest does not read, or offers nothing for this platform
  Signature,      // the artifact's signature does not hold under the configured key
  Io,             // staging or replacing the program failed
  CannotInstall,  // the program's folder takes no new file: the update could never be installed
};

struct UpdateError {
  UpdateErrorKind kind;
  std::string text;
};

template <class T = void>
using UpdateResult = base::Result<T, UpdateError>;

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Plain GET requests for the updater. The real one is libcurl with TLS always verified, redirects
// only to https and an overall deadline on every request; a fake serves tests. Blocking; callable
// from any thread.
class UpdateFetch {
 public:
  virtual ~UpdateFetch() = default;
  // The answer, or the failure's text. A body longer than `max_bytes` is a failure.
  virtual Status<HttpAnswer> get(const std::string& url, std::size_t max_bytes) = 0;
  // Writes the body to `file` (created owner-only, or truncated) as it arrives and answers the
  // status. A body longer than `max_bytes` is a failure; after a failure `file` may hold a part.
  virtual Status<long> get_to_file(const std::string& url, const std::filesystem::path& file,
                                   std::size_t max_bytes) = 0;
};

// Reads a manifest: {"version": "...", "notes": "...", "platforms": {"<key>": {"url": "...",
// "signature": "..."}}}. Only `platform_key`'s entry is taken, and its url must be https.
UpdateResult<Update> parse_manifest(std::string_view text, std::string_view platform_key);

// An update written to the staging folder after its signature held.
struct Downloaded {
  Update update;
  std::filesystem::path file;
};

// The updater's settings of the application context ({"endpoints": [...], "pubkey": "..."}) with
// the rest of the configuration. Settings that are missing or of the wrong type are left empty: a
// check then fails, as it does without endpoints.
UpdaterConfig updater_config(const nlohmann::json& settings, SemVer current_version,
                             std::filesystem::path staging_folder,
                             std::filesystem::path installed_program);

class Updater {
 public:
  Updater(UpdaterConfig config, std::shared_ptr<UpdateFetch> fetch);

  // Asks the endpoints in order until one answers. None: 204, or nothing newer than the running
  // version. Blocking.
  UpdateResult<std::optional<Update>> check();

  // Whether an update could be installed: CannotInstall with the reason when no file can be made
  // beside the installed program (a system-wide installation). Blocking, but brief.
  UpdateResult<> can_install() const;

  // Downloads the artifact straight into the staging folder (owner-only), checks its signature
  // against the configured key and only then gives it its staged name; a failed or refused
  // download leaves nothing behind. Blocking.
  UpdateResult<Downloaded> download(const Update& update);

  // Copies the staged artifact beside the installed program, checks the copy's signature again
  // and, only if it holds, renames it over the program: what is checked is what gets installed.
  // Nothing is run, so no shell is involved.
  UpdateResult<> install(const Downloaded& downloaded);

 private:
  UpdateResult<std::optional<Update>> ask(const std::string& endpoint);
  UpdateResult<> verify(const Update& update, const std::filesystem::path& file) const;

  UpdaterConfig config_;
  std::shared_ptr<UpdateFetch> fetch_;
};

// Registers `updater` as managed state (app.state<Updater>()).
void add_updater(Builder& builder, std::shared_ptr<Updater> updater);

}  // namespace platform
