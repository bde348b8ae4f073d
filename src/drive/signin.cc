// The sign-in of a workspace (begin, answer check, code redemption) and the session start.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/fatal.h"
#include "src/drive/drive.h"

namespace drive {
namespace {

namespace auth = sync_core::auth;

// The process-wide slots of the sign-in; each lock guards the value beside it only.
// The sign-ins under way, oldest first: at most one per workspace origin, and a few in all.
constexpr std::size_t kMostPending = 8;
std::mutex pending_lock;
std::vector<Pending> pending;  // guarded by pending_lock
// The page that asked for Drive: its origin and its path.
struct AskingPage {
  std::string origin;
  std::string path;
};
std::mutex from_lock;
std::optional<AskingPage> from;  // guarded by from_lock
std::mutex problem_lock;
std::optional<std::string> problem_text;  // guarded by problem_lock

std::string random_text() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) base::fatal("random bytes from the system");
  return base::base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string challenge_of(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

constexpr std::string_view kNoneUnderWay = "No sign-in was under way.";
constexpr std::string_view kNotThisSignIn = "That answer wasn't for this sign-in. Try again.";

// Takes the sign-in the answer's state names. An answer that names none (forged, stale or
// replayed) ends no other sign-in: none is taken.
Outcome<Pending> take_pending(const std::optional<std::string>& state) {
  const std::lock_guard lock(pending_lock);
  if (pending.empty()) return std::unexpected(Problem{std::string(kNoneUnderWay)});
  const auto found = std::find_if(pending.begin(), pending.end(), [&](const Pending& entry) {
    return state && entry.state == *state;
  });
  if (found == pending.end()) return std::unexpected(Problem{std::string(kNotThisSignIn)});
  Pending taken = std::move(*found);
  pending.erase(found);
  return taken;
}

// The answer's query as a map; a key given twice keeps its last value.
std::map<std::string, std::string> answer_fields(const base::Url& answer) {
  std::map<std::string, std::string> fields;
  for (auto& [key, value] : answer.query_pairs()) fields[key] = value;
  return fields;
}

Problem fail(std::string text) { return Problem{std::move(text)}; }

}  // namespace

Outcome<std::string> begin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  // The origin comes from the calling page; one without a web origin ("null", a local page) has
  // no authorize page, and that is the page's error, not the program's end.
  auto parsed = base::Url::parse(std::string(origin) + "/oauth/authorize");
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") ||
      parsed->origin() != origin)
    return std::unexpected(
        fail("This page can't connect Drive: " + std::string(origin) + " is not a web address"));
  Pending made{std::string(origin), random_text(), random_text()};
  parsed->set_query_pairs({{"client_id", "velmora-desktop"},
                           {"redirect_uri", "velmora://oauth"},
                           {"response_type", "code"},
                           {"state", made.state},
                           {"code_challenge", challenge_of(made.verifier)},
                           {"code_challenge_method", "S256"},
                           {"device_name", device_name()},
                           {"platform", "linux"}});
  {
    const std::lock_guard lock(pending_lock);
    std::erase_if(pending, [&](const Pending& entry) { return entry.origin == made.origin; });
    if (pending.size() >= kMostPending) pending.erase(pending.begin());
    pending.push_back(std::move(made));
  }
  return parsed->href();
}

bool is_answer(const base::Url& address) {
  return address.scheme() == "velmora" && address.host() == "oauth";
}

Outcome<Connected> finish(const base::Url& answer, const std::filesystem::path& data_dir,
                          platform::SecretStore& secrets, const sync_core::http::Tls& tls) {
  const auto fields = answer_fields(answer);
  const auto state = fields.find("state");
  const Pending taken =
      VM_TRY(take_pending(state == fields.end() ? std::nullopt : std::optional(state->second)));
  const auto error = fields.find("error");
  if (error != fields.end() && error->second == "access_denied")
    return std::unexpected(fail("Not connected: you chose Cancel."));
  const auto code = fields.find("code");
  if (code == fields.end()) return std::unexpected(fail("The sign-in didn't finish. Try again."));
  auto tokens = auth::redeem(taken.origin, code->second, taken.verifier, tls);
  if (!tokens) return std::unexpected(problem(tokens.error()));
  const auto earlier = safe_store::get(secrets, taken.origin);
  if (auto kept = safe_store::set(secrets, taken.origin, tokens->refresh_token); !kept)
    return std::unexpected(
        fail("Couldn't keep the sign-in safely on this computer: " + kept.error()));
  if (auto added = add(data_dir, taken.origin); !added) {
    // A token that no settings name would stay in the store for good.
    if (earlier && *earlier)
      (void)safe_store::set(secrets, taken.origin, **earlier);
    else
      safe_store::remove(secrets, taken.origin);
    return std::unexpected(added.error());
  }
  return Connected{taken.origin, std::nullopt};
}

bool matches_no_sign_in(const Problem& problem) {
  return problem.text == kNoneUnderWay || problem.text == kNotThisSignIn;
}

Problem problem(const auth::AuthError& error) {
  return Problem{"Couldn't finish signing in: " + error.text()};
}

void set_from(std::string origin, std::string path) {
  const std::lock_guard lock(from_lock);
  from = AskingPage{std::move(origin), std::move(path)};
}

void clear_problem() {
  const std::lock_guard lock(problem_lock);
  problem_text.reset();
}

void set_problem(std::string text) {
  const std::lock_guard lock(problem_lock);
  problem_text = std::move(text);
}

std::optional<std::string> last_problem() {
  const std::lock_guard lock(problem_lock);
  return problem_text;
}

void reset_sign_in_slots() {
  {
    const std::lock_guard lock(pending_lock);
    pending.clear();
  }
  clear_problem();
  const std::lock_guard lock(from_lock);
  from.reset();
}

auth::Result<auth::EngineSession> engine_session(platform::SecretStore& secrets,
                                                 std::string_view origin,
                                                 const sync_core::http::Tls& tls) {
  auto stored = safe_store::get(secrets, origin);
  if (!stored)
    return std::unexpected(auth::AuthError(auth::AuthError::Unavailable, stored.error()));
  if (!*stored)
    return std::unexpected(
        auth::AuthError(auth::AuthError::SignedOut, "not signed in on this computer"));
  const auth::Tokens tokens = VM_TRY(auth::refresh(origin, **stored, tls));
  // Kept before the session exchange, so that a failure there does not lose a rotated token.
  if (auto kept = safe_store::set(secrets, origin, tokens.refresh_token); !kept)
    return std::unexpected(auth::AuthError(auth::AuthError::Unavailable, kept.error()));
  return auth::engine_session(origin, tokens.access_token, tls);
}

}  // namespace drive

namespace {

// The recorded path when it stays on the page's origin: a path beginning "//" (or "/\", which
// browsers read alike) would name another host when the page is sent back to it.
std::optional<drive::AskingPage> recorded_page() {
  std::optional<drive::AskingPage> recorded;
  {
    const std::lock_guard lock(drive::from_lock);
    recorded = drive::from;
  }
  if (!recorded) return std::nullopt;
  const std::string& path = recorded->path;
  if (!path.starts_with('/') || path.starts_with("//") || path.starts_with("/\\"))
    return std::nullopt;
  return recorded;
}

}  // namespace

std::string drive_from() {
  const auto recorded = recorded_page();
  return recorded ? recorded->path : "/drive";
}

std::string drive::return_address() {
  const auto recorded = recorded_page();
  if (!recorded) return "/drive";
  const bool web =
      recorded->origin.starts_with("https://") || recorded->origin.starts_with("http://");
  return web ? recorded->origin + recorded->path : recorded->path;
}
