/*
 * Maps the stop signals of delegated servers to finish reasons, and finish reasons to a response
 * status. Both text mappers match exact, case-sensitive words and turn an unknown one into Error,
 * which status_from_finish_reason then makes Failed, so an unfamiliar word does not pass as a
 * completed generation.
 */
#include "sdk/finish_reason.h"

#include "base/log.h"

namespace zo::sdk {

std::optional<GenerateFinishReason> finish_reason_from_stop_type(bool stop, std::optional<std::string_view> stop_type) {
  if (!stop) return std::nullopt;
  // A stop without a type counts as a normal end. An empty type is different: it matches no word
  // below and ends as Error.
  if (!stop_type) return GenerateFinishReason::Stop;
  const std::string_view t = *stop_type;
  if (t == "eos" || t == "word" || t == "stop") return GenerateFinishReason::Stop;
  if (t == "limit" || t == "length") return GenerateFinishReason::MaxOutputTokens;
  if (t == "content_filter") return GenerateFinishReason::ContentFilter;
  ZO_WARN("zo_engine_sdk::delegated",
          "delegated backend returned unknown stop_type; reporting error finish reason stop_type={}", t);
  return GenerateFinishReason::Error;
}

std::optional<GenerateFinishReason> finish_reason_from_openai_reason(std::optional<std::string_view> reason,
                                                                     std::string_view backend_label) {
  // Here an empty text means the same as an absent one, unlike an empty stop_type above.
  if (!reason || reason->empty()) return std::nullopt;
  const std::string_view r = *reason;
  // Tool and function calls are normal ends, so the result alone no longer shows that a call was
  // requested.
  if (r == "stop" || r == "tool_calls" || r == "function_call") return GenerateFinishReason::Stop;
  if (r == "length") return GenerateFinishReason::MaxOutputTokens;
  if (r == "content_filter") return GenerateFinishReason::ContentFilter;
  ZO_WARN("zo_engine_sdk::delegated",
          "delegated adapter returned unknown OpenAI finish_reason; reporting error finish reason adapter={} "
          "finish_reason={}",
          backend_label, r);
  return GenerateFinishReason::Error;
}

GenerateStatus status_from_finish_reason(std::optional<GenerateFinishReason> reason) {
  if (!reason) return GenerateStatus::Finished;
  // There is no default label, so compilers that check enum switches can point out a newly added
  // reason.
  switch (*reason) {
    case GenerateFinishReason::Stop:
    case GenerateFinishReason::MaxOutputTokens: return GenerateStatus::Finished;
    case GenerateFinishReason::ContentFilter:
    case GenerateFinishReason::Error: return GenerateStatus::Failed;
    case GenerateFinishReason::Cancelled: return GenerateStatus::Cancelled;
  }
  return GenerateStatus::Finished;
}

}  // namespace zo::sdk
