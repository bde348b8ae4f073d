// Smoke tests of the fake service over real TLS on loopback; the Drive client's own integration
// tests exercise the rest of it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "testing/fake_service/harness.h"
#include "testing/fake_service/service_test.h"

namespace fake_service {
namespace {

// Fixture that gives each test an empty request log and a fresh session. The session comes from
// session() with no user named, so tests that must count nodes exactly on their own sign in as
// another user. Whatever a test sets on the service, such as its configuration, it has to set back
// itself.
class FakeServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Tests index the log from 0 and check its exact size, so it must be empty here. The session
    // call that follows does not spoil this, because control calls are not logged.
    service_->clear_log();
    session_ = service_->session()["session"].get<std::string>();
  }

  // A Drive request with the session as bearer.
  Reply drive(std::string_view method, const std::string& path, const std::string& body = "",
              std::map<std::string, std::string> headers = {}) const {
    // Overwrites an "authorization" the caller passed. The key is lower case like those the tests
    // pass, since the map would take another spelling as a second header.
    headers["authorization"] = "Bearer " + session_;
    return service_->request(method, "/files/api/v1" + path, body, headers);
  }

  // Throws when the body is not JSON, so a dropped request, whose body is empty, fails the test
  // here instead of giving an empty value.
  static nlohmann::json json(const Reply& reply) { return nlohmann::json::parse(reply.body); }

  std::string session_;
};

TEST_F(FakeServiceTest, OnlyItsOwnCaIsTrusted) {
  // A second service has a CA of its own, so its certificate is a well-formed one that simply did
  // not sign the first service's.
  FakeService other = FakeService::start();
  const Reply refused = fetch("GET", service_->origin() + "/_fake/log", other.ca_pem());
  // Status 0 means no HTTP answer came at all: the TLS handshake failed before a request was sent.
  // The last check fetches the same URL with the right CA, which shows that the CA alone made the
  // difference.
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
  EXPECT_EQ(fetch("GET", service_->origin() + "/_fake/log", service_->ca_pem()).status, 200);
}

TEST_F(FakeServiceTest, CreatedFolderIsListedAndInTheFeed) {
  // Taken before the folder is made, so that the feed asked from here holds that one change and
  // nothing older.
  const std::string start = json(drive("GET", "/sync/changes?limit=100"))["anchor"];
  const Reply created =
      drive("POST", "/nodes/folders", R"({"name":"Plans","parent_id":null,"scope":"personal"})");
  ASSERT_EQ(created.status, 201);
  const std::string id = json(created)["id"];

  const nlohmann::json listed = json(drive("GET", "/nodes?scope=personal"));
  // An exact count, so the user's personal top has to be empty when this test begins.
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], id);
  EXPECT_EQ(listed["items"][0]["access"], "owner");

  const nlohmann::json page = json(drive("GET", "/sync/changes?limit=100&since=" + start));
  ASSERT_EQ(page["changed"].size(), 1u);
  EXPECT_EQ(page["changed"][0]["name"], "Plans");
  EXPECT_NE(page["anchor"], start);

  ASSERT_EQ(drive("DELETE", "/nodes/" + id).status, 204);
  // Asked from the second anchor, after the creation, so the deletion is the only news. A trashed
  // node is reported by its bare id under "gone", not as a node under "changed".
  const nlohmann::json after =
      json(drive("GET", "/sync/changes?limit=100&since=" + page["anchor"].get<std::string>()));
  EXPECT_EQ(after["gone"], nlohmann::json::array({id}));
  // An anchor the service has not handed out is answered with 410, not with an empty page.
  EXPECT_EQ(drive("GET", "/sync/changes?limit=100&since=99999").status, 410);
}

// Without "since" the feed only marks where later changes begin: what is already there is not
// sent again to a client that has just listed it.
TEST_F(FakeServiceTest, FeedWithoutSinceAnswersThePresentPosition) {
  // The name is pasted into the JSON text as it is, so it must hold no quotes or backslashes.
  const auto make = [&](const std::string& name) {
    return drive("POST", "/nodes/folders",
                 R"({"name":")" + name + R"(","parent_id":null,"scope":"personal"})")
        .status;
  };
  ASSERT_EQ(make("Before"), 201);
  const nlohmann::json start = json(drive("GET", "/sync/changes?limit=100"));
  EXPECT_EQ(start["changed"], nlohmann::json::array());
  EXPECT_EQ(start["gone"], nlohmann::json::array());
  EXPECT_EQ(start["more"], false);
  ASSERT_EQ(make("After"), 201);
  // "Before" was made ahead of the anchor and must not show up; only "After" lies behind it.
  const nlohmann::json page =
      json(drive("GET", "/sync/changes?limit=100&since=" + start["anchor"].get<std::string>()));
  ASSERT_EQ(page["changed"].size(), 1u);
  EXPECT_EQ(page["changed"][0]["name"], "After");
}

TEST_F(FakeServiceTest, FaultFiresTheGivenNumberOfTimes) {
  // The star stands for any rest of the path. With "times" at 2 the first two listings get the 503
  // and the third reaches the real handler.
  service_->fault({{"method", "GET"},
                   {"path", "/files/api/v1/nodes*"},
                   {"times", 2},
                   {"status", 503},
                   {"body", {{"message", "busy"}}}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Reply reply = drive("GET", "/nodes?scope=personal");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(json(reply)["message"], "busy");
  }
  EXPECT_EQ(drive("GET", "/nodes?scope=personal").status, 200);

  // Without "times" a fault fires once: the first feed request is dropped and the second is
  // answered. The path has no star and still matches a request with "?limit=1", so the query takes
  // no part in the match.
  service_->fault({{"method", "*"}, {"path", "/files/api/v1/sync/changes"}, {"drop", true}});
  EXPECT_EQ(drive("GET", "/sync/changes?limit=1").status, 0);
  EXPECT_EQ(drive("GET", "/sync/changes?limit=1").status, 200);
  const nlohmann::json log = service_->log();
  // Three listings and two feed requests make five entries. Entry 3 is the dropped one; it is
  // logged, but with a null status because no answer was sent.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_TRUE(log[3]["status"].is_null());
}

// The service does what it was asked, but the client never hears it.
TEST_F(FakeServiceTest, ALostAnswerComesAfterTheServiceActed) {
  service_->fault(
      {{"method", "POST"}, {"path", "/files/api/v1/nodes/folders"}, {"lose_answer", true}});
  const Reply lost =
      drive("POST", "/nodes/folders", R"({"name":"Lost","parent_id":null,"scope":"personal"})");
  EXPECT_EQ(lost.status, 0);
  const nlohmann::json listed = json(drive("GET", "/nodes?scope=personal"));
  // Counts by name, so other folders in the drive do not matter. Exactly 1 is needed: 0 would mean
  // that the fault struck before the folder was made.
  int found = 0;
  for (const nlohmann::json& item : listed["items"]) found += item["name"] == "Lost" ? 1 : 0;
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(service_->log()[0]["status"].is_null());
}

// A silent or slow answer holds up only the request it was set for.
TEST_F(FakeServiceTest, SlowFaultsHoldOnlyTheirOwnRequest) {
  service_->fault({{"method", "GET"}, {"path", "/files/api/v1/nodes"}, {"silent", true}});
  // Calls fetch directly because drive() has no timeout to set. The silent fault never answers, so
  // the client gives up after 300 ms and reports status 0.
  const Reply unanswered =
      fetch("GET", service_->origin() + "/files/api/v1/nodes?scope=personal", service_->ca_pem(),
            "", {{"authorization", "Bearer " + session_}}, 300);
  EXPECT_EQ(unanswered.status, 0);
  // The silent fault was used up by the request above, so this one meets only the delay of 100 ms
  // and is then answered as usual.
  service_->fault({{"method", "GET"}, {"path", "/files/api/v1/nodes"}, {"delay_ms", 100}});
  EXPECT_EQ(drive("GET", "/nodes?scope=personal").status, 200);
  const nlohmann::json log = service_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0]["status"].is_null());
  EXPECT_EQ(log[1]["status"], 200);
}

TEST_F(FakeServiceTest, LogRecordsHeadersAndBodies) {
  const std::string body = R"({"name":"Logged","parent_id":null,"scope":"personal"})";
  drive("POST", "/nodes/folders", body, {{"X-Trace", "abc"}, {"content-type", "application/json"}});
  // Made only to show that it leaves no entry: the log must still hold just the POST.
  service_->control("GET", "/_fake/ws/count");
  const nlohmann::json log = service_->log();
  ASSERT_EQ(log.size(), 1u) << "control calls are not logged";
  const nlohmann::json& entry = log[0];
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/files/api/v1/nodes/folders");
  EXPECT_EQ(entry["query"], "");
  // Header names are logged in lower case, whatever the client sent: "X-Trace" is found as
  // "x-trace".
  EXPECT_EQ(entry["headers"]["x-trace"], "abc");
  EXPECT_EQ(entry["headers"]["authorization"], "Bearer " + session_);
  EXPECT_EQ(entry["body"], body);
  EXPECT_EQ(entry["body_size"], body.size());
  EXPECT_EQ(entry["status"], 201);

  // The bytes ff and fe occur in no valid UTF-8 text, and a JSON string cannot carry them, so the
  // log gives null in place of the body.
  drive("POST", "/nodes/folders", std::string("\xff\xfe", 2));
  EXPECT_TRUE(service_->log()[1]["body"].is_null()) << "a body that is not UTF-8 is not text";
}

// A verifier and its S256 challenge, worked out with the openssl command.
constexpr char kVerifier[] = "dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk";
// S256 is the SHA-256 of the verifier in base64url without padding, so 32 bytes give 43
// characters. The two constants belong together: changing one means working out the other again.
constexpr char kChallenge[] = "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc";

// The code of an authorize redirect, or the empty text.
std::string code_of(const Reply& reply) {
  const std::string location =
      reply.headers.contains("location") ? reply.headers.at("location") : "";
  const std::size_t start = location.find("code=");
  if (!location.starts_with("velmora://oauth?") || start == std::string::npos) return {};
  return location.substr(start + 5, location.find('&', start) - start - 5);
}

// Walks the whole chain: authorize gives a code, the code and verifier give an access token, that
// gives an engine token, and that is exchanged for a Drive session.
TEST_F(FakeServiceTest, SignInChecksTheVerifierAndEndsInADriveSession) {
  // With "auto" the authorize request is answered by a redirect at once, with no page to click
  // through. The setting stays on the service, so the last line of the test puts it back.
  service_->control("POST", "/_fake/config", {{"authorize", "auto"}, {"user_id", "user-7"}});
  const std::string authorize =
      std::string("/oauth/authorize?client_id=velmora-desktop&redirect_uri=velmora%3A%2F%2Foauth"
                  "&response_type=code&state=xyz&code_challenge=") +
      kChallenge + "&code_challenge_method=S256&device_name=box&platform=linux";
  // Redeems a code as a form post, without a session. The verifier goes in unescaped, which works
  // because its characters need no escaping in a form.
  const auto redeem = [](const std::string& code, const std::string& verifier) {
    return service_->request("POST", "/oauth/token",
                             "grant_type=authorization_code&code=" + code +
                                 "&redirect_uri=velmora%3A%2F%2Foauth&code_verifier=" + verifier +
                                 "&client_id=velmora-desktop");
  };

  const Reply first = service_->request("GET", authorize);
  ASSERT_EQ(first.status, 302);
  EXPECT_NE(first.headers.at("location").find("&state=xyz"), std::string::npos);
  // As long as the real verifier, 43 characters, so that it is refused for not matching and not
  // for its length.
  const std::string wrong(43, 'a');
  EXPECT_EQ(redeem(code_of(first), wrong).status, 400);
  EXPECT_EQ(redeem(code_of(first), kVerifier).status, 400) << "a code is good for one try";

  // Needs a new authorize request, since the failed try above used up the first code.
  const Reply tokens = redeem(code_of(service_->request("GET", authorize)), kVerifier);
  ASSERT_EQ(tokens.status, 200);
  const std::string access = json(tokens)["access_token"];
  const Reply engine = service_->request("POST", "/api/v1/desktop/engine-token", "",
                                         {{"authorization", "Bearer " + access}});
  ASSERT_EQ(engine.status, 200);
  const Reply exchanged =
      service_->request("POST", "/files/api/v1/auth/exchange?as=bearer", "",
                        {{"authorization", "Bearer " + json(engine)["token"].get<std::string>()}});
  ASSERT_EQ(exchanged.status, 200);
  EXPECT_EQ(json(exchanged)["user_id"], "user-7");
  // From here drive() speaks for user-7, which proves that the exchanged session is good for file
  // requests.
  session_ = json(exchanged)["session"];
  EXPECT_EQ(drive("GET", "/nodes?scope=personal").status, 200);
  service_->control("POST", "/_fake/config", {{"authorize", "page"}, {"user_id", "user-1"}});
}

// An upload cut off after some bytes keeps them, and goes on from there.
TEST_F(FakeServiceTest, UploadCutOffResumesAtTheKeptOffset) {
  const std::map<std::string, std::string> tus = {{"tus-resumable", "1.0.0"}};
  std::map<std::string, std::string> create = tus;
  create["upload-length"] = "10";
  // In tus each metadata entry is a key, a space and the value in base64.
  create["upload-metadata"] = "filename ZC50eHQ=";
  const Reply created = drive("POST", "/uploads?scope=personal", "", create);
  ASSERT_EQ(created.status, 201);
  // The location is a path that already starts with the API prefix. drive() puts the prefix on
  // again, so it is cut off here.
  const std::string where =
      created.headers.at("location").substr(std::string("/files/api/v1").size());
  const auto patch = [&](const std::string& offset, const std::string& bytes) {
    std::map<std::string, std::string> headers = tus;
    headers["upload-offset"] = offset;
    headers["content-type"] = "application/offset+octet-stream";
    return drive("PATCH", where, bytes, headers);
  };

  // The connection is dropped once 4 of the 10 bytes have come, so "0123" is kept and the next
  // offset is 4.
  service_->fault(
      {{"method", "PATCH"}, {"path", "/files/api/v1/uploads/*"}, {"drop_after_bytes", 4}});
  EXPECT_EQ(patch("0", "0123456789").status, 0);
  const Reply head = drive("HEAD", where, "", tus);
  EXPECT_EQ(head.headers.at("upload-offset"), "4");
  EXPECT_EQ(patch("0", "0123456789").status, 409) << "the offset must be the kept one";
  // Sends the 6 missing bytes, 4 + 6 = 10, which completes the upload. The answer then names the
  // new node in a header.
  const Reply done = patch("4", "456789");
  ASSERT_EQ(done.status, 204);
  const Reply content = drive("GET", "/nodes/" + done.headers.at("files-node-id") + "/download");
  // The full content shows that no byte was lost or stored twice where the two parts meet.
  EXPECT_EQ(content.body, "0123456789");
}

// A generated tree is a drive like any other: listed, downloaded and in the feed, in the place
// asked for, with its owner.
TEST_F(FakeServiceTest, GeneratedTreeIsListedDownloadedAndInTheFeed) {
  // A user of its own, so that the exact counts below are not upset by nodes of other tests.
  const std::string session = service_->session("user-gen")["session"];
  const auto as_owner = [&](const std::string& path) {
    return service_->request("GET", "/files/api/v1" + path, "",
                             {{"authorization", "Bearer " + session}});
  };
  const auto names = [](const Reply& listed) {
    std::vector<std::string> found;
    const nlohmann::json items = json(listed)["items"];
    for (const auto& item : items) found.push_back(item["name"]);
    return found;
  };
  const std::string start = json(as_owner("/sync/changes?limit=100"))["anchor"];
  // "files" is a number per folder: 3 folders with 2 files each give the 6 files in the answer.
  EXPECT_EQ(service_->control(
                "POST", "/_fake/nodes/generate",
                {{"folders", 3}, {"files", 2}, {"owner_id", "user-gen"}, {"content", "same"}}),
            (nlohmann::json{{"folders", 3}, {"files", 6}}));

  const nlohmann::json roots = json(as_owner("/nodes?scope=personal"))["items"];
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[1]["name"], "folder 2");
  EXPECT_EQ(roots[1]["kind"], "folder");
  const std::string second = roots[1]["id"];
  const nlohmann::json files = json(as_owner("/nodes?parent_id=" + second))["items"];
  EXPECT_EQ(names(as_owner("/nodes?parent_id=" + second)),
            (std::vector<std::string>{"file 1.txt", "file 2.txt"}));
  EXPECT_EQ(files[1]["size"], 4);
  EXPECT_EQ(as_owner("/nodes/" + files[1]["id"].get<std::string>() + "/download").body, "same");
  // 3 folders and 6 files are 9 changes, well under the limit of 100, so one page holds them all.
  EXPECT_EQ(json(as_owner("/sync/changes?limit=100&since=" + start))["changed"].size(), 9u);

  const std::string third = roots[2]["id"];
  service_->control("POST", "/_fake/nodes/generate",
                    {{"folders", 1}, {"files", 1}, {"parent_id", third}});
  // Only the new folder lands in the third one, after the two files already there; the new file
  // goes inside the new folder.
  EXPECT_EQ(names(as_owner("/nodes?parent_id=" + third)),
            (std::vector<std::string>{"file 1.txt", "file 2.txt", "folder 1"}));

  // A negative count, a count that is no number, and a tree that is too big: 100000 folders of
  // 1000 files would be 100 million files. They go through request(), because control() ends the
  // program on any answer that is not a success.
  for (const nlohmann::json& refused :
       {nlohmann::json{{"files", -1}}, nlohmann::json{{"folders", "many"}},
        nlohmann::json{{"folders", 100000}, {"files", 1000}}})
    EXPECT_EQ(service_->request("POST", "/_fake/nodes/generate", refused.dump()).status, 400)
        << refused;
  EXPECT_EQ(
      service_->request("POST", "/_fake/nodes/generate", R"({"files":1,"parent_id":"nowhere"})")
          .status,
      404);
  // 9 changes from the first tree and 2 from the second make 11, so the refused calls added
  // nothing.
  EXPECT_EQ(json(as_owner("/sync/changes?limit=100&since=" + start))["changed"].size(), 11u);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// A client of the change socket; reads run against a deadline.
class ChangeSocket {
 public:
  // Connects and does both handshakes before returning. Connection and TLS errors throw; only the
  // outcome of the WebSocket handshake is kept for the caller to look at.
  ChangeSocket(const FakeService& service, const std::string& session) {
    tls_.add_certificate_authority(asio::buffer(service.ca_pem()));
    tls_.set_verify_mode(asio::ssl::verify_peer);
    ws_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(io_, tls_);
    SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), "localhost");
    ws_->next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    beast::get_lowest_layer(*ws_).connect(asio::ip::tcp::endpoint(
        asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(service.port())));
    ws_->next_layer().handshake(asio::ssl::stream_base::client);
    // Adds the session and origin to the upgrade request, so it must be set before the handshake.
    ws_->set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set("authorization", "Bearer " + session);
      request.set("origin", service.origin());
    }));
    ws_->handshake("localhost:" + std::to_string(service.port()), "/files/api/v1/events/ws",
                   error_);
  }

  const beast::error_code& handshake_error() const { return error_; }

  // The next text message, or the empty text when none comes within five seconds.
  std::string read() {
    beast::flat_buffer buffer;
    bool done = false;
    ws_->async_read(buffer, [&](beast::error_code error, std::size_t) { done = !error; });
    // After a run that used up its work the io_context counts as stopped, and without the restart
    // a second read would return at once with nothing.
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    return done ? beast::buffers_to_string(buffer.data()) : std::string();
  }

 private:
  // ws_ uses io_ and is built with tls_, so it is declared after both and destroyed before them.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
  beast::error_code error_;
};

TEST_F(FakeServiceTest, ChangeSocketTakesASessionAndDeliversTexts) {
  EXPECT_TRUE(ChangeSocket(*service_, "not-a-session").handshake_error());
  ChangeSocket socket(*service_, session_);
  ASSERT_FALSE(socket.handshake_error()) << socket.handshake_error().message();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The client can finish its handshake before the service counts the socket as open. A text sent
  // in that gap could miss it, so the test waits, for at most five seconds.
  while (service_->control("GET", "/_fake/ws/count")["open"] != 1 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();

  service_->control("POST", "/_fake/ws/send", {{"text", "hello"}});
  EXPECT_EQ(socket.read(), "hello");
  // Any change to the user's drive sends a notice without details; what changed has to be asked of
  // the feed.
  drive("POST", "/nodes/folders", R"({"name":"Noticed","parent_id":null,"scope":"personal"})");
  EXPECT_EQ(socket.read(), R"({"kind":"change"})");
}

}  // namespace
}  // namespace fake_service
