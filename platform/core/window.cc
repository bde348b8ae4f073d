#include "platform/core/window.h"

#include "base/text.h"

namespace platform {

bool is_whole_image(const Image& image) {
  return image.width != 0 && image.height != 0 &&
         image.rgba.size() == std::size_t{image.width} * image.height * 4;
}

Theme theme_of(bool prefer_dark, std::string_view theme_name) {
  const std::string name = base::ascii_lower(theme_name);
  return prefer_dark || name.ends_with("-dark") || name.ends_with("-darker") ? Theme::Dark
                                                                             : Theme::Light;
}

}  // namespace platform
