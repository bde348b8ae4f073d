// Smoke tests of the fake service over real TLS on loopback; the Drive client's own integration
// tests exercise the rest of it.
#include <gtest/gtest.h>

#include <string>

#include "testing/fake_service/harness.h"

namespace fake_service {
namespace {

class FakeServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(FakeService::start()); }
  static void TearDownTestSuite() { delete service_; }
  void SetUp() override {
    service_->clear_log();
    service_->control("POST", "/_fake/faults/clear");
    session_ = service_->session()["session"].get<std::string>();
  }

  // A Drive request with the session as bearer.
  Reply drive(std::string_view method, const std::string& path, const std::string& body = "",
              std::map<std::string, std::string> headers = {}) const {
    headers["authorization"] = "Bearer " + session_;
    return service_->request(method, "/files/api/v1" + path, body, headers);
  }

  static nlohmann::json json(const Reply& reply) { return nlohmann::json::parse(reply.body); }

  static FakeService* service_;
  std::string session_;
};

FakeService* FakeServiceTest::service_ = nullptr;

TEST_F(FakeServiceTest, OnlyItsOwnCaIsTrusted) {
  FakeService other = FakeService::start();
  const Reply refused = fetch("GET", service_->origin() + "/_fake/log", other.ca_pem());
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(fetch("GET", service_->origin() + "/_fake/log", service_->ca_pem()).status, 200);
}

TEST_F(FakeServiceTest, CreatedFolderIsListedAndInTheFeed) {
  const std::string start = json(drive("GET", "/sync/changes?limit=100"))["anchor"];
  const Reply created =
      drive("POST", "/nodes/folders", R"({"name":"Plans","parent_id":null,"scope":"personal"})");
  ASSERT_EQ(created.status, 201);
  const std::string id = json(created)["id"];

  const nlohmann::json listed = json(drive("GET", "/nodes?scope=personal"));
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], id);
  EXPECT_EQ(listed["items"][0]["access"], "owner");

  const nlohmann::json page = json(drive("GET", "/sync/changes?limit=100&since=" + start));
  ASSERT_EQ(page["changed"].size(), 1u);
  EXPECT_EQ(page["changed"][0]["name"], "Plans");
  EXPECT_NE(page["anchor"], start);

  ASSERT_EQ(drive("DELETE", "/nodes/" + id).status, 204);
  const nlohmann::json after = json(drive("GET", "/sync/changes?limit=100&since=" + page["anchor"].get<std::string>()));
  EXPECT_EQ(after["gone"], nlohmann::json::array({id}));
  EXPECT_EQ(drive("GET", "/sync/changes?limit=100&since=99999").status, 410);
}

TEST_F(FakeServiceTest, FaultFiresTheGivenNumberOfTimes) {
  service_->fault({{"method", "GET"}, {"path", "/files/api/v1/nodes*"}, {"times", 2},
                   {"status", 503}, {"body", {{"message", "busy"}}}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Reply reply = drive("GET", "/nodes?scope=personal");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(json(reply)["message"], "busy");
  }
  EXPECT_EQ(drive("GET", "/nodes?scope=personal").status, 200);

  service_->fault({{"method", "*"}, {"path", "/files/api/v1/sync/changes"}, {"drop", true}});
  EXPECT_EQ(drive("GET", "/sync/changes?limit=1").status, 0);
  EXPECT_EQ(drive("GET", "/sync/changes?limit=1").status, 200);
  const nlohmann::json log = service_->log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_TRUE(log[3]["status"].is_null());
}

TEST_F(FakeServiceTest, LogRecordsHeadersAndBodies) {
  const std::string body = R"({"name":"Logged","parent_id":null,"scope":"personal"})";
  drive("POST", "/nodes/folders", body, {{"X-Trace", "abc"}, {"content-type", "application/json"}});
  service_->control("GET", "/_fake/ws/count");
  const nlohmann::json log = service_->log();
  ASSERT_EQ(log.size(), 1u) << "control calls are not logged";
  const nlohmann::json& entry = log[0];
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/files/api/v1/nodes/folders");
  EXPECT_EQ(entry["query"], "");
  EXPECT_EQ(entry["headers"]["x-trace"], "abc");
  EXPECT_EQ(entry["headers"]["authorization"], "Bearer " + session_);
  EXPECT_EQ(entry["body"], body);
  EXPECT_EQ(entry["body_size"], body.size());
  EXPECT_EQ(entry["status"], 201);

  drive("POST", "/nodes/folders", std::string("\xff\xfe", 2));
  EXPECT_TRUE(service_->log()[1]["body"].is_null()) << "a body that is not UTF-8 is not text";
}

}  // namespace
}  // namespace fake_service
