// Image patchify for vision processors that work on square pooled cells (the Gemma 4 unified
// family): a target size that keeps the aspect ratio and fits the soft-token budget, a
// Catmull-Rom resize, cells of patch_size x pooling_kernel_size pixels, normalised values and
// each cell's grid position. Each kept cell is one soft token. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/multimodal/gemma4_processor.h"
#include "server/multimodal/media_error.h"
#include "server/multimodal/video_frames.h"

namespace zo::server::multimodal {

using ImageNormalization = core::Gemma4UnifiedImageNormalization;

struct PreprocessedImage {
  std::vector<float> pixel_values;                              // per kept cell: U rows of U pixels of R, G, B
  std::vector<std::array<std::int32_t, 2>> pixel_position_ids;  // per kept cell: (column, row)
};

struct PreprocessedVideo {
  std::vector<float> pixel_values;
  std::vector<std::array<std::int32_t, 2>> pixel_position_ids;
  std::uint32_t frame_count = 0;
  std::uint32_t soft_tokens_per_frame = 0;
};

using core::resize_catmull_rom;

MediaResult<PreprocessedImage> patchify_rgb(const RgbImage& image, const core::Gemma4UnifiedVisionProcessor& vision,
                                            const ImageNormalization& normalization);

// Every frame's picture patchified (the timestamps are the caller's); all must give the same
// soft-token count.
MediaResult<PreprocessedVideo> preprocess_video_frames(std::span<const VideoFrame> frames,
                                                       const core::Gemma4UnifiedVisionProcessor& vision,
                                                       const ImageNormalization& normalization);

}  // namespace zo::server::multimodal
