// Whole passes against the fake service over TLS on loopback, through the HTTPS client: a local
// edit goes up, an edit made elsewhere comes down, and an edit inside a folder deleted in Drive
// lands in "Not in Drive".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "sync-core/src/client/http.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "testing/engine/fault_fs.h"
#include "testing/fake_service/harness.h"

namespace sync_core::mirror {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PassServiceTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSecond = 1'000'000'000;

  static void SetUpTestSuite() {
    service_ = new fake_service::FakeService(fake_service::FakeService::start());
  }
  static void TearDownTestSuite() { delete service_; }

  // Every test signs in as a user of its own, so that it starts from an empty drive.
  void SetUp() override {
    service_->control("POST", "/_fake/faults/clear");
    user_ = std::string("user-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const json session = service_->session(user_);
    auto http =
        remote::Http::create(service_->origin() + "/files", session["session"].get<std::string>(),
                             "velmora-test", {service_->ca_pem()});
    ASSERT_TRUE(http) << http.error().text();
    http_ = http->get();
    disk_.make_folders("ws");
    auto store = store::Store::open(disk_.abs("sync.db"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_me(user_));
    sync::Sync sync{.remote = std::move(*http),
                    .device = "laptop",
                    .ticket = std::nullopt,
                    .store = std::move(*store)};
    auto made = Mirror::create(std::move(sync), disk_.abs("ws"), service_->origin(), disk_, clock_);
    ASSERT_TRUE(made) << made.error().text();
    mirror_.emplace(std::move(*made));
    auto started = mirror_->start();
    ASSERT_TRUE(started) << started.error().text();
  }

  // A node made "elsewhere" in the user's own drive; returns its id.
  std::string add(const std::string& name, const json& parent, const char* kind,
                  const std::string& content = "") {
    json node = {{"name", name}, {"kind", kind}, {"owner_id", user_}, {"parent_id", parent}};
    if (std::string_view(kind) == "file") node["content"] = content;
    return service_->control("POST", "/_fake/nodes", node)["id"].get<std::string>();
  }
  void update(const std::string& id, const json& fields) {
    json body = fields;
    body["id"] = id;
    service_->control("POST", "/_fake/nodes/update", body);
  }
  std::string content_of(const std::string& id) {
    remote::StringSink sink;
    EXPECT_TRUE(http_->download(id, std::nullopt, std::nullopt, sink));
    return sink.bytes;
  }
  // Writes a file in the workspace as the user would, settled.
  void edit(const std::string& path, const std::string& content) {
    disk_.write("ws/" + path, content);
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.wall().time_since_epoch())
            .count();
    disk_.touch("ws/" + path, now - 5 * kSecond);
  }
  Report pass() {
    auto report = mirror_->round("7 Mar 09.05");
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : Report{};
  }

  static inline fake_service::FakeService* service_ = nullptr;
  std::string user_;
  remote::Http* http_ = nullptr;  // owned by the mirror's Sync
  testing::FaultFs disk_;
  base::ManualClock clock_;
  std::optional<Mirror> mirror_;
};

TEST_F(PassServiceTest, ALocalEditGoesUpAndAnEditMadeElsewhereComesDown) {
  const std::string mine = add("mine.txt", nullptr, "file", "mine, first");
  const std::string theirs = add("theirs.txt", nullptr, "file", "theirs, first");
  Report report = pass();
  ASSERT_EQ(disk_.read("ws/My drive/mine.txt"), "mine, first");
  ASSERT_EQ(disk_.read("ws/My drive/theirs.txt"), "theirs, first");

  edit("My drive/mine.txt", "mine, edited on this computer");
  update(theirs, {{"content", "theirs, edited elsewhere"}});
  report = pass();
  EXPECT_FALSE(report.offline);
  EXPECT_THAT(report.problems, IsEmpty());
  EXPECT_THAT(report.conflicts, IsEmpty());
  EXPECT_EQ(content_of(mine), "mine, edited on this computer");
  EXPECT_EQ(disk_.read("ws/My drive/theirs.txt"), "theirs, edited elsewhere");
  EXPECT_THAT(*mirror_->store().pending(), IsEmpty());

  // The next pass finds nothing left to do either way.
  service_->clear_log();
  report = pass();
  for (const json& request : service_->log()) EXPECT_EQ(request["method"], "GET") << request.dump();
}

TEST_F(PassServiceTest, AnEditInAFolderDeletedInDriveLandsInNotInDrive) {
  const std::string folder = add("Trip", nullptr, "folder");
  add("plan.txt", folder, "file", "the plan");
  add("map.txt", folder, "file", "the map");
  pass();
  ASSERT_EQ(disk_.read("ws/My drive/Trip/plan.txt"), "the plan");

  edit("My drive/Trip/plan.txt", "the plan, edited here");
  update(folder, {{"trashed", true}});
  service_->clear_log();
  const Report report = pass();
  EXPECT_THAT(report.notices,
              ElementsAre("Your changes to plan.txt aren\u2019t in Drive: its folder was deleted "
                          "there. Yours is in the Not in Drive folder as plan.txt."));
  EXPECT_EQ(disk_.read("ws/Not in Drive/plan.txt"), "the plan, edited here");
  EXPECT_FALSE(disk_.exists("ws/My drive/Trip"));
  EXPECT_THAT(*mirror_->store().pending(), IsEmpty());
  for (const json& request : service_->log())
    EXPECT_FALSE(request["path"].get<std::string>().ends_with("/uploads")) << request.dump();
}

}  // namespace
}  // namespace sync_core::mirror
