/*
 * Covers the updater from reading versions, manifests and settings up to replacing a program on
 * disk. The first tests pass text straight to the parsers; the fixture tests script a fake fetcher
 * with an answer for one endpoint and one artifact, then run check, download and install in that
 * order, each step fed by the value the previous one returned. A test signer supplies both the
 * signatures and the public key the updater is given. A program file in a temporary folder shows
 * by its content whether an install took place.
 */
#include "platform/services/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/fake/temp_folder.h"
#include "platform/fake/test_signer.h"
#include "platform/fake/update_fetch.h"
#include "platform/services/paths.h"

namespace platform {
namespace {

using ::testing::ElementsAre;

// Comparing neighbours is enough because the order is transitive. Pairs such as beta.2 with
// beta.11 and 1.9.0 with 1.10.0 fail if numbers are compared as text, where "9" sorts after "10".
TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each version is lower than the next.
  const char* ordered[] = {"0.1.1",
                           "0.1.2",
                           "0.2.0",
                           "1.0.0-0",
                           "1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.9.0",
                           "1.10.0",
                           "10.0.0"};
  // The bound leaves room for the right-hand neighbour: 14 versions make 13 pairs, the last being
  // 1.10.0 with 10.0.0.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i]) + " < " + ordered[i + 1]);
    const SemVer lower = SemVer::parse(ordered[i]).value();
    const SemVer higher = SemVer::parse(ordered[i + 1]).value();
    EXPECT_LT(lower, higher);
    EXPECT_GT(higher, lower);
  }
  // Build metadata after the plus sign takes no part in comparison, so two builds of 1.0.0 count
  // as the same version.
  EXPECT_EQ(SemVer::parse("1.0.0+build.1").value(), SemVer::parse("1.0.0+other").value());
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
  // Besides missing parts, the rows cover leading zeros ("01.2.3", "1.2.3-01"), empty identifiers
  // ("1.2.3-", "a..b") and a number of twenty nines, which exceeds 64 bits and must be refused
  // rather than wrapped. A leading v is refused here too, although a manifest may carry one.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                           "1.2.3-a..b", " 1.2.3", "1.2.x", "v1.2.3", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SemVer::parse(text));
  }
}

// The arguments go in unchecked, so a test can build a manifest that is sound except for the one
// value it wants refused.
std::string manifest(const std::string& version, const std::string& key, const std::string& url,
                     const std::string& signature) {
  nlohmann::json platforms = nlohmann::json::object();
  platforms[key] = {{"url", url}, {"signature", signature}};
  return nlohmann::json{{"version", version}, {"notes", "n"}, {"platforms", platforms}}.dump();
}

TEST(UpdateManifest, TakesOnlyThisPlatformsHttpsEntry) {
  struct Row {
    const char* what;
    std::string text;
    bool reads;
  };
  // The refused rows built with manifest() each spoil one part of an otherwise good entry, so a
  // failure points at a single rule. The accepted row writes its version as "v0.2.0" and must
  // still come out as "0.2.0".
  const Row rows[] = {
      {"linux entry", manifest("v0.2.0", "linux-x86_64", "https://u.example/a", "sig"), true},
      {"only another platform's entry",
       manifest("0.2.0", "windows-x86_64", "https://u.example/a", "sig"), false},
      {"plain http artifact", manifest("0.2.0", "linux-x86_64", "http://u.example/a", "sig"),
       false},
      {"no signature", manifest("0.2.0", "linux-x86_64", "https://u.example/a", ""), false},
      {"bad version", manifest("0.2", "linux-x86_64", "https://u.example/a", "sig"), false},
      {"flat form without platforms",
       R"({"version":"0.2.0","url":"https://u.example/a","signature":"s"})", false},
      {"not JSON", "<html>", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto update = parse_manifest(row.text, "linux-x86_64");
    EXPECT_EQ(update.has_value(), row.reads);
    if (update) {
      EXPECT_EQ(update->version, "0.2.0");
    } else {
      // Every refusal has the same kind, whether the text is not JSON or merely lacks an entry for
      // this platform.
      EXPECT_EQ(update.error().kind, UpdateErrorKind::Manifest);
    }
  }
}

TEST(UpdaterConfig, ReadsTheContextSettings) {
  // The number among the endpoints must be dropped by itself, without losing the valid address
  // before it.
  const auto settings = nlohmann::json::parse(
      R"({"endpoints":["https://velmora.example/desktop/latest.json", 5],"pubkey":"KEY","windows":{"installMode":"passive"}})");
  const UpdaterConfig config = updater_config(settings, SemVer::parse("0.1.1").value(), "/s", "/p");
  EXPECT_THAT(config.endpoints, ElementsAre("https://velmora.example/desktop/latest.json"));
  EXPECT_EQ(config.public_key, "KEY");
  // The key depends on the machine the test is built for, so it is compared with the function's
  // answer and not with a literal.
  EXPECT_EQ(config.platform_key, current_platform_key());
  // Settings of the wrong JSON type give a configuration without endpoints instead of an
  // exception.
  EXPECT_TRUE(updater_config(nlohmann::json::array(), SemVer{}, "/s", "/p").endpoints.empty());
}

class UpdaterTest : public ::testing::Test {
 protected:
  static constexpr const char* kEndpoint = "https://velmora.example/desktop/latest.json";
  static constexpr const char* kArtifact = "https://velmora.example/desktop/velmora-0.2.0";

  UpdaterTest() {
    std::filesystem::create_directories(program().parent_path());
    // Fatal assertions return from the enclosing function and cannot be used in a constructor,
    // hence EXPECT. The executable mode matters because a later test looks for the execute bit on
    // the installed program.
    EXPECT_TRUE(write_file_atomically(program(), "old program", 0755));
  }

  // An empty key stands for the test signer's own. The running version is fixed at 0.1.1 and the
  // platform at linux-x86_64, so results do not depend on the build machine.
  Updater updater(std::string public_key = "") {
    UpdaterConfig config;
    config.endpoints = {kEndpoint};
    config.public_key = public_key.empty() ? signer_.public_key_base64() : public_key;
    config.current_version = SemVer::parse("0.1.1").value();
    config.platform_key = "linux-x86_64";
    config.staging_folder = temp_ / "data" / "update";
    config.installed_program = program();
    return Updater(config, fetch_);
  }

  // Artifact and signature are separate arguments so that a test can make them disagree.
  void offer(const std::string& version, const std::string& artifact,
             const std::string& signature) {
    fetch_->serve(kEndpoint, 200, manifest(version, "linux-x86_64", kArtifact, signature));
    fetch_->serve(kArtifact, 200, artifact);
  }

  std::filesystem::path program() const { return temp_ / "bin" / "velmora"; }
  std::string installed() const { return read_small_file(program(), 1 << 20).value(); }

  fake::TempFolder temp_;
  fake::TestSigner signer_;
  // Shared with every updater the fixture makes, so a test can change the answers after the
  // updater exists and read the requests afterwards.
  std::shared_ptr<fake::FakeUpdateFetch> fetch_ = std::make_shared<fake::FakeUpdateFetch>();
};

TEST_F(UpdaterTest, NewerSignedUpdateIsStagedPrivatelyAndInstalled) {
  offer("0.2.0", "new program", signer_.sign("new program"));
  Updater up = updater();
  // The outer result tells whether the check worked; the optional inside tells whether there is
  // something newer.
  const std::optional<Update> update = up.check().value();
  ASSERT_TRUE(update);
  const Downloaded downloaded = up.download(*update).value();
  EXPECT_EQ(read_small_file(downloaded.file, 100).value(), "new program");
  // Exact equality, so any permission for group or others on the staging folder fails the test.
  EXPECT_EQ(std::filesystem::status(downloaded.file.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  // Downloading only stages the file; the program must stay untouched until install.
  EXPECT_EQ(installed(), "old program");

  ASSERT_TRUE(up.install(downloaded));
  EXPECT_EQ(installed(), "new program");
  // Masking leaves the owner's execute bit alone to be compared, whatever the other permissions
  // are.
  EXPECT_EQ(std::filesystem::status(program()).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  // The complete list in order: one request for the check, one for the download, and none made by
  // install.
  EXPECT_THAT(fetch_->requests(), ElementsAre(kEndpoint, kArtifact));
}

// The install makes its copy beside the program; a folder that takes no file (absent, or not the
// user's to write) means no update can ever be installed there. The probe leaves nothing behind.
TEST_F(UpdaterTest, CanInstallOnlyWhereAFileCanBeMadeBesideTheProgram) {
  EXPECT_TRUE(updater().can_install());
  // The only entry left must be the program itself, which shows that the probe cleaned up.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(program().parent_path()), {}), 1);
  std::filesystem::remove_all(program().parent_path());
  const auto absent = updater().can_install();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, UpdateErrorKind::CannotInstall);
}

TEST_F(UpdaterTest, NoUpdateWhenNothingNewerOrNoContent) {
  struct Row {
    const char* what;
    long status;
    std::string body;
  };
  // These are successful checks without an update, not errors. The pre-release row relies on
  // version order: 0.1.1-rc.1 is lower than the running 0.1.1.
  const Row rows[] = {
      {"same version", 200, manifest("0.1.1", "linux-x86_64", kArtifact, "s")},
      {"older version", 200, manifest("0.1.0", "linux-x86_64", kArtifact, "s")},
      {"pre-release of the running version", 200,
       manifest("0.1.1-rc.1", "linux-x86_64", kArtifact, "s")},
      {"204 No Content", 204, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fetch_->serve(kEndpoint, row.status, row.body);
    EXPECT_EQ(updater().check(), std::nullopt);
  }
}

TEST_F(UpdaterTest, CheckFailuresCarryTheirKind) {
  Updater up = updater();
  fetch_->fail(kEndpoint, "connection refused");
  EXPECT_EQ(up.check().error().kind, UpdateErrorKind::Request);
  fetch_->serve(kEndpoint, 500, "");
  EXPECT_EQ(up.check().error().kind, UpdateErrorKind::Status);
  // The version is newer, but only another platform is listed. That is reported as a manifest
  // error and not as "no update".
  fetch_->serve(kEndpoint, 200, manifest("0.2.0", "darwin-aarch64", kArtifact, "s"));
  EXPECT_EQ(up.check().error().kind, UpdateErrorKind::Manifest);
}

TEST_F(UpdaterTest, BadSignatureIsNeitherStagedNorInstalled) {
  // The key is the right one, but the signature covers different bytes.
  offer("0.2.0", "new program", signer_.sign("another program"));
  Updater up = updater();
  // The check succeeds despite the bad signature, which is verified only once the artifact has
  // been downloaded.
  const Update update = up.check().value().value();
  EXPECT_EQ(up.download(update).error().kind, UpdateErrorKind::Signature);
  EXPECT_FALSE(std::filesystem::exists(temp_ / "data" / "update" / "0.2.0-linux-x86_64"));

  // Now the signature fits the bytes but comes from a signer whose key the updater was not given.
  fake::TestSigner other(7);
  offer("0.2.0", "new program", other.sign("new program"));
  EXPECT_EQ(up.download(up.check().value().value()).error().kind, UpdateErrorKind::Signature);
  EXPECT_EQ(installed(), "old program");

  // The endpoint still answers, so the check passes and the failure belongs to the artifact's
  // download.
  fetch_->fail(kArtifact, "the connection was reset");
  EXPECT_EQ(up.download(up.check().value().value()).error().kind, UpdateErrorKind::Request);
  EXPECT_TRUE(std::filesystem::is_empty(temp_ / "data" / "update"));  // no part is left behind
}

// The staged file is what gets installed, so it is checked again at exit: a file changed while it
// waited must not replace the program.
TEST_F(UpdaterTest, StagedArtifactChangedBeforeExitIsRefused) {
  offer("0.2.0", "new program", signer_.sign("new program"));
  Updater up = updater();
  const Downloaded downloaded = up.download(up.check().value().value()).value();
  // The Downloaded value still names this path, so install finds new bytes there while the
  // signature covers the old ones.
  ASSERT_TRUE(write_file_atomically(downloaded.file, "evil program", 0600));
  EXPECT_EQ(up.install(downloaded).error().kind, UpdateErrorKind::Signature);
  EXPECT_EQ(installed(), "old program");
}

}  // namespace
}  // namespace platform
