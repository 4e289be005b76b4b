// Decode dispatch: one decode item's tokens. decode_one picks the road for the step once
// (choose_decode_road), lets a family's own decode take the step first where it may, then runs
// the road and returns the tokens for the stop pipeline.
//
// The direct pipeline keeps one greedy step in flight between engine steps: its lazily
// computed token is the state's pending_direct_token, whose forward already appended the K/V
// of the token it consumed. A request's first pipeline call runs synchronously (bootstrap); from
// the second on each call reads the in-flight token and leaves the next one in flight; the
// final call of a request drains it and issues nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/runner.h"
#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/sampling/sampling_params.h"

namespace zo::model {

struct DecodeRequest {
  std::span<const std::uint32_t> input_tokens;  // the item's tokens; the last is fed when no last token
  const SamplingParams& params;
  bool greedy = false;
  std::span<const std::uint32_t> stop_tokens;
  const core::RunnerRequestContext* context = nullptr;
  std::optional<std::uint32_t> think_token_cap;
  std::optional<std::uint32_t> answer_reserve;
  bool final_step = false;                        // generated + 1 >= max_output_tokens
  std::optional<std::uint64_t> remaining_output;  // max_output_tokens - generated
};

// The roads of one decode step, in the order choose_decode_road tests them.
enum class DecodeRoad {
  kDecidedTokens,        // tokens decided earlier (a diffusion block's tail) are emitted one by one
  kDiffusionBlock,       // a block-diffusion model generates its next block
  kThinkingClose,        // a hard or soft thinking close: a step in flight, else one ordinary token
  kLogprobRow,           // the row reports log-probabilities: one token per step from its logits
  kMtpCycle,             // an admitted draft head: an MTP cycle, else a plain step
  kDirectPipeline,       // n-gram drafting off for the model: greedy rows take the direct pipeline
  kDraftingOffPipeline,  // drafting off for the request (short outputs): greedy rows take the pipeline
  kSingleStep,           // one sampled step (a step in flight is settled first)
  kNgramDraft,           // n-gram drafting and exact verification
};

// The road of this step from the model, the request's state and the item; `thinking_close` is
// a hard or soft thinking close of this call. Reads only; decode_one runs the road.
DecodeRoad choose_decode_road(const ExecutionModel& model, const RequestState& state, const DecodeRequest& req,
                              bool thinking_close);

std::vector<std::uint32_t> decode_one(const ExecutionModel& model, RequestState& state, const DecodeRequest& req);

// The direct pipeline's step for this call (see the header comment); sets last_token.
std::uint32_t run_direct_pipeline_decode(const ExecutionModel& model, RequestState& state, std::uint32_t token,
                                         bool final_step);

// Reads the in-flight token and frees it; issues nothing.
std::uint32_t run_direct_pipeline_finish_pending(RequestState& state, mlx_sys::MlxArray pending);

// The single-step operations the roads share: run_single_decode below (one sampled step, with
// the soft close); the request-disabled and no-draft steps of the n-gram road are its policy
// steps in speculation/ngram_control.cpp and ngram_decode.cpp, each of which decodes through the
// pipeline or run_single_decode; a throw-away warm-up step is decode_step_with_sampling_buffers
// over token 0 (generation_ops.h).
//
// One sampled decode step fed with `token`; honours a soft thinking close; sets last_token.
std::vector<std::uint32_t> run_single_decode(const ExecutionModel& model, RequestState& state, std::uint32_t token,
                                             const SamplingParams& params);

// The sampling half of run_single_decode, for a caller whose own forward of the step's token
// gave `logits` (the last row, [vocab]) and already advanced the cache; `t0` is when the step
// began.
std::vector<std::uint32_t> run_single_decode_from_logits(const ExecutionModel& model, RequestState& state,
                                                         const mlx_sys::MlxArray& logits, const SamplingParams& params,
                                                         std::uint64_t t0);

}  // namespace zo::model
