/*
 * Plays the drive service in memory for tests. connection() hands out a Remote that forwards to
 * the one FakeRemote, so all connections share its items, uploads and planned faults. A call
 * passes begin, which may fail it before anything happens, then acts by the drive's rules, then
 * passes end, which may lose the answer after the work is done. Changes stamp items with the
 * growing seq_, and feed builds its pages from those stamps. Further down are helpers that change
 * the drive as if from elsewhere, read it without faults, and save and load its state.
 */
#include "testing/engine/fake_remote.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/fatal.h"

namespace sync_core::fakes {
namespace {

using remote::Destination;

// Bounds the walks up and down the tree, so that a loop of parents ends them instead of hanging
// the test.
constexpr int kMaxDepth = 256;

// Gives "sha256:" and two hex digits for each byte, high half first: the byte 0xAF becomes "af".
// served relies on the colon to cut the prefix off.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

// Reads the length of each character from its first byte and wants every following byte to begin
// with the bits 10. 0xC3 shifted by 5 is 6, so it needs one more byte; a following byte such as
// 0xA9 in first place matches no pattern and fails.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80         ? 1
                               : (byte >> 5) == 6  ? 2
                               : (byte >> 4) == 14 ? 3
                               : (byte >> 3) == 30 ? 4
                                                   : 0;
    // Tested before the inner loop, so that a character cut off at the end of the text is not read
    // past it.
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += length;
  }
  return true;
}

Error offline(std::string cause) { return Error(Error::Offline, std::move(cause)); }
Error refused(std::string message) { return Error(Error::Refused, std::move(message)); }

}  // namespace

FakeRemote::FakeRemote(std::string me) : me_(std::move(me)) {}

namespace {

// Holds no state of its own, only a reference, so the FakeRemote must outlive every connection to
// it.
class Connection final : public remote::Remote {
 public:
  explicit Connection(FakeRemote& drive) : drive_(drive) {}

  Result<RemoteItem> upload_new(const remote::Destination& destination, std::string_view name,
                                remote::Reader& content, std::uint64_t size,
                                remote::Resume& resume) override {
    return drive_.upload_new(destination, name, content, size, resume);
  }
  Result<RemoteItem> upload_over(const ItemId& item, std::string_view expected_version,
                                 remote::Reader& content, std::uint64_t size,
                                 remote::Resume& resume) override {
    return drive_.upload_over(item, expected_version, content, size, resume);
  }
  Result<RemoteItem> create_folder(const remote::Destination& destination,
                                   std::string_view name) override {
    return drive_.create_folder(destination, name);
  }
  Result<RemoteItem> get(const ItemId& item) override { return drive_.get(item); }
  Result<FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) override {
    return drive_.feed(since, limit);
  }
  Result<std::vector<RemoteItem>> list(const ItemId& parent) override {
    return drive_.list(parent);
  }
  Result<> trash(const ItemId& item) override { return drive_.trash(item); }
  Result<RemoteItem> rename(const ItemId& item, std::string_view name) override {
    return drive_.rename(item, name);
  }
  Result<RemoteItem> move_to(const ItemId& item, const remote::Destination& destination) override {
    return drive_.move_to(item, destination);
  }
  Result<std::uint64_t> download(const ItemId& item, const std::optional<std::string>& version,
                                 const std::optional<remote::Range>& range,
                                 remote::Sink& sink) override {
    return drive_.download(item, version, range, sink);
  }

 private:
  FakeRemote& drive_;
};

}  // namespace

std::unique_ptr<remote::Remote> FakeRemote::connection() {
  return std::make_unique<Connection>(*this);
}

// --- calls ---------------------------------------------------------------------------------------

Result<> FakeRemote::begin(Op op) {
  // Counted before any fault applies, so calls() includes the calls that failed.
  ++calls_[op];
  // The hook runs before the faults are looked up, so it can still plan one for this very call or
  // change the drive under it.
  if (on_call) on_call(op, Phase::Asked);
  auto found = faults_.find(op);
  if (found == faults_.end() || found->second.empty()) return {};
  Fault& fault = found->second.front();
  // Faults of one operation form a queue and only the front one counts. A fault without an error
  // is a lost answer: it is left for end, and errors queued behind it wait until it is used up.
  if (!fault.error) return {};
  // Copied first, because erasing the fault destroys the original.
  const Error error = *fault.error;
  if (--fault.times <= 0) found->second.erase(found->second.begin());
  return std::unexpected(error);
}

// After the service acted: the answer may be lost.
Result<> FakeRemote::end(Op op, bool acted) {
  // Calls that only read pass false, so the hook hears of Acted only when the service did
  // something.
  if (acted && on_call) on_call(op, Phase::Acted);
  auto found = faults_.find(op);
  // An error at the front is meant for the next begin and must not be used up here.
  if (found == faults_.end() || found->second.empty() || found->second.front().error) return {};
  if (--found->second.front().times <= 0) found->second.erase(found->second.begin());
  return std::unexpected(offline("the answer was lost"));
}

void FakeRemote::fail_next(Op op, Error error, int times) {
  faults_[op].push_back({std::move(error), times});
}
// No error is stored, which is how begin and end tell this fault from a failure. The caller sees
// Offline although the work was done.
void FakeRemote::lose_answer_next(Op op, int times) {
  faults_[op].push_back({std::nullopt, times});
}
// Measured against all the bytes the upload holds, including those from before a resume, and used
// once.
void FakeRemote::cut_upload_after(std::uint64_t bytes) { cut_upload_ = bytes; }
// Measured against the bytes of one answer, after a range has been applied.
void FakeRemote::cut_download_after(std::uint64_t bytes) { cut_download_ = bytes; }
void FakeRemote::answer_download_with(std::string body) { download_body_ = std::move(body); }
void FakeRemote::forget_uploads() {
  // Finished uploads are kept, so a caller that resumes one still gets the item it became.
  std::erase_if(uploads_, [](const auto& entry) { return !entry.second.result; });
}
// The position moves on, so that an anchor handed out after this differs from every expired one.
void FakeRemote::expire_anchors() { expired_before_ = ++seq_; }
// Takes a position of its own that no item carries; feed recognises the entry by that.
void FakeRemote::ask_look_again(const ItemId& id) { look_again_.emplace_back(++seq_, id); }
void FakeRemote::flag_resync() { resync_ = true; }
int FakeRemote::calls(Op op) const {
  const auto found = calls_.find(op);
  return found == calls_.end() ? 0 : found->second;
}

// --- the drive's rules ---------------------------------------------------------------------------

FakeRemote::Node* FakeRemote::find_node(const ItemId& id) {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

// Finds trashed and deleted items too; whoever serves the user goes through visible_node instead.
const FakeRemote::Node* FakeRemote::find_node(const ItemId& id) const {
  const auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

const FakeRemote::Node* FakeRemote::up(const Node& node) const {
  return node.parent ? find_node(*node.parent) : nullptr;
}

// An item is in view when the user reaches it from a root: through the company drive, a share,
// or the top of their own drive. What the user owns in someone else's folder leaves the view with
// that folder, as everything in the folder does.
bool FakeRemote::visible(const Node& node, bool count_trashed) const {
  // Only the item's own marks are tested, not those of the folders above, because touch_tree sets
  // them on everything below a trashed or deleted folder.
  if (node.deleted || (node.trashed && !count_trashed)) return false;
  const Node* at = &node;
  for (int depth = 0; at != nullptr && depth < kMaxDepth; ++depth, at = up(*at)) {
    // The first company item or share on the way up settles it; otherwise the owner of the topmost
    // item decides. A file of the user's in an unshared folder of user-2 ends at user-2 and is out
    // of view.
    if (at->company || at->shares.contains(me_)) return true;
    if (!at->parent) return at->owner == me_;
  }
  // Reached when a parent is not known or the walk got too deep.
  return false;
}

// The nearest item that says something wins, and owning it goes before a share on it. A file
// shared for viewing inside a folder shared for editing is thus read-only, while what others put
// into the user's own folder counts as the user's.
Access FakeRemote::access(const Node& node) const {
  const Node* at = &node;
  for (int depth = 0; at != nullptr && depth < kMaxDepth; ++depth, at = up(*at)) {
    if (at->owner == me_) return Access::Owner;
    const auto share = at->shares.find(me_);
    if (share != at->shares.end()) return share->second;
  }
  // Nobody on the way up named the user: the company drive still lets everyone edit, anything else
  // may only be looked at.
  return node.company ? Access::Editor : Access::Viewer;
}

// "root:shared" holds what other people shared with the user directly, at any depth of their
// drives; the other two roots hold the items without a parent.
bool FakeRemote::at_root(const Node& node, const ItemId& root) const {
  // The parent is not looked at here, so a shared item may be listed at this root and still carry
  // the parent_id of a folder the user can't see.
  if (root == kRootShared) return !node.company && node.owner != me_ && node.shares.contains(me_);
  if (node.parent) return false;
  return root == kRootCompany ? node.company : !node.company && node.owner == me_;
}

// Null stands for unknown and for out of view alike, so the callers answer NotFound to both and
// don't reveal that a hidden item exists.
FakeRemote::Node* FakeRemote::visible_node(const ItemId& id) {
  Node* node = find_node(id);
  return node != nullptr && visible(*node) ? node : nullptr;
}

// Only describes the item and leaves no mark, so the const reading helpers can use it as well;
// serve is for answers that go to the user.
RemoteItem FakeRemote::served(const Node& node) const {
  RemoteItem item;
  item.id = node.id;
  item.parent_id = node.parent;
  item.name = node.name;
  item.kind = node.kind;
  item.owner = node.owner;
  item.company = node.company;
  item.metadata_version = node.metadata_version;
  item.access = access(node);
  // Folders and native documents have no content version and go out without size and hash.
  if (node.kind == Kind::File && !node.version.empty()) {
    // A version that is set must have its bytes in `versions`; at() throws otherwise.
    const std::string& bytes = node.versions.at(node.version);
    item.content_version = node.version;
    item.size = std::int64_t(bytes.size());
    const std::string hash = sha256(bytes);
    // The same digest in three spellings: "sha256:ab12" goes out like that, as "ab12" or as
    // "other:ab12".
    switch (hash_form_) {
      case HashForm::Sha256: item.content_hash = hash; break;
      case HashForm::BareHex: item.content_hash = hash.substr(hash.find(':') + 1); break;
      case HashForm::Other: item.content_hash = "other:" + hash.substr(hash.find(':') + 1); break;
    }
  }
  return item;
}

RemoteItem FakeRemote::serve(Node& node) {
  // Remembers that the user was told of this item, so that feed later reports it as gone when it
  // leaves the view.
  node.seen = true;
  return served(node);
}

// Replaces the old position, so an item that changed several times comes up once in the feed, at
// its latest change.
void FakeRemote::touch(Node& node) { node.seq = ++seq_; }

// Stamps a folder before what lies in it, so the feed brings parents ahead of their children.
// `change` must not add or remove items, as the loop is walking nodes_ while it runs.
void FakeRemote::touch_tree(Node& node, const std::function<void(Node&)>& change, int depth) {
  change(node);
  touch(node);
  if (depth >= kMaxDepth) return;
  for (auto& [id, child] : nodes_)
    if (child.parent == node.id && id != node.id) touch_tree(child, change, depth + 1);
}

// Both roots have no parent, and the company flag tells them apart. A folder passes its own flag
// on to what is put into it.
Result<FakeRemote::Place> FakeRemote::place(const Destination& destination) {
  if (std::holds_alternative<Destination::Mine>(destination.place))
    return Place{std::nullopt, false};
  if (std::holds_alternative<Destination::Company>(destination.place))
    return Place{std::nullopt, true};
  const ItemId& id = std::get<Destination::Folder>(destination.place).id;
  Node* folder = visible_node(id);
  if (folder == nullptr) return std::unexpected(Error(Error::NotFound));
  if (folder->kind != Kind::Folder) return std::unexpected(refused("that is not a folder"));
  if (access(*folder) == Access::Viewer) return std::unexpected(Error(Error::ReadOnly));
  return Place{id, folder->company};
}

// The limit of 255 is in bytes, and names are compared byte by byte, so "A" and "a" may lie side
// by side. `except` is the item being renamed or moved, which must not collide with itself.
Result<> FakeRemote::name_free(const std::string& name, const Place& at,
                               const ItemId& except) const {
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      !valid_utf8(name))
    return std::unexpected(refused("that name can't be used"));
  for (const auto& [id, node] : nodes_) {
    if (node.trashed || node.deleted || id == except || node.name != name ||
        node.parent != at.parent)
      continue;
    // Items at the top of every drive share the missing parent. A "notes" at the top of user-2's
    // drive or of the company drive must not block a "notes" in the user's own.
    if (!at.parent && (node.company != at.company || (!at.company && node.owner != me_))) continue;
    return std::unexpected(refused("an item with that name is already there"));
  }
  return {};
}

FakeRemote::Node& FakeRemote::insert(Node node) {
  // Rises with each item added, so listings can follow the order of creation whatever the ids are.
  node.order = ++counter_;
  if (node.metadata_version.empty()) node.metadata_version = next("meta-");
  // Copied out because the next line moves from the node.
  const ItemId id = node.id;
  Node& kept = nodes_[id] = std::move(node);
  touch(kept);
  return kept;
}

// --- Remote --------------------------------------------------------------------------------------

Result<RemoteItem> FakeRemote::create_folder(const Destination& destination,
                                             std::string_view name) {
  VM_TRY(begin(Op::CreateFolder));
  const Place at = VM_TRY(place(destination));
  VM_TRY(name_free(std::string(name), at, ""));
  Node node;
  node.id = next("node-");
  node.parent = at.parent;
  node.name = std::string(name);
  node.kind = Kind::Folder;
  node.owner = me_;
  node.company = at.company;
  // The folder exists before end runs. When the answer is lost, a second try is therefore refused
  // because the name is taken.
  RemoteItem item = serve(insert(std::move(node)));
  VM_TRY(end(Op::CreateFolder, true));
  return item;
}

Result<RemoteItem> FakeRemote::get(const ItemId& id) {
  VM_TRY(begin(Op::Get));
  Node* node = visible_node(id);
  if (node == nullptr) return std::unexpected(Error(Error::NotFound));
  RemoteItem item = serve(*node);
  VM_TRY(end(Op::Get, false));
  return item;
}

Result<FeedPage> FakeRemote::feed(const std::optional<std::string>& since, std::uint32_t limit) {
  VM_TRY(begin(Op::Feed));
  // Without an anchor the answer only marks where later changes begin.
  if (!since) {
    FeedPage start;
    // Later changes get positions above seq_, so the next call with this anchor brings exactly
    // those.
    start.anchor = std::to_string(seq_);
    VM_TRY(end(Op::Feed, false));
    return start;
  }
  std::uint64_t from = 0;
  const auto [end_at, error] = std::from_chars(since->data(), since->data() + since->size(), from);
  // The number must fill the whole anchor, lie no further than the drive has come and not be
  // expired. If seq_ was 7, expire_anchors makes it 8: "7" is refused from then on and "8" is
  // good.
  if (since->empty() || error != std::errc() || end_at != since->data() + since->size() ||
      from > seq_ || from < expired_before_)
    return std::unexpected(Error(Error::StartOver));
  // Points at the ids instead of copying them, which holds because nothing is added to nodes_ or
  // look_again_ before the page is done.
  std::vector<std::pair<std::uint64_t, const ItemId*>> later;
  for (const auto& [id, node] : nodes_)
    if (node.seq > from) later.emplace_back(node.seq, &id);
  for (const auto& [at, id] : look_again_)
    if (at > from) later.emplace_back(at, &id);
  std::sort(later.begin(), later.end());
  FeedPage page;
  // Goes out with one page and is cleared by it.
  page.resync = std::exchange(resync_, false);
  // Counts what the page holds; entries that are skipped don't use up the limit.
  std::uint64_t taken = 0;
  std::uint64_t anchor = seq_;
  for (const auto& [at, id] : later) {
    Node* node = find_node(*id);
    // An item's current position always differs from that of a look-again entry, so a mismatch, or
    // an id that is no item, marks one.
    const bool asked = node == nullptr || node->seq != at;  // a look-again entry
    const bool shown = !asked && visible(*node);
    // Leaving is reported only for items the user can know of: those that would be in view but for
    // the trash, and those served before. Others would give away ids the user never had.
    const bool left = !asked && !shown && (visible(*node, true) || node->seen);
    if (!asked && !shown && !left) continue;
    // This entry stays for the next page, and the anchor is the last one taken. With changes at 4,
    // 6 and 9 and a limit of 2, the page holds 4 and 6 with the anchor "6", and the next call
    // starts with 9.
    if (taken == limit) {
      page.more = true;
      break;
    }
    ++taken;
    anchor = at;
    if (asked)
      page.look_again.push_back(*id);
    else if (shown)
      page.changed.push_back(serve(*node));
    else
      page.gone.push_back(*id);
  }
  // On the last page the anchor moves to the present position, past the skipped entries, so they
  // aren't looked at again.
  page.anchor = std::to_string(page.more ? anchor : seq_);
  VM_TRY(end(Op::Feed, false));
  return page;
}

Result<std::vector<RemoteItem>> FakeRemote::list(const ItemId& parent) {
  VM_TRY(begin(Op::List));
  // Roots are no items in nodes_, so only a real folder can be missing.
  const bool folder = !model::is_root(parent);
  if (folder && visible_node(parent) == nullptr) return std::unexpected(Error(Error::NotFound));
  std::vector<Node*> found;
  for (auto& [id, node] : nodes_) {
    if (!visible(node)) continue;
    if (!(folder ? node.parent == parent : at_root(node, parent))) continue;
    found.push_back(&node);
  }
  // nodes_ goes by id; the answer goes by creation.
  std::sort(found.begin(), found.end(), [](Node* a, Node* b) { return a->order < b->order; });
  std::vector<RemoteItem> items;
  for (Node* node : found) items.push_back(serve(*node));
  VM_TRY(end(Op::List, false));
  return items;
}

Result<> FakeRemote::trash(const ItemId& id) {
  VM_TRY(begin(Op::Trash));
  Node* node = visible_node(id);
  if (node == nullptr) return std::unexpected(Error(Error::NotFound));
  if (access(*node) == Access::Viewer) return std::unexpected(Error(Error::ReadOnly));
  // Marks and stamps everything below too, so each item comes up in the feed on its own.
  touch_tree(*node, [](Node& item) { item.trashed = true; });
  return end(Op::Trash, true);
}

Result<RemoteItem> FakeRemote::rename(const ItemId& id, std::string_view name) {
  VM_TRY(begin(Op::Rename));
  Node* node = visible_node(id);
  if (node == nullptr) return std::unexpected(Error(Error::NotFound));
  if (access(*node) == Access::Viewer) return std::unexpected(Error(Error::ReadOnly));
  // The item's own id is left out of the check, so renaming it to the name it has succeeds.
  VM_TRY(name_free(std::string(name), Place{node->parent, node->company}, id));
  node->name = std::string(name);
  node->metadata_version = next("meta-");
  // What lies below keeps its names and parents and gets no new position.
  touch(*node);
  RemoteItem item = serve(*node);
  VM_TRY(end(Op::Rename, true));
  return item;
}

Result<RemoteItem> FakeRemote::move_to(const ItemId& id, const Destination& destination) {
  VM_TRY(begin(Op::MoveTo));
  Node* node = visible_node(id);
  if (node == nullptr) return std::unexpected(Error(Error::NotFound));
  if (access(*node) == Access::Viewer) return std::unexpected(Error(Error::ReadOnly));
  const Place at = VM_TRY(place(destination));
  // Walks from the target up to the top and stops the move when it meets the item, as the subtree
  // would otherwise hang on itself and be cut off from every root. The item itself as target is
  // caught in the first step.
  for (const Node* above = at.parent ? find_node(*at.parent) : nullptr; above != nullptr;
       above = up(*above))
    if (above->id == id) return std::unexpected(refused("a folder can't go inside itself"));
  VM_TRY(name_free(node->name, at, id));
  node->parent = at.parent;
  node->metadata_version = next("meta-");
  const bool company = at.company;
  // A move between the user's drive and the company's changes the flag for the whole subtree,
  // since each item carries its own.
  touch_tree(*node, [company](Node& item) { item.company = company; });
  RemoteItem item = serve(*node);
  VM_TRY(end(Op::MoveTo, true));
  return item;
}

Result<std::uint64_t> FakeRemote::download(const ItemId& id,
                                           const std::optional<std::string>& version,
                                           const std::optional<remote::Range>& range,
                                           remote::Sink& sink) {
  VM_TRY(begin(Op::Download));
  Node* node = visible_node(id);
  if (node == nullptr) return std::unexpected(Error(Error::NotFound));
  if (node->kind == Kind::Folder) return std::unexpected(refused("a folder has no content"));
  // Earlier versions stay in `versions` and can still be asked for. A native document has none, so
  // it answers NotFound.
  const auto found = node->versions.find(version.value_or(node->version));
  if (found == node->versions.end()) return std::unexpected(Error(Error::NotFound));
  std::string_view bytes = found->second;
  if (download_body_) {
    // The planned body replaces the content once, whatever range was asked for and without
    // touching a planned cut.
    const std::string body = *std::exchange(download_body_, std::nullopt);
    if (auto written = sink.write(body); !written) return std::unexpected(offline(written.error()));
    VM_TRY(end(Op::Download, false));
    return body.size();
  }
  if (range) {
    // Both ends belong to the range: 2 to 4 gives 3 bytes. An end beyond the content is shortened
    // to it, but a start there is refused, which covers any range of an empty file.
    if (range->first > range->second || range->first >= bytes.size())
      return std::unexpected(refused(""));
    bytes = bytes.substr(range->first, range->second - range->first + 1);
  }
  // A cut at or beyond the length of this answer stays planned for a later download.
  const bool cut = cut_download_ && *cut_download_ < bytes.size();
  if (cut) bytes = bytes.substr(0, *std::exchange(cut_download_, std::nullopt));
  if (auto written = sink.write(bytes); !written) return std::unexpected(offline(written.error()));
  // The sink already has the bytes before the cut, so the caller can ask for the rest with a
  // range.
  if (cut) return std::unexpected(offline("the connection was cut"));
  VM_TRY(end(Op::Download, false));
  return bytes.size();
}

// --- uploads -------------------------------------------------------------------------------------

// A known, unfinished or finished upload at the given location, with the content moved past what
// the service holds; none when the upload must start afresh.
Result<FakeRemote::Upload*> FakeRemote::resumed(remote::Resume& resume, remote::Reader& content,
                                                std::uint64_t size) {
  // Taken out of `resume`, so the caller's copy no longer names this location, whatever happens
  // next.
  const std::optional<std::string> location = std::exchange(resume.location, std::nullopt);
  if (!location) return nullptr;
  const auto found = uploads_.find(*location);
  // An upload that holds more than the file has now can't belong to it, so it isn't continued.
  if (found == uploads_.end() || found->second.received.size() > size) return nullptr;
  std::string skipped(found->second.received.size(), '\0');
  std::size_t have = 0;
  // The bytes are read only to be thrown away, and a read may give fewer than asked for.
  while (have < skipped.size()) {
    const auto read = content.read(std::span(skipped.data() + have, skipped.size() - have));
    if (!read) return std::unexpected(Error(Error::LocalFile, read.error()));
    if (*read == 0) return std::unexpected(refused("the file got shorter while it was being sent"));
    have += *read;
  }
  return &found->second;
}

// Keeps a new upload at an address of its own; an empty one is whole at once and becomes its file
// before the answer. A lost answer here is the creation's: the address never reaches the caller.
Result<FakeRemote::Upload*> FakeRemote::created(Upload fresh, std::uint64_t size, Op op,
                                                remote::Resume& resume) {
  fresh.location = "https://drive.invalid/uploads/" + next("up-");
  fresh.length = size;
  // The key is copied from `fresh` before the assignment empties it, and from here on only the
  // stored upload counts.
  Upload* upload = &(uploads_[fresh.location] = std::move(fresh));
  ++uploads_created_;
  // No chunk ever arrives for an empty file, so nothing else would complete it.
  if (size == 0) VM_TRY(finish(*upload));
  // A fresh upload passes end here and again in send_upload; a single planned loss is used up
  // here.
  VM_TRY(end(op, true));
  if (resume.on_location) VM_TRY(resume.on_location(upload->location));
  return upload;
}

Result<RemoteItem> FakeRemote::upload_new(const Destination& destination, std::string_view name,
                                          remote::Reader& content, std::uint64_t size,
                                          remote::Resume& resume) {
  VM_TRY(begin(Op::UploadNew));
  // A resumed upload skips the checks of place and name below and keeps those it was created with.
  // finish checks them again.
  Upload* upload = VM_TRY(resumed(resume, content, size));
  if (upload == nullptr) {
    const Place at = VM_TRY(place(destination));
    VM_TRY(name_free(std::string(name), at, ""));
    Upload fresh;
    fresh.name = std::string(name);
    fresh.parent = at.parent;
    fresh.company = at.company;
    upload = VM_TRY(created(std::move(fresh), size, Op::UploadNew, resume));
  }
  return send_upload(*upload, content, size, Op::UploadNew);
}

Result<RemoteItem> FakeRemote::upload_over(const ItemId& id, std::string_view expected_version,
                                           remote::Reader& content, std::uint64_t size,
                                           remote::Resume& resume) {
  VM_TRY(begin(Op::UploadOver));
  Upload* upload = VM_TRY(resumed(resume, content, size));
  if (upload == nullptr) {
    Node* node = visible_node(id);
    if (node == nullptr) return std::unexpected(Error(Error::NotFound));
    if (node->kind == Kind::Folder) return std::unexpected(refused("that is a folder"));
    if (access(*node) == Access::Viewer) return std::unexpected(Error(Error::ReadOnly));
    // Compared now so that a stale caller fails before sending anything, and once more in finish,
    // as the content may change while the bytes come in.
    if (node->version != expected_version) return std::unexpected(Error(Error::ChangedElsewhere));
    Upload fresh;
    fresh.node = id;
    fresh.expect = std::string(expected_version);
    upload = VM_TRY(created(std::move(fresh), size, Op::UploadOver, resume));
  }
  return send_upload(*upload, content, size, Op::UploadOver);
}

Result<RemoteItem> FakeRemote::send_upload(Upload& upload, remote::Reader& content,
                                           std::uint64_t size, Op op) {
  // The loop below doesn't run for a length of zero, so an empty upload that is no file yet is
  // completed here.
  if (upload.length == 0 && !upload.result) VM_TRY(finish(upload));
  // An upload that already has its result skips the loop, and only its item is answered again.
  while (!upload.result && upload.received.size() < upload.length) {
    std::uint64_t want = std::min(chunk_size_, size - upload.received.size());
    // A resumed upload keeps the length it was created with, so no more than that is taken even if
    // the file has grown since.
    want = std::min<std::uint64_t>(want, upload.length - upload.received.size());
    // The chunk before the cut is shortened to end exactly there. With a cut after 10 bytes and
    // chunks of 4, the service takes 4, 4 and 2, and the next round fails with 10 bytes kept for a
    // resume.
    if (cut_upload_ && *cut_upload_ <= upload.received.size()) {
      cut_upload_.reset();
      return std::unexpected(offline("the connection was cut"));
    }
    if (cut_upload_) want = std::min(want, *cut_upload_ - upload.received.size());
    std::string chunk(want, '\0');
    const auto read = content.read(std::span(chunk.data(), chunk.size()));
    if (!read) return std::unexpected(Error(Error::LocalFile, read.error()));
    if (*read == 0) return std::unexpected(refused("the file got shorter while it was being sent"));
    upload.received.append(chunk.data(), *read);
    // Counts only bytes that really came in, so a test can tell a resumed upload from one sent all
    // over again.
    bytes_received_ += *read;
    // Comes before the hook, which therefore finds the finished file after the last chunk.
    if (upload.received.size() == upload.length) VM_TRY(finish(upload));
    if (on_call) on_call(op, Phase::Acted);
  }
  // All bytes are in but an earlier finish failed, for example on a name taken meanwhile; a resume
  // of such an upload ends here.
  if (!upload.result) return std::unexpected(refused("the upload didn't become a file"));
  Node* node = visible_node(*upload.result);
  if (node == nullptr) return std::unexpected(Error(Error::NotFound));
  RemoteItem item = serve(*node);
  // Passes false because the chunks, or the creation, have already told the hook.
  VM_TRY(end(op, false));
  return item;
}

// The last byte is in: the upload becomes a new file or a new version.
Result<RemoteItem> FakeRemote::finish(Upload& upload) {
  // An upload made by upload_over names its item; one made by upload_new has none and goes on to
  // create a file.
  if (!upload.node.empty()) {
    Node* node = visible_node(upload.node);
    if (node == nullptr) return std::unexpected(Error(Error::NotFound));
    if (node->version != upload.expect) return std::unexpected(Error(Error::ChangedElsewhere));
    node->version = next("ver-");
    // Added beside the older versions, which stay available to download.
    node->versions[node->version] = upload.received;
    touch(*node);
    upload.result = upload.node;
    return served(*node);
  }
  const Place at{upload.parent, upload.company};
  // Checked again because another item may have taken the name, or the folder may have gone, since
  // the upload began.
  VM_TRY(name_free(upload.name, at, ""));
  if (at.parent && visible_node(*at.parent) == nullptr)
    return std::unexpected(Error(Error::NotFound));
  Node node;
  node.id = next("node-");
  node.parent = at.parent;
  node.name = upload.name;
  node.owner = me_;
  node.company = at.company;
  node.version = next("ver-");
  node.versions[node.version] = upload.received;
  Node& kept = insert(std::move(node));
  upload.result = kept.id;
  return served(kept);
}

// --- changes made elsewhere ----------------------------------------------------------------------

FakeRemote::Node& FakeRemote::node_or_die(const ItemId& id) {
  // A wrong id here is a mistake in the test and ends it. Trashed items are accepted, as
  // restore_item needs them; deleted ones are gone for good.
  Node* node = find_node(id);
  if (node == nullptr || node->deleted) base::fatal("an item of the fake drive: " + id);
  return *node;
}

FakeRemote::Place FakeRemote::place_of(const ItemId& parent, const Extra& extra,
                                       std::string& owner) {
  owner = extra.owner;
  if (parent == kRootMine || parent == kRootCompany || parent == kRootShared) {
    // What is put at the shared root must belong to someone else, or at_root would not list it
    // there. In a folder the owner of the folder is taken over.
    if (owner.empty()) owner = parent == kRootShared ? "user-2" : me_;
    return Place{std::nullopt, parent == kRootCompany};
  }
  const Node& folder = node_or_die(parent);
  if (owner.empty()) owner = folder.owner;
  return Place{parent, folder.company};
}

// Also lays the ground for add_file and add_document, which change the kind afterwards. None of
// the checks of create_folder apply, so a test can set up names and places that a call would
// refuse.
ItemId FakeRemote::add_folder(const ItemId& parent, const std::string& name, const Extra& extra) {
  Node node;
  const Place at = place_of(parent, extra, node.owner);
  node.id = extra.id.empty() ? next("node-") : extra.id;
  node.parent = at.parent;
  node.company = at.company;
  node.name = name;
  node.kind = Kind::Folder;
  if (extra.share) node.shares.insert_or_assign(me_, *extra.share);
  // Without a share the item would be out of the user's view.
  if (parent == kRootShared && !extra.share) node.shares.insert_or_assign(me_, Access::Viewer);
  return insert(std::move(node)).id;
}

ItemId FakeRemote::add_file(const ItemId& parent, const std::string& name,
                            const std::string& content, const Extra& extra) {
  const ItemId id = add_folder(parent, name, extra);
  // The item already has its place in the feed, and no hook or call runs in between, so nobody
  // sees it as a folder.
  Node& node = nodes_.at(id);
  node.kind = Kind::File;
  node.version = next("ver-");
  node.versions[node.version] = content;
  return id;
}

ItemId FakeRemote::add_document(const ItemId& parent, const std::string& name, Kind kind,
                                const Extra& extra) {
  const ItemId id = add_folder(parent, name, extra);
  nodes_.at(id).kind = kind;
  return id;
}

// Asks for no expected version. An upload_over that began before this fails with ChangedElsewhere
// when its last byte arrives.
std::string FakeRemote::replace_content(const ItemId& id, const std::string& content) {
  Node& node = node_or_die(id);
  node.version = next("ver-");
  node.versions[node.version] = content;
  touch(node);
  return node.version;
}

void FakeRemote::rename_item(const ItemId& id, const std::string& name) {
  Node& node = node_or_die(id);
  node.name = name;
  node.metadata_version = next("meta-");
  touch(node);
}

void FakeRemote::move_item(const ItemId& id, const ItemId& parent) {
  Node& node = node_or_die(id);
  // place_of also works out an owner, which is dropped: a moved item keeps the one it has.
  std::string ignored;
  const Place at = place_of(parent, {}, ignored);
  node.parent = at.parent;
  node.metadata_version = next("meta-");
  const bool company = at.company;
  touch_tree(node, [company](Node& item) { item.company = company; });
}

void FakeRemote::trash_item(const ItemId& id) {
  touch_tree(node_or_die(id), [](Node& item) { item.trashed = true; });
}
void FakeRemote::restore_item(const ItemId& id) {
  // Clears the mark on everything below as well, including items that were trashed on their own
  // before.
  touch_tree(node_or_die(id), [](Node& item) { item.trashed = false; });
}
void FakeRemote::delete_item(const ItemId& id) {
  // The items stay in nodes_ with their mark, so the feed can still report those that were served
  // as gone.
  touch_tree(node_or_die(id), [](Node& item) { item.deleted = true; });
}

void FakeRemote::share(const ItemId& id, std::optional<Access> access) {
  Node& node = node_or_die(id);
  if (access)
    node.shares.insert_or_assign(me_, *access);
  else
    node.shares.erase(me_);
  // As the service does, only the shared item itself comes up in the feed; what lies below it is
  // read by listing it.
  touch(node);
}

void FakeRemote::give_to(const ItemId& id, const std::string& owner) {
  // Copied, because the first step of the walk changes the owner it was read from. What other
  // people own inside the folder stays theirs, though it is stamped too.
  const std::string old_owner = node_or_die(id).owner;
  touch_tree(node_or_die(id), [&](Node& item) {
    if (item.owner == old_owner) item.owner = owner;
  });
}

// --- reading -------------------------------------------------------------------------------------

std::optional<RemoteItem> FakeRemote::item(const ItemId& id) const {
  // Unlike get, this counts no call, uses up no fault and doesn't mark the item as seen, so a test
  // can look without changing what the feed says later.
  const Node* node = find_node(id);
  if (node == nullptr || !visible(*node)) return std::nullopt;
  return served(*node);
}

std::optional<std::string> FakeRemote::content(const ItemId& id) const {
  const Node* node = find_node(id);
  if (node == nullptr || !visible(*node) || node->version.empty()) return std::nullopt;
  return node->versions.at(node->version);
}

// Finds the same items in the same order as list.
std::vector<RemoteItem> FakeRemote::children(const ItemId& parent) const {
  std::vector<const Node*> found;
  for (const auto& [id, node] : nodes_) {
    if (!visible(node)) continue;
    if (model::is_root(parent) ? at_root(node, parent) : node.parent == parent)
      found.push_back(&node);
  }
  std::sort(found.begin(), found.end(),
            [](const Node* a, const Node* b) { return a->order < b->order; });
  std::vector<RemoteItem> items;
  for (const Node* node : found) items.push_back(served(*node));
  return items;
}

std::optional<RemoteItem> FakeRemote::find(const ItemId& parent, std::string_view name) const {
  // The children are a temporary list that lives as long as the loop, so the match can be moved
  // out of it.
  for (RemoteItem& item : children(parent))
    if (item.name == name) return std::move(item);
  return std::nullopt;
}

bool FakeRemote::trashed(const ItemId& id) const {
  // Answers for items out of view too, as a trashed one always is.
  const Node* node = find_node(id);
  return node != nullptr && node->trashed;
}

// --- keeping the state ---------------------------------------------------------------------------

std::string FakeRemote::dump() const {
  using nlohmann::json;
  json nodes = json::array();
  for (const auto& [id, node] : nodes_) {
    // File content can be any bytes, while JSON strings must be UTF-8, hence the base64.
    json versions = json::object();
    for (const auto& [version, bytes] : node.versions)
      versions[version] = base::base64::encode(bytes);
    json shares = json::object();
    for (const auto& [user, level] : node.shares) shares[user] = std::string(level.word());
    nodes.push_back({{"id", id},
                     {"parent", node.parent ? json(*node.parent) : json()},
                     {"name", node.name},
                     {"kind", std::string(node.kind.word())},
                     {"owner", node.owner},
                     {"company", node.company},
                     {"version", node.version},
                     {"metadata_version", node.metadata_version},
                     {"versions", versions},
                     {"shares", shares},
                     {"trashed", node.trashed},
                     {"deleted", node.deleted},
                     {"seen", node.seen},
                     {"seq", node.seq},
                     {"order", node.order}});
  }
  json uploads = json::array();
  for (const auto& [location, upload] : uploads_)
    uploads.push_back({{"location", location},
                       {"length", upload.length},
                       {"received", base::base64::encode(upload.received)},
                       {"name", upload.name},
                       {"parent", upload.parent ? json(*upload.parent) : json()},
                       {"company", upload.company},
                       {"node", upload.node},
                       {"expect", upload.expect},
                       {"result", upload.result ? json(*upload.result) : json()}});
  json look_again = json::array();
  for (const auto& [at, id] : look_again_) look_again.push_back({at, id});
  // Planned faults and cuts, the call counts, the hook and the form of the hash are not kept; they
  // belong to a running test.
  return json{{"me", me_},
              {"nodes", nodes},
              {"uploads", uploads},
              {"look_again", look_again},
              {"resync", resync_},
              {"seq", seq_},
              {"expired_before", expired_before_},
              {"counter", counter_},
              {"chunk_size", chunk_size_}}
      .dump();
}

bool FakeRemote::load(std::string_view text) {
  using nlohmann::json;
  // With exceptions turned off, broken text gives a discarded value, which is no object and ends
  // in false.
  const json state = json::parse(text, nullptr, false);
  if (!state.is_object()) return false;
  const auto optional_id = [](const json& value) -> std::optional<ItemId> {
    return value.is_string() ? std::optional(value.get<ItemId>()) : std::nullopt;
  };
  // Entries are read into a second object first, so an exception over a value of the wrong type in
  // one of them leaves the present items and uploads as they were.
  FakeRemote loaded(state.value("me", me_));
  for (const json& entry : state.value("nodes", json::array())) {
    Node node;
    // The keys of an entry are read without a default, so a key added here must be written by dump
    // as well.
    node.id = entry["id"];
    node.parent = optional_id(entry["parent"]);
    node.name = entry["name"];
    // A word that names no kind becomes a file.
    node.kind = Kind::parse(entry["kind"].get<std::string>()).value_or(Kind::File);
    node.owner = entry["owner"];
    node.company = entry["company"];
    node.version = entry["version"];
    node.metadata_version = entry["metadata_version"];
    for (const auto& [version, bytes] : entry["versions"].items())
      node.versions[version] = base::base64::decode(bytes.get<std::string>()).value_or("");
    for (const auto& [user, level] : entry["shares"].items())
      node.shares.emplace(user, Access::parse(level.get<std::string>()));
    node.trashed = entry["trashed"];
    node.deleted = entry["deleted"];
    node.seen = entry["seen"];
    node.seq = entry["seq"];
    node.order = entry["order"];
    loaded.nodes_[node.id] = std::move(node);
  }
  for (const json& entry : state.value("uploads", json::array())) {
    Upload upload;
    upload.location = entry["location"];
    upload.length = entry["length"];
    upload.received = base::base64::decode(entry["received"].get<std::string>()).value_or("");
    upload.name = entry["name"];
    upload.parent = optional_id(entry["parent"]);
    upload.company = entry["company"];
    upload.node = entry["node"];
    upload.expect = entry["expect"];
    upload.result = optional_id(entry["result"]);
    loaded.uploads_[upload.location] = std::move(upload);
  }
  for (const json& entry : state.value("look_again", json::array()))
    loaded.look_again_.emplace_back(entry[0].get<std::uint64_t>(), entry[1].get<ItemId>());
  me_ = loaded.me_;
  nodes_ = std::move(loaded.nodes_);
  uploads_ = std::move(loaded.uploads_);
  look_again_ = std::move(loaded.look_again_);
  resync_ = state.value("resync", false);
  // Must come back together with the items: with a lower position, anchors given out before the
  // dump would lie ahead of the drive and be refused.
  seq_ = state.value("seq", std::uint64_t{0});
  expired_before_ = state.value("expired_before", std::uint64_t{0});
  // Continues the count, so that items added after loading are listed behind the loaded ones.
  counter_ = state.value("counter", std::uint64_t{0});
  chunk_size_ = state.value("chunk_size", chunk_size_);
  return true;
}

}  // namespace sync_core::fakes
