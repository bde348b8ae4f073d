/*
 * Runs the self-update inside a test application whose network answers come from fetch_, and
 * compares the program file before and after exit. Tests based on Updating prepare the answers,
 * start the app and let the update thread make its attempts; closing the main window then brings
 * on the exit that installs. The last test calls keep_up_to_date directly, without the fixture.
 */
#include "src/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/app_core.h"
#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

const std::string kArtifactUrl = "https://velmora.example/desktop/velmora-0.2.0";
const std::string kArtifact = "#!new program 0.2.0\n";

class Updating : public testing::AppFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(program().parent_path());
    std::ofstream(program()) << "old program";
  }

  nlohmann::json manifest(const std::string& version, const std::string& signature,
                          const std::string& platform = platform::current_platform_key()) {
    return {{"version", version},
            {"platforms", {{platform, {{"url", kArtifactUrl}, {"signature", signature}}}}}};
  }
  // Must run before start(), as the update thread makes its first attempt at once.
  void offer(const std::string& manifest_text, const std::string& artifact = kArtifact) {
    fetch_->serve(testing::kEndpoint, 200, manifest_text);
    fetch_->serve(kArtifactUrl, 200, artifact);
  }
  // Starts the app and waits until the update thread has made its first attempt.
  void start_and_check() {
    start();
    auto slot = app_->handle().state<UpdateSlot>();
    // Either outcome ends the wait: a stored update, or a first interval wait after an attempt
    // that stored nothing. The slot alone would never satisfy the condition for a refused update.
    ASSERT_TRUE(app_->run_until([&] { return slot->waiting() || *update_waits_ > 0; }));
  }
  std::string installed() const {
    std::ifstream file(program());
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }
  bool waiting() { return app_->handle().state<UpdateSlot>()->waiting(); }
};

TEST_F(Updating, DownloadsAVerifiedUpdateAndInstallsItAtExit) {
  offer(manifest("0.2.0", signer_.sign(kArtifact)).dump());
  start_and_check();
  EXPECT_TRUE(waiting());
  EXPECT_EQ(*update_waits_, 0);  // no further check this run
  EXPECT_EQ(installed(), "old program");
  app_->user_closes("main");
  ASSERT_TRUE(app_->ended());
  EXPECT_EQ(installed(), kArtifact);
}

TEST_F(Updating, StagesTheDownloadOwnerOnly) {
  offer(manifest("0.2.0", signer_.sign(kArtifact)).dump());
  start_and_check();
  const auto status = std::filesystem::status(folder_ / "updates");
  // The mask perms::all keeps the set-id and sticky bits too, so the folder must be exactly 0700,
  // with nothing for group or others.
  EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(Updating, RefusesWhatItCannotTrust) {
  platform::fake::TestSigner other_key(9);
  struct Row {
    const char* what;
    std::string manifest;
    std::string artifact;
  };
  // The rows vary the manifest, the signature, the platform, the version or the bytes. The cut
  // download is the 7 characters "#!new p"; like the tampered one it comes with a signature made
  // over the full kArtifact, which its bytes no longer match.
  const Row rows[] = {
      {"a manifest that is not JSON", "version: 0.2.0", kArtifact},
      {"unsigned", manifest("0.2.0", "").dump(), kArtifact},
      {"signed with another key", manifest("0.2.0", other_key.sign(kArtifact)).dump(), kArtifact},
      {"for another platform", manifest("0.2.0", signer_.sign(kArtifact), "windows-x86_64").dump(),
       kArtifact},
      {"older than the running version", manifest("0.1.0", signer_.sign(kArtifact)).dump(),
       kArtifact},
      {"the same version", manifest("0.1.1", signer_.sign(kArtifact)).dump(), kArtifact},
      {"a download cut short", manifest("0.2.0", signer_.sign(kArtifact)).dump(),
       kArtifact.substr(0, 7)},
      {"a tampered download", manifest("0.2.0", signer_.sign(kArtifact)).dump(),
       kArtifact + "evil"},
  };
  // The wait counter is cleared for each row because start_and_check also returns on a nonzero
  // count; a 1 left from the row before would end it before the new attempt.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    offer(row.manifest, row.artifact);
    *update_waits_ = 0;
    start_and_check();
    EXPECT_FALSE(waiting());
    EXPECT_EQ(*update_waits_, 1);  // the next check comes after the interval
    app_->user_closes("main");
    EXPECT_EQ(installed(), "old program");
  }
}

TEST_F(Updating, AnUpdateTamperedWithAfterItsDownloadIsNotInstalled) {
  offer(manifest("0.2.0", signer_.sign(kArtifact)).dump());
  start_and_check();
  ASSERT_TRUE(waiting());
  // Overwrites the staged files after the signature check made at download time, so the check at
  // exit is the one that must refuse them.
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "updates"))
    std::ofstream(entry.path()) << "evil";
  app_->user_closes("main");
  EXPECT_EQ(installed(), "old program");
}

TEST_F(Updating, ARequestThatFailsIsTriedAgainAfterTheInterval) {
  fetch_->fail(testing::kEndpoint, "connection refused");
  start_and_check();
  EXPECT_EQ(*update_waits_, 1);
  EXPECT_FALSE(waiting());
}

// A program installed where its user cannot write (system-wide) can never replace itself: the
// update is not downloaded, checked again later, and the user is told once, not every six hours.
TEST_F(Updating, AnUpdateThatCannotBeInstalledIsNotDownloaded) {
  can_write_ = [](const std::filesystem::path&) -> platform::Status<> {
    return std::unexpected(std::string("Permission denied"));
  };
  update_attempts_ = 3;
  offer(manifest("0.2.0", signer_.sign(kArtifact)).dump());
  ::testing::internal::CaptureStderr();
  start();
  ASSERT_TRUE(app_->run_until([&] { return *update_waits_ >= 3; }));
  const std::string told = ::testing::internal::GetCapturedStderr();
  // No request for kArtifactUrl: the three attempts fetched the manifest and stopped there.
  EXPECT_THAT(fetch_->requests(), ::testing::Each(testing::kEndpoint));
  EXPECT_EQ(fetch_->requests().size(), 3u);
  EXPECT_FALSE(waiting());
  const std::string line = "Velmora can't update itself: it can't write to " +
                           program().parent_path().string() + " (Permission denied)";
  // Equal first and last positions mean the line occurs at most once. Two misses would be equal as
  // well, both npos, so the next check rules that out.
  EXPECT_EQ(told.find(line), told.rfind(line)) << told;
  EXPECT_NE(told.find(line), std::string::npos) << told;
}

TEST(UpdateThread, ChecksAgainAfterEachIntervalUntilOneUpdateWaits) {
  // Without an app nothing can be stored: each attempt fails and is followed by one wait.
  std::vector<std::chrono::seconds> waits;
  // The empty AppShared has no Updater state, so update_once fails at its first check. The
  // callback answers true at sizes 1 and 2 and false at 3, which ends the loop after three waits.
  keep_up_to_date(platform::AppHandle(std::make_shared<platform::AppShared>()),
                  [&](std::chrono::seconds duration) {
                    waits.push_back(duration);
                    return waits.size() < 3;
                  });
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>(3, kUpdateInterval));
}

}  // namespace
}  // namespace velmora
