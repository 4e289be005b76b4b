// The Qwen3-VL media prompt: a chat with inline images and videos rendered as ChatML with one
// vision placeholder per item, tokenised, and each item's single pad token expanded into as many
// pad tokens as the vision encoder gives it soft tokens, with the picture (every frame of a
// video) resized to a multiple of patch x merge pixels within the model's pixel bounds and cut
// into normalised patches in merge-block order. A video's frames are taken in groups of the
// temporal patch size and share a smaller per-frame pixel budget. The result replaces the text
// prompt of the request.
//
// Runs synchronously (on the blocking pool when the route offloads media work); the check is
// polled before each media item.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multimodal/qwen3_vl_inputs.h"
#include "server/openai/media_render.h"
#include "server/openai/sampling.h"
#include "server/templates/family_facts.h"

namespace zo::server::state {
class BlockingTaskControl;
}

namespace zo::server::openai {

// Whether the (lower-cased) model id names a Qwen3-VL or Qwen 3.5/3.6 model.
bool is_qwen3_vl_model_id(std::string_view model_id);
// Whether a manifest family takes the Qwen3-VL media prompt.
bool is_qwen3_vl_family(std::string_view family);

struct Qwen3VlProcessorConfig {
  std::uint64_t min_pixels = 4096;
  std::uint64_t max_pixels = 16777216;
  std::uint32_t patch_size = 16;
  std::uint32_t temporal_patch_size = 2;
  std::uint32_t merge_size = 2;
  std::array<float, 3> image_mean{0.5f, 0.5f, 0.5f};
  std::array<float, 3> image_std{0.5f, 0.5f, 0.5f};
};

// config.json (required) and preprocessor_config.json (optional) of the model directory, with
// the pixel bounds clamped to [factor², factor² x 1024], factor = patch x merge.
base::Result<Qwen3VlProcessorConfig, ApiError> load_qwen3_vl_processor_config(const std::filesystem::path& dir);

// The (height, width) a picture of h x w pixels is resized to: multiples of `factor` whose area
// lies within [min_pixels, max_pixels].
std::pair<std::uint32_t, std::uint32_t> qwen3_vl_smart_resize(std::uint32_t h, std::uint32_t w, std::uint32_t factor,
                                                              std::uint64_t min_pixels, std::uint64_t max_pixels);

// One picture or video cut into patches, before it is placed in the prompt.
struct Qwen3VlPatchifiedMedia {
  std::vector<float> patches;  // [num_patches, patch_dim], row after row
  std::uint32_t num_patches = 0;
  std::uint32_t patch_dim = 0;
  std::uint32_t height = 0;  // pixels after resizing
  std::uint32_t width = 0;
  std::uint32_t patch_size = 0;  // copied from the configuration
  std::uint32_t temporal_patch_size = 0;
  std::uint32_t merge_size = 0;
  std::uint32_t soft_token_count = 0;  // prompt tokens after spatial merging
  std::uint32_t grid_t = 1;            // temporal patch groups; 1 for images
};

// One image decoded, resized and cut into patches.
base::Result<Qwen3VlPatchifiedMedia, ApiError> patchify_qwen3_vl_image(std::span<const std::uint8_t> bytes,
                                                                       const Qwen3VlProcessorConfig& config);

// Decoded video frames (in order, at least one) resized to one size and cut into patches, the
// frames taken in groups of temporal_patch_size (a short last group repeats the last frame).
base::Result<Qwen3VlPatchifiedMedia, ApiError> patchify_qwen3_vl_video(std::span<const multimodal::RgbImage> frames,
                                                                       const Qwen3VlProcessorConfig& config);

// Every start index of `needle` in `ids`, overlapping matches included.
std::vector<std::size_t> find_subsequence_starts(std::span<const std::uint32_t> ids,
                                                 std::span<const std::uint32_t> needle);

struct Qwen3VlRenderedChat {
  std::vector<std::uint32_t> tokens;
  core::Qwen3VlRuntimeInputs inputs;
};

// None when no message carries an image or video part (the caller renders text). Videos are
// decoded under `control` (the media job's cancellation and deadline); without one, under a
// control of the media job's time limit made here.
base::Result<std::optional<Qwen3VlRenderedChat>, ApiError> render_qwen3_vl_chat_with_media(
    std::string_view model_id, const ChatRenderFacts& facts, const std::filesystem::path& model_dir,
    std::span<const OpenAiChatMessage> messages, const std::optional<base::json::Value>& tools,
    const std::optional<base::json::Value>& tool_choice, const ChatPromptRenderOptions& options,
    const MediaCheck& check, const state::BlockingTaskControl* control = nullptr);

}  // namespace zo::server::openai
