// The generation operations item execution builds on: chunked prompt prefill (with the greedy
// fast path and the cache-only form), one sampled decode step, the direct decode pipeline's
// start/advance/drain steps, and evaluation of an array together with a cache's pending arrays.
//
// All run on the engine thread with exclusive use of the request's cache. Each forward appends
// keys and values at the cache's length; these operations advance the length afterwards
// ("KV token count overflow" stops the step on overflow).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"
#include "model/execution/execution_model.h"
#include "model/forward/forward_stage_counts.h"
#include "model/kv/kv_cache.h"
#include "model/sampling/sampling_params.h"

namespace zo::model {

// ln softmax(row)[token] of a logits row ([vocab], [1, vocab] or [1, 1, vocab]), computed in
// double over the finite entries; none when the token's logit or the row is not finite.
std::optional<float> chosen_token_logprob(const mlx_sys::MlxArray& logits, std::uint32_t token,
                                          std::vector<float>& scratch);

// Evaluates `array` together with every pending array of `cache` in one call.
void eval_with_kv_refs(const mlx_sys::MlxArray& array, const MlxKVCache& cache);
// Evaluates every pending array of `cache`.
void eval_kv_refs(const MlxKVCache& cache);

// A token from last-row logits by the decode sampler cascade: the arg-max for greedy, unpenalised
// rows; otherwise sample_token (the device draw for unseeded plain sampling, else device top-k,
// device top-p and the CPU sampler with the request's generator).
std::uint32_t sample_from_logits(const mlx_sys::MlxArray& logits, const MlxKVCache& cache, SamplerInputs in);

// What the prefill of a model with a draft head returns: the rows the head starts from, the
// first token, and for each row the token at the following prompt position (the last entry is
// first_token).
struct MtpPrefillHistory {
  std::optional<mlx_sys::MlxArray> hidden_states;
  std::uint32_t first_token = 0;
  std::vector<std::uint32_t> history_tokens;
};

// The prefill of a model with a Qwen-style MTP head (model.mtp_history_forward set): the prompt
// is computed in chunks like chunked_prefill_with_sampling_buffers, except that the positions
// from max(0, n - ZO_MLX_MTP_WARMUP_CAP) on (every position with the cap 0) run through the
// forward that keeps their post-norm hidden rows. Returns the first token, the kept rows
// [1, rows, hidden] and the token after each row (the prompt's next token, the first token for
// the last row).
MtpPrefillHistory chunked_prefill_with_mtp_history_and_sampling_buffers(const ExecutionModel& model,
                                                                        std::span<const std::uint32_t> tokens,
                                                                        MlxKVCache& cache, std::uint64_t chunk,
                                                                        SamplerInputs in);

// The same forward calls, cache, hidden rows and tokens for a prompt whose first token `first`
// was drawn before; nothing is drawn (the last row's logits are evaluated and dropped). For a
// request computed again after losing its cache.
void chunked_prefill_with_mtp_history_replayed(const ExecutionModel& model, std::span<const std::uint32_t> tokens,
                                               MlxKVCache& cache, std::uint64_t chunk, SamplerInputs in,
                                               std::uint32_t first, std::optional<mlx_sys::MlxArray>& hidden,
                                               std::vector<std::uint32_t>& history_tokens);

// The prefill of a model whose family draft head starts from the trunk's rows
// (model.nextn_history_forward set; the DeepSeek V4 next-token head is such a head). It is named
// by that capability rather than by a family (the generic layers carry no family names; see
// scripts/check_family_names.py), as everything in this generic layer is: the
// family's head reaches it through its module row, and any other family whose head reads the
// trunk's last chunk would take the same prefill: with a cap (ZO_MLX_MTP_WARMUP_CAP) the positions up to
// min(n - cap, the greedy cache-only prefix) run cache-only as in the ordinary prefill; the rest
// run in chunks whose last one keeps the trunk output of all its rows. Returns the first token,
// the last chunk's rows [1, rows, width] and the token after each row (the prompt's next token,
// the first token for the last row).
MtpPrefillHistory chunked_prefill_with_nextn_history(const ExecutionModel& model, std::span<const std::uint32_t> tokens,
                                                     MlxKVCache& cache, std::uint64_t chunk, SamplerInputs in);

// The first output token from the last-row logits a staged batched prefill supplies. A
// temperature above 0 (NaN counts as above 0) with inactive penalties, top_k 0, top_p at least 1
// and no active min_p draws plainly: seeded requests on the CPU (top_k and the no-repeat size
// passed as 0), unseeded ones on the device at the request's temperature. Temperature 0 or below
// with inactive penalties takes the device argmax. Every other combination runs device top-k,
// then device top-p, then the CPU sampler over the read-back row with the full parameters.
std::uint32_t sample_token_from_prefill_logits(const mlx_sys::MlxArray& logits, SamplerInputs in);

// The first output token at the end of a single-graph (multimodal) prefill: advances `cache` by
// `prefilled` tokens, then samples the last-row logits. Non-greedy when the temperature is above
// 0 or penalties are active (a NaN temperature with inactive penalties is greedy here): device
// top-k, device top-p, else the CPU sampler over the row evaluated with the cache's pending
// arrays; greedy: the device argmax evaluated with the cache's pending arrays. Clears the array
// library's buffer cache before returning. Always yields a token; the error side belongs to the
// result type the multimodal prefills share.
base::Result<std::uint32_t, std::string> finish_prefill_sampling(const mlx_sys::MlxArray& logits,
                                                                 std::uint64_t prefilled, MlxKVCache& cache,
                                                                 SamplerInputs in);

// One token forward at the cache length, cache advanced by one, token sampled.
std::uint32_t decode_step_with_sampling_buffers(const ExecutionModel& model, std::uint32_t token, MlxKVCache& cache,
                                                SamplerInputs in);

// Prefills `tokens` (never empty) in chunks of `chunk` (at least 1) and samples the first token.
// Unpenalised requests that are greedy (or have more than 511 tokens) run all but the last
// token cache-only and the last as a decode step, unless the family keeps short prompts whole.
std::uint32_t chunked_prefill_with_sampling_buffers(const ExecutionModel& model, std::span<const std::uint32_t> tokens,
                                                    MlxKVCache& cache, std::uint64_t chunk, SamplerInputs in);

// Leaves in the cache exactly the rows chunked_prefill_with_sampling_buffers would leave for the
// same tokens, chunk, sampling settings and log-probability wish (the same forward calls; the
// last row's logits are evaluated and dropped), and draws no token. A request computed again
// after losing its cache takes this for its prompt: a cache-only prefill computes the last
// prompt row with other arithmetic, and a greedy continuation over it can change.
void chunked_prefill_as_sampled(const ExecutionModel& model, std::span<const std::uint32_t> tokens, MlxKVCache& cache,
                                std::uint64_t chunk, const SamplingParams& params, bool wants_logprob);

// Fills the cache only: the first n - tail tokens in chunks, the last `tail` (0 or 1) alone.
// REQUIRES: tail <= tokens.size().
void chunked_prefill_cache_only(const ExecutionModel& model, std::span<const std::uint32_t> tokens, MlxKVCache& cache,
                                std::uint64_t chunk, std::uint32_t tail, bool async_final_eval);

// The direct pipeline's steps (start, advance; decode.h runs, drains and counts them). Only the
// Deraz Ariz trunk captures a row per forward, for a paused draft cursor to absorb later; its
// capturing steps live with the cursor in its family home (families/qwen4_exp/mtp_road.cpp,
// run_direct_pipeline_decode_capturing). No other family's forward yields such a row, so the generic
// steps here carry none. The n-gram road records the pipeline's tokens in its table itself
// (speculation/ngram_decode.cpp), so the run here takes no observe switch.
//
// The first step: forwards `token`, advances the cache and returns the lazily computed arg-max
// of its logits (scheduled for evaluation). It keeps the capturing form's name; the row it
// would capture is the Deraz Ariz one above, so here it returns the token alone.
mlx_sys::MlxArray start_direct_pipeline_capturing(const ExecutionModel& model, std::uint32_t token, MlxKVCache& cache);

struct DirectPipelineStep {
  mlx_sys::MlxArray next_pending;
  std::uint32_t token = 0;  // the previous step's token
  std::uint32_t forward_us = 0;
  std::uint32_t argmax_us = 0;
  std::uint32_t async_eval_us = 0;
  std::uint32_t next_complete_us = 0;  // the barrier's evaluation of the next step; 0 without it
  std::uint32_t pending_eval_us = 0;
  std::uint32_t pending_read_us = 0;
  // With the stage profile switch: the building of the next step's graph by stage, and the
  // array operations the step's thread built in all (the growth of its operation count).
  std::optional<forward::ForwardStageCounts> stages;
  std::uint64_t op_count = 0;
};

// One steady-state step, in the order that lets it overlap with the evaluation of the step in
// flight: the next step's graph is built from `pending` (still a lazy array when the model
// takes device-side tokens), issued for asynchronous evaluation, and only then is `pending`
// evaluated and read. With ZO_MLX_DIRECT_PIPELINE_BARRIER the next step is evaluated before
// `pending` is read (no overlap; for measurement). A family trunk (Deraz Ariz, DeepSeek V4)
// builds its forward from host token ids, so `pending` is read first there: the tokens are the
// same, only this step's overlap is lost (a device-id forward of the DeepSeek V4 trunk is not
// built yet). For a Deraz Ariz trunk it must hold uint32 ids ("Deraz Ariz token ID must be u32"
// stops the step otherwise); another trunk's id is read as uint32 whatever its element type.
DirectPipelineStep advance_direct_pipeline_capturing_with_timings(const ExecutionModel& model,
                                                                  const mlx_sys::MlxArray& pending, MlxKVCache& cache);

// The first half of an advance: builds the next step's graph from `pending` (without reading it
// when the model takes device-side tokens; a host-id trunk reads it first and records the read's
// times and token), advances the cache and takes the lazy arg-max. Fills next_pending, the
// forward and arg-max times and the stage counts; issues nothing for evaluation.
DirectPipelineStep prepare_direct_pipeline_advance_capturing(const ExecutionModel& model,
                                                             const mlx_sys::MlxArray& pending, MlxKVCache& cache);

}  // namespace zo::model
