// Shared pieces of the engine benchmarks: a workspace whose engine talks to the fake service over
// TLS through the real Http, one pass as the runner makes it, and the baseline: a bare tus upload
// (creation, then one PATCH of the whole content) on one reused libcurl connection.
#pragma once

#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

#include "base/base64.h"
#include "bench/indexed_tree.h"
#include "base/clock.h"
#include "sync-core/src/client/http.h"
#include "sync-core/src/engine/fs.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "testing/fake_service/harness.h"

namespace engine_bench {

using sync_core::Mirror;

inline std::filesystem::path temporary_folder(const char* name) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) die("mkdtemp");
  return pattern;
}

// A workspace folder and its "sync.db" under `dir`, its engine on the fake service.
inline Mirror open_workspace(const std::filesystem::path& dir,
                             const fake_service::FakeService& service, const std::string& session,
                             const std::string& user_id, base::Clock& clock) {
  std::filesystem::create_directories(dir / "ws" / "My drive");
  auto http = must(sync_core::remote::Http::create(service.origin() + "/files", session,
                                                   "velmora-bench", {service.ca_pem()}),
                   "the client");
  auto store = must(sync_core::store::Store::open((dir / "sync.db").string()), "the database");
  must(store.set_me(user_id), "the signed-in user");
  return must(Mirror::create(sync_core::sync::Sync{.remote = std::move(http),
                                                   .device = "bench",
                                                   .ticket = std::nullopt,
                                                   .store = std::move(store)},
                             (dir / "ws").string(), service.origin(), sync_core::fs::real(), clock),
              "the mirror");
}

// Drive's tree under "My drive" written to the disk with an index row for each item, as the first
// download leaves it, without downloading the files: every file Drive lists is written holding
// `content`, which must be what Drive holds. The engine's own first download (Mirror::start) then
// finds every item in place.
inline void write_drive_tree(Mirror& mirror, sync_core::remote::Remote& drive,
                             const std::string& content) {
  using sync_core::mirror::Entry;
  auto transaction = must(sync_core::store::Scope::transaction(mirror.store()), "begin");
  for (const auto& folder : must(drive.list(sync_core::ItemId(sync_core::kRootMine)), "the listing")) {
    const std::string folder_path = "My drive/" + folder.name;
    std::filesystem::create_directories(mirror.abs(folder_path));
    must(mirror.index(folder.id, folder_path, Entry{0, 0, true}, std::nullopt), "index");
    for (const auto& file : must(drive.list(folder.id), "the listing")) {
      const std::string path = folder_path + "/" + file.name;
      std::ofstream(mirror.abs(path), std::ios::binary) << content;
      must(mirror.index(file.id, path, *must(mirror.stat(path), "stat"), file.content_version),
           "index");
    }
  }
  must(transaction.commit(), "commit");
}

// One pass as the runner makes it: the pass, then the tidying after it.
inline void run_pass(Mirror& mirror) {
  auto report = must(mirror.round_inner("bench"), "the pass");
  mirror.settle_shared();
  if (report.offline) die("the pass was offline: " + *report.offline);
}

inline std::size_t pending(Mirror& mirror) {
  return must(mirror.store().pending(), "the queue").size();
}

// Bare tus uploads on one libcurl handle, so its connection is reused as a good client's is.
class BareUploads {
 public:
  BareUploads(const fake_service::FakeService& service, std::string session)
      : service_(service),
        bearer_("authorization: Bearer " + std::move(session)),
        curl_(curl_easy_init()) {
    ca_ = {const_cast<char*>(service.ca_pem().data()), service.ca_pem().size(), CURL_BLOB_COPY};
  }
  ~BareUploads() { curl_easy_cleanup(curl_); }
  BareUploads(const BareUploads&) = delete;
  BareUploads& operator=(const BareUploads&) = delete;

  // Creates an upload of `content` named `name` at the top of My drive and sends it whole.
  void upload(const std::string& name, const std::string& content) {
    const std::string location =
        request("POST", service_.origin() + "/files/api/v1/uploads?scope=personal", "",
                {"upload-length: " + std::to_string(content.size()),
                 "upload-metadata: filename " + base::base64::encode(name)},
                201);
    request("PATCH", service_.origin() + location, content,
            {"upload-offset: 0", "content-type: application/offset+octet-stream"}, 204);
  }

 private:
  static std::size_t keep_header(char* data, std::size_t size, std::size_t count, void* user) {
    std::string line(data, size * count);
    if (line.size() > 9 && (line.starts_with("location:") || line.starts_with("Location:"))) {
      std::string value = line.substr(9);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      *static_cast<std::string*>(user) = value;
    }
    return size * count;
  }
  static std::size_t ignore(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
  }

  std::string request(const char* method, const std::string& url, const std::string& body,
                      std::initializer_list<std::string> extra, long expected) {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, bearer_.c_str());
    headers = curl_slist_append(headers, "tus-resumable: 1.0.0");
    headers = curl_slist_append(headers, "Expect:");
    for (const std::string& header : extra) headers = curl_slist_append(headers, header.c_str());
    std::string location;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca_);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &location);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, ignore);
    const CURLcode code = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || status != expected)
      die(std::string("the bare upload's ") + method + ": " + curl_easy_strerror(code) + ", " +
          std::to_string(status));
    return location;
  }

  const fake_service::FakeService& service_;
  std::string bearer_;
  CURL* curl_;
  curl_blob ca_{};
};

}  // namespace engine_bench
