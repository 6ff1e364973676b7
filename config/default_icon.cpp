/*
 * Decodes the PNG embedded in the program into RGBA pixels with libpng's simplified API, and
 * reports a failed decode as an empty optional.
 */
#include <png.h>

#include <cstring>

#include "config/app_context.hpp"

namespace config {

extern const std::uint8_t kDefaultIconPng[];
extern const std::size_t kDefaultIconPngSize;

std::optional<Icon> decode_png_rgba(const std::uint8_t* data, std::size_t size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return std::nullopt;
  // Must be set between the two read calls, since the buffer size and the finish step both depend
  // on it: a 32x32 icon takes 32 * 32 * 4 = 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  Icon icon;
  icon.width = static_cast<int>(image.width);
  icon.height = static_cast<int>(image.height);
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (icon.width <= 0 || icon.height <= 0 || !png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return icon;
}

std::optional<Icon> default_window_icon() { return decode_png_rgba(kDefaultIconPng, kDefaultIconPngSize); }

}  // namespace config
