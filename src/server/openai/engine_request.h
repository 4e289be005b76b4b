// The engine-side records that OpenAI request building produces and response assembly reads:
// one generation request with its sampling settings, and one finished generation. They are
// plain data; the engine session SDK consumes and produces them (it is not built yet, so they
// live here for now and move there unchanged).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/generate_sampling.h"
#include "server/openai/multimodal_inputs.h"

namespace zo::server::openai {

// The sampling settings of a generate request (the engine's own record).
using GenerateSampling = core::GenerateSampling;

struct GenerateRequest {
  std::string model_id;
  std::vector<uint32_t> input_tokens;
  std::optional<std::string> input_text;  // for delegated backends, which tokenise themselves
  uint32_t max_output_tokens = 0;
  GenerateSampling sampling;
  std::vector<std::string> stop_sequences;
  std::optional<std::string> metadata;  // passed to the engine untouched
  RequestMultimodalInputs multimodal_inputs;
};

enum class GenerateFinishReason : uint8_t { kStop, kMaxOutputTokens, kContentFilter, kCancelled, kError };

// The named unsigned decisions the engine reports about how it served a request.
struct RouteReport {
  std::map<std::string, uint64_t> decisions;
};

struct GenerateResponse {
  std::string model_id;
  std::vector<uint32_t> prompt_tokens;
  std::vector<uint32_t> output_tokens;
  std::vector<std::optional<float>> output_token_logprobs;  // one per output token when reported
  std::optional<std::string> output_text;
  std::optional<uint32_t> prompt_token_count;
  std::optional<uint32_t> output_token_count;
  std::optional<GenerateFinishReason> finish_reason;
  std::optional<RouteReport> route;
  // Set when the generation failed (the engine's reason): such a response is answered as an
  // error, never as a completion of its partial output.
  std::optional<std::string> error;
};

}  // namespace zo::server::openai
