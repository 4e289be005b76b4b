// The records that enter and leave a session's request operations: GenerateRequest (what every
// front end hands to a session or a generation worker), GenerateResponse (the result of one
// generation) and SessionRequestReport (the state of one request), with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/engine/multimodal_inputs.h"
#include "core/engine/request_state.h"
#include "core/engine/stop_reason.h"
#include "core/generate_sampling.h"
#include "sdk/route_report.h"
#include "sdk/runtime_report.h"

namespace zo::sdk {

// Carries no request id: the caller chooses it and passes it beside the request.
struct GenerateRequest {
  std::string model_id;
  std::vector<std::uint32_t> input_tokens;
  std::optional<std::string> input_text;  // delegated backends only
  std::uint32_t max_output_tokens = 0;
  core::GenerateSampling sampling;
  std::vector<std::string> stop_sequences;
  std::optional<std::string> metadata;
  core::RequestMultimodalInputs multimodal_inputs;
};

enum class GenerateStatus : std::uint8_t { Pending, Finished, Cancelled, Failed };
enum class GenerateFinishReason : std::uint8_t { Stop, MaxOutputTokens, ContentFilter, Cancelled, Error };
enum class SessionRequestState : std::uint8_t {
  Waiting,
  Runnable,
  Running,
  BlockedOnMemory,
  Finished,
  Cancelled,
  Failed,
};

std::string_view name(GenerateStatus v);        // "pending", ...
std::string_view name(GenerateFinishReason v);  // "stop", "max_output_tokens", ...
std::string_view name(SessionRequestState v);   // "waiting", ..., "blocked_on_memory", ...

SessionRequestState session_state(core::RequestState state);
bool is_terminal(SessionRequestState state);
// Pending for the four live states, then Finished, Cancelled, Failed.
GenerateStatus status_from_state(SessionRequestState state);
// Why a terminal request ended; none for a live one.
std::optional<GenerateFinishReason> finish_reason_for(SessionRequestState state,
                                                      std::optional<core::StopReason> stop_reason);

struct GeneratePerformanceReport {
  std::uint32_t metrics_version = 2;
  std::uint64_t total_time_us = 0;
  std::optional<std::uint64_t> time_to_first_token_us;
  std::optional<std::uint64_t> generation_time_us;
  std::uint32_t generation_token_count = 0;
  std::optional<std::uint64_t> prompt_eval_time_us;
  std::optional<std::uint64_t> prompt_runner_time_us;
  std::optional<std::uint64_t> model_eval_time_us;
  std::optional<std::uint64_t> model_runner_time_us;
  std::optional<std::uint32_t> model_eval_token_count;
  GenerateMtpReport mtp;
};

struct GenerateResponse {
  std::uint64_t request_id = 0;
  std::string model_id;
  std::vector<std::uint32_t> prompt_tokens;
  std::optional<std::string> prompt_text;
  std::vector<std::uint32_t> output_tokens;
  std::vector<std::optional<float>> output_token_logprobs;
  std::optional<std::string> output_text;
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> output_token_count;
  GenerateStatus status = GenerateStatus::Pending;
  std::optional<GenerateFinishReason> finish_reason;
  // Why a Failed generation ended (the request's last error); none otherwise. Front ends turn
  // a failed generation into an error reply instead of a success carrying partial output. Not
  // part of the JSON form, which reports the failure by its status and finish reason.
  std::optional<std::string> error;
  std::uint64_t step_count = 0;
  std::optional<std::uint64_t> ttft_step;
  GenerateRouteReport route;
  RuntimeReport runtime;
  GeneratePerformanceReport performance;
};

struct SessionRequestReport {
  std::uint64_t request_id = 0;
  std::string model_id;
  SessionRequestState state = SessionRequestState::Waiting;
  std::vector<std::uint32_t> prompt_tokens;
  std::uint32_t processed_prompt_tokens = 0;
  std::vector<std::uint32_t> output_tokens;
  std::vector<std::optional<float>> output_token_logprobs;
  std::uint32_t prompt_len = 0;
  std::uint32_t output_len = 0;
  std::uint32_t max_output_tokens = 0;
  bool cancel_requested = false;
  std::optional<std::string> execution_plan_ref;
  GenerateRouteReport route;
  std::optional<GenerateFinishReason> finish_reason;
  std::optional<core::StopReason> terminal_stop_reason;
  std::optional<std::string> last_error;
};

// The reason a failed request reports: its last error, or "generation failed" when none was kept.
std::string failure_text(const SessionRequestReport& report);

base::json::Value to_json(const GeneratePerformanceReport& r);
base::json::Value to_json(const GenerateResponse& r);
base::json::Value to_json(const SessionRequestReport& r);

}  // namespace zo::sdk
