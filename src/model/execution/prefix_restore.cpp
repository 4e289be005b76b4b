#include "model/execution/prefix_restore.h"

#include <algorithm>

#include "model/execution/generation_ops.h"
#include "model/fastpath/predicates.h"

namespace zo::model {

namespace {

bool is_decode_item(const core::ExecutionItem& item) { return item.mode == core::ExecutionMode::Decode; }

}  // namespace

void warm_reused_prefix_without_cache(const ExecutionModel& model, RequestState& state, const RestoreRequest& req,
                                      std::span<const std::uint32_t> tokens) {
  if (tokens.empty()) return;
  const bool sample = req.context != nullptr && is_decode_item(req.item) && req.context->output_len == 0;
  const bool warm = state.cache.seq_len() > 0;
  const std::uint64_t chunk = std::max<std::uint64_t>(1, warm ? model.warm_prefill_chunk : model.cold_prefill_chunk);
  state.telemetry.at(CoreKey::PrefillChunkSelected) = std::min<std::uint64_t>(chunk, UINT32_MAX);
  state.telemetry.at(CoreKey::PrefillChunkMode) = warm ? 1 : 0;
  if (sample) {
    const PenaltyHistoryParams hp{req.params.repetition_penalty, req.params.repetition_context_size,
                                  req.params.no_repeat_ngram_size, req.params.ngram_window};
    const std::vector<std::uint32_t> history = repetition_history(state, tokens, hp);
    state.held_first_token = chunked_prefill_with_sampling_buffers(
        model, tokens, state.cache, chunk, SamplerInputs{req.params, history, state.rng, state.buffers});
  } else {
    std::uint64_t s = req.item.request_id.value;
    std::uint64_t seed = (s ^ 0xa5a55a5af00dcafeULL) + 0x9e3779b97f4a7c15ULL;
    if (seed == 0 || seed == 1) seed = 1;
    SamplingRng rng = SamplingRng::from_state(seed, false);
    SamplingBuffers buffers;
    const SamplingParams greedy{};
    (void)chunked_prefill_with_sampling_buffers(model, tokens, state.cache, chunk,
                                                SamplerInputs{greedy, {}, rng, buffers});
  }
  state.prompt_prefix_tokens.assign(tokens.begin(), tokens.end());
}

MlxPrefixCacheTelemetry restore_reused_prefix_state(const ExecutionModel& model, RequestState& state,
                                                    const RestoreRequest& req) {
  MlxPrefixCacheTelemetry t;
  const core::ExecutionItem& item = req.item;
  const std::uint32_t claim =
      std::min<std::uint32_t>(item.reused_prefix_tokens, static_cast<std::uint32_t>(item.context_tokens.size()));
  // No snapshot store holds anything yet, so the probe finds nothing (P = 0).
  if (state.cache.seq_len() != 0) return t;
  std::uint64_t target = claim;
  const std::uint64_t input = item.input_tokens.size();
  const std::uint64_t remaining = (claim > 0 && !is_decode_item(item)) ? input : (input > target ? input - target : 0);
  if (remaining > 1) {
    const std::uint64_t chunk = std::max<std::uint64_t>(2, model.warm_prefill_chunk);
    target = target / chunk * chunk;
  }
  if (!is_decode_item(item) && target < claim) {
    t.warmup_tokens = claim;
    return t;
  }
  if (target == 0) return t;
  const std::span<const std::uint32_t> prefix(item.context_tokens.data(), static_cast<std::size_t>(target));
  if (!req.prefix_cache_enabled) {
    t.blocked += 1;
    t.blocked_policy_disabled += 1;
  } else {
    t.misses += 1;
  }
  if (is_decode_item(item)) warm_reused_prefix_without_cache(model, state, req, prefix);
  t.warmup_tokens = static_cast<std::uint32_t>(target);
  return t;
}

}  // namespace zo::model
