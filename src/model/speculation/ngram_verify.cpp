/*
 * Turns an n-gram draft into emitted tokens by running the target model and comparing its choices
 * with the draft. The step function takes one of three routes: a single decode when penalties
 * apply, a chain of one-token forwards at temperature zero or below, or one forward over the whole
 * window otherwise. Each route leaves the newest emitted token out of the cache, so the caller
 * must pass it as `last_token` of the next step. The drafting routes report to the table through
 * `feed_back`, while the single decode observes its own token, so callers must not observe the
 * returned tokens again.
 */
#include "model/speculation/ngram_verify.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/check.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/thread_scopes.h"
#include "model/sampling/cpu_sampler.h"
#include "model/sampling/gpu_sampler.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

// A shape with no dimensions gives 0, and a negative size is clamped to 0 before the cast, which
// would otherwise turn it into a huge unsigned number.
std::uint32_t last_dim(const MlxArray& a) {
  std::vector<std::int32_t> shape = a.shape();
  return shape.empty() ? 0 : static_cast<std::uint32_t>(std::max(shape.back(), 0));
}

// The last row of logits shaped [rows, vocab] or [vocab], as [vocab].
MlxArray last_row(const MlxArray& logits) {
  if (logits.ndim() <= 1) return logits;
  std::vector<std::int32_t> shape = logits.shape();
  std::int32_t rows = 1;
  // Folds all leading dimensions into one, so [1, 5, 12] becomes [5, 12] and row 4 is the one
  // returned.
  for (std::size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  MlxArray flat = ops::reshape(logits, {rows, shape.back()});
  return ops::reshape(ops::slice(flat, {rows - 1, 0}, {rows, shape.back()}, {1, 1}), {shape.back()});
}

void feed_back(NgramTable& table, std::span<const std::uint32_t> draft, std::size_t accepted,
               std::span<const std::uint32_t> emitted, const NgramDraftPolicy& policy) {
  // Feedback replays the draft from the history as it stood when the draft was made, so it
  // comes before the accepted tokens are observed.
  table.record_draft_feedback(draft, accepted, policy);
  // `emitted` includes the target's own token, so the table's history ends one token ahead of the
  // cache.
  for (std::uint32_t t : emitted) table.observe(t, false);
}

}  // namespace

// Each call appends `token` to the cache, so calls must follow sequence order and must not be
// repeated for the same position.
std::uint32_t recompute_committed_prefix_with_argmax(NgramTargetModel& model, std::uint32_t token) {
  const std::uint32_t one[1] = {token};
  MlxArray logits = model.forward(one, /*last_row_only=*/true);
  return greedy_argmax_gpu(last_row(logits));
}

GreedyRevalidation revalidate_greedy_prefix_with_argmax(NgramTargetModel& model, std::uint32_t last_token,
                                                        std::span<const std::uint32_t> draft) {
  // The re-decode must be an ordinary decode: no MTP verification scope of this thread may
  // change how the layers run.
  fastpath::ScopedQwenLinearMtpExact exact(false);
  fastpath::ScopedThreadFlag target(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, false);
  fastpath::ScopedThreadFlag relaxed(fastpath::ThreadFlag::kQwenLinearMtpRelaxedSession, false);
  fastpath::ScopedThreadFlag trace(fastpath::ThreadFlag::kQwenLinearMtpWholeVerifyTrace, false);

  GreedyRevalidation out;
  std::uint32_t g = recompute_committed_prefix_with_argmax(model, last_token);
  out.tokens.push_back(g);
  // A draft token is forwarded only after it has matched the model's choice. For draft [5, 6, 7]
  // and model choices 5 then 9, the loop forwards `last_token` and 5, stops at 9 != 6, and returns
  // tokens [5, 9] with accepted 1; the cache has grown by 2. The size test comes first so that
  // `draft[j]` is not read past the end after full acceptance. An empty draft costs one forward
  // and yields one token.
  for (std::size_t j = 0; j < draft.size() && g == draft[j]; ++j) {
    g = recompute_committed_prefix_with_argmax(model, draft[j]);
    out.tokens.push_back(g);
    out.accepted = j + 1;
  }
  out.last = g;
  return out;
}

// Tries the samplers in order and takes the first that returns a token; an empty optional passes
// the row on to the next one.
std::uint32_t sample_logit_row(const MlxArray& logits, std::uint32_t row_argmax, std::uint32_t row, std::uint32_t vocab,
                               const SamplingParams& params, SamplingRng& rng, SamplingBuffers& buffers) {
  if (params.temperature <= 0.0f) return row_argmax;
  MlxArray r = logits.ndim() <= 1
                   ? logits
                   : ops::slice(logits, {static_cast<std::int32_t>(row), 0},
                                {static_cast<std::int32_t>(row) + 1, static_cast<std::int32_t>(vocab)}, {1, 1});
  if (auto t = sample_categorical_with_topk_gpu(r, params, 0, rng)) return *t;
  if (auto t = sample_categorical_with_topp_gpu(r, params, 0, rng)) return *t;
  // The CPU path overwrites `buffers.host_row`. It passes an empty history, which fits because the
  // step function sends penalised requests to the single decode before they get here.
  read_logits_row(r, buffers.host_row);
  return sample_categorical_into(buffers.host_row, params, {}, rng, buffers);
}

// Row j of the window's logits follows window[j], so it judges draft[j]. With a draft of 2 the
// window has 3 tokens and 3 rows: rows 0 and 1 judge the draft, and row 2 supplies the extra token
// if both pass.
NgramVerifyResult verify_draft(NgramTargetModel& model, std::uint32_t last_token, std::span<const std::uint32_t> draft,
                               const SamplerInputs& sampling, float accept_threshold) {
  // Must be read before the forward, which advances the cache by the whole window, refused tokens
  // included.
  const std::uint32_t start_len = model.cache_len();
  const std::size_t k = draft.size();
  std::vector<std::uint32_t> window;
  window.reserve(k + 1);
  window.push_back(last_token);
  window.insert(window.end(), draft.begin(), draft.end());
  MlxArray logits = model.forward(window, /*last_row_only=*/false);
  const std::uint32_t vocab = last_dim(logits);
  const std::int32_t rows = static_cast<std::int32_t>(k + 1);
  logits = ops::reshape(logits, {rows, static_cast<std::int32_t>(vocab)});
  MlxArray argmax = ops::astype(ops::argmax(logits), MlxDtype::Uint32);

  const SamplingParams& params = sampling.params;
  // A threshold of zero or below leaves the argmax match as the only way to be accepted. The test
  // on k avoids gathering with an empty index.
  const bool by_probability = accept_threshold > 0.0f && params.temperature > 0.0f && k > 0;
  MlxArray draft_probs;
  if (by_probability) {
    // These probabilities are scaled by temperature but not cut by top-k or top-p, so the
    // threshold applies to the full distribution.
    MlxArray probs = ops::softmax(ops::multiply(logits, MlxArray::from_f32(1.0f / params.temperature)), -1);
    std::vector<std::uint8_t> idx_bytes(k * sizeof(std::int32_t));
    for (std::size_t j = 0; j < k; ++j) {
      // A draft token outside the vocabulary would make the flat index point past its row (or
      // past the whole probability array, an unchecked read): it gathers a valid cell instead and
      // is refused below, since no target distribution can accept a token the model lacks.
      std::uint32_t col = draft[j] < vocab ? draft[j] : 0;
      // Index into the flattened [rows * vocab] array: with vocab 12, token 5 at j = 2 lies at 5 +
      // 2 * 12 = 29.
      std::int32_t flat = static_cast<std::int32_t>(col + j * vocab);
      std::memcpy(idx_bytes.data() + j * sizeof(std::int32_t), &flat, sizeof flat);
    }
    MlxArray idx = MlxArray::from_raw_data(idx_bytes, {static_cast<std::int32_t>(k)}, MlxDtype::Int32);
    draft_probs = ops::astype(ops::take(ops::reshape(probs, {-1}), idx, 0), MlxDtype::Float32);
  }
  // One evaluation: the row argmax, the draft's probabilities and the cache's pending arrays.
  std::vector<const MlxArray*> refs = model.cache_eval_refs();
  refs.push_back(&argmax);
  if (by_probability) refs.push_back(&draft_probs);
  // The arrays must be evaluated before their data is read below.
  mlx_sys::eval(refs);
  std::span<const std::uint32_t> best = argmax.data_u32();
  std::span<const float> p = by_probability ? draft_probs.data_f32() : std::span<const float>();

  NgramVerifyResult out;
  std::size_t j = 0;
  for (; j < k; ++j) {
    // No random draw is involved: at threshold 0.3 a token with probability 0.35 is kept even if
    // it is not the argmax, and one with 0.25 is kept only if it is. The loop stops at the first
    // refusal because later rows were computed with the refused token in their context.
    bool keep =
        draft[j] < vocab && (best[j] == draft[j] || (by_probability && p[j] >= accept_threshold));  // NaN never passes
    if (!keep) break;
  }
  out.accepted = j;
  out.tokens.assign(draft.begin(), draft.begin() + static_cast<std::ptrdiff_t>(j));
  // Index j is valid even when the whole draft passed, since there are k + 1 rows. The refused
  // token is not masked out of the row, so the draw can still land on it.
  out.tokens.push_back(
      sample_logit_row(logits, best[j], static_cast<std::uint32_t>(j), vocab, params, sampling.rng, sampling.buffers));
  // With 10 cached tokens, a draft of 4 and 2 accepted, the cache now holds 15 positions but only
  // 13 are committed.
  out.committed_len = start_len + 1 + static_cast<std::uint32_t>(j);
  return out;
}

std::vector<std::uint32_t> ngram_accel_decode_step_with_sampling_buffers(NgramTargetModel& model, NgramTable& table,
                                                                         std::uint32_t last_token,
                                                                         std::span<const std::uint32_t> draft,
                                                                         const NgramDraftPolicy& policy,
                                                                         const SamplerInputs& sampling) {
  const SamplingParams& params = sampling.params;
  // The draft is ignored on this route and no draft feedback is recorded.
  if (params.penalized()) {
    return {single_decode_with_sampling_buffers_capturing(model, table, last_token, sampling, std::nullopt).token};
  }
  if (params.temperature <= 0.0f) {
    GreedyRevalidation g = revalidate_greedy_prefix_with_argmax(model, last_token, draft);
    feed_back(table, draft, g.accepted, g.tokens, policy);
    // The explicit move avoids a copy, because a returned member is not moved implicitly. It must
    // come after `feed_back`, which reads the same tokens.
    return std::move(g.tokens);
  }
  const float threshold = effective_speculative_accept_threshold();
  if (!model.has_linear_attention()) {
    NgramVerifyResult r = verify_draft(model, last_token, draft, sampling, threshold);
    model.trim_to(r.committed_len);
    feed_back(table, draft, r.accepted, r.tokens, policy);
    return std::move(r.tokens);
  }
  // The recurrent state cannot be trimmed: verify on a clone, then keep it when every draft
  // token was accepted, or replay the accepted prefix on the live cache.
  const std::uint32_t start_len = model.cache_len();
  model.begin_clone();
  NgramVerifyResult r = verify_draft(model, last_token, draft, sampling, threshold);
  if (r.accepted == draft.size()) {
    // With the whole draft accepted, committed_len equals the clone's full length. The trim
    // precedes the adoption so that it acts on the clone, not on the live cache.
    model.trim_to(r.committed_len);
    model.adopt_clone();
  } else {
    model.drop_clone();
    // The replay is correct only if the live cache stayed untouched while the clone was in use.
    ZO_CHECK(model.cache_len() == start_len);
    std::vector<std::uint32_t> replay;
    replay.push_back(last_token);
    replay.insert(replay.end(), draft.begin(), draft.begin() + static_cast<std::ptrdiff_t>(r.accepted));
    // The replay is `last_token` plus the accepted tokens, so the cache ends at committed_len. The
    // target token was already drawn during verification and is not drawn again here.
    model.forward_fill(replay);
  }
  feed_back(table, draft, r.accepted, r.tokens, policy);
  return std::move(r.tokens);
}

SingleDecode single_decode_with_sampling_buffers_capturing(NgramTargetModel& model, NgramTable& table,
                                                           std::uint32_t last_token, const SamplerInputs& sampling,
                                                           std::optional<ThinkSoftClose> soft_close) {
  const std::uint32_t one[1] = {last_token};
  SingleDecode out;
  out.logits = last_row(model.forward(one, /*last_row_only=*/true));
  const SamplingParams& params = sampling.params;
  if (soft_close) {
    read_logits_row(out.logits, sampling.buffers.host_row);
    const std::vector<float>& row = sampling.buffers.host_row;
    const std::size_t k = soft_close->candidates;
    const std::uint32_t end = soft_close->end_token;
    bool close = false;
    // Zero candidates turn the soft close off, and an end token outside the row can never be
    // chosen.
    if (k > 0 && end < row.size()) {
      // The end token is among the k largest when fewer than k entries rank above it under a
      // stable descending order of (index, value).
      std::size_t above = 0;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Equal values rank by lower index. For row {1, 3, 2, 3} and end token 3, index 1 ties and
        // ranks above, so `above` is 1: two candidates close, one does not.
        if (row[i] > row[end] || (row[i] == row[end] && i < end)) ++above;
      }
      close = above < k;
    }
    // A forced close skips the sampler, so it makes no random draw.
    out.token = close ? end : sample_categorical_into(row, params, sampling.history, sampling.rng, sampling.buffers);
  } else {
    out.token = sample_token(out.logits, params, sampling.history, sampling.rng, sampling.buffers);
  }
  table.observe(out.token, false);
  return out;
}

float parse_unit_threshold(std::string_view variable, std::optional<std::string_view> raw, float fallback,
                           std::string* warning) {
  // An unset variable is not an error, so it gives the fallback without a warning.
  if (!raw) return fallback;
  // Read as an f32 parse reads it: a well-formed number below the range is 0, one above it infinite.
  std::optional<double> v = base::parse_double_saturating(*raw);
  if (v) {
    // The range is tested after narrowing, so a double barely above 1 that rounds to 1.0f is
    // accepted.
    float f = static_cast<float>(*v);
    if (!std::isnan(f) && f >= 0.0f && f <= 1.0f) return f;
  }
  // `warning` may be null. It is written only on failure, so a caller can pass an empty string and
  // test it afterwards.
  if (warning) {
    *warning = fmt::format("{} must be a float in [0.0, 1.0]; got {}; falling back to default {}", variable,
                           base::debug_quote(*raw), fallback);
  }
  return fallback;
}

float effective_speculative_accept_threshold() {
  // The static initialiser runs once, even when first calls race. A later change to the
  // environment has no effect, and a bad value is logged once.
  static const float value = [] {
    constexpr std::string_view kVar = "ZO_NGRAM_SPECULATIVE_ACCEPT_THRESHOLD";
    std::optional<std::string> raw = base::env_var(kVar);
    std::string warning;
    float v = parse_unit_threshold(kVar, raw ? std::optional<std::string_view>(*raw) : std::nullopt, 0.3f, &warning);
    if (!warning.empty()) ZO_WARN("zo_mlx::ngram", "{}", warning);
    return v;
  }();
  return value;
}

}  // namespace zo::model
