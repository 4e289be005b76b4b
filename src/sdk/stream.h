// Stream records of a session: the events a generation produces (a request event, step events
// with the tokens each engine step added, one response event) and the caller-owned state of a
// native stream.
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

struct NativeGenerateStreamState {
  std::optional<std::uint64_t> ttft_step;
  RuntimeReport runtime;
  SessionRequestReport report;
  std::uint64_t request_id = 0;
  std::uint64_t emitted = 0;
  std::uint64_t max_steps = 0;
  std::uint64_t steps = 0;
  std::uint8_t phase = 0;  // 0: request event due; 1: stepping; 2: response delivered
};

// Delegated stream states join this variant with the delegated backends.
using GenerateStreamState = std::variant<NativeGenerateStreamState>;

base::json::Value to_json(const GenerateStreamRequestEvent& e);
base::json::Value to_json(const GenerateStreamStepEvent& e);

}  // namespace zo::sdk
