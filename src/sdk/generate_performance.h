// The performance report of a native generation run to completion, measured from the events of
// its stream as they arrive:
//
//   GeneratePerformanceMeter meter(Clock::now());          // once the stream is open
//   ... for each step event: meter.observe_step(step, Clock::now());
//   ... on the response event: meter.fill(response, Clock::now());
//
// Steps before the first output belong to the prompt phase, later ones to the model phase; a
// step that scheduled nothing and ran nothing adds no time. The report counts the tokens
// generated after the first output step. Block diffusion (route decision
// "zo_mlx_generation_kind" 1) counts every step (empty ones too) and token in the model phase.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sdk/generate.h"
#include "sdk/stream_events.h"

namespace zo::sdk {

class GeneratePerformanceMeter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GeneratePerformanceMeter(Clock::time_point start) : start_(start) {}

  void observe_step(const GenerateStreamStepEvent& step, Clock::time_point arrived);
  // Writes `response.performance` (its MTP report from the response's route included).
  void fill(GenerateResponse& response, Clock::time_point arrived) const;

 private:
  Clock::time_point start_;
  std::optional<Clock::time_point> first_output_at_;
  std::uint64_t first_output_tokens_ = 0;
  std::uint64_t prompt_cpu_ = 0, prompt_runner_ = 0, model_cpu_ = 0, model_runner_ = 0, all_cpu_ = 0, all_runner_ = 0;
  std::uint32_t model_tokens_ = 0;
};

}  // namespace zo::sdk
