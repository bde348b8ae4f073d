/*
 * Turns a page's wish to open an address into a launch by the system's default handler. A page
 * either calls the open_url command itself, or the injected script catches a new-tab click and
 * calls that same command, so clicked links meet the same scope check as direct calls. The click
 * rule exists twice, in C++ and in the script text, and both must change together.
 */
#include "platform/services/opener.h"

#include "platform/services/deep_link.h"

namespace platform {
namespace {

// Schemes are compared without their colon here, while the script's list has it ("https:"),
// because url.protocol keeps it.
bool outside_scheme(std::string_view url) {
  const std::string scheme = scheme_of(url);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

Answer open_url_command(Opener& opener, const UrlScope& scope, std::string_view args_json) {
  // With exceptions off, malformed text parses to a discarded value, which is no object and gets
  // the same answer as a missing url.
  const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
  if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
    return std::unexpected(
        std::string("invalid args `url` for command `open_url`: expected a string"));
  // A null "with" counts as absent.
  if (args.contains("with") && !args["with"].is_null())
    return std::unexpected(std::string("Opening with a chosen program is not allowed"));
  const std::string url = args["url"].get<std::string>();
  // The system gets the address the scope approved, in its serialised form, never the page's raw
  // text, which the handler may read differently (spaces, backslashes, a Unicode host).
  const auto parsed = base::Url::parse(url);
  // An empty scope function refuses everything; calling it would throw std::bad_function_call.
  if (!parsed || !scope || !scope(parsed->href()))
    return std::unexpected("Not allowed to open url " + url);
  auto opened = opener.open_url(parsed->href());
  if (!opened) return std::unexpected(opened.error());
  return nlohmann::json();
}

bool click_opens_outside(const LinkClick& click) {
  if (click.default_prevented || click.button != 0 || click.alt || click.meta) return false;
  if (!click.new_tab_target && !click.ctrl && !click.shift) return false;
  return outside_scheme(click.url);
}

std::string click_rule_script() {
  // Registered on the window in the bubbling phase, so the page's own handlers run first and a
  // click they have handled (default prevented) is left alone.
  return R"JS((function () {
  var tessel = window.__TESSEL__;
  if (!tessel || !tessel.core || window.__TESSEL_OPENER_CLICKS__) return;
  Object.defineProperty(window, '__TESSEL_OPENER_CLICKS__', { value: true });
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    var link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href, document.baseURI); } catch (e) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    tessel.core.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();)JS";
}

std::vector<std::pair<std::string, CommandHandler>> OpenerPlugin::commands() {
  // The handler holds its own copies of the pointer and the scope, so it does not depend on the
  // plug-in object's lifetime.
  auto open_url = [opener = opener_, scope = scope_](AppHandle&, const PageCall& call) -> Answer {
    return open_url_command(*opener, scope, call.args_json);
  };
  return {{"plugin:opener|open_url", open_url}};
}

std::optional<std::string> OpenerPlugin::page_script() const {
  if (!click_rule_) return std::nullopt;
  return click_rule_script();
}

void add_opener(Builder& builder, std::shared_ptr<Opener> opener, UrlScope scope) {
  // The pointer is passed on before the next line moves from it; in the other order the managed
  // state would get an empty one.
  builder.manage<Opener>(opener);
  builder.plugin(std::make_unique<OpenerPlugin>(std::move(opener), std::move(scope)));
}

}  // namespace platform
