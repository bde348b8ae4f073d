// drive: Drive in the application — the settings file "drive.json" with the connected workspaces,
// their refresh tokens in the credential store, the PKCE sign-in that connects a workspace, and the
// computer's device name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "platform/services/secret_store.h"
#include "sync-core/src/client/auth.h"
#include "sync-core/src/client/http_client.h"

namespace drive {

// A user-facing error text of the Drive settings and the sign-in: the failed action, ": " and the
// cause where there is one. Shown as it is.
struct Problem {
  std::string text;
  bool operator==(const Problem&) const = default;
};

template <class T = void>
using Outcome = base::Result<T, Problem>;

// One connected workspace. `origin` (scheme, host and port, no trailing "/") is its key everywhere
// and is compared byte for byte. `user_id` is none until the workspace's runner has met its user.
struct Connected {
  std::string origin;
  std::optional<std::string> user_id;
  bool operator==(const Connected&) const = default;
};

// The Drive settings: the connected workspaces in file order (the order runners start in).
struct Config {
  std::vector<Connected> workspaces;
  bool operator==(const Config&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The settings file: `data_dir` joined with "drive.json". Every change (save, forget, set_user,
// add) runs under one process-wide lock, and the file is replaced through a temporary file in the
// same folder that is flushed and renamed over it, so a reader sees the old or the new settings,
// never a part, and two changes on different threads never lose one another.

// The settings file of a data folder.
std::filesystem::path settings_file(const std::filesystem::path& data_dir);

// Reads "drive.json" strictly (see parse). Never fails: a missing, unreadable or malformed file
// reads as no workspace connected. Any thread.
Config load(const std::filesystem::path& data_dir);

// Strict reading: one JSON object with "workspaces", an array of objects each with "origin" (text)
// and an optional "user_id" (text or null); other keys are ignored. A byte-order mark, text around
// the root value, a key repeated in one object, a missing key or a value of the wrong type: none.
std::optional<Config> parse(std::string_view text);
// The exact bytes of the file: pretty printed with two spaces, keys in the order "workspaces",
// "origin", "user_id", "user_id" null when none, no line end after the closing "}".
std::string serialise(const Config& config);

// Creates the data folder (owner-only, with missing parents) and replaces "drive.json" with
// `config`. Problem: "Couldn't save the settings: " + the cause.
Outcome<> save(const std::filesystem::path& data_dir, const Config& config);

// The load-change-save sequences. A file that cannot be read or parsed counts as no workspace, as
// in `load`, but is first moved aside in the data folder as "drive.json.damaged-" + the local time
// (never over another file), and the sign-in's problem text (last_problem) says so by that name.
// When it cannot be moved: "Couldn't save the settings: drive.json can't be read or kept aside: " +
// the cause, and nothing changes. Neither text names the data folder's path, which holds the
// user's name.

// Removes the workspace's refresh token (any failure ignored), then every workspace with this
// origin from the settings, and saves (also when none was listed).
Outcome<> forget(platform::SecretStore& secrets, const std::filesystem::path& data_dir,
                 std::string_view origin);
// Sets `user_id` in every workspace with this origin and saves (also when none matched).
Outcome<> set_user(const std::filesystem::path& data_dir, std::string_view origin,
                   std::string_view user_id);
// What a sign-in does to the settings: drops every workspace with this origin and appends it at
// the end without a user id.
Outcome<> add(const std::filesystem::path& data_dir, std::string_view origin);

// ---------------------------------------------------------------------------------------------
// The credential store: service "org.velmora.desktop.drive", account = the workspace origin,
// secret = its refresh token. Blocking, any thread. Errors are the store's own texts, which never
// hold the secret; a missing or locked keyring is such an error, never a crash.
namespace safe_store {

inline constexpr std::string_view kService = "org.velmora.desktop.drive";

// The refresh token; none when no entry exists.
base::Result<std::optional<std::string>, std::string> get(platform::SecretStore& secrets,
                                                          std::string_view account);
// Stores or replaces the refresh token.
base::Result<void, std::string> set(platform::SecretStore& secrets, std::string_view account,
                                    std::string_view secret);
// Deletes the entry; every failure (a missing entry included) is ignored.
void remove(platform::SecretStore& secrets, std::string_view account);

}  // namespace safe_store

// ---------------------------------------------------------------------------------------------
// Sign-in: OAuth 2.0 authorization code with PKCE (S256), answered at "velmora://oauth".

// The sign-in under way: the workspace origin (trailing "/" removed), the state and the PKCE
// verifier (each 32 random bytes in URL-safe Base64 without padding). The verifier leaves the
// computer only as the "code_verifier" of the code redemption.
struct Pending {
  std::string origin;
  std::string state;
  std::string verifier;
};

// Makes a new pending sign-in for `origin` (replacing an earlier one of the same origin; the oldest
// of several goes beyond eight) and returns the address of
// the workspace's authorize page: origin + "/oauth/authorize" with client_id, redirect_uri,
// response_type, state, code_challenge, code_challenge_method, device_name and platform.
// Problem "This page can't connect Drive: <origin> is not a web address" when the origin is not an
// http(s) origin (a page without a web origin reads "null"); nothing pending changes then.
Outcome<std::string> begin(std::string_view origin);

// True exactly when the address's scheme is "velmora" and its host "oauth".
bool is_answer(const base::Url& address);

// Finishes the pending sign-in whose state the answer carries: takes it (it is used up whatever
// happens next), checks the error, then the code, redeems the code, stores the refresh token and
// adds the workspace to the settings. An answer whose state names no pending sign-in takes none, so
// a forged, stale or replayed answer ends no sign-in under way. Blocks for the redemption (up to 30
// s) on the calling thread, holding no lock meanwhile. Problems, in the order they are checked:
//   "No sign-in was under way."
//   "That answer wasn't for this sign-in. Try again."       (no pending sign-in has that state)
//   "Not connected: you chose Cancel."                       (error=access_denied)
//   "The sign-in didn't finish. Try again."                  (no code)
//   "Couldn't finish signing in: " + the AuthError text
//   "Couldn't keep the sign-in safely on this computer: " + the store's text
//   "Couldn't save the settings: " + the cause   (the new refresh token leaves the store again, and
//                                                 one it replaced is put back)
Outcome<Connected> finish(const base::Url& answer, const std::filesystem::path& data_dir,
                          platform::SecretStore& secrets, const sync_core::http::Tls& tls = {});

// Whether `finish` failed because the answer matches no sign-in under way (the first two problems
// above): a forged, stale or repeated answer, which any program can send.
bool matches_no_sign_in(const Problem& problem);

// "Couldn't finish signing in: " + the error's text.
Problem problem(const sync_core::auth::AuthError& error);

// The process-wide slots of the sign-in. Each is held only to copy or replace its value.
// The page that asked for Drive, its origin and its path (no query, no fragment): set by
// drive_connect, read by the answer; never cleared.
void set_from(std::string origin, std::string path);
// Where a failed sign-in sends the page back: the asking page's origin + drive_from(), so that the
// page returns to its own origin wherever the sign-in took it; "/drive" when no page was recorded.
std::string return_address();
// The last failed sign-in's problem: cleared by drive_connect, set by a failed answer, read by
// drive_status.
void clear_problem();
void set_problem(std::string text);
std::optional<std::string> last_problem();
// Test support: empties the three slots.
void reset_sign_in_slots();

// ---------------------------------------------------------------------------------------------

// One session start of a workspace: its refresh token from the credential store (none: SignedOut
// "not signed in on this computer"; a store failure: Unavailable with the store's text), the
// refresh grant, the new refresh token stored in place of the old one before going on, then the
// engine token and the Drive session. Blocking.
sync_core::auth::Result<sync_core::auth::EngineSession> engine_session(
    platform::SecretStore& secrets, std::string_view origin, const sync_core::http::Tls& tls = {});

// The computer's name: PRETTY_HOSTNAME of /etc/machine-info, else the host name, else "LocalHost".
std::string device_name();
// The same rule over given sources: the machine-info text (none when unreadable) and the host name
// (none when unreadable). A name that is empty or not UTF-8 is passed over.
std::string device_name_from(const std::optional<std::string>& machine_info,
                             const std::optional<std::string>& host_name);

}  // namespace drive

// The path to send the main window back to after a sign-in: the recorded page's path, or "/drive"
// when none was recorded or the recorded one would leave the page's origin (a path beginning "//"
// or "/\" reads as another host).
std::string drive_from();
