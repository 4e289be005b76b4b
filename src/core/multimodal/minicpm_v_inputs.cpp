/*
 * Checks an image payload against a prompt length, words the first failure, and reduces the images
 * to one cache key. Validation stops at the first failing check and stores the numbers involved in
 * the error record, from which the two text methods build their output. Spans are collected while
 * the images are checked one by one and compared with each other only after all of them pass. The
 * key is computed independently and does not run the checks.
 */
#include "core/multimodal/minicpm_v_inputs.h"

#include "base/saturating.h"
#include "base/text.h"
#include "core/multimodal/media_digest.h"
#include "core/multimodal/media_spans.h"

namespace zo::core {

namespace {
using MErr = MiniCpmV46RuntimeInputError;
using MKind = MErr::Kind;
}  // namespace

std::string MiniCpmV46RuntimeInputError::message() const {
  switch (kind) {
    case MKind::PlaceholderOutOfRange:
      return "MiniCPM-V 4.6 image placeholder_index " + std::to_string(a) + " out of prompt range [0, " +
             std::to_string(b) + ")";
    case MKind::EmptyPixels: return "MiniCPM-V 4.6 image pixel_values are empty";
    case MKind::ZeroSoftTokens: return "MiniCPM-V 4.6 soft_token_count must be > 0";
    case MKind::TooManyImages:
      return "MiniCPM-V 4.6 request carries " + std::to_string(a) + " images, exceeding the " + std::to_string(b) +
             " image limit";
    case MKind::InvalidGeometry: return "MiniCPM-V 4.6 geometry invalid: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return {};
}

std::string MiniCpmV46RuntimeInputError::debug_string() const {
  const std::string ab = "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
  switch (kind) {
    case MKind::PlaceholderOutOfRange: return "PlaceholderOutOfRange" + ab;
    case MKind::EmptyPixels: return "EmptyPixels";
    case MKind::ZeroSoftTokens: return "ZeroSoftTokens";
    case MKind::TooManyImages: return "TooManyImages" + ab;
    case MKind::InvalidGeometry: return "InvalidGeometry(" + base::debug_quote(detail) + ")";
  }
  return {};
}

base::Result<void, MErr> MiniCpmV46RuntimeInputs::validate_for_prompt_len(std::uint64_t prompt_len) const {
  using std::to_string;
  // The count comes first, so an oversized request is refused before any image is looked at.
  if (images.size() > kMiniCpmV46MaxImages) {
    return base::err(MErr{MKind::TooManyImages, images.size(), kMiniCpmV46MaxImages, {}});
  }
  std::vector<MediaSpan> spans;
  for (const MiniCpmV46ImageRuntimeInput& im : images) {
    if (im.soft_token_count == 0) return base::err(MErr{MKind::ZeroSoftTokens, 0, 0, {}});
    if (im.pixel_values.empty()) return base::err(MErr{MKind::EmptyPixels, 0, 0, {}});
    if (im.placeholder_index >= prompt_len) {
      return base::err(MErr{MKind::PlaceholderOutOfRange, im.placeholder_index, prompt_len, {}});
    }
    // These zero checks must precede the remainders and divisions below, which would otherwise
    // divide by zero.
    if (im.height == 0 || im.width == 0 || im.patch_size == 0 || im.spatial_downsample_factor == 0) {
      return base::err(MErr::geometry("height, width, patch_size, and spatial_downsample_factor must be positive"));
    }
    // The product is formed in 64 bits and capped. With 65536 for both factors a 32-bit product
    // would wrap to 0 and break the remainder below; capped, it is 4294967295 and the size simply
    // fails to divide.
    const std::uint32_t u = base::saturate_u32(std::uint64_t{im.patch_size} * im.spatial_downsample_factor);
    if (im.height % u != 0 || im.width % u != 0) {
      return base::err(MErr::geometry(to_string(im.height) + "x" + to_string(im.width) +
                                      " is not divisible by patch_size*downsample_factor " + to_string(u)));
    }
    // Height times width fits in 64 bits, but the factor 3 can overflow, hence the saturating
    // step. A 448x448 image needs 602112 values.
    const std::uint64_t expected_len = base::sat_mul(std::uint64_t{im.height} * im.width, 3);
    if (im.pixel_values.size() != expected_len) {
      return base::err(MErr::geometry("pixel_values len " + to_string(im.pixel_values.size()) + " != height*width*3 " +
                                      to_string(expected_len)));
    }
    // For 448x448 with patch size 14 and factor 4, u is 56 and the grid is 8 by 8, giving 64 soft
    // tokens.
    const std::uint32_t grid = base::saturate_u32(std::uint64_t{im.height / u} * (im.width / u));
    if (im.soft_token_count != grid) {
      return base::err(MErr::geometry("soft_token_count " + to_string(im.soft_token_count) +
                                      " != downsampled grid token count " + to_string(grid)));
    }
    // The end is exclusive: start 36 with 64 tokens ends at 100 and fits a prompt of 100, while
    // start 37 ends at 101 and fails.
    const std::uint64_t end = base::sat_add(im.placeholder_index, im.soft_token_count);
    if (end > prompt_len) {
      return base::err(MErr::geometry("placeholder span " + to_string(im.placeholder_index) + ".." + to_string(end) +
                                      " exceeds prompt length " + to_string(prompt_len)));
    }
    spans.push_back({im.placeholder_index, im.soft_token_count});
  }
  // Sorting reorders only the local span list, so the images keep the order that the key depends
  // on.
  if (auto overlap = first_overlapping_spans(spans)) {
    return base::err(MErr::geometry(overlap_message(*overlap)));
  }
  return {};
}

std::string MiniCpmV46RuntimeInputs::media_prefix_key(std::string_view model_identity) const {
  if (images.empty()) return {};
  std::vector<std::string> digests;
  digests.reserve(images.size());
  for (const MiniCpmV46ImageRuntimeInput& im : images) {
    // The placement needs an explicit cast because a braced list rejects narrowing from unsigned
    // 64-bit; the 32-bit fields widen without one. The soft-token count is left out here as the
    // digest takes it separately.
    const std::string identity =
        media_item_identity(model_identity, {static_cast<std::int64_t>(MediaLayoutKind::Image),
                                             static_cast<std::int64_t>(im.placeholder_index), im.height, im.width,
                                             im.patch_size, im.spatial_downsample_factor});
    digests.push_back(media_digest_f32(im.pixel_values, im.soft_token_count, identity));
  }
  return ordered_media_digests_key(digests);
}

}  // namespace zo::core
