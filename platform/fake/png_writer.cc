/*
 * Turns an RGBA image into PNG bytes in a chosen colour type, bit depth and interlacing. write_png
 * first checks each pixel against the form and packs the rows itself through RowWriter, collecting
 * a palette on the way if the form wants one; only then does libpng get the finished rows and
 * write them into a string through append. Nothing is rounded or converted with loss: a pixel that
 * does not fit makes the whole result empty.
 */
#include "platform/fake/png_writer.h"

#include <png.h>

#include <array>
#include <csetjmp>
#include <optional>
#include <utility>
#include <vector>

namespace platform::fake {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Rows lie one after another, 4 bytes a pixel: in an image 3 wide, x 1 and y 2 start at byte (2 *
// 3 + 1) * 4 = 28.
Pixel pixel_at(const Image& image, std::size_t x, std::size_t y) {
  const std::size_t at = (y * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

int colour_type_of(PngColour colour) {
  switch (colour) {
    case PngColour::Grey: return PNG_COLOR_TYPE_GRAY;
    case PngColour::GreyAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PngColour::Palette: return PNG_COLOR_TYPE_PALETTE;
    case PngColour::Rgb: return PNG_COLOR_TYPE_RGB;
    case PngColour::Rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return PNG_COLOR_TYPE_RGB_ALPHA;
}

// Packs the samples of one row, each `depth` bits, the first in the highest bits.
class RowWriter {
 public:
  explicit RowWriter(int depth) : depth_(depth) {}
  // A 16-bit sample goes in high byte first, as PNG stores it. Smaller ones share bytes: at depth
  // 2 the samples 3 and 1 give 11000000, then 11010000. Depths 1, 2, 4 and 8 divide 8, so no
  // sample crosses a byte, and a sample must be below 2^depth or it would spill into its
  // neighbours.
  void put(unsigned sample) {
    if (depth_ == 16) {
      bytes_.push_back(std::uint8_t(sample >> 8));
      bytes_.push_back(std::uint8_t(sample));
      return;
    }
    if (used_ == 0) bytes_.push_back(0);
    used_ += depth_;
    bytes_.back() |= std::uint8_t(sample << (8 - used_));
    if (used_ == 8) used_ = 0;
  }
  std::vector<png_byte> take() {
    // The next row must start in a byte of its own, even when this one ended inside a byte.
    used_ = 0;
    return std::exchange(bytes_, {});
  }

 private:
  int depth_;
  int used_ = 0;
  std::vector<png_byte> bytes_;
};

// An 8-bit level as a sample of `depth` bits; none when that depth cannot hold it exactly.
std::optional<unsigned> sample_of(std::uint8_t level, int depth) {
  // 65535 / 255 is 257, so 255 becomes 65535 and every level is exact.
  if (depth == 16) return unsigned(level) * 257;
  const unsigned top = (1u << depth) - 1;
  // At depth 2 the top is 3: level 85 gives 255 / 255 = 1, while level 100 gives 300, which 255
  // does not divide.
  if (unsigned(level) * top % 255 != 0) return std::nullopt;
  return unsigned(level) * top / 255;
}

// libpng hands over the output piece by piece; the io pointer is the string set in
// png_set_write_fn.
void append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

}  // namespace

std::string write_png(const Image& image, PngForm form) {
  if (!is_whole_image(image)) return "";
  const int depth = form.bit_depth;
  std::vector<Pixel> palette;
  std::vector<std::vector<png_byte>> rows;
  RowWriter row(depth);
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < image.width; ++x) {
      const Pixel p = pixel_at(image, x, y);
      const bool grey = p[0] == p[1] && p[1] == p[2];
      const bool opaque = p[3] == 255;
      std::vector<std::uint8_t> levels;
      switch (form.colour) {
        case PngColour::Grey:
          if (!grey || !opaque) return "";
          levels = {p[0]};
          break;
        case PngColour::GreyAlpha:
          if (!grey) return "";
          levels = {p[0], p[3]};
          break;
        case PngColour::Rgb:
          if (!opaque) return "";
          levels = {p[0], p[1], p[2]};
          break;
        case PngColour::Rgba: levels = {p[0], p[1], p[2], p[3]}; break;
        case PngColour::Palette: {
          std::size_t index = 0;
          while (index < palette.size() && palette[index] != p) ++index;
          // Colours are numbered in the order they first appear. At depth 2 the indices 0 to 3
          // fit, and a fifth colour makes the result empty.
          if (index == palette.size()) palette.push_back(p);
          if (index >= (1u << depth)) return "";
          row.put(unsigned(index));
          // Goes on to the next pixel: the index is already stored, and it must not be scaled like
          // a level.
          continue;
        }
      }
      for (const std::uint8_t level : levels) {
        const auto sample = sample_of(level, depth);
        if (!sample) return "";
        row.put(*sample);
      }
    }
    rows.push_back(row.take());
  }
  std::vector<png_color> colours;
  // PNG takes palette entries beyond the end of tRNS as opaque, so trailing 255s are dropped: 255,
  // 128, 255 becomes 255, 128. If nothing is left, no chunk is written.
  std::vector<png_byte> alphas;
  for (const Pixel& p : palette) {
    colours.push_back({p[0], p[1], p[2]});
    alphas.push_back(p[3]);
  }
  while (!alphas.empty() && alphas.back() == 255) alphas.pop_back();
  std::vector<png_bytep> row_pointers;
  for (auto& each : rows) row_pointers.push_back(each.data());

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // With no error handler given, libpng reports an error by jumping back here, where setjmp then
  // answers non-zero; the structs are freed and partial output is discarded. If creation failed,
  // info is null and setjmp is not reached.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "";
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, image.width, image.height, depth, colour_type_of(form.colour),
               form.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The palette and its alphas must be set before png_write_info, which writes them ahead of the
  // image data.
  if (form.colour == PngColour::Palette) {
    png_set_PLTE(png, info, colours.data(), int(colours.size()));
    if (!alphas.empty()) png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
  }
  png_write_info(png, info);
  if (form.interlaced) png_set_interlace_handling(png);
  png_write_image(png, row_pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace platform::fake
