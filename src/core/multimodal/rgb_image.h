// 8-bit RGB pictures and the Catmull-Rom resize that the vision processors and the document
// preprocessing share. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

namespace zo::core {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major, 3 bytes per pixel
};

// Resizes an RGB picture with the separable Catmull-Rom cubic (B = 0, C = 0.5; support 2
// pixels, widened by the shrink factor when shrinking; weights normalised per output pixel),
// rounding and clamping to bytes. A resize to the picture's own size gives it back unchanged.
// REQUIRES: positive sizes.
RgbImage resize_catmull_rom(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace zo::core
