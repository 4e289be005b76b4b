// JSON forms of the family media payloads: objects keyed by field name (unknown keys ignored, a
// repeated key refused, the first missing required key named), or arrays of the fields in
// declaration order. Include only where payloads are read; the records themselves live in the
// family headers.
#pragma once

#include <tuple>

#include "base/json_bind.h"
#include "core/multimodal/gemma4_unified_inputs.h"
#include "core/multimodal/minicpm_v_inputs.h"
#include "core/multimodal/nemotron_omni_inputs.h"
#include "core/multimodal/qwen3_vl_inputs.h"
#include "core/multimodal/unlimited_ocr_inputs.h"

namespace zo::base::json {

// ---- Qwen3-VL ----
template <>
struct RecordSpec<zo::core::Qwen3VlImageRuntimeInput> {
  using R = zo::core::Qwen3VlImageRuntimeInput;
  // The name is a hand-written literal, so renaming the C++ type leaves it unchanged until it is
  // edited here as well.
  static constexpr std::string_view kName = "Qwen3VlImageRuntimeInput";
  // Entry order is the positional order of the array form: slot 0 is placeholder_index, slot 5 is
  // grid_t and slot 11 is is_video. Inserting or moving an entry shifts the meaning of later slots
  // in existing array payloads, while object payloads are unaffected. kDefault marks a key the
  // object form may omit. The spec only maps names to members; agreement between counts, sizes and
  // geometry is tested separately by Qwen3VlImageRuntimeInput::validate.
  static constexpr auto kFields = std::tuple{
      field("placeholder_index", &R::placeholder_index),
      field("soft_token_count", &R::soft_token_count),
      field("patches", &R::patches),
      field("num_patches", &R::num_patches),
      field("patch_dim", &R::patch_dim),
      field("grid_t", &R::grid_t, kDefault),
      field("height", &R::height),
      field("width", &R::width),
      field("patch_size", &R::patch_size),
      field("temporal_patch_size", &R::temporal_patch_size, kDefault),
      field("spatial_merge_size", &R::spatial_merge_size),
      field("is_video", &R::is_video, kDefault),
  };
};
template <>
struct RecordSpec<zo::core::Qwen3VlRuntimeInputs> {
  using R = zo::core::Qwen3VlRuntimeInputs;
  static constexpr std::string_view kName = "Qwen3VlRuntimeInputs";
  // With its only field defaulted, an empty object is accepted, and
  // Qwen3VlRuntimeInputs::validate_for_prompt_len also passes a list with no images.
  static constexpr auto kFields = std::tuple{field("images", &R::images, kDefault)};
};

// ---- MiniCPM-V 4.6 ----
template <>
struct RecordSpec<zo::core::MiniCpmV46ImageRuntimeInput> {
  using R = zo::core::MiniCpmV46ImageRuntimeInput;
  static constexpr std::string_view kName = "MiniCpmV46ImageRuntimeInput";
  // Only spatial_downsample_factor may be left out. It is also the last entry, so the required
  // fields keep slots 0 to 5 in the array form.
  static constexpr auto kFields = std::tuple{
      field("placeholder_index", &R::placeholder_index),
      field("soft_token_count", &R::soft_token_count),
      field("pixel_values", &R::pixel_values),
      field("height", &R::height),
      field("width", &R::width),
      field("patch_size", &R::patch_size),
      field("spatial_downsample_factor", &R::spatial_downsample_factor, kDefault),
  };
};
template <>
struct RecordSpec<zo::core::MiniCpmV46RuntimeInputs> {
  using R = zo::core::MiniCpmV46RuntimeInputs;
  static constexpr std::string_view kName = "MiniCpmV46RuntimeInputs";
  static constexpr auto kFields = std::tuple{field("images", &R::images, kDefault)};
};

// ---- Nemotron Omni ----
template <>
struct RecordSpec<zo::core::NemotronOmniImageRuntimeInput> {
  using R = zo::core::NemotronOmniImageRuntimeInput;
  static constexpr std::string_view kName = "NemotronOmniImageRuntimeInput";
  // Same names in the same order as the MiniCPM-V image record, but bound to a different type
  // through R. The two specs are independent, so a field added to one has to be added to the other
  // by hand if both need it.
  static constexpr auto kFields = std::tuple{
      field("placeholder_index", &R::placeholder_index),
      field("soft_token_count", &R::soft_token_count),
      field("pixel_values", &R::pixel_values),
      field("height", &R::height),
      field("width", &R::width),
      field("patch_size", &R::patch_size),
      field("spatial_downsample_factor", &R::spatial_downsample_factor, kDefault),
  };
};
template <>
struct RecordSpec<zo::core::NemotronOmniAudioRuntimeInput> {
  using R = zo::core::NemotronOmniAudioRuntimeInput;
  static constexpr std::string_view kName = "NemotronOmniAudioRuntimeInput";
  // No entry carries kDefault, so sample_rate must accompany the samples; a clip without it is
  // refused rather than given an assumed rate.
  static constexpr auto kFields = std::tuple{
      field("placeholder_index", &R::placeholder_index),
      field("soft_token_count", &R::soft_token_count),
      field("samples", &R::samples),
      field("sample_rate", &R::sample_rate),
  };
};
template <>
struct RecordSpec<zo::core::NemotronOmniRuntimeInputs> {
  using R = zo::core::NemotronOmniRuntimeInputs;
  static constexpr std::string_view kName = "NemotronOmniRuntimeInputs";
  // Images and audios are defaulted separately, so a payload may carry either one, both or
  // neither. In the array form images come first.
  static constexpr auto kFields =
      std::tuple{field("images", &R::images, kDefault), field("audios", &R::audios, kDefault)};
};

// ---- Unlimited-OCR ----
template <>
struct RecordSpec<zo::core::UnlimitedOcrImageRuntimeInput> {
  using R = zo::core::UnlimitedOcrImageRuntimeInput;
  static constexpr std::string_view kName = "UnlimitedOcrImageRuntimeInput";
  // Width comes before height here, the reverse of the image records above. In the array form a
  // leading 640, 480 therefore means 640 wide and 480 high; swapping the entries would silently
  // transpose such payloads.
  static constexpr auto kFields = std::tuple{
      field("width", &R::width),
      field("height", &R::height),
      field("rgb_bytes", &R::rgb_bytes),
  };
};
template <>
struct RecordSpec<zo::core::UnlimitedOcrRuntimeInputs> {
  using R = zo::core::UnlimitedOcrRuntimeInputs;
  static constexpr std::string_view kName = "UnlimitedOcrRuntimeInputs";
  // The soft token count sits on this outer record, giving one value per payload instead of one
  // per image. Unlike the containers above, images is required, so the key must be present; only
  // cropping may be omitted.
  static constexpr auto kFields = std::tuple{
      field("image_token_id", &R::image_token_id),
      field("soft_token_count", &R::soft_token_count),
      field("cropping", &R::cropping, kDefault),
      field("images", &R::images),
  };
};

// ---- Gemma 4 unified ----
template <>
struct EnumSpec<zo::core::Gemma4UnifiedModality> {
  static constexpr std::string_view kName = "Gemma4UnifiedModality";
  // Each pair ties a JSON spelling to its enumerator. The size is written out, so a fourth variant
  // needs the 3 raised as well: too many entries fail to compile, while too large a size would
  // leave a value-initialized entry with an empty name.
  static constexpr std::array<std::pair<std::string_view, zo::core::Gemma4UnifiedModality>, 3> kVariants{{
      {"image", zo::core::Gemma4UnifiedModality::Image},
      {"audio", zo::core::Gemma4UnifiedModality::Audio},
      {"video", zo::core::Gemma4UnifiedModality::Video},
  }};
};

// A patch position: a JSON array of exactly two i32 values.
template <>
struct Binder<zo::core::Gemma4PatchPosition> {
  // Elements are read straight into out, so a failure can leave it partly written: [7] stores 7 in
  // out[0] and then fails on length. Callers should use out only when the returned status is a
  // success.
  static BindStatus read(const Cursor& c, zo::core::Gemma4PatchPosition& out) {
    // The type is tested first because the code below treats the value as an array and asks for
    // its items.
    if (!c.value().is_array()) return err(c.invalid_type("an array of length 2"));
    const size_t n = c.value().items().size();
    // The bound of 2 keeps writes inside the pair however long the input is. For [1, 2, 3] the
    // first two values are read and the third is left to the length check. A bad element among the
    // first two is reported ahead of a wrong length.
    for (size_t i = 0; i < n && i < 2; ++i) ZO_RETURN_IF_ERROR(json::read(c.element(i), out[i]));
    // Tested before the length, so input that breaks off inside the array is reported as a syntax
    // error and not as an array that is too short.
    if (c.incomplete()) return err(c.syntax_error());
    if (n != 2) return err(c.invalid_length(n, "an array of length 2"));
    return {};
  }
};

template <>
struct RecordSpec<zo::core::Gemma4UnifiedTokenSpan> {
  using R = zo::core::Gemma4UnifiedTokenSpan;
  static constexpr std::string_view kName = "Gemma4UnifiedTokenSpan";
  // The modality is given by its variant name, so an array-form span looks like ["image", 4, 5,
  // 256, 258], with the two counts in the last two slots.
  static constexpr auto kFields = std::tuple{
      field("modality", &R::modality),
      field("placeholder_index", &R::placeholder_index),
      field("replacement_start", &R::replacement_start),
      field("soft_token_count", &R::soft_token_count),
      field("replacement_token_count", &R::replacement_token_count),
  };
};
template <>
struct RecordSpec<zo::core::Gemma4UnifiedSoftTokenRange> {
  using R = zo::core::Gemma4UnifiedSoftTokenRange;
  static constexpr std::string_view kName = "Gemma4UnifiedSoftTokenRange";
  // The second slot is a count, not an end position: [10, 64] starts at 10 and covers 64 soft
  // tokens.
  static constexpr auto kFields =
      std::tuple{field("start", &R::start), field("soft_token_count", &R::soft_token_count)};
};
template <>
struct RecordSpec<zo::core::Gemma4UnifiedImageRuntimeInput> {
  using R = zo::core::Gemma4UnifiedImageRuntimeInput;
  static constexpr std::string_view kName = "Gemma4UnifiedImageRuntimeInput";
  static constexpr auto kFields = std::tuple{
      field("span", &R::span),
      field("pixel_values", &R::pixel_values),
      field("pixel_position_ids", &R::pixel_position_ids),
  };
};
template <>
struct RecordSpec<zo::core::Gemma4UnifiedAudioRuntimeInput> {
  using R = zo::core::Gemma4UnifiedAudioRuntimeInput;
  static constexpr std::string_view kName = "Gemma4UnifiedAudioRuntimeInput";
  // The two counts follow the features they describe, and all four fields are required.
  static constexpr auto kFields = std::tuple{
      field("span", &R::span),
      field("input_features", &R::input_features),
      field("frame_count", &R::frame_count),
      field("feature_count", &R::feature_count),
  };
};
template <>
struct RecordSpec<zo::core::Gemma4UnifiedVideoRuntimeInput> {
  using R = zo::core::Gemma4UnifiedVideoRuntimeInput;
  static constexpr std::string_view kName = "Gemma4UnifiedVideoRuntimeInput";
  // frame_count is the last slot here but the third in the audio record, so array payloads of the
  // two kinds are not interchangeable.
  static constexpr auto kFields = std::tuple{
      field("span", &R::span),
      field("soft_token_ranges", &R::soft_token_ranges),
      field("pixel_values", &R::pixel_values),
      field("pixel_position_ids", &R::pixel_position_ids),
      field("frame_count", &R::frame_count),
  };
};
template <>
struct RecordSpec<zo::core::Gemma4UnifiedRuntimeInputs> {
  using R = zo::core::Gemma4UnifiedRuntimeInputs;
  static constexpr std::string_view kName = "Gemma4UnifiedRuntimeInputs";
  // All three lists are required, unlike the defaulted lists of the other families. An image-only
  // object still has to spell out "audios": [] and "videos": [].
  static constexpr auto kFields = std::tuple{
      field("images", &R::images),
      field("audios", &R::audios),
      field("videos", &R::videos),
  };
};

}  // namespace zo::base::json
