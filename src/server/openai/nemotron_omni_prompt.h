// The Nemotron H Nano Omni media prompt: a chat with inline images and sound clips rendered with
// the model's template, one "<image>" or "<so_embedding>" marker per item, tokenised, and each
// marker expanded into "<img>"/"<so_start>", one marker per soft token and "</img>"/"<so_end>",
// with the resized, normalised channel-first pixels and the mono waveforms at the checkpoint's
// rate. Video is refused. Synchronous; the chat route runs it as a media job.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/multimodal/nemotron_omni_inputs.h"
#include "server/openai/media_render.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

// The lower-cased id contains "nemotron" and "omni".
bool is_nemotron_omni_model_id(std::string_view model_id);
// config.json's model_type is "nemotron_h_nano_omni" in any ASCII case; any failure gives false.
bool is_nemotron_omni_model_dir(const std::filesystem::path& dir);

struct NemotronOmniProcessorConfig {
  std::uint32_t patch_size = 16;
  std::uint32_t downsample_factor = 2;
  std::uint32_t min_num_patches = 1024;
  std::uint32_t max_num_patches = 13312;
  std::uint32_t max_model_len = 16384;
  std::uint32_t sampling_rate = 16000;
  std::uint32_t hop_length = 160;
  std::uint32_t subsampling_factor = 8;
  std::uint32_t conv_kernel_size = 3;
  std::uint32_t conv_stride = 2;
  std::array<float, 3> norm_mean{0.48145466f, 0.4578275f, 0.40821073f};
  std::array<float, 3> norm_std{0.26862954f, 0.26130258f, 0.27577711f};
};

// From config.json and preprocessor_config.json (null when absent).
base::Result<NemotronOmniProcessorConfig, ApiError> nemotron_omni_processor_config(const base::json::Value& config,
                                                                                   const base::json::Value& pre);
base::Result<std::uint32_t, ApiError> nemotron_single_token_id(const tokenizer::EngineTokenizer& tok,
                                                               std::string_view text, std::string_view label);
base::Result<std::uint32_t, ApiError> nemotron_omni_per_image_patch_budget(const NemotronOmniProcessorConfig& c,
                                                                           std::uint64_t images);
// The target grid (rows, cols) of a width x height picture.
base::Result<std::pair<std::uint32_t, std::uint32_t>, ApiError> nemotron_omni_grid(const NemotronOmniProcessorConfig& c,
                                                                                   std::uint32_t budget,
                                                                                   std::uint32_t width,
                                                                                   std::uint32_t height);
// One image resized to its patch grid and normalised, before it is placed in the prompt.
struct NemotronOmniProcessedImage {
  std::vector<float> pixel_values;  // channel-first: the red plane, then green, then blue
  std::uint32_t height = 0;         // pixels after resizing
  std::uint32_t width = 0;
  std::uint32_t soft_token_count = 0;
};
base::Result<NemotronOmniProcessedImage, ApiError> preprocess_nemotron_omni_image(std::span<const std::uint8_t> bytes,
                                                                                  const NemotronOmniProcessorConfig& c,
                                                                                  std::uint32_t budget);
base::Result<std::uint32_t, ApiError> nemotron_omni_audio_soft_tokens(std::uint64_t samples,
                                                                      const NemotronOmniProcessorConfig& c);

struct NemotronOmniRenderedChat {
  std::vector<std::uint32_t> tokens;
  core::NemotronOmniRuntimeInputs inputs;
};

// None when no image and no clip was collected (the caller renders text). Once started it runs
// to its end: it polls no cancellation control.
base::Result<std::optional<NemotronOmniRenderedChat>, ApiError> render_nemotron_omni_chat_with_media(
    std::string_view model_id, const std::filesystem::path& model_dir, std::span<const OpenAiChatMessage> messages);

}  // namespace zo::server::openai
