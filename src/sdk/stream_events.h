// The events of a generation stream: a request event, step events with the tokens (and, on
// delegated streams, the text) each step added, and one response event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/step_report.h"

namespace zo::sdk {

struct GenerateStreamRequestEvent {
  SessionRequestReport request;
  RuntimeReport runtime;
};

struct GenerateStreamStepEvent {
  SessionRequestReport request;
  EngineStepReport step;
  std::vector<std::uint32_t> delta_tokens;
  std::vector<std::optional<float>> delta_token_logprobs;
  std::optional<std::string> delta_text;  // delegated streams only
};

using GenerateStreamEvent = std::variant<GenerateStreamRequestEvent, GenerateStreamStepEvent, GenerateResponse>;

base::json::Value to_json(const GenerateStreamRequestEvent& e);
base::json::Value to_json(const GenerateStreamStepEvent& e);

}  // namespace zo::sdk
