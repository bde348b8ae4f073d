/*
 * Checks the two gates a request passes before it is sent: where a bearer token may go, and which
 * bytes a header may hold. Neither function keeps state or opens a connection, so the tests need
 * no server.
 */
#include "sync-core/src/client/http_client.h"

#include <gtest/gtest.h>

namespace sync_core::http {
namespace {

// Where a bearer token may go: https anywhere, plain http only to this computer and only in the
// development configuration.
TEST(HttpClient, AllowedAddresses) {
  struct Row {
    const char* url;
    bool allowed;              // in a release configuration
    bool allowed_development;  // with plain http to loopback allowed
  };
  const Row rows[] = {
      {"https://mail.velmora.example/files/api/v1/nodes", true, true},
      {"https://127.0.0.1:8443/x", true, true},
      {"http://mail.velmora.example/files", false, false},
      {"http://127.0.0.1:8443/files", false, true},
      {"http://127.201.3.4/files", false, true},
      {"http://localhost:8443/files", false, true},
      {"http://[::1]:8443/files", false, true},
      {"HTTP://LOCALHOST/files", false, true},
      {"http://127.example/files", false, false},
      {"http://128.0.0.1/files", false, false},
      {"http://localhost.example/files", false, false},
      {"wss://mail.velmora.example/files/api/v1/events/ws", true, true},
      {"ws://127.0.0.1:8443/files/api/v1/events/ws", false, true},
      {"ws://mail.velmora.example/files/api/v1/events/ws", false, false},
      {"ftp://127.0.0.1/files", false, false},
      {"blob:https://mail.velmora.example/x", false, false},
      {"not a url", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(is_allowed_address(row.url, {}), row.allowed);
    EXPECT_EQ(is_allowed_address(row.url, {.ca_pem = "", .plain_loopback = true}),
              row.allowed_development);
  }
}

TEST(HttpClient, HeaderValues) {
  EXPECT_TRUE(is_header_value("Bearer abc-._~+/=\tdef"));
  // Bytes above 127 are allowed; where char is signed they are negative, and would count as below
  // 32 without the cast to unsigned char.
  EXPECT_TRUE(is_header_value("caf\xc3\xa9"));
  for (const char* value : {"a\r\nb", "a\nb", "a\rb", "a\x01", "a\x7f"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(is_header_value(value));
  }
  // The explicit length is needed: built from the pointer alone, the view would end before the NUL
  // and hold just "a".
  EXPECT_FALSE(is_header_value(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace sync_core::http
