// Downloads by the mirror from the fake service over TLS on loopback: a file placed whole, and a
// download cut by the service resumed with a byte range for the missing part only.
#include <gtest/gtest.h>

#include "sync-core/src/engine/mirror/place.h"
#include "sync-core/src/engine/service_fixture.h"

namespace sync_core::mirror {
namespace {

using nlohmann::json;

class MirrorDownloadTest : public MirrorServiceTest {
 protected:
  void SetUp() override {
    MirrorServiceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_mirror({}));
    service_->clear_log();
  }

  store::Known add_file(const std::string& name, const std::string& content) {
    const std::string id =
        service_->control("POST", "/_fake/nodes", {{"name", name}, {"content", content}})["id"];
    auto item = http_->get(id);
    EXPECT_TRUE(item) << item.error().text();
    store::Known known;
    static_cast<RemoteItem&>(known) = *item;
    known.parent = std::string(kRootMine);
    return known;
  }

  std::vector<json> downloads() {
    std::vector<json> found;
    for (const json& request : service_->log())
      if (request["path"].get<std::string>().ends_with("/download")) found.push_back(request);
    return found;
  }

  Report report_;
};

std::string big_content() {
  std::string content;
  for (int line = 0; content.size() < 300'000; ++line)
    content += "line " + std::to_string(line) + "\n";
  return content;
}

TEST_F(MirrorDownloadTest, AFileIsDownloadedIntoPlace) {
  const store::Known item = add_file("report.txt", big_content());
  auto written = mirror_->write(item, "My drive/report.txt", item.content_version, report_);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(disk_.read("ws/My drive/report.txt"), big_content());
  EXPECT_EQ((*mirror_->indexed(item.id))->version, item.content_version);
  EXPECT_TRUE(disk_.names("ws/.velmora").empty());
}

TEST_F(MirrorDownloadTest, ACutDownloadResumesWithARangeForTheRest) {
  const store::Known item = add_file("report.txt", big_content());
  service_->fault({{"method", "GET"},
                   {"path", "/files/api/v1/nodes/" + item.id + "/download"},
                   {"truncate_body", true}});
  auto cut = mirror_->write(item, "My drive/report.txt", item.content_version, report_);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), Error::Offline) << cut.error().text();
  EXPECT_FALSE(disk_.exists("ws/My drive/report.txt"));
  const auto partial = disk_.read("ws/.velmora/" + partial_name(item));
  ASSERT_TRUE(partial);
  ASSERT_GT(partial->size(), 0u);
  ASSERT_LT(partial->size(), big_content().size());

  auto resumed = mirror_->write(item, "My drive/report.txt", item.content_version, report_);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(disk_.read("ws/My drive/report.txt"), big_content());
  const auto requests = downloads();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"]["range"], "bytes=" + std::to_string(partial->size()) + "-" +
                                                 std::to_string(big_content().size() - 1));
}

// A whole answer shorter than the file is another body than Drive's content, not a cut
// connection: it is dropped, and the next try asks for the whole file again.
TEST_F(MirrorDownloadTest, AWholeAnswerShorterThanTheFileIsDroppedNotResumed) {
  const store::Known item = add_file("report.txt", big_content());
  service_->fault({{"method", "GET"},
                   {"path", "/files/api/v1/nodes/" + item.id + "/download"},
                   {"status", 200},
                   {"body", "not the report"}});
  auto wrong = mirror_->write(item, "My drive/report.txt", item.content_version, report_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::LocalFile) << wrong.error().text();
  EXPECT_FALSE(disk_.exists("ws/My drive/report.txt"));
  EXPECT_TRUE(disk_.names("ws/.velmora").empty());

  auto again = mirror_->write(item, "My drive/report.txt", item.content_version, report_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(disk_.read("ws/My drive/report.txt"), big_content());
  const auto requests = downloads();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1]["headers"].contains("range"));
}

// A service that gives content hashes as bare hex, or in a form the engine cannot compute: a file
// already at the path with Drive's bytes (the state database was lost) is Drive's version, not a
// conflict copy that would go up to Drive again.
TEST_F(MirrorDownloadTest, AFileWithDrivesBytesIsDrivesWhateverFormTheServicesHashTakes) {
  struct Row {
    const char* what;
    json node;  // the node's fields besides its name and content
    std::size_t downloads;
  };
  const Row rows[] = {
      {"bare hex", json::object(), 0},
      {"a form the engine cannot compute", {{"content_hash", "crc32c:1a2b3c4d"}}, 1},
  };
  struct Bare {
    ~Bare() { service_->control("POST", "/_fake/config", {{"content_hash", "sha256"}}); }
  } back_to_sha256;
  service_->control("POST", "/_fake/config", {{"content_hash", "bare"}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    report_ = {};
    json node = row.node;
    node["name"] = std::string("report ") + row.what + ".txt";
    node["content"] = big_content();
    const std::string id = service_->control("POST", "/_fake/nodes", node)["id"];
    auto got = http_->get(id);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->content_hash);
    EXPECT_FALSE(got->content_hash->starts_with("sha256:"));
    store::Known item;
    static_cast<RemoteItem&>(item) = *got;
    item.parent = std::string(kRootMine);
    const std::string path = "My drive/" + item.name;
    disk_.write("ws/" + path, big_content());
    service_->clear_log();

    auto written = mirror_->write(item, path, item.content_version, report_);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_TRUE(report_.conflicts.empty());
    EXPECT_EQ(disk_.names("ws/My drive").size(), std::size_t(&row - rows + 1));
    EXPECT_EQ(downloads().size(), row.downloads);
    EXPECT_TRUE(*mirror_->holds_drives_version(path, item.id));
    EXPECT_TRUE(disk_.names("ws/.velmora").empty());
  }
}

}  // namespace
}  // namespace sync_core::mirror
