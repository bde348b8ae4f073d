/*
 * Plays the sign-in side of a service in memory, as a chain of tokens that each lead to the next.
 * `authorize` hands out a code, `token` trades it for a refresh and an access token,
 * `engine_token` turns the access token into an engine token, and `exchange` turns that into a
 * session that `user_of` maps back to its user. `mint` skips the chain and issues the lasting
 * tokens directly. The maps behind these steps are shared by the request handlers and guarded by
 * `mutex_`.
 */
#include "testing/fake_service/accounts.h"

#include "base/base64.h"
#include "base/url.h"

namespace fake_service {
namespace {

const std::string kClientId = "velmora-desktop";
const std::string kRedirect = "velmora://oauth";

// Single quotes pass through unchanged, so an attribute filled with the result must stand in
// double quotes.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Puts `body` into the page as it is; callers escape whatever came from a request or the
// configuration.
Answer page(int status, const std::string& body) {
  Answer answer = Answer::empty(status);
  answer.headers.emplace_back("content-type", "text/html; charset=utf-8");
  answer.headers.emplace_back("cache-control", "no-store");
  answer.body =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Velmora sign-in</title>"
      "</head><body>\n" +
      body + "\n</body></html>\n";
  return answer;
}

Answer grant_refused(const std::string& error) {
  Answer answer = Answer::json(400, {{"error", error}});
  answer.headers.emplace_back("cache-control", "no-store");
  return answer;
}

}  // namespace

Answer Accounts::authorize(const Request& request, const Config& config) {
  auto params = request.params();
  // An empty `expected` means any value will do as long as the key is there and not empty.
  const auto wrong = [&](const std::string& key, const std::string& expected) {
    return !params.contains(key) ||
           (expected.empty() ? params[key].empty() : params[key] != expected);
  };
  std::string problem;
  if (wrong("client_id", kClientId))
    problem = "unknown client_id";
  else if (wrong("redirect_uri", kRedirect))
    problem = "unknown redirect_uri";
  else if (wrong("response_type", "code"))
    problem = "response_type must be code";
  else if (wrong("code_challenge_method", "S256"))
    problem = "code_challenge_method must be S256";
  else if (wrong("code_challenge", "") || params["code_challenge"].size() != 43)
    problem = "code_challenge must be 43 characters";
  else if (wrong("state", ""))
    problem = "state is missing";
  if (!problem.empty())
    return page(400, "<h1>This sign-in can't go on</h1><p>" + html_escape(problem) + "</p>");

  const std::string code = random_token("code-");
  {
    std::lock_guard lock(mutex_);
    // The code is registered before the user chooses, so the Allow link works as soon as the page
    // is shown.
    codes_[code] = Code{params["code_challenge"], config.sign_in_user};
  }
  // `state` goes back unchanged on both outcomes, so that the client can match the answer to the
  // request it started.
  const std::string allow =
      kRedirect + "?" + base::form_encode({{"code", code}, {"state", params["state"]}});
  const std::string cancel =
      kRedirect + "?" + base::form_encode({{"error", "access_denied"}, {"state", params["state"]}});
  if (config.authorize_auto) {
    Answer answer = Answer::empty(302);
    answer.headers.emplace_back("location", allow);
    answer.headers.emplace_back("cache-control", "no-store");
    return answer;
  }
  // The links are escaped as well: the & between their parameters has to become &amp; inside an
  // href.
  return page(200, "<h1>Connect Velmora Drive</h1>\n<p>Signed in as " +
                       html_escape(config.sign_in_user) + ".</p>\n<a id=\"allow\" href=\"" +
                       html_escape(allow) + "\">Allow</a>\n<a id=\"cancel\" href=\"" +
                       html_escape(cancel) + "\">Cancel</a>");
}

Answer Accounts::token(const Request& request) {
  auto form = form_decode(request.body);
  if (form["client_id"] != kClientId) return grant_refused("invalid_client");
  std::lock_guard lock(mutex_);
  std::string user;
  if (form["grant_type"] == "authorization_code") {
    const auto found = codes_.find(form["code"]);
    if (found == codes_.end()) return grant_refused("invalid_grant");
    // Copied because the erase on the next line invalidates `found`.
    const Code code = found->second;
    codes_.erase(found);  // a code is good for one try, right or wrong
    // Proves that the caller began this sign-in: hashing the verifier must give the challenge
    // stored by `authorize`. A failure here has already used up the code, so the client must start
    // again.
    if (form["redirect_uri"] != kRedirect || form["code_verifier"].size() < 43 ||
        form["code_verifier"].size() > 128 ||
        base::base64::encode_url(sha256(form["code_verifier"])) != code.challenge)
      return grant_refused("invalid_grant");
    user = code.user;
  } else if (form["grant_type"] == "refresh_token") {
    const auto found = refresh_tokens_.find(form["refresh_token"]);
    if (found == refresh_tokens_.end()) return grant_refused("invalid_grant");
    user = found->second;
  } else {
    return grant_refused("unsupported_grant_type");
  }
  // Empty stands for "issue a new one" below. A code grant always gets there; a refresh grant does
  // only with `rotate_` on, when its old token stops working. With `rotate_` off the same refresh
  // token is returned and stays valid.
  std::string refresh = form["grant_type"] == "refresh_token" ? form["refresh_token"] : "";
  if (!refresh.empty() && rotate_) {
    refresh_tokens_.erase(refresh);
    refresh.clear();
  }
  if (refresh.empty()) {
    refresh = random_token("rt-");
    refresh_tokens_[refresh] = user;
  }
  const std::string access = random_token("at-");
  access_tokens_[access] = user;
  Answer answer = Answer::json(
      200, {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "Bearer"}});
  answer.headers.emplace_back("cache-control", "no-store");
  return answer;
}

// The access token is only looked up, not used up, so one access token can fetch several engine
// tokens.
Answer Accounts::engine_token(const Request& request) {
  std::lock_guard lock(mutex_);
  const auto found = access_tokens_.find(request.bearer());
  if (found == access_tokens_.end()) return Answer::error(401, "sign in again");
  const std::string engine = random_token("et-");
  engine_tokens_[engine] = found->second;
  return Answer::json(200, {{"token", engine}});
}

// An engine token is good for one exchange. A missing bearer is 401; a token Drive does not know
// is 403, which the desktop takes as signed out.
Answer Accounts::exchange(const Request& request) {
  if (request.params()["as"] != "bearer") return Answer::error(400, "as=bearer only");
  if (request.bearer().empty()) return Answer::error(401, "no engine token");
  std::lock_guard lock(mutex_);
  const auto found = engine_tokens_.find(request.bearer());
  if (found == engine_tokens_.end()) return Answer::error(403, "unknown engine token");
  // The user is copied out before the erase, which would leave `found` dangling.
  const std::string user = found->second;
  engine_tokens_.erase(found);
  return Answer::json(200, {{"session", new_session(user)}, {"user_id", user}});
}

// Takes no lock itself: the caller must hold `mutex_`, as `exchange` and `mint` do.
std::string Accounts::new_session(const std::string& user) {
  const std::string session = random_token("ss-");
  sessions_[session] = user;
  return session;
}

std::optional<std::string> Accounts::user_of(const std::string& session) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

nlohmann::json Accounts::mint(const std::string& user) {
  std::lock_guard lock(mutex_);
  const std::string refresh = random_token("rt-");
  const std::string access = random_token("at-");
  refresh_tokens_[refresh] = user;
  access_tokens_[access] = user;
  // `new_session` writes to `sessions_`, so this must stay under the lock taken above.
  return {{"session", new_session(user)},
          {"user_id", user},
          {"refresh_token", refresh},
          {"access_token", access}};
}

// Leaves the tokens alone, so a client can get a new session through `engine_token` and `exchange`
// without signing in again.
void Accounts::expire_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

// Takes effect from the next refresh grant; tokens already issued stay as they are.
void Accounts::rotate_refresh_tokens(bool rotate) {
  std::lock_guard lock(mutex_);
  rotate_ = rotate;
}

// Sessions and unused codes survive this: `user_of` keeps answering for an open session until
// `expire_sessions` is called.
void Accounts::revoke_tokens() {
  std::lock_guard lock(mutex_);
  refresh_tokens_.clear();
  access_tokens_.clear();
  engine_tokens_.clear();
}

}  // namespace fake_service
