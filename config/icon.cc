// The embedded product icon, read by the platform layer's PNG decoder.
#include "config/context.h"

namespace config::embedded {
extern const std::string_view kWindowIconPng;
}  // namespace config::embedded

namespace config {

std::optional<platform::Image> load_window_icon() {
  return platform::decode_png(embedded::kWindowIconPng);
}

std::string_view window_icon_png() { return embedded::kWindowIconPng; }

}  // namespace config
