// The step token pipeline every executed item runs before its tokens become an update: the
// output budget and the stop tokens cut the list, a repetition-loop detector may end the
// request, a thinking section that ran too long is closed by forcing the think-end token, and
// the request's token history and thinking bookkeeping are brought up to date.
//
//   auto cut = truncate_sampled_tokens_for_stop(tokens, generated, max_output, stop_tokens);
//   auto looped = apply_loop_detection_stop(std::move(cut), history, settings);
//
// Pure functions except apply_decode_result and the bookkeeping, which write the request state
// the caller owns. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/engine/runner.h"
#include "core/engine/stop_reason.h"
#include "core/manifest/architecture_registry.h"

namespace zo::model {

struct RequestState;

struct StopCut {
  std::vector<std::uint32_t> tokens;
  std::optional<core::StopReason> stop_reason;
};

// The update of an item whose sampled tokens were cut to `cut`: the first token as
// output_token, the rest as output_tokens, and the stop reason.
core::RequestExecutionUpdate update_from_cut(core::RequestId id, std::uint32_t tokens_executed, const StopCut& cut);

struct LoopDetectionSettings {
  bool enabled = false;
  std::uint64_t min_period = 1;
  std::uint64_t max_period = 20;
  std::uint64_t repetitions = 4;

  static LoopDetectionSettings disabled() { return {}; }
  static LoopDetectionSettings standard() { return {true, 1, 20, 4}; }
};

// True when `token` is in `stop_tokens` (compared sixteen ids at a time, then one by one).
bool is_stop_token(std::uint32_t token, std::span<const std::uint32_t> stop_tokens);

// The budget is max(1, max_output_tokens - generated) (saturating), so a request at or past its
// maximum still emits one token. Cuts after the first stop token ("eos_token") or at the
// budget ("max_output_tokens"); a stop token exactly at the budget is "eos_token".
StopCut truncate_sampled_tokens_for_stop(std::vector<std::uint32_t> tokens, std::uint32_t generated,
                                         std::uint32_t max_output_tokens, std::span<const std::uint32_t> stop_tokens);

// Passes a set reason through. Otherwise appends the tokens one at a time to a copy of
// `history` and cuts after the first token at which the tail is `repetitions` copies of one
// block of period p (p from min(n / repetitions, max_period) down to min_period).
StopCut apply_loop_detection_stop(StopCut in, std::span<const std::uint32_t> history,
                                  const LoopDetectionSettings& settings);

// Enabled unless `ignore_eos`; by the loop-detection mode switch: off, forced for every family,
// or (default) only for families with the loop_detection_by_default trait.
LoopDetectionSettings loop_detection_settings_for(const core::FamilyTraits& traits, bool ignore_eos);

// Copies tokens up to and including the first stop token; the state's last token becomes the
// last copied token (absent when none).
std::vector<std::uint32_t> apply_decode_result(RequestState& state, std::span<const std::uint32_t> tokens,
                                               std::span<const std::uint32_t> stop_tokens);

// What the thinking steps of the pipeline need to know about the request and model.
struct ThinkingControls {
  std::optional<std::uint32_t> think_start_token;
  std::optional<std::uint32_t> think_end_token;
  std::optional<std::uint32_t> think_token_cap;
  std::optional<std::uint32_t> answer_reserve;
  bool has_context = false;
  std::uint32_t generated = 0;          // before this step
  std::uint32_t max_output_tokens = 1;  // before this step
};

// Think-end forcing and history/thinking bookkeeping (the pipeline's last two steps) applied
// to `cut` in place, writing the state. True when the think-end token was forced in place of
// the step's output (a road that keeps tokens beyond the emitted one in its cache must then
// bring the cache back to the emitted history).
bool apply_thinking_and_history(RequestState& state, StopCut& cut, const ThinkingControls& controls);

}  // namespace zo::model
