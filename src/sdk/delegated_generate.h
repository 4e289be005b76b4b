// Generation on the delegated backends: one request runs to completion in a single exchange
// with the llama.cpp server (/completion), the mlx-lm server (/v1/completions) or the
// llama.cpp command-line program, and the answer becomes a GenerateResponse with zero steps.
// Also the blocking chat completions the server's chat endpoints run on these backends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/delegated_records.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/session_config.h"
#include "sdk/session_error.h"

namespace zo::sdk {

// Runs a request that the caller already validated, on the configuration's delegated backend.
base::Result<GenerateResponse, EngineSessionError> run_delegated_generate_prevalidated(
    const EngineSessionConfig& config, const RuntimeReport& runtime, std::uint64_t request_id,
    const GenerateRequest& request);

// The llama.cpp prompt of a request: its token ids when it has no text, its text when it has
// no tokens; neither or both are refused.
base::Result<LlamaCppPrompt, EngineSessionError> choose_llama_cpp_prompt(const GenerateRequest& request);

// The parts of a blocking llama.cpp answer (server or command line).
struct LlamaCppBlockingAnswer {
  std::vector<std::uint32_t> prompt_tokens;
  std::optional<std::string> prompt_text;
  std::vector<std::uint32_t> output_tokens;
  std::vector<std::optional<float>> output_token_logprobs;
  std::string output_text;
  std::optional<std::uint32_t> prompt_token_count;
  std::optional<std::uint32_t> output_token_count;
  std::optional<GenerateFinishReason> finish_reason;
  GenerateRouteReport route;
};
GenerateResponse build_llama_cpp_blocking_response(std::uint64_t request_id, std::string model_id,
                                                   const RuntimeReport& runtime, LlamaCppBlockingAnswer answer);

GenerateResponse build_mlx_lm_delegated_response(std::uint64_t request_id, std::string model_id,
                                                 const RuntimeReport& runtime, std::optional<std::string> prompt_text,
                                                 std::string output_text, std::optional<std::uint32_t> prompt_tokens,
                                                 std::optional<std::uint32_t> output_tokens,
                                                 std::optional<GenerateFinishReason> finish_reason,
                                                 std::string route_name);

namespace llama_cpp {
base::Result<GenerateResponse, LlamaCppBackendError> run_blocking_chat_generate(
    std::uint64_t request_id, const RuntimeReport& runtime, const LlamaCppConfig& config,
    const LlamaCppChatGenerateRequest& request);
}  // namespace llama_cpp

namespace mlx_lm {
base::Result<GenerateResponse, MlxLmBackendError> run_blocking_chat_generate(std::uint64_t request_id,
                                                                             const RuntimeReport& runtime,
                                                                             const MlxLmConfig& config,
                                                                             const MlxLmChatGenerateRequest& request);
}  // namespace mlx_lm

}  // namespace zo::sdk
