// Connecting a workspace against the fake service: the page asks, the authorize page answers,
// the code is redeemed with the PKCE verifier, the refresh token is kept, the workspace is listed
// and its runner starts its Drive session and change listener; then the page forgets it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/drive.h"
#include "src/drive_answer.h"
#include "src/fake_engine.h"
#include "src/test_app.h"
#include "testing/fake_service/harness.h"

namespace {

namespace fs = std::filesystem;
namespace auth = sync_core::auth;
using nlohmann::json;

class DriveServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new fake_service::FakeService(fake_service::FakeService::start());
    service_->control("POST", "/_fake/config", {{"authorize", "auto"}});
  }
  static void TearDownTestSuite() { delete service_; }
  void SetUp() override {
    drive::reset_sign_in_slots();
    service_->control("POST", "/_fake/faults/clear");
    *kit_ = drive_runner::product_kit(test_.handle(), tls());
    kit_->make_engine = [this](drive_runner::EngineParts parts) -> sync_core::Result<std::unique_ptr<drive_runner::Engine>> {
      user_agent_ = parts.user_agent;
      return std::make_unique<drive_testing::FakeEngine>(script_);
    };
  }
  void TearDown() override { drive::reset_sign_in_slots(); }

  static std::string origin() { return service_->origin(); }
  static sync_core::http::Tls tls() { return {service_->ca_pem()}; }
  bool eventually(const std::function<bool()>& done) {
    return test_.app->run_until(done, std::chrono::seconds(20));
  }

  static inline fake_service::FakeService* service_ = nullptr;
  std::shared_ptr<drive_runner::Kit> kit_ = std::make_shared<drive_runner::Kit>();
  drive_testing::TestApp test_{kit_};
  std::shared_ptr<drive_testing::EngineScript> script_ = std::make_shared<drive_testing::EngineScript>();
  std::string user_agent_;
};

TEST_F(DriveServiceTest, ConnectThroughThePkceSignInThenForget) {
  auto& window = test_.open_main(origin() + "/settings/drive?tab=1");
  ASSERT_EQ(test_.app->invoke("main", "drive_connect").value(), json(nullptr));
  const std::string authorize = window.fake_webview().url();
  ASSERT_TRUE(authorize.starts_with(origin() + "/oauth/authorize?")) << authorize;

  // The service's authorize page signs the user in and redirects to the answer address.
  const fake_service::Reply reply = fake_service::fetch("GET", authorize, service_->ca_pem());
  ASSERT_EQ(reply.status, 302) << reply.body;
  const auto answer = base::Url::parse(reply.headers.at("location"));
  ASSERT_TRUE(answer && drive::is_answer(*answer));
  drive_answer(test_.handle(), *answer);

  ASSERT_TRUE(eventually([&] { return window.fake_webview().url() == origin() + "/settings/drive?drive=connected"; }));
  EXPECT_EQ(drive::load(test_.data()).workspaces.size(), 1u);
  const auto kept = drive::safe_store::get(*test_.secrets, origin());
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE(test_.tray->exists("drive"));
  EXPECT_TRUE(test_.autostart->is_enabled().value());

  // The runner starts its Drive session, records the user and listens for changes.
  ASSERT_TRUE(eventually([&] {
    return drive::load(test_.data()).workspaces[0].user_id == "user-1" &&
           service_->control("GET", "/_fake/ws/count")["open"].get<int>() >= 1;
  }));
  EXPECT_EQ(user_agent_, "Velmora desktop (linux)");
  EXPECT_EQ(drive_runner::running(origin()), true);

  ASSERT_TRUE(test_.app->invoke("main", "drive_forget", json{{"origin", origin()}}.dump()));
  ASSERT_TRUE(eventually([&] { return !drive_runner::running(origin()); }));
  // The runner's end stops its change listener too.
  ASSERT_TRUE(eventually([&] { return service_->control("GET", "/_fake/ws/count")["open"].get<int>() == 0; }));
  EXPECT_TRUE(drive::load(test_.data()).workspaces.empty());
  EXPECT_EQ(drive::safe_store::get(*test_.secrets, origin()).value(), std::nullopt);
  EXPECT_FALSE(test_.autostart->is_enabled().value());
}

TEST_F(DriveServiceTest, CancelledSignInIsKeptForThePage) {
  auto& window = test_.open_main(origin() + "/drive");
  ASSERT_TRUE(test_.app->invoke("main", "drive_connect"));
  const base::Url authorize = base::Url::parse(window.fake_webview().url()).value();
  drive_answer(test_.handle(), base::Url::parse("velmora://oauth?error=access_denied&state=" +
                                                authorize.query_param("state").value())
                                   .value());
  ASSERT_TRUE(eventually([&] { return !window.fake_webview().scripts_run().empty(); }));
  EXPECT_EQ(test_.app->invoke("main", "drive_status").value()["problem"], "Not connected: you chose Cancel.");
  EXPECT_TRUE(drive::load(test_.data()).workspaces.empty());
}

// Waits that return at once: the runner's passes follow one another without delay.
class InstantWaits final : public drive_runner::Waits {
 public:
  bool wait(drive_runner::WakeChannel& channel, std::chrono::milliseconds) override {
    return channel.closed();
  }
  void sleep(drive_runner::WakeChannel&, std::chrono::milliseconds) override {}
};

// A pass that finds the session ended renews it with the stored refresh token; once the refresh
// token is revoked at the service, the workspace is disconnected and the runner says why.
TEST_F(DriveServiceTest, RenewalThenRevokedSignInDisconnects) {
  kit_->waits = std::make_shared<InstantWaits>();
  const json credentials = service_->session("user-1");
  ASSERT_TRUE(drive::add(test_.data(), origin()));
  ASSERT_TRUE(drive::safe_store::set(*test_.secrets, origin(), credentials["refresh_token"].get<std::string>()));
  script_->rounds = {std::unexpected(sync_core::Error(sync_core::Error::SignedOut)),
                     std::unexpected(sync_core::Error(sync_core::Error::SignedOut))};
  script_->on_round = [](int pass) {
    if (pass == 2) service_->control("POST", "/_fake/tokens/revoke");
  };
  drive_runner::start_all(test_.handle(), test_.data(), test_.status);
  const std::string why =
      "this computer was disconnected. Your files stay here; connect again from Settings (the sign-in ended)";
  ASSERT_TRUE(eventually([&] { return test_.status->get().text == "Drive isn't syncing: " + why; }));
  EXPECT_EQ(script_->sessions.size(), 1u);
  EXPECT_TRUE(drive::load(test_.data()).workspaces.empty());
  EXPECT_EQ(drive::safe_store::get(*test_.secrets, origin()).value(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return !test_.notifier->shown().empty(); }));
  EXPECT_EQ(test_.notifier->shown().back().body, why);
  ASSERT_TRUE(eventually([&] { return !drive_runner::running(origin()); }));
  ASSERT_TRUE(eventually([&] { return service_->control("GET", "/_fake/ws/count")["open"].get<int>() == 0; }));
}

TEST_F(DriveServiceTest, SessionStart) {
  using auth::AuthError;
  platform::fake::FakeSecretStore secrets;
  EXPECT_EQ(drive::engine_session(secrets, origin(), tls()).error(),
            AuthError(AuthError::SignedOut, "not signed in on this computer"));
  secrets.fail_next("read", "the keyring is locked");
  EXPECT_EQ(drive::engine_session(secrets, origin(), tls()).error(),
            AuthError(AuthError::Unavailable, "the keyring is locked"));

  const json credentials = service_->session("user-7");
  ASSERT_TRUE(drive::safe_store::set(secrets, origin(), credentials["refresh_token"].get<std::string>()));
  const auto session = drive::engine_session(secrets, origin(), tls());
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->user_id, "user-7");
  EXPECT_EQ(session->base, origin() + "/files");

  // A refresh token that could not be kept stops the start before the exchange.
  secrets.fail_next("write", "the keyring is locked");
  EXPECT_EQ(drive::engine_session(secrets, origin(), tls()).error(),
            AuthError(AuthError::Unavailable, "the keyring is locked"));

  service_->control("POST", "/_fake/tokens/revoke");
  EXPECT_EQ(drive::engine_session(secrets, origin(), tls()).error(), AuthError(AuthError::SignedOut, "the sign-in ended"));
}

}  // namespace
