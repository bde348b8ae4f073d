/*
 * Holds the window layer's shared calculations: image size checks, logical to physical pixels, and
 * the theme choice.
 */
#include "platform/core/window.h"

#include <cmath>

#include "base/text.h"

namespace platform {

bool is_whole_image(const Image& image) {
  // Widening first keeps the product out of 32-bit arithmetic, where 65536 by 65536 would wrap to
  // 0.
  return image.width != 0 && image.height != 0 &&
         image.rgba.size() == std::size_t{image.width} * image.height * 4;
}

namespace {

// Halves round away from zero: 5 at scale 1.5 gives 8, and -5 gives -8.
int physical(int logical, double scale) { return int(std::lround(logical * scale)); }
Position physical(Position position, double scale) {
  return {physical(position.x, scale), physical(position.y, scale)};
}
Size physical(Size size, double scale) {
  return {physical(size.width, scale), physical(size.height, scale)};
}

}  // namespace

Status<ScreenPlace> Window::physical_place() const {
  const double scale = VM_TRY(scale_factor());
  // Corners and sizes are rounded separately, so their sum can differ by a pixel from the scaled
  // far edge.
  return ScreenPlace{physical(VM_TRY(position()), scale), physical(VM_TRY(outer_size()), scale),
                     physical(VM_TRY(inner_position()), scale),
                     physical(VM_TRY(inner_size()), scale)};
}

Status<Position> Window::physical_cursor_position() const {
  const double scale = VM_TRY(scale_factor());
  return physical(VM_TRY(cursor_position()), scale);
}

Theme theme_of(bool prefer_dark, std::string_view theme_name) {
  const std::string name = base::ascii_lower(theme_name);
  return prefer_dark || name.ends_with("-dark") || name.ends_with("-darker") ? Theme::Dark
                                                                             : Theme::Light;
}

}  // namespace platform
