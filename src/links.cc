/*
 * Turns the arguments and links of a start into at most a navigation of the main window. Arguments
 * go from hand_over through path_of to open_link_file, which has link_target read and check the
 * file; links go from open_deep_links either to Drive or to open_handed_over. Both routes end in
 * bring_forward, which navigates to whatever address it is given, so the address must be checked
 * before that call. No state is kept between calls.
 */
#include "src/links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/services/paths.h"
#include "src/diagnostic.h"
#include "src/main_window.h"

namespace velmora {
namespace {

using Refusal = std::unexpected<std::string>;

// The false flag marks a file that has the right extension but bad content, which open_link_file
// reports; other arguments are passed over silently.
std::unexpected<LinkRefusal> refused(std::string why) {
  return std::unexpected(LinkRefusal{false, std::move(why)});
}

// The match is plain text, so the final slash in a prefix counts: "/docs/" accepts "/docs/d1" but
// not "/docsearch".
bool starts_with_any(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

// Reads a link file: a regular file (links followed), never more than one byte past the limit, so
// a device, a pipe or a huge file can neither block the main thread nor fill its memory.
base::Result<std::string, std::string> read_link_file(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxLinkFileBytes);
  if (bytes) return std::move(*bytes);
  switch (bytes.error().kind) {
    case platform::ReadFailure::NotRegular: return Refusal(std::string("it is not a regular file"));
    case platform::ReadFailure::TooLarge: return Refusal(std::string("it is too large"));
    // The remaining kinds carry an errno value, such as ENOENT for a missing file.
    default:
      return Refusal(std::string("it cannot be read: ") + std::strerror(bytes.error().error));
  }
}

}  // namespace

void bring_forward(platform::AppHandle& app, const std::optional<base::Url>& url) {
  std::shared_ptr<platform::Window> window = app.window(kMainWindow);
  if (!window) return;
  if (url) (void)window->webview().navigate(url->href());
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

bool asks_to_quit(const std::vector<std::string>& args) {
  // The size test keeps begin() + 1 valid for an empty list, and the search skips the program
  // path.
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), kQuitArgument) != args.end();
}

void hand_over(platform::AppHandle& app, const platform::LaterStart& start) {
  // Quitting is decided first, so the window does not appear just before the end.
  if (asks_to_quit(start.args)) {
    app.exit(0);
    return;
  }
  // This comes before the arguments, so a start whose arguments are all refused still shows the
  // window.
  bring_forward(app);
  for (std::size_t i = 1; i < start.args.size(); ++i)
    open_link_file(app, path_of(start.args[i], start.working_folder));
}

void open_deep_links(platform::AppHandle& app, const DriveKit& drive,
                     const std::vector<std::string>& links) {
  for (const std::string& link : links) {
    auto url = base::Url::parse(link);
    if (!url) continue;
    // Drive is asked first, because open_handed_over would refuse its answers for not having the
    // host "open".
    if (drive.is_answer(*url)) {
      drive.answer(app, *url);
    } else {
      open_handed_over(app, *url);
    }
  }
}

void open_handed_over(platform::AppHandle& app, const base::Url& url) {
  if (url.scheme() != "velmora" || url.host() != "open") {
    diagnostic("Ignored a link that is not an open link");
    return;
  }
  // Decoding comes before parsing: "a+b" becomes "a b", which the parser then writes as "a%20b". A
  // link without a query gives no pairs.
  const base::FormPairs pairs = base::form_decode(url.query().value_or(""));
  const auto first = std::find_if(pairs.begin(), pairs.end(),
                                  [](const auto& pair) { return pair.first == "url"; });
  if (first == pairs.end()) {
    diagnostic("Ignored an open link without an address");
    return;
  }
  auto address = base::Url::parse(first->second);
  // The messages here leave out the link's text, which may hold a sign-in code.
  if (!address || !is_ours(*address, web_app_url(app)) ||
      !address->path().starts_with("/users/log-in/")) {
    diagnostic("Ignored an open link to an address outside the service's sign-in pages");
    return;
  }
  bring_forward(app, *address);
}

base::Result<base::Url, LinkRefusal> link_target(const std::filesystem::path& path,
                                                 std::string_view web_app_url) {
  const std::string name = path.filename().string();
  // The last dot of the file name alone counts, so "a.b.velmoradoc" passes and dots in folder
  // names do not matter.
  const std::size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  // The name is judged before the file is opened, so arguments such as "--hidden" cause no read.
  if (extension != "velmoradoc" && extension != "velmorasheet" && extension != "velmoraslides")
    return std::unexpected(LinkRefusal{true, "it is not a link file"});
  auto bytes = read_link_file(path);
  if (!bytes) return refused(std::move(bytes).error());
  // The false turns exceptions off; bad text gives a discarded value instead.
  const nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return refused("it is not JSON");
  // The order matters: reading a missing key of a constant JSON object is undefined, so contains()
  // must come first.
  if (!value.is_object() || !value.contains("url") || !value["url"].is_string())
    return refused("it names no address");
  auto url = base::Url::parse(value["url"].get<std::string>());
  if (!url) return refused("its address is not valid");
  // The path is not compared with the extension: a "velmoradoc" file may name a "/slides/"
  // address.
  const bool document = starts_with_any(url->path(), {"/docs/", "/sheets/", "/slides/"});
  if (!document || !is_ours(*url, web_app_url))
    return refused("its address is not a document of the service");
  return std::move(*url);
}

void open_link_file(platform::AppHandle& app, const std::filesystem::path& path) {
  auto target = link_target(path, web_app_url(app));
  if (!target) {
    // Arguments that are not link files at all ("--hidden", a link) are passed over silently.
    if (!target.error().not_link_file)
      diagnostic("Ignored the link file " + path.string() + ": " + target.error().why);
    return;
  }
  bring_forward(app, *target);
}

std::filesystem::path path_of(std::string_view argument, const std::filesystem::path& base) {
  if (auto url = base::Url::parse(argument);
      url && url->scheme() == "file" && url->host().value_or("").empty()) {
    return std::filesystem::path(base::percent_decode(url->path()));
  }
  return base / std::filesystem::path(argument);
}

}  // namespace velmora
