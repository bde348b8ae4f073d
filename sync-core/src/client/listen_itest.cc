// The change listener against the fake service's websocket over TLS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync-core/src/client/listen.h"
#include "testing/fake_service/harness.h"
#include "testing/fake_service/service_test.h"

namespace sync_core::listen {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Waits for `condition` until the deadline; its last answer.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = Clock::now() + deadline;
  // The condition is tested before the clock, so it is evaluated at least once, and once more
  // after the last sleep.
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Each test starts from a service with its sockets dropped and an empty log. The listener runs on
// its own thread, so tests wait with eventually() for calls_ and the service's counts to reach a
// value.
class ListenTest : public fake_service::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service_->control("POST", "/_fake/ws/drop");
    // With pings an hour apart, the messages a test hears are the ones it sends, and a connection
    // left alone stays silent.
    service_->control("POST", "/_fake/config", {{"ping_seconds", 3600}});
    token_ = std::make_shared<SessionToken>(service_->session()["session"].get<std::string>());
    connects_before_ = service_->control("GET", "/_fake/ws/count")["connects"];
    // Cleared last, so that the first entry a test reads is the listener's own handshake.
    service_->clear_log();
  }
  void TearDown() override {
    if (listener_) {
      // The callback increments calls_ through `this`, and stop() only sets a flag. The thread
      // must therefore be seen to end before the fixture is destroyed.
      listener_->stop();
      EXPECT_TRUE(eventually([&] { return listener_->ended(); }));
    }
  }

  std::string base() const { return service_->origin() + "/files"; }
  // A short read time-out keeps the tests quick; stopping is checked with the product's own.
  Options options() const {
    // The other options keep their defaults. Since good_connection stays at 5 s, a connection
    // dropped sooner counts as a failed attempt, and reconnecting takes a second or more.
    return {.tls = {service_->ca_pem()}, .read_timeout = std::chrono::milliseconds(250)};
  }
  void start(Options with) {
    listener_.emplace(listen(
        base(), token_, [this] { ++calls_; }, std::move(with)));
  }
  void send(const json& message) const { service_->control("POST", "/_fake/ws/send", message); }
  int connects() const {
    // The service's count includes connections made before this test, so the number noted in SetUp
    // is subtracted.
    return service_->control("GET", "/_fake/ws/count")["connects"].get<int>() - connects_before_;
  }
  int open_sockets() const { return service_->control("GET", "/_fake/ws/count")["open"]; }
  void fault_handshake(json what) const {
    // Method and path limit the fault to the websocket handshake; the caller adds the status, how
    // many times it applies and any headers.
    what["method"] = "GET";
    what["path"] = "/files/api/v1/events/ws";
    service_->fault(what);
  }

  std::shared_ptr<SessionToken> token_;
  // Incremented on the listener thread and read by the test, hence atomic.
  std::atomic<int> calls_{0};
  std::optional<Listener> listener_;
  int connects_before_ = 0;
};

TEST_F(ListenTest, CallsBackOnConnectAndOnChangeNotices) {
  start(options());
  // Waiting for the open socket as well ensures that the messages sent next have a connection to
  // arrive on.
  ASSERT_TRUE(eventually([&] { return calls_ == 1 && open_sockets() == 1; }));
  const json handshake = service_->log()[0];
  EXPECT_EQ(handshake["path"], "/files/api/v1/events/ws");
  EXPECT_EQ(handshake["headers"]["authorization"], "Bearer " + token_->get());
  EXPECT_EQ(handshake["headers"]["origin"], service_->origin());

  // The ping and the binary message do not call back, so the change notice takes calls_ from 1 to
  // 2. The later ping has a blank after its colon, is not recognised as a ping, and takes it to 3.
  send({{"text", R"({"kind":"ping"})"}});
  send({{"binary", "AAE="}});
  send({{"text", R"({"kind":"change"})"}});
  ASSERT_TRUE(eventually([&] { return calls_ == 2; }));
  send({{"text", R"({"kind": "ping"})"}});
  ASSERT_TRUE(eventually([&] { return calls_ == 3; }));
  // Still one connection, so the extra calls came from messages and not from reconnecting.
  EXPECT_EQ(connects(), 1);
}

TEST_F(ListenTest, ReconnectsAfterTheServiceDropsIt) {
  start(options());
  ASSERT_TRUE(eventually([&] { return calls_ == 1 && open_sockets() == 1; }));
  send({{"text", R"({"kind":"change"})"}});
  ASSERT_TRUE(eventually([&] { return calls_ == 2; }));
  // A renewed session token is used from the next connection on.
  const std::string renewed = service_->session()["session"];
  // Set before the drop, because the listener copies the token when it connects.
  token_->set(renewed);
  service_->control("POST", "/_fake/ws/drop");
  // Three calls: first connection, change notice, second connection.
  ASSERT_TRUE(eventually([&] { return calls_ == 3 && open_sockets() == 1; }));
  EXPECT_EQ(connects(), 2);
  EXPECT_EQ(service_->log().back()["headers"]["authorization"], "Bearer " + renewed);
}

// A connection that closes at once counts as a failed attempt even when it heard a message, so a
// service that sends one notice and drops every connection is not reconnected to in a tight loop:
// the second quick drop is followed by a wait of two seconds.
TEST_F(ListenTest, QuickDropsBackOffEvenAfterAMessage) {
  // calls_ goes through connection 1, notice 2, reconnection 3, notice 4 and reconnection 5. The
  // first drop is followed by a wait of 1 s, the second by 2 s.
  start(options());
  ASSERT_TRUE(eventually([&] { return calls_ == 1 && open_sockets() == 1; }));
  send({{"text", R"({"kind":"change"})"}});
  ASSERT_TRUE(eventually([&] { return calls_ == 2; }));
  service_->control("POST", "/_fake/ws/drop");
  ASSERT_TRUE(eventually([&] { return calls_ == 3 && open_sockets() == 1; }));
  send({{"text", R"({"kind":"change"})"}});
  ASSERT_TRUE(eventually([&] { return calls_ == 4; }));
  // Taken before the drop is requested, so the measured time cannot be shorter than the wait; 1800
  // ms leaves some margin below two seconds.
  const Clock::time_point dropped = Clock::now();
  service_->control("POST", "/_fake/ws/drop");
  ASSERT_TRUE(eventually([&] { return calls_ == 5 && open_sockets() == 1; }));
  EXPECT_GE(Clock::now() - dropped, std::chrono::milliseconds(1800));
}

// A service that refuses the first handshakes is tried again after waits, and the connection
// that finally opens calls back.
TEST_F(ListenTest, RetriesAfterRefusedHandshakes) {
  // Two refusals cost waits of 1 s and 2 s, well within the 10 s of eventually(); the third
  // handshake succeeds, which makes three log entries.
  fault_handshake({{"status", 503}, {"times", 2}});
  start(options());
  ASSERT_TRUE(eventually([&] { return calls_ == 1; }));
  const json log = service_->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["status"], 503);
  EXPECT_EQ(log[1]["status"], 503);
}

TEST_F(ListenTest, SilentConnectionIsReopened) {
  Options quick = options();
  quick.read_timeout = std::chrono::milliseconds(100);
  // Nothing arrives, so the connection is given up after about 1 s. That is shorter than
  // good_connection, so another 1 s wait precedes the second connection.
  quick.silence = std::chrono::seconds(1);
  start(quick);
  // At least two, since the cycle of silence and reconnection goes on and may pass 2 between
  // polls.
  ASSERT_TRUE(eventually([&] { return calls_ >= 2; }));
  EXPECT_GE(connects(), 2);
}

TEST_F(ListenTest, StopsWithinAReadTimeout) {
  Options product = options();
  // The default of 2 s replaces the fixture's 250 ms, so the limit below is 2.5 s.
  product.read_timeout = Options().read_timeout;
  start(product);
  ASSERT_TRUE(eventually([&] { return calls_ == 1 && open_sockets() == 1; }));
  listener_->stop();
  EXPECT_TRUE(eventually([&] { return listener_->ended(); },
                         product.read_timeout + std::chrono::milliseconds(500)));
  EXPECT_TRUE(eventually([&] { return open_sockets() == 0; }));
}

TEST_F(ListenTest, StopsWhileWaitingToReconnect) {
  // Enough refusals that no handshake succeeds during the test, which is why calls_ must stay 0.
  fault_handshake({{"status", 503}, {"times", 100}});
  start(options());
  ASSERT_TRUE(eventually([&] { return service_->log().size() >= 1; }));
  listener_->stop();
  // 700 ms is less than the first wait of 1 s, so this passes only if the stop flag is noticed
  // during the wait.
  EXPECT_TRUE(eventually([&] { return listener_->ended(); }, std::chrono::milliseconds(700)));
  EXPECT_EQ(calls_, 0);
}

// A runner that replaces its listener must not leave the old one dialling its old address.
TEST_F(ListenTest, ReplacingAListenerStopsTheOldOne) {
  start(options());
  ASSERT_TRUE(eventually([&] { return calls_ == 1 && open_sockets() == 1; }));
  *listener_ = listen(
      "https://127.0.0.1:1/files", token_, [] {}, options());
  // The new listener dials another address, so the service's count reaches 0 only when the old
  // listener closes its socket.
  EXPECT_TRUE(eventually([&] { return open_sockets() == 0; }));
}

// Calls open() directly, without a listener, so no retry adds to the logged requests.
TEST_F(ListenTest, RedirectsOnlyWithinTheOrigin) {
  const std::string address = socket_url(base());
  const std::string origin = origin_of(base());
  const std::string path = "/files/api/v1/events/ws";
  const std::string port = std::to_string(service_->port());
  struct Row {
    const char* what;
    std::string location;
    int times;
    bool opens;
    // Handshakes the service sees: the first one plus one for each redirect followed.
    std::size_t requests;
  };
  const Row rows[] = {
      {"a path on the same origin", path, 1, true, 2},
      {"three redirects", "wss://localhost:" + port + path, 3, true, 4},
      {"four redirects", path, 4, false, 4},
      {"another host", "wss://127.0.0.1:" + port + path, 1, false, 1},
      {"from wss to ws", "ws://localhost:" + port + path, 1, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Faults left over from one row would otherwise answer the next row's handshake.
    service_->control("POST", "/_fake/faults/clear");
    fault_handshake(
        {{"status", 302}, {"headers", {{"location", row.location}}}, {"times", row.times}});
    service_->clear_log();
    const auto socket = open(address, origin, token_->get(), options());
    EXPECT_EQ(socket != nullptr, row.opens);
    EXPECT_EQ(service_->log().size(), row.requests);
  }
}

}  // namespace
}  // namespace sync_core::listen
