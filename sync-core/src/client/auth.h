// Sign-in calls of a workspace: redeeming a sign-in code or a refresh token at its token endpoint,
// and turning an access token into a Drive session.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "sync-core/src/client/http_client.h"

namespace sync_core::auth {

// The failure of a sign-in call. SignedOut: the grant is gone, renewing will not help.
// Unavailable: the workspace could not be reached or answered unusably; try again later.
// The detail never holds a token, code or verifier.
class AuthError {
 public:
  enum Kind { SignedOut, Unavailable };
  AuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "signed out: " + detail or "unavailable: " + detail.
  std::string text() const;

  bool operator==(const AuthError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = base::Result<T, AuthError>;

struct Tokens {
  std::string access_token;
  std::string refresh_token;
};

struct EngineToken {
  std::string token;
};

struct Exchanged {
  std::string session;
  std::string user_id;
};

// What a session start yields: the Drive service address (origin + "/files"), the Drive session
// token and the signed-in user's id.
struct EngineSession {
  std::string base;
  std::string session;
  std::string user_id;
};

// `origin` is the workspace's scheme, host and port without a trailing "/". Each call blocks for
// at most 30 s a request, on the calling thread, with a client of its own; redirects are never
// followed. `tls` adds trust for a development service. An origin that is not https (but for the
// development configuration's loopback service, see http::Tls), or a token that cannot stand in
// a header, is Unavailable without any request.

// The authorization-code grant (with the PKCE verifier) at origin + "/oauth/token".
Result<Tokens> redeem(std::string_view origin, std::string_view code, std::string_view verifier,
                      const http::Tls& tls = {});
// The refresh-token grant at the same endpoint.
Result<Tokens> refresh(std::string_view origin, std::string_view refresh_token,
                       const http::Tls& tls = {});
// The engine token from the workspace, exchanged at the Drive service for a session.
Result<EngineSession> engine_session(std::string_view origin, std::string_view access_token,
                                     const http::Tls& tls = {});
// One token-endpoint answer: 2xx is read as the token reply, 400 and 401 are SignedOut
// "the sign-in ended", anything else Unavailable "the workspace answered <status>".
Result<Tokens> tokens(long status, std::string_view body);

}  // namespace sync_core::auth
