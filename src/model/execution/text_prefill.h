// The text prefill road of item execution: computes the prompt tokens of the item that the
// request's cache does not hold yet (the uncovered tail of the slice, or the claimed prefix
// and the slice together when the engine core reports reused tokens this runner never
// computed), records the prompt tokens, and on the prompt's last chunk samples the first output
// token, stores the prompt-prefix snapshots and prepares the request's decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/engine/runner.h"
#include "model/execution/batched_prefill.h"
#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/sampling/sampling_params.h"

namespace zo::model {

struct TextPrefillRequest {
  const core::ExecutionItem& item;
  const core::RunnerRequestContext* context = nullptr;
  const SamplingParams& params;
  bool greedy = false;
  bool completes_prompt = false;
  std::uint32_t restore_warmup_tokens = 0;
  std::optional<std::uint32_t> think_token_cap;
  std::optional<std::uint32_t> answer_reserve;
  // The request's share of this step's padded prefill, adopted when it fits.
  const StagedBatchedPrefill* staged = nullptr;
  // Prompt-prefix snapshots after the chunk (prefix_store.h): the step's model id and block size.
  bool prefix_store = false;
  std::string_view prefix_model_id{};
  std::uint32_t prefix_block_size = 0;
  // False for block-diffusion prompts: the prompt is computed into the cache only and yields no
  // first token (its prefix snapshots carry none).
  bool yields_token = true;
  // With yields_token false: the first token an earlier prefill of this prompt drew. The
  // prompt's last chunk then makes the forward calls of that prefill without drawing again
  // (chunked_prefill_as_sampled, chunked_prefill_with_mtp_history_replayed), so the cache holds
  // the rows it left. A request computed again after its cache was released sets it; family
  // cursor roads keep their own prefill.
  std::optional<std::uint32_t> replayed_first_token{};
};

// Returns the first output token when the prompt completed, else nothing.
std::optional<std::uint32_t> run_text_prefill(const ExecutionModel& model, RequestState& state,
                                              const TextPrefillRequest& req);

// Brings the recorded prompt tokens in step with the item: cut back to the slice start (or
// replaced by the item's preceding prompt tokens when shorter), then the slice appended.
void extend_prompt_prefix_tokens(RequestState& state, const core::ExecutionItem& item);

}  // namespace zo::model
