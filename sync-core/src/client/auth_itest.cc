// Sign-in calls against the fake service: the code grant with PKCE, the refresh grant, the
// session exchange, and which answers end the sign-in for good.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/url.h"
#include "sync-core/src/client/auth.h"
#include "testing/fake_service/harness.h"
#include "testing/fake_service/service_test.h"

namespace sync_core::auth {
namespace {

using nlohmann::json;

// Gives each test the suite's fake service with an empty request log, cleared after the base SetUp
// so that entry 0 is the test's own first request. Adds a sign-in without a browser, faults for
// chosen paths and the TLS trust that the service's certificate needs.
class AuthTest : public fake_service::SignInServiceTest {
 protected:
  void SetUp() override {
    SignInServiceTest::SetUp();
    service_->clear_log();
  }

  // Signs in through the authorize page with the S256 challenge of `verifier`; the code.
  static std::string sign_in(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // S256 sends the base64url form of the 32 digest bytes; the digest is passed with its size
    // because it may contain zero bytes.
    const std::string challenge = base::base64::encode_url(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    const auto answer = service_->request(
        "GET", "/oauth/authorize?" + base::form_encode({{"client_id", "velmora-desktop"},
                                                        {"redirect_uri", "velmora://oauth"},
                                                        {"response_type", "code"},
                                                        {"state", "s1"},
                                                        {"code_challenge", challenge},
                                                        {"code_challenge_method", "S256"}}));
    // The code comes back in the query of the redirect target, so the location header is read
    // rather than followed.
    const auto url = base::Url::parse(answer.headers.at("location"));
    return url->query_param("code").value_or("");
  }

  // `what` is taken by value and extended with the two members that select the request; the rest
  // says how the service misbehaves.
  void fault(const std::string& method, const std::string& path, json what) const {
    what["method"] = method;
    what["path"] = path;
    service_->fault(what);
  }

  std::string origin() const { return service_->origin(); }
  http::Tls tls() const { return {service_->ca_pem()}; }

  // 47 characters, within PKCE's range of 43 to 128, and with the four punctuation marks it
  // allows; "~" is the one that form encoding changes, to %7E.
  const std::string verifier_ = std::string(43, 'v') + "-._~";
};

TEST_F(AuthTest, CodeGrantWithPkceThenSession) {
  const std::string code = sign_in(verifier_);
  ASSERT_FALSE(code.empty());
  // Drops the authorize request, so that entry 0 below is the token request.
  service_->clear_log();
  const auto tokens = redeem(origin(), code, verifier_, tls());
  ASSERT_TRUE(tokens) << tokens.error().text();
  const json request = service_->log()[0];
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/oauth/token");
  EXPECT_EQ(request["headers"]["content-type"], "application/x-www-form-urlencoded");
  // form_encode with an empty name gives "=" and the encoded value; substr(1) cuts the "=" so that
  // the code can be put after its own name. Comparing the whole body also fixes the order of the
  // members.
  EXPECT_EQ(request["body"],
            "grant_type=authorization_code&code=" + base::form_encode({{"", code}}).substr(1) +
                "&redirect_uri=velmora%3A%2F%2Foauth&code_verifier=" + std::string(43, 'v') +
                "-._%7E" + "&client_id=velmora-desktop");
  // A code is good for one try.
  EXPECT_EQ(redeem(origin(), code, verifier_, tls()).error(),
            AuthError(AuthError::SignedOut, "the sign-in ended"));

  service_->clear_log();
  const auto session = engine_session(origin(), tokens->access_token, tls());
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->base, origin() + "/files");
  EXPECT_EQ(session->user_id, "user-1");
  const json log = service_->log();
  // Two entries and no more: the engine token first, then its exchange, sent under /files.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/api/v1/desktop/engine-token");
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer " + tokens->access_token);
  EXPECT_EQ(log[0]["body_size"], 0);
  EXPECT_EQ(log[1]["path"], "/files/api/v1/auth/exchange");
  EXPECT_EQ(log[1]["query"], "as=bearer");
  // A real Drive request shows that the session works and is not merely present in the reply.
  EXPECT_EQ(service_
                ->request("GET", "/files/api/v1/nodes?scope=personal", "",
                          {{"authorization", "Bearer " + session->session}})
                .status,
            200);
}

TEST_F(AuthTest, WrongVerifierEndsTheSignIn) {
  const std::string code = sign_in(verifier_);
  // One extra character gives another SHA-256 digest, which no longer matches the challenge bound
  // to the code.
  const auto refused = redeem(origin(), code, verifier_ + "x", tls());
  EXPECT_EQ(refused.error(), AuthError(AuthError::SignedOut, "the sign-in ended"));
  EXPECT_EQ(refused.error().text().find(code), std::string::npos);
}

TEST_F(AuthTest, RefreshGrant) {
  const json credentials = service_->session();
  const std::string refresh_token = credentials["refresh_token"];
  const auto tokens = refresh(origin(), refresh_token, tls());
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(service_->log()[0]["body"], "grant_type=refresh_token&refresh_token=" +
                                            base::form_encode({{"", refresh_token}}).substr(1) +
                                            "&client_id=velmora-desktop");
  // After the revocation the second refresh must say SignedOut and not Unavailable, which would
  // invite another try.
  service_->control("POST", "/_fake/tokens/revoke");
  EXPECT_EQ(refresh(origin(), refresh_token, tls()).error().kind(), AuthError::SignedOut);
}

TEST_F(AuthTest, TokenEndpointAnswers) {
  struct Row {
    const char* what;
    json fault;
    AuthError expected;
  };
  // The 302 points back at the token endpoint, and its status in the expected message shows that
  // the client stopped at the redirect. The last row is a 200 with one of the two tokens, which is
  // not enough.
  const Row rows[] = {
      {"400", {{"status", 400}}, {AuthError::SignedOut, "the sign-in ended"}},
      {"401", {{"status", 401}}, {AuthError::SignedOut, "the sign-in ended"}},
      {"403", {{"status", 403}}, {AuthError::Unavailable, "the workspace answered 403"}},
      {"302",
       {{"status", 302}, {"headers", {{"location", "/oauth/token"}}}},
       {AuthError::Unavailable, "the workspace answered 302"}},
      {"no refresh token",
       {{"status", 200}, {"body", {{"access_token", "a"}}}},
       {AuthError::Unavailable, "the reply member \"refresh_token\" is missing"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The token "r" need not exist, because the fault decides the answer.
    fault("POST", "/oauth/token", row.fault);
    EXPECT_EQ(refresh(origin(), "r", tls()).error(), row.expected);
  }
  fault("POST", "/oauth/token", {{"drop", true}});
  // The message for a dropped connection comes from the HTTP client, so the kind alone is
  // compared.
  EXPECT_EQ(refresh(origin(), "r", tls()).error().kind(), AuthError::Unavailable);
  EXPECT_EQ(refresh(origin(), "r").error().kind(), AuthError::Unavailable)
      << "the service's CA is not trusted";
}

TEST_F(AuthTest, SessionAnswers) {
  struct Row {
    const char* what;
    const char* path;
    json fault;
    AuthError::Kind kind;
    const char* detail;
  };
  // A 401 ends the sign-in at the engine-token step but is Unavailable at the exchange, while a
  // 403 is SignedOut at both. A null detail leaves the message unchecked.
  const Row rows[] = {
      {"engine token 401",
       "/api/v1/desktop/engine-token",
       {{"status", 401}},
       AuthError::SignedOut,
       "the workspace said no (401 Unauthorized)"},
      {"engine token 403",
       "/api/v1/desktop/engine-token",
       {{"status", 403}},
       AuthError::SignedOut,
       "the workspace said no (403 Forbidden)"},
      {"engine token 500",
       "/api/v1/desktop/engine-token",
       {{"status", 500}},
       AuthError::Unavailable,
       nullptr},
      {"engine token unreadable",
       "/api/v1/desktop/engine-token",
       {{"status", 200}, {"body", "{}"}},
       AuthError::Unavailable,
       nullptr},
      {"exchange 401",
       "/files/api/v1/auth/exchange",
       {{"status", 401}},
       AuthError::Unavailable,
       nullptr},
      {"exchange 403",
       "/files/api/v1/auth/exchange",
       {{"status", 403}},
       AuthError::SignedOut,
       "Drive said no (403 Forbidden)"},
      {"exchange unreadable",
       "/files/api/v1/auth/exchange",
       {{"status", 200}, {"body", R"({"session":"s"})"}},
       AuthError::Unavailable,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The exchange rows need a valid access token: their fault hits the second request, so the
    // first must succeed for real.
    const std::string access = service_->session()["access_token"];
    fault("POST", row.path, row.fault);
    const auto session = engine_session(origin(), access, tls());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), row.kind);
    if (row.detail != nullptr) {
      EXPECT_EQ(session.error().detail(), row.detail);
    }
    // Checking text() covers detail() as well, since text() ends with it.
    EXPECT_EQ(session.error().text().find(access), std::string::npos);
  }
}

}  // namespace
}  // namespace sync_core::auth
