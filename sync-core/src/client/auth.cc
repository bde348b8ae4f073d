/*
 * Turns the answers of the sign-in endpoints into tokens, a session or an AuthError that says
 * whether trying again makes sense. redeem and refresh differ in the form they send; grant posts
 * it and tokens reads the answer. engine_session chains two bearer POSTs, using the token from the
 * first to authorize the second. Nothing is kept between calls.
 */
#include "sync-core/src/client/auth.h"

#include "base/fatal.h"
#include "base/url.h"
#include "sync-core/src/client/wire.h"

namespace sync_core::auth {
namespace {

constexpr std::chrono::seconds kTimeout{30};
constexpr char kClientId[] = "velmora-desktop";
constexpr char kRedirect[] = "velmora://oauth";

// Failing to create a client goes to base::fatal instead of becoming an AuthError, so callers have
// no error path for it.
http::Client client(const http::Tls& tls) {
  auto made = http::Client::create("", kTimeout, tls);
  if (!made) base::fatal("an HTTP client");
  return std::move(*made);
}

AuthError unavailable(std::string detail) { return {AuthError::Unavailable, std::move(detail)}; }

std::string error_status(long status) { return "the server answered " + std::to_string(status); }

// Adds the reason phrase for the two statuses that engine_session treats as refusals; another
// status gives the bare number and a closing space is never left behind.
std::string status_line(long status) {
  return std::to_string(status) + (status == 401   ? " Unauthorized"
                                   : status == 403 ? " Forbidden"
                                                   : "");
}

Result<Tokens> grant(std::string_view origin,
                     const std::vector<std::pair<std::string, std::string>>& form,
                     const http::Tls& tls) {
  const std::string body = base::form_encode(form);
  auto answer = client(tls).send({"POST",
                                  std::string(origin) + "/oauth/token",
                                  {{"content-type", "application/x-www-form-urlencoded"}},
                                  body});
  // No HTTP answer at all says nothing about the grant, so it is Unavailable and not SignedOut.
  if (!answer) return std::unexpected(unavailable(std::move(answer).error()));
  return tokens(answer->status, answer->body);
}

// A bodiless POST with a bearer token; the answer whatever its status, or Unavailable.
Result<http::Response> post_bearer(http::Client& http, std::string url, std::string_view token) {
  auto answer =
      http.send({"POST", std::move(url), {{"authorization", "Bearer " + std::string(token)}}});
  if (!answer) return std::unexpected(unavailable(std::move(answer).error()));
  return std::move(*answer);
}

}  // namespace

std::string AuthError::text() const {
  return (kind_ == SignedOut ? "signed out: " : "unavailable: ") + detail_;
}

Result<Tokens> tokens(long status, std::string_view body) {
  // These two go first because they are also outside 2xx and would otherwise be reported as
  // Unavailable. A 403 does take that path, unlike in engine_session.
  if (status == 400 || status == 401)
    return std::unexpected(AuthError(AuthError::SignedOut, "the sign-in ended"));
  if (!http::is_success(status))
    return std::unexpected(unavailable("the workspace answered " + std::to_string(status)));
  // The values come back in the order the names are asked for: [0] is the access token, [1] the
  // refresh token.
  auto reply = remote::decode_strings(body, {"access_token", "refresh_token"});
  if (!reply) return std::unexpected(unavailable(std::move(reply).error()));
  return Tokens{std::move((*reply)[0]), std::move((*reply)[1])};
}

// OAuth wants the redirect_uri and client_id here to equal those of the authorize request, and the
// verifier to hash to the challenge sent there.
Result<Tokens> redeem(std::string_view origin, std::string_view code, std::string_view verifier,
                      const http::Tls& tls) {
  return grant(origin,
               {{"grant_type", "authorization_code"},
                {"code", std::string(code)},
                {"redirect_uri", kRedirect},
                {"code_verifier", std::string(verifier)},
                {"client_id", kClientId}},
               tls);
}

Result<Tokens> refresh(std::string_view origin, std::string_view refresh_token,
                       const http::Tls& tls) {
  return grant(origin,
               {{"grant_type", "refresh_token"},
                {"refresh_token", std::string(refresh_token)},
                {"client_id", kClientId}},
               tls);
}

Result<EngineSession> engine_session(std::string_view origin, std::string_view access_token,
                                     const http::Tls& tls) {
  http::Client http = client(tls);
  const http::Response minted =
      VM_TRY(post_bearer(http, std::string(origin) + "/api/v1/desktop/engine-token", access_token));
  if (minted.status == 401 || minted.status == 403)
    return std::unexpected(AuthError(AuthError::SignedOut,
                                     "the workspace said no (" + status_line(minted.status) + ")"));
  // A status below 400 is judged by its body: a 302 without a readable token is Unavailable
  // through the decoder's error.
  if (minted.status >= 400 && minted.status <= 599)
    return std::unexpected(unavailable(error_status(minted.status)));
  auto engine = remote::decode_strings(minted.body, {"token"});
  if (!engine) return std::unexpected(unavailable(std::move(engine).error()));
  const EngineToken engine_token{std::move((*engine)[0])};

  const std::string base = std::string(origin) + "/files";
  const http::Response exchanged =
      VM_TRY(post_bearer(http, base + "/api/v1/auth/exchange?as=bearer", engine_token.token));
  // A 401 is not a sign-out here, as it refuses the engine token minted a moment ago and not the
  // access token; it becomes Unavailable, "the server answered 401".
  if (exchanged.status == 403)
    return std::unexpected(
        AuthError(AuthError::SignedOut, "Drive said no (" + status_line(403) + ")"));
  if (exchanged.status >= 400 && exchanged.status <= 599)
    return std::unexpected(unavailable(error_status(exchanged.status)));
  auto reply = remote::decode_strings(exchanged.body, {"session", "user_id"});
  if (!reply) return std::unexpected(unavailable(std::move(reply).error()));
  Exchanged session{std::move((*reply)[0]), std::move((*reply)[1])};
  return EngineSession{base, std::move(session.session), std::move(session.user_id)};
}

}  // namespace sync_core::auth
