/*
 * Carries an update from manifest to installed program. check asks the endpoints and yields an
 * Update newer than the running version; download fetches it to a part file, verifies it and gives
 * it its staged name; install copies that file beside the program, verifies the copy and renames
 * it into place. The stages share only the configuration and the fetcher, and the Update and
 * Downloaded values carry the rest from one call to the next. Failures travel as an UpdateError
 * whose kind tells the stage or cause.
 */
#include "platform/services/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/services/deep_link.h"
#include "platform/services/minisign.h"
#include "platform/services/paths.h"

namespace platform {
namespace {

std::unexpected<UpdateError> fail(UpdateErrorKind kind, std::string text) {
  return std::unexpected(UpdateError{kind, std::move(text)});
}

bool is_https(std::string_view url) { return scheme_of(url) == "https"; }

// A missing member and one of another type both become empty, so callers need one check, and get
// never throws on a wrong type.
std::string text_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Letters, digits and "._-+" only: the version becomes part of a file name.
bool safe_file_part(std::string_view text) {
  // "1.3.0-rc.1" passes; a slash is outside the set, and ".." is refused although single dots are
  // allowed.
  return !text.empty() && text.find("..") == std::string_view::npos &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '.' || c == '-' || c == '_' || c == '+';
         });
}

// The installed program's permissions, kept by its replacement.
std::filesystem::perms mode_of(const std::filesystem::path& program) {
  // The mask keeps only the read, write and execute bits. When the program can't be examined, for
  // instance because it is absent, the mode is 0755.
  struct stat info {};
  return std::filesystem::perms(::stat(program.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0755);
}

std::error_code flush(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const int synced = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  return synced == 0 ? std::error_code() : std::error_code(saved, std::generic_category());
}

// Copies `from` to `to` with `mode`, flushed to disk so that a rename over the program after it
// never leaves an empty program behind a crash. Nothing is left at `to` on failure.
UpdateResult<> copy_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                            std::filesystem::perms mode) {
  std::error_code error;
  // Each step runs only while `error` is clear, so the message names the first failure. The flush
  // comes last to cover both the contents and the new mode.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) std::filesystem::permissions(to, mode, error);
  if (!error) error = flush(to);
  if (!error) return {};
  // A separate error code, so that the cleanup doesn't overwrite the one reported below.
  std::error_code ignored;
  std::filesystem::remove(to, ignored);
  return fail(UpdateErrorKind::Io,
              "Couldn't copy the update to " + to.string() + ": " + error.message());
}

Status<> probe_folder(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / (".velmora-probe-" + std::to_string(::getpid()));
  // O_EXCL makes this fail on an existing file instead of opening it, and the process id in the
  // name keeps two running instances apart.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

std::string current_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

UpdateResult<Update> parse_manifest(std::string_view text, std::string_view platform_key) {
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return fail(UpdateErrorKind::Manifest, "The update manifest is not a JSON object");
  Update update;
  update.version = text_member(manifest, "version");
  // Drops a single lowercase "v": "v1.3.0" becomes "1.3.0", while "vv1.3.0" still fails the parse
  // below.
  if (update.version.starts_with('v')) update.version.erase(0, 1);
  update.notes = text_member(manifest, "notes");
  // ask dereferences the parse of this version without a check, and relies on this refusal.
  if (!SemVer::parse(update.version))
    return fail(UpdateErrorKind::Manifest, "The update manifest has no valid version");
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    return fail(UpdateErrorKind::Manifest, "The update manifest lists no platforms");
  const auto entry = platforms->find(std::string(platform_key));
  if (entry == platforms->end() || !entry->is_object())
    return fail(UpdateErrorKind::Manifest,
                "The update manifest has nothing for " + std::string(platform_key));
  update.url = text_member(*entry, "url");
  update.signature = text_member(*entry, "signature");
  if (!is_https(update.url))
    return fail(UpdateErrorKind::Manifest, "The update's address is not an https address");
  if (update.signature.empty())
    return fail(UpdateErrorKind::Manifest, "The update has no signature");
  return update;
}

UpdaterConfig updater_config(const nlohmann::json& settings, SemVer current_version,
                             std::filesystem::path staging_folder,
                             std::filesystem::path installed_program) {
  UpdaterConfig config;
  if (settings.is_object()) {
    const auto endpoints = settings.find("endpoints");
    // Entries that are not strings are skipped; the others keep their order, which is the order
    // check asks them in.
    if (endpoints != settings.end() && endpoints->is_array())
      for (const auto& endpoint : *endpoints)
        if (endpoint.is_string()) config.endpoints.push_back(endpoint.get<std::string>());
    config.public_key = text_member(settings, "pubkey");
  }
  config.current_version = std::move(current_version);
  config.staging_folder = std::move(staging_folder);
  config.installed_program = std::move(installed_program);
  return config;
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<UpdateFetch> fetch)
    : config_(std::move(config)), fetch_(std::move(fetch)) {}

UpdateResult<std::optional<Update>> Updater::check() {
  if (config_.endpoints.empty())
    return fail(UpdateErrorKind::NoEndpoint, "No update endpoint is configured");
  // A starting value only: the list is not empty, so the loop either returns or replaces it.
  UpdateError last{UpdateErrorKind::NoEndpoint, ""};
  for (const std::string& endpoint : config_.endpoints) {
    auto answer = ask(endpoint);
    // An answer of "nothing newer" also ends the search; later endpoints are asked only after an
    // error. If all fail, the last error is the one returned.
    if (answer) return answer;
    last = std::move(answer).error();
  }
  return std::unexpected(last);
}

UpdateResult<std::optional<Update>> Updater::ask(const std::string& endpoint) {
  if (!is_https(endpoint))
    return fail(UpdateErrorKind::Request, "The update endpoint is not an https address");
  auto answer = fetch_->get(endpoint, kMaxManifestBytes);
  if (!answer) return fail(UpdateErrorKind::Request, answer.error());
  if (answer->status == 204) return std::nullopt;
  if (answer->status != 200)
    return fail(UpdateErrorKind::Status,
                "The update endpoint answered " + std::to_string(answer->status));
  Update update = VM_TRY(parse_manifest(answer->body, config_.platform_key));
  // Build metadata doesn't count: with 1.2.3 running, "1.2.3+build.5" compares equal and is no
  // update, and neither is "1.2.3-rc.1".
  if (*SemVer::parse(update.version) <= config_.current_version) return std::nullopt;
  return update;
}

UpdateResult<> Updater::verify(const Update& update, const std::filesystem::path& file) const {
  auto verified =
      minisign::verify_file(config_.public_key, update.signature, file, kMaxArtifactBytes);
  if (verified) return {};
  // A file that can't be read is reported as Io, so that Signature stands for the other failures
  // of the check.
  const bool unreadable = verified.error().kind == minisign::ErrorKind::Unreadable;
  return fail(unreadable ? UpdateErrorKind::Io : UpdateErrorKind::Signature, verified.error().text);
}

UpdateResult<> Updater::can_install() const {
  // The folder matters, not the program file: install makes a new file there and renames it over
  // the program.
  const std::filesystem::path folder = config_.installed_program.parent_path();
  auto writable = config_.can_write ? config_.can_write(folder) : probe_folder(folder);
  if (writable) return {};
  return fail(UpdateErrorKind::CannotInstall, "Velmora can't update itself: it can't write to " +
                                                  folder.string() + " (" + writable.error() +
                                                  "). Update it the way it was installed.");
}

UpdateResult<Downloaded> Updater::download(const Update& update) {
  // Checked here as well as in parse_manifest, because the caller may pass an Update built some
  // other way.
  if (!is_https(update.url))
    return fail(UpdateErrorKind::Request, "The update's address is not an https address");
  if (!safe_file_part(update.version))
    return fail(UpdateErrorKind::Manifest, "The update's version is not usable");
  if (auto folder = ensure_private_folder(config_.staging_folder); !folder)
    return fail(UpdateErrorKind::Io, folder.error());
  // Version 1.3.0 on x86_64 is staged as "1.3.0-linux-x86_64", and arrives under that name with
  // ".part" added.
  const std::filesystem::path file =
      config_.staging_folder / (update.version + "-" + config_.platform_key);
  std::filesystem::path part = file;
  part += ".part";
  // Ends the download once the part file may exist: a failed result removes the part and passes
  // its error on, a good one renames the part to its staged name.
  auto kept = [&](UpdateResult<> result) -> UpdateResult<Downloaded> {
    std::error_code ignored;
    if (!result) {
      std::filesystem::remove(part, ignored);
      return std::unexpected(std::move(result).error());
    }
    std::error_code error;
    std::filesystem::rename(part, file, error);
    if (error)
      return fail(UpdateErrorKind::Io, "Couldn't stage " + file.string() + ": " + error.message());
    return Downloaded{update, file};
  };
  auto status = fetch_->get_to_file(update.url, part, kMaxArtifactBytes);
  if (!status) return kept(fail(UpdateErrorKind::Request, status.error()));
  if (*status != 200)
    return kept(
        fail(UpdateErrorKind::Status, "The update download answered " + std::to_string(*status)));
  // Verified under the part name, so a file whose signature fails never gets the staged name.
  return kept(verify(update, part));
}

UpdateResult<> Updater::install(const Downloaded& downloaded) {
  const std::filesystem::path& program = config_.installed_program;
  // For a program named "tool" the copy is ".tool.update". Being in the same folder keeps the
  // rename within one file system, where it replaces the program in a single step.
  const std::filesystem::path copy =
      program.parent_path() / ("." + program.filename().string() + ".update");
  VM_TRY(copy_durably(downloaded.file, copy, mode_of(program)));
  // The check runs on the copy, not the staged file, because the copy is what the rename puts in
  // place and the staged file may have waited since the download.
  if (auto verified = verify(downloaded.update, copy); !verified) {
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    return verified;
  }
  std::error_code error;
  std::filesystem::rename(copy, program, error);
  if (error)
    return fail(UpdateErrorKind::Io,
                "Couldn't replace " + program.string() + ": " + error.message());
  // The program is already replaced, so a failure to remove the staged file doesn't turn the
  // install into an error.
  std::filesystem::remove(downloaded.file, error);
  return {};
}

void add_updater(Builder& builder, std::shared_ptr<Updater> updater) {
  builder.manage<Updater>(std::move(updater));
}

}  // namespace platform
