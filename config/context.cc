/*
 * Assembles the application context and runs that work on a thread with a stack size of its own.
 * build_context() gathers the literal pieces and moves them into one AppContext; the thread
 * wrapper waits for that record and hands it to the caller. A failure under the wrapper ends the
 * process with code 101, so its caller has no error to handle.
 */
#include "config/context.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fatal.h"
#include "base/thread.h"

namespace config {
namespace {

constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;

// Writes past stdio, so no text is left in a buffer when std::_Exit() follows at once.
void write_line(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

AppContext build_context(EmbeddedPageTable pages) {
  ContextConfig context_config = make_config();
  auto assets = std::make_shared<const EmbeddedPageTable>(std::move(pages));
  std::optional<platform::Image> window_icon = load_window_icon();
  const std::string version_text = "0.1.1";
  auto version = platform::SemVer::parse(version_text);
  if (!version) base::fatal("the package version \"" + version_text + "\" to parse");
  // The product name is copied here, before context_config is moved into the result.
  PackageDetails package{context_config.product_name, std::move(*version), "",
                         "Velmora for Mac, Windows and Linux: the web app in its own window",
                         "velmora-desktop"};
  platform::CommandAuthority authority(make_manifests(), make_grant_table());
  return AppContext{std::move(context_config), std::move(package), std::nullopt,
                    std::move(window_icon),    std::nullopt,       std::move(authority),
                    std::move(assets),         page_scripts()};
}

AppContext build_on_context_thread(const std::function<AppContext()>& build) {
  std::optional<AppContext> context;
  // The lambda fills a local of this frame by reference, so join() must come before context is
  // read and before the function returns.
  auto thread = base::spawn("context", kContextStackBytes, [&] { context.emplace(build()); });
  if (!thread) {
    write_line("unable to create thread with 8MiB stack: " + thread.error());
    std::_Exit(101);
  }
  // The thread has already written its one line when it ended through base::fatal.
  if (!thread->join() || !context) std::_Exit(101);
  return std::move(*context);
}

AppContext build_on_context_thread() {
  return build_on_context_thread([] { return build_context(embedded_pages()); });
}

}  // namespace config
