// The first full download against the fake service over TLS on loopback: the chosen roots come
// down whole, and service names that cannot be file names here stay problem lines inside the
// workspace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "sync-core/src/client/http.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "testing/engine/fault_fs.h"
#include "testing/fake_service/harness.h"

namespace sync_core::mirror {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class MirrorStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new fake_service::FakeService(fake_service::FakeService::start());
  }
  static void TearDownTestSuite() { delete service_; }

  void SetUp() override {
    service_->control("POST", "/_fake/faults/clear");
    const nlohmann::json session = service_->session();
    auto http =
        remote::Http::create(service_->origin() + "/files", session["session"].get<std::string>(),
                             "velmora-test", {service_->ca_pem()});
    ASSERT_TRUE(http) << http.error().text();
    disk_.make_folders("ws");
    auto store = store::Store::open(disk_.abs("sync.db"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_me("user-1"));
    sync::Sync sync{.remote = std::move(*http),
                    .device = "laptop",
                    .ticket = std::nullopt,
                    .store = std::move(*store),
                    .windows = false};
    auto made = Mirror::create(std::move(sync), disk_.abs("ws"), service_->origin(), disk_, clock_);
    ASSERT_TRUE(made) << made.error().text();
    mirror_.emplace(std::move(*made));
  }

  std::string add(nlohmann::json fields) {
    return service_->control("POST", "/_fake/nodes", fields)["id"].get<std::string>();
  }

  static inline fake_service::FakeService* service_ = nullptr;
  testing::FaultFs disk_;
  base::ManualClock clock_;
  std::optional<Mirror> mirror_;
};

TEST_F(MirrorStartTest, TheFirstDownloadPlacesTheTreeAndNothingOutsideTheWorkspace) {
  const std::string projects = add({{"name", "Projects"}, {"kind", "folder"}});
  add({{"name", "plan.txt"}, {"parent_id", projects}, {"content", "the plan"}});
  add({{"name", "Notes"}, {"kind", "doc"}, {"parent_id", projects}});
  const std::string dots = add({{"name", ".."}, {"kind", "folder"}});
  add({{"name", "escaped.txt"}, {"parent_id", dots}, {"content", "must stay inside"}});

  auto report = mirror_->start();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(*mirror_->needs_start());
  EXPECT_EQ(disk_.read("ws/My drive/Projects/plan.txt"), "the plan");
  EXPECT_THAT(*disk_.read("ws/My drive/Projects/Notes.velmoradoc"), HasSubstr("/docs/"));
  EXPECT_THAT(report->problems, ElementsAre(HasSubstr("\"..\" can't be a file name here")));
  EXPECT_THAT(disk_.names(""), UnorderedElementsAre("sync.db", "sync.db-shm", "sync.db-wal", "ws"));
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("Projects"));
}

}  // namespace
}  // namespace sync_core::mirror
