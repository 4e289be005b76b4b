/*
 * Derives statuses, finish reasons and failure texts from request states and stop reasons, and
 * writes the reports that carry them as JSON. Names are looked up by position and session states
 * are converted by number, so the order of the enumerators is part of the behaviour. Each to_json
 * builds one object and nests the route, runtime, performance and similar records through their
 * own overloads.
 */
#include "sdk/generate.h"

#include <cmath>

namespace zo::sdk {
namespace {

using base::json::Value;

// Optional members are left out while absent, never written as null.
template <class T>
void put_opt(Value& obj, std::string_view key, const std::optional<T>& v) {
  // Only absence drops the key: an optional holding 0 or an empty string is still written.
  if (v) obj.set(key, Value(*v));
}

Value token_list(const std::vector<std::uint32_t>& tokens) {
  Value out = Value::array();
  for (auto t : tokens) out.push_back(Value(t));
  return out;
}

Value logprob_list(const std::vector<std::optional<float>>& logprobs) {
  Value out = Value::array();
  // JSON has no form for NaN or infinity, so such values become null like unrecorded ones. Keeping
  // a place for each entry preserves the alignment with the output tokens: {-0.5, none, -inf}
  // gives [-0.5, null, null].
  for (const auto& lp : logprobs) out.push_back(lp && std::isfinite(*lp) ? Value(*lp) : Value());
  return out;
}

// One entry per output token, null where none was recorded; the key is left out while the
// list is empty.
void put_logprobs(Value& obj, const std::vector<std::optional<float>>& logprobs) {
  if (!logprobs.empty()) obj.set("output_token_logprobs", logprob_list(logprobs));
}

}  // namespace

// The enumerator's value is the index, so Cancelled (2) gives "cancelled". A new enumerator needs
// its name at the same position in the table, otherwise the lookup returns a wrong name or reads
// past the end. The two overloads below work the same way.
std::string_view name(GenerateStatus v) {
  constexpr std::string_view kNames[] = {"pending", "finished", "cancelled", "failed"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view name(GenerateFinishReason v) {
  // Cancelled is index 3 in this enum but 2 in GenerateStatus, so the tables are not
  // interchangeable.
  constexpr std::string_view kNames[] = {"stop", "max_output_tokens", "content_filter", "cancelled", "error"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view name(SessionRequestState v) {
  constexpr std::string_view kNames[] = {"waiting",  "runnable",  "running", "blocked_on_memory",
                                         "finished", "cancelled", "failed"};
  return kNames[static_cast<size_t>(v)];
}

SessionRequestState session_state(core::RequestState state) {
  // Both enumerations list the same states in the same order.
  return static_cast<SessionRequestState>(static_cast<std::uint8_t>(state));
}

// Relies on the three ended states being declared last, from Finished (4) to Failed (6). A live
// state added after Finished would be taken for an ended one.
bool is_terminal(SessionRequestState state) { return state >= SessionRequestState::Finished; }

std::string failure_text(const SessionRequestReport& report) {
  // An error that is present but empty is treated as missing, so the returned text is never empty.
  if (report.last_error && !report.last_error->empty()) return *report.last_error;
  return "generation failed";
}

GenerateStatus status_from_state(SessionRequestState state) {
  switch (state) {
    case SessionRequestState::Finished: return GenerateStatus::Finished;
    case SessionRequestState::Cancelled: return GenerateStatus::Cancelled;
    case SessionRequestState::Failed: return GenerateStatus::Failed;
    // The default takes in the live states, so a state added later reads as Pending until it gets
    // its own case.
    default: return GenerateStatus::Pending;
  }
}

std::optional<GenerateFinishReason> finish_reason_for(SessionRequestState state,
                                                      std::optional<core::StopReason> stop_reason) {
  // The state decides first, and the stop reason matters only for Finished: a Failed request gives
  // Error even if its stop reason is EosToken.
  switch (state) {
    case SessionRequestState::Failed: return GenerateFinishReason::Error;
    case SessionRequestState::Cancelled: return GenerateFinishReason::Cancelled;
    case SessionRequestState::Finished:
      // A finished request with no recorded reason is reported as having reached its output limit.
      if (!stop_reason) return GenerateFinishReason::MaxOutputTokens;
      switch (*stop_reason) {
        // A detected loop is folded into Stop together with the end-of-sequence token. The session
        // report also has terminal_stop_reason, which holds the core reason before this folding.
        case core::StopReason::EosToken:
        case core::StopReason::LoopDetected: return GenerateFinishReason::Stop;
        case core::StopReason::MaxOutputTokens: return GenerateFinishReason::MaxOutputTokens;
        case core::StopReason::Cancelled: return GenerateFinishReason::Cancelled;
        case core::StopReason::Error: return GenerateFinishReason::Error;
      }
      return GenerateFinishReason::MaxOutputTokens;
    default: return std::nullopt;
  }
}

// Plain fields are always written, even at 0, while an optional timing appears only once it has a
// value; a reader can thus tell "not measured" from "took 0 microseconds".
Value to_json(const GeneratePerformanceReport& r) {
  Value out = Value::object();
  out.set("metrics_version", r.metrics_version);
  out.set("total_time_us", r.total_time_us);
  put_opt(out, "time_to_first_token_us", r.time_to_first_token_us);
  put_opt(out, "generation_time_us", r.generation_time_us);
  out.set("generation_token_count", r.generation_token_count);
  put_opt(out, "prompt_eval_time_us", r.prompt_eval_time_us);
  put_opt(out, "prompt_runner_time_us", r.prompt_runner_time_us);
  put_opt(out, "model_eval_time_us", r.model_eval_time_us);
  put_opt(out, "model_runner_time_us", r.model_runner_time_us);
  put_opt(out, "model_eval_token_count", r.model_eval_token_count);
  out.set("mtp", to_json(r.mtp));
  return out;
}

Value to_json(const GenerateResponse& r) {
  Value out = Value::object();
  out.set("request_id", r.request_id);
  out.set("model_id", r.model_id);
  // Token lists are written even when empty, as [], whereas the log-probability key disappears
  // with an empty list.
  out.set("prompt_tokens", token_list(r.prompt_tokens));
  put_opt(out, "prompt_text", r.prompt_text);
  out.set("output_tokens", token_list(r.output_tokens));
  put_logprobs(out, r.output_token_logprobs);
  put_opt(out, "output_text", r.output_text);
  // Both counts are separate optionals and are not computed from the lists above, so nothing here
  // makes them agree with the list lengths.
  put_opt(out, "prompt_token_count", r.prompt_token_count);
  put_opt(out, "output_token_count", r.output_token_count);
  out.set("status", name(r.status));
  // put_opt would hand the enum itself to Value, so the finish reason is turned into its text
  // first.
  if (r.finish_reason) out.set("finish_reason", name(*r.finish_reason));
  out.set("step_count", r.step_count);
  put_opt(out, "ttft_step", r.ttft_step);
  out.set("route", to_json(r.route));
  out.set("runtime", to_json(r.runtime));
  out.set("performance", to_json(r.performance));
  return out;
}

Value to_json(const SessionRequestReport& r) {
  Value out = Value::object();
  out.set("request_id", r.request_id);
  out.set("model_id", r.model_id);
  out.set("state", name(r.state));
  out.set("prompt_tokens", token_list(r.prompt_tokens));
  out.set("processed_prompt_tokens", r.processed_prompt_tokens);
  out.set("output_tokens", token_list(r.output_tokens));
  put_logprobs(out, r.output_token_logprobs);
  out.set("prompt_len", r.prompt_len);
  out.set("output_len", r.output_len);
  out.set("max_output_tokens", r.max_output_tokens);
  out.set("cancel_requested", r.cancel_requested);
  put_opt(out, "execution_plan_ref", r.execution_plan_ref);
  out.set("route", to_json(r.route));
  if (r.finish_reason) out.set("finish_reason", name(*r.finish_reason));
  // Written independently of finish_reason, so either key can appear without the other.
  if (r.terminal_stop_reason) out.set("terminal_stop_reason", core::stop_reason_json_text(*r.terminal_stop_reason));
  put_opt(out, "last_error", r.last_error);
  return out;
}

}  // namespace zo::sdk
