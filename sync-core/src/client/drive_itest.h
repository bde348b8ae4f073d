// A fixture for integration tests of the Drive client: the fake service of the suite, a fresh
// session and an Http client for each test, and helpers to read the service's request log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sync-core/src/client/http.h"
#include "testing/fake_service/harness.h"
#include "testing/fake_service/service_test.h"

namespace sync_core::remote {

class DriveTest : public fake_service::ServiceTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    ServiceTest::SetUp();
    session_ = service_->session()["session"].get<std::string>();
    // Trailing slashes on the base are not part of any request address.
    http_ = std::move(*Http::create(service_->origin() + "/files//", session_, "velmora-test",
                                    {service_->ca_pem()}));
    service_->clear_log();
  }

  // Every request logged since the last clear, then clears the log.
  json requests() const {
    json log = service_->log();
    service_->clear_log();
    return log;
  }

  // The one request logged since the last clear.
  json only_request() const {
    const json log = requests();
    EXPECT_EQ(log.size(), 1u) << log.dump();
    return log.empty() ? json::object() : log.back();
  }

  // A fault on a Drive path (after "/files/api/v1"; a trailing "*" matches any rest).
  void fault(const std::string& method, const std::string& path, json what) const {
    what["method"] = method;
    what["path"] = "/files/api/v1" + path;
    service_->fault(what);
  }

  // A file made directly in the service.
  std::string add_file(const std::string& name, const std::string& content) const {
    return service_->control("POST", "/_fake/nodes", {{"name", name}, {"content", content}})["id"];
  }

  std::string content_of(const ItemId& id) const {
    StringSink sink;
    EXPECT_TRUE(http_->download(id, std::nullopt, std::nullopt, sink));
    return sink.bytes;
  }

  std::string session_;
  std::unique_ptr<Http> http_;
};

}  // namespace sync_core::remote
