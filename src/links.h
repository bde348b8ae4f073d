// links: what outside the window may ask the running application to show — a later start of the
// program (handed over by the single-instance plug-in), links of the application's scheme
// "velmora", and document link files named on the command line. Only the service's addresses with
// specific paths open, always in the main window; everything else is refused with one line on
// standard error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "platform/core/app.h"
#include "src/drive/kit.h"

namespace velmora {

// A link file larger than this is refused; one byte more is all that is ever read of it.
inline constexpr std::size_t kMaxLinkFileBytes = 4096;

// Brings the main window forward: navigates it to `url` when one is given, then unminimizes, shows
// and focuses it, each step tried even when the one before failed. Nothing without a main window.
// Main thread.
void bring_forward(platform::AppHandle& app, const std::optional<base::Url>& url = std::nullopt);

// The argument of a start that asks the running application to end (the desktop entry's "Quit",
// for a desktop without a tray host); compared whole, anywhere after the program path.
inline constexpr char kQuitArgument[] = "--quit";
bool asks_to_quit(const std::vector<std::string>& args);

// The single-instance callback: a later start that asks to quit ends the application with code 0;
// any other brings the main window forward, then tries every argument after the first (the
// program path) as a link file, resolved against the later start's folder.
void hand_over(platform::AppHandle& app, const platform::LaterStart& start);

// The deep-link handler for links of later starts: a Drive sign-in answer goes to Drive, every
// other link to open_handed_over. Texts that are not addresses are passed over. Main thread.
void open_deep_links(platform::AppHandle& app, const DriveKit& drive,
                     const std::vector<std::string>& links);

// Opens "velmora://open?url=<address>" in the main window when the first "url" parameter is an
// address of the service (is_ours) whose path begins with "/users/log-in/". Main thread.
void open_handed_over(platform::AppHandle& app, const base::Url& url);

// The document address a link file stands for: the file's extension is exactly "velmoradoc",
// "velmorasheet" or "velmoraslides"; it is a regular file (links followed) of at most
// kMaxLinkFileBytes holding a JSON object whose "url" is an address of the service (is_ours) with
// a path beginning "/docs/", "/sheets/" or "/slides/" (is_ours for `web_app_url`). The error says
// why the file is refused; `not_link_file` is set when the name does not have a link file's
// extension at all.
struct LinkRefusal {
  bool not_link_file = false;
  std::string why;
};
base::Result<base::Url, LinkRefusal> link_target(const std::filesystem::path& path,
                                                 std::string_view web_app_url);

// Opens the document of the link file at `path` in the main window (link_target); a refused file
// is reported on standard error and nothing else happens. Main thread.
void open_link_file(platform::AppHandle& app, const std::filesystem::path& path);

// The path a command-line argument names: the local path of a "file:" address, else `base` joined
// with the argument (an absolute argument replaces the base).
std::filesystem::path path_of(std::string_view argument, const std::filesystem::path& base);

}  // namespace velmora
