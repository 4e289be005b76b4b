/*
 * Turns a decoded RGB picture into a flat float array plus grid positions, and stacks a video's
 * frames into one such pair of arrays. patchify_rgb checks the processor settings, gets a target
 * size, resizes when that size differs from the picture's, and hands over to patchify_cells, which
 * does the cutting. preprocess_video_frames runs patchify_rgb once per frame and stops at the
 * first error. The checks in patchify_rgb must come first, because patchify_cells divides and
 * indexes without checking.
 */
#include "server/multimodal/patchify.h"

#include <algorithm>
#include <cmath>

namespace zo::server::multimodal {

namespace {

// Cells go out in row-major order, so positions and value blocks share one index: with unit 48,
// cell k starts at value k * 6912. The picture must already be columns * unit pixels wide or more.
// With columns at 0, kept is 0 too, so the division below is not reached.
PreprocessedImage patchify_cells(const RgbImage& img, std::uint32_t unit, std::uint32_t kept, std::uint32_t columns,
                                 const ImageNormalization& n) {
  PreprocessedImage out;
  out.pixel_values.reserve(std::size_t{kept} * unit * unit * 3);
  out.pixel_position_ids.reserve(kept);
  const float factor = n.do_rescale ? n.rescale_factor : 1.0f;
  for (std::uint32_t cell = 0; cell < kept; ++cell) {
    const std::uint32_t row = cell / columns, col = cell % columns;
    for (std::uint32_t y = row * unit; y < row * unit + unit; ++y) {
      // With 19 columns and unit 48, cell 20 is row 1, column 1, so its first line starts at pixel
      // (48, 48).
      const std::uint8_t* line = img.pixels.data() + (std::size_t{y} * img.width + std::size_t{col} * unit) * 3;
      for (std::uint32_t x = 0; x < unit * 3; ++x) {
        const float v = factor * static_cast<float>(line[x]);
        const std::uint32_t ch = x % 3;
        // Mean and deviation apply after rescaling, so they are in rescaled units, not bytes.
        out.pixel_values.push_back(n.do_normalize ? (v - n.image_mean[ch]) / n.image_std[ch] : v);
      }
    }
    out.pixel_position_ids.push_back({static_cast<std::int32_t>(col), static_cast<std::int32_t>(row)});
  }
  return out;
}

}  // namespace

MediaResult<PreprocessedImage> patchify_rgb(const RgbImage& image, const core::Gemma4UnifiedVisionProcessor& vision,
                                            const ImageNormalization& normalization) {
  if (image.width == 0 || image.height == 0)
    return base::err(MediaError::invalid_input("image has zero width or height"));
  if (vision.patch_size == 0 || vision.pooling_kernel_size == 0 || vision.max_soft_tokens == 0) {
    return base::err(
        MediaError::config("vision processor has zero patch_size, pooling_kernel_size, or max_soft_tokens"));
  }
  // The product is taken in 64 bits because 65536 * 65536 would wrap to 0 in 32 bits and then
  // divide by zero below.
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
  // When the grid holds more cells than the budget, the last ones in row-major order are dropped.
  const auto kept =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(vision.max_soft_tokens, std::uint64_t{rows} * columns));
  // A picture already at the target size skips the resampler, so its bytes reach the output
  // unchanged.
  if (tw == image.width && th == image.height) return patchify_cells(image, unit, kept, columns, normalization);
  return patchify_cells(resize_catmull_rom(image, tw, th), unit, kept, columns, normalization);
}

MediaResult<PreprocessedVideo> preprocess_video_frames(std::span<const VideoFrame> frames,
                                                       const core::Gemma4UnifiedVisionProcessor& vision,
                                                       const ImageNormalization& normalization) {
  if (frames.empty()) return base::err(MediaError::invalid_input("video has no frames"));
  PreprocessedVideo out;
  for (size_t i = 0; i < frames.size(); ++i) {
    ZO_TRY(PreprocessedImage p, patchify_rgb(frames[i].image, vision, normalization));
    const auto count = static_cast<std::uint32_t>(p.pixel_position_ids.size());
    if (i == 0) {
      out.soft_tokens_per_frame = count;
    } else if (count != out.soft_tokens_per_frame) {
      // Counts are compared, not dimensions: 640x480 and 320x240 can share a video when both give
      // 266 cells.
      return base::err(MediaError::unsupported(
          "video frames must share dimensions so every frame yields the same soft-token count"));
    }
    // Frames are laid end to end, so frame f starts at position f * soft_tokens_per_frame, and its
    // grid positions start again from (0, 0).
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
