/*
 * Learns which token followed each recent context of two, three or four tokens and chains those
 * memories into a draft. Observing a token updates one map per context length from a short
 * history, and prediction walks a copy of that history, choosing one step at a time from the
 * longest context that satisfies the policy. Feedback repeats the same selection to find the
 * entries behind a draft, so it needs the policy that made the draft and must run before the
 * drafted tokens are observed. A clock stamp on each observation settles ties and decides what is
 * evicted.
 */
#include "model/speculation/ngram_table.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/env.h"

namespace zo::model {

namespace {

// Unsigned addition wraps on overflow, which shows as a sum below an operand: UINT32_MAX + 1 gives
// 0, so the maximum is returned instead.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = a + b;
  return r < a ? UINT32_MAX : r;
}

// Reads the first N tokens without a check, so callers must pass at least N.
template <std::size_t N>
std::array<std::uint32_t, N> key_of(std::span<const std::uint32_t> tokens) {
  std::array<std::uint32_t, N> k{};
  std::copy_n(tokens.begin(), N, k.begin());
  return k;
}

}  // namespace

// Sets the best fields directly, as a single continuation is the best by definition. The braces
// fill ContinuationStats by position, so its field order matters here and in record.
NgramPrediction NgramPrediction::first(std::uint32_t token, std::uint64_t stamp, bool from_prompt) {
  NgramPrediction p;
  p.last_seen = stamp;
  p.total = 1;
  p.continuations.push_back({stamp, token, 1, from_prompt ? 1u : 0u, 0, 0});
  p.best_token = token;
  p.best_count = 1;
  p.best_prompt_count = from_prompt ? 1 : 0;
  p.best_last_seen = stamp;
  return p;
}

// The pointer goes stale once record adds or drops a continuation.
ContinuationStats* NgramPrediction::find(std::uint32_t token) {
  for (auto& c : continuations) {
    if (c.token == token) return &c;
  }
  return nullptr;
}

void NgramPrediction::record(std::uint32_t token, std::uint64_t stamp, bool from_prompt) {
  last_seen = stamp;
  total = sat_add(total, 1);
  if (ContinuationStats* c = find(token)) {
    c->count = sat_add(c->count, 1);
    if (from_prompt) c->prompt_count = sat_add(c->prompt_count, 1);
    c->last_seen = stamp;
  } else {
    continuations.push_back({stamp, token, 1, from_prompt ? 1u : 0u, 0, 0});
  }
  // The continuation just recorded has the newest stamp, so an older one goes. Its count leaves
  // the total too, so confidences are shares of what is kept: a total of 6 that loses a
  // continuation seen twice becomes 4. The clamp at 0 matters because saturated counts may add up
  // to more than the total.
  while (continuations.size() > kNgramMaxContinuations) {
    auto oldest = std::min_element(continuations.begin(), continuations.end(),
                                   [](const auto& a, const auto& b) { return a.last_seen < b.last_seen; });
    total = oldest->count > total ? 0 : total - oldest->count;
    continuations.erase(oldest);
  }
  // Recomputed from scratch, since the drop above may have removed the former best. The highest
  // count wins and a tie goes to the latest seen.
  const ContinuationStats* best = &continuations.front();
  for (const auto& c : continuations) {
    if (c.count > best->count || (c.count == best->count && c.last_seen >= best->last_seen)) best = &c;
  }
  best_token = best->token;
  best_count = best->count;
  best_prompt_count = best->prompt_count;
  best_last_seen = best->last_seen;
}

std::optional<NgramProposal> draft_step_from_prediction(const NgramPrediction& p, const NgramDraftPolicy& policy) {
  // A context without continuations has nothing to propose (and no latest one to take).
  if (p.continuations.empty()) return std::nullopt;
  // This variant takes the most recent continuation however rare it is, and draft feedback plays
  // no part. After 3, 3, 4 it proposes 4 with confidence 1/3, where the default proposes 3 with
  // 2/3.
  if (policy.variant == NgramPolicyVariant::kLatest) {
    const ContinuationStats* latest = &p.continuations.front();
    for (const auto& c : p.continuations) {
      if (c.last_seen >= latest->last_seen) latest = &c;
    }
    // A continuation seen in the prompt needs a support of just 1 when the policy relaxes it; the
    // confidence bound still applies.
    std::uint32_t need = policy.prompt_relaxes_support && latest->prompt_count != 0 ? 1 : policy.min_support;
    float confidence = static_cast<float>(latest->count) / static_cast<float>(p.total);
    if (latest->count >= need && confidence >= policy.min_confidence) {
      return NgramProposal{latest->token, latest->count, confidence};
    }
    return std::nullopt;
  }
  float confidence = static_cast<float>(p.best_count) / static_cast<float>(p.total);
  for (const auto& c : p.continuations) {
    if (c.token != p.best_token) continue;
    std::uint32_t seen = sat_add(c.accepted, c.rejected);
    if (seen != 0) {
      // Adding 1 and 2 keeps few results from swinging the rate to 0 or 1: one rejection alone
      // gives 1/3, two accepted and one rejected give 3/5. With no feedback the confidence stays
      // unscaled.
      float rate = static_cast<float>(sat_add(c.accepted, 1)) / static_cast<float>(sat_add(seen, 2));
      confidence *= rate;
    }
    break;
  }
  std::uint32_t need = policy.prompt_relaxes_support && p.best_prompt_count != 0 ? 1 : policy.min_support;
  if (p.best_count >= need && confidence >= policy.min_confidence) {
    return NgramProposal{p.best_token, p.best_count, confidence};
  }
  return std::nullopt;
}

template <std::size_t N>
void NgramTable::update(Map<N>& map, const std::array<std::uint32_t, N>& key, std::uint32_t token, std::uint64_t stamp,
                        bool from_prompt) {
  auto it = map.find(key);
  if (it != map.end()) {
    it->second.record(token, stamp, from_prompt);
  } else {
    map.emplace(key, NgramPrediction::first(token, stamp, from_prompt));
  }
  if (map.size() <= kNgramMaxContextsPerOrder) return;
  // Evict the least recently observed contexts in one batch, so this pass is rare.
  std::size_t evict = std::max<std::size_t>(map.size() - kNgramMaxContextsPerOrder, 64);
  std::vector<std::uint64_t> stamps;
  stamps.reserve(map.size());
  for (const auto& [k, v] : map) stamps.push_back(v.last_seen);
  // Puts the evict-th smallest stamp in its sorted place without sorting the rest. The context
  // just updated has the newest stamp, so it survives.
  std::nth_element(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(evict - 1), stamps.end());
  const std::uint64_t cutoff = stamps[evict - 1];  // stamps are distinct within one map
  std::erase_if(map, [&](const auto& kv) { return kv.second.last_seen <= cutoff; });
}

// One stamp serves all three maps. Each call touches at most one context per map, which keeps
// stamps distinct within a map until the clock reaches its maximum and stops.
void NgramTable::observe(std::uint32_t token, bool from_prompt) {
  if (clock_ != UINT64_MAX) ++clock_;
  const std::uint64_t stamp = clock_;
  const std::size_t n = history_.size();
  std::array<std::uint32_t, 4> h{};
  std::copy(history_.begin(), history_.end(), h.begin());
  // The maps are updated before the token joins the history, so the keys hold only what preceded
  // it. With history 5 1 2 3 and token 4, the contexts (2 3), (1 2 3) and (5 1 2 3) each learn 4.
  if (n >= 2) update<2>(bigrams_, {h[n - 2], h[n - 1]}, token, stamp, from_prompt);
  if (n >= 3) update<3>(trigrams_, {h[n - 3], h[n - 2], h[n - 1]}, token, stamp, from_prompt);
  if (n >= 4) update<4>(fourgrams_, {h[n - 4], h[n - 3], h[n - 2], h[n - 1]}, token, stamp, from_prompt);
  history_.push_back(token);
  if (history_.size() > 4) history_.pop_front();
}

std::size_t NgramTable::size(NgramOrder order) const {
  switch (order) {
    case NgramOrder::kBigram: return bigrams_.size();
    case NgramOrder::kTrigram: return trigrams_.size();
    case NgramOrder::kFourgram: return fourgrams_.size();
  }
  return 0;
}

// The cast is sound because find_mut only looks up and the result is const again.
const NgramPrediction* NgramTable::find(NgramOrder order, std::span<const std::uint32_t> key) const {
  return const_cast<NgramTable*>(this)->find_mut(order, key);
}

// A key whose length does not fit the order gives null, which also keeps key_of within bounds. The
// pointer lasts until an update evicts that context.
NgramPrediction* NgramTable::find_mut(NgramOrder order, std::span<const std::uint32_t> key) {
  auto look = [](auto& map, auto k) -> NgramPrediction* {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
  };
  switch (order) {
    case NgramOrder::kBigram: return key.size() == 2 ? look(bigrams_, key_of<2>(key)) : nullptr;
    case NgramOrder::kTrigram: return key.size() == 3 ? look(trigrams_, key_of<3>(key)) : nullptr;
    case NgramOrder::kFourgram: return key.size() == 4 ? look(fourgrams_, key_of<4>(key)) : nullptr;
  }
  return nullptr;
}

// Tries the longest suffix of the context first. One that is unknown or fails the policy gives way
// to the next shorter, down to min_order: with 3, four tokens are tried, then three, and never
// two.
NgramStepChoice NgramTable::select_draft_step(std::span<const std::uint32_t> context,
                                              const NgramDraftPolicy& policy) const {
  NgramStepChoice choice;
  const std::size_t len = context.size();
  auto attempt = [&](NgramOrder order, std::size_t n) -> bool {
    std::span<const std::uint32_t> key = context.subspan(len - n);
    const NgramPrediction* p = find(order, key);
    if (p == nullptr) return false;
    if (auto proposal = draft_step_from_prediction(*p, policy)) {
      NgramDraftStep step;
      step.order = order;
      std::copy(key.begin(), key.end(), step.key.begin());
      step.key_len = static_cast<std::uint8_t>(n);
      step.proposal = *proposal;
      choice.step = step;
      return true;
    }
    // Stays set even if a shorter context then succeeds, so it has meaning only when no step was
    // chosen.
    choice.filtered = true;
    return false;
  };
  if (len >= 4) {
    if (attempt(NgramOrder::kFourgram, 4)) return choice;
    if (policy.min_order >= 4) return choice;
  }
  if (len >= 3 && policy.min_order <= 3) {
    if (attempt(NgramOrder::kTrigram, 3)) return choice;
    if (policy.min_order == 3) return choice;
  }
  if (len >= 2 && policy.min_order <= 2) attempt(NgramOrder::kBigram, 2);
  return choice;
}

namespace {

// Appends `token` to a context of at most four tokens, dropping the oldest.
void slide(std::vector<std::uint32_t>& context, std::uint32_t token) {
  context.push_back(token);
  if (context.size() > 4) context.erase(context.begin());
}

}  // namespace

// Drafted tokens slide into a copy of the history as if observed, so each guess builds on the ones
// before it and the table stays unchanged. Tokens drafted before a failed selection are kept.
NgramDraftOutcome NgramTable::predict_with_policy(const NgramDraftPolicy& policy) const {
  NgramDraftOutcome out;
  out.max_draft_len = policy.max_draft_len;
  std::vector<std::uint32_t> context(history_.begin(), history_.end());
  std::size_t limit = policy.max_draft_len;
  while (out.tokens.size() < limit) {
    NgramStepChoice choice = select_draft_step(context, policy);
    if (!choice.step) {
      out.stop_reason = choice.filtered ? NgramStopReason::kConfidenceFiltered : NgramStopReason::kNoCandidate;
      return out;
    }
    const NgramProposal& p = choice.step->proposal;
    const std::size_t i = out.tokens.size();
    out.tokens.push_back(p.token);
    out.confidences.push_back(p.confidence);
    slide(context, p.token);
    if (policy.support_bounded_lookahead) {
      // A token seen c times lets the draft run at most c tokens beyond it.
      std::uint64_t cap = static_cast<std::uint64_t>(i) + p.support + 1;
      if (cap < limit) limit = static_cast<std::size_t>(cap);
    }
  }
  out.stop_reason = NgramStopReason::kLengthLimit;
  return out;
}

void NgramTable::record_draft_feedback(std::span<const std::uint32_t> draft, std::size_t accepted,
                                       const NgramDraftPolicy& policy) {
  std::vector<std::uint32_t> context(history_.begin(), history_.end());
  // Tokens after the first rejection were never judged on a valid context, so they count neither
  // way. Of three tokens with one accepted, the first is credited, the second debited and the
  // third skipped.
  const std::size_t examined = accepted >= draft.size() ? draft.size() : accepted + 1;
  for (std::size_t j = 0; j < examined; ++j) {
    NgramStepChoice choice = select_draft_step(context, policy);
    // Feedback given earlier in this loop can shift a confidence and change the choice; such a
    // token gets no mark, but the context still slides past it.
    if (choice.step && choice.step->proposal.token == draft[j]) {
      const NgramDraftStep& s = *choice.step;
      NgramPrediction* p = find_mut(s.order, std::span<const std::uint32_t>(s.key.data(), s.key_len));
      if (ContinuationStats* c = p ? p->find(draft[j]) : nullptr) {
        if (j < accepted) {
          c->accepted = sat_add(c->accepted, 1);
        } else {
          c->rejected = sat_add(c->rejected, 1);
        }
      }
    }
    slide(context, draft[j]);
  }
}

std::uint32_t classify_prompt_class(std::span<const std::uint32_t> tokens) {
  if (tokens.size() < 4) return 1;
  std::set<std::array<std::uint32_t, 4>> distinct;
  for (std::size_t i = 0; i + 4 <= tokens.size(); ++i) distinct.insert(key_of<4>(tokens.subspan(i)));
  const std::size_t windows = tokens.size() - 3;
  // Eight equal tokens have 5 windows and 1 distinct, so 5 < 2 fails and the class is 2. Five
  // different tokens have 2 windows, both distinct, and 2 < 4 gives 1. The early return above
  // keeps the subtraction from wrapping.
  return windows < 2 * distinct.size() ? 1 : 2;
}

NgramPolicyVariant ngram_policy_variant_from_text(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return NgramPolicyVariant::kDefault;
  std::string v(*raw);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  if (v == "llama" || v == "latest" || v == "llama-map") return NgramPolicyVariant::kLatest;
  if (v == "shared" || v == "shared-pool") return NgramPolicyVariant::kSharedPool;
  return NgramPolicyVariant::kDefault;
}

NgramPolicyVariant ngram_policy_variant_from_env() {
  std::optional<std::string> raw = base::env_var("ZO_MLX_NGRAM_POLICY");
  // The view points into raw, which must outlive the call.
  return ngram_policy_variant_from_text(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

}  // namespace zo::model
