// drive: the fake service's Drive in memory (content on disk): nodes, versions, sharing, the change
// feed and tus 1.0.0 uploads, answering the file API under "/files/api/v1".
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "testing/fake_service/http.h"

namespace fake_service {

// Who is told that something changed: every user, or the ones named.
struct Audience {
  bool everyone = false;
  std::set<std::string> users;
};

class Drive {
 public:
  // `dir` holds the content of uploads and versions. `on_change` is called, with the drive's lock
  // held, after every change with the users whose drive it touched; it must not call back.
  Drive(std::string dir, std::function<void(const Audience&)> on_change);
  ~Drive();

  // Answers one file API request of `user`; `route` is the path's segments after "api/v1".
  // Not for PATCH of an upload, which streams (below).
  Answer handle(const Request& request, const std::string& user,
                const std::vector<std::string>& route);

  // A PATCH of an upload under way: its body goes to `write` outside the drive's lock.
  struct Patch {
    std::string upload;
    int fd = -1;
    std::uint64_t offset = 0;  // where the next byte goes
    std::uint64_t room = 0;    // bytes the upload still takes
    std::uint64_t written = 0;
    bool overflow = false;       // the body held more than `room`
    EVP_MD_CTX* hash = nullptr;  // the upload's running digest
  };
  // Checks the PATCH's headers (the body is not read yet). The error is the answer to send.
  base::Result<Patch, Answer> begin_patch(const Request& request, const std::string& user,
                                          const std::string& upload);
  // Appends body bytes; bytes beyond the upload's length are counted as overflow and dropped.
  // The error is the system's description of a failed write.
  base::Result<void, std::string> write(Patch& patch, const char* data, std::size_t size);
  // Ends the PATCH: what was written counts, whether or not the body was whole. Returns the answer
  // (the caller does not send it when the connection was dropped).
  Answer end_patch(Patch& patch, bool whole_body);

  // Control: adds a node from any node fields (see harness.h), or changes one.
  Answer add_node(const nlohmann::json& fields);
  Answer update_node(const nlohmann::json& fields);
  // Control: adds a generated tree in one call (see harness.h).
  Answer generate(const nlohmann::json& fields);
  // Makes every anchor handed out so far unknown (410).
  void expire_anchors();
  // Content hashes of versions stored from now on: bare hex, as some services give them, or
  // "sha256:" + hex (at start).
  void give_bare_hashes(bool bare);

 private:
  struct Version {
    std::string path;
    std::uint64_t size = 0;
    std::string hash;  // "sha256:" + hex, or the bare hex (give_bare_hashes)
  };
  // Where an item lies, as listings and name checks see it: (parent, "", "") in a folder,
  // (none, scope, owner) at the top of a personal drive, (none, scope, "") at any other top.
  using PlaceKey = std::tuple<std::optional<std::string>, std::string, std::string>;
  struct Node {
    nlohmann::json json;  // the node's fields as served, "access" added per user when absent
    bool trashed = false;
    bool raw = false;  // planted as given: served unchanged, seen by everyone
    std::map<std::string, std::string> shares;  // user → access word
    std::map<std::string, Version> versions;
    std::set<std::string> seen_by;
    std::uint64_t seq = 0;    // the feed position of its last change
    std::uint64_t order = 0;  // creation order, the order of listings
    // Where the indexes below hold it, as of its last change.
    std::optional<PlaceKey> indexed_at;
    std::string indexed_name;
  };
  struct Upload;
  // Where a create, move or upload puts an item: a folder, or a root of a scope.
  struct Place {
    std::optional<std::string> parent;
    std::string scope;
    std::string owner;
  };

  Answer create_folder(const Request& request, const std::string& user);
  Answer list(const Request& request, const std::string& user);
  Answer shared_with_me(const std::string& user);
  Answer get(const std::string& id, const std::string& user);
  Answer rename(const std::string& id, const Request& request, const std::string& user);
  Answer trash(const std::string& id, const std::string& user);
  Answer move(const std::string& id, const Request& request, const std::string& user);
  Answer download(const std::string& id, const Request& request, const std::string& user);
  Answer feed(const Request& request, const std::string& user);
  Answer create_upload(const Request& request, const std::string& user);
  Answer upload_status(const Request& request, const std::string& user, const std::string& id);
  Answer finish_upload(Upload& upload);

  Answer items(std::vector<Node*> found, const std::string& user);
  Node* find(const std::string& id);
  // The node's parent on the service, when the drive holds it.
  const Node* up(const Node& node) const;
  Node* visible_node(const std::string& id, const std::string& user);
  bool visible(const Node& node, const std::string& user, bool count_trashed) const;
  std::string access(const Node& node, const std::string& user) const;
  bool writable(const Node& node, const std::string& user) const;
  bool inside(const Node& node, const std::string& folder) const;
  nlohmann::json served(Node& node, const std::string& user);
  base::Result<Place, Answer> place(const nlohmann::json& parent_id, const std::string& scope,
                                    const std::string& user);
  std::optional<Answer> name_refused(const std::string& name, const Place& place,
                                     const std::string& except);
  Node& insert(nlohmann::json fields);
  // The items at `key` (any name), in id order.
  std::vector<Node*> at_place(const PlaceKey& key);
  // Files the node under its place and name as they are now; `unindex` drops it from both.
  void reindex(Node& node);
  void unindex(Node& node);
  void touch(Node& node);
  void touch_tree(Node& node, const std::function<void(Node&)>& change, std::size_t depth = 0);
  base::Result<Version, std::string> store_content(const std::string& bytes);
  std::string next_id(const char* prefix);
  // The content hash given for a SHA-256 digest (raw bytes), in the form chosen.
  std::string hash_text(std::string_view digest) const;

  std::mutex mutex_;
  std::string dir_;                                 // set at construction, read-only after
  std::function<void(const Audience&)> on_change_;  // set at construction, read-only after
  // The drive itself, everything from here on guarded by mutex_.
  std::map<std::string, Node> nodes_;
  // Indexes over nodes_ (whose nodes never move), kept by touch(), which follows every change, so
  // that no request looks at every node.
  std::map<PlaceKey, std::map<std::string, Node*>> by_place_;  // → id → node
  std::map<std::pair<PlaceKey, std::string>, std::map<std::string, Node*>> by_name_;
  std::map<std::uint64_t, Node*> by_seq_;  // the feed: last change → node
  std::set<Node*> shared_;                 // nodes with shares
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
  std::uint64_t seq_ = 0;
  std::uint64_t expired_before_ = 0;
  std::uint64_t counter_ = 0;
  bool bare_hashes_ = false;
};

}  // namespace fake_service
