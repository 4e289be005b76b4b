// The processed-media payload of the MiniCPM-V 4.6 family: resized images as raw pixel values
// (three per pixel), each with the span of prompt tokens its soft tokens replace. Sent as
// "minicpm_v46" in a request's multimodal inputs (JSON form: payload_json.h) or built by the
// chat renderer. Pure values; every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zo::core {

inline constexpr std::uint64_t kMiniCpmV46MaxImages = 40;

struct MiniCpmV46ImageRuntimeInput {
  std::uint64_t placeholder_index = 0;
  std::uint32_t soft_token_count = 0;
  std::vector<float> pixel_values;  // [height, width, 3]
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  std::uint32_t patch_size = 0;
  std::uint32_t spatial_downsample_factor = 4;
};

struct MiniCpmV46RuntimeInputError {
  enum class Kind : std::uint8_t { PlaceholderOutOfRange, EmptyPixels, ZeroSoftTokens, TooManyImages, InvalidGeometry };
  Kind kind = Kind::InvalidGeometry;
  std::uint64_t a = 0;  // placeholder index, or the image count
  std::uint64_t b = 0;  // prompt length, or the image limit
  std::string detail;   // InvalidGeometry

  static MiniCpmV46RuntimeInputError geometry(std::string detail) {
    return {Kind::InvalidGeometry, 0, 0, std::move(detail)};
  }
  std::string message() const;
  std::string to_string() const { return message(); }
  std::string debug_string() const;
  friend bool operator==(const MiniCpmV46RuntimeInputError&, const MiniCpmV46RuntimeInputError&) = default;
};

struct MiniCpmV46RuntimeInputs {
  std::vector<MiniCpmV46ImageRuntimeInput> images;

  bool has_media() const { return !images.empty(); }
  // At most 40 images; each image's geometry, pixel count, soft-token count and span inside
  // the prompt; then no two spans may overlap (touching spans pass).
  base::Result<void, MiniCpmV46RuntimeInputError> validate_for_prompt_len(std::uint64_t prompt_len) const;
  // The ordered key of the images' digests (pixel values, soft-token count, identity with the
  // image's placement and geometry); empty for no images.
  std::string media_prefix_key(std::string_view model_identity) const;
};

}  // namespace zo::core
