// The fake service's routes: what each address of the service and of the control API does.
#include "testing/fake_service/server.h"

#include "base/base64.h"

namespace fake_service {

// The order of the tests matters. The exchange address lies under the Drive prefix but is called
// before a session exists, so it must be matched before the session check below. What no test
// claims falls through to the web app, then to 404.
Answer Server::route(const Request& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (path == "/oauth/authorize" && method == "GET") {
    Config config;
    {
      // The settings are copied so that the lock is free again while the page is made.
      std::lock_guard lock(config_mutex_);
      config = config_;
    }
    return accounts_.authorize(request, config);
  }
  if (path == "/oauth/token" && method == "POST") return accounts_.token(request);
  if (path == "/api/v1/desktop/engine-token" && method == "POST")
    return accounts_.engine_token(request);
  if (path == "/files/api/v1/auth/exchange" && method == "POST") return accounts_.exchange(request);
  const std::vector<std::string> segments = split_path(path);
  if (segments.size() >= 3 && segments[0] == "files" && segments[1] == "api" &&
      segments[2] == "v1") {
    // The session is checked before Drive looks at the rest of the path, so an unknown address
    // under this prefix also answers 401 without one.
    const std::optional<std::string> user = accounts_.user_of(request.bearer());
    if (!user) return Answer::error(401, "sign in again");
    // Drive sees only what follows the prefix: "/files/api/v1/nodes/7/move" arrives as "nodes",
    // "7", "move".
    Answer answer = drive_.handle(request, *user, {segments.begin() + 3, segments.end()});
    std::lock_guard lock(config_mutex_);
    for (auto& [name, value] : answer.headers)
      if (name == "location" && config_.absolute_locations) value = origin() + value;
    return answer;
  }
  std::string user;
  {
    std::lock_guard lock(config_mutex_);
    user = config_.sign_in_user;
  }
  if (auto page = web_app_.serve(request, user)) return *page;
  return Answer::error(404, "no such address");
}

namespace {

// Sent by controls with nothing to report. It is an object rather than an empty body because the
// harness parses each control answer as JSON.
const nlohmann::json kDone = nlohmann::json::object();

}  // namespace

// An empty body counts as {}, so controls can be called without one. Parsing is told not to throw;
// broken JSON comes back as a discarded value and is refused before any state changes. Methods
// other than GET are all treated alike.
Answer Server::control(const Request& request) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  nlohmann::json body = request.body.empty() ? nlohmann::json::object()
                                             : nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return Answer::error(400, "the body is not JSON");
  if (get && path == "/_fake/log") return Answer::json(200, log_.dump());
  if (get && path == "/_fake/ws/count") return Answer::json(200, sockets_.count());
  if (get) return Answer::error(404, "no such control");
  if (path == "/_fake/log/clear") {
    log_.clear();
  } else if (path == "/_fake/faults") {
    auto added = faults_.add(body);
    if (!added) return Answer::error(400, added.error());
  } else if (path == "/_fake/faults/clear") {
    faults_.clear();
  } else if (path == "/_fake/session") {
    return Answer::json(200, accounts_.mint(text_of(body, "user_id", "user-1")));
  } else if (path == "/_fake/sessions/expire") {
    accounts_.expire_sessions();
  } else if (path == "/_fake/tokens/revoke") {
    accounts_.revoke_tokens();
  } else if (path == "/_fake/tokens/rotate") {
    // A missing "rotate" reads as null, which differs from false, so an empty body turns rotation
    // on. Only a literal false turns it off.
    accounts_.rotate_refresh_tokens(member(body, "rotate") != false);
  } else if (path == "/_fake/nodes") {
    return drive_.add_node(body);
  } else if (path == "/_fake/nodes/generate") {
    return drive_.generate(body);
  } else if (path == "/_fake/nodes/update") {
    return drive_.update_node(body);
  } else if (path == "/_fake/feed/expire") {
    drive_.expire_anchors();
  } else if (path == "/_fake/ws/send") {
    // One call may carry all three members; they are acted on in this order, so a client gets the
    // text, then the bytes, then the close.
    if (member(body, "text").is_string())
      sockets_.send(false, member(body, "text").get<std::string>());
    if (member(body, "binary").is_string()) {
      const auto bytes = base::base64::decode(member(body, "binary").get<std::string>());
      if (!bytes) return Answer::error(400, "\"binary\" is not Base64");
      sockets_.send(true, *bytes);
    }
    // Only a JSON true matches; a missing member is null and leaves the sockets open.
    if (member(body, "close") == true) sockets_.close_all();
  } else if (path == "/_fake/ws/drop") {
    sockets_.drop_all();
  } else if (path == "/_fake/update") {
    return web_app_.offer_update(body);
  } else if (path == "/_fake/config") {
    // A partial update: keys that are missing, of another type or hold an unknown word leave their
    // setting as it was. The lock is held throughout, so a request never sees half of the changes.
    std::lock_guard lock(config_mutex_);
    if (member(body, "ping_seconds").is_number_integer()) {
      config_.ping_seconds = member(body, "ping_seconds").get<int>();
      sockets_.set_ping_seconds(config_.ping_seconds);
    }
    const std::string mode = text_of(body, "authorize");
    // The test comes first because `mode` is empty when the key is missing, and assigning then
    // would switch to the page.
    if (mode == "auto" || mode == "page") config_.authorize_auto = mode == "auto";
    config_.sign_in_user = text_of(body, "user_id", config_.sign_in_user);
    const std::string locations = text_of(body, "upload_location");
    if (locations == "absolute" || locations == "relative")
      config_.absolute_locations = locations == "absolute";
    const std::string hashes = text_of(body, "content_hash");
    if (hashes == "bare" || hashes == "sha256") drive_.give_bare_hashes(hashes == "bare");
  } else {
    return Answer::error(404, "no such control");
  }
  return Answer::json(200, kDone);
}

}  // namespace fake_service
