// The first full download against the fake service over TLS on loopback: the chosen roots come
// down whole, and service names that cannot be file names here stay problem lines inside the
// workspace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sync-core/src/engine/service_fixture.h"

namespace sync_core::mirror {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class MirrorStartTest : public MirrorServiceTest {
 protected:
  void SetUp() override {
    MirrorServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_mirror({.me = "user-1", .windows = false}));
  }

  std::string add(nlohmann::json fields) {
    return service_->control("POST", "/_fake/nodes", fields)["id"].get<std::string>();
  }
};

TEST_F(MirrorStartTest, TheFirstDownloadPlacesTheTreeAndNothingOutsideTheWorkspace) {
  const std::string projects = add({{"name", "Projects"}, {"kind", "folder"}});
  add({{"name", "plan.txt"}, {"parent_id", projects}, {"content", "the plan"}});
  add({{"name", "Notes"}, {"mime", "application/x-velmora-doc"}, {"parent_id", projects}});
  const std::string dots = add({{"name", ".."}, {"kind", "folder"}});
  add({{"name", "escaped.txt"}, {"parent_id", dots}, {"content", "must stay inside"}});

  auto report = mirror_->start();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(*mirror_->needs_start());
  EXPECT_EQ(disk_.read("ws/My drive/Projects/plan.txt"), "the plan");
  EXPECT_THAT(disk_.read("ws/My drive/Projects/Notes.velmoradoc").value_or(""),
              HasSubstr("/docs/"));
  EXPECT_THAT(report->problems, ElementsAre(HasSubstr("\"..\" can't be a file name here")));
  EXPECT_THAT(disk_.names(""), UnorderedElementsAre("sync.db", "sync.db-shm", "sync.db-wal", "ws"));
  EXPECT_THAT(disk_.names("ws/My drive"), ElementsAre("Projects"));
}

}  // namespace
}  // namespace sync_core::mirror
