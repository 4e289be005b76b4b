// The Gemma 4 unified processor configuration: vision geometry and soft-token caps, image
// normalisation, audio and video settings and the marker token ids, read from a model
// directory's config.json and its processor configuration; and the soft-token counts and
// replacement token runs that media placeholders of a chat prompt expand into. Pure.
//
//   ZO_TRY(auto cfg, Gemma4UnifiedProcessorConfig::from_model_and_processor_config(model, processor));
//   ZO_TRY(auto image, cfg.image_replacement_tokens({640, 480}));   // BOI, 266 x image, EOI
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/multimodal/gemma4_unified_inputs.h"

namespace zo::core {

struct Gemma4UnifiedError {
  // Text: a failure reported by its text alone (the image_std check of the normalisation).
  enum class Kind : std::uint8_t { MissingConfigField, InvalidConfigField, PlaceholderCountMismatch, Text };
  Kind kind = Kind::MissingConfigField;
  std::string field;   // label of the field (config kinds)
  std::string detail;  // InvalidConfigField message
  std::uint64_t expected = 0;
  Gemma4UnifiedModality modality = Gemma4UnifiedModality::Image;
  std::uint64_t found = 0;

  static Gemma4UnifiedError missing(std::string field) { return {Kind::MissingConfigField, std::move(field), {}}; }
  static Gemma4UnifiedError invalid(std::string field, std::string message) {
    return {Kind::InvalidConfigField, std::move(field), std::move(message)};
  }
  static Gemma4UnifiedError text(std::string message) { return {Kind::Text, {}, std::move(message)}; }
  // "missing Gemma4 unified config field {field}", "invalid Gemma4 unified config field
  // {field}: {message}", "expected {n} {Image|Audio|Video} placeholder tokens, found {m}", or
  // the text itself.
  std::string message() const;
  std::string to_string() const { return message(); }
  friend bool operator==(const Gemma4UnifiedError&, const Gemma4UnifiedError&) = default;
};

struct Gemma4UnifiedVisionProcessor {
  std::uint32_t patch_size = 0;
  std::uint32_t model_patch_size = 0;
  std::uint32_t pooling_kernel_size = 0;
  std::uint32_t max_soft_tokens = 0;

  // The soft tokens of an image of this size (before resizing).
  base::Result<std::uint32_t, Gemma4UnifiedError> compute_soft_tokens(std::uint32_t width, std::uint32_t height) const;
};

// The size (width, height) an image is resized to before it is cut into cells of U = P x K
// pixels: the aspect ratio kept, about M cells. REQUIRES: P, K, M, width, height > 0.
std::pair<std::uint32_t, std::uint32_t> gemma4_target_size(std::uint32_t patch_size, std::uint32_t pooling_kernel_size,
                                                           std::uint32_t max_soft_tokens, std::uint32_t width,
                                                           std::uint32_t height);

struct Gemma4UnifiedAudioProcessor {
  std::uint32_t audio_seq_length = 750;
  std::uint32_t sampling_rate = 16000;
  std::uint32_t audio_samples_per_token = 640;
};

struct Gemma4UnifiedImageNormalization {
  float rescale_factor = 1.0f / 255.0f;
  std::array<float, 3> image_mean{0.5f, 0.5f, 0.5f};
  std::array<float, 3> image_std{0.5f, 0.5f, 0.5f};
  bool do_rescale = true;
  bool do_normalize = false;
};

struct Gemma4UnifiedImageInput {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Gemma4UnifiedAudioInput {
  std::uint32_t sample_count = 0;
};
struct Gemma4UnifiedVideoInput {
  std::vector<std::vector<std::uint32_t>> timestamp_token_ids_per_frame;  // empty, or one per frame
  std::uint32_t frame_count = 0;
  std::uint32_t soft_tokens_per_frame = 0;
};

struct Gemma4Replacement {
  std::vector<std::uint32_t> tokens;
  std::uint32_t soft_token_count = 0;
};
struct Gemma4VideoReplacement {
  std::vector<std::uint32_t> tokens;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ranges;  // (offset into tokens, length) per frame
};

struct Gemma4UnifiedProcessorConfig {
  std::optional<Gemma4UnifiedAudioProcessor> audio;
  std::uint32_t image_token_id = 0;
  std::uint32_t audio_token_id = 0;
  std::uint32_t video_token_id = 0;
  std::uint32_t boi_token_id = 0;
  std::uint32_t eoi_token_id = 0;
  std::uint32_t boa_token_id = 0;
  std::uint32_t eoa_token_id = 0;
  Gemma4UnifiedVisionProcessor vision;
  Gemma4UnifiedImageNormalization normalization;
  Gemma4UnifiedVisionProcessor video_vision;
  std::uint64_t num_frames = 24;  // the video frame count setting

  // `model`: the parsed config.json; `processor`: the parsed processor configuration.
  static base::Result<Gemma4UnifiedProcessorConfig, Gemma4UnifiedError> from_model_and_processor_config(
      const base::json::Value& model, const base::json::Value& processor);

  base::Result<Gemma4Replacement, Gemma4UnifiedError> image_replacement_tokens(Gemma4UnifiedImageInput image) const;
  base::Result<Gemma4Replacement, Gemma4UnifiedError> audio_replacement_tokens(Gemma4UnifiedAudioInput audio) const;
  base::Result<Gemma4VideoReplacement, Gemma4UnifiedError> video_replacement_tokens_with_ranges(
      const Gemma4UnifiedVideoInput& video) const;
};

// Key readers over a parsed JSON value: a u32 is a non-negative integer literal (no fraction or
// exponent) up to 4294967295; anything else, or a lookup in a non-object, is absent.
std::optional<std::uint32_t> optional_u32(const base::json::Value& value, std::string_view key);
base::Result<std::uint32_t, Gemma4UnifiedError> required_u32(const base::json::Value& value, std::string_view key);
std::optional<std::uint32_t> optional_nested_u32(const base::json::Value* value, std::string_view key);

}  // namespace zo::core
