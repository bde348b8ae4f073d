// The Drive client against the fake service over TLS on loopback: request shapes as the service
// logs them, the status mapping, and answers the client must not take for a success.
#include <gtest/gtest.h>

#include "sync-core/src/client/drive_itest.h"

namespace sync_core::remote {
namespace {

using nlohmann::json;
using HttpTest = DriveTest;

TEST_F(HttpTest, CreateFolderBodiesByDestination) {
  // The place of the new folder shows in the body: Mine and Company send a null parent_id and
  // differ in scope, while a Folder sends its id and leaves scope out. The bodies are compared as
  // text, so key order and spacing count too.
  const auto mine = http_->create_folder(Destination{Destination::Mine{}}, "Plans");
  ASSERT_TRUE(mine) << mine.error().text();
  json request = only_request();
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/files/api/v1/nodes/folders");
  EXPECT_EQ(request["body"], R"({"name":"Plans","parent_id":null,"scope":"personal"})");
  EXPECT_EQ(request["headers"]["content-type"], "application/json");
  EXPECT_EQ(request["headers"]["authorization"], "Bearer " + session_);
  EXPECT_EQ(request["headers"]["user-agent"], "velmora-test");
  EXPECT_EQ(mine->name, "Plans");
  EXPECT_EQ(mine->kind, Kind::Folder);

  ASSERT_TRUE(http_->create_folder(Destination{Destination::Company{}}, "Team"));
  EXPECT_EQ(only_request()["body"], R"({"name":"Team","parent_id":null,"scope":"shared"})");

  const auto inner = http_->create_folder(Destination{Destination::Folder{mine->id}}, "Sub");
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(only_request()["body"], R"({"name":"Sub","parent_id":")" + mine->id + R"("})");
  EXPECT_EQ(inner->parent_id, mine->id);
}

TEST_F(HttpTest, ItemRequests) {
  const std::string id = add_file("a.txt", "hello");
  service_->clear_log();

  const auto got = http_->get(id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size, 5);
  json request = only_request();
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["path"], "/files/api/v1/nodes/" + id);

  // The quotes have to survive both ways: escaped as \" in the JSON body, and plain again in the
  // name decoded from the answer.
  const auto renamed = http_->rename(id, "b \"x\".txt");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_EQ(renamed->name, "b \"x\".txt");
  request = only_request();
  EXPECT_EQ(request["method"], "PATCH");
  EXPECT_EQ(request["body"], R"({"name":"b \"x\".txt"})");

  const auto folder = http_->create_folder(Destination{Destination::Mine{}}, "Into");
  ASSERT_TRUE(folder);
  // Creating the folder was itself a request of this client, so it is dropped from the log before
  // the loop looks for the single request of each move.
  service_->clear_log();
  struct Move {
    Destination to;
    std::string body;
  };
  // The moves run in sequence on one item, each starting from where the last one left it: to the
  // shared scope, into a personal folder, and back to the personal top level.
  const Move moves[] = {
      {Destination{Destination::Company{}}, R"({"parent_id":null,"scope":"shared"})"},
      {Destination{Destination::Folder{folder->id}}, R"({"parent_id":")" + folder->id + R"("})"},
      {Destination{Destination::Mine{}}, R"({"parent_id":null,"scope":"personal"})"},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.body);
    const auto moved = http_->move_to(id, move.to);
    ASSERT_TRUE(moved) << moved.error().text();
    request = only_request();
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/files/api/v1/nodes/" + id + "/move");
    EXPECT_EQ(request["body"], move.body);
  }

  // A 204 carries no body, so the client has to report success without anything to decode. This
  // step comes last because the item is gone from its place afterwards.
  ASSERT_TRUE(http_->trash(id));
  request = only_request();
  EXPECT_EQ(request["method"], "DELETE");
  EXPECT_EQ(request["status"], 204);
}

// An id is one path segment however it is spelled: it cannot reach another route.
TEST_F(HttpTest, IdsAreEscapedAsOnePathSegment) {
  // Unescaped, this id would spell /files/api/v1/sync/changes?limit=1 once its dot segments are
  // resolved, which is the route of the feed. With "/" sent as %2F and "?" as %3F it stays a
  // single odd id, which the service does not find.
  EXPECT_EQ(http_->get("x/../../sync/changes?limit=1").error(), Error::NotFound);
  EXPECT_EQ(only_request()["path"], "/files/api/v1/nodes/x%2F..%2F..%2Fsync%2Fchanges%3Flimit%3D1");
}

TEST_F(HttpTest, FeedAndListQueries) {
  // Without an anchor the since parameter is left out altogether rather than sent empty.
  const auto first = http_->feed(std::nullopt, 500);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(only_request()["query"], "limit=500");
  ASSERT_TRUE(http_->feed(first->anchor, 7));
  EXPECT_EQ(only_request()["query"], "limit=7&since=" + first->anchor);
  // The blank becomes "+" and the ampersand %26; a bare "&" would end the anchor at "x " and start
  // another parameter. The service does not know this anchor, which the caller sees as StartOver.
  EXPECT_EQ(http_->feed("x &y", 7).error(), Error::StartOver);
  EXPECT_EQ(only_request()["query"], "limit=7&since=x+%26y");

  const auto folder = http_->create_folder(Destination{Destination::Mine{}}, "F");
  ASSERT_TRUE(folder);
  // The child is put in place through the service's control route, giving the folder exactly one
  // item for the last check of this test.
  service_->control("POST", "/_fake/nodes", {{"name", "in.txt"}, {"parent_id", folder->id}});
  service_->clear_log();
  struct Row {
    ItemId parent;
    const char* path;
    std::string query;
  };
  // The three "root:" ids stand for places and are turned into a route and a query, so they do not
  // appear in the request. An ordinary folder id is passed on as parent_id.
  const Row rows[] = {
      {"root:shared", "/files/api/v1/shared-with-me", ""},
      {"root:mine", "/files/api/v1/nodes", "scope=personal"},
      {"root:company", "/files/api/v1/nodes", "scope=shared"},
      {folder->id, "/files/api/v1/nodes", "parent_id=" + folder->id},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.parent);
    ASSERT_TRUE(http_->list(row.parent));
    const json request = only_request();
    EXPECT_EQ(request["path"], row.path);
    EXPECT_EQ(request["query"], row.query);
  }
  const auto inside = http_->list(folder->id);
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].name, "in.txt");
}

TEST_F(HttpTest, DownloadStreamsWholeOrPart) {
  const std::string id = add_file("d.bin", "0123456789");
  const std::string version = *http_->get(id)->content_version;
  service_->clear_log();

  StringSink whole;
  // The result is the number of bytes given to the sink, and the version goes into the query when
  // one is asked for.
  EXPECT_EQ(http_->download(id, version, std::nullopt, whole), 10u);
  EXPECT_EQ(whole.bytes, "0123456789");
  json request = only_request();
  EXPECT_EQ(request["path"], "/files/api/v1/nodes/" + id + "/download");
  EXPECT_EQ(request["query"], "version=" + version);

  StringSink part;
  // Both ends of the range are included, as in the HTTP header: 4 to 9 is 9 - 4 + 1 = 6 bytes.
  EXPECT_EQ(http_->download(id, std::nullopt, Range{4, 9}, part), 6u);
  EXPECT_EQ(part.bytes, "456789");
  EXPECT_EQ(only_request()["headers"]["range"], "bytes=4-9");

  // HTTP lets a server ignore a range and answer 200 with everything. Appended at offset 4, those
  // ten bytes would spoil a partial file, so the answer is refused before the sink gets a byte.
  fault("GET", "/nodes/" + id + "/download", {{"status", 200}, {"body", "0123456789"}});
  StringSink refused;
  EXPECT_EQ(http_->download(id, std::nullopt, Range{4, 9}, refused).error(),
            Error(Error::Refused, "the server sent the whole file"));
  EXPECT_EQ(refused.bytes, "");
}

// A part of the right size from the wrong place would be appended to the partial file as if it
// were the rest of it.
TEST_F(HttpTest, APartFromAnotherOffsetIsRefused) {
  const std::string id = add_file("p.bin", "0123456789");
  struct Row {
    const char* what;
    json headers;
  };
  // The body has the six bytes asked for in every row, so its length gives nothing away and the
  // content-range header has to decide. The last row even has the right numbers, 4-9, and fails on
  // its unit.
  const Row rows[] = {
      {"another first byte", {{"content-range", "bytes 0-5/10"}}},
      {"a later first byte", {{"content-range", "bytes 6-9/10"}}},
      {"no content range", json::object()},
      {"a range that is no range", {{"content-range", "bytes */10"}}},
      {"another unit", {{"content-range", "lines 4-9/10"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fault("GET", "/nodes/" + id + "/download",
          {{"status", 206}, {"headers", row.headers}, {"body", "012345"}});
    StringSink sink;
    EXPECT_EQ(http_->download(id, std::nullopt, Range{4, 9}, sink).error(),
              Error(Error::Refused, "the server sent another part of the file"));
    EXPECT_EQ(sink.bytes, "");
  }
}

// A sink that takes a few bytes and then fails, as a full disk does.
class FullSink : public Sink {
 public:
  // The first piece is cut to one byte and still reported as written; once a byte is held, the
  // next write fails. A download must therefore arrive in at least two pieces for the failure to
  // show.
  base::Result<void, std::string> write(std::string_view piece) override {
    if (!bytes.empty()) return std::unexpected(std::string("No space left on device"));
    bytes.append(piece.substr(0, 1));
    return {};
  }
  std::string bytes;
};

TEST_F(HttpTest, DownloadFailuresAreOffline) {
  // The content is large so that it reaches the sink in several pieces; delivered in one write, it
  // would not make the sink fail.
  const std::string id = add_file("f.bin", std::string(200000, 'x'));
  FullSink full;
  EXPECT_EQ(http_->download(id, std::nullopt, std::nullopt, full).error(),
            Error(Error::Offline, "No space left on device"));
  EXPECT_EQ(full.bytes, "x") << "what was written stays";

  fault("GET", "/nodes/" + id + "/download", {{"truncate_body", true}});
  StringSink cut;
  EXPECT_EQ(http_->download(id, std::nullopt, std::nullopt, cut).error().kind(), Error::Offline);
  // How much arrives before the cut can vary, so the check is just that the file is incomplete.
  // Bytes in the sink are no sign of success; the result has to be looked at.
  EXPECT_LT(cut.bytes.size(), 200000u);
}

TEST_F(HttpTest, StatusesBecomeErrors) {
  const std::string id = add_file("s.txt", "x");
  struct Row {
    const char* what;
    json fault;
    Error expected;
  };
  // A 409 is told apart by its message: the lower-case words "changed elsewhere" anywhere in it
  // mean ChangedElsewhere, and other text is passed on with Refused. A body that is not JSON, or a
  // message that is not a string, leaves the text empty instead of hiding the status behind a
  // decoding failure.
  const Row rows[] = {
      {"401", {{"status", 401}}, Error::SignedOut},
      {"403", {{"status", 403}}, Error::ReadOnly},
      {"404", {{"status", 404}}, Error::NotFound},
      {"409 changed elsewhere",
       {{"status", 409}, {"body", {{"message", "it was changed elsewhere!"}}}},
       Error::ChangedElsewhere},
      {"409 with a capital",
       {{"status", 409}, {"body", {{"message", "Changed elsewhere"}}}},
       {Error::Refused, "Changed elsewhere"}},
      {"409 not JSON", {{"status", 409}, {"body", "<html>"}}, {Error::Refused, ""}},
      {"410", {{"status", 410}}, Error::StartOver},
      {"422 number message", {{"status", 422}, {"body", {{"message", 5}}}}, {Error::Refused, ""}},
      {"400 message",
       {{"status", 400}, {"body", {{"message", "bad name"}}}},
       {Error::Refused, "bad name"}},
      {"408 is later", {{"status", 408}}, {Error::Offline, "the server answered 408"}},
      {"429 is later", {{"status", 429}}, {Error::Offline, "the server answered 429"}},
      {"302 is not followed",
       {{"status", 302}, {"headers", {{"location", "/files/api/v1/nodes/" + id}}}},
       {Error::Offline, "the server answered 302"}},
      {"503", {{"status", 503}}, {Error::Offline, "the server answered 503"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fault("GET", "/nodes/" + id, row.fault);
    EXPECT_EQ(http_->get(id).error(), row.expected);
    // The logged status shows that the planted answer was the one used, and the single entry that
    // nothing was repeated. For the 302, whose location names a real item, a followed redirect
    // would have added a second request.
    EXPECT_EQ(only_request()["status"], row.fault["status"]);
  }
}

TEST_F(HttpTest, BrokenAnswersAreOffline) {
  const std::string id = add_file("b.txt", "x");
  struct Row {
    const char* what;
    json fault;
  };
  // Each answer is tried on an item, a listing and a page of changes, since each has its own shape
  // to decode. The doubled key matters most for the listing: a parser that keeps one of the two
  // would see a valid empty list.
  const Row rows[] = {
      {"dropped", {{"drop", true}}},
      {"cut short", {{"truncate_body", true}}},
      {"not JSON", {{"status", 200}, {"body", "{"}}},
      {"a key twice", {{"status", 200}, {"body", R"({"items":[],"items":[]})"}}},
      {"wrong shape", {{"status", 200}, {"body", R"({"id":1})"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fault("GET", "/nodes/" + id, row.fault);
    // The kind alone is compared, because the text depends on how the answer was broken.
    EXPECT_EQ(http_->get(id).error().kind(), Error::Offline);
    fault("GET", "/nodes", row.fault);
    EXPECT_EQ(http_->list("root:mine").error().kind(), Error::Offline);
    fault("GET", "/sync/changes", row.fault);
    EXPECT_EQ(http_->feed(std::nullopt, 5).error().kind(), Error::Offline);
  }
}

// A local name that is not UTF-8 cannot go into a JSON body or the upload metadata as it is: it is
// refused before any request rather than stored altered.
TEST_F(HttpTest, NamesThatAreNotTextAreRefused) {
  const std::string id = add_file("u.txt", "x");
  // Starting from an empty log lets the last check show that none of the three calls below sent
  // anything.
  service_->clear_log();
  const Error refused(Error::Refused, "the name is not UTF-8 text");
  // The byte E9 opens a three-byte UTF-8 sequence, but nothing follows it here and a plain "."
  // does in the upload below. FF and FE do not occur in UTF-8 at all.
  EXPECT_EQ(http_->create_folder(Destination{Destination::Mine{}}, "caf\xe9").error(), refused);
  EXPECT_EQ(http_->rename(id, "a\xff\xfe.txt").error(), refused);
  BytesReader reader("x");
  Resume resume;
  EXPECT_EQ(
      http_->upload_new(Destination{Destination::Mine{}}, "caf\xe9.txt", reader, 1, resume).error(),
      refused);
  EXPECT_TRUE(requests().empty());
}

TEST_F(HttpTest, TlsIsVerified) {
  // No authority is passed here, so the service's certificate is not accepted. Creating the client
  // still succeeds, because the certificate is first checked when a request connects; the
  // handshake then fails before the request, and the session token in it, is sent.
  auto untrusting = Http::create(service_->origin() + "/files", session_, "velmora-test");
  ASSERT_TRUE(untrusting);
  EXPECT_EQ((*untrusting)->get("n1").error().kind(), Error::Offline);
  EXPECT_TRUE(service_->log().empty());
}

TEST_F(HttpTest, NewSessionTokenGoesWithTheNextRequest) {
  // The service did not issue this token, so SignedOut is the expected answer; the point is that
  // the existing client sends the new token without being created again.
  http_->set_session("renewed");
  EXPECT_EQ(http_->list("root:mine").error(), Error::SignedOut);
  EXPECT_EQ(only_request()["headers"]["authorization"], "Bearer renewed");
}

}  // namespace
}  // namespace sync_core::remote
