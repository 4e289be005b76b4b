// The MiniCPM-V 4.6 media prompt: a chat with inline images rendered with the model's template,
// each image marker expanded into "<image>", one "<unk>" per soft token and "</image>"; the
// images scaled (as one view) to about scale_resolution² pixels, rounded to the tower's resize
// unit and normalised into channel-last floats. Audio and video are refused. Synchronous; the
// route runs it as a media job.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multimodal/minicpm_v_inputs.h"
#include "server/openai/media_render.h"

namespace zo::server::openai {

// Whether the lower-cased id holds "minicpm-v", "minicpm_v" or "minicpmv" and also "4.6", "4_6"
// or "v4-6".
bool is_minicpm_v46_model_id(std::string_view model_id);

struct MiniCpmV46ProcessorConfig {
  std::uint32_t patch_size = 14;
  std::uint32_t scale_resolution = 448;
  std::uint32_t downsample = 4;  // window x merge^merger_times
  std::array<float, 3> image_mean{0.5f, 0.5f, 0.5f};
  std::array<float, 3> image_std{0.5f, 0.5f, 0.5f};
};

// From config.json (already read) and preprocessor_config.json (absent: empty).
base::Result<MiniCpmV46ProcessorConfig, ApiError> minicpm_v46_processor_config(const base::json::Value& config,
                                                                               const base::json::Value& preprocessor);

// The target (width, height) of a w x h picture.
base::Result<std::pair<std::uint32_t, std::uint32_t>, ApiError> minicpm_v46_best_resize(std::uint32_t width,
                                                                                        std::uint32_t height,
                                                                                        std::uint32_t scale_resolution,
                                                                                        std::uint32_t patch_size,
                                                                                        std::uint64_t unit);

// One image decoded, resized and normalised (placeholder_index left 0).
base::Result<core::MiniCpmV46ImageRuntimeInput, ApiError> preprocess_minicpm_v46_image(
    std::span<const std::uint8_t> bytes, const MiniCpmV46ProcessorConfig& config);

// The (first token after "<image>", position of "</image>") pairs of the ids, in order.
base::Result<std::vector<std::pair<std::size_t, std::size_t>>, ApiError> minicpm_image_bounds(
    std::span<const std::uint32_t> ids, std::uint32_t start_id, std::uint32_t end_id);

struct MiniCpmV46RenderedChat {
  std::vector<std::uint32_t> tokens;
  core::MiniCpmV46RuntimeInputs inputs;
};

// None when no image was collected (the caller renders text). Once started it runs to its end:
// it polls no cancellation control.
base::Result<std::optional<MiniCpmV46RenderedChat>, ApiError> render_minicpm_v46_chat_with_media(
    std::string_view model_id, const std::filesystem::path& model_dir, std::span<const OpenAiChatMessage> messages);

}  // namespace zo::server::openai
