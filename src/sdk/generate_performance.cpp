/*
 * Sums the CPU and runner times of a stream's step events and turns the sums into the performance
 * report of the final response. observe_step keeps two accounts side by side, one split at the
 * first output and one over all steps, because the generation kind is read only from the
 * response's route, after the steps have been counted. fill then picks the account that fits and
 * leaves the meter unchanged. Steps must be observed in arrival order, since the first one with
 * output moves the meter from the prompt phase to the model phase for good.
 */
#include "sdk/generate_performance.h"

#include <algorithm>
#include <limits>

#include "sdk/route_report.h"

namespace zo::sdk {
namespace {

using Clock = GeneratePerformanceMeter::Clock;

// Tests against max - b before adding, because an unsigned sum would wrap round to a small value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint32_t saturating_add32(std::uint32_t a, std::uint64_t b) {
  // Capping b first keeps the 64-bit sum itself from wrapping.
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + std::min<std::uint64_t>(b, UINT32_MAX);
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Whole microseconds; 0 when the clock went backwards.
std::uint64_t micros_between(Clock::time_point from, Clock::time_point to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

std::optional<std::uint64_t> non_zero(std::uint64_t v) { return v == 0 ? std::nullopt : std::optional(v); }

}  // namespace

void GeneratePerformanceMeter::observe_step(const GenerateStreamStepEvent& step, Clock::time_point arrived) {
  // Text without token ids counts as output too; a present but empty text does not.
  const bool has_output = !step.delta_tokens.empty() || (step.delta_text && !step.delta_text->empty());
  const bool empty = step.step.scheduled_tokens == 0 && step.step.runner_time_us == 0;
  // Block diffusion reports the times of every step, empty ones included.
  all_cpu_ = saturating_add(all_cpu_, step.step.cpu_time_us);
  all_runner_ = saturating_add(all_runner_, step.step.runner_time_us);
  // The step that brings the first output is still charged to the prompt, as its times are added
  // before first_output_at_ is set.
  if (!first_output_at_) {
    if (!empty) {
      prompt_cpu_ = saturating_add(prompt_cpu_, step.step.cpu_time_us);
      prompt_runner_ = saturating_add(prompt_runner_, step.step.runner_time_us);
    }
    if (has_output) {
      first_output_at_ = arrived;
      // A step with text but no token ids counts as one token.
      first_output_tokens_ = std::max<std::uint64_t>(1, step.delta_tokens.size());
    }
    // Returning here keeps the first output step's tokens out of model_tokens_.
    return;
  }
  if (!empty) {
    model_cpu_ = saturating_add(model_cpu_, step.step.cpu_time_us);
    model_runner_ = saturating_add(model_runner_, step.step.runner_time_us);
  }
  model_tokens_ = saturating_add32(model_tokens_, step.delta_tokens.size());
}

void GeneratePerformanceMeter::fill(GenerateResponse& response, Clock::time_point arrived) const {
  GeneratePerformanceReport& p = response.performance;
  p.total_time_us = micros_between(start_, arrived);
  const std::uint64_t output_count =
      response.output_token_count ? *response.output_token_count : response.output_tokens.size();
  const auto kind = response.route.crossover_decisions.find("zo_mlx_generation_kind");
  if (kind != response.route.crossover_decisions.end() && kind->second == 1) {
    // Block diffusion: every step belongs to the model phase.
    p.model_eval_time_us = non_zero(all_cpu_);
    p.model_runner_time_us = non_zero(all_runner_);
    p.generation_time_us = p.total_time_us;
    p.generation_token_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(output_count, UINT32_MAX));
    // The count is given only beside a time, so a rate is never formed from a count alone.
    if (p.model_eval_time_us) p.model_eval_token_count = p.generation_token_count;
    if (first_output_at_) p.time_to_first_token_us = micros_between(start_, *first_output_at_);
  } else {
    p.prompt_eval_time_us = non_zero(prompt_cpu_);
    p.prompt_runner_time_us = non_zero(prompt_runner_);
    p.model_eval_time_us = non_zero(model_cpu_);
    p.model_runner_time_us = non_zero(model_runner_);
    if (p.model_eval_time_us) p.model_eval_token_count = model_tokens_;
    if (first_output_at_) {
      p.time_to_first_token_us = micros_between(start_, *first_output_at_);
      p.generation_time_us = micros_between(*first_output_at_, arrived);
      // Compares before subtracting, as the unsigned difference would wrap: 4 output tokens less 1
      // give 3, while 2 less 2 give 0.
      p.generation_token_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          output_count > first_output_tokens_ ? output_count - first_output_tokens_ : 0, UINT32_MAX));
    }
  }
  p.mtp = GenerateMtpReport::from_route(&response.route.crossover_decisions);
}

}  // namespace zo::sdk
