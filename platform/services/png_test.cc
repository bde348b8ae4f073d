/*
 * Checks decode_png against images whose pixels are known. The first test builds a small pattern,
 * has the fake writer encode it in one PNG form after another, and expects decode_png to return
 * the same size and RGBA bytes. The second takes one good PNG, derives damaged variants from its
 * chunk offsets, and expects none from each. The palettes of test colours are matched to the bit
 * depths, so a difference points at the decoding and not at lost precision.
 */
#include "platform/services/png.h"

#include <gtest/gtest.h>

#include "platform/fake/png_writer.h"

namespace platform {
namespace {

using fake::PngColour;
using fake::PngForm;
using Pixel = std::array<std::uint8_t, 4>;

// A width × height image that repeats `colours` in a pattern, so that every row and column differs
// from its neighbours and every colour is used.
Image pattern(std::uint32_t width, std::uint32_t height, const std::vector<Pixel>& colours) {
  Image image{{}, width, height};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // With four colours, row 0 takes colours 0, 1, 2, 3, row 1 takes 2, 0, 2, 0 and row 2 takes
      // 0, 3, 2, 1. The x * y term changes the step from row to row, so a shifted or swapped row
      // shows up.
      const Pixel& p = colours[(x + 2 * y + x * y) % colours.size()];
      image.rgba.insert(image.rgba.end(), p.begin(), p.end());
    }
  return image;
}

const std::vector<Pixel> kBlackAndWhite = {{0, 0, 0, 255}, {255, 255, 255, 255}};
// A 2-bit sample s widens to s × 85, so these four greys are exactly what that depth can hold.
const std::vector<Pixel> kFourGreys = {
    {0, 0, 0, 255}, {85, 85, 85, 255}, {170, 170, 170, 255}, {255, 255, 255, 255}};
// Multiples of 17, since a 4-bit sample s widens to s × 17: 136 is sample 8.
const std::vector<Pixel> kGreys = {
    {0, 0, 0, 255}, {17, 17, 17, 255}, {136, 136, 136, 255}, {255, 255, 255, 255}};
// Apart from multiples of 17, so these need all 8 bits of a sample.
const std::vector<Pixel> kShadesOfGrey = {
    {3, 3, 3, 255}, {128, 128, 128, 255}, {201, 201, 201, 255}, {254, 254, 254, 255}};
// The first grey has alpha 0 yet keeps its value 3: the comparison covers all four bytes, so
// decoding must not clear the colour of an invisible pixel.
const std::vector<Pixel> kGreysSeenThrough = {
    {3, 3, 3, 0}, {128, 128, 128, 128}, {201, 201, 201, 255}, {254, 254, 254, 17}};
const std::vector<Pixel> kColours = {
    {255, 0, 0, 255}, {0, 128, 0, 255}, {16, 32, 200, 255}, {250, 240, 10, 255}};
const std::vector<Pixel> kColoursSeenThrough = {
    {255, 0, 0, 255}, {0, 128, 0, 0}, {16, 32, 200, 128}, {250, 240, 10, 64}};

// Every form of PNG reads into the same pixels as written.
TEST(DecodePng, ReadsEveryFormOfTheFormat) {
  struct Row {
    const char* what;
    PngForm form;
    Image image;
  };
  // Several widths end a row inside a byte: 11 pixels of 1 bit fill one byte and 3 bits of the
  // next. The 1-bit palette gets just two colours, as one bit can index no more.
  const Row rows[] = {
      {"grey, 1 bit", {PngColour::Grey, 1}, pattern(11, 3, kBlackAndWhite)},
      {"grey, 2 bits", {PngColour::Grey, 2}, pattern(7, 4, kFourGreys)},
      {"grey, 4 bits", {PngColour::Grey, 4}, pattern(5, 3, kGreys)},
      {"grey, 8 bits", {PngColour::Grey, 8}, pattern(5, 3, kShadesOfGrey)},
      {"grey, 16 bits", {PngColour::Grey, 16}, pattern(5, 3, kShadesOfGrey)},
      {"grey with alpha, 8 bits", {PngColour::GreyAlpha, 8}, pattern(5, 3, kGreysSeenThrough)},
      {"grey with alpha, 16 bits", {PngColour::GreyAlpha, 16}, pattern(5, 3, kGreysSeenThrough)},
      {"palette, 1 bit", {PngColour::Palette, 1}, pattern(13, 2, {kColours[0], kColours[2]})},
      {"palette, 2 bits", {PngColour::Palette, 2}, pattern(6, 5, kColours)},
      {"palette, 4 bits", {PngColour::Palette, 4}, pattern(6, 5, kColours)},
      {"palette, 8 bits", {PngColour::Palette, 8}, pattern(6, 5, kColours)},
      {"palette with transparency", {PngColour::Palette, 8}, pattern(6, 5, kColoursSeenThrough)},
      {"RGB, 8 bits", {PngColour::Rgb, 8}, pattern(4, 4, kColours)},
      {"RGB, 16 bits", {PngColour::Rgb, 16}, pattern(4, 4, kColours)},
      {"RGBA, 8 bits", {PngColour::Rgba, 8}, pattern(4, 4, kColoursSeenThrough)},
      {"RGBA, 16 bits", {PngColour::Rgba, 16}, pattern(4, 4, kColoursSeenThrough)},
      {"grey, 2 bits, interlaced", {PngColour::Grey, 2, true}, pattern(11, 10, kFourGreys)},
      {"palette with transparency, interlaced",
       {PngColour::Palette, 4, true},
       pattern(10, 9, kColoursSeenThrough)},
      {"RGBA, 8 bits, interlaced", {PngColour::Rgba, 8, true}, pattern(17, 9, kColoursSeenThrough)},
      {"RGB, 16 bits, interlaced", {PngColour::Rgb, 16, true}, pattern(9, 17, kColours)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string png = fake::write_png(row.image, row.form);
    // Stops here when the writer fails, so that its failure is not taken for one of decode_png.
    ASSERT_FALSE(png.empty());
    const std::optional<Image> read = decode_png(png);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, row.image.width);
    EXPECT_EQ(read->height, row.image.height);
    EXPECT_EQ(read->rgba, row.image.rgba);
  }
}

// The bytes of a PNG chunk's type `type` from `png`; npos when there is none.
std::size_t chunk_at(const std::string& png, std::string_view type) {
  // A chunk is a 4-byte length, a 4-byte type, the data and a check sum. The search finds the
  // type, and stepping back 4 gives the chunk's start: for IHDR, found at 12, that is 8, just
  // after the signature.
  const std::size_t at = png.find(type);
  return at == std::string::npos ? at : at - 4;
}

TEST(DecodePng, RefusesWhatIsNoWholePng) {
  const std::string good = fake::write_png(pattern(10, 9, kColours), {PngColour::Rgb, 8});
  // The undamaged image must read, or the refusals below would prove nothing.
  ASSERT_TRUE(decode_png(good));
  const std::size_t header = chunk_at(good, "IHDR"), data = chunk_at(good, "IDAT");
  ASSERT_NE(header, std::string::npos);
  ASSERT_NE(data, std::string::npos);
  std::string wrong_sum = good;
  // Skips length and type, then reaches the last byte of the big-endian width: 10 becomes 11.
  wrong_sum[header + 8 + 3] ^= 1;  // the width changed under its check sum
  std::string cut_short = good.substr(0, data + 8 + 10);
  // The last 12 bytes are the closing IEND chunk: length, type and check sum with no data between.
  std::string no_image_data = good.substr(0, data) + good.substr(good.size() - 12);
  // A well-formed image one pixel over the limit, so only the size check can refuse it. At 1 bit
  // its single row takes 513 bytes.
  const std::string too_wide =
      fake::write_png(pattern(kMaxPngSide + 1, 1, kBlackAndWhite), {PngColour::Grey, 1});
  ASSERT_FALSE(too_wide.empty());
  struct Row {
    const char* what;
    std::string bytes;
  };
  // The empty bytes and the text fail at the signature check; the signature alone passes it and
  // fails at libpng's first read.
  const Row rows[] = {
      {"nothing", ""},
      {"the signature alone", good.substr(0, 8)},
      {"a text", "not a picture at all"},
      {"a header under a wrong check sum", wrong_sum},
      {"image data cut short", cut_short},
      {"no image data", no_image_data},
      {"wider than any icon", too_wide},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(decode_png(row.bytes));
  }
}

}  // namespace
}  // namespace platform
