/*
 * Checks that the media of a request fit the expanded prompt and that their tensors have the sizes
 * their spans promise. The walk over images, audios and videos builds a field path for each item
 * and hands it to shared span and tensor checks, which return an error naming that path. Span
 * checks come before tensor checks, since the latter take the span's soft token count as the
 * number to match. Nothing is modified, and the first error is returned to the caller.
 */
#include "core/multimodal/gemma4_unified_inputs.h"

#include "base/text.h"

namespace zo::core {

namespace {

using G4InputErr = Gemma4UnifiedRuntimeInputError;

G4InputErr g4_error(std::string field, std::string message) { return G4InputErr{std::move(field), std::move(message)}; }

// Builds the indexed form used in error paths: "images" and 0 give "images[0]".
std::string g4_path(std::string_view list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

}  // namespace

// The switch has no default label, so compilers that warn about unhandled enumerators can point
// here when one is added.
std::string_view modality_text(Gemma4UnifiedModality m) {
  switch (m) {
    case Gemma4UnifiedModality::Image: return "Image";
    case Gemma4UnifiedModality::Audio: return "Audio";
    case Gemma4UnifiedModality::Video: return "Video";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Image";
}

std::string Gemma4UnifiedRuntimeInputError::message() const {
  return "invalid Gemma4 unified runtime input " + field + ": " + message_text;
}

// The text member is printed under the name "message", not under its member name message_text.
std::string Gemma4UnifiedRuntimeInputError::debug_string() const {
  return "Gemma4UnifiedRuntimeInputError { field: " + base::debug_quote(field) +
         ", message: " + base::debug_quote(message_text) + " }";
}

// Returns the exclusive end of the span, so that the video check can bound its frame ranges
// without adding again. Because the replacement count is at least 1, a span that passes also has
// its start inside the prompt.
base::Result<std::uint64_t, G4InputErr> validate_span_bounds(std::string_view path, const Gemma4UnifiedTokenSpan& span,
                                                             Gemma4UnifiedModality expected, std::uint64_t prompt_len) {
  const std::string p(path);
  if (span.modality != expected) {
    return base::err(g4_error(p + ".modality", "expected " + std::string(modality_text(expected)) + ", found " +
                                                   std::string(modality_text(span.modality))));
  }
  if (span.soft_token_count == 0) return base::err(g4_error(p + ".soft_token_count", "must be greater than zero"));
  if (span.replacement_token_count == 0) {
    return base::err(g4_error(p + ".replacement_token_count", "must be greater than zero"));
  }
  std::uint64_t end = 0;
  // The start is a caller-supplied 64-bit value. A wrapped sum would be small and pass the length
  // check below, so the overflow is caught first.
  if (__builtin_add_overflow(span.replacement_start, std::uint64_t{span.replacement_token_count}, &end)) {
    return base::err(g4_error(p + ".replacement_start", "span end overflow"));
  }
  // The end is exclusive, so a span may finish exactly at the prompt's end: start 10 with 5 tokens
  // needs a prompt of at least 15.
  if (end > prompt_len) {
    return base::err(g4_error(p, "replacement span [" + std::to_string(span.replacement_start) + ".." +
                                     std::to_string(end) + ") exceeds prompt length " + std::to_string(prompt_len)));
  }
  return end;
}

// For media that form one unbroken run: begin marker, soft tokens, end marker. An image of 266
// soft tokens must therefore replace its placeholder with 268 tokens.
base::Result<void, G4InputErr> validate_contiguous_span(std::string_view path, const Gemma4UnifiedTokenSpan& span,
                                                        Gemma4UnifiedModality expected, std::uint64_t prompt_len) {
  ZO_RETURN_IF_ERROR(validate_span_bounds(path, span, expected, prompt_len));
  const std::string p(path);
  // Keeps the addition below within 32 bits: 0xFFFFFFFD + 2 is the largest sum that fits, and
  // 0xFFFFFFFE would wrap to 0.
  if (span.soft_token_count >= 0xFFFFFFFEu) return base::err(g4_error(p + ".soft_token_count", "span length overflow"));
  const std::uint32_t want = span.soft_token_count + 2;
  if (span.replacement_token_count != want) {
    return base::err(g4_error(p + ".replacement_token_count", "expected soft_token_count + 2 boundary tokens (" +
                                                                  std::to_string(want) + "), found " +
                                                                  std::to_string(span.replacement_token_count)));
  }
  return {};
}

// For videos whose frames have separate runs with markers and timestamps between them. Expects the
// start and end of a span that already passed the bounds check. With start 100 and end 113, two
// frames of three tokens could lie at 102..105 and 109..112, and the span must then count 6 soft
// tokens.
base::Result<void, G4InputErr> validate_video_span(size_t video_index,
                                                   std::span<const Gemma4UnifiedSoftTokenRange> ranges,
                                                   std::uint64_t replacement_start, std::uint64_t end,
                                                   std::uint32_t frame_count, std::uint32_t soft_token_count) {
  using std::to_string;
  // The list name is fixed here, which is why this check takes the video's index where the others
  // take a path.
  const std::string base_path = g4_path("videos", video_index) + ".soft_token_ranges";
  if (ranges.size() != frame_count) {
    return base::err(g4_error(
        base_path, "expected one range per frame (" + to_string(frame_count) + "), found " + to_string(ranges.size())));
  }
  // Starting from the span's start lets the first range go through the same order test as the
  // later ones.
  std::uint64_t prev_end = replacement_start;
  std::uint64_t sum = 0;
  for (size_t j = 0; j < ranges.size(); ++j) {
    const Gemma4UnifiedSoftTokenRange& r = ranges[j];
    const std::string rp = base_path + "[" + to_string(j) + "]";
    if (r.soft_token_count == 0) return base::err(g4_error(rp + ".soft_token_count", "must be greater than zero"));
    // Only the start is tested here; a range that begins inside the span can still run past its
    // end, which the next two checks catch.
    if (r.start < replacement_start || r.start >= end) {
      return base::err(g4_error(rp + ".start", "must be inside replacement span [" + to_string(replacement_start) +
                                                   ".." + to_string(end) + ")"));
    }
    std::uint64_t range_end = 0;
    if (__builtin_add_overflow(r.start, std::uint64_t{r.soft_token_count}, &range_end)) {
      return base::err(g4_error(rp, "range end overflow"));
    }
    if (range_end > end) {
      return base::err(
          g4_error(rp, "range end " + to_string(range_end) + " exceeds replacement end " + to_string(end)));
    }
    // Ranges may touch but not overlap: after 102..105 the next one may start at 105 but not at
    // 104. Comparing with the previous end alone is enough, because the earlier ranges were held
    // to the same order.
    if (r.start < prev_end) return base::err(g4_error(rp + ".start", "ranges must be non-overlapping and sorted"));
    prev_end = range_end;
    sum += r.soft_token_count;  // at most 2^32 ranges of < 2^32 each: fits in 64 bits
  }
  // Gaps between ranges are allowed, so the total is compared with the soft token count and not
  // with the span's length.
  if (sum != soft_token_count) {
    return base::err(g4_error(
        base_path, "sum to " + to_string(sum) + " soft tokens, but span expects " + to_string(soft_token_count)));
  }
  return {};
}

// Works for images and for whole videos. Position rows are valid patches first and padding after,
// and the number of valid rows must equal the span's soft tokens.
base::Result<void, G4InputErr> validate_vision_tensors(std::string_view path, size_t pixel_value_count,
                                                       std::span<const Gemma4PatchPosition> positions,
                                                       std::uint32_t soft_token_count) {
  using std::to_string;
  const std::string p(path);
  if (positions.empty())
    return base::err(g4_error(p + ".pixel_position_ids", "must contain at least one patch position"));
  // The first comparison is needed for an empty pixel array, since 0 divides evenly by any patch
  // count. The second makes each patch own the same number of values: 12 values for 4 patches
  // pass, 10 do not.
  if (pixel_value_count < positions.size() || pixel_value_count % positions.size() != 0) {
    return base::err(g4_error(p + ".pixel_values", "length " + to_string(pixel_value_count) +
                                                       " must divide evenly by patch count " +
                                                       to_string(positions.size())));
  }
  bool padding_seen = false;
  std::uint64_t valid = 0;
  for (size_t k = 0; k < positions.size(); ++k) {
    const auto& row = positions[k];
    const std::string rp = p + ".pixel_position_ids[" + to_string(k) + "]";
    // A negative first coordinate is accepted only as the exact pair [-1, -1]; [-1, 5] and [-2,
    // -2] are refused.
    if (row[0] < 0) {
      if (row[0] != -1 || row[1] != -1) {
        return base::err(g4_error(rp, "must be a non-negative patch position or [-1, -1] padding"));
      }
      padding_seen = true;
      continue;
    }
    // The first coordinate is non-negative here, so this refuses half-negative rows such as [5,
    // -1].
    if (row[1] < 0) return base::err(g4_error(rp, "must be a non-negative patch position or [-1, -1] padding"));
    // One padding row ends the valid part for good. Valid, padding, valid is refused at the third
    // row, so consumers can treat the first soft_token_count rows as the real patches.
    if (padding_seen)
      return base::err(g4_error(rp, "valid patch positions must be a prefix before [-1, -1] padding rows"));
    ++valid;
  }
  // Padding rows are left out of the count: 280 rows of which 14 are padding match a span of 266
  // soft tokens.
  if (valid != soft_token_count) {
    return base::err(g4_error(p + ".pixel_position_ids", "contains " + to_string(valid) +
                                                             " valid patch positions, but span expects " +
                                                             to_string(soft_token_count) + " soft tokens"));
  }
  return {};
}

base::Result<void, G4InputErr> Gemma4UnifiedRuntimeInputs::validate_for_prompt_len(std::uint64_t prompt_len) const {
  using std::to_string;
  for (size_t i = 0; i < images.size(); ++i) {
    const auto& im = images[i];
    ZO_RETURN_IF_ERROR(
        validate_contiguous_span(g4_path("images", i) + ".span", im.span, Gemma4UnifiedModality::Image, prompt_len));
    ZO_RETURN_IF_ERROR(validate_vision_tensors(g4_path("images", i), im.pixel_values.size(), im.pixel_position_ids,
                                               im.span.soft_token_count));
  }
  for (size_t i = 0; i < audios.size(); ++i) {
    const auto& au = audios[i];
    const std::string p = g4_path("audios", i);
    ZO_RETURN_IF_ERROR(validate_contiguous_span(p + ".span", au.span, Gemma4UnifiedModality::Audio, prompt_len));
    // Must come before the size comparison: with either count at zero the product is 0, and an
    // empty feature array would match it.
    if (au.frame_count == 0 || au.feature_count == 0) {
      return base::err(g4_error(p, "frame_count and feature_count must be greater than zero"));
    }
    // One factor is widened before multiplying. In 32 bits, 65536 x 65536 would wrap to 0 and
    // match an empty array.
    const std::uint64_t product = std::uint64_t{au.frame_count} * au.feature_count;
    if (au.input_features.size() != product) {
      return base::err(g4_error(p + ".input_features", "length " + to_string(au.input_features.size()) +
                                                           " must equal frame_count * feature_count (" +
                                                           to_string(product) + ")"));
    }
    // Audio has one soft token per feature frame.
    if (au.span.soft_token_count != au.frame_count) {
      return base::err(g4_error(p + ".frame_count", "must match span.soft_token_count " +
                                                        to_string(au.span.soft_token_count) + "; found " +
                                                        to_string(au.frame_count)));
    }
  }
  for (size_t i = 0; i < videos.size(); ++i) {
    const auto& v = videos[i];
    const std::string p = g4_path("videos", i);
    ZO_TRY(const std::uint64_t end,
           validate_span_bounds(p + ".span", v.span, Gemma4UnifiedModality::Video, prompt_len));
    // Guards the remainder and the division by frame_count further down.
    if (v.frame_count == 0) return base::err(g4_error(p + ".frame_count", "must be greater than zero"));
    // Without ranges the whole video must be a single run between two markers; with ranges the
    // replacement count is not tied to the soft tokens, as timestamps add to it.
    if (v.soft_token_ranges.empty()) {
      ZO_RETURN_IF_ERROR(validate_contiguous_span(p + ".span", v.span, Gemma4UnifiedModality::Video, prompt_len));
    } else {
      ZO_RETURN_IF_ERROR(validate_video_span(i, v.soft_token_ranges, v.span.replacement_start, end, v.frame_count,
                                             v.span.soft_token_count));
    }
    ZO_RETURN_IF_ERROR(
        validate_vision_tensors(p, v.pixel_values.size(), v.pixel_position_ids, v.span.soft_token_count));
    // At least 1 here, since the tensor check refuses an empty position list. Padding rows are
    // included.
    const std::uint64_t rows = v.pixel_position_ids.size();
    if (rows % v.frame_count != 0) {
      return base::err(g4_error(
          p + ".pixel_position_ids",
          "patch count " + to_string(rows) + " must divide evenly by frame_count " + to_string(v.frame_count)));
    }
    const std::uint64_t per_frame = rows / v.frame_count;
    // Does nothing for a video without ranges. With ranges, there is one per frame and each must
    // equal the rows per frame, so their sum is the row count; together with the tensor check this
    // means such a video has no padding rows. For 2 frames and 6 rows, each range must hold 3
    // tokens.
    for (size_t j = 0; j < v.soft_token_ranges.size(); ++j) {
      const auto& r = v.soft_token_ranges[j];
      if (r.soft_token_count != per_frame) {
        return base::err(g4_error(p + ".soft_token_ranges[" + to_string(j) + "].soft_token_count",
                                  "expected " + to_string(per_frame) + " soft tokens per frame (" + to_string(rows) +
                                      " patches / " + to_string(v.frame_count) + " frames), found " +
                                      to_string(r.soft_token_count)));
      }
    }
  }
  return {};
}

}  // namespace zo::core
