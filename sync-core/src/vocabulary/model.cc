/*
 * Turns decoded service nodes into the library's own records and works out which folder or root an
 * item is shown under. A feed page is converted by passing each changed node through from_node,
 * while its other fields are copied as they are. Placement works on the converted record, and the
 * caller says whether the parent is known.
 */
#include "sync-core/src/vocabulary/model.h"

namespace sync_core {
namespace {

// Both tables are indexed by enumerator value, in parse as well as word, so their order must
// follow the enums: "sheet" at index 3 is Kind::Sheet.
constexpr std::string_view kKindWords[] = {"folder", "file", "doc", "sheet", "slides"};
constexpr std::string_view kAccessWords[] = {"viewer", "editor", "owner"};

// The kind rule: "folder" wins; otherwise the MIME type decides, and no MIME type means a file.
Kind kind_of(const NodeJson& node) {
  if (node.kind == "folder") return Kind::Folder;
  if (!node.mime) return Kind::File;
  // The whole string must match, so a type with a parameter such as "; charset=utf-8" ends as
  // File.
  if (*node.mime == "application/x-velmora-doc") return Kind::Doc;
  if (*node.mime == "application/x-velmora-sheet") return Kind::Sheet;
  if (*node.mime == "application/x-velmora-slides") return Kind::Slides;
  return Kind::File;
}

}  // namespace

std::optional<Kind> Kind::parse(std::string_view word) {
  for (std::size_t index = 0; index < std::size(kKindWords); ++index)
    if (kKindWords[index] == word) return Kind(static_cast<Value>(index));
  return std::nullopt;
}

std::string_view Kind::word() const { return kKindWords[value_]; }

Access Access::parse(std::string_view word) {
  if (word == "editor") return Editor;
  if (word == "owner") return Owner;
  return Viewer;
}

std::string_view Access::word() const { return kAccessWords[value_]; }

namespace model {

bool is_root(std::string_view id) { return id.starts_with("root:"); }

bool is_usable_id(std::string_view id) { return id != "" && id != "." && id != ".."; }

RemoteItem from_node(const NodeJson& node) {
  RemoteItem item;
  item.id = node.id;
  item.parent_id = node.parent_id;
  item.name = node.name;
  item.kind = kind_of(node);
  item.owner = node.owner_id;
  item.company = node.scope == "shared";
  item.size = node.size;
  // Needs item.kind to be set already. Folders and documents drop the node's version, so two such
  // records compare equal in on_delete.
  if (item.kind == Kind::File) item.content_version = node.current_version_id;
  item.metadata_version = node.metadata_version.value_or("");
  item.content_hash = node.content_hash;
  item.access = node.access.value_or(Access::Viewer);
  return item;
}

FeedPage from_feed(const FeedJson& feed) {
  FeedPage page;
  page.changed.reserve(feed.changed.size());
  for (const NodeJson& node : feed.changed) page.changed.push_back(from_node(node));
  page.gone = feed.gone;
  page.look_again = feed.look_again;
  page.resync = feed.resync;
  page.anchor = feed.anchor;
  page.more = feed.more;
  return page;
}

ItemId placement(const RemoteItem& item, std::string_view user_id, bool parent_known) {
  if (!item.parent_id) {
    if (item.company) return ItemId(kRootCompany);
    // Without the empty test, an item with an empty owner would match an unknown user and land
    // under "root:mine".
    if (!user_id.empty() && item.owner == user_id) return ItemId(kRootMine);
    return ItemId(kRootShared);
  }
  if (parent_known) return *item.parent_id;
  return ItemId(kRootShared);
}

}  // namespace model
}  // namespace sync_core
