#include "sync-core/src/client/wire.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace sync_core::remote {
namespace {

using nlohmann::json;


// Builds one JSON value from the parser's events and stops at a key given twice in one object.
// Each open object is its own record of the keys seen so far, so the check costs one lookup per
// key and the whole parse stays linear in the size of the answer.
class StrictBuilder {
 public:
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(value); }
  bool string(json::string_t& value) { return put(std::move(value)); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    json& object = *open_.back();
    if (object.contains(name)) return duplicate = true, false;
    member_ = &object[std::move(name)];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json built;
  bool duplicate = false;

 private:
  // Places a value where the parser is: the whole value, the member named by the last key, or
  // the next element of the innermost open array.
  json& place(json&& element) {
    if (open_.empty()) return built = std::move(element);
    json& container = *open_.back();
    if (container.is_object()) return *member_ = std::move(element);
    container.push_back(std::move(element));
    return container.back();
  }
  bool put(json&& element) {
    place(std::move(element));
    return true;
  }
  bool open(json&& container) {
    open_.push_back(&place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<json*> open_;  // the open objects and arrays, innermost last
  json* member_ = nullptr;   // the member of the innermost object that the next value fills
};

// Parses one JSON value, refusing a key given twice in one object and anything after the value.
base::Result<json, std::string> parse_strict(std::string_view body) {
  StrictBuilder builder;
  const bool parsed = json::sax_parse(body.begin(), body.end(), &builder);
  if (builder.duplicate) return std::unexpected(std::string("the answer names a key twice"));
  if (!parsed) return std::unexpected(std::string("the answer is not one JSON value"));
  return std::move(builder.built);
}

// Reads the members of one JSON object, remembering the first failure.
class Members {
 public:
  Members(const json& value, std::string what) : value_(value), what_(std::move(what)) {
    if (!value.is_object()) fail("is not an object");
  }

  std::string text(const char* key) {
    const json* member = find(key, true);
    if (member == nullptr) return {};
    if (!member->is_string()) return fail_key(key, "is not a string"), std::string();
    return member->get<std::string>();
  }
  std::optional<std::string> text_or_null(const char* key) {
    const json* member = find(key, false);
    if (member == nullptr || member->is_null()) return std::nullopt;
    if (!member->is_string()) return fail_key(key, "is not a string"), std::nullopt;
    return member->get<std::string>();
  }
  std::int64_t integer_or_zero(const char* key) {
    const json* member = find(key, false);
    if (member == nullptr) return 0;
    if (!member->is_number_integer() || (member->is_number_unsigned() &&
                                         member->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
      return fail_key(key, "is not a 64-bit integer"), 0;
    return member->get<std::int64_t>();
  }
  bool flag(const char* key) {
    const json* member = find(key, true);
    if (member == nullptr) return false;
    if (!member->is_boolean()) return fail_key(key, "is not a boolean"), false;
    return member->get<bool>();
  }
  const json* array(const char* key) {
    const json* member = find(key, true);
    if (member != nullptr && !member->is_array()) return fail_key(key, "is not an array"), nullptr;
    return member;
  }
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    const json* list = array(key);
    if (list == nullptr) return out;
    for (const json& entry : *list) {
      if (!entry.is_string()) return fail_key(key, "holds a value that is not a string"), out;
      out.push_back(entry.get<std::string>());
    }
    return out;
  }
  void fail_key(const char* key, const char* why) { fail("member \"" + std::string(key) + "\" " + why); }
  void fail(const std::string& why) {
    if (error.empty()) error = what_ + " " + why;
  }

  std::string error;

 private:
  const json* find(const char* key, bool required) {
    if (!value_.is_object()) return nullptr;
    const auto at = value_.find(key);
    if (at == value_.end()) {
      if (required) fail_key(key, "is missing");
      return nullptr;
    }
    return &*at;
  }

  const json& value_;
  std::string what_;
};

base::Result<NodeJson, std::string> node_from(const json& value) {
  Members members(value, "a node");
  NodeJson node;
  node.id = members.text("id");
  node.parent_id = members.text_or_null("parent_id");
  node.kind = members.text("kind");
  node.name = members.text("name");
  node.owner_id = members.text("owner_id");
  node.scope = members.text("scope");
  node.size = members.integer_or_zero("size");
  node.mime = members.text_or_null("mime");
  node.current_version_id = members.text_or_null("current_version_id");
  if (const auto access = members.text_or_null("access")) {
    if (*access != "viewer" && *access != "editor" && *access != "owner")
      members.fail_key("access", "is not viewer, editor or owner");
    node.access = Access::parse(*access);
  }
  node.metadata_version = members.text_or_null("metadata_version");
  node.content_hash = members.text_or_null("content_hash");
  if (!members.error.empty()) return std::unexpected(std::move(members.error));
  return node;
}

base::Result<std::vector<NodeJson>, std::string> nodes_from(const json* list) {
  std::vector<NodeJson> nodes;
  if (list == nullptr) return nodes;
  for (const json& entry : *list) nodes.push_back(VM_TRY(node_from(entry)));
  return nodes;
}
}  // namespace

base::Result<NodeJson, std::string> decode_node(std::string_view body) {
  return node_from(VM_TRY(parse_strict(body)));
}

base::Result<FeedJson, std::string> decode_feed(std::string_view body) {
  const json value = VM_TRY(parse_strict(body));
  Members members(value, "a feed page");
  FeedJson feed;
  const json* changed = members.array("changed");
  feed.gone = members.texts("gone");
  feed.look_again = members.texts("look_again");
  feed.resync = members.flag("resync");
  feed.anchor = members.text("anchor");
  feed.more = members.flag("more");
  if (!members.error.empty()) return std::unexpected(std::move(members.error));
  feed.changed = VM_TRY(nodes_from(changed));
  return feed;
}

base::Result<std::vector<NodeJson>, std::string> decode_items(std::string_view body) {
  const json value = VM_TRY(parse_strict(body));
  Members members(value, "a listing");
  const json* items = members.array("items");
  if (!members.error.empty()) return std::unexpected(std::move(members.error));
  return nodes_from(items);
}

base::Result<std::vector<std::string>, std::string> decode_strings(
    std::string_view body, std::initializer_list<const char*> keys) {
  const json value = VM_TRY(parse_strict(body));
  Members members(value, "the reply");
  std::vector<std::string> texts;
  for (const char* key : keys) texts.push_back(members.text(key));
  if (!members.error.empty()) return std::unexpected(std::move(members.error));
  return texts;
}

Error status_error(long status, std::string_view body) {
  std::string message;
  if (status >= 400 && status <= 499) {
    const json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_object()) {
      const auto at = value.find("message");
      if (at != value.end() && at->is_string()) message = at->get<std::string>();
    }
  }
  switch (status) {
    case 401: return Error::SignedOut;
    case 403: return Error::ReadOnly;
    case 404: return Error::NotFound;
    case 409:
      if (message.find("changed elsewhere") != std::string::npos) return Error::ChangedElsewhere;
      return Error(Error::Refused, message);
    case 410: return Error::StartOver;
    case 408:
    case 429: break;
    default:
      if (status >= 400 && status <= 499) return Error(Error::Refused, message);
  }
  return Error(Error::Offline, "the server answered " + std::to_string(status));
}

}  // namespace sync_core::remote
