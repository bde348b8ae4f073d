#include "sync-core/src/client/http.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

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

// A name goes out in a JSON body, which can only hold UTF-8 text; a local name in another
// encoding is refused here rather than sent altered.
Result<> json_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  for (std::size_t at = 0; at < name.size();) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + at, utf8proc_ssize_t(name.size() - at), &code);
    if (length <= 0) return std::unexpected(Error(Error::Refused, "the name is not UTF-8 text"));
    at += std::size_t(length);
  }
  return {};
}

// The base as a URL that relative upload addresses resolve against; none when it does not parse.
std::optional<base::Url> parse_base(const std::string& base) {
  auto url = base::Url::parse(base + "/");
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace

Result<std::unique_ptr<Http>> Http::create(std::string_view base, std::string session,
                                           std::string user_agent, http::Tls tls) {
  while (base.ends_with('/')) base.remove_suffix(1);
  auto client = http::Client::create(std::move(user_agent), kTimeout, std::move(tls));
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
  if (answer.status < 200 || answer.status > 299)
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
  if (since) query.emplace_back("since", *since);
  const http::Response answer = VM_TRY(send({"GET", url("/sync/changes", query)}));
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
  if (range)
    request.headers.emplace_back(
        "range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second));
  std::uint64_t written = 0;
  long status = 0;
  const auto is_success = [](long code) { return code >= 200 && code <= 299; };
  const auto whole_file = [&] { return range && is_success(status) && status != 206; };
  const http::Stream stream{
      .wanted = [&](long code) {
        status = code;
        return is_success(code);
      },
      .write = [&](std::string_view piece) -> base::Result<void, std::string> {
        // The whole file where a part was asked for never reaches the sink: the transfer stops.
        if (whole_file()) return std::unexpected(std::string("the whole file"));
        VM_TRY(sink.write(piece));
        written += piece.size();
        return {};
      }};
  auto answer = send(std::move(request), &stream);
  if (answer) status = answer->status;
  if (whole_file()) return std::unexpected(Error(Error::Refused, "the server sent the whole file"));
  if (!answer) return std::unexpected(std::move(answer).error());
  return written;
}

}  // namespace sync_core::remote
