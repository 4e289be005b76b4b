/*
 * Resizes pictures in two one-dimensional passes: across the rows into floats, then down the
 * columns into bytes. The weights of each axis are worked out once before any pixel is read, and
 * both passes only look them up. Rounding waits until the end of the second pass, so values below
 * 0 or above 255 that the cubic's negative lobes produce in the first pass still count in the
 * second.
 */
#include "core/multimodal/rgb_image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zo::core {

namespace {

// The Catmull-Rom cubic (Keys with a = -0.5) at distance x.
double catmull_rom_weight(double x) {
  // The curve is even, so only the distance matters: 0.5 gives 0.5625 and 1.5 gives -0.0625.
  x = std::fabs(x);
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

// For every output position along one axis, the first input index and the normalised weights.
struct ResampleTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> offsets;  // into weights; count = offsets[i+1] - offsets[i]
  std::vector<float> weights;
};

ResampleTaps resample_taps(std::uint32_t in, std::uint32_t out) {
  ResampleTaps t;
  const double ratio = static_cast<double>(in) / out;
  // Shrinking stretches the kernel so that no input pixel is skipped: 8 to 4 gives support 4.
  // Enlarging keeps support 2.
  const double scale = std::max(ratio, 1.0);
  const double support = 2.0 * scale;
  t.offsets.push_back(0);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Pixel centres lie at half positions. For 4 to 8, output 0 has its centre at 0.25 and, after
    // clipping at the edge, reads inputs 0 to 2.
    const double center = (o + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(center - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    const std::int64_t begin = std::max<std::int64_t>(lo, 0);
    const std::int64_t end = std::min<std::int64_t>(hi, in);
    double sum = 0;
    const size_t at = t.weights.size();
    for (std::int64_t i = begin; i < end; ++i) {
      const double w = catmull_rom_weight((static_cast<double>(i) + 0.5 - center) / scale);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // Taps clipped at an edge no longer sum to 1 (about 0.797 in the example above); without the
    // division, borders would change brightness.
    if (sum != 0) {
      for (size_t k = at; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    }
    t.first.push_back(static_cast<std::uint32_t>(begin));
    t.offsets.push_back(static_cast<std::uint32_t>(t.weights.size()));
  }
  return t;
}

// Clamps before the cast, because converting an out-of-range float to a byte is undefined.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

}  // namespace

RgbImage resize_catmull_rom(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  const ResampleTaps hx = resample_taps(image.width, width);
  const ResampleTaps vy = resample_taps(image.height, height);
  // Horizontal pass into floats: [image.height, width, 3].
  std::vector<float> mid(std::size_t{image.height} * width * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * image.width * 3;
    float* dst = mid.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (std::uint32_t k = hx.offsets[x]; k < hx.offsets[x + 1]; ++k) {
        const std::uint8_t* p = src + std::size_t{hx.first[x] + (k - hx.offsets[x])} * 3;
        for (int c = 0; c < 3; ++c) acc[c] += hx.weights[k] * static_cast<float>(p[c]);
      }
      for (int c = 0; c < 3; ++c) dst[std::size_t{x} * 3 + c] = acc[c];
    }
  }
  // Vertical pass into bytes.
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  const std::size_t row = std::size_t{width} * 3;
  std::vector<float> acc(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = vy.offsets[y]; k < vy.offsets[y + 1]; ++k) {
      const float w = vy.weights[k];
      // Adds whole rows at a time, so `mid` is read in memory order.
      const float* src = mid.data() + std::size_t{vy.first[y] + (k - vy.offsets[y])} * row;
      for (std::size_t i = 0; i < row; ++i) acc[i] += w * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * row;
    for (std::size_t i = 0; i < row; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

}  // namespace zo::core
