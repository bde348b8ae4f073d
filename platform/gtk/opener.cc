/*
 * Addresses are checked and paths turned into file URIs, then both go through one GIO launch whose
 * error text becomes the returned failure.
 */
#include <gio/gio.h>

#include <algorithm>

#include "platform/gtk/glib_types.h"
#include "platform/gtk/services.h"

namespace platform::gtk {
namespace {

std::unexpected<std::string> open_failure(std::string_view what, GError* error) {
  return std::unexpected("Couldn't open " + std::string(what) + ": " + take_error_text(error));
}

Status<> launch(const char* uri, std::string_view what) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) return open_failure(what, error);
  return {};
}

class GioOpener final : public Opener {
 public:
  Status<> open_url(std::string_view url) override {
    // Without the cast, UTF-8 bytes would count as controls where char is signed: 0xC3 would be
    // -61, below 0x20.
    const bool has_control = std::any_of(url.begin(), url.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (url.empty() || has_control)
      return std::unexpected(std::string("Couldn't open the address: it is not valid"));
    // A view need not end in NUL; the temporary copy lives until launch returns.
    return launch(std::string(url).c_str(), url);
  }

  Status<> open_path(const std::filesystem::path& path) override {
    const auto file = GRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
    // Percent-encoding keeps a # in a name part of the path.
    char* uri = g_file_get_uri(file.get());
    Status<> launched = launch(uri, path.string());
    g_free(uri);
    return launched;
  }
};

}  // namespace

std::shared_ptr<Opener> make_opener() { return std::make_shared<GioOpener>(); }

}  // namespace platform::gtk
