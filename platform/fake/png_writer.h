// png_writer: PNG files in every form the format has, written by the system's PNG library for
// tests of what reads them.
#pragma once

#include <string>

#include "platform/core/window.h"

namespace platform::fake {

enum class PngColour { Grey, GreyAlpha, Palette, Rgb, Rgba };

struct PngForm {
  PngColour colour = PngColour::Rgba;
  int bit_depth = 8;  // 1, 2, 4, 8 or 16, as the colour type allows
  bool interlaced = false;
};

// `image` stored as a PNG of `form`. The image must fit it: grey pixels for the grey types, opaque
// ones for a type without alpha, levels that a depth below 8 holds, at most 2^depth colours for a
// palette (whose alpha goes into a transparency chunk when any is not opaque). Empty when it does
// not fit.
std::string write_png(const Image& image, PngForm form);

}  // namespace platform::fake
