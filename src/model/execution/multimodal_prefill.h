// The prefill road of an item whose request carries media. Every multimodal family prefills the
// whole prompt in one item, from an empty cache: the item must complete the prompt, and the
// present provider's payload is checked again against the prompt about to run. The road then
// embeds the prompt, lets the family's media splice write its encoder features over the
// placeholder rows, runs one forward over the whole prompt and samples the first token. A model
// without an encoder for the request's family refuses it as "not supported yet".
//
// The document-OCR, MiniCPM-V 4.6, Nemotron Omni and Qwen3-VL prefills are all this road: the
// four share the same steps (embed, encode and splice, one forward from position 0, first-token
// sampling) and differ only in their encoders and splices, which live in each family's own home
// and reach the road through its module row. A prefill per family in this generic layer would
// repeat the same steps four times and put family names into generic code, which the layering
// keeps out of it (family facts are typed traits resolved at load; scripts/check_family_names.py).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/engine/multimodal_inputs.h"
#include "core/engine/runner.h"
#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/sampling/sampling_params.h"

namespace zo::model {

// The family road a present provider takes; nullopt-free: callers only ask with media present.
// kFamilyEncoder: media a family module's encoder takes (families::EncoderHooks::takes_media),
// asked before the others.
enum class MultimodalRoad : std::uint8_t { kFamilyEncoder, Qwen3Vl, MiniCpmV46, NemotronOmni, UnlimitedOcr };

// The road of the (single) present provider; `families`: the model's family-module table
// (ExecutionModel::family_modules). REQUIRES: media.present_provider_count() == 1.
MultimodalRoad multimodal_road(const families::FamilyModuleTable& families, const core::RequestMultimodalInputs& media);

// "<family> multimodal prefill requires the complete prompt in one execution item".
std::string multimodal_incomplete_prompt_message(const families::FamilyModuleTable& families,
                                                 const core::RequestMultimodalInputs& media);

// The item's preceding prompt tokens followed by its slice.
std::vector<std::uint32_t> multimodal_full_prompt(std::span<const std::uint32_t> preceding,
                                                  std::span<const std::uint32_t> slice);

// Why a prefill item carrying the media of one provider (item execution refuses more than one
// first) cannot run: a prefill that does not complete the prompt, or the family check against
// the full prompt (Qwen3-VL, MiniCPM-V 4.6, Nemotron Omni, Unlimited-OCR; a family encoder's
// media are checked by the session).
std::optional<std::string> multimodal_prefill_refusal(const families::FamilyModuleTable& families,
                                                      const core::RequestMultimodalInputs& media,
                                                      std::span<const std::uint32_t> full_prompt,
                                                      bool completes_prompt);

// The name a family encoder's media prefill gives its ZO_MLX_PREFILL_TIME_DEBUG timing line, or
// null when it writes none.
const char* multimodal_prefill_time_name(const families::FamilyModuleTable& families,
                                         const core::RequestMultimodalInputs& media);

// "<family> multimodal prefill is not supported yet": the model has no encoder for the family.
std::string multimodal_encoder_missing_message(const families::FamilyModuleTable& families,
                                               const core::RequestMultimodalInputs& media);

struct MultimodalPrefillRequest {
  const core::RunnerRequestContext* context = nullptr;
  const SamplingParams& params;
  bool greedy = false;
  std::optional<std::uint32_t> think_token_cap;
  std::optional<std::uint32_t> answer_reserve;
  // Prompt-prefix snapshots after the prefill (with ZO_MLX_MULTIMODAL_PREFIX_REUSE on): the
  // step's model id and block size, and the request's media key (none: never stored).
  std::string_view prefix_model_id{};
  std::uint32_t prefix_block_size = 0;
  std::optional<std::string> media_key;
  // The family's name in the prefill timing line of ZO_MLX_PREFILL_TIME_DEBUG (null: none).
  const char* prefill_time_name = nullptr;
  // The prompt's rows become the history of the model's MTP draft head (the road of a family
  // encoder on a model with a Qwen-style head): the prompt without its first token followed by
  // the first output token, with the final-norm hidden rows of every prompt position.
  bool keeps_draft_history = false;
};

// Runs the whole prompt with its media from an empty cache: resets the request's cache and
// prompt record, rebuilds the penalty history, splices, forwards, samples the first token,
// records the prompt, stores prompt-prefix snapshots when multimodal prefix reuse is on, and
// prepares the decode. On an error (the splice's text) the cache holds nothing of the prompt.
// What a restore before it left in the request's cache (a prefix, a held first token) is dropped.
// REQUIRES: model.media_prefill_forward is set.
base::Result<std::uint32_t, std::string> run_multimodal_prefill(const ExecutionModel& model, RequestState& state,
                                                                std::vector<std::uint32_t> full_prompt,
                                                                const MediaSplice& splice,
                                                                const MultimodalPrefillRequest& req);

}  // namespace zo::model
