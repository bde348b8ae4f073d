/*
 * Answers the web app's GET requests from strings built in memory and holds one desktop update for
 * clients to fetch. WebApp::serve tries the pages first, which need no shared state, then takes
 * the mutex to look at the manifest and the artifacts; an address it doesn't know gives no answer
 * and is left to the caller. offer_update decodes a whole new offer before taking the same mutex
 * and then replaces both parts together, so a request sees either the old offer or the new one.
 * The user name and the request path go through escape before they reach a page.
 */
#include "testing/fake_service/web_app.h"

#include "base/base64.h"
#include "testing/fake_service/commands_page.h"

namespace fake_service {
namespace {

// Wraps a finished page; no-store makes the browser fetch it again on each visit instead of
// showing a kept copy.
Answer html(std::string body) {
  Answer answer;
  answer.headers.emplace_back("content-type", "text/html; charset=utf-8");
  answer.headers.emplace_back("cache-control", "no-store");
  answer.body = std::move(body);
  return answer;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: `a<b&c`
// becomes `a&lt;b&amp;c`. The result fits element text and double-quoted attributes.
std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Includes its own style tags, so pages insert it directly into the head. The last rule hides
// .browser-only elements when an element around them carries data-app="desktop", the same
// attribute the home page's script reads from the root element.
constexpr char kStyle[] = R"(<style>
  body { font: 15px/1.5 sans-serif; margin: 0; color: #1d2330; background: #f4f6fb; }
  header { background: #3450d8; color: white; padding: 14px 28px; display: flex; gap: 16px;
           align-items: baseline; }
  header h1 { margin: 0; font-size: 22px; }
  main { padding: 24px 28px; max-width: 760px; }
  section { background: white; border-radius: 10px; padding: 16px 20px; margin-bottom: 18px;
            box-shadow: 0 1px 3px rgba(0,0,0,.08); }
  h2 { font-size: 17px; margin: 0 0 8px; }
  button { font: inherit; background: #3450d8; color: white; border: 0; border-radius: 6px;
           padding: 6px 14px; cursor: pointer; }
  .quiet { color: #667; }
  [data-app="desktop"] .browser-only { display: none; }
</style>)";

// The home page. Everything Drive shows comes from the desktop application's page commands.
std::string home_page(const std::string& user) {
  // The leading std::string makes the + chain legal, as two literals can't be added. The script
  // refreshes once on load and then every 2000 ms, so the effect of the Connect button shows up at
  // the next poll. The title changes to "ready" after the first drive_status call, whether it
  // succeeds or fails, but stays "Velmora" where there is no desktop API, because refresh returns
  // early.
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title>") +
         kStyle + R"(</head><body>
<header><h1>Velmora</h1><span id="user">Signed in as )" +
         escape(user) + R"(</span></header>
<main>
<section><h2>Inbox</h2><p class="quiet">No new mail.</p>
<p id="where">Checking where this page runs…</p>
<p class="browser-only">Get the desktop app for Drive on your computer.</p>
<p><a id="commands-link" href="/framework">Try every framework command</a></p></section>
<section><h2>Drive</h2>
<p id="status" class="quiet">Asking the desktop app…</p>
<ul id="workspaces"></ul>
<p id="device" class="quiet"></p>
<button id="connect" type="button">Connect Drive</button>
<p id="problem" class="quiet"></p></section>
</main>
<script>
const api = window.__TESSEL__;
const desktop = document.documentElement.dataset.app === "desktop";
document.getElementById("where").textContent =
    desktop ? "This page runs in the Velmora desktop app." : "This page runs in a browser.";
const show = (id, text) => { document.getElementById(id).textContent = text; };
async function refresh() {
  if (!api || !api.invoke) { show("status", "Drive needs the desktop app."); return; }
  try {
    const drive = await api.invoke("drive_status", {});
    const list = document.getElementById("workspaces");
    list.replaceChildren(...(drive.connected || []).map((origin) => {
      const item = document.createElement("li");
      item.textContent = origin;
      return item;
    }));
    show("status", (drive.connected || []).length
        ? (drive.status || "Drive is connected.")
        : "No workspace is connected on this computer.");
    show("device", drive.device ? "This computer: " + drive.device : "");
    show("problem", drive.problem || "");
  } catch (error) {
    show("status", "Drive is not available: " + error);
  }
  document.title = "Velmora · ready";
}
document.getElementById("connect").addEventListener("click", async () => {
  try { await api.invoke("drive_connect", {}); } catch (error) { show("problem", String(error)); }
});
refresh();
setInterval(refresh, 2000);
</script></body></html>)";
}

// Escapes both arguments itself, so callers pass plain text; escaping beforehand would show
// entities to the reader.
std::string simple_page(const std::string& title, const std::string& text) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escape(title) + "</title>" +
         kStyle + "</head><body><header><h1>Velmora</h1></header><main><section><h2>" +
         escape(title) + "</h2><p>" + escape(text) + "</p></section></main></body></html>";
}

}  // namespace

std::optional<Answer> WebApp::serve(const Request& request, const std::string& user) const {
  if (request.method != "GET") return std::nullopt;
  const std::string& path = request.path;
  if (path == "/") return html(home_page(user));
  if (path == "/framework") return html(commands_page(kStyle));
  if (path.starts_with("/users/log-in/"))
    return html(simple_page("Sign in", "Sign in to Velmora."));
  // The title takes what follows the prefix and the text shows the full path: "/docs/42" gives
  // "Document 42" above "/docs/42".
  for (const char* kind : {"/docs/", "/sheets/", "/slides/"}) {
    if (path.starts_with(kind))
      return html(simple_page("Document " + path.substr(std::string(kind).size()), path));
  }
  // Held until return, so the manifest or artifact is copied into the answer before an offer on
  // another thread can replace it.
  std::lock_guard lock(mutex_);
  if (path == "/desktop/latest.json") {
    if (!manifest_) return Answer::empty(204);
    Answer answer = Answer::empty(200);
    answer.headers.emplace_back("content-type", "application/json");
    answer.body = *manifest_;
    return answer;
  }
  constexpr std::string_view kArtifacts = "/desktop/artifacts/";
  if (path.starts_with(kArtifacts)) {
    // The rest of the path is the key exactly as offer_update stored it:
    // "/desktop/artifacts/app.bin" looks up "app.bin".
    const auto found = artifacts_.find(path.substr(kArtifacts.size()));
    if (found == artifacts_.end()) return Answer::error(404, "no such artifact");
    Answer answer = Answer::empty(200);
    answer.headers.emplace_back("content-type", "application/octet-stream");
    answer.body = found->second;
    return answer;
  }
  return std::nullopt;
}

Answer WebApp::offer_update(const nlohmann::json& body) {
  std::map<std::string, std::string> artifacts;
  // Anything but an object counts as no artifacts, which leaves the new offer with an empty set.
  const nlohmann::json& given = member(body, "artifacts");
  if (given.is_object()) {
    for (const auto& [name, value] : given.items()) {
      auto bytes =
          value.is_string() ? base::base64::decode(value.get<std::string>()) : std::nullopt;
      // Returns before any member is touched, so one bad artifact rejects the whole offer and the
      // previous one stays in force.
      if (!bytes) return Answer::error(400, "artifact " + name + " is not Base64");
      artifacts[name] = std::move(*bytes);
    }
  }
  const nlohmann::json& manifest = member(body, "manifest");
  std::lock_guard lock(mutex_);
  // A string is served character for character, so a test can offer text that isn't valid JSON;
  // any other value is serialized. Null withdraws the manifest, and serve answers 204 again.
  if (manifest.is_null())
    manifest_.reset();
  else
    manifest_ = manifest.is_string() ? manifest.get<std::string>() : manifest.dump();
  // Replaces the whole map rather than merging, so artifacts of the earlier offer that are not
  // repeated now give 404.
  artifacts_ = std::move(artifacts);
  return Answer::json(200, nlohmann::json::object());
}

}  // namespace fake_service
