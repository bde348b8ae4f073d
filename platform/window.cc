/*
 * Accepts only non-empty images with exactly four bytes per pixel: 2 by 3 needs 24.
 */
#include "platform/window.h"

namespace platform {

bool is_whole_image(const Image& image) {
  return image.width != 0 && image.height != 0 &&
         image.rgba.size() == std::size_t{image.width} * image.height * 4;
}

}  // namespace platform
