// main_window: the application's one window "main" showing the service's web app, the page script
// that runs in every page it loads, the navigation and new-window policy, and is_ours, the test of
// whether an address belongs to the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "platform/core/app.h"
#include "src/drive/kit.h"

namespace velmora {

inline constexpr std::string_view kMainWindow = "main";

// The web app address of this application, as managed state (app.state<WebApp>()).
struct WebApp {
  std::string url;
};

// The web app address of `app`: its WebApp state, else the one this program was built with.
std::string web_app_url(const platform::AppHandle& app);

// True when `url` belongs to the service of `web_app_url`: https (or http when the service's
// domain is "localhost") on the domain made of the last two labels of the web app's host, or on a
// host under it. The port plays no part. False for every address when `web_app_url` does not
// parse or has no host. Pure; any thread.
bool is_ours(const base::Url& url, std::string_view web_app_url);
// The same for the web app address of this build (VELMORA_URL).
bool is_ours(const base::Url& url);

// The script added to the top frame of every page of the main window: marks the page as running in
// the desktop application (data-app="desktop" on the root element), and sends links and
// window.open calls that leave the service, and links with target "_blank", to the system's
// default handler through the link opener's page command. Links of the application's own scheme
// ("velmora:", the sign-in answer among them) are left to navigate, for the navigation hook.
const std::string& page_script();

// Whether the program was started hidden: "--hidden" is one of `args`, the program path included,
// compared whole and with letter case.
bool hidden_start(const std::vector<std::string>& args);

// The main window's attributes and hooks, for the web app at `web_app`. The navigation hook hands
// a Drive sign-in answer to Drive and refuses it, and allows every other navigation; the
// new-window hook hands mailto, tel, http and https addresses to the link opener (app.state<
// platform::Opener>()) and never opens a window. The hooks keep copies of `app` and `drive`.
platform::WindowConfig main_window_config(const platform::AppHandle& app, const DriveKit& drive,
                                          const base::Url& web_app,
                                          std::optional<platform::Image> icon);

}  // namespace velmora
