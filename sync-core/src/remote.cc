/*
 * Speaks to the server's JSON interface under "/api/v1" and turns each answer into items, pages or
 * a typed Error. A call builds its address and body, goes through send and exchange, and has the
 * body parsed strictly into plain records, which model:: then converts. A status outside 200 to
 * 299 becomes an Error by status_error, while a transport failure or an answer that cannot be
 * decoded becomes Offline. The session token is the state that changes between calls: it sits
 * behind a lock and is copied for each request. Downloads go piece by piece to a sink.
 */
#include "sync-core/src/remote.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utf8proc.h>

namespace sync_core::remote {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kTimeout{120};

// Parses one JSON value, refusing a key given twice in one object and anything after the value.
base::Result<json, std::string> parse_strict(std::string_view body) {
  // One set of keys for each object still open, the innermost last. So {"a":{"a":1}} passes,
  // because the two keys land in different sets, while {"a":1,"a":2} fails the second insert and
  // sets duplicate.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  const auto check = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == json::parse_event_t::key && !open_objects.empty()) {
      duplicate = duplicate || !open_objects.back().insert(parsed.get<std::string>()).second;
    }
    // Returning false would only drop this value from the result and let parsing go on, so a
    // repeated key is remembered in the flag and refused after the parse.
    return true;
  };
  // The last argument turns exceptions off: bad syntax or text after the value gives a discarded
  // value, which the next line tests.
  json value = json::parse(body.begin(), body.end(), check, false);
  if (value.is_discarded()) return std::unexpected(std::string("the answer is not one JSON value"));
  if (duplicate) return std::unexpected(std::string("the answer names a key twice"));
  return value;
}

// Reads the members of one JSON object, remembering the first failure.
class Members {
 public:
  // Keeps a reference to `value`, which must outlive this object. The getters return a harmless
  // default on failure and record the error, so a caller reads everything it needs and must check
  // `error` before using any of it.
  Members(const json& value, std::string what) : value_(value), what_(std::move(what)) {
    if (!value.is_object()) fail("is not an object");
  }

  std::string text(const char* key) {
    const json* member = find(key, true);
    if (member == nullptr) return {};
    if (!member->is_string()) return fail_key(key, "is not a string"), std::string();
    return member->get<std::string>();
  }
  // An absent member and an explicit null both mean none, without an error; any other type that is
  // not a string is a failure.
  std::optional<std::string> text_or_null(const char* key) {
    const json* member = find(key, false);
    if (member == nullptr || member->is_null()) return std::nullopt;
    if (!member->is_string()) return fail_key(key, "is not a string"), std::nullopt;
    return member->get<std::string>();
  }
  // Only an absent member gives 0; an explicit null is a failure, since null is not an integer.
  std::int64_t integer_or_zero(const char* key) {
    const json* member = find(key, false);
    if (member == nullptr) return 0;
    // The parser stores non-negative numbers as unsigned, so the upper bound needs its own test:
    // 9223372036854775807 passes, while 9223372036854775808 is refused instead of turning negative
    // in the conversion below.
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
  // The pointer leads into the parsed value and lasts only as long as that does. Null means a
  // failure has been recorded.
  const json* array(const char* key) {
    const json* member = find(key, true);
    if (member != nullptr && !member->is_array()) return fail_key(key, "is not an array"), nullptr;
    return member;
  }
  // Stops at the first entry that is not a string and returns those read so far; the recorded
  // error tells the caller to discard them.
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
  // Later failures are often consequences of the first, so only the first is kept.
  void fail(const std::string& why) {
    if (error.empty()) error = what_ + " " + why;
  }

  std::string error;

 private:
  // When the value is not an object, the constructor has already recorded that, so nothing is
  // added here.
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
  // Absent or null access leaves the node's default. An unknown word records a failure, and the
  // check at the end then drops the whole node.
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

// A null list gives no nodes, so callers check their Members error first. One bad entry fails the
// whole list rather than being left out.
base::Result<std::vector<NodeJson>, std::string> nodes_from(const json* list) {
  std::vector<NodeJson> nodes;
  if (list == nullptr) return nodes;
  for (const json& entry : *list) nodes.push_back(VM_TRY(node_from(entry)));
  return nodes;
}

// The members of a destination in a request body: root scopes carry "parent_id": null.
void put_destination(json& body, const Destination& destination) {
  if (std::holds_alternative<Destination::Mine>(destination.place)) {
    body["parent_id"] = nullptr;
    body["scope"] = "personal";
  } else if (std::holds_alternative<Destination::Company>(destination.place)) {
    body["parent_id"] = nullptr;
    body["scope"] = "shared";
  } else {
    // A folder is named by its id alone, without a "scope".
    body["parent_id"] = std::get<Destination::Folder>(destination.place).id;
  }
}

// A name goes out in a JSON body, which can only hold UTF-8 text; a local name in another
// encoding is refused here rather than sent altered.
Result<> json_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  for (std::size_t at = 0; at < name.size();) {
    utf8proc_int32_t code = 0;
    // Gives the byte length of one code point, or a negative number for an invalid sequence. "é"
    // as C3 A9 advances by 2; a lone E9, or a sequence cut off by the end of the name, is refused.
    // Without this check, dump() would throw on such a name.
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, utf8proc_ssize_t(name.size() - at), &code);
    if (length <= 0) return std::unexpected(Error(Error::Refused, "the name is not UTF-8 text"));
    at += std::size_t(length);
  }
  return {};
}

// The base as a URL that relative upload addresses resolve against; none when it does not parse.
std::optional<base::Url> parse_base(const std::string& base) {
  // The added slash makes the last path segment of the base count as a folder; without it,
  // resolving a relative address would replace that segment.
  auto url = base::Url::parse(base + "/");
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace

// The shared root is no place to put things, so it is refused as read-only. Any text that is not
// one of the three roots is taken as a folder id without further checks.
Result<Destination> Destination::from_shown(std::string_view shown) {
  if (shown == kRootMine) return Destination{Mine{}};
  if (shown == kRootCompany) return Destination{Company{}};
  if (shown == kRootShared) return std::unexpected(Error(Error::ReadOnly));
  return Destination{Folder{ItemId(shown)}};
}

// The default for readers that do not override it: they can be read through once only.
base::Result<void, std::string> Reader::seek(std::uint64_t) {
  return std::unexpected(std::string("this content cannot be read again"));
}

// Copies what fits and returns 0 at the end. The subtraction relies on position_ not passing the
// size, which seek keeps true by clamping.
base::Result<std::size_t, std::string> BytesReader::read(std::span<char> into) {
  const std::size_t count = std::min(into.size(), bytes_.size() - position_);
  std::memcpy(into.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

base::Result<void, std::string> BytesReader::seek(std::uint64_t position) {
  position_ = std::min<std::uint64_t>(position, bytes_.size());
  return {};
}

// May return fewer bytes than asked for, and 0 at the end of the file. A read interrupted by a
// signal is tried again.
base::Result<std::size_t, std::string> FdReader::read(std::span<char> into) {
  for (;;) {
    const ssize_t count = ::read(fd_, into.data(), into.size());
    if (count >= 0) return std::size_t(count);
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

// Moves the offset of the open file itself, so anything sharing it through a duplicated descriptor
// moves too. Descriptors without a position, such as pipes, give an error.
base::Result<void, std::string> FdReader::seek(std::uint64_t position) {
  if (::lseek(fd_, off_t(position), SEEK_SET) < 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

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
  // Must come before nodes_from, which would take the null of a missing "changed" for an empty
  // list. `changed` points into `value`, so `value` has to stay alive until the nodes are read.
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

// The texts come back in the order of `keys`, one for each; a single missing or mistyped key fails
// the whole reply.
base::Result<std::vector<std::string>, std::string> decode_strings(
    std::string_view body, std::initializer_list<const char*> keys) {
  const json value = VM_TRY(parse_strict(body));
  Members members(value, "the reply");
  std::vector<std::string> texts;
  for (const char* key : keys) texts.push_back(members.text(key));
  if (!members.error.empty()) return std::unexpected(std::move(members.error));
  return texts;
}

// The body is parsed leniently and only for its "message": if it is not JSON, the message stays
// empty and the status alone decides. For example, 422 becomes Refused with the server's message,
// while 503 becomes Offline with "the server answered 503".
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
      // A 409 covers two cases that only the wording of the message tells apart, so this match
      // depends on the server's exact text.
      if (message.find("changed elsewhere") != std::string::npos) return Error::ChangedElsewhere;
      return Error(Error::Refused, message);
    case 410: return Error::StartOver;
    // Timeouts and rate limits are 4xx too, but they leave the switch to become Offline like a
    // 5xx, not Refused.
    case 408:
    case 429: break;
    default:
      if (status >= 400 && status <= 499) return Error(Error::Refused, message);
  }
  return Error(Error::Offline, "the server answered " + std::to_string(status));
}

// Trailing slashes are removed because url() adds a path that begins with one.
Result<std::unique_ptr<Http>> Http::create(std::string_view base, std::string session,
                                           std::string user_agent, http::Tls tls) {
  while (base.ends_with('/')) base.remove_suffix(1);
  auto client = http::Client::create(std::move(user_agent), kTimeout, std::move(tls));
  if (!client) return std::unexpected(Error(Error::Offline, std::move(client).error()));
  return std::unique_ptr<Http>(new Http(std::string(base), std::move(session), std::move(*client)));
}

// base_url_ is parsed from the member base_, not from the moved-from parameter, so base_ must stay
// declared before base_url_ in the class.
Http::Http(std::string base, std::string session, http::Client client)
    : base_(std::move(base)),
      base_url_(parse_base(base_)),
      client_(std::move(client)),
      session_(std::move(session)) {}

// Takes effect with the next exchange; a request that has already copied its token goes out with
// the old one.
void Http::set_session(std::string session) {
  const std::lock_guard lock(session_lock_);
  session_ = std::move(session);
}

// `path` must begin with a slash and be encoded already, which is why callers pass ids through
// path_segment; the query is encoded here.
std::string Http::url(std::string_view path, const Pairs& query) const {
  std::string out = base_ + "/api/v1" + std::string(path);
  if (!query.empty()) out += "?" + base::form_encode(query);
  return out;
}

// Succeeds for any status the server answers; only a failed transfer is an error. The lock covers
// just the copy of the token, so a long transfer does not hold up set_session.
Result<http::Response> Http::exchange(http::Request request, const http::Stream* stream) {
  std::string token;
  {
    const std::lock_guard lock(session_lock_);
    token = session_;
  }
  request.headers.emplace_back("authorization", "Bearer " + token);
  auto answer = client_.send(request, stream);
  if (!answer) return std::unexpected(Error(Error::Offline, std::move(answer).error()));
  return std::move(*answer);
}

Result<http::Response> Http::send(http::Request request, const http::Stream* stream) {
  http::Response answer = VM_TRY(exchange(std::move(request), stream));
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(status_error(answer.status, answer.body));
  return answer;
}

Result<RemoteItem> Http::node(http::Request request) {
  const http::Response answer = VM_TRY(send(std::move(request)));
  auto decoded = decode_node(answer.body);
  // This follows a successful status, so a folder may already have been made, renamed or moved on
  // the server when Offline is returned here.
  if (!decoded) return std::unexpected(Error(Error::Offline, std::move(decoded).error()));
  return model::from_node(*decoded);
}

Result<RemoteItem> Http::create_folder(const Destination& destination, std::string_view name) {
  VM_TRY(json_name(name));
  json body = {{"name", name}};
  put_destination(body, destination);
  if (std::holds_alternative<Destination::Folder>(destination.place)) body.erase("scope");
  const std::string text = body.dump();
  return node({"POST", url("/nodes/folders"), {{"content-type", "application/json"}}, text});
}

Result<RemoteItem> Http::get(const ItemId& item) {
  return node({"GET", url("/nodes/" + base::path_segment(item))});
}

Result<FeedPage> Http::feed(const std::optional<std::string>& since, std::uint32_t limit) {
  Pairs query = {{"limit", std::to_string(limit)}};
  // Without `since`, the parameter is left out altogether rather than sent empty.
  if (since) query.emplace_back("since", *since);
  const http::Response answer = VM_TRY(send({"GET", url("/sync/changes", query)}));
  auto decoded = decode_feed(answer.body);
  if (!decoded) return std::unexpected(Error(Error::Offline, std::move(decoded).error()));
  return model::from_feed(*decoded);
}

// The three roots have no node of their own to ask for, so each gets its own address or scope; any
// other id is sent as "parent_id". One request is made, and one bad entry fails the whole listing.
Result<std::vector<RemoteItem>> Http::list(const ItemId& parent) {
  std::string address;
  if (parent == kRootShared) {
    address = url("/shared-with-me");
  } else if (parent == kRootMine) {
    address = url("/nodes", {{"scope", "personal"}});
  } else if (parent == kRootCompany) {
    address = url("/nodes", {{"scope", "shared"}});
  } else {
    address = url("/nodes", {{"parent_id", parent}});
  }
  const http::Response answer = VM_TRY(send({"GET", address}));
  auto decoded = decode_items(answer.body);
  if (!decoded) return std::unexpected(Error(Error::Offline, std::move(decoded).error()));
  std::vector<RemoteItem> items;
  items.reserve(decoded->size());
  for (const NodeJson& entry : *decoded) items.push_back(model::from_node(entry));
  return items;
}

Result<> Http::trash(const ItemId& item) {
  VM_TRY(send({"DELETE", url("/nodes/" + base::path_segment(item))}));
  return {};
}

Result<RemoteItem> Http::rename(const ItemId& item, std::string_view name) {
  VM_TRY(json_name(name));
  const std::string text = json{{"name", name}}.dump();
  return node({"PATCH", url("/nodes/" + base::path_segment(item)), {{"content-type", "application/json"}}, text});
}

Result<RemoteItem> Http::move_to(const ItemId& item, const Destination& destination) {
  json body = json::object();
  // For the personal root the body is {"parent_id":null,"scope":"personal"}; for a folder it holds
  // only the folder's id.
  put_destination(body, destination);
  const std::string text = body.dump();
  return node({"POST", url("/nodes/" + base::path_segment(item) + "/move"),
               {{"content-type", "application/json"}}, text});
}

Result<std::uint64_t> Http::download(const ItemId& item, const std::optional<std::string>& version,
                                     const std::optional<Range>& range, Sink& sink) {
  Pairs query;
  if (version) query.emplace_back("version", *version);
  http::Request request{"GET", url("/nodes/" + base::path_segment(item) + "/download", query)};
  // Both ends are inclusive in a range header: first 0 and second 99 ask for 100 bytes.
  if (range)
    request.headers.emplace_back(
        "range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second));
  std::uint64_t written = 0;
  long status = 0;
  const auto is_success = [](long code) { return code >= 200 && code <= 299; };
  // A server may ignore the range and answer 200 with everything; only 206 says that the part was
  // sent. Without a range this is false for any status.
  const auto whole_file = [&] { return range && is_success(status) && status != 206; };
  const http::Stream stream{
      .wanted = [&](long code) {
        // Kept for whole_file(), which `write` consults before each piece.
        status = code;
        return is_success(code);
      },
      .write = [&](std::string_view piece) -> base::Result<void, std::string> {
        // The whole file where a part was asked for never reaches the sink: the transfer stops.
        if (whole_file()) return std::unexpected(std::string("the whole file"));
        VM_TRY(sink.write(piece));
        // Counted only after the sink has taken the piece.
        written += piece.size();
        return {};
      }};
  auto answer = send(std::move(request), &stream);
  if (answer) status = answer->status;
  // Must come before the test of `answer`: when `write` stops the transfer, the failure arrives
  // here as a plain transport error and would be reported as Offline. It also catches an empty 200
  // answer, for which `write` has no piece to refuse.
  if (whole_file()) return std::unexpected(Error(Error::Refused, "the server sent the whole file"));
  if (!answer) return std::unexpected(std::move(answer).error());
  return written;
}

}  // namespace sync_core::remote
