/*
 * Puts together the main window's configuration, with the page script, two substitute pages and
 * two hooks inside it, and decides whether an address belongs to the service. An address in a page
 * meets the script first: a click or window.open that leaves the page's own domain goes to the
 * link opener from there. What still navigates reaches on_navigation, where a Drive sign-in answer
 * is taken out; what still asks for a window reaches on_new_window, which passes it to the system
 * or drops it. Neither hook calls is_ours, which judges an address against the web app's, while
 * the script judges against the page it runs in.
 */
#include "src/main_window.h"

#include <algorithm>
#include <cstdio>

#include "config/build_settings.h"
#include "platform/services/opener.h"

namespace velmora {
namespace {

// The last two labels of `host` joined with "." (a host of one label whole).
std::string base_domain(std::string_view host) {
  // For "mail.velmora.example" the last dot is at 12 and the one before it at 4, so the result
  // starts at 5: "velmora.example". baseDomain in the page script applies the same two-label rule
  // to the page's host, so a change here needs its match there.
  const std::size_t last = host.rfind('.');
  // A dot at position 0 has to stop here too: last - 1 would wrap round to the largest index, and
  // the second search would cover the whole host again.
  if (last == std::string_view::npos || last == 0) return std::string(host);
  const std::size_t before = host.rfind('.', last - 1);
  return std::string(before == std::string_view::npos ? host : host.substr(before + 1));
}

// The dot test keeps out a name that merely ends in the domain's letters: "evilvelmora.example"
// ends with "velmora.example", but the character before that, at 19 - 15 - 1 = 3, is "l". The size
// test comes first, so the index cannot fall below zero.
bool on_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// The page script as one text. It keeps nothing between pages: WebKit runs it afresh at the start
// of every top-level document, before the page's own scripts.
constexpr std::string_view kPageScript = R"js((function () {
  const ATTRIBUTE = "app", VALUE = "desktop", LINKS = "a[href]", SCHEME = "velmora:";
  const mark = (root) => root.setAttribute("data-" + ATTRIBUTE, VALUE);
  if (document.documentElement) {
    mark(document.documentElement);
  } else {
    const watch = new MutationObserver(() => {
      if (!document.documentElement) return;
      mark(document.documentElement);
      watch.disconnect();
    });
    watch.observe(document, {childList: true});
  }
  const baseDomain = () => location.hostname.split(".").slice(-2).join(".");
  const resolve = (text) => {
    try { return new URL(text, location.href); } catch (e) { return null; }
  };
  const own = (text) => {
    const url = resolve(text);
    if (!url) return false;
    const base = baseDomain();
    return url.host === location.host || url.hostname === base ||
           url.hostname.endsWith("." + base);
  };
  const ownScheme = (text) => {
    const url = resolve(text);
    return url !== null && url.protocol === SCHEME;
  };
  const openOutside = (text) => {
    const url = resolve(text);
    const api = window.__TESSEL__;
    if (!url || !api || !api.core) return;
    Promise.resolve(api.core.invoke("plugin:opener|open_url", {url: url.href})).catch(() => {});
  };
  document.addEventListener("click", (event) => {
    const target = event.target;
    const link = target instanceof Element ? target.closest(LINKS) : null;
    if (!link || event.defaultPrevented) return;
    const href = link.getAttribute("href");
    if (!href || href.startsWith("#") || href.startsWith("javascript:")) return;
    // The application's own links (the service's sign-in answer) are for the navigation hook;
    // the system's link opener would refuse them.
    if (ownScheme(href)) return;
    if (link.getAttribute("target") === "_blank" || !own(href)) {
      event.preventDefault();
      openOutside(href);
    }
  }, true);
  const pageOpen = window.open;
  window.open = function (url, target, features) {
    if (url !== undefined && url !== null && url !== "" && !own(String(url))) {
      openOutside(String(url));
      return null;
    }
    return pageOpen.call(window, url, target, features);
  };
})();
)js";

// Shown in place of the web app while the service cannot be reached; the window tries again by
// itself, so the page offers nothing to click.
constexpr std::string_view kUnreachablePage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora · offline</title>
<style>body{font:16px sans-serif;color:#333;margin:0;display:flex;align-items:center;
justify-content:center;height:100vh}main{max-width:32em;text-align:center}</style></head>
<body><main id="unreachable"><h1>Velmora can't be reached</h1>
<p>Check that this computer is connected to the internet. The page loads again by itself as soon as
the service answers; press F5 to try now.</p></main></body></html>
)html";

// Shown in place of the web app while the service's certificate cannot be verified: whatever
// answered may not be the service, so nothing was sent to it. The window tries again by itself.
constexpr std::string_view kUnverifiedPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora · not verified</title>
<style>body{font:16px sans-serif;color:#333;margin:0;display:flex;align-items:center;
justify-content:center;height:100vh}main{max-width:32em;text-align:center}</style></head>
<body><main id="unverified"><h1>Velmora's identity couldn't be verified</h1>
<p>The connection reached something that couldn't prove it is Velmora, so nothing was sent to it.
A network that asks you to sign in first, or a proxy, can cause this. The page loads again by
itself once the service is verified; press F5 to try now.</p></main></body></html>
)html";

// Consulted by the new-window hook only; the page script's openOutside goes through the opener's
// page command instead. "file" and the application's own "velmora" are not in the list, so a
// window asked for with either is dropped.
bool hand_to_system(std::string_view scheme) {
  return scheme == "mailto" || scheme == "tel" || scheme == "http" || scheme == "https";
}

}  // namespace

bool is_ours(const base::Url& url, std::string_view web_app_url) {
  auto web_app = base::Url::parse(web_app_url);
  // An empty host must end here: base_domain would give an empty domain, and that would equal the
  // empty string used below for an address without a host.
  if (!web_app || !web_app->host() || web_app->host()->empty()) return false;
  const std::string domain = base_domain(*web_app->host());
  const std::string host = url.host().value_or("");
  if (url.scheme() == "https") return on_domain(host, domain);
  // base_domain gives "localhost" only for a web app host of that single label; for "x.localhost"
  // it gives "x.localhost", and http stays refused.
  if (url.scheme() == "http" && domain == "localhost") return on_domain(host, domain);
  return false;
}

bool is_ours(const base::Url& url) { return is_ours(url, config::kWebAppUrl); }

std::string web_app_url(const platform::AppHandle& app) {
  auto web_app = app.state<WebApp>();
  return web_app ? web_app->url : std::string(config::kWebAppUrl);
}

// The string is built at the first call and kept until the program ends, so the reference stays
// valid; C++ runs that initialisation once even when several threads call.
const std::string& page_script() {
  static const std::string script(kPageScript);
  return script;
}

bool hidden_start(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

platform::WindowConfig main_window_config(const platform::AppHandle& app, const DriveKit& drive,
                                          const base::Url& web_app,
                                          std::optional<platform::Image> icon) {
  platform::WindowConfig window;
  window.label = std::string(kMainWindow);
  window.title = "Velmora";
  window.url = web_app.href();
  window.inner_size = {1280, 820};
  window.min_inner_size = platform::Size{720, 520};
  window.visible = !hidden_start(app.args());
  window.icon = std::move(icon);
  window.initialization_scripts = {page_script()};
  window.unreachable_page = std::string(kUnreachablePage);
  window.unverified_page = std::string(kUnverifiedPage);
  // The explicit AppHandle(app) makes the copy non-const, where a plain capture of the const
  // reference would stay const; with `mutable`, the body can then pass it to `answer` as a
  // modifiable handle.
  window.on_navigation = [app = platform::AppHandle(app), is_answer = drive.is_answer,
                          answer = drive.answer](const base::Url& url) mutable {
    // True lets the navigation go on. An answer is handed to Drive first and then refused, so the
    // window stays on the page it was showing.
    if (!is_answer(url)) return true;
    answer(app, url);
    return false;
  };
  window.on_new_window = [app](const platform::NewWindowRequest& request) {
    auto url = base::Url::parse(request.url);
    // The parse result is tested first because an address that does not parse has no scheme to
    // read.
    if (!url || !hand_to_system(url->scheme())) return;
    // The opener is looked up at each request, and without one in the state nothing is opened. The
    // result is discarded because this hook has no return value to report it through.
    if (auto opener = app.state<platform::Opener>()) (void)opener->open_url(url->href());
  };
  return window;
}

}  // namespace velmora
