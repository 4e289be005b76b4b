#include "server/multimodal/patchify.h"

#include <algorithm>
#include <cmath>

namespace zo::server::multimodal {

namespace {

// The Catmull-Rom cubic (Keys with a = -0.5) at distance x.
double catmull_rom_weight(double x) {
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
  const double scale = std::max(ratio, 1.0);
  const double support = 2.0 * scale;
  t.offsets.push_back(0);
  for (std::uint32_t o = 0; o < out; ++o) {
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
    if (sum != 0) {
      for (size_t k = at; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    }
    t.first.push_back(static_cast<std::uint32_t>(begin));
    t.offsets.push_back(static_cast<std::uint32_t>(t.weights.size()));
  }
  return t;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

PreprocessedImage patchify_cells(const RgbImage& img, std::uint32_t unit, std::uint32_t kept, std::uint32_t columns,
                                 const ImageNormalization& n) {
  PreprocessedImage out;
  out.pixel_values.reserve(std::size_t{kept} * unit * unit * 3);
  out.pixel_position_ids.reserve(kept);
  const float factor = n.do_rescale ? n.rescale_factor : 1.0f;
  for (std::uint32_t cell = 0; cell < kept; ++cell) {
    const std::uint32_t row = cell / columns, col = cell % columns;
    for (std::uint32_t y = row * unit; y < row * unit + unit; ++y) {
      const std::uint8_t* line = img.pixels.data() + (std::size_t{y} * img.width + std::size_t{col} * unit) * 3;
      for (std::uint32_t x = 0; x < unit * 3; ++x) {
        const float v = factor * static_cast<float>(line[x]);
        const std::uint32_t ch = x % 3;
        out.pixel_values.push_back(n.do_normalize ? (v - n.image_mean[ch]) / n.image_std[ch] : v);
      }
    }
    out.pixel_position_ids.push_back({static_cast<std::int32_t>(col), static_cast<std::int32_t>(row)});
  }
  return out;
}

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
      const float* src = mid.data() + std::size_t{vy.first[y] + (k - vy.offsets[y])} * row;
      for (std::size_t i = 0; i < row; ++i) acc[i] += w * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * row;
    for (std::size_t i = 0; i < row; ++i) dst[i] = to_byte(acc[i]);
  }
  return out;
}

MediaResult<PreprocessedImage> patchify_rgb(const RgbImage& image, const core::Gemma4UnifiedVisionProcessor& vision,
                                            const ImageNormalization& normalization) {
  if (image.width == 0 || image.height == 0)
    return base::err(MediaError::invalid_input("image has zero width or height"));
  if (vision.patch_size == 0 || vision.pooling_kernel_size == 0 || vision.max_soft_tokens == 0) {
    return base::err(
        MediaError::config("vision processor has zero patch_size, pooling_kernel_size, or max_soft_tokens"));
  }
  const std::uint64_t unit64 = std::uint64_t{vision.patch_size} * vision.pooling_kernel_size;
  if (unit64 > UINT32_MAX) {
    return base::err(MediaError::config("vision processor patch_size * pooling_kernel_size overflows u32"));
  }
  const auto unit = static_cast<std::uint32_t>(unit64);
  const auto [tw, th] = core::gemma4_target_size(vision.patch_size, vision.pooling_kernel_size, vision.max_soft_tokens,
                                                 image.width, image.height);
  // The target grows with the soft-token budget, which comes from the model's configuration:
  // bound the resized picture by the decoder memory limit rather than allocate whatever it asks.
  if (std::uint64_t{tw} * th * 3 * sizeof(float) > kMaxDecoderBytes) {
    return base::err(MediaError::config("vision processor target size " + std::to_string(tw) + "x" +
                                        std::to_string(th) + " exceeds the decoder memory limit"));
  }
  const std::uint32_t columns = tw / unit, rows = th / unit;
  const auto kept =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(vision.max_soft_tokens, std::uint64_t{rows} * columns));
  if (tw == image.width && th == image.height) return patchify_cells(image, unit, kept, columns, normalization);
  return patchify_cells(resize_catmull_rom(image, tw, th), unit, kept, columns, normalization);
}

MediaResult<PreprocessedVideo> preprocess_video_frames(std::span<const RgbImage> frames,
                                                       const core::Gemma4UnifiedVisionProcessor& vision,
                                                       const ImageNormalization& normalization) {
  if (frames.empty()) return base::err(MediaError::invalid_input("video has no frames"));
  PreprocessedVideo out;
  for (size_t i = 0; i < frames.size(); ++i) {
    ZO_TRY(PreprocessedImage p, patchify_rgb(frames[i], vision, normalization));
    const auto count = static_cast<std::uint32_t>(p.pixel_position_ids.size());
    if (i == 0) {
      out.soft_tokens_per_frame = count;
    } else if (count != out.soft_tokens_per_frame) {
      return base::err(MediaError::unsupported(
          "video frames must share dimensions so every frame yields the same soft-token count"));
    }
    out.pixel_values.insert(out.pixel_values.end(), p.pixel_values.begin(), p.pixel_values.end());
    out.pixel_position_ids.insert(out.pixel_position_ids.end(), p.pixel_position_ids.begin(),
                                  p.pixel_position_ids.end());
  }
  if (out.soft_tokens_per_frame == 0)
    return base::err(MediaError::invalid_input("video frames produced zero soft tokens"));
  out.frame_count = static_cast<std::uint32_t>(frames.size());
  return out;
}

}  // namespace zo::server::multimodal
