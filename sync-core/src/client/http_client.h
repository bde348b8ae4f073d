// A small blocking HTTPS client over libcurl: one connection reused for a run of requests,
// answers read whole or streamed, redirects never followed, TLS always verified.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace sync_core::http {

// The authority trusted: a CA certificate in PEM (the development service's own CA), trusted
// alone, in place of the system's certificate store. Empty: the system store. Verification is
// never turned off.
struct Tls {
  std::string ca_pem;
  // Only the development configuration sets this: plain http is then allowed to a loopback
  // address ("localhost", 127.0.0.0/8, "[::1]"). Otherwise every request goes over https.
  bool plain_loopback = false;
};

// Whether a request may go to `url`: https (or wss), or plain http (or ws) to a loopback address
// when `tls` allows it. Anything else would send a bearer token unencrypted.
bool is_allowed_address(std::string_view url, const Tls& tls);

// Whether `value` can stand in a header: no control character (a byte below 32 other than the
// tab, or 127), so that no value can end its line and start another header.
bool is_header_value(std::string_view value);

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body read as it is sent: exactly `size` bytes, taken from `read` in pieces. `read`
// answers how many bytes it put in its buffer, 0 at the end, or an error text; ending early or
// failing stops the transfer, and send then fails.
struct BodySource {
  std::uint64_t size = 0;
  std::function<base::Result<std::size_t, std::string>(std::span<char> into)> read;
};

// Bounds on answer bodies read whole into Response::body, so that no answer can take the memory
// it pleases; bodies that go to a Stream (downloads) are not bounded here.
struct AnswerLimits {
  std::size_t small = std::size_t(1) << 20;  // one item, a token or session reply, a failure's body
  std::size_t large = std::size_t(256) << 20;  // a folder's listing, a page of changes
};

struct Request {
  std::string method;  // GET, HEAD, POST, PATCH or DELETE
  std::string url;
  Headers headers = {};
  // Sent for POST and PATCH (empty means an empty body); the caller keeps it alive during send.
  std::string_view body = {};
  // For POST and PATCH: the body comes from here instead of `body`.
  const BodySource* source = nullptr;
  // A success may bring a large answer (AnswerLimits::large) rather than a small one.
  bool large_answer = false;
};

// A status from 200 to 299: the request succeeded and the body is the answer.
constexpr bool is_success(long status) { return status >= 200 && status <= 299; }

struct Response {
  long status = 0;
  Headers headers;   // of the final answer, names in lower case, values without surrounding blanks
  std::string body;  // empty when the body went to a Stream

  // The value of the first header of that lower-case name, or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Where an answer body goes instead of Response::body: `wanted(head)` decides once, when the
// body begins, from the answer's status and headers (its body still empty), and `write` takes
// each piece as it arrives; an error text from `write` ends the transfer and becomes the failure
// of send.
struct Stream {
  std::function<bool(const Response& head)> wanted;
  std::function<base::Result<void, std::string>(std::string_view piece)> write;
};

// One client, used by one thread at a time. Movable, not copyable.
class Client {
 public:
  // `user_agent` empty: no user-agent header. `timeout` bounds each request from sending to the
  // end of the answer. The error is libcurl's description when no handle can be made.
  static base::Result<Client, std::string> create(std::string user_agent,
                                                  std::chrono::seconds timeout, Tls tls = {},
                                                  AnswerLimits limits = {});
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  // Blocks until the whole answer has arrived. Any status is an answer; the error is a
  // description of the transport failure (connection, TLS, time-out, malformed URL, a failed
  // stream write, "the answer is larger than N bytes" for a body read whole beyond its limit:
  // the large one for a success of a `large_answer` request, else the small one), or of a request
  // refused before sending: an address that is not allowed (is_allowed_address) or a header that is
  // not one (is_header_value). The description never holds header values.
  //
  // Requests reuse an open connection. One that changes something (POST, PATCH, DELETE) is never
  // sent twice: when the reused connection closes without an answer, the service may have acted
  // on it, so that is a failure. Other requests are sent again on a new connection then. Request
  // paths go out as given: "." and ".." segments are never removed.
  base::Result<Response, std::string> send(const Request& request, const Stream* stream = nullptr);

 private:
  Client(void* handle, std::string user_agent, std::chrono::seconds timeout, Tls tls,
         AnswerLimits limits);

  void* handle_ = nullptr;  // CURL*
  std::string user_agent_;
  std::chrono::seconds timeout_;
  Tls tls_;
  AnswerLimits limits_;
};

}  // namespace sync_core::http
