/*
 * Decides how many drafted tokens the target model keeps. compute_mtp_target_probs builds a lazy
 * graph in one of three forms, push_eval_targets lists its arrays for evaluation, and
 * extract_cpu_into reduces them to one probability per draft position in the workspace.
 * mtp_accept_count weighs these against the drafter's log-probabilities and stops at the first
 * rejection, after which the last function can draw a replacement token. Workspace buffers are
 * reused between calls, so each is cleared before it is filled.
 */
#include "model/speculation/mtp_acceptance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/sampling/token_distribution.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

// The values are copied into bytes the array owns, so a lazy graph can be evaluated after the
// caller's buffer has been reused.
MlxArray u32_array(std::span<const std::uint32_t> values, std::vector<int32_t> shape) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return MlxArray::from_owned_bytes(std::move(bytes), shape, MlxDtype::Uint32);
}

// Per row: the ids of the K largest scaled logits and their probabilities under the row's
// full softmax.
LazyTargetProbs::TopK top_k_rows(const MlxArray& scaled, std::int32_t k, std::int32_t vocab,
                                 const SamplingParams& params) {
  const std::int32_t rows = scaled.shape()[0];
  MlxArray probs = ops::softmax_precise(scaled, -1);
  LazyTargetProbs::TopK t;
  t.min_p = params.min_p;
  t.top_p = params.top_p;
  t.k = k;
  // When K covers the vocabulary no partition is needed: each row gets the ids 0 to vocab - 1 in
  // ascending order, matching the columns of the full softmax.
  if (k >= vocab) {
    MlxArray ids = ops::arange(0, vocab, 1, MlxDtype::Uint32);
    t.ids = ops::broadcast_to(ops::reshape(ids, {1, vocab}), {rows, vocab});
    t.probs = probs;
    return t;
  }
  // Negating puts the K largest logits in the first K places, in no particular order. The pivot k
  // - 1 must be a valid index, which holds because k is below vocab here and the callers refuse k
  // < 1.
  MlxArray order = ops::argpartition_axis(ops::negative(scaled), k - 1, -1);
  MlxArray ids = ops::slice(order, {0, 0}, {rows, k}, {1, 1});
  // Gathered with the same ids, so column i of both arrays describes the same token.
  t.probs = ops::take_along_axis(probs, ids, -1);
  t.ids = ops::astype(ids, MlxDtype::Uint32);
  return t;
}

// The filtered probability of `token` among the candidates of one row (ws.candidates).
float filtered_probability(std::vector<std::pair<std::uint32_t, float>>& cand, std::uint32_t token,
                           std::optional<float> min_p, std::optional<float> top_p, bool floor_sum) {
  // The list is filtered in place, so the caller refills it for each row. NaN has to go before the
  // sort below, whose comparison needs a consistent order.
  std::erase_if(cand, [](const auto& e) { return !is_positive_finite(e.second); });
  if (min_p && is_positive_finite(*min_p) && !cand.empty()) {
    float top = 0.0f;
    for (const auto& e : cand) top = std::max(top, e.second);
    const float limit = *min_p * top;
    std::erase_if(cand, [&](const auto& e) { return e.second < limit; });
  }
  if (top_p && is_positive_finite(*top_p) && *top_p < 1.0f) {
    // The nucleus is a prefix of this order; a stable sort keeps equal probabilities in candidate
    // order, so the cut is repeatable.
    std::stable_sort(cand.begin(), cand.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    double run = 0.0;
    std::size_t keep = cand.size();
    for (std::size_t i = 0; i < cand.size(); ++i) {
      run += cand[i].second;
      // The token that reaches the limit is kept: with 0.5, 0.3, 0.15 and top_p 0.75, the sum is
      // 0.8 at the second token and two remain. Candidates that never reach the limit are all
      // kept.
      if (run >= *top_p) {
        keep = i + 1;
        break;
      }
    }
    cand.resize(keep);
  }
  double sum = 0.0;
  for (const auto& e : cand) sum += e.second;
  // The floor avoids division by zero; an emptied list then finds no match and returns 0 as well.
  if (floor_sum) {
    sum = std::max(sum, 1e-37);
  } else if (!(sum > 0.0) || !std::isfinite(sum)) {
    return 0.0f;
  }
  for (const auto& e : cand) {
    // Renormalised over the survivors: 0.3 out of 0.5 + 0.3 becomes 0.375. A token that was
    // filtered out gets 0, which the acceptance test always rejects.
    if (e.first == token) return static_cast<float>(e.second / sum);
  }
  return 0.0f;
}

}  // namespace

// The pointers refer to arrays inside this object, so it must stay alive and in place until they
// have been evaluated.
void LazyTargetProbs::push_eval_targets(std::vector<const MlxArray*>& out) const {
  if (const auto* t = std::get_if<TopK>(&form)) {
    out.push_back(&t->ids);
    out.push_back(&t->probs);
  } else if (const auto* g = std::get_if<Gathered>(&form)) {
    out.push_back(&g->probs);
  } else {
    out.push_back(&std::get<Full>(form).probs);
  }
}

void LazyTargetProbs::extract_cpu_into(std::span<const std::uint32_t> draft, MtpTargetProbWorkspace& ws) const {
  ws.target_probs.clear();
  if (const auto* g = std::get_if<Gathered>(&form)) {
    MlxArray p = ops::contiguous(ops::astype(g->probs, MlxDtype::Float32));
    mlx_sys::eval({&p});
    std::span<const float> v = p.data_f32();
    ws.target_probs.assign(v.begin(), v.end());
    return;
  }
  if (const auto* f = std::get_if<Full>(&form)) {
    MlxArray p = ops::contiguous(ops::astype(f->probs, MlxDtype::Float32));
    mlx_sys::eval({&p});
    std::span<const float> v = p.data_f32();
    const std::size_t vocab = static_cast<std::size_t>(f->vocab);
    // This form keeps whole rows, so every vocabulary entry of row j becomes a candidate and only
    // min-p is applied.
    for (std::size_t j = 0; j < draft.size(); ++j) {
      ws.candidates.clear();
      for (std::size_t i = 0; i < vocab; ++i)
        ws.candidates.emplace_back(static_cast<std::uint32_t>(i), v[j * vocab + i]);
      ws.target_probs.push_back(filtered_probability(ws.candidates, draft[j], f->min_p, std::nullopt, false));
    }
    return;
  }
  const TopK& t = std::get<TopK>(form);
  // The ids may be a slice or one row broadcast to many, so they are made contiguous before row j
  // is read at j * k + i.
  MlxArray ids = ops::contiguous(ops::astype(t.ids, MlxDtype::Uint32));
  MlxArray probs = ops::contiguous(ops::astype(t.probs, MlxDtype::Float32));
  mlx_sys::eval({&ids, &probs});
  std::span<const std::uint32_t> iv = ids.data_u32();
  std::span<const float> pv = probs.data_f32();
  const std::size_t k = static_cast<std::size_t>(t.k);
  for (std::size_t j = 0; j < draft.size(); ++j) {
    ws.candidates.clear();
    for (std::size_t i = 0; i < k; ++i) ws.candidates.emplace_back(iv[j * k + i], pv[j * k + i]);
    ws.target_probs.push_back(filtered_probability(ws.candidates, draft[j], t.min_p, t.top_p, true));
  }
}

std::optional<LazyTargetProbs> compute_mtp_target_probs(const MlxArray& logits, std::span<const std::uint32_t> draft,
                                                        std::size_t expected_rows, std::uint32_t vocab,
                                                        const SamplingParams& params,
                                                        std::optional<std::uint32_t> target_softmax_topk,
                                                        MtpTargetProbWorkspace& ws) {
  // Greedy requests and drafts whose length differs from the expected rows get no probabilities.
  // The negated comparison also catches a NaN temperature.
  if (draft.empty() || draft.size() != expected_rows || !(params.temperature > 0.0f)) return std::nullopt;
  const std::int32_t rows = static_cast<std::int32_t>(draft.size());
  const std::int32_t v = static_cast<std::int32_t>(vocab);
  // Logits are viewed as rows of v and the first one per drafted token is kept; further rows are
  // ignored.
  MlxArray window = ops::slice(ops::reshape(logits, {-1, v}), {0, 0}, {rows, v}, {1, 1});
  MlxArray scaled =
      ops::multiply(ops::astype(window, MlxDtype::Float32), MlxArray::from_f32(1.0f / params.temperature));
  if (target_softmax_topk) {
    // When given, this count takes the place of the request's top_k; top-p and min-p still travel
    // with the candidates.
    const std::int32_t k = static_cast<std::int32_t>(std::min<std::uint32_t>(vocab, *target_softmax_topk));
    if (k < 1) return std::nullopt;
    return LazyTargetProbs{top_k_rows(scaled, k, v, params)};
  }
  if (params.top_p < 1.0f || params.top_k > 0) {
    // Top-p without top-k has no candidate limit, so the whole vocabulary is kept.
    const std::int32_t k = params.top_k > 0 ? static_cast<std::int32_t>(std::min(vocab, params.top_k)) : v;
    // Only a zero-width vocabulary gives K < 1 here; the partition would be asked for index -1.
    if (k < 1) return std::nullopt;
    return LazyTargetProbs{top_k_rows(scaled, k, v, params)};
  }
  if (params.min_p_active()) {
    return LazyTargetProbs{LazyTargetProbs::Full{*params.min_p, ops::softmax_precise(scaled, -1), v}};
  }
  // Without filters only the drafted token's probability matters, so one value per row is taken
  // from the flattened softmax: with a vocabulary of 100, token 7 at position 2 is index 207.
  ws.gather_indices.clear();
  for (std::size_t j = 0; j < draft.size(); ++j) {
    ws.gather_indices.push_back(static_cast<std::uint32_t>(j * vocab + draft[j]));
  }
  MlxArray flat = ops::reshape(ops::softmax_precise(scaled, -1), {rows * v});
  MlxArray idx = u32_array(ws.gather_indices, {rows});
  return LazyTargetProbs{LazyTargetProbs::Gathered{ops::take(flat, idx, 0)}};
}

// Checks positions in order and returns the index of the first failure as the accepted count. A
// probability test consumes one draw from rng, a greedy test none. A greedy rejection carries the
// target's argmax, when there is one, as the correction; a probability rejection carries none.
MtpAcceptOutcome mtp_accept_count(std::span<const std::uint32_t> draft, std::span<const float> draft_log_probs,
                                  std::span<const std::uint8_t> kinds, const std::vector<float>* target_probs,
                                  std::span<const std::uint32_t> argmax, SamplingRng& rng, bool probability_everywhere,
                                  MtpNgramAcceptanceMode mode, float td, float tt) {
  const bool same_temperature = td <= 0.0f || tt <= 0.0f || std::fabs(td - tt) <= 1e-6f;
  for (std::size_t j = 0; j < draft.size(); ++j) {
    const std::uint8_t k = j < kinds.size() ? kinds[j] : 0;
    bool by_probability = false;
    // Kind 3 is tested greedily in greedy mode. Otherwise kinds 0, 1, 2 and 4 go by probability
    // only when probability_everywhere is set, while 3 and values above 4 always ask for it.
    if (!(mode == MtpNgramAcceptanceMode::kGreedy && k == 3)) {
      by_probability = probability_everywhere || !(k == 0 || k == 1 || k == 2 || k == 4);
    }
    // A target-probability list shorter than the draft has no value for this position (reading on
    // would run past its end), so the position is tested greedily, as when no list is given.
    if (by_probability && (j >= draft_log_probs.size() || target_probs == nullptr || j >= target_probs->size() ||
                           !std::isfinite(draft_log_probs[j]))) {
      by_probability = false;
    }
    if (by_probability) {
      float p = (*target_probs)[j];
      if (std::isnan(p) || p < 0.0f) p = 0.0f;
      // Moves a log-probability taken at td towards tt: -2.0 with td 0.5 and tt 1.0 becomes -1.0.
      // Kind 3 and near-equal or non-positive temperatures keep it as it is.
      const float scale = k == 3 || same_temperature ? 1.0f : td / tt;
      const float q = std::max(std::exp(draft_log_probs[j] * scale), 1e-37f);
      const float ratio = std::min(p / q, 1.0f);
      const float u = rng.next_unit_f32();
      // With p 0.3 and q 0.6 the ratio is 0.5, so the token passes when u is below 0.5. The
      // comparison includes equality because u can be 0 and a zero ratio must still reject; a
      // ratio of 1 always passes since u stays below 1.
      if (ratio <= u) return MtpAcceptOutcome{j, false, std::nullopt};
      continue;
    }
    // An argmax list shorter than the draft has no target token for this position: reading it would
    // run past the list's end, so the position is rejected without a correction token.
    if (j >= argmax.size() || argmax[j] != draft[j]) {
      return MtpAcceptOutcome{j, false, j < argmax.size() ? std::optional<std::uint32_t>(argmax[j]) : std::nullopt};
    }
  }
  return MtpAcceptOutcome{draft.size(), true, std::nullopt};
}

std::optional<std::uint32_t> sample_exact_mtp_delta_rejection_correction(const MlxArray& logits, std::size_t row,
                                                                         std::uint32_t vocab,
                                                                         const SamplingParams& params,
                                                                         std::uint32_t rejected, SamplingRng& rng) {
  if (!(params.temperature > 0.0f)) return std::nullopt;
  const std::int32_t v = static_cast<std::int32_t>(vocab), r = static_cast<std::int32_t>(row);
  MlxArray line = ops::contiguous(
      ops::astype(ops::slice(ops::reshape(logits, {-1, v}), {r, 0}, {r + 1, v}, {1, 1}), MlxDtype::Float32));
  mlx_sys::eval({&line});
  std::optional<TokenDistribution> dist = token_distribution(line.data_f32(), params);
  if (!dist) return std::nullopt;
  std::vector<std::pair<std::uint32_t, float>> residual;
  double total = 0.0;
  for (const auto& [token, p] : dist->entries()) {
    // The drafter counts as having put its whole mass of 1 on the rejected token, so nothing is
    // left of it. With 0.5, 0.3 and 0.2 and the first rejected, the other two are drawn with odds
    // of 60 to 40.
    const float w = token == rejected ? std::max(p - 1.0f, 0.0f) : p;
    if (is_positive_finite(w)) {
      residual.emplace_back(token, w);
      total += w;
    }
  }
  // If the rejected token was the only entry, as with a single greedy one, the residual is empty
  // and the full distribution is used, so that token can be returned again.
  if (residual.empty() || !(total > 0.0) || !std::isfinite(total)) {
    residual.assign(dist->entries().begin(), dist->entries().end());
    total = 0.0;
    for (const auto& e : residual) total += e.second;
  }
  // The draw is scaled by the residual's total instead of renormalising it: with weights 0.3 and
  // 0.2 and u = 0.7 the target is 0.35, which the running sum passes at the second token.
  const double target = static_cast<double>(rng.next_unit_f32()) * total;
  double run = 0.0;
  for (const auto& [token, w] : residual) {
    run += w;
    if (w > 0.0f && run >= target) return token;
  }
  // Used when the walk selects nothing: the heaviest entry wins, and the last one among equals.
  std::uint32_t best = residual.front().first;
  float best_w = -1.0f;
  for (const auto& [token, w] : residual) {
    if (w >= best_w) best = token, best_w = w;
  }
  return best;
}

}  // namespace zo::model
