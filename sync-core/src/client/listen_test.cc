/*
 * Checks the parts of the listener that need no running service. The address and message functions
 * are compared with tables of input and expected output, Backoff is asked for its waits without
 * sleeping through them, and open() is given input it must refuse. The tests share no state.
 */
#include "sync-core/src/client/listen.h"

#include <gtest/gtest.h>

namespace sync_core::listen {
namespace {

TEST(Listen, SocketUrl) {
  struct Row {
    const char* base;
    const char* url;
  };
  const Row rows[] = {
      {"https://h.example/files/", "wss://h.example/files/api/v1/events/ws"},
      {"https://h.example:8443/files//", "wss://h.example:8443/files/api/v1/events/ws"},
      {"http://h.example/files", "ws://h.example/files/api/v1/events/ws"},
      {"h.example/files", "ws://h.example/files/api/v1/events/ws"},
      {"HTTPS://h.example/files", "ws://HTTPS://h.example/files/api/v1/events/ws"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.base);
    EXPECT_EQ(socket_url(row.base), row.url);
  }
}

TEST(Listen, OriginOf) {
  EXPECT_EQ(origin_of("https://h.example:8443/files/x"), "https://h.example:8443");
  EXPECT_EQ(origin_of("http://h.example"), "http://h.example");
  // An address without a scheme gets "https" here, while socket_url gives it "ws".
  EXPECT_EQ(origin_of("h.example:81/files"), "https://h.example:81");
}

// Only the exact ping text is ignored; empty or malformed text counts as a change.
TEST(Listen, SaysSomethingChanged) {
  struct Row {
    const char* text;
    bool change;
  };
  const Row rows[] = {
      {R"({"kind":"ping"})", false},
      {R"({"at":1,"kind":"ping","n":2})", false},
      {R"({"kind": "ping"})", true},
      {R"({"kind":"Ping"})", true},
      {R"({"kind":"change"})", true},
      {"", true},
      {"not json", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(says_something_changed(row.text), row.change);
  }
}

// A service that drops every connection at once must not be reconnected to in a tight loop:
// only a good connection starts the waits again at one second.
TEST(Listen, BackoffDoublesUntilAGoodConnection) {
  Backoff backoff;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(backoff.failed().count());
  // Doubling 32 would give 64, which is held at 60.
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  backoff.reset();
  EXPECT_EQ(backoff.failed().count(), 1);
  EXPECT_EQ(backoff.failed().count(), 2);
}

TEST(Listen, OpenRefusesUnusableInput) {
  const Options quick{.connect_deadline = std::chrono::seconds(1)};
  // A line feed in the token and the control character 0x7f in the origin are refused as header
  // values; the last address has a scheme that is neither ws nor wss.
  EXPECT_EQ(open("wss://127.0.0.1:1/x", "https://h", "tok\nen", quick), nullptr);
  EXPECT_EQ(open("wss://127.0.0.1:1/x", "https://h\x7f", "token", quick), nullptr);
  EXPECT_EQ(open("ftp://h/x", "https://h", "token", quick), nullptr);
}

}  // namespace
}  // namespace sync_core::listen
