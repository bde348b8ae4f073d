// png: PNG images read into RGBA pixels by the system's PNG library, in every form the format has:
// grey, grey with alpha, palette (with its transparency), RGB and RGBA, at any bit depth,
// interlaced or not. The pages' images and the embedded product icon are read here alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/window.h"

namespace platform {

// The largest width and height read: a bigger image is no icon, and its pixels could take
// gigabytes.
inline constexpr std::uint32_t kMaxPngSide = 4096;

// The image `png` holds as 8-bit RGBA (16-bit samples rounded to 8 bits). None when the bytes are
// not a PNG image, are damaged or cut short, or exceed kMaxPngSide pixels a side.
std::optional<Image> decode_png(std::string_view png);

}  // namespace platform
