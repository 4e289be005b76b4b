/*
 * Works out how a page is tiled and checks a request against that. The page size picks a grid, the
 * grid fixes the number of image tokens, and validation compares that number first with the
 * declared count and then with the prompt. The page's dimensions and byte length are checked last,
 * from sizes alone.
 */
#include "core/multimodal/unlimited_ocr_inputs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace zo::core {

namespace {

// The 118 candidate grids with 2..32 tiles: by tile count, then by the larger side, then by
// columns.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ocr_candidate_grids() {
  // Built and sorted on the first call; initialisation of a local static is thread-safe, and the
  // list is only read afterwards.
  static const std::vector<std::pair<std::uint32_t, std::uint32_t>> grids = [] {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> g;
    for (std::uint32_t c = 1; c <= 32; ++c) {
      for (std::uint32_t r = 1; c * r <= 32; ++r) {
        if (c * r >= 2) g.emplace_back(c, r);
      }
    }
    // The order is part of the result, since the grid search settles ties by which candidate comes
    // first. Four tiles sort as (2, 2), (1, 4), (4, 1).
    std::sort(g.begin(), g.end(), [](const auto& x, const auto& y) {
      const auto px = x.first * x.second, py = y.first * y.second;
      if (px != py) return px < py;
      const auto mx = std::max(x.first, x.second), my = std::max(y.first, y.second);
      if (mx != my) return mx < my;
      return x.first < y.first;
    });
    return g;
  }();
  return grids;
}

}  // namespace

std::string UnlimitedOcrRuntimeInputError::message() const {
  return "invalid Unlimited-OCR runtime input " + field + ": " + message_text;
}

std::string UnlimitedOcrRuntimeInputError::debug_string() const {
  return "InvalidField { field: " + base::debug_quote(field) + ", message: " + base::debug_quote(message_text) + " }";
}

UnlimitedOcrRuntimeInputError invalid_input(std::string field, std::string message) {
  return UnlimitedOcrRuntimeInputError{std::move(field), std::move(message)};
}

std::pair<std::uint32_t, std::uint32_t> unlimited_ocr_crop_grid(std::uint32_t width, std::uint32_t height,
                                                                bool cropping) {
  // The zero test also guards the division below, as validation calls this before it has rejected
  // empty pages.
  if (!cropping || width == 0 || height == 0 || (width <= 640 && height <= 640)) return {1, 1};
  const double aspect = static_cast<double>(width) / static_cast<double>(height);
  const double area = static_cast<double>(width) * static_cast<double>(height);
  std::pair<std::uint32_t, std::uint32_t> best{1, 1};
  double best_diff = std::numeric_limits<double>::infinity();
  for (const auto& [c, r] : ocr_candidate_grids()) {
    const double diff = std::fabs(aspect - static_cast<double>(c) / static_cast<double>(r));
    // Equal fractions such as 1/2 and 2/4 divide to the same double, so the exact comparison below
    // finds real ties.
    if (diff < best_diff) {
      best = {c, r};
      best_diff = diff;
    } else if (diff == best_diff && area > 204800.0 * c * r) {
      // On a tie the later grid wins only if the page has more than half the pixels of its 640 x
      // 640 tiles. A 1000 x 1000 page stays at (2, 2), as (3, 3) needs over 1,843,200; a 2000 x
      // 2000 page moves up to (4, 4).
      best = {c, r};
    }
  }
  return best;
}

std::uint32_t unlimited_ocr_expected_tokens(std::pair<std::uint32_t, std::uint32_t> grid) {
  if (grid.first == 1 && grid.second == 1) return 273;
  // For example, (2, 2) gives 273 + 20 * 21 = 693.
  return 273 + 10 * grid.second * (10 * grid.first + 1);
}

// Returns the first failure. A page with a zero side is measured as grid (1, 1), so it is reported
// as zero-sized only when the declared count and the prompt both match 273.
base::Result<void, UnlimitedOcrRuntimeInputError> UnlimitedOcrRuntimeInputs::validate_for_prompt_tokens(
    std::span<const std::uint32_t> prompt) const {
  using std::to_string;
  if (images.size() != 1) {
    return base::err(invalid_input(
        "images", "native Unlimited-OCR requires exactly one source image, found " + to_string(images.size())));
  }
  const UnlimitedOcrImageRuntimeInput& page = images[0];
  const std::uint32_t expected =
      unlimited_ocr_expected_tokens(unlimited_ocr_crop_grid(page.width, page.height, cropping));
  if (soft_token_count != expected) {
    return base::err(invalid_input("soft_token_count", "Unlimited-OCR preprocessing requires " + to_string(expected) +
                                                           ", found " + to_string(soft_token_count)));
  }
  size_t count = 0;
  bool contiguous = true;
  size_t last = 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (prompt[i] != image_token_id) continue;
    // `last` means something only after the first match. Positions 5, 6, 9 fail at 9, because 7
    // was due.
    if (count > 0 && i != last + 1) contiguous = false;
    last = i;
    ++count;
  }
  // The count is reported before a gap, so the contiguity error implies the right number of
  // tokens.
  if (count != soft_token_count) {
    return base::err(invalid_input("image_token_id", "prompt contains " + to_string(count) +
                                                         " image tokens, expected " + to_string(soft_token_count)));
  }
  if (!contiguous)
    return base::err(invalid_input("image_token_id", "expanded image tokens must form one contiguous run"));
  if (page.width == 0 || page.height == 0) return base::err(invalid_input("images[0].dimensions", "must be non-zero"));
  if (page.width > kUnlimitedOcrMaxSide || page.height > kUnlimitedOcrMaxSide) {
    return base::err(invalid_input("images[0].dimensions",
                                   "must not exceed " + to_string(kUnlimitedOcrMaxSide) + " pixels per side"));
  }
  // Both sides are at most 32768 here, so the product cannot overflow. The byte cap is still
  // needed: a page at both limits would take 3,221,225,472 bytes.
  const std::uint64_t bytes = 3 * std::uint64_t{page.width} * page.height;
  if (bytes > kUnlimitedOcrMaxRgbBytes) {
    return base::err(invalid_input("images[0].rgb_bytes",
                                   "decoded RGB payload exceeds " + to_string(kUnlimitedOcrMaxRgbBytes) + " bytes"));
  }
  // An exact match lets later code index any pixel from width and height.
  if (page.rgb_bytes.size() != bytes) {
    return base::err(invalid_input("images[0].rgb_bytes", "length " + to_string(page.rgb_bytes.size()) +
                                                              " does not match " + to_string(page.width) + "x" +
                                                              to_string(page.height) + "x3=" + to_string(bytes)));
  }
  return {};
}

}  // namespace zo::core
