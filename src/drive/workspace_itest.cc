// Connecting a workspace against the fake service: the page asks, the authorize page answers,
// the code is redeemed with the PKCE verifier, the refresh token is kept, the workspace is listed
// and its runner starts its Drive session and change listener; then the page forgets it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "src/drive/answer.h"
#include "src/drive/drive.h"
#include "src/drive/folders.h"
#include "src/testing/fake_engine.h"
#include "src/testing/test_app.h"
#include "sync-core/src/client/http.h"
#include "testing/fake_service/harness.h"
#include "testing/fake_service/service_test.h"

namespace {

namespace fs = std::filesystem;
namespace auth = sync_core::auth;
using nlohmann::json;

class DriveServiceTest : public fake_service::SignInServiceTest {
 protected:
  void SetUp() override {
    SignInServiceTest::SetUp();
    drive::reset_sign_in_slots();
    *kit_ = drive_runner::product_kit(test_.handle(), tls());
    if (real_engine_) return;
    kit_->make_engine = [this](drive_runner::EngineKit kit)
        -> sync_core::Result<std::unique_ptr<drive_runner::Engine>> {
      user_agent_ = kit.user_agent;
      return std::make_unique<drive_testing::FakeEngine>(script_);
    };
  }
  void TearDown() override { drive::reset_sign_in_slots(); }

  static std::string origin() { return service_->origin(); }
  static sync_core::http::Tls tls() { return {service_->ca_pem()}; }
  bool eventually(const std::function<bool()>& done,
                  std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return test_.app->run_until(done, deadline);
  }

  std::shared_ptr<drive_runner::Kit> kit_ = std::make_shared<drive_runner::Kit>();
  drive_testing::TestApp test_{kit_};
  std::shared_ptr<drive_testing::EngineScript> script_ =
      std::make_shared<drive_testing::EngineScript>();
  std::string user_agent_;
  bool real_engine_ = false;
};

// The whole of Drive in the application: the real engine and watcher behind the runner.
class DriveSyncTest : public DriveServiceTest {
 protected:
  DriveSyncTest() { real_engine_ = true; }
  // A runner left by a failed step must not outlive the test's folders.
  void TearDown() override {
    drive_runner::stop(origin());
    EXPECT_TRUE(eventually([&] { return !drive_runner::running(origin()); }));
    DriveServiceTest::TearDown();
  }

  // Connects the workspace as the page does: drive_connect, the authorize page, the answer.
  void connect() {
    auto& window = test_.open_main(origin() + "/drive");
    ASSERT_EQ(test_.app->invoke("main", "drive_connect").value(), json(nullptr));
    const fake_service::Reply reply =
        fake_service::fetch("GET", window.fake_webview().url(), service_->ca_pem());
    ASSERT_EQ(reply.status, 302) << reply.body;
    drive_answer(test_.handle(), base::Url::parse(reply.headers.at("location")).value());
    ASSERT_TRUE(eventually([&] { return drive::load(test_.data()).workspaces.size() == 1; }));
  }
  fs::path my_drive() const {
    return drive_runner::folder_for(kit_->top_folder, origin()) / "My drive";
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // The service's client, as another computer of the user has it.
  static std::unique_ptr<sync_core::remote::Http> other_computer() {
    const std::string session = service_->session("user-1")["session"];
    return sync_core::remote::Http::create(origin() + "/files", session, "test", tls()).value();
  }
  // The names in the service's "My drive", as another computer sees them.
  static std::vector<std::string> drive_names() {
    std::vector<std::string> names;
    if (auto items = other_computer()->list(std::string(sync_core::kRootMine)))
      for (const auto& item : *items) names.push_back(item.name);
    return names;
  }
};

// Connecting fills the folder; a file saved there reaches Drive; a change made elsewhere comes
// down; forgetting the workspace stops its runner and leaves its files where they are.
TEST_F(DriveSyncTest, ConnectedWorkspaceSyncsBothWays) {
  const std::string first =
      service_->control("POST", "/_fake/nodes", {{"name", "first.txt"}, {"content", "v1"}})["id"];
  connect();
  ASSERT_TRUE(eventually([&] { return read(my_drive() / "first.txt") == "v1"; }));
  // The listener starts after the watcher: from then on a saved file wakes the runner.
  ASSERT_TRUE(eventually(
      [&] { return service_->control("GET", "/_fake/ws/count")["open"].get<int>() >= 1; }));
  EXPECT_EQ(test_.status->get().text, "Drive is up to date");

  std::ofstream(my_drive() / "mine.txt") << "made here";
  ASSERT_TRUE(eventually([&] {
    const auto names = drive_names();
    return std::find(names.begin(), names.end(), "mine.txt") != names.end();
  })) << test_.status->get().text;

  service_->control("POST", "/_fake/nodes/update", {{"id", first}, {"content", "v2"}});
  service_->control("POST", "/_fake/ws/send", {{"text", R"({"kind":"change"})"}});
  ASSERT_TRUE(eventually([&] { return read(my_drive() / "first.txt") == "v2"; }));

  ASSERT_TRUE(test_.app->invoke("main", "drive_forget", json{{"origin", origin()}}.dump()));
  ASSERT_TRUE(eventually([&] { return !drive_runner::running(origin()); }));
  EXPECT_EQ(read(my_drive() / "first.txt"), "v2");
  EXPECT_EQ(read(my_drive() / "mine.txt"), "made here");
}

// A tree as paths below its top, each with "folder" or the content's hash as the service gives it.
using Tree = std::map<std::string, std::string>;

std::string content_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int at = 0; at < length; ++at)
    hex += {kHex[digest[at] >> 4], kHex[digest[at] & 0xF]};
  return hex;
}

// A storm: thousands of new files in nested folders, and while they go up part of them are
// deleted and a folder is renamed. The runner ends with Drive holding what the disk holds, and the
// user is not told about each file that was never lost.
class DriveStormTest : public DriveSyncTest {
 protected:
  static constexpr int kFolders = 10;     // storm/a0 … storm/a9, each with
  static constexpr int kSubFolders = 10;  // b0 … b9, each with
  static constexpr int kFiles = 30;       // f0.txt … f29.txt

  fs::path storm() const { return my_drive() / "storm"; }
  void make_tree() const {
    for (int a = 0; a < kFolders; ++a)
      for (int b = 0; b < kSubFolders; ++b) {
        const fs::path folder = storm() / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
        fs::create_directories(folder);
        for (int f = 0; f < kFiles; ++f) {
          const std::string name = "f" + std::to_string(f) + ".txt";
          std::ofstream(folder / name) << folder.filename().string() << "/" << name;
        }
      }
  }
  Tree disk_tree() const {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(storm())) {
      const std::string path = entry.path().lexically_relative(storm()).string();
      tree[path] = entry.is_directory() ? "folder" : content_hash(read(entry.path()));
    }
    return tree;
  }
  // The folder at `path` below Drive's "My drive" as another computer lists it; none before it is
  // there.
  static std::optional<Tree> drive_tree(const std::vector<std::string>& path) {
    auto http = other_computer();
    std::string id(sync_core::kRootMine);
    for (const std::string& name : path) {
      auto items = http->list(id);
      if (!items) return std::nullopt;
      const auto found = std::ranges::find(*items, name, &sync_core::RemoteItem::name);
      if (found == items->end()) return std::nullopt;
      id = found->id;
    }
    Tree tree;
    std::vector<std::pair<std::string, std::string>> waiting{{id, ""}};
    while (!waiting.empty()) {
      const auto [folder, above] = waiting.back();
      waiting.pop_back();
      auto items = http->list(folder);
      if (!items) return std::nullopt;
      for (const auto& item : *items) {
        const bool is_folder = item.kind == sync_core::Kind::Folder;
        tree[above + item.name] = is_folder ? "folder" : item.content_hash.value_or("");
        if (is_folder) waiting.emplace_back(item.id, above + item.name + "/");
      }
    }
    return tree;
  }
  // How many uploads have ended since the service's log was cleared: their last piece went in.
  static std::size_t uploads_ended() {
    const auto log = service_->control("GET", "/_fake/log");
    return std::ranges::count_if(log, [](const auto& request) {
      return request["method"] == "PATCH" && request["status"] == 204;
    });
  }
  static std::size_t files_in(const std::optional<Tree>& tree) {
    if (!tree) return 0;
    return std::ranges::count_if(*tree, [](const auto& entry) { return entry.second != "folder"; });
  }
};

TEST_F(DriveStormTest, ChangesWhileThousandsOfFilesGoUpEndWithDriveAsTheDisk) {
  connect();
  ASSERT_TRUE(eventually(
      [&] { return service_->control("GET", "/_fake/ws/count")["open"].get<int>() >= 1; }));
  ASSERT_TRUE(eventually([&] { return test_.status->get().text == "Drive is up to date"; }));
  service_->control("POST", "/_fake/log/clear");
  make_tree();
  // A fifth of the files are up: some of what goes is in Drive already, and some is still queued.
  ASSERT_TRUE(eventually([&] { return uploads_ended() >= std::size_t(kFiles * kSubFolders * 2); },
                         std::chrono::minutes(2)))
      << test_.status->get().text;

  fs::remove_all(storm() / "a1");
  fs::remove_all(storm() / "a9");
  fs::remove_all(storm() / "a2" / "b3");
  for (int f = 0; f < kFiles; f += 2)
    fs::remove(storm() / "a3" / "b4" / ("f" + std::to_string(f) + ".txt"));
  fs::rename(storm() / "a8", storm() / "moved");
  fs::rename(storm() / "a0" / "b9", storm() / "a0" / "b9 renamed");
  // Files the changes did not touch that are not up yet: the changes met the uploads under way.
  std::size_t untouched_up = 0;
  for (const char* folder : {"a4", "a5", "a6", "a7"})
    untouched_up += files_in(drive_tree({"storm", folder}));
  ASSERT_LT(untouched_up, std::size_t(4 * kSubFolders * kFiles))
      << "every file was up before the changes: the storm tested nothing";

  const Tree disk = disk_tree();
  ASSERT_TRUE(eventually(
      [&] {
        // Drive is listed only once the runner says it is done, then compared as a whole.
        if (test_.status->get().text != "Drive is up to date") return false;
        return drive_tree({"storm"}) == disk;
      },
      std::chrono::minutes(5)))
      << test_.status->get().text;
  EXPECT_EQ(disk_tree(), disk);
  std::string told;
  for (const auto& notification : test_.notifier->shown())
    told += notification.title + ": " + notification.body + "\n";
  EXPECT_LE(test_.notifier->shown().size(), 3u) << told;
}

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

  ASSERT_TRUE(eventually(
      [&] { return window.fake_webview().url() == origin() + "/settings/drive?drive=connected"; }));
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
  ASSERT_TRUE(eventually(
      [&] { return service_->control("GET", "/_fake/ws/count")["open"].get<int>() == 0; }));
  EXPECT_TRUE(drive::load(test_.data()).workspaces.empty());
  EXPECT_EQ(drive::safe_store::get(*test_.secrets, origin()).value(), std::nullopt);
  EXPECT_FALSE(test_.autostart->is_enabled().value());
}

// A sign-in stores its refresh token only together with settings that name it: an unreadable
// settings file is kept aside and replaced, and settings that cannot be saved take the new token
// out of the store again, so no connect leaves a token behind that nothing uses.
TEST_F(DriveServiceTest, SignInKeepsItsTokenOnlyWithSettingsThatNameIt) {
  struct Row {
    const char* what;
    std::function<void()> damage;
    bool connected;
  };
  const Row rows[] = {
      {"a byte-order mark",
       [&] {
         std::ofstream(drive::settings_file(test_.data())) << "\xEF\xBB\xBF{\"workspaces\":[]}";
       },
       true},
      {"a file where the data folder should be",
       [&] {
         fs::remove_all(test_.data());
         std::ofstream(test_.data()) << "in the way";
       },
       false},
  };
  auto& window = test_.open_main(origin() + "/drive");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(test_.data());
    fs::create_directories(test_.data());
    row.damage();
    window.fake_webview().page_navigates(origin() + "/drive");
    const std::size_t scripts = window.fake_webview().scripts_run().size();
    ASSERT_TRUE(test_.app->invoke("main", "drive_connect"));
    const fake_service::Reply reply =
        fake_service::fetch("GET", window.fake_webview().url(), service_->ca_pem());
    ASSERT_EQ(reply.status, 302) << reply.body;
    drive_answer(test_.handle(), base::Url::parse(reply.headers.at("location")).value());
    const std::string landed = origin() + "/drive?drive=connected";
    ASSERT_TRUE(eventually([&] {
      return window.fake_webview().url() == landed ||
             window.fake_webview().scripts_run().size() > scripts;
    }));
    const auto token = drive::safe_store::get(*test_.secrets, origin());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->has_value(), row.connected);
    EXPECT_EQ(drive::load(test_.data()).workspaces.size(), row.connected ? 1u : 0u);
    drive_runner::stop(origin());
    ASSERT_TRUE(eventually([&] { return !drive_runner::running(origin()); }));
    drive::safe_store::remove(*test_.secrets, origin());
    fs::remove_all(test_.data());
  }
}

TEST_F(DriveServiceTest, CancelledSignInIsKeptForThePage) {
  auto& window = test_.open_main(origin() + "/drive");
  ASSERT_TRUE(test_.app->invoke("main", "drive_connect"));
  const base::Url authorize = base::Url::parse(window.fake_webview().url()).value();
  drive_answer(test_.handle(), base::Url::parse("velmora://oauth?error=access_denied&state=" +
                                                authorize.query_param("state").value())
                                   .value());
  ASSERT_TRUE(eventually([&] { return !window.fake_webview().scripts_run().empty(); }));
  EXPECT_EQ(test_.app->invoke("main", "drive_status").value()["problem"],
            "Not connected: you chose Cancel.");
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
  ASSERT_TRUE(drive::safe_store::set(*test_.secrets, origin(),
                                     credentials["refresh_token"].get<std::string>()));
  script_->rounds = {std::unexpected(sync_core::Error(sync_core::Error::SignedOut)),
                     std::unexpected(sync_core::Error(sync_core::Error::SignedOut))};
  script_->on_round = [](int pass) {
    if (pass == 2) service_->control("POST", "/_fake/tokens/revoke");
  };
  drive_runner::start_all(test_.handle(), test_.data(), test_.status);
  const std::string why = "this computer was disconnected. Your files stay here; connect again "
                          "from Settings (the sign-in ended)";
  ASSERT_TRUE(
      eventually([&] { return test_.status->get().text == "Drive isn't syncing: " + why; }));
  EXPECT_EQ(script_->sessions.size(), 1u);
  EXPECT_TRUE(drive::load(test_.data()).workspaces.empty());
  EXPECT_EQ(drive::safe_store::get(*test_.secrets, origin()).value(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return !test_.notifier->shown().empty(); }));
  EXPECT_EQ(test_.notifier->shown().back().body, why);
  ASSERT_TRUE(eventually([&] { return !drive_runner::running(origin()); }));
  ASSERT_TRUE(eventually(
      [&] { return service_->control("GET", "/_fake/ws/count")["open"].get<int>() == 0; }));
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
  ASSERT_TRUE(
      drive::safe_store::set(secrets, origin(), credentials["refresh_token"].get<std::string>()));
  const auto session = drive::engine_session(secrets, origin(), tls());
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->user_id, "user-7");
  EXPECT_EQ(session->base, origin() + "/files");

  // A refresh token that could not be kept stops the start before the exchange.
  secrets.fail_next("write", "the keyring is locked");
  EXPECT_EQ(drive::engine_session(secrets, origin(), tls()).error(),
            AuthError(AuthError::Unavailable, "the keyring is locked"));

  service_->control("POST", "/_fake/tokens/revoke");
  EXPECT_EQ(drive::engine_session(secrets, origin(), tls()).error(),
            AuthError(AuthError::SignedOut, "the sign-in ended"));
}

// A service that rotates refresh tokens ends the old one at each refresh: each start keeps the new
// one, or the next start would find the sign-in ended.
TEST_F(DriveServiceTest, EachStartKeepsTheRotatedRefreshToken) {
  platform::fake::FakeSecretStore secrets;
  const std::string first = service_->session("user-7")["refresh_token"].get<std::string>();
  ASSERT_TRUE(drive::safe_store::set(secrets, origin(), first));
  service_->control("POST", "/_fake/tokens/rotate");
  std::vector<std::string> kept{first};
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    const auto session = drive::engine_session(secrets, origin(), tls());
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->user_id, "user-7");
    const std::optional<std::string> stored = drive::safe_store::get(secrets, origin()).value();
    ASSERT_TRUE(stored);
    EXPECT_THAT(kept, testing::Not(testing::Contains(*stored)));
    kept.push_back(*stored);
  }
}

}  // namespace
