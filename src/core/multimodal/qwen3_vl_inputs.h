// The processed-media payload of the Qwen3-VL family: images and video clips already cut into
// flattened patches, each with the prompt position where its soft tokens begin. Clients send it
// as "qwen3_vl" in a request's multimodal inputs (JSON form: payload_json.h); the chat renderer
// builds it from inline media. `validate_for_prompt_len` is run by the envelope's check and
// again by the runner at prefill. Pure values; every function may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace zo::core {

struct Qwen3VlRuntimeInputError;

struct Qwen3VlImageRuntimeInput {
  std::uint64_t placeholder_index = 0;  // prompt position of the first soft token
  std::uint32_t soft_token_count = 0;   // prompt tokens after spatial merging
  std::vector<float> patches;           // [num_patches, patch_dim], row after row
  std::uint32_t num_patches = 0;
  std::uint32_t patch_dim = 0;
  std::uint32_t grid_t = 1;  // temporal patch groups
  std::uint32_t height = 0;  // pixels of the resized media
  std::uint32_t width = 0;
  std::uint32_t patch_size = 0;
  std::uint32_t temporal_patch_size = 2;
  std::uint32_t spatial_merge_size = 0;
  bool is_video = false;

  // This item's checks against a prompt of `prompt_len` tokens, in order; the first failure.
  base::Result<void, Qwen3VlRuntimeInputError> validate(std::uint64_t prompt_len) const;
};

struct Qwen3VlRuntimeInputError {
  enum class Kind : std::uint8_t { PlaceholderOutOfRange, EmptyPatches, ZeroSoftTokens, InvalidGeometry };
  Kind kind = Kind::InvalidGeometry;
  std::uint64_t placeholder_index = 0;  // PlaceholderOutOfRange
  std::uint64_t prompt_len = 0;         // PlaceholderOutOfRange
  std::string detail;                   // InvalidGeometry

  static Qwen3VlRuntimeInputError geometry(std::string detail) {
    return {Kind::InvalidGeometry, 0, 0, std::move(detail)};
  }
  // "qwen3_vl geometry invalid: ..." and the other display texts.
  std::string message() const;
  std::string to_string() const { return message(); }
  // "InvalidGeometry(\"...\")", "PlaceholderOutOfRange(5, 3)", "EmptyPatches".
  std::string debug_string() const;
  friend bool operator==(const Qwen3VlRuntimeInputError&, const Qwen3VlRuntimeInputError&) = default;
};

struct Qwen3VlRuntimeInputs {
  std::vector<Qwen3VlImageRuntimeInput> images;

  bool has_media() const { return !images.empty(); }
  // Every item checked in list order (geometry, counts, placeholder start within the prompt),
  // then no two items may share a placeholder_index. Span ends and overlaps are the consumer's.
  base::Result<void, Qwen3VlRuntimeInputError> validate_for_prompt_len(std::uint64_t prompt_len) const;
};

}  // namespace zo::core
