// A small PNG reader for the embedded product icon: 8-bit RGBA or RGB, not interlaced. The icon
// is ours and fixed, so anything else is simply not read.
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "config/context.h"

namespace config::embedded {
extern const std::string_view kWindowIconPng;
}  // namespace config::embedded

namespace config {
namespace {

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(bytes[at + 3])};
}

std::uint8_t paeth(int left, int up, int up_left) {
  const int estimate = left + up - up_left;
  const int to_left = std::abs(estimate - left), to_up = std::abs(estimate - up),
            to_up_left = std::abs(estimate - up_left);
  if (to_left <= to_up && to_left <= to_up_left) return static_cast<std::uint8_t>(left);
  return static_cast<std::uint8_t>(to_up <= to_up_left ? up : up_left);
}

// Undoes the per-row filters in place; false on an unknown filter type.
bool unfilter(std::vector<std::uint8_t>& data, std::size_t row_bytes, std::size_t rows,
              std::size_t pixel_bytes) {
  for (std::size_t row = 0; row < rows; ++row) {
    std::uint8_t* line = &data[row * (row_bytes + 1)];
    const std::uint8_t* above = row == 0 ? nullptr : line - (row_bytes + 1);
    const std::uint8_t filter = line[0];
    for (std::size_t i = 1; i <= row_bytes; ++i) {
      const int left = i > pixel_bytes ? line[i - pixel_bytes] : 0;
      const int up = above ? above[i] : 0;
      const int up_left = above && i > pixel_bytes ? above[i - pixel_bytes] : 0;
      switch (filter) {
        case 0: break;
        case 1: line[i] = static_cast<std::uint8_t>(line[i] + left); break;
        case 2: line[i] = static_cast<std::uint8_t>(line[i] + up); break;
        case 3: line[i] = static_cast<std::uint8_t>(line[i] + (left + up) / 2); break;
        case 4: line[i] = static_cast<std::uint8_t>(line[i] + paeth(left, up, up_left)); break;
        default: return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<platform::Image> decode_png(std::string_view png) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(kSignature)) return std::nullopt;
  std::uint32_t width = 0, height = 0;
  std::size_t pixel_bytes = 0;
  std::string compressed;
  for (std::size_t at = kSignature.size(); at + 12 <= png.size();) {
    const std::uint32_t length = read_u32(png, at);
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string_view type = png.substr(at + 4, 4), data = png.substr(at + 8, length);
    if (type == "IHDR" && length == 13) {
      width = read_u32(data, 0);
      height = read_u32(data, 4);
      const auto depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || interlace != 0 || (colour != 6 && colour != 2)) return std::nullopt;
      pixel_bytes = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      compressed += data;
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  if (pixel_bytes == 0 || width == 0 || height == 0 || width > 4096 || height > 4096) {
    return std::nullopt;
  }
  const std::size_t row_bytes = std::size_t{width} * pixel_bytes;
  std::vector<std::uint8_t> raw((row_bytes + 1) * height);
  uLongf raw_size = raw.size();
  if (::uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(compressed.data()),
                   compressed.size()) != Z_OK ||
      raw_size != raw.size() || !unfilter(raw, row_bytes, height, pixel_bytes)) {
    return std::nullopt;
  }
  platform::Image image{{}, width, height};
  image.rgba.reserve(std::size_t{width} * height * 4);
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* line = &raw[row * (row_bytes + 1) + 1];
    for (std::size_t x = 0; x < width; ++x) {
      image.rgba.insert(image.rgba.end(), line + x * pixel_bytes, line + x * pixel_bytes + 3);
      image.rgba.push_back(pixel_bytes == 4 ? line[x * pixel_bytes + 3] : 0xFF);
    }
  }
  return image;
}

std::optional<platform::Image> load_window_icon() { return decode_png(embedded::kWindowIconPng); }

std::string_view window_icon_png() { return embedded::kWindowIconPng; }

}  // namespace config
