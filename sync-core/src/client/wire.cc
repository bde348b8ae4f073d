#include "sync-core/src/client/wire.h"

#include <nlohmann/json.hpp>
#include <set>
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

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
  void fail_key(const char* key, const char* why) {
    fail("member \"" + std::string(key) + "\" " + why);
  }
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

// One member of a node as the parser gave it: its kind of value, and the text or number.
struct Scalar {
  enum Type { Absent, Null, Text, Signed, Unsigned, Other } type = Absent;
  std::string text;
  std::int64_t number = 0;
  std::uint64_t unsigned_number = 0;
};

// The members of a node, read one by one; a node's other members are passed over.
enum Field {
  kId,
  kParent,
  kKind,
  kName,
  kOwner,
  kScope,
  kSize,
  kMime,
  kVersion,
  kAccess,
  kMeta,
  kHash,
  kFields
};
constexpr std::string_view kFieldNames[kFields] = {"id",
                                                   "parent_id",
                                                   "kind",
                                                   "name",
                                                   "owner_id",
                                                   "scope",
                                                   "size",
                                                   "mime",
                                                   "current_version_id",
                                                   "access",
                                                   "metadata_version",
                                                   "content_hash"};

class NodeFields {
 public:
  // Starts a member; false when the node names it twice. The keys seen are kept ordered, so a
  // node of many keys costs a logarithmic lookup a key however its keys are chosen: comparing each
  // key with every earlier one made a node of 80,000 keys take a quarter of a minute.
  bool key(std::string_view name) {
    if (!seen_.emplace(name).second) return false;
    at_ = 0;
    while (at_ < kFields && name != kFieldNames[at_]) ++at_;
    return true;
  }
  Scalar* value() { return at_ < kFields ? &fields_[at_] : nullptr; }

  base::Result<NodeJson, std::string> take() {
    NodeJson node;
    node.id = text(kId, true);
    node.parent_id = text_or_null(kParent);
    node.kind = text(kKind, true);
    node.name = text(kName, true);
    node.owner_id = text(kOwner, true);
    node.scope = text(kScope, true);
    node.size = integer_or_zero(kSize);
    node.mime = text_or_null(kMime);
    node.current_version_id = text_or_null(kVersion);
    if (const auto access = text_or_null(kAccess)) {
      if (*access != "viewer" && *access != "editor" && *access != "owner")
        fail(kAccess, "is not viewer, editor or owner");
      node.access = Access::parse(*access);
    }
    node.metadata_version = text_or_null(kMeta);
    node.content_hash = text_or_null(kHash);
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return node;
  }

 private:
  std::string text(Field field, bool required) {
    Scalar& value = fields_[field];
    if (value.type == Scalar::Absent) {
      if (required) fail(field, "is missing");
      return {};
    }
    if (value.type != Scalar::Text) return fail(field, "is not a string"), std::string();
    return std::move(value.text);
  }
  std::optional<std::string> text_or_null(Field field) {
    const Scalar::Type type = fields_[field].type;
    if (type == Scalar::Absent || type == Scalar::Null) return std::nullopt;
    return text(field, false);
  }
  std::int64_t integer_or_zero(Field field) {
    const Scalar& value = fields_[field];
    if (value.type == Scalar::Absent) return 0;
    if (value.type == Scalar::Signed) return value.number;
    if (value.type == Scalar::Unsigned && value.unsigned_number <= std::uint64_t(INT64_MAX))
      return std::int64_t(value.unsigned_number);
    return fail(field, "is not a 64-bit integer"), 0;
  }
  void fail(Field field, const char* why) {
    if (error_.empty()) error_ = "a node member \"" + std::string(kFieldNames[field]) + "\" " + why;
  }

  Scalar fields_[kFields];
  std::set<std::string, std::less<>> seen_;
  int at_ = kFields;
  std::string error_;
};

// Reads an answer whose nodes (the answer itself, or the elements of one array member of its
// object) are decoded member by member as the parser meets them, without a JSON value per node;
// the rest of the answer is built by the strict builder. A listing of many nodes so costs a
// fraction of building it whole.
class NodeReader {
 public:
  // `array_key`: the member of the answer's object holding the nodes; empty: the answer is a node.
  explicit NodeReader(std::string_view array_key) : array_key_(array_key) {}

  bool null() {
    return scalar([](Scalar& value) { value.type = Scalar::Null; },
                  [](StrictBuilder& builder) { return builder.null(); });
  }
  bool boolean(bool flag) {
    return scalar([](Scalar& value) { value.type = Scalar::Other; },
                  [flag](StrictBuilder& builder) { return builder.boolean(flag); });
  }
  bool number_integer(json::number_integer_t number) {
    return scalar([number](Scalar& value) { value.type = Scalar::Signed, value.number = number; },
                  [number](StrictBuilder& builder) { return builder.number_integer(number); });
  }
  bool number_unsigned(json::number_unsigned_t number) {
    return scalar(
        [number](Scalar& value) { value.type = Scalar::Unsigned, value.unsigned_number = number; },
        [number](StrictBuilder& builder) { return builder.number_unsigned(number); });
  }
  bool number_float(json::number_float_t number, const json::string_t& text) {
    return scalar([](Scalar& value) { value.type = Scalar::Other; },
                  [&](StrictBuilder& builder) { return builder.number_float(number, text); });
  }
  bool string(json::string_t& text) {
    return scalar(
        [&text](Scalar& value) { value.type = Scalar::Text, value.text = std::move(text); },
        [&text](StrictBuilder& builder) { return builder.string(text); });
  }
  bool binary(json::binary_t& bytes) {
    return scalar([](Scalar& value) { value.type = Scalar::Other; },
                  [&bytes](StrictBuilder& builder) { return builder.binary(bytes); });
  }
  bool start_object(std::size_t size) { return open(true, size); }
  bool start_array(std::size_t size) { return open(false, size); }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }
  bool key(json::string_t& name) {
    const auto event = [&name](StrictBuilder& builder) { return builder.key(name); };
    if (skipped_ > 0) return forward(skip_, event);
    if (node_) return node_->key(name) || (duplicate = true, false);
    key_is_nodes_ = depth_ == 1 && name == array_key_;
    return forward(whole, event);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  StrictBuilder whole;  // the answer outside its nodes
  std::vector<NodeJson> nodes;
  std::string error;  // the first node that could not be decoded
  bool duplicate = false;

 private:
  bool forward(StrictBuilder& builder, auto&& event) {
    if (event(builder)) return true;
    duplicate = duplicate || builder.duplicate;
    return false;
  }
  // A value: a member of the node being read, part of a value it passes over, or of the rest.
  bool scalar(auto&& in_node, auto&& event) {
    if (skipped_ > 0) return forward(skip_, event);
    if (node_) {
      if (Scalar* value = node_->value()) in_node(*value);
      return true;
    }
    if (in_nodes_array()) return error = "a node is not an object", false;
    return forward(whole, event);
  }
  bool in_nodes_array() const { return nodes_array_ && depth_ == 2; }
  bool open(bool object, std::size_t size) {
    const bool element = in_nodes_array();
    const bool top = depth_++ == 0;
    const auto event = [object, size](StrictBuilder& builder) {
      return object ? builder.start_object(size) : builder.start_array(size);
    };
    if (skipped_ > 0 || node_) {
      // A member of the node holding an object or an array: checked for keys given twice, then
      // dropped.
      if (skipped_++ == 0) {
        if (Scalar* value = node_->value()) value->type = Scalar::Other;
        skip_ = StrictBuilder();
      }
      return forward(skip_, event);
    }
    if (object && (array_key_.empty() ? top : element)) return node_.emplace(), true;
    if (element) return error = "a node is not an object", false;
    if (!object && key_is_nodes_ && depth_ == 2) nodes_array_ = true;
    return forward(whole, event);
  }
  bool close(bool object) {
    --depth_;
    const auto event = [object](StrictBuilder& builder) {
      return object ? builder.end_object() : builder.end_array();
    };
    if (skipped_ > 0) {
      --skipped_;
      return forward(skip_, event);
    }
    if (node_) {
      auto node = node_->take();
      node_.reset();
      if (!node) return error = std::move(node).error(), false;
      nodes.push_back(std::move(*node));
      return true;
    }
    if (!object && nodes_array_ && depth_ == 1) nodes_array_ = false;
    return forward(whole, event);
  }

  std::string_view array_key_;
  int depth_ = 0;                   // containers open in the whole answer
  bool key_is_nodes_ = false;       // the last key of the answer's object names the nodes' array
  bool nodes_array_ = false;        // that array is open
  std::optional<NodeFields> node_;  // the node being read
  int skipped_ = 0;                 // containers open in a member of the node
  StrictBuilder skip_;
};

// Parses an answer with `reader`, refusing a key given twice in one object and anything after the
// value; a node that cannot be decoded is the answer's error.
base::Result<json, std::string> parse_nodes(std::string_view body, NodeReader& reader) {
  const bool parsed = json::sax_parse(body.begin(), body.end(), &reader);
  if (reader.duplicate) return std::unexpected(std::string("the answer names a key twice"));
  if (!reader.error.empty()) return std::unexpected(std::move(reader.error));
  if (!parsed) return std::unexpected(std::string("the answer is not one JSON value"));
  return std::move(reader.whole.built);
}
}  // namespace

base::Result<NodeJson, std::string> decode_node(std::string_view body) {
  NodeReader reader("");
  VM_TRY(parse_nodes(body, reader));
  if (reader.nodes.empty()) return std::unexpected(std::string("a node is not an object"));
  return std::move(reader.nodes.front());
}

base::Result<FeedJson, std::string> decode_feed(std::string_view body) {
  NodeReader reader("changed");
  const json value = VM_TRY(parse_nodes(body, reader));
  Members members(value, "a feed page");
  FeedJson feed;
  members.array("changed");
  feed.gone = members.texts("gone");
  feed.look_again = members.texts("look_again");
  feed.resync = members.flag("resync");
  feed.anchor = members.text("anchor");
  feed.more = members.flag("more");
  if (!members.error.empty()) return std::unexpected(std::move(members.error));
  feed.changed = std::move(reader.nodes);
  return feed;
}

base::Result<std::vector<NodeJson>, std::string> decode_items(std::string_view body) {
  NodeReader reader("items");
  const json value = VM_TRY(parse_nodes(body, reader));
  Members members(value, "a listing");
  members.array("items");
  if (!members.error.empty()) return std::unexpected(std::move(members.error));
  return std::move(reader.nodes);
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
