// The document input of an Unlimited-OCR request: one source page as raw RGB bytes, the image
// token id the prompt repeats where the page's features go, their number, and whether a large
// page is cut into tiles. Sent as "unlimited_ocr" in a request's multimodal inputs (JSON form:
// payload_json.h). Pure values; every function may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zo::core {

inline constexpr std::uint32_t kUnlimitedOcrMaxSide = 32768;
inline constexpr std::uint64_t kUnlimitedOcrMaxRgbBytes = 268435456;  // 256 MiB

struct UnlimitedOcrImageRuntimeInput {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb_bytes;  // [height, width, 3]
};

struct UnlimitedOcrRuntimeInputError {
  std::string field;
  std::string message_text;

  // "invalid Unlimited-OCR runtime input {field}: {message}"
  std::string message() const;
  std::string to_string() const { return message(); }
  // "InvalidField { field: \"...\", message: \"...\" }"
  std::string debug_string() const;
  friend bool operator==(const UnlimitedOcrRuntimeInputError&, const UnlimitedOcrRuntimeInputError&) = default;
};

UnlimitedOcrRuntimeInputError invalid_input(std::string field, std::string message);

struct UnlimitedOcrRuntimeInputs {
  std::uint32_t image_token_id = 0;
  std::uint32_t soft_token_count = 0;
  bool cropping = true;
  std::vector<UnlimitedOcrImageRuntimeInput> images;

  bool has_media() const { return !images.empty(); }
  // Exactly one page; the soft-token count of its tile grid; one contiguous run of that many
  // image tokens in the prompt; the page's size caps and byte count. Reads no page byte.
  base::Result<void, UnlimitedOcrRuntimeInputError> validate_for_prompt_tokens(
      std::span<const std::uint32_t> prompt) const;
};

// The tile grid (columns, rows) the document preprocessing cuts a page into; (1, 1): no tiles.
std::pair<std::uint32_t, std::uint32_t> unlimited_ocr_crop_grid(std::uint32_t width, std::uint32_t height,
                                                                bool cropping);
// Image tokens of a grid: 273 for (1, 1), else 273 + 10 * rows * (10 * columns + 1).
std::uint32_t unlimited_ocr_expected_tokens(std::pair<std::uint32_t, std::uint32_t> grid);

}  // namespace zo::core
