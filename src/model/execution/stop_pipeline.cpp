/*
 * Cuts one step's tokens down to what the request may emit and explains the cut through a StopCut
 * that is handed from stage to stage. Truncation comes first, because loop detection leaves a cut
 * alone once it carries a reason. The thinking stage may then swap the tokens for a forced
 * think-end token but keeps the reason, so update_from_cut has to read the cut after it. Only
 * apply_decode_result and apply_thinking_and_history touch RequestState; the other functions work
 * on their arguments alone.
 */
#include "model/execution/stop_pipeline.h"

#include <algorithm>
#include <limits>

#include "core/manifest/architecture_registry.h"
#include "model/execution/request_state.h"
#include "model/fastpath/switches.h"

namespace zo::model {

bool is_stop_token(std::uint32_t token, std::span<const std::uint32_t> stop_tokens) {
  std::size_t i = 0;
  const std::size_t n = stop_tokens.size();
  // Sixteen ids per round keep the comparison loop branch-free for the compiler.
  for (; i + 16 <= n; i += 16) {
    bool hit = false;
    for (std::size_t j = 0; j < 16; ++j) hit |= stop_tokens[i + j] == token;
    if (hit) return true;
  }
  // Handles the ids left after the full rounds: 18 stop tokens take one round and two single
  // compares, and a list under sixteen is compared entirely here.
  for (; i < n; ++i) {
    if (stop_tokens[i] == token) return true;
  }
  return false;
}

StopCut truncate_sampled_tokens_for_stop(std::vector<std::uint32_t> tokens, std::uint32_t generated,
                                         std::uint32_t max_output_tokens, std::span<const std::uint32_t> stop_tokens) {
  StopCut out;
  if (tokens.empty()) return out;
  // The comparison comes before the subtraction because unsigned 5 - 9 would wrap to a huge
  // budget; here it gives 0, which the next line raises to 1.
  const std::uint32_t remaining = max_output_tokens > generated ? max_output_tokens - generated : 0;
  const std::size_t budget = std::max<std::uint32_t>(1, remaining);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (is_stop_token(tokens[i], stop_tokens)) {
      tokens.resize(i + 1);
      out.stop_reason = core::StopReason::EosToken;
      break;
    }
    if (i + 1 == budget) {
      tokens.resize(i + 1);
      out.stop_reason = core::StopReason::MaxOutputTokens;
      break;
    }
  }
  // A list that ends before the budget without a stop token arrives here whole, with no reason
  // set.
  out.tokens = std::move(tokens);
  return out;
}

namespace {

// True when the last repetitions * p tokens of `seq` are copies of one p-token block.
bool tail_repeats(const std::vector<std::uint32_t>& seq, std::uint64_t p, std::uint64_t repetitions) {
  // Requires p * repetitions <= seq.size(), otherwise start wraps. Comparing each token with the
  // one p places earlier is enough, since equality chains back to the first block: p = 2 with 4
  // repetitions checks 6 tokens of the last 8.
  const std::size_t n = seq.size();
  const std::size_t span = static_cast<std::size_t>(p * repetitions);
  const std::size_t start = n - span;
  for (std::size_t i = start + p; i < n; ++i) {
    if (seq[i] != seq[i - p]) return false;
  }
  return true;
}

}  // namespace

StopCut apply_loop_detection_stop(StopCut in, std::span<const std::uint32_t> history, const LoopDetectionSettings& s) {
  if (in.stop_reason.has_value() || in.tokens.empty()) return in;
  // Fewer than two repetitions must be refused: zero would divide by zero below, and one would
  // match any tail.
  if (!s.enabled || s.min_period == 0 || s.min_period > s.max_period || s.repetitions < 2) return in;
  // The history goes in front so that a loop begun in earlier steps is found as soon as this step
  // completes it.
  std::vector<std::uint32_t> seq(history.begin(), history.end());
  seq.reserve(seq.size() + in.tokens.size());
  for (std::size_t t = 0; t < in.tokens.size(); ++t) {
    seq.push_back(in.tokens[t]);
    const std::uint64_t n = seq.size();
    // With history 1 2 1 2 1 2 and new tokens 1 2, n reaches 8, top is min(8 / 4, 20) = 2, and
    // period 2 matches. Below four tokens top is 0 and nothing is tested.
    const std::uint64_t top = std::min(n / s.repetitions, s.max_period);
    for (std::uint64_t p = top; p >= s.min_period && p > 0; --p) {
      if (n >= s.repetitions * p && tail_repeats(seq, p, s.repetitions)) {
        in.tokens.resize(t + 1);
        in.stop_reason = core::StopReason::LoopDetected;
        return in;
      }
    }
  }
  return in;
}

core::RequestExecutionUpdate update_from_cut(core::RequestId id, std::uint32_t tokens_executed, const StopCut& cut) {
  core::RequestExecutionUpdate u;
  u.request_id = id;
  u.tokens_executed = tokens_executed;
  // The guard also protects begin() + 1, which is invalid on an empty vector.
  if (!cut.tokens.empty()) {
    u.output_token = cut.tokens.front();
    u.output_tokens.assign(cut.tokens.begin() + 1, cut.tokens.end());
  }
  u.stop_reason = cut.stop_reason;
  return u;
}

LoopDetectionSettings loop_detection_settings_for(const core::FamilyTraits& traits, bool ignore_eos) {
  // Tested before the switch, so ignore_eos wins even over the Forced mode.
  if (ignore_eos) return LoopDetectionSettings::disabled();
  switch (fastpath::gemma4_loop_detection_mode()) {
    case fastpath::Gemma4LoopDetectionMode::Off: return LoopDetectionSettings::disabled();
    case fastpath::Gemma4LoopDetectionMode::Forced: return LoopDetectionSettings::standard();
    case fastpath::Gemma4LoopDetectionMode::Gemma4Only: break;
  }
  if (traits.loop_detection_by_default) return LoopDetectionSettings::standard();
  return LoopDetectionSettings::disabled();
}

std::vector<std::uint32_t> apply_decode_result(RequestState& state, std::span<const std::uint32_t> tokens,
                                               std::span<const std::uint32_t> stop_tokens) {
  std::vector<std::uint32_t> out;
  out.reserve(tokens.size());
  for (std::uint32_t t : tokens) {
    out.push_back(t);
    if (is_stop_token(t, stop_tokens)) break;
  }
  state.last_token = out.empty() ? std::nullopt : std::optional<std::uint32_t>(out.back());
  return out;
}

bool apply_thinking_and_history(RequestState& state, StopCut& cut, const ThinkingControls& c) {
  // A detected loop still counts as open, so its tokens are recorded and its thinking section can
  // be closed; the other stop reasons leave the state untouched.
  const bool reason_open = !cut.stop_reason.has_value() || cut.stop_reason == core::StopReason::LoopDetected;
  bool forced = false;
  // Think-end forcing.
  if (c.has_context && !cut.tokens.empty() && reason_open && c.think_end_token.has_value() && state.inside_thinking) {
    const std::uint32_t remaining = c.max_output_tokens > c.generated ? c.max_output_tokens - c.generated : 0;
    const bool cap_hit = c.think_token_cap.has_value() && state.think_token_count >= *c.think_token_cap;
    const bool reserve_hit = c.answer_reserve.has_value() && remaining <= *c.answer_reserve;
    if (cap_hit || reserve_hit || cut.stop_reason == core::StopReason::LoopDetected) {
      // The whole step output is replaced, and decided_tokens and last_token follow so that the
      // state agrees with the forced token.
      cut.tokens.assign(1, *c.think_end_token);
      drop_pending_direct(state);
      state.decided_tokens.clear();
      state.last_token = *c.think_end_token;
      forced = true;
    }
  }
  // History and thinking bookkeeping.
  if (!reason_open) return forced;
  // Read before the loop changes the flag: a step that opens thinking adds nothing to the count,
  // while one that closes it counts in full, think-end token included.
  const bool was_thinking = state.inside_thinking;
  for (std::uint32_t t : cut.tokens) {
    state.generated_tokens.push_back(t);
    if (c.think_start_token.has_value()) {
      if (t == *c.think_start_token) {
        state.inside_thinking = true;
      } else if (c.think_end_token.has_value() && t == *c.think_end_token) {
        state.inside_thinking = false;
      }
    }
  }
  if (was_thinking) {
    // Summed in 64 bits and clamped, because a wrapped count would fall back under the cap.
    const std::uint64_t sum = static_cast<std::uint64_t>(state.think_token_count) + cut.tokens.size();
    state.think_token_count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  }
  return forced;
}

}  // namespace zo::model
