// accounts: the sign-in side of the fake service: the authorize page, codes with their PKCE
// challenges, the token endpoint, engine tokens and Drive sessions.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/fake_service/control.h"
#include "testing/fake_service/http.h"

namespace fake_service {

class Accounts {
 public:
  // GET /oauth/authorize: a page whose links answer the sign-in, or (auto) a redirect to the
  // answer with a fresh code for `config.sign_in_user`.
  Answer authorize(const Request& request, const Config& config);
  // POST /oauth/token: the authorization-code grant with PKCE S256, and the refresh-token grant.
  Answer token(const Request& request);
  // POST /api/v1/desktop/engine-token, with the access token as bearer.
  Answer engine_token(const Request& request);
  // POST /files/api/v1/auth/exchange?as=bearer, with the engine token as bearer.
  Answer exchange(const Request& request);

  // The user of a Drive session token; none for an unknown or expired one.
  std::optional<std::string> user_of(const std::string& session);
  // Control: {"session","user_id","refresh_token","access_token"} valid for `user`.
  nlohmann::json mint(const std::string& user);
  // Control: every Drive session ends (401) until a new one is made.
  void expire_sessions();
  // Control: every refresh and access token stops working as well.
  void revoke_tokens();
  // Control: from now on (`rotate`) each refresh-token grant answers with a new refresh token and
  // the one it was given stops working; or (not `rotate`) a refresh token stays as it is again.
  void rotate_refresh_tokens(bool rotate);

 private:
  struct Code {
    std::string challenge;
    std::string user;
  };
  std::string new_session(const std::string& user);

  std::mutex mutex_;
  std::map<std::string, Code> codes_;                  // guarded by mutex_
  std::map<std::string, std::string> refresh_tokens_;  // token → user; guarded by mutex_
  std::map<std::string, std::string> access_tokens_;   // guarded by mutex_
  std::map<std::string, std::string> engine_tokens_;   // guarded by mutex_
  std::map<std::string, std::string> sessions_;        // guarded by mutex_
  bool rotate_ = false;                                // guarded by mutex_
};

}  // namespace fake_service
