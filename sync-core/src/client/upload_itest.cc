// Resumable uploads against the fake service: chunking, resumption without sending again what
// the service holds, and answers about the upload address that must not fail the item.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "sync-core/src/client/drive_itest.h"

namespace sync_core::remote {
namespace {

using nlohmann::json;
using UploadTest = DriveTest;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string content(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 4099) & 0xFF);
  return bytes;
}

// The requests of one method in a log.
json only(const json& log, const std::string& method) {
  json out = json::array();
  for (const json& entry : log)
    if (entry["method"] == method) out.push_back(entry);
  return out;
}

std::vector<std::uint64_t> offsets(const json& patches) {
  std::vector<std::uint64_t> out;
  for (const json& patch : patches)
    out.push_back(std::stoull(patch["headers"]["upload-offset"].get<std::string>()));
  return out;
}

std::vector<std::uint64_t> sizes(const json& patches) {
  std::vector<std::uint64_t> out;
  for (const json& patch : patches) out.push_back(patch["body_size"]);
  return out;
}

// Collects the addresses an upload reports.
struct Reported {
  Resume resume(std::optional<std::string> location = std::nullopt) {
    return {std::move(location), [this](const std::string& address) -> Result<> {
              locations.push_back(address);
              return {};
            }};
  }
  std::vector<std::string> locations;
};

TEST_F(UploadTest, NewFileGoesInChunksOfEightMiB) {
  const std::string bytes = content(20 * kMiB);
  BytesReader reader(bytes);
  Reported reported;
  Resume resume = reported.resume();
  const auto item = http_->upload_new(Destination{Destination::Mine{}}, "big é.bin", reader,
                                      bytes.size(), resume);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->name, "big é.bin");
  EXPECT_EQ(item->size, std::int64_t(bytes.size()));

  const json log = requests();
  const json posts = only(log, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/files/api/v1/uploads");
  EXPECT_EQ(posts[0]["query"], "scope=personal");
  EXPECT_EQ(posts[0]["body_size"], 0);
  EXPECT_EQ(posts[0]["headers"]["tus-resumable"], "1.0.0");
  EXPECT_EQ(posts[0]["headers"]["upload-length"], "20971520");
  EXPECT_EQ(posts[0]["headers"]["upload-metadata"],
            "filename " + base::base64::encode("big é.bin"));
  ASSERT_EQ(reported.locations.size(), 1u);
  EXPECT_TRUE(reported.locations[0].starts_with(service_->origin() + "/files/api/v1/uploads/"));

  const json patches = only(log, "PATCH");
  EXPECT_EQ(offsets(patches), (std::vector<std::uint64_t>{0, 8 * kMiB, 16 * kMiB}));
  EXPECT_EQ(sizes(patches), (std::vector<std::uint64_t>{8 * kMiB, 8 * kMiB, 4 * kMiB}));
  EXPECT_EQ(patches[0]["headers"]["content-type"], "application/offset+octet-stream");
  EXPECT_EQ(patches[0]["headers"]["authorization"], "Bearer " + session_);
  EXPECT_EQ(log.back()["path"], "/files/api/v1/nodes/" + item->id);
  EXPECT_EQ(content_of(item->id), bytes);
}

TEST_F(UploadTest, NewVersionNamesTheNodeAndTheExpectedVersion) {
  const std::string id = add_file("v.txt", "one");
  const std::string version = *http_->get(id)->content_version;
  service_->clear_log();
  BytesReader reader("two!");
  Resume resume;
  const auto item = http_->upload_over(id, version, reader, 4, resume);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_NE(item->content_version, version);
  const json post = only(requests(), "POST")[0];
  EXPECT_EQ(post["query"], "");
  EXPECT_EQ(post["headers"]["upload-metadata"],
            "node " + base::base64::encode(id) + ",expect " + base::base64::encode(version));
  EXPECT_EQ(content_of(id), "two!");

  BytesReader stale("three");
  EXPECT_EQ(http_->upload_over(id, version, stale, 5, resume).error(), Error::ChangedElsewhere);
}

// The caller could not keep the upload's address: content sent then could never be resumed, nor
// be told by the caller from a version made elsewhere. The upload ends before any chunk.
TEST_F(UploadTest, AnAddressTheCallerCannotKeepEndsTheUploadBeforeItsContent) {
  BytesReader reader("some content");
  Resume resume{std::nullopt, [](const std::string&) -> Result<> {
                  return std::unexpected(Error(Error::LocalStore, "database or disk is full"));
                }};
  const auto item =
      http_->upload_new(Destination{Destination::Mine{}}, "a.txt", reader, 12, resume);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), Error(Error::LocalStore, "database or disk is full"));
  EXPECT_EQ(only(requests(), "PATCH").size(), 0u);
}

TEST_F(UploadTest, EmptyFileSendsNoChunk) {
  BytesReader reader("");
  Resume resume;
  const auto folder = http_->create_folder(Destination{Destination::Mine{}}, "In");
  const auto item =
      http_->upload_new(Destination{Destination::Folder{folder->id}}, "empty", reader, 0, resume);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->size, 0);
  const json log = requests();
  EXPECT_EQ(only(log, "PATCH").size(), 0u);
  EXPECT_EQ(only(log, "POST")[1]["query"], "parent_id=" + folder->id);
}

// A connection lost half-way through a chunk: the next try asks where the service is and sends
// only the rest.
TEST_F(UploadTest, InterruptedUploadResumesWhereTheServiceIs) {
  const std::string bytes = content(12 * kMiB);
  fault("PATCH", "/uploads/*", {{"drop_after_bytes", 3 * kMiB}});
  Reported reported;
  {
    BytesReader reader(bytes);
    Resume resume = reported.resume();
    EXPECT_EQ(
        http_->upload_new(Destination{Destination::Mine{}}, "r.bin", reader, bytes.size(), resume)
            .error()
            .kind(),
        Error::Offline);
  }
  ASSERT_EQ(reported.locations.size(), 1u);
  requests();

  BytesReader reader(bytes);
  Resume resume = reported.resume(reported.locations[0]);
  const auto item =
      http_->upload_new(Destination{Destination::Mine{}}, "r.bin", reader, bytes.size(), resume);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_FALSE(resume.location);
  EXPECT_EQ(reported.locations.size(), 1u) << "resuming creates nothing";
  const json log = requests();
  EXPECT_EQ(log[0]["method"], "HEAD");
  EXPECT_EQ(only(log, "POST").size(), 0u);
  const json patches = only(log, "PATCH");
  EXPECT_EQ(offsets(patches), (std::vector<std::uint64_t>{3 * kMiB, 11 * kMiB}));
  EXPECT_EQ(sizes(patches), (std::vector<std::uint64_t>{8 * kMiB, 1 * kMiB}));
  EXPECT_EQ(content_of(item->id), bytes);
}

TEST_F(UploadTest, ResumptionThatCannotGoOn) {
  struct Row {
    const char* what;
    json head_fault;     // on HEAD of the stored address; null: none
    std::string origin;  // of the stored address
    Error::Kind kind;    // of the result; Offline stands for success here
    std::size_t posts;
  };
  const std::string own = service_->origin();
  // The service's host on a port where nothing listens: the token must not go there either.
  const std::string other_port = own.substr(0, own.rfind(':')) + ":1";
  const Row rows[] = {
      {"the address is gone", {{"status", 404}}, own, Error::Offline, 1},
      {"the upload expired", {{"status", 410}}, own, Error::Offline, 1},
      {"the session ended", {{"status", 401}}, own, Error::SignedOut, 0},
      {"the service is down", {{"status", 503}}, own, Error::Offline, 0},
      {"an offset beyond the size",
       {{"status", 200}, {"headers", {{"upload-offset", "99"}}}},
       own,
       Error::Offline,
       1},
      {"no offset", {{"status", 200}}, own, Error::Offline, 1},
      {"an offset that is not a number",
       {{"status", 200}, {"headers", {{"upload-offset", "1x"}}}},
       own,
       Error::Offline,
       1},
      {"an upload of another length",
       {{"status", 200}, {"headers", {{"upload-offset", "3"}, {"upload-length", "11"}}}},
       own,
       Error::Offline,
       1},
      {"another origin", nullptr, "https://127.0.0.2:1", Error::Offline, 1},
      {"another port", nullptr, other_port, Error::Offline, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.head_fault.is_null()) fault("HEAD", "/uploads/*", row.head_fault);
    const std::string stored = row.origin + "/files/api/v1/uploads/up-1";
    BytesReader reader("ten bytes!");
    Reported reported;
    Resume resume = reported.resume(stored);
    const auto item = http_->upload_new(Destination{Destination::Mine{}},
                                        std::string(row.what) + ".txt", reader, 10, resume);
    if (row.kind == Error::Offline && row.posts == 1) {
      ASSERT_TRUE(item) << item.error().text();
      EXPECT_EQ(content_of(item->id), "ten bytes!");
    } else {
      EXPECT_EQ(item.error().kind(), row.kind);
    }
    const json log = requests();
    EXPECT_EQ(only(log, "POST").size(), row.posts);
    EXPECT_EQ(reported.locations.size(), row.posts);
    EXPECT_EQ(only(log, "HEAD").size(), row.origin == own ? 1u : 0u);
  }
}

// The stored address names a real upload on the service, begun for content of another length: its
// bytes belong to other content, so it is never continued; a fresh upload carries this one.
TEST_F(UploadTest, AnUploadOfAnotherLengthIsNeverContinued) {
  fault("PATCH", "/uploads/*", {{"status", 503}});
  Reported reported;
  {
    BytesReader reader("eleven byte");
    Resume resume = reported.resume();
    ASSERT_FALSE(http_->upload_new(Destination{Destination::Mine{}}, "l.txt", reader, 11, resume));
  }
  ASSERT_EQ(reported.locations.size(), 1u);
  requests();
  BytesReader reader("ten bytes!");
  Resume resume = reported.resume(reported.locations[0]);
  const auto item =
      http_->upload_new(Destination{Destination::Mine{}}, "l.txt", reader, 10, resume);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(content_of(item->id), "ten bytes!");
  EXPECT_EQ(only(requests(), "POST").size(), 1u);
}

TEST_F(UploadTest, ResumptionAtTheEndReadsTheNode) {
  BytesReader first("abc");
  Reported reported;
  Resume resume = reported.resume();
  const auto item =
      http_->upload_new(Destination{Destination::Mine{}}, "done.txt", first, 3, resume);
  ASSERT_TRUE(item);
  requests();
  BytesReader again("abc");
  Resume retry{reported.locations[0], nullptr};
  const auto same =
      http_->upload_new(Destination{Destination::Mine{}}, "done.txt", again, 3, retry);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->id, item->id);
  const json log = requests();
  EXPECT_EQ(only(log, "PATCH").size(), 0u);
  EXPECT_EQ(only(log, "POST").size(), 0u);
}

// Answers of a chunk that are about the upload address, not about the item.
TEST_F(UploadTest, ChunkAnswersAboutTheAddress) {
  struct Row {
    const char* what;
    json patch_fault;
    std::size_t posts;
  };
  const Row rows[] = {
      {"404 starts one fresh upload", {{"status", 404}}, 2},
      {"410 starts one fresh upload", {{"status", 410}}, 2},
      {"a wrong offset re-reads it", {{"status", 204}, {"headers", {{"upload-offset", "5"}}}}, 1},
      {"an offset short of what was sent",
       {{"status", 204}, {"headers", {{"upload-offset", "+0"}}}},
       1},
  };
  const std::string bytes = content(9 * kMiB);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fault("PATCH", "/uploads/*", row.patch_fault);
    BytesReader reader(bytes);
    Reported reported;
    Resume resume = reported.resume();
    const auto item = http_->upload_new(Destination{Destination::Mine{}}, std::string(row.what),
                                        reader, bytes.size(), resume);
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(content_of(item->id), bytes);
    EXPECT_EQ(only(requests(), "POST").size(), row.posts);
    EXPECT_EQ(reported.locations.size(), row.posts);
  }
}

// Another sender got to the upload first: the service holds bytes the client did not send, and a
// chunk at the client's offset is answered 409. The client asks where the service is and goes on
// from there.
TEST_F(UploadTest, AnOffsetConflictReReadsTheOffset) {
  const std::string bytes = content(100 * 1024);
  BytesReader reader(bytes);
  Resume resume{std::nullopt, [&](const std::string& location) -> Result<> {
                  const fake_service::Reply sent =
                      fake_service::fetch("PATCH", location, service_->ca_pem(), bytes.substr(0, 5),
                                          {{"authorization", "Bearer " + session_},
                                           {"tus-resumable", "1.0.0"},
                                           {"upload-offset", "0"},
                                           {"content-type", "application/offset+octet-stream"}});
                  EXPECT_EQ(sent.status, 204);
                  return {};
                }};
  const auto item = http_->upload_new(Destination{Destination::Mine{}}, "conflict.bin", reader,
                                      bytes.size(), resume);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(content_of(item->id), bytes);
  const json log = requests();
  EXPECT_EQ(only(log, "PATCH")[1]["status"], 409);
  EXPECT_EQ(only(log, "HEAD").size(), 1u);
}

// A 409 about the item itself on a chunk the service did not take (a full drive, a name now
// taken): the service holds what it held where the chunk started. That is the service's refusal,
// not a conflict about the offset; taking it for one would end in "offline" and keep the change
// queued, blocking every later one.
TEST_F(UploadTest, AChunkRefusedForTheItemIsARefusal) {
  fault("PATCH", "/uploads/*",
        {{"status", 409}, {"body", {{"message", "the drive is full"}}}, {"times", 10}});
  BytesReader reader("ten bytes!");
  Resume resume;
  const auto item =
      http_->upload_new(Destination{Destination::Mine{}}, "full.bin", reader, 10, resume);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), Error(Error::Refused, "the drive is full"));
  EXPECT_EQ(only(requests(), "PATCH").size(), 1u);
}

// A service that claims bytes this upload never read cannot hold this content: a success then
// would be a file made of bytes never sent. The upload starts afresh once.
TEST_F(UploadTest, AnOffsetBeyondWhatWasSentStartsAFreshUpload) {
  const std::string other = add_file("other.bin", "not this content");
  const std::string bytes = content(8 * kMiB + 1000);
  const std::string claimed = std::to_string(bytes.size());
  fault("PATCH", "/uploads/*",
        {{"status", 204}, {"headers", {{"upload-offset", claimed}, {"files-node-id", other}}}});
  fault("HEAD", "/uploads/*",
        {{"status", 200}, {"headers", {{"upload-offset", claimed}, {"files-node-id", other}}}});
  BytesReader reader(bytes);
  Reported reported;
  Resume resume = reported.resume();
  const auto item = http_->upload_new(Destination{Destination::Mine{}}, "claimed.bin", reader,
                                      bytes.size(), resume);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_NE(item->id, other);
  EXPECT_EQ(content_of(item->id), bytes);
  EXPECT_EQ(reported.locations.size(), 2u);
}

// A 409 on the last chunk that refuses the item, not the offset: the service holds every byte
// but the upload did not become the new version or the new file.
TEST_F(UploadTest, LastChunkRefusedForTheItem) {
  struct Row {
    const char* what;
    bool over;  // a new version; else a new file
    Error expected;
  };
  const Row rows[] = {
      {"a version made elsewhere meanwhile", true, Error::ChangedElsewhere},
      {"the name taken meanwhile",
       false,
       {Error::Refused, "an item with that name is already there"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = std::string(row.what) + ".txt";
    const std::string id = add_file("over " + name, "one");
    const std::string version = *http_->get(id)->content_version;
    BytesReader reader("ten bytes!");
    Resume resume{std::nullopt, [&](const std::string&) -> Result<> {
                    if (row.over)
                      service_->control("POST", "/_fake/nodes/update",
                                        {{"id", id}, {"content", "elsewhere"}});
                    else
                      add_file(name, "elsewhere");
                    return {};
                  }};
    const auto item =
        row.over ? http_->upload_over(id, version, reader, 10, resume)
                 : http_->upload_new(Destination{Destination::Mine{}}, name, reader, 10, resume);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error(), row.expected) << item.error().text();
    requests();
  }
}

// A service that keeps losing chunks without getting any further is not sent them forever.
TEST_F(UploadTest, ChunksThatNeverGetFurtherStop) {
  fault("PATCH", "/uploads/*",
        {{"status", 204}, {"headers", {{"upload-offset", "+0"}}}, {"times", 50}});
  BytesReader reader("ten bytes!");
  Resume resume;
  EXPECT_EQ(http_->upload_new(Destination{Destination::Mine{}}, "stuck.txt", reader, 10, resume)
                .error()
                .kind(),
            Error::Offline);
  EXPECT_LE(only(requests(), "PATCH").size(), 4u);
}

TEST_F(UploadTest, FailuresOfTheUpload) {
  struct Row {
    const char* what;
    std::string method;
    json fault;
    std::uint64_t stated_size;
    Error expected;
  };
  const Row rows[] = {
      {"the file got shorter",
       "",
       nullptr,
       20,
       {Error::Refused, "the file got shorter while it was being sent"}},
      {"no upload address", "POST", {{"status", 201}}, 10, {Error::Refused, "no upload address"}},
      {"an address elsewhere",
       "POST",
       {{"status", 201}, {"headers", {{"location", "https://elsewhere.example/u/1"}}}},
       10,
       {Error::Refused, "the upload address is not the Drive service's"}},
      {"a blob address of the service's origin",
       "POST",
       {{"status", 201},
        {"headers", {{"location", "blob:" + service_->origin() + "/files/api/v1/uploads/u-1"}}}},
       10,
       {Error::Refused, "the upload address is not the Drive service's"}},
      {"plain http on the service's host and port",
       "POST",
       {{"status", 201},
        {"headers",
         {{"location",
           "http://localhost:" + std::to_string(service_->port()) + "/files/api/v1/uploads/u-1"}}}},
       10,
       {Error::Refused, "the upload address is not the Drive service's"}},
      {"no node at the end",
       "PATCH",
       {{"status", 204}, {"headers", {{"upload-offset", "10"}}}},
       10,
       {Error::Refused, "the upload didn't become a file"}},
      {"signed out while sending", "PATCH", {{"status", 401}}, 10, Error::SignedOut},
      {"refused creation", "POST", {{"status", 403}}, 10, Error::ReadOnly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.method.empty())
      fault(row.method, row.method == "POST" ? "/uploads" : "/uploads/*", row.fault);
    BytesReader reader("ten bytes!");
    Resume resume;
    EXPECT_EQ(
        http_
            ->upload_new(Destination{Destination::Mine{}}, "f.txt", reader, row.stated_size, resume)
            .error(),
        row.expected);
    for (const json& entry : requests())
      EXPECT_EQ(entry["path"].get<std::string>().find("elsewhere"), std::string::npos);
  }
}

}  // namespace
}  // namespace sync_core::remote
