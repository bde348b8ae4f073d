/*
 * Plays the server side of a file drive: the tree of nodes lives in memory as JSON, file contents
 * lie on disk under `dir_`. Requests come in through handle, which holds the mutex while one
 * private method does the work. Changes end in touch, which brings the indexes up to date, gives
 * the node a new place in the change feed and reports who should hear of it. Uploads run beside
 * this: create_upload makes the record, begin_patch, write and end_patch bring in the bytes, and
 * finish_upload turns them into a file or a new version. The control methods at the end change the
 * same nodes without asking for a user's rights.
 */
#include "testing/fake_service/drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/text.h"

namespace fake_service {

// One resumable upload. Its bytes gather in the file `path` until finish_upload renames that file
// into the content folder. The record itself stays in `uploads_` afterwards, so a client can still
// ask what became of it.
struct Drive::Upload {
  std::string id;
  std::string user;
  std::string path;
  std::uint64_t length = 0;
  // Bytes taken in by ended patches. It moves only in end_patch, so during a patch it still shows
  // where that patch began.
  std::uint64_t offset = 0;
  // True from begin_patch to end_patch. It keeps a second request from writing to the file and the
  // digest while the first works without the lock.
  bool busy = false;
  // The running SHA-256 of the bytes so far, which is why they must arrive in order. Owned by the
  // upload and freed in ~Drive.
  EVP_MD_CTX* hash = nullptr;
  // A new file: its name and place. A new version: the node and the version it was based on.
  std::string name;
  Place place;
  std::string node;
  // Compared with the node's current version twice, when the upload is made and when it finishes.
  std::string expect;
  // Once set, end_patch does not finish the upload a second time.
  std::optional<std::string> result;  // the node it became
};

namespace {

// Bounds the walks up and down the tree. Control calls can give a node any "parent_id", so parents
// may form a loop, and without the bound such a walk would not end.
constexpr std::size_t kMaxDepth = 256;
const std::string kShared = "shared";
const std::string kPersonal = "personal";

// Reads a whole text as an unsigned number: "12" and "+12" give 12, while an empty text, "-1",
// "12x" and a value too big for 64 bits give none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One range "bytes=first-last" or "bytes=first-" within `size` bytes, the end cut to the last
// byte; none when it is not satisfiable or not of that form.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view range,
                                                                  std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  const std::size_t dash = range.find('-');
  // The unit holds no dash, so once the prefix matches, `dash` lies at or after the unit's end and
  // the lengths below can't wrap.
  if (!range.starts_with(kUnit) || dash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> first =
      number(range.substr(kUnit.size(), dash - kUnit.size()));
  const std::string_view tail = range.substr(dash + 1);
  // For size 0 the subtraction wraps to the largest number, but no first byte is below size 0, so
  // the test below still refuses the range.
  const std::optional<std::uint64_t> last = tail.empty() ? std::optional(size - 1) : number(tail);
  // A suffix range such as "bytes=-500" has no first number and ends here, as does a list of
  // ranges, whose tail is not a plain number.
  if (!first.has_value() || !last.has_value() || first.value() > last.value() ||
      first.value() >= size)
    return std::nullopt;
  // For 1000 bytes, "bytes=900-2000" gives 900 and 999.
  return std::pair(first.value(), std::min(last.value(), size - 1));
}

// None stands for a root item; a "parent_id" that is not a text counts the same.
std::optional<std::string> parent_of(const nlohmann::json& json) {
  const nlohmann::json& parent = member(json, "parent_id");
  if (!parent.is_string()) return std::nullopt;
  return parent.get<std::string>();
}

// The key under which siblings are found. Inside a folder the folder's id is enough, so scope and
// owner are left blank; that lets touch_tree find children from the id alone. Of the two roots,
// the personal one is split by owner and the shared one is common to all users.
std::tuple<std::optional<std::string>, std::string, std::string> place_key(
    const std::optional<std::string>& parent, const std::string& scope, const std::string& owner) {
  if (parent) return {parent, "", ""};
  return {std::nullopt, scope, scope == kPersonal ? owner : ""};
}

nlohmann::json parse_body(const Request& request) {
  // With exceptions turned off, broken JSON gives a discarded value. That is not an object, so
  // create_folder and move answer it with 400.
  return nlohmann::json::parse(request.body, nullptr, false);
}

Answer tus_answer(int status) {
  Answer answer = Answer::empty(status);
  answer.headers.emplace_back("tus-resumable", "1.0.0");
  answer.headers.emplace_back("cache-control", "no-store");
  return answer;
}

// tus metadata: "key base64,key base64"; a key may come without a value.
std::optional<std::map<std::string, std::string>> parse_metadata(std::string_view text) {
  // "filename YQ==,draft" gives "filename" the value "a" and "draft" an empty value. When a key
  // comes twice, the later one stands.
  std::map<std::string, std::string> pairs;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    const std::size_t blank = pair.find(' ');
    std::optional<std::string> value = std::string();
    if (blank != std::string_view::npos) value = base::base64::decode(pair.substr(blank + 1));
    // Refuses the whole header for one bad value or one empty key, so a lone comma between two
    // pairs is an error too.
    if (!value || pair.substr(0, blank).empty()) return std::nullopt;
    pairs[std::string(pair.substr(0, blank))] = *value;
  }
  return pairs;
}

// A control body's content: "content" as text, or "content_base64".
std::optional<std::string> content_of(const nlohmann::json& fields) {
  if (member(fields, "content").is_string()) return member(fields, "content").get<std::string>();
  if (member(fields, "content_base64").is_string())
    return base::base64::decode(member(fields, "content_base64").get<std::string>());
  return std::nullopt;
}

// A control body's "shared_with": {user: access word}.
std::map<std::string, std::string> shares_of(const nlohmann::json& fields) {
  std::map<std::string, std::string> shares;
  // The callers check that "shared_with" is an object first. A word that is not a text counts as
  // "viewer".
  for (const auto& [user, word] : member(fields, "shared_with").items())
    shares[user] = word.is_string() ? word.get<std::string>() : "viewer";
  return shares;
}

}  // namespace

Drive::Drive(std::string dir, std::function<void(const Audience&)> on_change)
    : dir_(std::move(dir)), on_change_(std::move(on_change)) {
  // Errors are not reported here. If the folders can't be made, the later attempts to write in
  // them fail and are answered with 500.
  std::error_code ignored;
  std::filesystem::create_directories(dir_ + "/content", ignored);
  std::filesystem::create_directories(dir_ + "/uploads", ignored);
}

Drive::~Drive() {
  // Upload holds a plain pointer to its digest context, so destroying the map would not free it.
  for (auto& [id, upload] : uploads_) EVP_MD_CTX_free(upload->hash);
}

// One counter serves all prefixes and also the nodes' `order`, so a number is not handed out
// twice: "node-5" may be followed by "ver-6".
std::string Drive::next_id(const char* prefix) { return prefix + std::to_string(++counter_); }

std::string Drive::hash_text(std::string_view digest) const {
  return (bare_hashes_ ? "" : "sha256:") + hex(digest);
}

Drive::Node* Drive::find(const std::string& id) {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

// The folder above the node, or null at a root and also when the parent's id is unknown.
const Drive::Node* Drive::up(const Node& node) const {
  const auto parent = parent_of(node.json);
  const auto found = parent ? nodes_.find(*parent) : nodes_.end();
  return found == nodes_.end() ? nullptr : &found->second;
}

Drive::Node* Drive::visible_node(const std::string& id, const std::string& user) {
  Node* node = find(id);
  return node != nullptr && visible(*node, user, false) ? node : nullptr;
}

// The company drive is everyone's; elsewhere an item is seen by the owners of it and of the folders
// above it, and by whoever one of them is shared with.
bool Drive::visible(const Node& node, const std::string& user, bool count_trashed) const {
  // Only the node's own flag is looked at, not those of the folders above. That is why trashing
  // goes through touch_tree, which marks everything below as well.
  if (node.trashed && !count_trashed) return false;
  if (node.raw || text_of(node.json, "scope") == kShared) return true;
  const Node* at = &node;
  // Climbs from the node to its root; one owner or share on the way is enough.
  for (std::size_t depth = 0; at != nullptr && depth < kMaxDepth; ++depth) {
    if (text_of(at->json, "owner_id") == user || at->shares.contains(user)) return true;
    at = up(*at);
  }
  return false;
}

// The nearest word wins, since the climb starts at the node: with a folder shared to bob as
// "editor" and a file in it as "viewer", bob gets "viewer" for that file. With no word on the way,
// the company drive lets people edit and elsewhere they can only view.
std::string Drive::access(const Node& node, const std::string& user) const {
  const Node* at = &node;
  for (std::size_t depth = 0; at != nullptr && depth < kMaxDepth; ++depth) {
    if (text_of(at->json, "owner_id") == user) return "owner";
    const auto share = at->shares.find(user);
    if (share != at->shares.end()) return share->second;
    at = up(*at);
  }
  return text_of(node.json, "scope") == kShared ? "editor" : "viewer";
}

bool Drive::writable(const Node& node, const std::string& user) const {
  const std::string word = access(node, user);
  return word == "owner" || word == "editor";
}

// True when `node` is the folder `folder` or lies somewhere below it.
bool Drive::inside(const Node& node, const std::string& folder) const {
  const Node* at = &node;
  for (std::size_t depth = 0; at != nullptr && depth < kMaxDepth; ++depth) {
    if (text_of(at->json, "id") == folder) return true;
    at = up(*at);
  }
  return false;
}

// The form in which a user sees the node. It also has a side effect the feed relies on: the user
// is noted in `seen_by`, so that a later loss of access can be reported to them.
nlohmann::json Drive::served(Node& node, const std::string& user) {
  node.seen_by.insert(user);
  if (node.raw) return node.json;
  nlohmann::json json = node.json;
  // An "access" field planted through the control calls is kept, so a test can dictate the word.
  if (!json.contains("access")) json["access"] = access(node, user);
  return json;
}

// Returns a list of its own rather than the index entry, because touch_tree changes the index
// while going through the result. Trashed nodes are included.
std::vector<Drive::Node*> Drive::at_place(const PlaceKey& key) {
  std::vector<Node*> found;
  const auto place = by_place_.find(key);
  if (place == by_place_.end()) return found;
  for (const auto& [id, node] : place->second) found.push_back(node);
  return found;
}

// Brings both indexes in line with the node's JSON. It must run after a change of parent, scope,
// owner or name, or lookups would go on finding the node at its old place.
void Drive::reindex(Node& node) {
  const PlaceKey key =
      place_key(parent_of(node.json), text_of(node.json, "scope"), text_of(node.json, "owner_id"));
  const std::string name = text_of(node.json, "name");
  if (node.indexed_at == key && node.indexed_name == name) return;
  // Removal uses the key and name remembered from last time, as the JSON already holds the new
  // ones.
  unindex(node);
  const std::string id = text_of(node.json, "id");
  by_place_[key][id] = &node;
  by_name_[{key, name}][id] = &node;
  node.indexed_at = key;
  node.indexed_name = name;
}

void Drive::unindex(Node& node) {
  // A node that was never indexed has nothing to remove. For the others both lookups below must
  // succeed, which holds because reindex sets the key and both entries together.
  if (!node.indexed_at) return;
  const std::string id = text_of(node.json, "id");
  const auto place = by_place_.find(*node.indexed_at);
  place->second.erase(id);
  // Empty entries are dropped, so the maps don't grow with places and names no longer used.
  if (place->second.empty()) by_place_.erase(place);
  const auto named = by_name_.find({*node.indexed_at, node.indexed_name});
  named->second.erase(id);
  if (named->second.empty()) by_name_.erase(named);
  node.indexed_at.reset();
}

// Marks a change: the node moves to the end of the feed and its readers are told.
void Drive::touch(Node& node) {
  // Callers change the JSON, the shares and the flags first and then call this, as it reads them
  // all.
  reindex(node);
  if (node.shares.empty()) {
    shared_.erase(&node);
  } else {
    shared_.insert(&node);
  }
  // A node has one position in the feed, that of its last change. Taking out the old one keeps a
  // node changed five times from showing up five times.
  by_seq_.erase(node.seq);
  node.seq = ++seq_;
  by_seq_[node.seq] = &node;
  Audience audience;
  audience.everyone = node.raw || text_of(node.json, "scope") == kShared;
  // Starting from those who were served the node also reaches users who have just lost it and must
  // learn that it is gone.
  audience.users = node.seen_by;
  const Node* at = &node;
  for (std::size_t depth = 0; at != nullptr && depth < kMaxDepth; ++depth) {
    audience.users.insert(text_of(at->json, "owner_id"));
    for (const auto& [user, word] : at->shares) audience.users.insert(user);
    at = up(*at);
  }
  // This runs with the mutex held, so a callback that waits for another call into the drive would
  // not return.
  on_change_(audience);
}

// Applies `change` to the node and everything below it, parents before children, each with its own
// place in the feed. `change` comes before touch so that the index and the audience reflect the
// new state.
void Drive::touch_tree(Node& node, const std::function<void(Node&)>& change, std::size_t depth) {
  change(node);
  touch(node);
  if (depth >= kMaxDepth) return;
  const std::string id = text_of(node.json, "id");
  for (Node* child : at_place(place_key(id, "", ""))) {
    // Skips a node that names itself as its parent; longer loops end at the depth bound.
    if (child != &node) touch_tree(*child, change, depth + 1);
  }
}

// Reads a destination: a folder id, or null with a scope for a root.
base::Result<Drive::Place, Answer> Drive::place(const nlohmann::json& parent_id,
                                                const std::string& scope, const std::string& user) {
  // An unseen folder is answered with 404 before anything else is checked, so a user can't tell it
  // from one that does not exist.
  if (parent_id.is_string()) {
    Node* folder = visible_node(parent_id.get<std::string>(), user);
    if (folder == nullptr) return std::unexpected(Answer::error(404, "no such folder"));
    if (text_of(folder->json, "kind") != "folder")
      return std::unexpected(Answer::error(400, "that is not a folder"));
    if (!writable(*folder, user))
      return std::unexpected(Answer::error(403, "you can only view that folder"));
    // The folder's scope counts here and the `scope` argument is ignored. The owner is the acting
    // user, which move replaces afterwards.
    return Place{parent_id.get<std::string>(), text_of(folder->json, "scope", kPersonal), user};
  }
  if (!parent_id.is_null()) return std::unexpected(Answer::error(400, "bad parent_id"));
  if (scope != kPersonal && scope != kShared)
    return std::unexpected(Answer::error(400, "a root item needs the scope personal or shared"));
  return Place{std::nullopt, scope, user};
}

// Gives the refusal, or none when the name may be used in that place. `except` is the id of the
// item being renamed or moved, so that it does not clash with itself; new items pass an empty id.
std::optional<Answer> Drive::name_refused(const std::string& name, const Place& at,
                                          const std::string& except) {
  // The length is counted in bytes, not letters: 255 is the most, so a name of 128 two-byte
  // letters is refused.
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      !base::valid_utf8(name))
    return Answer::error(400, "that name can't be used");
  const auto named = by_name_.find({place_key(at.parent, at.scope, at.owner), name});
  if (named == by_name_.end()) return std::nullopt;
  for (const auto& [id, node] : named->second) {
    // Trashed items stay in the index but don't hold their names. The comparison is exact, so
    // "A.txt" and "a.txt" can stand side by side.
    if (!node->trashed && id != except)
      return Answer::error(409, "an item with that name is already there");
  }
  return std::nullopt;
}

// Stores a node under its id, replacing one that is already there. The caller has to call touch
// afterwards; until then the node is in none of the indexes.
Drive::Node& Drive::insert(nlohmann::json fields) {
  const std::string id = fields["id"].get<std::string>();
  Node& node = nodes_[id];
  // The indexes hold pointers to this entry and find it by its old values, so it has to leave them
  // before those values are overwritten.
  unindex(node);
  shared_.erase(&node);
  by_seq_.erase(node.seq);
  node = Node{};
  node.json = std::move(fields);
  // Listings sort by this number, so a replaced node moves to the end.
  node.order = ++counter_;
  return node;
}

base::Result<Drive::Version, std::string> Drive::store_content(const std::string& bytes) {
  Version version;
  version.path = dir_ + "/content/" + next_id("c");
  std::ofstream out(version.path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing writes out what is still buffered, so the test below also catches a write that fails
  // only then, besides a file that could not be opened.
  out.close();
  if (!out) return std::unexpected("cannot write " + version.path);
  version.size = bytes.size();
  version.hash = hash_text(sha256(bytes));
  return version;
}

// Picks the method by the parts of the path. The lock taken here lasts for the whole request, and
// the private methods it calls count on it and don't lock again.
Answer Drive::handle(const Request& request, const std::string& user,
                     const std::vector<std::string>& route) {
  std::lock_guard lock(mutex_);
  const std::string& method = request.method;
  const std::size_t size = route.size();
  if (size == 2 && route[0] == "nodes" && route[1] == "folders" && method == "POST")
    return create_folder(request, user);
  if (size == 1 && route[0] == "nodes" && method == "GET") return list(request, user);
  if (size == 1 && route[0] == "shared-with-me" && method == "GET") return shared_with_me(user);
  if (size == 2 && route[0] == "sync" && route[1] == "changes" && method == "GET")
    return feed(request, user);
  if (size == 2 && route[0] == "nodes") {
    if (method == "GET") return get(route[1], user);
    if (method == "PATCH") return rename(route[1], request, user);
    if (method == "DELETE") return trash(route[1], user);
  }
  if (size == 3 && route[0] == "nodes" && route[2] == "move" && method == "POST")
    return move(route[1], request, user);
  if (size == 3 && route[0] == "nodes" && route[2] == "download" && method == "GET")
    return download(route[1], request, user);
  if (size == 1 && route[0] == "uploads" && method == "POST") return create_upload(request, user);
  if (size == 2 && route[0] == "uploads" && method == "HEAD")
    return upload_status(request, user, route[1]);
  // An unknown first part gives 404. A known one that got this far has the wrong method or shape
  // and gives 405, for example POST to "nodes".
  if (route.empty() || (route[0] != "nodes" && route[0] != "uploads" && route[0] != "sync" &&
                        route[0] != "shared-with-me"))
    return Answer::error(404, "no such address");
  return Answer::error(405, "method not allowed");
}

Answer Drive::create_folder(const Request& request, const std::string& user) {
  const nlohmann::json body = parse_body(request);
  if (!body.is_object() || !member(body, "name").is_string())
    return Answer::error(400, "a folder needs a name");
  auto at = place(member(body, "parent_id"), text_of(body, "scope"), user);
  if (!at) return at.error();
  const std::string name = member(body, "name").get<std::string>();
  if (auto refused = name_refused(name, *at, "")) return *refused;
  nlohmann::json fields = {{"id", next_id("node-")},
                           {"kind", "folder"},
                           {"name", name},
                           {"owner_id", user},
                           {"scope", at->scope},
                           {"size", 0},
                           {"metadata_version", next_id("meta-")}};
  fields["parent_id"] = at->parent ? nlohmann::json(*at->parent) : nlohmann::json();
  Node& node = insert(std::move(fields));
  touch(node);
  return Answer::json(201, served(node, user));
}

Answer Drive::list(const Request& request, const std::string& user) {
  const auto params = request.params();
  std::optional<std::string> parent;
  std::string scope;
  if (params.contains("parent_id")) {
    parent = params.at("parent_id");
    Node* folder = visible_node(*parent, user);
    if (folder == nullptr) return Answer::error(404, "no such folder");
  } else if (params.contains("scope")) {
    scope = params.at("scope");
    if (scope != kPersonal && scope != kShared) return Answer::error(400, "unknown scope");
  } else {
    return Answer::error(400, "give parent_id or scope");
  }
  // With a parent the key ignores scope and user. Without one, the personal root is that of the
  // asking user.
  std::vector<Node*> found = at_place(place_key(parent, scope, user));
  // Needed because the index also holds trashed items and, inside a folder, raw ones are judged by
  // their own rule.
  std::erase_if(found, [&](const Node* node) { return !visible(*node, user, false); });
  return items(found, user);
}

Answer Drive::items(std::vector<Node*> found, const std::string& user) {
  // Sorted by creation, so the order doesn't depend on ids and a rename doesn't move an item.
  std::sort(found.begin(), found.end(), [](Node* a, Node* b) { return a->order < b->order; });
  nlohmann::json items = nlohmann::json::array();
  for (Node* node : found) items.push_back(served(*node, user));
  return Answer::json(200, {{"items", items}});
}

// Items shared with the user directly, from other people's personal drives.
Answer Drive::shared_with_me(const std::string& user) {
  std::vector<Node*> found;
  // `shared_` holds the nodes with shares of their own, kept up by touch, which spares a walk over
  // the whole drive. What lies inside a shared folder is not listed, only the folder.
  for (Node* node : shared_) {
    if (!node->trashed && node->shares.contains(user) && text_of(node->json, "owner_id") != user &&
        text_of(node->json, "scope") != kShared)
      found.push_back(node);
  }
  return items(found, user);
}

Answer Drive::get(const std::string& id, const std::string& user) {
  Node* node = visible_node(id, user);
  if (node == nullptr) return Answer::error(404, "no such item");
  return Answer::json(200, served(*node, user));
}

Answer Drive::rename(const std::string& id, const Request& request, const std::string& user) {
  Node* node = visible_node(id, user);
  if (node == nullptr) return Answer::error(404, "no such item");
  const nlohmann::json body = parse_body(request);
  if (!member(body, "name").is_string()) return Answer::error(400, "a rename needs a name");
  if (!writable(*node, user)) return Answer::error(403, "you can only view this item");
  const std::string name = member(body, "name").get<std::string>();
  // The place is the item's own, with its owner rather than the acting user: an editor renaming
  // something in ada's personal root must be checked against ada's names.
  const Place at{parent_of(node->json), text_of(node->json, "scope"),
                 text_of(node->json, "owner_id")};
  // Passing the item's id lets a rename to the name it already has go through.
  if (auto refused = name_refused(name, at, id)) return *refused;
  node->json["name"] = name;
  // A new value on each rename and move lets a client notice that the item changed even when its
  // content did not.
  node->json["metadata_version"] = next_id("meta-");
  touch(*node);
  return Answer::json(200, served(*node, user));
}

Answer Drive::trash(const std::string& id, const std::string& user) {
  Node* node = visible_node(id, user);
  if (node == nullptr) return Answer::error(404, "no such item");
  if (!writable(*node, user)) return Answer::error(403, "you can only view this item");
  // Nothing is erased: nodes are flagged and stay known, so the feed can report them as gone and
  // update_node can restore them.
  touch_tree(*node, [](Node& item) { item.trashed = true; });
  return Answer::empty(204);
}

Answer Drive::move(const std::string& id, const Request& request, const std::string& user) {
  Node* node = visible_node(id, user);
  if (node == nullptr) return Answer::error(404, "no such item");
  const nlohmann::json body = parse_body(request);
  if (!body.is_object()) return Answer::error(400, "a move needs a destination");
  if (!writable(*node, user)) return Answer::error(403, "you can only view this item");
  auto at = place(member(body, "parent_id"), text_of(body, "scope"), user);
  if (!at) return at.error();
  if (at->parent) {
    const Node* folder = find(*at->parent);
    // `inside` also holds for the folder itself, so moving a folder into itself is refused like
    // moving it into one of its subfolders. Either would cut the tree loose from its root.
    if (folder != nullptr && inside(*folder, id))
      return Answer::error(409, "a folder can't go inside itself");
  }
  // A move keeps the owner. When bob, an editor, moves ada's file to the personal root, it lands
  // in ada's root, and the name must be free there.
  at->owner = text_of(node->json, "owner_id");
  if (auto refused = name_refused(text_of(node->json, "name"), *at, id)) return *refused;
  node->json["parent_id"] = at->parent ? nlohmann::json(*at->parent) : nlohmann::json();
  node->json["metadata_version"] = next_id("meta-");
  const std::string scope = at->scope;
  // The scope is handed down to everything below, since visible and access read it from each node.
  // The node's new parent is already set, so the first touch files it in the new place.
  touch_tree(*node, [&scope](Node& item) { item.json["scope"] = scope; });
  return Answer::json(200, served(*node, user));
}

Answer Drive::download(const std::string& id, const Request& request, const std::string& user) {
  Node* node = visible_node(id, user);
  if (node == nullptr) return Answer::error(404, "no such item");
  if (text_of(node->json, "kind") == "folder") return Answer::error(400, "a folder has no content");
  const auto params = request.params();
  // Without "version" the current one is served; older ones stay in `versions` and can still be
  // asked for by id.
  const std::string version =
      params.contains("version") ? params.at("version") : text_of(node->json, "current_version_id");
  const auto found = node->versions.find(version);
  if (found == node->versions.end()) return Answer::error(404, "no such version");
  const Version& content = found->second;
  Answer answer = Answer::empty(200);
  answer.headers.emplace_back("content-type", "application/octet-stream");
  answer.headers.emplace_back("accept-ranges", "bytes");
  // The content is not read here: the answer names the file and the stretch of it to send.
  answer.file = content.path;
  answer.file_length = content.size;
  const std::string range = request.header("range");
  if (range.empty()) return answer;
  const auto span = byte_range(range, content.size);
  if (!span) {
    Answer refused = Answer::empty(416);
    // The refusal tells the real size, from which a client can form a range that fits.
    refused.headers.emplace_back("content-range", "bytes */" + std::to_string(content.size));
    return refused;
  }
  const auto [first, last] = *span;
  answer.status = 206;
  answer.file_offset = first;
  // Both ends are included, hence the 1: "bytes=200-299" of 1000 bytes gives offset 200, length
  // 100 and "bytes 200-299/1000".
  answer.file_length = last - first + 1;
  answer.headers.emplace_back("content-range", "bytes " + std::to_string(first) + "-" +
                                                   std::to_string(last) + "/" +
                                                   std::to_string(content.size));
  return answer;
}

namespace {

Answer feed_page(nlohmann::json changed, nlohmann::json gone, std::uint64_t anchor, bool more) {
  return Answer::json(200, {{"changed", std::move(changed)},
                            {"gone", std::move(gone)},
                            {"look_again", nlohmann::json::array()},
                            {"resync", false},
                            {"anchor", std::to_string(anchor)},
                            {"more", more}});
}

}  // namespace

// The feed: every node whose last change lies after the anchor, in the order of those changes.
// An anchor is the position of the last change the page took in. Without one, the answer only
// marks where later changes begin: the current position, with nothing in its lists.
Answer Drive::feed(const Request& request, const std::string& user) {
  const auto params = request.params();
  const auto limit = params.contains("limit") ? number(params.at("limit")) : std::nullopt;
  // Checked before "since", so a first call without an anchor needs a limit as well.
  if (!limit || *limit == 0) return Answer::error(400, "give a limit from 1 up");
  if (!params.contains("since"))
    return feed_page(nlohmann::json::array(), nlohmann::json::array(), seq_, false);
  const auto since = number(params.at("since"));
  // With `seq_` at 7, expire_anchors sets it and `expired_before_` to 8: anchor 7 is then refused
  // and 8 accepted. An anchor beyond `seq_` was never handed out.
  if (!since || *since > seq_ || *since < expired_before_)
    return Answer::error(410, "that anchor is no longer known; start over");
  std::vector<Node*> later;
  for (auto at = by_seq_.upper_bound(*since); at != by_seq_.end(); ++at)
    later.push_back(at->second);
  nlohmann::json changed = nlohmann::json::array();
  nlohmann::json gone = nlohmann::json::array();
  std::uint64_t anchor = seq_;
  bool more = false;
  std::uint64_t taken = 0;
  for (Node* node : later) {
    const bool shown = visible(*node, user, false);
    // An item has left when only the trash hides it, or when this user was served it before and
    // can no longer see it. Other hidden changes are skipped and don't count towards the limit.
    const bool left = !shown && (visible(*node, user, true) || node->seen_by.contains(user));
    if (!shown && !left) continue;
    // The page ends only when one more item is there to send, so `more` is never true ahead of an
    // empty page. With changes at 3, 5 and 8 and a limit of 2, the page takes 3 and 5 and answers
    // anchor 5 with `more` set.
    if (taken == *limit) {
      more = true;
      break;
    }
    ++taken;
    anchor = node->seq;
    if (shown) {
      changed.push_back(served(*node, user));
    } else {
      gone.push_back(text_of(node->json, "id"));
    }
  }
  // On the last page the anchor jumps to the newest position, past the skipped changes, so the
  // next call doesn't go over them again.
  if (!more) anchor = seq_;
  return feed_page(std::move(changed), std::move(gone), anchor, more);
}

void Drive::give_bare_hashes(bool bare) {
  std::lock_guard lock(mutex_);
  bare_hashes_ = bare;
}

void Drive::expire_anchors() {
  std::lock_guard lock(mutex_);
  // The position moves on, so that an anchor handed out after this differs from every expired one.
  expired_before_ = ++seq_;
}

// Starts an upload for a new version ("node" and "expect") or a new file ("filename"). What can be
// refused is refused now, before bytes are sent, though finish_upload repeats some checks because
// the drive may change in between.
Answer Drive::create_upload(const Request& request, const std::string& user) {
  if (request.header("tus-resumable") != "1.0.0") {
    Answer answer = Answer::error(412, "tus 1.0.0 only");
    answer.headers.emplace_back("tus-version", "1.0.0");
    return answer;
  }
  const auto length = number(request.header("upload-length"));
  if (!length) return Answer::error(400, "upload-length must be a number");
  const auto metadata = parse_metadata(request.header("upload-metadata"));
  if (!metadata) return Answer::error(400, "bad upload-metadata");
  auto upload = std::make_unique<Upload>();
  upload->user = user;
  upload->length = *length;
  if (metadata->contains("node")) {
    upload->node = metadata->at("node");
    upload->expect = metadata->contains("expect") ? metadata->at("expect") : "";
    Node* node = visible_node(upload->node, user);
    if (node == nullptr) return Answer::error(404, "no such item");
    if (text_of(node->json, "kind") == "folder") return Answer::error(400, "that is a folder");
    if (!writable(*node, user)) return Answer::error(403, "you can only view this item");
    // If the client's version is no longer the current one, someone else has changed the file, and
    // going on would cover up that change.
    if (text_of(node->json, "current_version_id") != upload->expect)
      return Answer::error(409, "the file was changed elsewhere");
  } else if (metadata->contains("filename")) {
    const auto params = request.params();
    // Stays null without "parent_id", which `place` reads as a root and then asks for a scope.
    nlohmann::json parent;
    if (params.contains("parent_id")) parent = params.at("parent_id");
    auto at = place(parent, params.contains("scope") ? params.at("scope") : "", user);
    if (!at) return at.error();
    upload->name = metadata->at("filename");
    upload->place = *at;
    if (auto refused = name_refused(upload->name, upload->place, "")) return *refused;
  } else {
    return Answer::error(400, "upload-metadata needs filename, or node and expect");
  }
  upload->id = random_token("up-");
  upload->path = dir_ + "/uploads/" + upload->id;
  upload->hash = EVP_MD_CTX_new();
  const int fd = ::open(upload->path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  // The upload isn't in `uploads_` yet, so ~Drive won't free its context and this path has to do
  // it. Freeing a null context does nothing.
  if (upload->hash == nullptr || EVP_DigestInit_ex(upload->hash, EVP_sha256(), nullptr) != 1 ||
      fd < 0) {
    if (fd >= 0) ::close(fd);
    EVP_MD_CTX_free(upload->hash);
    return Answer::error(500, "cannot keep the upload");
  }
  ::close(fd);
  // The reference stays good after the move, because the map takes over the pointer and the object
  // stays where it is.
  Upload& kept = *upload;
  uploads_[kept.id] = std::move(upload);
  Answer answer = tus_answer(201);
  answer.headers.emplace_back("location", "/files/api/v1/uploads/" + kept.id);
  // An empty file is complete at once, with no bytes left to wait for. On success finish_upload
  // has set `result`, so it can be read here.
  if (kept.length == 0) {
    Answer finished = finish_upload(kept);
    if (finished.status >= 300) return finished;
    answer.headers.emplace_back("files-node-id", *kept.result);
  }
  return answer;
}

Answer Drive::upload_status(const Request& request, const std::string& user,
                            const std::string& id) {
  if (request.header("tus-resumable") != "1.0.0") return tus_answer(412);
  const auto found = uploads_.find(id);
  // Another user's upload is answered like an unknown one.
  if (found == uploads_.end() || found->second->user != user) return tus_answer(404);
  const Upload& upload = *found->second;
  Answer answer = tus_answer(200);
  // This is where a client goes on after a broken connection. Bytes of a patch still under way are
  // not in it yet.
  answer.headers.emplace_back("upload-offset", std::to_string(upload.offset));
  answer.headers.emplace_back("upload-length", std::to_string(upload.length));
  if (upload.result) answer.headers.emplace_back("files-node-id", *upload.result);
  return answer;
}

// Opens the upload for one request's bytes. After success the caller must call end_patch in every
// case, even when the body breaks off, or the file stays open and the upload stays busy and
// answers 423.
base::Result<Drive::Patch, Answer> Drive::begin_patch(const Request& request,
                                                      const std::string& user,
                                                      const std::string& id) {
  std::lock_guard lock(mutex_);
  if (request.header("tus-resumable") != "1.0.0") return std::unexpected(tus_answer(412));
  const auto found = uploads_.find(id);
  if (found == uploads_.end() || found->second->user != user)
    return std::unexpected(tus_answer(404));
  Upload& upload = *found->second;
  if (request.header("content-type") != "application/offset+octet-stream")
    return std::unexpected(
        Answer::error(415, "content-type must be application/offset+octet-stream"));
  const auto offset = number(request.header("upload-offset"));
  // The bytes must continue exactly where the last patch ended, or the file would get a gap and
  // the digest a wrong order. The answer names the right offset.
  if (!offset || *offset != upload.offset)
    return std::unexpected(
        Answer::error(409, "the upload is at byte " + std::to_string(upload.offset)));
  if (upload.busy) return std::unexpected(Answer::error(423, "another request is sending"));
  const auto declared = number(request.header("content-length"));
  // With length 100 and offset 40, a declared 61 bytes is refused before reading. A body without a
  // declared length is held to the same bound in write.
  if (declared && *declared > upload.length - upload.offset)
    return std::unexpected(Answer::error(400, "more bytes than the upload's length"));
  const int fd = ::open(upload.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Answer::error(500, "cannot open the upload"));
  upload.busy = true;
  // The patch gets its own copy of the offset and the room left, plus the digest pointer, so write
  // needs neither the lock nor the upload's record.
  return Patch{id, fd, upload.offset, upload.length - upload.offset, 0, false, upload.hash};
}

// Runs without the mutex; `busy` keeps other patches away from this file and digest. It may be
// called many times, once for each piece of the body.
base::Result<void, std::string> Drive::write(Patch& patch, const char* data, std::size_t size) {
  // With room 10 and 8 written, a piece of 5 sets `overflow` and is cut to 2. Cutting comes first
  // so that the surplus reaches neither the digest nor the file.
  if (size > patch.room - patch.written) {
    patch.overflow = true;
    size = patch.room - patch.written;
  }
  if (EVP_DigestUpdate(patch.hash, data, size) != 1) return std::unexpected("digest");
  while (size > 0) {
    // pwrite may take fewer bytes than asked, so the loop goes on from what was written, at a
    // position worked out from the offset.
    const ssize_t done =
        ::pwrite(patch.fd, data, size, static_cast<off_t>(patch.offset + patch.written));
    if (done < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    data += done;
    size -= static_cast<std::size_t>(done);
    patch.written += static_cast<std::uint64_t>(done);
  }
  return {};
}

Answer Drive::end_patch(Patch& patch, bool whole_body) {
  ::close(patch.fd);
  std::lock_guard lock(mutex_);
  Upload& upload = *uploads_.at(patch.upload);
  upload.busy = false;
  // What was written counts even when the body broke off (`whole_body` false), so the client can
  // resume from there.
  upload.offset += patch.written;
  if (whole_body && patch.overflow)
    return Answer::error(400, "more bytes than the upload's length");
  Answer answer = tus_answer(204);
  answer.headers.emplace_back("upload-offset", std::to_string(upload.offset));
  // Also true for an empty patch sent at the full length, so an upload whose finish was refused
  // can be tried again without sending its bytes anew.
  if (upload.offset == upload.length && !upload.result) {
    Answer finished = finish_upload(upload);
    if (finished.status >= 300) return finished;
  }
  if (upload.result) answer.headers.emplace_back("files-node-id", *upload.result);
  return answer;
}

// The last byte is in: the upload becomes a new file, or the node's new version.
Answer Drive::finish_upload(Upload& upload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The digest is ended on a copy, since ending it makes a context unusable for more. The original
  // stays as it was for another attempt.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  const bool digested = copy != nullptr && EVP_MD_CTX_copy_ex(copy, upload.hash) == 1 &&
                        EVP_DigestFinal_ex(copy, digest, &size) == 1;
  EVP_MD_CTX_free(copy);
  if (!digested) return Answer::error(500, "cannot hash the upload");
  Version version;
  version.path = dir_ + "/content/" + next_id("c");
  version.size = upload.length;
  version.hash = hash_text(std::string_view(reinterpret_cast<char*>(digest), size));
  const std::string version_id = next_id("ver-");
  if (!upload.node.empty()) {
    // The node and its version are looked up again, as it may have been trashed or changed while
    // the bytes came in. Of two uploads based on the same version, the first to finish wins and
    // the second gets 409.
    Node* node = visible_node(upload.node, upload.user);
    if (node == nullptr) return Answer::error(404, "no such item");
    if (text_of(node->json, "current_version_id") != upload.expect)
      return Answer::error(409, "the file was changed elsewhere");
    // The checks come before the rename, so a refusal leaves the upload's file in its place.
    if (::rename(upload.path.c_str(), version.path.c_str()) != 0)
      return Answer::error(500, "cannot keep the content");
    node->versions[version_id] = version;
    node->json["current_version_id"] = version_id;
    node->json["size"] = upload.length;
    node->json["content_hash"] = version.hash;
    touch(*node);
    upload.result = upload.node;
    return Answer::empty(204);
  }
  // The name was free when the upload began, but another item may have taken it since.
  if (auto refused = name_refused(upload.name, upload.place, "")) return *refused;
  if (upload.place.parent && visible_node(*upload.place.parent, upload.user) == nullptr)
    return Answer::error(404, "no such folder");
  if (::rename(upload.path.c_str(), version.path.c_str()) != 0)
    return Answer::error(500, "cannot keep the content");
  nlohmann::json fields = {{"id", next_id("node-")},
                           {"kind", "file"},
                           {"name", upload.name},
                           {"owner_id", upload.user},
                           {"scope", upload.place.scope},
                           {"size", upload.length},
                           {"current_version_id", version_id},
                           {"metadata_version", next_id("meta-")},
                           {"content_hash", version.hash}};
  fields["parent_id"] =
      upload.place.parent ? nlohmann::json(*upload.place.parent) : nlohmann::json();
  Node& node = insert(std::move(fields));
  node.versions[version_id] = version;
  touch(node);
  upload.result = text_of(node.json, "id");
  return Answer::empty(204);
}

// Control: fields missing from a new node are filled in unless "_raw" is true, so a test can also
// plant nodes the client must refuse; every user sees such a node, exactly as given. "content"
// (text) or "content_base64" give a file its first version; "shared_with" {user: access word}
// shares it.
Answer Drive::add_node(const nlohmann::json& fields) {
  if (!fields.is_object()) return Answer::error(400, "a node is a JSON object");
  std::lock_guard lock(mutex_);
  nlohmann::json json = fields;
  const bool raw = member(fields, "_raw") == true;
  // These keys are instructions to this call and must not show up in the node that clients are
  // served.
  for (const char* key : {"_raw", "content", "content_base64", "shared_with"}) json.erase(key);
  // Even a raw node gets an id if it has no text as one, since the node is stored under it. An id
  // already in use replaces that node.
  if (!json.contains("id") || !json["id"].is_string()) json["id"] = next_id("node-");
  if (!raw) {
    if (!json.contains("kind")) json["kind"] = "file";
    if (!json.contains("name")) json["name"] = next_id("untitled-");
    if (!json.contains("owner_id")) json["owner_id"] = "user-1";
    if (!json.contains("scope")) json["scope"] = kPersonal;
    if (!json.contains("metadata_version")) json["metadata_version"] = next_id("meta-");
    if (!json.contains("size")) json["size"] = 0;
  }
  const std::optional<std::string> content = content_of(fields);
  std::optional<Version> version;
  if (content) {
    auto stored = store_content(*content);
    if (!stored) return Answer::error(500, stored.error());
    version = *stored;
  }
  // The real size overrides a given one, while a given hash or version id is kept, so a test can
  // plant a hash that doesn't fit the content.
  if (version && !raw) {
    if (!json.contains("current_version_id")) json["current_version_id"] = next_id("ver-");
    json["size"] = version->size;
    if (!json.contains("content_hash")) json["content_hash"] = version->hash;
  }
  Node& node = insert(std::move(json));
  // `raw` and the shares must be set before touch, which works out from them who is told.
  node.raw = raw;
  if (version && node.json["current_version_id"].is_string())
    node.versions[node.json["current_version_id"].get<std::string>()] = *version;
  if (member(fields, "shared_with").is_object()) node.shares = shares_of(fields);
  touch(node);
  return Answer::json(200, node.json);
}

// Control: a tree in one call, for drives too big to fill node by node. "folders" folders
// ("folder 1", ...) in the place, each holding "files" files ("file 1.txt", ...); with no folders
// the files go into the place itself. The place is "parent_id" (a folder), else the personal root
// of "owner_id" ("user-1"). Every file shares one stored content, "content" (empty by default).
// Names are not checked against what is already there, as with single nodes.
Answer Drive::generate(const nlohmann::json& fields) {
  constexpr std::uint64_t kMostNodes = 10'000'000;
  const nlohmann::json& folders_field = member(fields, "folders");
  const nlohmann::json& files_field = member(fields, "files");
  if ((!folders_field.is_null() && !folders_field.is_number_unsigned()) ||
      (!files_field.is_null() && !files_field.is_number_unsigned()))
    return Answer::error(400, "\"folders\" and \"files\" must be counts");
  const std::uint64_t folders = folders_field.is_null() ? 0 : folders_field.get<std::uint64_t>();
  const std::uint64_t files = files_field.is_null() ? 0 : files_field.get<std::uint64_t>();
  // The first two tests keep the product small enough for 64 bits. A folder counts along with its
  // files: 1000 folders of 9 files make 1000 * 10 = 10000 nodes.
  if (folders > kMostNodes || files > kMostNodes ||
      std::max<std::uint64_t>(folders, 1) * (files + 1) > kMostNodes)
    return Answer::error(400, "too many nodes");
  std::lock_guard lock(mutex_);
  std::string owner = text_of(fields, "owner_id", "user-1");
  std::string scope = kPersonal;
  nlohmann::json parent;
  if (member(fields, "parent_id").is_string()) {
    const Node* folder = find(member(fields, "parent_id").get<std::string>());
    if (folder == nullptr || text_of(folder->json, "kind") != "folder")
      return Answer::error(404, "no such folder");
    parent = member(fields, "parent_id");
    scope = text_of(folder->json, "scope", kPersonal);
    // The owner is the one given, else the folder's, else "user-1".
    owner = text_of(fields, "owner_id", text_of(folder->json, "owner_id", "user-1"));
  }
  // Stored once for all files. Their versions can share the path because later contents get new
  // files and don't overwrite it.
  auto stored = store_content(text_of(fields, "content"));
  if (!stored) return Answer::error(500, stored.error());
  const auto add = [&](const char* kind, std::string name, const nlohmann::json& in) -> Node& {
    nlohmann::json json = {{"id", next_id("node-")},
                           {"kind", kind},
                           {"name", std::move(name)},
                           {"owner_id", owner},
                           {"scope", scope},
                           {"size", 0},
                           {"metadata_version", next_id("meta-")}};
    json["parent_id"] = in;
    Node& node = insert(std::move(json));
    touch(node);
    return node;
  };
  const auto add_files = [&](const nlohmann::json& in) {
    for (std::uint64_t number = 1; number <= files; ++number) {
      Node& file = add("file", "file " + std::to_string(number) + ".txt", in);
      const std::string version = next_id("ver-");
      // Set after `add` has already touched the file. That is enough, as none of these fields is
      // part of an index key, and the lock keeps requests out until the whole tree is there.
      file.json["current_version_id"] = version;
      file.json["size"] = stored->size;
      file.json["content_hash"] = stored->hash;
      file.versions[version] = *stored;
    }
  };
  if (folders == 0) add_files(parent);
  for (std::uint64_t number = 1; number <= folders; ++number) {
    const nlohmann::json folder =
        add("folder", "folder " + std::to_string(number), parent).json["id"];
    add_files(folder);
  }
  return Answer::json(
      200, {{"folders", folders}, {"files", std::max<std::uint64_t>(folders, 1) * files}});
}

// Control: changes a node as if someone else had. Given fields replace the node's ("null" removes
// one); "content" or "content_base64" make a new version; "trashed" trashes or restores it;
// "shared_with" replaces its shares.
Answer Drive::update_node(const nlohmann::json& fields) {
  std::lock_guard lock(mutex_);
  Node* node = find(text_of(fields, "id"));
  if (node == nullptr) return Answer::error(404, "no such node");
  for (const auto& [key, value] : fields.items()) {
    // The first four need the handling below or must not change: the node is stored and indexed
    // under its id, so a new id would leave the indexes pointing to the old one.
    if (key == "id" || key == "content" || key == "content_base64" || key == "trashed" ||
        key == "shared_with")
      continue;
    if (value.is_null()) {
      node->json.erase(key);
    } else {
      node->json[key] = value;
    }
  }
  const std::optional<std::string> content = content_of(fields);
  if (content) {
    auto stored = store_content(*content);
    if (!stored) {
      // Some fields may have been replaced already, so the indexes are brought in line with them
      // even though the call fails.
      reindex(*node);
      return Answer::error(500, stored.error());
    }
    const std::string version_id = next_id("ver-");
    node->versions[version_id] = *stored;
    node->json["current_version_id"] = version_id;
    node->json["size"] = stored->size;
    node->json["content_hash"] = stored->hash;
  }
  if (member(fields, "shared_with").is_object()) node->shares = shares_of(fields);
  if (member(fields, "trashed").is_boolean()) {
    const bool trashed = member(fields, "trashed").get<bool>();
    // Trashing and restoring reach everything below the node. touch_tree touches the node too, so
    // the plain touch is needed only in the other case.
    touch_tree(*node, [trashed](Node& item) { item.trashed = trashed; });
  } else {
    touch(*node);
  }
  return Answer::json(200, node->json);
}

}  // namespace fake_service
