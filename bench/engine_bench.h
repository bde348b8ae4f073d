// Shared pieces of the engine benchmarks: a workspace whose engine talks to the fake service over
// TLS through the real Http, one pass as the runner makes it, and the baseline: a bare tus upload
// (creation, then one PATCH of the whole content) on one reused libcurl connection.
#pragma once

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "bench/indexed_tree.h"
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
  return must(Mirror::create(
                  sync_core::sync::Sync{
                      .remote = std::move(http), .device = "bench", .store = std::move(store)},
                  (dir / "ws").string(), service.origin(), sync_core::fs::real(), clock),
              "the mirror");
}

// An item of the user's own, as the benchmarks store the trees they make.
inline sync_core::RemoteItem owned_item(std::string id, std::optional<sync_core::ItemId> parent,
                                        std::string name, const std::string& user_id) {
  sync_core::RemoteItem item;
  item.id = std::move(id);
  item.parent_id = std::move(parent);
  item.name = std::move(name);
  item.owner = user_id;
  item.access = sync_core::Access::Owner;
  return item;
}

// Makes the tree build_indexed_tree wrote Drive's in the state database too, as a finished pass
// leaves it: its items stored at the service's current anchor. The service itself never holds the
// tree, so each request costs there what it costs on a small drive, for the engine and the bare
// uploads alike (the fake service looks through every item it holds for most requests).
inline void adopt_indexed_tree(Mirror& mirror, sync_core::remote::Remote& drive,
                               const std::string& user_id, int folders, int files_per_folder) {
  sync_core::FeedPage page;
  page.anchor = must(drive.feed(std::nullopt, 1), "the feed").anchor;
  const auto item = [&](std::string id, std::optional<sync_core::ItemId> parent, std::string name) {
    return owned_item(std::move(id), std::move(parent), std::move(name), user_id);
  };
  for (int folder = 0; folder < folders; ++folder) {
    sync_core::RemoteItem& made =
        page.changed.emplace_back(item(indexed_tree_id(folder), std::nullopt, folder_name(folder)));
    made.kind = sync_core::Kind::Folder;
    for (int file = 0; file < files_per_folder; ++file) {
      const std::string path = indexed_tree_path(folder, file);
      sync_core::RemoteItem& listed =
          page.changed.emplace_back(item(indexed_tree_id(folder, file), indexed_tree_id(folder),
                                         path.substr(path.rfind('/') + 1)));
      listed.size = must(mirror.stat(path), "stat")->size;
      listed.content_version = "v1";
    }
  }
  must(mirror.store().apply(page), "storing the tree's items");
}

// Stores `items` as Drive's at `anchor`, a page at a time.
inline void store_items(Mirror& mirror, std::vector<sync_core::RemoteItem>& items,
                        const std::string& anchor) {
  constexpr std::size_t kPageItems = 10'000;
  for (std::size_t from = 0; from < items.size(); from += kPageItems) {
    sync_core::FeedPage page;
    page.anchor = anchor;
    const std::size_t to = std::min(items.size(), from + kPageItems);
    page.changed.assign(std::make_move_iterator(items.begin() + std::ptrdiff_t(from)),
                        std::make_move_iterator(items.begin() + std::ptrdiff_t(to)));
    must(mirror.store().apply(page), "storing the tree's items");
  }
  items.clear();
}

// The feed's anchor once it is read to its end.
inline std::string current_anchor(sync_core::remote::Remote& drive) {
  sync_core::FeedPage page = must(drive.feed(std::nullopt, 1000), "the feed");
  while (page.more) page = must(drive.feed(page.anchor, 1000), "the feed");
  return page.anchor;
}

// A folder made at `path` and indexed as `id`, with Drive's item for it, under `parent`, added to
// `items`: as a finished pass leaves a folder the service holds.
inline void add_indexed_folder(Mirror& mirror, const std::string& id,
                               const std::optional<sync_core::ItemId>& parent,
                               const std::string& path, const std::string& user_id,
                               std::vector<sync_core::RemoteItem>& items) {
  std::filesystem::create_directories(mirror.abs(path));
  must(mirror.index(id, path, sync_core::mirror::Entry{0, 0, true}, std::nullopt), "index");
  items.push_back(owned_item(id, parent, path.substr(path.rfind('/') + 1), user_id));
  items.back().kind = sync_core::Kind::Folder;
}

// The same for a small file written at `path`.
inline void add_indexed_file(Mirror& mirror, const std::string& id, const sync_core::ItemId& parent,
                             const std::string& path, const std::string& user_id,
                             std::vector<sync_core::RemoteItem>& items) {
  std::ofstream(mirror.abs(path)) << "content of " << path << '\n';
  const sync_core::mirror::Entry entry = *must(mirror.stat(path), "stat");
  must(mirror.index(id, path, entry, "v1"), "index");
  sync_core::RemoteItem& listed =
      items.emplace_back(owned_item(id, parent, path.substr(path.rfind('/') + 1), user_id));
  listed.size = entry.size;
  listed.content_version = "v1";
}

// A deep tree: `chains` chains of `depth` nested folders under "My drive" ("chain <c>/1/2/…"),
// each folder holding `files_per_folder` small files. Writes them with their index rows, as
// build_indexed_tree writes its tree, and adds Drive's items for them to `items`, to be stored.
// The top folder of chain `c` has the id deep_chain_id(c).
inline std::string deep_chain_id(int chain) { return "c" + std::to_string(chain); }
inline void build_deep_tree(Mirror& mirror, int chains, int depth, int files_per_folder,
                            const std::string& user_id, std::vector<sync_core::RemoteItem>& items) {
  auto transaction = must(sync_core::store::Scope::transaction(mirror.store()), "begin");
  for (int chain = 0; chain < chains; ++chain) {
    std::string path = "My drive/chain " + std::to_string(chain);
    std::optional<sync_core::ItemId> parent;
    for (int level = 0; level < depth; ++level) {
      const std::string id =
          level == 0 ? deep_chain_id(chain) : deep_chain_id(chain) + "_" + std::to_string(level);
      if (level > 0) path += "/" + std::to_string(level);
      add_indexed_folder(mirror, id, parent, path, user_id, items);
      for (int file = 0; file < files_per_folder; ++file)
        add_indexed_file(mirror, "n" + id + "_" + std::to_string(file), id,
                         path + "/file-" + std::to_string(file) + ".txt", user_id, items);
      parent = id;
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
  // Returns the id of the node it became.
  std::string upload(const std::string& name, const std::string& content) {
    const Answer created =
        request("POST", service_.origin() + "/files/api/v1/uploads?scope=personal", "",
                {"upload-length: " + std::to_string(content.size()),
                 "upload-metadata: filename " + base::base64::encode(name)},
                201);
    const Answer sent =
        request("PATCH", service_.origin() + created.location, content,
                {"upload-offset: 0", "content-type: application/offset+octet-stream"}, 204);
    return sent.node.empty() ? created.node : sent.node;
  }

  // upload, then a read of the node it became, as the client's uploads end.
  void upload_and_read(const std::string& name, const std::string& content) {
    const std::string node = upload(name, content);
    request("GET", service_.origin() + "/files/api/v1/nodes/" + node, "", {}, 200);
  }

 private:
  struct Answer {
    std::string location;
    std::string node;  // files-node-id
  };

  static std::size_t keep_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    auto& answer = *static_cast<Answer*>(user);
    if (name == "location") answer.location = value;
    if (name == "files-node-id") answer.node = value;
    return size * count;
  }
  static std::size_t ignore(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
  }

  Answer request(const char* method, const std::string& url, const std::string& body,
                 std::initializer_list<std::string> extra, long expected) {
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, bearer_.c_str());
    headers = curl_slist_append(headers, "tus-resumable: 1.0.0");
    headers = curl_slist_append(headers, "Expect:");
    for (const std::string& header : extra) headers = curl_slist_append(headers, header.c_str());
    Answer answer;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca_);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    if (std::string_view(method) != "GET") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, ignore);
    const CURLcode code = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || status != expected)
      die(std::string("the bare upload's ") + method + ": " + curl_easy_strerror(code) + ", " +
          std::to_string(status));
    return answer;
  }

  const fake_service::FakeService& service_;
  std::string bearer_;
  CURL* curl_;
  curl_blob ca_{};
};

}  // namespace engine_bench
