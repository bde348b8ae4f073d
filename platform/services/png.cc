#include "platform/services/png.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace platform {
namespace {

// The bytes libpng reads from, and how far it has read.
struct Source {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_from(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (length > source->bytes.size() - source->at) png_error(png, "the image is cut short");
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

// A damaged image is simply not read: nothing is printed, and the read ends at its setjmp.
void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Reads the image into `pixels` as 8-bit RGBA. Kept to plain locals: a damaged image leaves it
// through longjmp, which runs no destructors; `pixels` and `rows` belong to the caller.
bool read_rgba(png_structp png, png_infop info, Source* source, std::vector<std::uint8_t>* pixels,
               std::vector<png_bytep>* rows, png_uint_32* width, png_uint_32* height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, read_from);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  if (*width == 0 || *height == 0 || *width > kMaxPngSide || *height > kMaxPngSide) return false;
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, transparency to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);  // only where there is no alpha yet
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t row_bytes = std::size_t{*width} * 4;
  if (png_get_rowbytes(png, info) != row_bytes) return false;
  pixels->resize(row_bytes * *height);
  rows->resize(*height);
  for (png_uint_32 y = 0; y < *height; ++y) (*rows)[y] = pixels->data() + y * row_bytes;
  png_read_image(png, rows->data());
  return true;
}

}  // namespace

std::optional<Image> decode_png(std::string_view png) {
  if (png.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(png.data()), 0, 8) != 0) {
    return std::nullopt;
  }
  png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = read ? png_create_info_struct(read) : nullptr;
  Source source{png};
  Image image;
  std::vector<png_bytep> rows;
  png_uint_32 width = 0, height = 0;
  const bool read_whole =
      info != nullptr && read_rgba(read, info, &source, &image.rgba, &rows, &width, &height);
  png_destroy_read_struct(&read, &info, nullptr);
  if (!read_whole) return std::nullopt;
  image.width = width;
  image.height = height;
  return image;
}

}  // namespace platform
