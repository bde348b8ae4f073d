// fake_service harness: starts the loopback fake Velmora service for a test and drives it.
//
// The program listens on 127.0.0.1 over TLS with a CA of its own (ca.pem in its folder). The
// workspace origin is https://localhost:PORT; the Drive service address is origin + "/files".
//
// Sign-in (origin +):
//   GET  /oauth/authorize          client_id=velmora-desktop, redirect_uri=velmora://oauth,
//                                  response_type=code, state, code_challenge (43 characters),
//                                  code_challenge_method=S256 → a page with the links #allow
//                                  (velmora://oauth?code=…&state=…) and #cancel
//                                  (…?error=access_denied&state=…); in "auto" mode a 302 to the
//                                  allow link. Anything else wrong → 400 page.
//   POST /oauth/token              form: authorization_code (code, redirect_uri, code_verifier
//                                  checked against the S256 challenge; a code is good for one
//                                  try) or refresh_token; client_id=velmora-desktop →
//                                  {"access_token", "refresh_token"}; a bad grant → 400
//                                  {"error"}. Refresh tokens are not rotated unless the control
//                                  below says so.
//   POST /api/v1/desktop/engine-token
//                                  bearer access token → {"token"}; else 401.
//   POST /files/api/v1/auth/exchange?as=bearer
//                                  bearer engine token (one use) → {"session", "user_id"};
//                                  no bearer → 401, an unknown token → 403.
//
// Drive file API (origin + "/files/api/v1"; every request needs
// "authorization: Bearer <session>", else 401; refusals are {"message": …}):
//   POST   /nodes/folders          {"name","parent_id"?,"scope"?} → 201 node
//   GET    /nodes?scope=personal|shared  root items;  GET /nodes?parent_id=ID  a folder's items
//   GET    /shared-with-me         items of other people's drives shared with the user directly
//   GET    /nodes/ID               node;  PATCH /nodes/ID {"name"} → node;  DELETE → 204 (trash)
//   POST   /nodes/ID/move          {"parent_id","scope"?} → node
//   GET    /nodes/ID/download      ?version=V, "range: bytes=A-B" → 206 with content-range
//   GET    /sync/changes           ?limit=N&since=ANCHOR → {"changed","gone","look_again",
//                                  "resync","anchor","more"}; an unknown anchor → 410; without
//                                  since, the current anchor and empty lists
//   POST   /uploads                tus 1.0.0 creation (query parent_id or scope; metadata
//                                  "filename", or "node" + "expect") → 201, location a path
//                                  (or absolute, see config); HEAD / PATCH on that location.
//                                  The upload's node id comes in "files-node-id" once the last
//                                  byte is in.
//   GET    /events/ws              the change socket: needs the bearer session and "origin" equal
//                                  to the workspace origin; sends {"kind":"change"} after every
//                                  change the user can see and {"kind":"ping"} every ping interval.
// Rules: a name is refused (400) when empty, "." or "..", holding "/" or NUL; a second item of the
// same name in one place → 409. Viewers get 403 on changes. A new version whose "expect" is not
// the current version → 409 "the file was changed elsewhere". Versions are "ver-N", content hashes
// "sha256:<hex>" (or bare hex, see config). Users see their own drive, the company drive ("shared"
// scope) and what is shared with them (and everything below it).
//
// Web app (origin +, GET): "/" the home page (the signed-in user, Drive through drive_status, a
// button calling drive_connect); "/users/log-in/…" a sign-in page; "/docs/…", "/sheets/…",
// "/slides/…" document pages; "/desktop/latest.json" the update manifest (204 until one is
// offered); "/desktop/artifacts/NAME" the update's files.
//
// Control API (no auth, JSON bodies, never logged, never faulted):
//   GET  /_fake/log            every request since the last clear: {"method", "path" (as sent,
//                              without query), "query", "headers" (lower-case names),
//                              "body_size", "body" (text when UTF-8 and under 64 KiB, else
//                              null), "status" (null: dropped)}
//   POST /_fake/log/clear
//   POST /_fake/faults         {"method": M or "*", "path": P or "prefix*", "times": N (1), and
//                              one of: "status" (+ "body" text or JSON, + "headers" {}),
//                              "drop": true, "drop_after_bytes": N (an upload keeps those
//                              bytes), "truncate_body": true, "delay_ms": N, "silent": true,
//                              "lose_answer": true (the service acts on the request, then cuts
//                              the connection without answering)}. Faults apply to the
//                              websocket handshake too.
//   POST /_fake/faults/clear
//   POST /_fake/session        {"user_id"?} → {"session", "user_id", "refresh_token",
//                              "access_token"}
//   POST /_fake/sessions/expire  every session → 401
//   POST /_fake/tokens/revoke  refresh and access tokens stop working too
//   POST /_fake/tokens/rotate  {"rotate"?: false}: each refresh grant from now on answers with a
//                              new refresh token, and the one it was given stops working (false:
//                              refresh tokens stay as they are again)
//   POST /_fake/nodes          any node fields; missing ones are filled (owner "user-1", scope
//                              "personal", …) unless "_raw": true (then every user gets the
//                              node exactly as given); "content" or
//                              "content_base64" give a first version; "shared_with"
//                              {user: access word}
//   POST /_fake/nodes/generate {"folders"?: F, "files"?: N, "parent_id"?, "owner_id"? ("user-1"),
//                              "content"? ("")}: F folders "folder 1"… each holding N files
//                              "file 1.txt"… (no folders: the N files themselves) in the folder
//                              or the owner's personal root, all sharing that content →
//                              {"folders", "files"}; names are not checked against what is there
//   POST /_fake/nodes/update   {"id", fields to replace (null removes), "content"?,
//                              "trashed"?, "shared_with"?}: a change made elsewhere
//   POST /_fake/feed/expire    every anchor handed out so far → 410
//   POST /_fake/ws/send        {"text"?, "binary"? (Base64), "close"?: true} to every open socket
//   POST /_fake/ws/drop        cuts every socket
//   GET  /_fake/ws/count       {"open", "connects"}
//   POST /_fake/update         {"manifest": object or text (null: 204 again), "artifacts":
//                              {NAME: Base64}}
//   POST /_fake/config         {"ping_seconds"?, "authorize"?: "auto" | "page", "user_id"? (who
//                              the authorize page signs in; "user-1" at start),
//                              "upload_location"?: "relative" (at start) | "absolute",
//                              "content_hash"?: "sha256" (at start: "sha256:<hex>") | "bare"
//                              (bare hex, for the versions stored from then on)}
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fake_service {

// The answer to one HTTPS request. `status` is 0 when no answer came; `error` then says why.
struct Reply {
  long status = 0;
  std::string error;
  std::map<std::string, std::string> headers;  // lower-case names; the last of repeated ones
  std::string body;
};

// One HTTPS request over libcurl that trusts only `ca_pem`, follows no redirect and gives up after
// `timeout_ms`. `headers` are sent as given ("name: value"). Blocks the calling thread.
Reply fetch(std::string_view method, const std::string& url, const std::string& ca_pem,
            const std::string& body = "", const std::map<std::string, std::string>& headers = {},
            long timeout_ms = 30000);

// A running fake service. Moving keeps one owner; the last owner stops the program and removes its
// folder.
class FakeService {
 public:
  // Makes a temporary folder, starts the program there on a free port and waits (up to 20 s) for
  // it to say which. Ends the calling thread through base::fatal when it does not.
  static FakeService start();

  FakeService(FakeService&& other) noexcept;
  FakeService& operator=(FakeService&& other) noexcept;
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService();

  int port() const { return port_; }
  std::string origin() const;  // "https://localhost:PORT"
  const std::string& ca_pem() const { return ca_pem_; }
  std::string ca_path() const { return dir_ + "/ca.pem"; }
  const std::string& dir() const { return dir_; }

  // A request to origin + `path_and_query`, trusting the service's CA.
  Reply request(std::string_view method, const std::string& path_and_query,
                const std::string& body = "",
                const std::map<std::string, std::string>& headers = {}) const;
  // A control call (see above). Ends the thread through base::fatal unless it is answered 2xx
  // with JSON.
  nlohmann::json control(std::string_view method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;
  nlohmann::json log() const { return control("GET", "/_fake/log"); }
  void clear_log() const { control("POST", "/_fake/log/clear"); }
  void fault(const nlohmann::json& fault) const { control("POST", "/_fake/faults", fault); }
  // Fresh credentials: {"session","user_id","refresh_token","access_token"}.
  nlohmann::json session(const std::string& user_id = "user-1") const;

 private:
  FakeService() = default;
  void stop();

  pid_t pid_ = -1;
  int input_ = -1;  // the write end of the program's standard input
  int port_ = 0;
  std::string dir_;
  std::string ca_pem_;
};

}  // namespace fake_service
