// One decode step of one request with an n-gram draft: run the target over the draft, accept
// a prefix, emit it plus one target token, and feed the result back into the n-gram table.
//
// Greedy requests are verified by exact sequential re-decoding (one single-token forward per
// emitted token), so their output is token for token the output of plain greedy decoding and
// the cache never holds a rejected token. Sampled requests are verified with one forward over
// [last token, draft...]: a draft token is kept when it is the target's argmax or the target
// gives it at least the speculative accept threshold; the cache is then trimmed (or, for
// models whose recurrent state cannot be trimmed, the verify ran on a clone that is adopted
// or replaced by a replay).
//
// The target model is reached through NgramTargetModel, so the road can be driven by any
// forward (the runner's, or a fake one in tests). Everything runs on the decoding thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mlx_sys/array.h"
#include "model/sampling/sampling_params.h"
#include "model/speculation/ngram_table.h"

namespace zo::model {

// The target model with the request's KV cache, as the n-gram road uses it.
class NgramTargetModel {
 public:
  virtual ~NgramTargetModel() = default;

  // Tokens held by the cache (the next forward's first position).
  virtual std::uint32_t cache_len() const = 0;
  // Forwards `tokens` at cache_len() and advances the cache by tokens.size(). Returns the
  // logits of every row as f32 after the final soft-cap, [tokens.size(), vocab]; with
  // `last_row_only` the result may hold only the last row ([1, vocab] or [vocab]).
  virtual mlx_sys::MlxArray forward(std::span<const std::uint32_t> tokens, bool last_row_only) = 0;
  // The cache's pending arrays, evaluated with the verify's results (none by default).
  virtual std::vector<const mlx_sys::MlxArray*> cache_eval_refs() const { return {}; }
  // Forwards `tokens` without logits (cache fill), advancing the cache and evaluating it.
  virtual void forward_fill(std::span<const std::uint32_t> tokens) = 0;
  // Drops every cached position from `len` on.
  virtual void trim_to(std::uint32_t len) = 0;
  // True for models whose recurrent (linear-attention) state cannot be trimmed.
  virtual bool has_linear_attention() const = 0;
  // Linear-attention models only: later forwards go to a clone of the cache until the clone is
  // adopted (it replaces the live cache) or dropped (the live cache is as before the clone).
  virtual void begin_clone() = 0;
  virtual void adopt_clone() = 0;
  virtual void drop_clone() = 0;
};

struct NgramVerifyResult {
  std::vector<std::uint32_t> tokens;  // accepted draft tokens, then one target token
  std::size_t accepted = 0;
  std::uint32_t committed_len = 0;  // cache length before the step + 1 + accepted
};

struct GreedyRevalidation {
  std::vector<std::uint32_t> tokens;  // the argmax chain g0..gi
  std::size_t accepted = 0;           // i
  std::uint32_t last = 0;             // gi
};

// Forwards `token` at the cache length with last-row logits and returns that row's argmax.
std::uint32_t recompute_committed_prefix_with_argmax(NgramTargetModel& model, std::uint32_t token);

// Exact greedy verification on the live cache; the cache ends at the committed length.
GreedyRevalidation revalidate_greedy_prefix_with_argmax(NgramTargetModel& model, std::uint32_t last_token,
                                                        std::span<const std::uint32_t> draft);

// Sampled verification over one window; advances the cache by draft.size() + 1 and leaves the
// trim to the caller.
NgramVerifyResult verify_draft(NgramTargetModel& model, std::uint32_t last_token, std::span<const std::uint32_t> draft,
                               const SamplerInputs& sampling, float accept_threshold);

// The sampled token of row `row` of window logits ([rows, vocab] or [vocab]): the argmax at
// temperature <= 0, else GPU top-k, GPU top-p, then the CPU sampler with an empty history.
std::uint32_t sample_logit_row(const mlx_sys::MlxArray& logits, std::uint32_t row_argmax, std::uint32_t row,
                               std::uint32_t vocab, const SamplingParams& params, SamplingRng& rng,
                               SamplingBuffers& buffers);

// The whole step: penalised requests take one single decode; greedy requests the exact
// revalidation; sampled requests the window verification. Returns the emitted tokens (at
// least one), already fed back and observed into `table`.
std::vector<std::uint32_t> ngram_accel_decode_step_with_sampling_buffers(NgramTargetModel& model, NgramTable& table,
                                                                         std::uint32_t last_token,
                                                                         std::span<const std::uint32_t> draft,
                                                                         const NgramDraftPolicy& policy,
                                                                         const SamplerInputs& sampling);

// Thinking soft close: when the end token is among the `candidates` largest logits it is
// emitted whatever the sampler would draw.
struct ThinkSoftClose {
  std::uint32_t candidates = 3;
  std::uint32_t end_token = 0;
};

struct SingleDecode {
  std::uint32_t token = 0;
  mlx_sys::MlxArray logits;  // the row the token was chosen from
};

// Plain single-token decode with full sampling: forwards `last_token`, chooses one token,
// observes it into `table` and returns it with its logits row.
SingleDecode single_decode_with_sampling_buffers_capturing(NgramTargetModel& model, NgramTable& table,
                                                           std::uint32_t last_token, const SamplerInputs& sampling,
                                                           std::optional<ThinkSoftClose> soft_close);

// ZO_NGRAM_SPECULATIVE_ACCEPT_THRESHOLD, read once: f32 in [0, 1], default 0.3; an invalid value
// logs a warning and gives the default.
float effective_speculative_accept_threshold();
// The rule behind it, for a raw value (nullopt = unset); `warning` receives the log text.
float parse_unit_threshold(std::string_view variable, std::optional<std::string_view> raw, float fallback,
                           std::string* warning);

}  // namespace zo::model
