// The image commands: pages make images from RGBA pixels or PNG bytes and refer to them by
// resource id until they close it (a command of the resource group). Images read from files stay
// refused: a page must not read this computer's files.
#include "platform/services/png.h"
#include "platform/services/tray.h"

#include "src/framework/group.h"

namespace velmora::framework {
namespace {

// One bad element spoils the whole list: [1, 2, 256] gives none, not two bytes, and so do -1 and
// 1.5. An empty list is accepted here and left to the caller's later checks.
std::optional<std::vector<std::uint8_t>> bytes_arg(const Json& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(found->size());
  for (const Json& value : *found) {
    const auto byte = whole_number(value, 0, 255);
    if (!byte) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(*byte));
  }
  return bytes;
}

Answer image_new(Resources& images, const PageCall& call) {
  const Json args = args_of(call);
  auto rgba = bytes_arg(args, "rgba");
  if (!rgba) return bad_arg(call, "rgba", "a list of bytes");
  // id_arg is used for its range, 0 to 2^32 - 1, which matches the 32-bit sizes of the image; a
  // zero passes this step.
  const std::optional<std::uint32_t> width = id_arg(args, "width");
  const std::optional<std::uint32_t> height = id_arg(args, "height");
  if (!width) return bad_arg(call, "width", "a number of pixels");
  if (!height) return bad_arg(call, "height", "a number of pixels");
  platform::Image image{std::move(*rgba), *width, *height};
  // Checked before it is stored, so an image whose pixels do not fit its size never gets a
  // resource id. The page sees the check's own text.
  if (auto checked = platform::check_image(image); !checked)
    return std::unexpected(checked.error());
  // Stored as a const Image, the same type image_read names when it looks the id up; change the
  // two together.
  return images.add(std::make_shared<const platform::Image>(std::move(image)));
}

Answer image_from_bytes(Resources& images, const PageCall& call) {
  auto bytes = bytes_arg(args_of(call), "bytes");
  if (!bytes) return bad_arg(call, "bytes", "a list of bytes");
  // The view borrows the bytes without copying them, so `bytes` has to stay alive until the
  // decoder returns. Whatever the decoder dislikes, the page gets the one message below.
  auto image = platform::decode_png(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!image)
    return std::unexpected(std::string("The bytes are not a PNG image this application reads"));
  return images.add(std::make_shared<const platform::Image>(std::move(*image)));
}

// Answers "rgba" and "size" alike up to the last step. The pixels go out as a flat list of
// numbers, four to a pixel, so a 2 by 1 image gives eight; the size is an object with width and
// height.
Answer image_read(Resources& images, const PageCall& call, bool pixels) {
  const auto rid = id_arg(args_of(call), "rid");
  if (!rid) return bad_arg(call, "rid", "a resource id");
  const auto image = images.get<const platform::Image>(*rid);
  if (!image) return std::unexpected(std::string("There is no image with that resource id"));
  if (pixels) return Json(image->rgba);
  return Json{{"width", image->width}, {"height", image->height}};
}

class ImageGroup final : public Group {
 public:
  explicit ImageGroup(std::shared_ptr<Resources> images) : images_(std::move(images)) {}

  // There is no entry for "from_path", and that absence is what refuses it: a granted command
  // missing from this table is answered by not_here.
  Commands commands() override {
    // Each handler keeps its own shared pointer to the table, so it does not depend on the group's
    // lifetime.
    const std::shared_ptr<Resources> images = images_;
    return {
        {"new", [images](AppHandle&, const PageCall& call) { return image_new(*images, call); }},
        {"from_bytes",
         [images](AppHandle&, const PageCall& call) { return image_from_bytes(*images, call); }},
        {"rgba",
         [images](AppHandle&, const PageCall& call) { return image_read(*images, call, true); }},
        {"size",
         [images](AppHandle&, const PageCall& call) { return image_read(*images, call, false); }},
    };
  }

 private:
  std::shared_ptr<Resources> images_;
};

}  // namespace

void add_image_group(Groups& groups, std::shared_ptr<Resources> resources) {
  groups["image"] = std::make_shared<ImageGroup>(std::move(resources));
}

}  // namespace velmora::framework
