// The media of a Gemma 4 unified request: preprocessed images, audio clips and videos, each
// with the token span it occupies in the (already expanded) prompt. Sent as "gemma4_unified" in
// a request's multimodal inputs (JSON form: payload_json.h) or built by the chat rendering.
// `validate_for_prompt_len` guarantees that every span lies inside the prompt and that the
// tensor sizes agree with the spans, which the prefill relies on. Pure values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zo::core {

enum class Gemma4UnifiedModality : std::uint8_t { Image, Audio, Video };

// "Image", "Audio", "Video" (the form used in messages).
std::string_view modality_text(Gemma4UnifiedModality m);

struct Gemma4UnifiedTokenSpan {
  Gemma4UnifiedModality modality = Gemma4UnifiedModality::Image;
  std::uint64_t placeholder_index = 0;  // before expansion; carried, not checked
  std::uint64_t replacement_start = 0;  // position of the begin marker
  std::uint32_t soft_token_count = 0;
  std::uint32_t replacement_token_count = 0;  // markers, soft tokens and timestamps
};

// The soft tokens of one video frame.
struct Gemma4UnifiedSoftTokenRange {
  std::uint64_t start = 0;  // absolute prompt position
  std::uint32_t soft_token_count = 0;
};

using Gemma4PatchPosition = std::array<std::int32_t, 2>;  // grid coordinates, or {-1, -1} padding

struct Gemma4UnifiedImageRuntimeInput {
  Gemma4UnifiedTokenSpan span;
  std::vector<float> pixel_values;
  std::vector<Gemma4PatchPosition> pixel_position_ids;
};

struct Gemma4UnifiedAudioRuntimeInput {
  Gemma4UnifiedTokenSpan span;
  std::vector<float> input_features;  // [frame_count, feature_count]
  std::uint32_t frame_count = 0;
  std::uint32_t feature_count = 0;
};

struct Gemma4UnifiedVideoRuntimeInput {
  Gemma4UnifiedTokenSpan span;
  std::vector<Gemma4UnifiedSoftTokenRange> soft_token_ranges;  // empty or one per frame
  std::vector<float> pixel_values;
  std::vector<Gemma4PatchPosition> pixel_position_ids;  // frame after frame
  std::uint32_t frame_count = 0;
};

struct Gemma4UnifiedRuntimeInputError {
  std::string field;  // e.g. "images[0].span.soft_token_count"
  std::string message_text;

  // "invalid Gemma4 unified runtime input {field}: {message}"
  std::string message() const;
  std::string to_string() const { return message(); }
  std::string debug_string() const;
  friend bool operator==(const Gemma4UnifiedRuntimeInputError&, const Gemma4UnifiedRuntimeInputError&) = default;
};

struct Gemma4UnifiedRuntimeInputs {
  std::vector<Gemma4UnifiedImageRuntimeInput> images;
  std::vector<Gemma4UnifiedAudioRuntimeInput> audios;
  std::vector<Gemma4UnifiedVideoRuntimeInput> videos;

  bool has_media() const { return !images.empty() || !audios.empty() || !videos.empty(); }
  // Images, then audios, then videos, each in order; the first failure ends the check.
  base::Result<void, Gemma4UnifiedRuntimeInputError> validate_for_prompt_len(std::uint64_t prompt_len) const;
};

// The span and tensor checks (field paths as given by the caller).
base::Result<std::uint64_t, Gemma4UnifiedRuntimeInputError> validate_span_bounds(std::string_view path,
                                                                                 const Gemma4UnifiedTokenSpan& span,
                                                                                 Gemma4UnifiedModality expected,
                                                                                 std::uint64_t prompt_len);
base::Result<void, Gemma4UnifiedRuntimeInputError> validate_contiguous_span(std::string_view path,
                                                                            const Gemma4UnifiedTokenSpan& span,
                                                                            Gemma4UnifiedModality expected,
                                                                            std::uint64_t prompt_len);
base::Result<void, Gemma4UnifiedRuntimeInputError> validate_video_span(
    size_t video_index, std::span<const Gemma4UnifiedSoftTokenRange> ranges, std::uint64_t replacement_start,
    std::uint64_t end, std::uint32_t frame_count, std::uint32_t soft_token_count);
base::Result<void, Gemma4UnifiedRuntimeInputError> validate_vision_tensors(
    std::string_view path, size_t pixel_value_count, std::span<const Gemma4PatchPosition> positions,
    std::uint32_t soft_token_count);

}  // namespace zo::core
