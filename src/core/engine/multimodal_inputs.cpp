/*
 * Settles which provider's media a request carries, checks it against the prompt and derives a key
 * that identifies the media. The presence accessors are the common gate: inputs that hold no media
 * count as absent for counting, validation and key building alike. Validation refuses a request
 * with more than one provider, whereas request_media_key takes the first one present in a fixed
 * order, so its key covers the whole request only if validation has passed. Provider errors are
 * wrapped in one shared cause, from which equality and both texts are read.
 */
#include "core/engine/multimodal_inputs.h"

#include <variant>
#include <vector>

#include "core/multimodal/gemma4_unified_inputs.h"
#include "core/multimodal/media_digest.h"
#include "core/multimodal/minicpm_v_inputs.h"
#include "core/multimodal/nemotron_omni_inputs.h"
#include "core/multimodal/qwen3_vl_inputs.h"
#include "core/multimodal/unlimited_ocr_inputs.h"

namespace zo::core {

struct RequestMultimodalInputError::Cause {
  // The order of the alternatives is tied to kNames in debug_string, which is indexed by
  // error.index(): Qwen3Vl is 3 in both. A new alternative needs a name at the same position.
  std::variant<MultipleProviders, Gemma4UnifiedRuntimeInputError, UnlimitedOcrRuntimeInputError,
               Qwen3VlRuntimeInputError, MiniCpmV46RuntimeInputError, NemotronOmniRuntimeInputError>
      error;
};

namespace {

// Null stands for both an unset member and one without media. The pointer refers into the
// request's inputs and is valid only as long as they are.
template <class T>
const T* present_member(const base::IndirectOptional<T>& member) {
  return member && member->has_media() ? &*member : nullptr;
}

// Copies of the returned error share one immutable cause.
template <class E>
RequestMultimodalInputError refusal(E e) {
  return RequestMultimodalInputError{
      std::make_shared<const RequestMultimodalInputError::Cause>(RequestMultimodalInputError::Cause{std::move(e)})};
}

}  // namespace

// Compares the held errors, not the pointers, so two refusals built separately are equal if they
// hold the same kind with equal contents. Both causes must be set, as they are by refusal.
bool operator==(const RequestMultimodalInputError& a, const RequestMultimodalInputError& b) {
  return a.cause->error == b.cause->error;
}

std::string RequestMultimodalInputError::message() const {
  const auto& error = cause->error;
  if (std::holds_alternative<MultipleProviders>(error)) return "multimodal request may select only one provider schema";
  return std::visit(
      [](const auto& e) -> std::string {
        // std::visit needs a result for every alternative, but this branch is not reached, because
        // the early return above has handled the case.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, MultipleProviders>) {
          return {};
        } else {
          return e.message();
        }
      },
      error);
}

std::string RequestMultimodalInputError::debug_string() const {
  static constexpr const char* kNames[] = {"MultipleProviders", "Gemma4Unified", "UnlimitedOcr",
                                           "Qwen3Vl",           "MiniCpmV46",    "NemotronOmni"};
  const auto& error = cause->error;
  const std::string name = kNames[error.index()];
  return std::visit(
      [&](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, MultipleProviders>) {
          return name;
        } else {
          return name + "(" + e.debug_string() + ")";
        }
      },
      error);
}

const Gemma4UnifiedRuntimeInputs* RequestMultimodalInputs::gemma4_unified_present() const {
  return present_member(gemma4_unified);
}
const UnlimitedOcrRuntimeInputs* RequestMultimodalInputs::unlimited_ocr_present() const {
  return present_member(unlimited_ocr);
}
const Qwen3VlRuntimeInputs* RequestMultimodalInputs::qwen3_vl_present() const { return present_member(qwen3_vl); }
const MiniCpmV46RuntimeInputs* RequestMultimodalInputs::minicpm_v46_present() const {
  return present_member(minicpm_v46);
}
const NemotronOmniRuntimeInputs* RequestMultimodalInputs::nemotron_omni_present() const {
  return present_member(nemotron_omni);
}

int RequestMultimodalInputs::present_provider_count() const {
  return (gemma4_unified_present() ? 1 : 0) + (unlimited_ocr_present() ? 1 : 0) + (qwen3_vl_present() ? 1 : 0) +
         (minicpm_v46_present() ? 1 : 0) + (nemotron_omni_present() ? 1 : 0);
}

// The count is checked first, so at most one of the provider checks below runs. A request without
// media passes. Unlimited OCR gets the prompt tokens themselves, the others just the prompt
// length.
base::Result<void, RequestMultimodalInputError> RequestMultimodalInputs::validate_for_prompt_tokens(
    std::span<const std::uint32_t> prompt) const {
  auto wrap = [](auto e) { return refusal(std::move(e)); };
  if (present_provider_count() > 1) return base::err(refusal(RequestMultimodalInputError::MultipleProviders{}));
  const std::uint64_t n = prompt.size();
  if (const auto* g = gemma4_unified_present()) ZO_RETURN_IF_ERROR_WITH(g->validate_for_prompt_len(n), wrap);
  if (const auto* o = nemotron_omni_present()) ZO_RETURN_IF_ERROR_WITH(o->validate_for_prompt_len(n), wrap);
  if (const auto* u = unlimited_ocr_present()) ZO_RETURN_IF_ERROR_WITH(u->validate_for_prompt_tokens(prompt), wrap);
  if (const auto* q = qwen3_vl_present()) ZO_RETURN_IF_ERROR_WITH(q->validate_for_prompt_len(n), wrap);
  if (const auto* m = minicpm_v46_present()) ZO_RETURN_IF_ERROR_WITH(m->validate_for_prompt_len(n), wrap);
  return {};
}

// Has three outcomes that callers must keep apart: an empty string when there is no media, nullopt
// when there is media but no key is offered for it, and otherwise the key.
std::optional<std::string> request_media_key(const RequestMultimodalInputs* inputs, std::string_view model_identity) {
  if (inputs == nullptr) return std::string();
  std::vector<std::string> digests;
  if (const auto* g = inputs->gemma4_unified_present()) {
    // Each item's identity carries its kind, its span and the layout of its rows (patch
    // positions, feature shape, per-frame ranges): the same values laid out otherwise encode
    // or splice differently.
    std::vector<std::int64_t> layout;
    // Starts the layout of an item. The assign discards the previous item's values, so this has to
    // come before anything else is added for the new item.
    auto open = [&layout](MediaLayoutKind kind, const Gemma4UnifiedTokenSpan& span) {
      layout.assign({static_cast<std::int64_t>(kind), static_cast<std::int64_t>(span.replacement_start),
                     span.replacement_token_count});
    };
    // The count goes first so that the list is delimited from whatever follows. Positions (0,0)
    // and (0,1) append 2, 0, 0, 0, 1.
    auto add_positions = [&layout](const std::vector<Gemma4PatchPosition>& positions) {
      layout.push_back(static_cast<std::int64_t>(positions.size()));
      for (const Gemma4PatchPosition& p : positions) layout.insert(layout.end(), {p[0], p[1]});
    };
    for (const auto& im : g->images) {
      open(MediaLayoutKind::Image, im.span);
      add_positions(im.pixel_position_ids);
      digests.push_back(
          media_digest_f32(im.pixel_values, im.span.soft_token_count, media_item_identity(model_identity, layout)));
    }
    for (const auto& au : g->audios) {
      open(MediaLayoutKind::Audio, au.span);
      layout.insert(layout.end(), {au.frame_count, au.feature_count});
      digests.push_back(
          media_digest_f32(au.input_features, au.span.soft_token_count, media_item_identity(model_identity, layout)));
    }
    for (const auto& v : g->videos) {
      open(MediaLayoutKind::Video, v.span);
      // The number of ranges precedes their start and count pairs: ranges of 4 tokens at 5 and at
      // 12 append 2, 5, 4, 12, 4 after the frame count.
      layout.insert(layout.end(), {v.frame_count, static_cast<std::int64_t>(v.soft_token_ranges.size())});
      for (const Gemma4UnifiedSoftTokenRange& r : v.soft_token_ranges) {
        layout.insert(layout.end(), {static_cast<std::int64_t>(r.start), r.soft_token_count});
      }
      add_positions(v.pixel_position_ids);
      digests.push_back(
          media_digest_f32(v.pixel_values, v.span.soft_token_count, media_item_identity(model_identity, layout)));
    }
    return ordered_media_digests_key(digests);
  }
  if (const auto* q = inputs->qwen3_vl_present()) {
    for (const auto& im : q->images) {
      // The grid and patch sizes are part of the identity because the patch values alone do not
      // tell a 4 by 6 image from a 6 by 4 one.
      const std::string identity = media_item_identity(
          model_identity, {static_cast<std::int64_t>(MediaLayoutKind::Image),
                           static_cast<std::int64_t>(im.placeholder_index), im.grid_t, im.height, im.width,
                           im.patch_size, im.temporal_patch_size, im.spatial_merge_size, im.num_patches, im.patch_dim});
      digests.push_back(media_digest_f32(im.patches, im.soft_token_count, identity));
    }
    return ordered_media_digests_key(digests);
  }
  if (const auto* m = inputs->minicpm_v46_present()) return m->media_prefix_key(model_identity);
  if (const auto* o = inputs->nemotron_omni_present()) return o->media_prefix_key(model_identity);
  // Unlike the empty string below, this says that media is present, so the request must not be
  // treated as plain text.
  if (inputs->unlimited_ocr_present()) return std::nullopt;
  return std::string();
}

}  // namespace zo::core
