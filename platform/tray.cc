/*
 * Refuses malformed tray icons with a readable text and hands the tray to the builder as managed
 * state.
 */
#include "platform/tray.h"

namespace platform {

Status<> check_image(const Image& image) {
  if (!is_whole_image(image))
    return std::unexpected(std::string("the tray icon is not a valid RGBA image"));
  return {};
}

void add_tray(Builder& builder, std::shared_ptr<Tray> tray) { builder.manage<Tray>(std::move(tray)); }

}  // namespace platform
