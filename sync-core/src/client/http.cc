#include "sync-core/src/client/http.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "sync-core/src/client/wire.h"

namespace sync_core::remote {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kTimeout{120};

// The members of a destination in a request body: root scopes carry "parent_id": null.
void put_destination(json& body, const Destination& destination) {
  if (std::holds_alternative<Destination::Mine>(destination.place)) {
    body["parent_id"] = nullptr;
    body["scope"] = "personal";
  } else if (std::holds_alternative<Destination::Company>(destination.place)) {
    body["parent_id"] = nullptr;
    body["scope"] = "shared";
  } else {
    body["parent_id"] = std::get<Destination::Folder>(destination.place).id;
  }
}

// Whether an answer is a 206 whose content range begins at `first`.
bool is_part_from(const http::Response& answer, std::uint64_t first) {
  if (answer.status != 206) return false;
  std::string_view range = answer.header("content-range").value_or("");
  if (!range.starts_with("bytes ")) return false;
  range.remove_prefix(6);
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(range.data(), range.data() + range.size(), start);
  return error == std::errc() && end != range.data() + range.size() && *end == '-' &&
         start == first;
}

// The refusal of an answer to a download of a range, when it is not that part; none for an answer
// that is no success (it is an error of its own) and for a download of the whole file.
std::optional<std::string> wrong_part(const http::Response& answer,
                                      const std::optional<Range>& range) {
  if (!range || !http::is_success(answer.status)) return std::nullopt;
  if (answer.status != 206) return "the server sent the whole file";
  if (!is_part_from(answer, range->first)) return "the server sent another part of the file";
  return std::nullopt;
}

// The base as a URL that relative upload addresses resolve against; none when it does not parse.
std::optional<base::Url> parse_base(const std::string& base) {
  auto url = base::Url::parse(base + "/");
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace

// A name goes out in a JSON body or in upload metadata, both of which the service reads as UTF-8
// text; a local name in another encoding is refused here rather than stored altered.
Result<> Http::text_name(std::string_view name) {
  if (!base::valid_utf8(name))
    return std::unexpected(Error(Error::Refused, "the name is not UTF-8 text"));
  return {};
}

// An id the service gave that cannot name an item in an address ("", ".", "..") is bad data: it
// is refused here and never sent.
Result<> Http::check_id(std::string_view id) {
  if (!model::is_usable_id(id))
    return std::unexpected(Error(Error::Refused, "the item id is not usable"));
  return {};
}

Result<> Http::check_destination(const Destination& destination) {
  const auto* folder = std::get_if<Destination::Folder>(&destination.place);
  return folder ? check_id(folder->id) : Result<>();
}

// The path of an item's address, after "/api/v1": "/nodes/" and the id as one path segment,
// then `rest`.
Result<std::string> Http::node_path(std::string_view id, std::string_view rest) {
  VM_TRY(check_id(id));
  return "/nodes/" + base::path_segment(id) + std::string(rest);
}

Result<std::unique_ptr<Http>> Http::create(std::string_view base, std::string session,
                                           std::string user_agent, http::Tls tls,
                                           http::AnswerLimits limits) {
  while (base.ends_with('/')) base.remove_suffix(1);
  auto client = http::Client::create(std::move(user_agent), kTimeout, std::move(tls), limits);
  if (!client) return std::unexpected(Error(Error::Offline, std::move(client).error()));
  return std::unique_ptr<Http>(new Http(std::string(base), std::move(session), std::move(*client)));
}

Http::Http(std::string base, std::string session, http::Client client)
    : base_(std::move(base)),
      base_url_(parse_base(base_)),
      client_(std::move(client)),
      session_(std::move(session)) {}

void Http::set_session(std::string session) {
  const std::lock_guard lock(session_lock_);
  session_ = std::move(session);
}

std::string Http::url(std::string_view path, const Pairs& query) const {
  std::string out = base_ + "/api/v1" + std::string(path);
  if (!query.empty()) out += "?" + base::form_encode(query);
  return out;
}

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
  if (!http::is_success(answer.status))
    return std::unexpected(status_error(answer.status, answer.body));
  return answer;
}

Result<RemoteItem> Http::node(http::Request request) {
  const http::Response answer = VM_TRY(send(std::move(request)));
  auto decoded = decode_node(answer.body);
  if (!decoded) return std::unexpected(Error(Error::Offline, std::move(decoded).error()));
  return model::from_node(*decoded);
}

Result<RemoteItem> Http::create_folder(const Destination& destination, std::string_view name) {
  VM_TRY(text_name(name));
  VM_TRY(check_destination(destination));
  json body = {{"name", name}};
  put_destination(body, destination);
  if (std::holds_alternative<Destination::Folder>(destination.place)) body.erase("scope");
  const std::string text = body.dump();
  return node({"POST", url("/nodes/folders"), {{"content-type", "application/json"}}, text});
}

Result<RemoteItem> Http::get(const ItemId& item) {
  return node({"GET", url(VM_TRY(node_path(item)))});
}

Result<FeedPage> Http::feed(const std::optional<std::string>& since, std::uint32_t limit) {
  Pairs query = {{"limit", std::to_string(limit)}};
  if (since) query.emplace_back("since", *since);
  const http::Response answer =
      VM_TRY(send({.method = "GET", .url = url("/sync/changes", query), .large_answer = true}));
  auto decoded = decode_feed(answer.body);
  if (!decoded) return std::unexpected(Error(Error::Offline, std::move(decoded).error()));
  return model::from_feed(*decoded);
}

Result<std::vector<RemoteItem>> Http::list(const ItemId& parent) {
  std::string address;
  if (parent == kRootShared) {
    address = url("/shared-with-me");
  } else if (parent == kRootMine) {
    address = url("/nodes", {{"scope", "personal"}});
  } else if (parent == kRootCompany) {
    address = url("/nodes", {{"scope", "shared"}});
  } else {
    VM_TRY(check_id(parent));
    address = url("/nodes", {{"parent_id", parent}});
  }
  const http::Response answer =
      VM_TRY(send({.method = "GET", .url = address, .large_answer = true}));
  auto decoded = decode_items(answer.body);
  if (!decoded) return std::unexpected(Error(Error::Offline, std::move(decoded).error()));
  std::vector<RemoteItem> items;
  items.reserve(decoded->size());
  for (const NodeJson& entry : *decoded) items.push_back(model::from_node(entry));
  return items;
}

Result<> Http::trash(const ItemId& item) {
  const std::string path = VM_TRY(node_path(item));
  VM_TRY(send({"DELETE", url(path)}));
  return {};
}

Result<RemoteItem> Http::rename(const ItemId& item, std::string_view name) {
  VM_TRY(text_name(name));
  const std::string text = json{{"name", name}}.dump();
  return node(
      {"PATCH", url(VM_TRY(node_path(item))), {{"content-type", "application/json"}}, text});
}

Result<RemoteItem> Http::move_to(const ItemId& item, const Destination& destination) {
  const std::string path = VM_TRY(node_path(item, "/move"));
  VM_TRY(check_destination(destination));
  json body = json::object();
  put_destination(body, destination);
  const std::string text = body.dump();
  return node({"POST", url(path), {{"content-type", "application/json"}}, text});
}

Result<std::uint64_t> Http::download(const ItemId& item, const std::optional<std::string>& version,
                                     const std::optional<Range>& range, Sink& sink) {
  Pairs query;
  if (version) query.emplace_back("version", *version);
  http::Request request{"GET", url(VM_TRY(node_path(item, "/download")), query)};
  if (range)
    request.headers.emplace_back(
        "range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second));
  std::uint64_t written = 0;
  std::optional<std::string> refused;
  const http::Stream stream{
      .wanted =
          [&](const http::Response& head) {
            refused = wrong_part(head, range);
            return http::is_success(head.status);
          },
      .write = [&](std::string_view piece) -> base::Result<void, std::string> {
        // Bytes other than the part asked for never reach the sink: the transfer stops.
        if (refused) return std::unexpected(*refused);
        VM_TRY(sink.write(piece));
        written += piece.size();
        return {};
      }};
  auto answer = send(std::move(request), &stream);
  if (answer && !refused) refused = wrong_part(*answer, range);
  if (refused) return std::unexpected(Error(Error::Refused, std::move(*refused)));
  if (!answer) return std::unexpected(std::move(answer).error());
  return written;
}

}  // namespace sync_core::remote
