// Fixtures for the engine's tests against the fake service over TLS on loopback: an HTTPS client
// signed in to it, and a mirror over that client in a FaultFs workspace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "sync-core/src/client/http.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "testing/engine/fault_fs.h"
#include "testing/fake_service/harness.h"
#include "testing/fake_service/service_test.h"

namespace sync_core {

class EngineServiceTest : public fake_service::ServiceTest {
 protected:
  // An HTTPS client to the service's Drive with a fresh session of `user`; null (and the test
  // failed) when it cannot be made.
  static std::unique_ptr<remote::Http> sign_in(const std::string& user) {
    const nlohmann::json session = service_->session(user);
    auto http =
        remote::Http::create(service_->origin() + "/files", session["session"].get<std::string>(),
                             "velmora-test", {service_->ca_pem()});
    if (!http) {
      ADD_FAILURE() << http.error().text();
      return nullptr;
    }
    return std::move(*http);
  }
};

// A mirror of the workspace "ws" in `disk_`, its state in "sync.db" beside it, reaching the
// service through `http_`.
class MirrorServiceTest : public EngineServiceTest {
 protected:
  struct Opening {
    std::string user = "user-1";    // whose session the client has
    std::optional<std::string> me;  // stored as the signed-in user when given
    bool windows = true;            // the Sync's name rules
  };

  // Opens `mirror_`; a failure fails the test (check with ASSERT_NO_FATAL_FAILURE).
  void open_mirror(const Opening& opening) {
    auto http = sign_in(opening.user);
    ASSERT_TRUE(http);
    http_ = http.get();
    disk_.make_folders("ws");
    auto store = store::Store::open(disk_.abs("sync.db"));
    ASSERT_TRUE(store);
    if (opening.me) {
      ASSERT_TRUE(store->set_me(*opening.me));
    }
    sync::Sync sync{.remote = std::move(http),
                    .device = "laptop",
                    .store = std::move(*store),
                    .windows = opening.windows};
    auto made =
        mirror::Mirror::create(std::move(sync), disk_.abs("ws"), service_->origin(), disk_, clock_);
    ASSERT_TRUE(made) << made.error().text();
    mirror_.emplace(std::move(*made));
  }

  remote::Http* http_ = nullptr;  // owned by the mirror's Sync
  testing::FaultFs disk_;
  base::ManualClock clock_;
  std::optional<mirror::Mirror> mirror_;
};

}  // namespace sync_core
