/*
 * Validates a request's images and sound clips against a prompt length, words the first failure,
 * and derives one cache key from both kinds. Each item first passes the shared span check and then
 * the checks of its own kind. Its span joins a single list, which is tested for overlaps once all
 * items have passed. The key lists image digests before sound digests and is computed without
 * running the checks.
 */
#include "core/multimodal/nemotron_omni_inputs.h"

#include <cmath>

#include "base/saturating.h"
#include "base/text.h"
#include "core/multimodal/media_digest.h"
#include "core/multimodal/media_spans.h"

namespace zo::core {

namespace {

using NErr = NemotronOmniRuntimeInputError;
using NKind = NErr::Kind;

// The span checks every item shares: a soft-token run inside the prompt.
base::Result<void, NErr> check_omni_span(std::uint64_t start, std::uint32_t count, std::uint64_t prompt_len) {
  // A zero count is reported before the position, so an item with both problems yields
  // ZeroSoftTokens.
  if (count == 0) return base::err(NErr{NKind::ZeroSoftTokens, 0, 0, {}});
  if (start >= prompt_len) return base::err(NErr{NKind::PlaceholderOutOfRange, start, prompt_len, {}});
  // The end is exclusive and saturates instead of wrapping. Start 45 with 256 tokens ends at 301,
  // which a prompt of 300 rejects; start 44 would just fit.
  const std::uint64_t end = base::sat_add(start, count);
  if (end > prompt_len) {
    return base::err(NErr::geometry("placeholder span " + std::to_string(start) + ".." + std::to_string(end) +
                                    " exceeds prompt length " + std::to_string(prompt_len)));
  }
  return {};
}

}  // namespace

std::string NemotronOmniRuntimeInputError::message() const {
  using std::to_string;
  switch (kind) {
    case NKind::PlaceholderOutOfRange:
      return "Nemotron Omni placeholder_index " + to_string(a) + " out of prompt range [0, " + to_string(b) + ")";
    case NKind::EmptyMedia: return "Nemotron Omni media tensor is empty";
    case NKind::ZeroSoftTokens: return "Nemotron Omni soft_token_count must be > 0";
    case NKind::TooManyImages:
      return "Nemotron Omni request carries " + to_string(a) + " images, exceeding the " + to_string(b) + " item limit";
    case NKind::TooManyAudios:
      return "Nemotron Omni request carries " + to_string(a) + " audios, exceeding the " + to_string(b) + " item limit";
    case NKind::InvalidGeometry: return "Nemotron Omni media geometry invalid: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return {};
}

std::string NemotronOmniRuntimeInputError::debug_string() const {
  const std::string ab = "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
  switch (kind) {
    case NKind::PlaceholderOutOfRange: return "PlaceholderOutOfRange" + ab;
    case NKind::EmptyMedia: return "EmptyMedia";
    case NKind::ZeroSoftTokens: return "ZeroSoftTokens";
    case NKind::TooManyImages: return "TooManyImages" + ab;
    case NKind::TooManyAudios: return "TooManyAudios" + ab;
    case NKind::InvalidGeometry: return "InvalidGeometry(" + base::debug_quote(detail) + ")";
  }
  return {};
}

base::Result<void, NErr> NemotronOmniRuntimeInputs::validate_for_prompt_len(std::uint64_t prompt_len) const {
  using std::to_string;
  // The limit applies to each kind separately, so 40 images together with 40 sound clips get past
  // both counts.
  if (images.size() > kNemotronOmniMaxItems) {
    return base::err(NErr{NKind::TooManyImages, images.size(), kNemotronOmniMaxItems, {}});
  }
  if (audios.size() > kNemotronOmniMaxItems) {
    return base::err(NErr{NKind::TooManyAudios, audios.size(), kNemotronOmniMaxItems, {}});
  }
  std::vector<MediaSpan> spans;
  for (const NemotronOmniImageRuntimeInput& im : images) {
    // Returns the helper's error unchanged, so a bad span is reported ahead of empty pixels or bad
    // geometry.
    ZO_RETURN_IF_ERROR(check_omni_span(im.placeholder_index, im.soft_token_count, prompt_len));
    if (im.pixel_values.empty()) return base::err(NErr{NKind::EmptyMedia, 0, 0, {}});
    // Must come before the remainders and divisions below, which need a non-zero unit.
    if (im.height == 0 || im.width == 0 || im.patch_size == 0 || im.spatial_downsample_factor == 0) {
      return base::err(NErr::geometry("height, width, patch_size, and spatial_downsample_factor must be positive"));
    }
    // Capping the 64-bit product keeps large factors from wrapping to 0, which the remainder below
    // could not take.
    const std::uint32_t unit = base::saturate_u32(std::uint64_t{im.patch_size} * im.spatial_downsample_factor);
    if (im.height % unit != 0 || im.width % unit != 0) {
      return base::err(NErr::geometry(to_string(im.height) + "x" + to_string(im.width) +
                                      " is not divisible by patch_size*downsample_factor " + to_string(unit)));
    }
    // Three times a 32-bit height fits in 64 bits; multiplying by the width may not, so only that
    // step saturates.
    const std::uint64_t expected = base::sat_mul(3 * std::uint64_t{im.height}, im.width);
    if (im.pixel_values.size() != expected) {
      return base::err(NErr::geometry("pixel_values len " + to_string(im.pixel_values.size()) + " != 3*height*width " +
                                      to_string(expected)));
    }
    // The product stays in 64 bits, so a huge grid cannot wrap to match a 32-bit token count. For
    // 448x448 with patch size 14 and factor 2, the unit is 28 and the grid 16 by 16, giving 256.
    const std::uint64_t patches = std::uint64_t{im.height / unit} * (im.width / unit);
    if (im.soft_token_count != patches) {
      return base::err(NErr::geometry("soft_token_count " + to_string(im.soft_token_count) +
                                      " != downsampled patch count " + to_string(patches)));
    }
    spans.push_back({im.placeholder_index, im.soft_token_count});
  }
  for (const NemotronOmniAudioRuntimeInput& au : audios) {
    ZO_RETURN_IF_ERROR(check_omni_span(au.placeholder_index, au.soft_token_count, prompt_len));
    if (au.samples.empty()) return base::err(NErr{NKind::EmptyMedia, 0, 0, {}});
    // A zero rate makes the flag false at once and skips the scan; otherwise the scan stops at the
    // first NaN or infinity. Both cases share one message.
    bool finite = au.sample_rate != 0;
    for (size_t i = 0; finite && i < au.samples.size(); ++i) finite = std::isfinite(au.samples[i]);
    if (!finite) return base::err(NErr::geometry("sample_rate must be positive and waveform samples must be finite"));
    spans.push_back({au.placeholder_index, au.soft_token_count});
  }
  // Images and sound clips share this list, so a clip that starts inside an image's run is caught
  // too.
  if (auto overlap = first_overlapping_spans(spans)) return base::err(NErr::geometry(overlap_message(*overlap)));
  return {};
}

std::string NemotronOmniRuntimeInputs::media_prefix_key(std::string_view model_identity) const {
  if (!has_media()) return {};
  std::vector<std::string> digests;
  // Digests go in by kind, then by position in each vector, not by prompt position. Prompt
  // position still counts, because each identity carries its placeholder index.
  digests.reserve(images.size() + audios.size());
  for (const auto& im : images) {
    const std::string identity =
        media_item_identity(model_identity, {static_cast<std::int64_t>(MediaLayoutKind::Image),
                                             static_cast<std::int64_t>(im.placeholder_index), im.height, im.width,
                                             im.patch_size, im.spatial_downsample_factor});
    digests.push_back(media_digest_f32(im.pixel_values, im.soft_token_count, identity));
  }
  for (const auto& au : audios) {
    // The kind tag and the shorter layout keep a clip apart from an image with the same floats and
    // token count. The sample rate is included because equal samples at another rate are different
    // sound.
    const std::string identity =
        media_item_identity(model_identity, {static_cast<std::int64_t>(MediaLayoutKind::Audio),
                                             static_cast<std::int64_t>(au.placeholder_index), au.sample_rate});
    digests.push_back(media_digest_f32(au.samples, au.soft_token_count, identity));
  }
  return ordered_media_digests_key(digests);
}

}  // namespace zo::core
