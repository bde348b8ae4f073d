// FakeRemote: a whole Drive in memory behind remote::Remote, for the engine's tests. It plays the
// service for one signed-in user, can be changed "from another computer" between calls, can fail
// chosen calls, and can be written to text and read back so that its state outlives a process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync-core/src/client/remote.h"

namespace sync_core::fakes {

// The service's rules, as the real one has them:
// - The company drive ("root:company") is everyone's (editor access); "root:mine" holds the user's
//   own items; "root:shared" lists other people's items shared with the user directly. Below a
//   root, access is that of the nearest owned or shared item above (owner, or the share's word).
// - The user sees what they reach from a root: the company drive, what is shared with them, and
//   the top of their own drive, with everything below. An item the user owns in someone else's
//   folder leaves their view when that folder stops being shared with them, and comes back with
//   it; the feed reports only the folder.
// - Viewers get ReadOnly on every change. Names are refused when empty, ".", "..", longer than 255
//   bytes, holding "/" or NUL, or not UTF-8 ("that name can't be used"), and when an item of the
//   same name (byte for byte) stands in the same place ("an item with that name is already
//   there"), both as Refused.
// - A new version must be based on the current one, else ChangedElsewhere.
// - The change feed lists every item whose last change lies after the anchor, in the order of
//   those changes; items the user saw and can no longer see come as gone. Anchors are decimal
//   positions; an unknown or expired one is StartOver. Asked without an anchor, it answers the
//   current position with empty lists.
// - Uploads are resumable: each new upload is reported through Resume::on_location before any
//   content arrives; an unknown location starts a fresh upload. Content arrives in chunks.
class FakeRemote : public remote::Remote {
 public:
  // The operations of Remote, for faults and counts.
  enum class Op {
    UploadNew,
    UploadOver,
    CreateFolder,
    Get,
    Feed,
    List,
    Trash,
    Rename,
    MoveTo,
    Download
  };
  // Asked: the call arrived and the service has done nothing yet. Acted: the service changed its
  // state (for uploads, after each chunk kept) and has not answered yet.
  enum class Phase { Asked, Acted };

  // How an item is made elsewhere: its owner (the signed-in user when empty; "user-2" for items
  // made in "root:shared") and the signed-in user's share, if any.
  struct Extra {
    std::string owner;
    std::optional<Access> share;
    ItemId id;  // the item's id when not empty: bad data the service may send
  };

  explicit FakeRemote(std::string me = "user-1");

  const std::string& me() const { return me_; }

  // --- Remote ------------------------------------------------------------------------------------
  Result<RemoteItem> upload_new(const remote::Destination& destination, std::string_view name,
                                remote::Reader& content, std::uint64_t size,
                                remote::Resume& resume) override;
  Result<RemoteItem> upload_over(const ItemId& item, std::string_view expected_version,
                                 remote::Reader& content, std::uint64_t size,
                                 remote::Resume& resume) override;
  Result<RemoteItem> create_folder(const remote::Destination& destination,
                                   std::string_view name) override;
  Result<RemoteItem> get(const ItemId& item) override;
  Result<FeedPage> feed(const std::optional<std::string>& since, std::uint32_t limit) override;
  Result<std::vector<RemoteItem>> list(const ItemId& parent) override;
  Result<> trash(const ItemId& item) override;
  Result<RemoteItem> rename(const ItemId& item, std::string_view name) override;
  Result<RemoteItem> move_to(const ItemId& item, const remote::Destination& destination) override;
  Result<std::uint64_t> download(const ItemId& item, const std::optional<std::string>& version,
                                 const std::optional<remote::Range>& range,
                                 remote::Sink& sink) override;

  // Another computer's connection to this Drive, signed in as the same user: its calls are this
  // Drive's, faults and counts included. The Drive must outlive it.
  std::unique_ptr<remote::Remote> connection();

  // --- faults ------------------------------------------------------------------------------------
  // The next `times` calls of `op` fail with `error` before the service does anything.
  void fail_next(Op op, Error error, int times = 1);
  // The next `times` calls of `op` are carried out, but their answer is lost: Offline. For an
  // upload that is created, the answer lost is the creation's (the caller never hears its address);
  // for one resumed, the last one.
  void lose_answer_next(Op op, int times = 1);
  // The next upload stops with Offline once the service holds `bytes` bytes of it.
  void cut_upload_after(std::uint64_t bytes);
  // The next download stops with Offline after writing `bytes` bytes.
  void cut_download_after(std::uint64_t bytes);
  // The next download answers with `body` as a whole, complete answer, whatever was asked: a
  // service that sends a wrong body.
  void answer_download_with(std::string body);
  // Every unfinished upload is forgotten: their locations are unknown from now on.
  void forget_uploads();
  // Every anchor handed out so far is unknown from now on (StartOver).
  void expire_anchors();
  // The next feed page asks to look at `id` again / carries the resync flag.
  void ask_look_again(const ItemId& id);
  void flag_resync();
  // How the service gives content hashes: "sha256:<hex>" (at start), bare hex, or in a form the
  // engine cannot compute ("other:<hex>").
  enum class HashForm { Sha256, BareHex, Other };
  void give_hashes_as(HashForm form) { hash_form_ = form; }
  // Content arrives in chunks of this many bytes (8 MiB at start).
  void set_chunk_size(std::uint64_t bytes) { chunk_size_ = bytes; }
  // Called at each phase of each call; a crash test can end the process there.
  std::function<void(Op, Phase)> on_call;

  // --- changes made elsewhere (each is reported by the feed) -------------------------------------
  // `parent` is "root:mine", "root:company", "root:shared" or a folder's id. Ends the test
  // (base::fatal) on a parent that does not exist.
  ItemId add_folder(const ItemId& parent, const std::string& name, const Extra& extra = {});
  ItemId add_file(const ItemId& parent, const std::string& name, const std::string& content,
                  const Extra& extra = {});
  ItemId add_document(const ItemId& parent, const std::string& name, Kind kind,
                      const Extra& extra = {});
  // A new version; returns its id.
  std::string replace_content(const ItemId& id, const std::string& content);
  void rename_item(const ItemId& id, const std::string& name);
  // `parent` as for add_folder; "root:shared" is not a place to move to.
  void move_item(const ItemId& id, const ItemId& parent);
  void trash_item(const ItemId& id);    // with everything below it
  void restore_item(const ItemId& id);  // with everything below it
  void delete_item(const ItemId& id);   // for good, with everything below it
  // Shares the item with the signed-in user, or takes the share away (none). Only the item itself
  // comes up in the feed.
  void share(const ItemId& id, std::optional<Access> access);
  // Gives the item (and, below it, what it owns) to another user.
  void give_to(const ItemId& id, const std::string& owner);

  // --- reading the drive (no faults, no counts) --------------------------------------------------
  // The item as the signed-in user sees it now; none when not visible.
  std::optional<RemoteItem> item(const ItemId& id) const;
  // The current content of a visible file.
  std::optional<std::string> content(const ItemId& id) const;
  // The visible items directly in a root or folder, in creation order.
  std::vector<RemoteItem> children(const ItemId& parent) const;
  // The visible item of that name in a root or folder.
  std::optional<RemoteItem> find(const ItemId& parent, std::string_view name) const;
  bool trashed(const ItemId& id) const;
  // Calls of an operation so far, and content bytes the service received in uploads.
  int calls(Op op) const;
  std::uint64_t bytes_received() const { return bytes_received_; }
  // Uploads created so far (resumed ones are not counted again).
  int uploads_created() const { return uploads_created_; }

  // --- keeping the state -------------------------------------------------------------------------
  // The drive, its uploads, the feed position and the armed faults as text; `load` replaces the
  // whole state with one written by `dump` (the hook and the counts stay as they are).
  std::string dump() const;
  bool load(std::string_view text);

 private:
  struct Node {
    ItemId id;
    std::optional<ItemId> parent;
    std::string name;
    Kind kind = Kind::File;
    std::string owner;
    bool company = false;
    std::string version;  // current content version; empty for folders and documents
    std::string metadata_version;
    std::map<std::string, std::string> versions;  // version → content
    std::map<std::string, Access> shares;         // user → access
    bool trashed = false;
    bool deleted = false;  // gone for good: kept only so the feed can say so
    bool seen = false;     // the user has been served it
    std::uint64_t seq = 0;
    std::uint64_t order = 0;
  };
  struct Upload {
    std::string location;
    std::uint64_t length = 0;
    std::string received;
    std::string name;  // a new file: its name and place
    std::optional<ItemId> parent;
    bool company = false;
    ItemId node;  // a new version: the item and the version it is based on
    std::string expect;
    std::optional<ItemId> result;
  };
  struct Place {
    std::optional<ItemId> parent;
    bool company = false;
  };
  struct Fault {
    std::optional<Error> error;  // none: act, then lose the answer
    int times = 0;
  };

  Result<> begin(Op op);
  Result<> end(Op op, bool acted);
  Node* find_node(const ItemId& id);
  const Node* find_node(const ItemId& id) const;
  const Node* up(const Node& node) const;
  bool visible(const Node& node, bool count_trashed = false) const;
  Access access(const Node& node) const;
  bool at_root(const Node& node, const ItemId& root) const;
  Node* visible_node(const ItemId& id);
  RemoteItem served(const Node& node) const;
  RemoteItem serve(Node& node);
  void touch(Node& node);
  void touch_tree(Node& node, const std::function<void(Node&)>& change, int depth = 0);
  Result<Place> place(const remote::Destination& destination);
  Result<> name_free(const std::string& name, const Place& at, const ItemId& except) const;
  Node& insert(Node node);
  std::string next(const char* prefix) { return prefix + std::to_string(++counter_); }
  Place place_of(const ItemId& parent, const Extra& extra, std::string& owner);
  Node& node_or_die(const ItemId& id);
  Result<RemoteItem> send_upload(Upload& upload, remote::Reader& content, std::uint64_t size,
                                 Op op);
  Result<RemoteItem> finish(Upload& upload);
  Result<Upload*> resumed(remote::Resume& resume, remote::Reader& content, std::uint64_t size);
  Result<Upload*> created(Upload fresh, std::uint64_t size, Op op, remote::Resume& resume);

  std::string me_;
  std::map<ItemId, Node> nodes_;
  std::map<std::string, Upload> uploads_;                     // by location
  std::vector<std::pair<std::uint64_t, ItemId>> look_again_;  // feed position, id
  bool resync_ = false;
  std::uint64_t seq_ = 0;
  std::uint64_t expired_before_ = 0;
  std::uint64_t counter_ = 0;
  std::uint64_t chunk_size_ = 8 * 1024 * 1024;
  std::map<Op, std::vector<Fault>> faults_;
  std::optional<std::uint64_t> cut_upload_;
  std::optional<std::uint64_t> cut_download_;
  std::optional<std::string> download_body_;
  HashForm hash_form_ = HashForm::Sha256;
  std::map<Op, int> calls_;
  std::uint64_t bytes_received_ = 0;
  int uploads_created_ = 0;
};

}  // namespace sync_core::fakes
