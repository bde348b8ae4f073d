// The plain records of the Drive library: items as the service describes them and feed pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sync_core {

// The text identifier of a Drive item, compared byte for byte. "root:mine", "root:company" and
// "root:shared" name the three roots; "local:<seq>" names an item made here (see queue.h).
using ItemId = std::string;

inline constexpr std::string_view kRootMine = "root:mine";
inline constexpr std::string_view kRootCompany = "root:company";
inline constexpr std::string_view kRootShared = "root:shared";

// The kind of an item. Its words ("folder", "file", "doc", "sheet", "slides") stand in the state
// database and in document link files. doc, sheet and slides exist on disk only as link files.
class Kind {
 public:
  enum Value : std::uint8_t { Folder, File, Doc, Sheet, Slides };
  constexpr Kind(Value value) : value_(value) {}  // NOLINT: used as the enumeration it wraps
  constexpr operator Value() const { return value_; }

  // Exactly one of the five words, case-sensitive; anything else gives none.
  static std::optional<Kind> parse(std::string_view word);
  std::string_view word() const;
  bool is_document() const { return value_ == Doc || value_ == Sheet || value_ == Slides; }

 private:
  Value value_;
};

// The signed-in user's access to an item.
class Access {
 public:
  enum Value : std::uint8_t { Viewer, Editor, Owner };
  constexpr Access(Value value) : value_(value) {}  // NOLINT: used as the enumeration it wraps
  constexpr operator Value() const { return value_; }

  // "editor" and "owner" exactly; every other word, "viewer" included, gives viewer.
  static Access parse(std::string_view word);
  std::string_view word() const;

 private:
  Value value_;
};

// One item as the service describes it.
struct RemoteItem {
  ItemId id;
  std::optional<ItemId> parent_id;  // the service's parent; none at a root
  std::string name;
  Kind kind = Kind::File;
  std::string owner;     // the owner's user id
  bool company = false;  // the item belongs to the company drive
  std::int64_t size = 0;
  std::optional<std::string> content_version;  // files only
  std::string metadata_version;                // empty when the service gave none
  std::optional<std::string> content_hash;
  Access access = Access::Viewer;

  bool operator==(const RemoteItem&) const = default;
};

// One page of the service's change feed; the lists keep the page's order and duplicates.
struct FeedPage {
  std::vector<RemoteItem> changed;
  std::vector<ItemId> gone;
  std::vector<ItemId> look_again;
  bool resync = false;
  std::string anchor;
  bool more = false;
};

// One node as the service's JSON gives it, decoded strictly by the service client. Optional
// members are absent or null on the wire; "size" is 0 when absent.
struct NodeJson {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::string name;
  std::string owner_id;
  std::string scope;
  std::int64_t size = 0;
  std::optional<std::string> mime;
  std::optional<std::string> current_version_id;
  std::optional<Access> access;  // the decoder refuses words other than the three
  std::optional<std::string> metadata_version;
  std::optional<std::string> content_hash;
};

// One page of the change feed as the service's JSON gives it.
struct FeedJson {
  std::vector<NodeJson> changed;
  std::vector<std::string> gone;
  std::vector<std::string> look_again;
  bool resync = false;
  std::string anchor;
  bool more = false;
};

namespace model {

// True when the id begins with "root:" (case-sensitive).
bool is_root(std::string_view id);

// False for "", "." and "..": ids that no item can have, since they would name another address
// in a URL path. Such ids from the service are bad data, never stored and never sent.
bool is_usable_id(std::string_view id);

RemoteItem from_node(const NodeJson& node);
FeedPage from_feed(const FeedJson& feed);

// Where an item from the service is shown: its root when it has no parent (company drive, the
// user's own, or shared), its parent when `parent_known`, else parked under "root:shared".
// `user_id` is empty when the user is not known, so that no root item counts as the user's own.
ItemId placement(const RemoteItem& item, std::string_view user_id, bool parent_known);

}  // namespace model

namespace store {

// One item as the state database knows it: `parent` is the id it is shown under (a root or a
// stored folder), while `parent_id` is the service's parent and may name an unknown folder.
struct Known : RemoteItem {
  ItemId parent;

  bool operator==(const Known&) const = default;
};

// What applying one feed page changed.
struct Applied {
  std::vector<Known> changed;      // rows written, in the order written
  std::vector<ItemId> gone;        // every row removed, whole subtrees
  std::vector<ItemId> look_again;  // without duplicates
  bool resync = false;
};

}  // namespace store
}  // namespace sync_core
