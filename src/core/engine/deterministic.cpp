/*
 * Supplies a runner, a sampler and a plan resolver whose results follow from their input alone,
 * without model computation or random draws. The runner reports the scheduled work as done, the
 * sampler picks one token per request from its logits or by counting up, and the resolver derives
 * plan and route names from the model id and the request's progress. Nothing is stored between
 * calls, so equal input gives equal output.
 */
#include "core/engine/deterministic.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

namespace zo::core {

RunnerOutput DeterministicRunner::run(RunnerInput input) {
  RunnerOutput out;
  const ExecutionBatch& batch = input.execution_batch;
  for (const ExecutionItem& item : batch.items) {
    RequestExecutionUpdate u;
    u.request_id = item.request_id;
    u.tokens_executed = item.scheduled_token_count;
    u.schedule_phase = kNoSchedulePhase;
    out.updates.push_back(std::move(u));
  }
  for (const ExecutionItem& item : batch.items) {
    // Only decode items get a handle, so there can be fewer handles than updates.
    if (item.mode == ExecutionMode::Decode) out.logits_handles.push_back(item.request_id);
  }
  // A block listed in several tables counts once: {1, 2} and {2, 3} give 3.
  std::unordered_set<BlockId> distinct;
  for (const ResolvedBlockTable& t : input.block_tables) distinct.insert(t.block_ids.begin(), t.block_ids.end());
  out.kv_block_count = static_cast<std::uint32_t>(distinct.size());
  out.step_id = batch.step_id;
  out.route_metadata = batch.route_metadata;
  out.executed_token_count = batch.total_scheduled_tokens;
  out.execution_status = ExecutionStatus::Success;
  return out;
}

base::Result<std::vector<float>> DeterministicRunner::embed(const std::vector<std::uint32_t>&, EmbeddingPooling, bool) {
  return base::err("embedding not supported by this runner");
}

base::Result<std::vector<std::vector<float>>> DeterministicRunner::embed_batch(
    const std::vector<std::vector<std::uint32_t>>&, EmbeddingPooling, bool) {
  return base::err("batch embedding not supported by this runner");
}

base::Result<EmbeddingMatrix> DeterministicRunner::embed_batch_flat(const std::vector<std::vector<std::uint32_t>>&,
                                                                    EmbeddingPooling, bool) {
  return base::err("batch embedding not supported by this runner");
}

namespace {

// Maps a float to an integer whose signed order is IEEE total order: -NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float x) {
  // For a negative float the shifts produce 0x7FFFFFFF, so the xor flips every bit but the sign.
  // Thus -0 becomes -1, just below +0, which stays 0.
  std::int32_t bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

void apply_repetition_penalty(const SamplerRequest& r, std::vector<float>& logits) {
  const auto& recent = r.recent_tokens;
  std::size_t window = recent.size();
  if (r.sampling.repetition_context_size) window = std::min<std::size_t>(window, *r.sampling.repetition_context_size);
  // A set, so a token is penalised once however often it occurs in the window.
  std::set<std::uint32_t> seen(recent.end() - static_cast<std::ptrdiff_t>(window), recent.end());
  for (std::uint32_t t : seen) {
    if (t >= logits.size()) continue;
    float& x = logits[t];
    // Dividing a negative logit would raise it. With a penalty of 2, 4 becomes 2 and -4 becomes
    // -8.
    x = x < 0.0f ? x * r.sampling.repetition_penalty : x / r.sampling.repetition_penalty;
  }
}

// Needs a no_repeat_ngram_size above 0, which the caller tests, because n - 1 is computed
// unsigned.
void apply_ngram_ban(const SamplerRequest& r, std::vector<float>& logits) {
  const std::size_t n = r.sampling.no_repeat_ngram_size;
  const auto& recent = r.recent_tokens;
  // The window is widened to at least n tokens, as a shorter one could not hold a single n-gram.
  std::size_t w = std::min(recent.size(), std::max<std::size_t>(n, r.sampling.ngram_window));
  std::vector<std::uint32_t> window(recent.end() - static_cast<std::ptrdiff_t>(w), recent.end());
  auto ban = [&](std::uint32_t t) {
    if (t < logits.size()) logits[t] = -std::numeric_limits<float>::infinity();
  };
  if (n == 1) {
    for (std::uint32_t t : window) ban(t);
    return;
  }
  if (window.size() < n) return;
  // The last n-1 tokens of the window form the prefix that must not be completed again.
  const std::size_t suffix = window.size() - (n - 1);
  // With n = 3 and the window 5 7 9 5 7, the prefix is 5 7. It is found at i = 0, so 9 is banned.
  // The loop stops before the prefix's own position, where no token follows.
  for (std::size_t i = 0; i + n <= window.size(); ++i) {
    if (std::equal(window.begin() + static_cast<std::ptrdiff_t>(i),
                   window.begin() + static_cast<std::ptrdiff_t>(i + n - 1),
                   window.begin() + static_cast<std::ptrdiff_t>(suffix))) {
      ban(window[i + n - 1]);
    }
  }
}

std::optional<StopReason> stop_for(const SamplerRequest& r) {
  // Counts the token now being sampled: with 4 generated and a limit of 5, this one carries the
  // stop reason. Saturating keeps the count from wrapping to 0.
  std::uint32_t next = r.generated_tokens == UINT32_MAX ? UINT32_MAX : r.generated_tokens + 1;
  if (next >= r.max_output_tokens) return StopReason::MaxOutputTokens;
  return std::nullopt;
}

SampledToken error_token(RequestId id) { return SampledToken{id, 0, std::nullopt, StopReason::Error}; }

}  // namespace

SampledToken deterministic_sample_one(const SamplerRequest& r) {
  if (!r.logits) {
    std::uint32_t token = r.previous_token == UINT32_MAX ? UINT32_MAX : r.previous_token + 1;
    // Without logits the next token is the previous one plus one, with log probability 0, that is,
    // certainty.
    return SampledToken{r.request_id, token, 0.0f, stop_for(r)};
  }
  const bool penalize =
      r.sampling.repetition_penalty_active() &&
      !(r.recent_tokens.empty() || (r.sampling.repetition_context_size && *r.sampling.repetition_context_size == 0));
  const bool ban = r.sampling.no_repeat_ngram_size > 0 && r.recent_tokens.size() >= r.sampling.no_repeat_ngram_size;
  std::vector<float> scratch;
  // Points at the caller's logits and moves to the scratch copy only if a rule must change them,
  // so the request stays unmodified.
  const std::vector<float>* logits = &*r.logits;
  if (penalize || ban) {
    scratch = *r.logits;
    if (penalize) apply_repetition_penalty(r, scratch);
    if (ban) apply_ngram_ban(r, scratch);
    logits = &scratch;
  }
  const std::vector<float>& x = *logits;
  if (x.empty()) return error_token(r.request_id);
  std::size_t best = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (total_order_key(x[i]) >= total_order_key(x[best])) best = i;  // ties: highest index
  }
  const float m = x[best];
  // A positive NaN or infinity sorts highest and ends up here, as does a row in which each token
  // was banned.
  if (!std::isfinite(m)) return error_token(r.request_id);
  float sum = 0.0f;
  for (float v : x) {
    // Subtracting the maximum keeps the exponentials at 1 or below, and the winner's own term is
    // 1, so its log probability is -log(sum). Logits 2 and 2 give a sum of 2 and about -0.693.
    if (std::isfinite(v)) sum += std::exp(v - m);
  }
  if (!std::isfinite(sum) || !(sum > 0.0f)) return error_token(r.request_id);
  return SampledToken{r.request_id, static_cast<std::uint32_t>(best), -std::log(sum), stop_for(r)};
}

std::vector<SampledToken> DeterministicSampler::sample(std::vector<SamplerRequest> requests) {
  std::vector<SampledToken> out;
  out.reserve(requests.size());
  for (const SamplerRequest& r : requests) out.push_back(deterministic_sample_one(r));
  return out;
}

std::string model_id_slug(std::string_view model_id) {
  std::string slug;
  bool pending_sep = false;
  for (char ch : model_id) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!keep) {
      pending_sep = true;
      continue;
    }
    // The separator is written only once another kept character arrives, so runs collapse and the
    // ends stay bare: "--My Model/3.5!" becomes "my_model_3_5". Different ids can share a slug, as
    // "a-b" and "a.b" do.
    if (pending_sep && !slug.empty()) slug.push_back('_');
    pending_sep = false;
    slug.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
  return slug;
}

std::optional<ExecutionPlanBinding> DeterministicExecutionPlanResolver::resolve(const RequestSnapshot& s) {
  std::string phase;
  // Tested before the output limit, so an unfinished prompt gets a prefill plan even if no output
  // is allowed.
  if (s.processed_prompt_tokens < s.prompt_len) {
    phase = "dense_prefill";
  } else if (s.output_len >= s.max_output_tokens) {
    return std::nullopt;
  } else {
    phase = "paged_decode";
  }
  const std::string slug = model_id_slug(s.model_id);
  ExecutionPlanBinding b;
  b.plan_ref = "phase1." + slug + "." + phase;
  b.route.execution_plan = b.plan_ref;
  b.route.attention_route = phase == "dense_prefill" ? slug + "_prefill" : slug + "_paged_decode";
  b.route.kv_mode = "paged_metadata";
  b.route.barrier_mode = "serial";
  return b;
}

}  // namespace zo::core
