// The media of a Nemotron Omni request: preprocessed images (three values per pixel) and sound
// waveforms, each naming the run of prompt positions its encoded features occupy. Sent as
// "nemotron_omni" in a request's multimodal inputs (JSON form: payload_json.h) or built by the
// chat renderer. Pure values; every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zo::core {

inline constexpr std::uint64_t kNemotronOmniMaxItems = 40;  // per kind

struct NemotronOmniImageRuntimeInput {
  std::uint64_t placeholder_index = 0;
  std::uint32_t soft_token_count = 0;
  std::vector<float> pixel_values;  // 3 x height x width values
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t patch_size = 0;
  std::uint32_t spatial_downsample_factor = 2;
};

struct NemotronOmniAudioRuntimeInput {
  std::uint64_t placeholder_index = 0;
  std::uint32_t soft_token_count = 0;
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

struct NemotronOmniRuntimeInputError {
  enum class Kind : std::uint8_t {
    PlaceholderOutOfRange,
    EmptyMedia,
    ZeroSoftTokens,
    TooManyImages,
    TooManyAudios,
    InvalidGeometry
  };
  Kind kind = Kind::InvalidGeometry;
  std::uint64_t a = 0;  // index, or count
  std::uint64_t b = 0;  // prompt length, or limit
  std::string detail;

  static NemotronOmniRuntimeInputError geometry(std::string detail) {
    return {Kind::InvalidGeometry, 0, 0, std::move(detail)};
  }
  std::string message() const;
  std::string to_string() const { return message(); }
  std::string debug_string() const;
  friend bool operator==(const NemotronOmniRuntimeInputError&, const NemotronOmniRuntimeInputError&) = default;
};

struct NemotronOmniRuntimeInputs {
  std::vector<NemotronOmniImageRuntimeInput> images;
  std::vector<NemotronOmniAudioRuntimeInput> audios;

  bool has_media() const { return !images.empty() || !audios.empty(); }
  // Item counts, each item's span and geometry (images) or finite samples (sound), then no two
  // spans of either kind may overlap.
  base::Result<void, NemotronOmniRuntimeInputError> validate_for_prompt_len(std::uint64_t prompt_len) const;
  // Digests of the images' pixel values then the sound items' samples, each under an identity
  // that carries the item's kind, placement and geometry (sample rate), as one ordered key;
  // empty without items.
  std::string media_prefix_key(std::string_view model_identity) const;
};

}  // namespace zo::core
