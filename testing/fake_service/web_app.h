// web_app: the pages of the fake service's web app — the home page at "/" (who is signed in, the
// Drive workspaces from drive_status, a button calling drive_connect and a link to the page of
// framework commands at "/framework", see commands_page.h), the sign-in pages under
// "/users/log-in/" and document pages under "/docs/", "/sheets/" and "/slides/" — and the desktop
// update: the manifest at "/desktop/latest.json" (204 until a test offers one) and its artifacts.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/fake_service/http.h"

namespace fake_service {

class WebApp {
 public:
  // The answer to a GET of the web app or the update; none for any other address.
  std::optional<Answer> serve(const Request& request, const std::string& user) const;

  // POST /_fake/update: {"manifest": object or text (none: 204 again), "artifacts":
  // {"<name>": Base64 bytes}}; artifacts are served at /desktop/artifacts/<name>.
  Answer offer_update(const nlohmann::json& body);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> manifest_;           // guarded by mutex_
  std::map<std::string, std::string> artifacts_;  // guarded by mutex_
};

}  // namespace fake_service
