// What the Drive and sign-in clients never send: a change twice after its answer was lost, a
// token over plain http, a header broken by a control character, an address squashed by dot
// segments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "sync-core/src/client/auth.h"
#include "sync-core/src/client/drive_itest.h"
#include "sync-core/src/client/listen.h"

namespace sync_core::remote {
namespace {

using nlohmann::json;
using TransportTest = DriveTest;

// The kind of a failure; none for a success.
template <class T>
std::optional<Error::Kind> failure(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind();
}

// The requests of one method and path (a trailing "*" matches any rest) in a log.
std::size_t count(const json& log, const std::string& method, const std::string& path) {
  const bool prefix = path.ends_with('*');
  const std::string_view start = std::string_view(path).substr(0, path.size() - (prefix ? 1 : 0));
  std::size_t found = 0;
  for (const json& entry : log) {
    const std::string& logged = entry["path"].get_ref<const std::string&>();
    found +=
        entry["method"] == method && (prefix ? logged.starts_with(start) : logged == start) ? 1 : 0;
  }
  return found;
}

// The service acts on a change and the answer is lost with the connection. Sent again, the
// change would be made twice or answered as if it had failed: a folder "already there", an item
// "not found" although it is in the trash, a second upload. The client reports it offline
// instead, and the caller decides.
TEST_F(TransportTest, AChangeWhoseAnswerIsLostIsNotSentAgain) {
  const std::string renamed = add_file("to rename.txt", "x");
  const std::string trashed = add_file("to trash.txt", "x");
  struct Row {
    const char* what;
    std::string method;
    std::string path;  // after "/files/api/v1"
    std::function<std::optional<Error::Kind>()> change;
  };
  const Row rows[] = {
      {"create a folder", "POST", "/nodes/folders",
       [&] {
         return failure(http_->create_folder(Destination{Destination::Mine{}}, "Made once"));
       }},
      {"trash", "DELETE", "/nodes/" + trashed, [&] { return failure(http_->trash(trashed)); }},
      {"rename", "PATCH", "/nodes/" + renamed,
       [&] { return failure(http_->rename(renamed, "renamed.txt")); }},
      {"create an upload", "POST", "/uploads",
       [&] {
         BytesReader reader("ten bytes!");
         Resume resume;
         return failure(http_->upload_new(Destination{Destination::Mine{}}, "sent once.txt", reader,
                                          10, resume));
       }},
      {"send a chunk", "PATCH", "/uploads/*",
       [&] {
         BytesReader reader("ten bytes!");
         Resume resume;
         return failure(http_->upload_new(Destination{Destination::Mine{}}, "chunk once.txt",
                                          reader, 10, resume));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A connection that the change could reuse.
    ASSERT_TRUE(http_->list("root:mine"));
    fault(row.method, row.path, {{"lose_answer", true}});
    EXPECT_EQ(row.change(), Error::Offline);
    EXPECT_EQ(count(requests(), row.method, "/files/api/v1" + row.path), 1u);
  }
  EXPECT_EQ(http_->get(renamed)->name, "renamed.txt");
}

// "." and ".." would be removed from the address by the HTTP library, sending the request to
// another route; "" names none. Such ids are refused before anything is sent.
TEST_F(TransportTest, IdsThatCannotBeAnAddressAreNeverSent) {
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE("\"" + id + "\"");
    const Error refused(Error::Refused, "the item id is not usable");
    const Destination inside{Destination::Folder{id}};
    StringSink sink;
    BytesReader reader("x");
    Resume resume;
    EXPECT_EQ(http_->get(id).error(), refused);
    EXPECT_EQ(http_->trash(id).error(), refused);
    EXPECT_EQ(http_->rename(id, "n").error(), refused);
    EXPECT_EQ(http_->move_to(id, Destination{Destination::Mine{}}).error(), refused);
    EXPECT_EQ(http_->download(id, std::nullopt, std::nullopt, sink).error(), refused);
    EXPECT_EQ(http_->list(id).error(), refused);
    EXPECT_EQ(http_->upload_over(id, "v1", reader, 1, resume).error(), refused);
    EXPECT_EQ(http_->create_folder(inside, "n").error(), refused);
    EXPECT_EQ(http_->upload_new(inside, "n", reader, 1, resume).error(), refused);
    EXPECT_EQ(http_->move_to("n1", inside).error(), refused);
    EXPECT_TRUE(requests().empty());
  }
}

TEST_F(TransportTest, DotSegmentsStayInTheAddress) {
  auto http = Http::create(service_->origin() + "/files/x/..", session_, "velmora-test",
                           {service_->ca_pem()});
  ASSERT_TRUE(http);
  EXPECT_EQ((*http)->get("n1").error(), Error::NotFound);
  EXPECT_EQ(only_request()["path"], "/files/x/../api/v1/nodes/n1");
}

// `text` followed by blanks up to `size` bytes: still one JSON value, of exactly that length.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

// An answer read whole is bounded, so that no answer can take the memory it pleases: listings and
// pages of changes by the large bound, one item and the body of a failure by the small one. An
// answer beyond its bound is offline, like one that does not decode; a download is streamed to its
// sink and not bounded this way.
TEST_F(TransportTest, AnswersBeyondTheirBoundAreRefused) {
  constexpr http::AnswerLimits kLimits{.small = 100, .large = 400};
  auto http = std::move(*Http::create(service_->origin() + "/files", session_, "velmora-test",
                                      {service_->ca_pem()}, kLimits));
  const std::string node =
      R"({"id":"n1","kind":"file","name":"a","owner_id":"u1","scope":"personal"})";
  const std::string page =
      R"({"changed":[],"gone":[],"look_again":[],"resync":false,"anchor":"","more":false})";
  StringSink sink;
  struct Row {
    const char* what;
    std::string path;  // after "/files/api/v1"
    long status;
    std::string body;
    std::function<std::string()> call;
    std::string expected;  // the failure's text; empty for a success
  };
  const auto outcome = [](const auto& result) {
    return result ? std::string() : result.error().text();
  };
  const auto list = [&] { return outcome(http->list("root:mine")); };
  const auto feed = [&] { return outcome(http->feed(std::nullopt, 500)); };
  const auto get = [&] { return outcome(http->get("n1")); };
  const auto download = [&] {
    return outcome(http->download("n1", std::nullopt, std::nullopt, sink));
  };
  const std::string over_large =
      Error(Error::Offline, "the answer is larger than 400 bytes").text();
  const std::string over_small =
      Error(Error::Offline, "the answer is larger than 100 bytes").text();
  const Row rows[] = {
      {"a listing at its bound", "/nodes", 200, padded(R"({"items":[]})", 400), list, ""},
      {"a listing beyond it", "/nodes", 200, padded(R"({"items":[]})", 401), list, over_large},
      {"a page of changes at its bound", "/sync/changes", 200, padded(page, 400), feed, ""},
      {"a page of changes beyond it", "/sync/changes", 200, padded(page, 401), feed, over_large},
      {"one item at its bound", "/nodes/n1", 200, padded(node, 100), get, ""},
      {"one item beyond it", "/nodes/n1", 200, padded(node, 101), get, over_small},
      {"a failure at its bound", "/nodes/n1", 404, padded("{}", 100), get,
       Error(Error::NotFound).text()},
      {"a failure beyond it", "/nodes/n1", 404, padded("{}", 101), get, over_small},
      {"a listing's failure beyond the small bound", "/nodes", 404, padded("{}", 101), list,
       over_small},
      {"a download's failure beyond it", "/nodes/n1/download", 404, padded("{}", 101), download,
       over_small},
      {"a download beyond every bound", "/nodes/n1/download", 200, std::string(1000, 'x'), download,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fault("GET", row.path, {{"status", row.status}, {"body", row.body}});
    EXPECT_EQ(row.call(), row.expected);
  }
  EXPECT_EQ(sink.bytes, std::string(1000, 'x'));
}

// The sign-in client bounds its replies by the small bound: a reply beyond it is unavailable.
TEST_F(TransportTest, SignInRepliesBeyondTheirBoundAreRefused) {
  const std::size_t bound = http::AnswerLimits{}.small;
  const std::string tokens = R"({"access_token":"a","refresh_token":"r"})";
  for (const std::size_t size : {bound, bound + 1}) {
    SCOPED_TRACE(size);
    service_->fault({{"method", "POST"},
                     {"path", "/oauth/token"},
                     {"status", 200},
                     {"body", padded(tokens, size)}});
    const auto reply = auth::refresh(service_->origin(), "r", {service_->ca_pem()});
    const std::string over =
        "unavailable: the answer is larger than " + std::to_string(bound) + " bytes";
    EXPECT_EQ(reply ? std::string() : reply.error().text(), size == bound ? "" : over);
  }
}

// Sets an environment variable while it lives, then puts back what was there.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvironmentVariable() {
    if (was_)
      ::setenv(name_, was_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> was_;
};

// With the development service's authority configured, the clients trust that authority alone.
// The system's store is stood in for by another server's authority, through the variables that
// name OpenSSL's default store: the change socket reaches that server when no authority is
// configured, and none of the clients does when one is.
TEST_F(TransportTest, AConfiguredAuthorityIsTheOnlyOneTrusted) {
  const fake_service::FakeService other = fake_service::FakeService::start();
  const EnvironmentVariable store_file("SSL_CERT_FILE", other.ca_path());
  const EnvironmentVariable store_folder("SSL_CERT_DIR", other.dir() + "/no certificates");
  struct Row {
    const char* what;
    const fake_service::FakeService& server;
    std::string ca_pem;
    bool reached;
  };
  const Row rows[] = {
      {"the configured authority's server", *service_, service_->ca_pem(), true},
      {"a server the system trusts", other, service_->ca_pem(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const json credentials = row.server.session();
    const std::string session = credentials["session"],
                      refresh_token = credentials["refresh_token"];
    const std::string base = row.server.origin() + "/files";
    auto http = std::move(*Http::create(base, session, "velmora-test", {row.ca_pem}));
    EXPECT_EQ(http->list("root:mine").has_value(), row.reached);
    EXPECT_EQ(auth::refresh(row.server.origin(), refresh_token, {row.ca_pem}).has_value(),
              row.reached);
    const auto socket =
        listen::open(listen::socket_url(base), row.server.origin(), session, {.tls = {row.ca_pem}});
    EXPECT_EQ(socket != nullptr, row.reached);
  }
  const std::string session = other.session()["session"];
  EXPECT_NE(listen::open(listen::socket_url(other.origin() + "/files"), other.origin(), session),
            nullptr)
      << "the system's store stands in as the other server's authority";
}

// A line break in a token would end the header and start one of the sender's choosing.
TEST_F(TransportTest, HeadersWithControlCharactersAreNeverSent) {
  using namespace std::string_literals;
  for (const std::string& token : {"abc\r\nx-injected: 1"s, "abc\0def"s, "abc\x7f"s}) {
    http_->set_session(token);
    EXPECT_EQ(http_->list("root:mine").error().kind(), Error::Offline);
    const auto session = auth::engine_session(service_->origin(), token, {service_->ca_pem()});
    EXPECT_EQ(session.error().kind(), auth::AuthError::Unavailable);
    EXPECT_TRUE(requests().empty());
  }
}

// A plain TCP server on loopback that answers every request with an empty 200 and keeps what it
// heard, to see whether anything went out unencrypted.
class PlainServer {
 public:
  PlainServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainServer() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_, &one, sizeof one), ssize_t(sizeof one));
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string heard() {
    const std::lock_guard lock(lock_);
    return heard_;
  }

 private:
  // Waits for `fd` to be readable; false when the server is to stop.
  bool wait_for(int fd) const {
    pollfd watch[] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    return ::poll(watch, 2, -1) > 0 && (watch[1].revents & POLLIN) == 0;
  }
  void serve() {
    while (wait_for(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char piece[4096];
      while (request.find("\r\n\r\n") == std::string::npos && wait_for(client)) {
        const ssize_t got = ::recv(client, piece, sizeof piece, 0);
        if (got <= 0) break;
        request.append(piece, std::size_t(got));
      }
      {
        const std::lock_guard lock(lock_);
        heard_ += request;
      }
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}";
      (void)!::send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int listener_ = -1;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::string heard_;  // guarded by lock_
};

// A session token, refresh token or access token never goes out unencrypted, unless the
// development configuration allows plain http to its loopback service.
TEST(PlainHttp, TokensNeverGoOutUnencrypted) {
  {
    PlainServer server;
    auto http = Http::create(server.address() + "/files", "the-session", "velmora-test");
    ASSERT_TRUE(http);
    EXPECT_EQ((*http)->list("root:mine").error().kind(), Error::Offline);
    EXPECT_EQ(auth::refresh(server.address(), "the-refresh-token").error().kind(),
              auth::AuthError::Unavailable);
    EXPECT_EQ(auth::engine_session(server.address(), "the-access-token").error().kind(),
              auth::AuthError::Unavailable);
    EXPECT_EQ(listen::open(listen::socket_url(server.address() + "/files"), server.address(),
                           "the-session"),
              nullptr);
    EXPECT_EQ(server.heard(), "");
  }
  {
    PlainServer server;
    auto http = Http::create(server.address() + "/files", "the-session", "velmora-test",
                             {.ca_pem = "", .plain_loopback = true});
    ASSERT_TRUE(http);
    EXPECT_EQ((*http)->list("root:mine").error().kind(), Error::Offline) << "{} is no listing";
    EXPECT_NE(server.heard().find("Bearer the-session"), std::string::npos);
  }
}

}  // namespace
}  // namespace sync_core::remote
