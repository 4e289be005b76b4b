// The llama.cpp command-line backend: one run of the external program per blocking request.
// The prompt goes into a private temporary file (created exclusively, mode 0600, removed
// afterwards), the program runs under a time limit with its output collected, and the reply is
// cut out of what it printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/session_config.h"
#include "sdk/session_error.h"

namespace zo::sdk {

inline constexpr std::chrono::seconds kLlamaCppCliTimeout{300};

// `time_limit` is for tests; callers use the default.
base::Result<GenerateResponse, LlamaCppBackendError> run_llama_cpp_cli_generate(
    std::uint64_t request_id, const RuntimeReport& runtime, const LlamaCppCliConfig& config,
    const GenerateRequest& request, std::chrono::milliseconds time_limit = kLlamaCppCliTimeout);

// The program's arguments (without the program itself) for a request and a prompt file.
std::vector<std::string> llama_cpp_cli_args(const LlamaCppCliConfig& config, const GenerateRequest& request,
                                            const std::string& prompt_path);

// The reply in the program's standard output: the text after "assistant:\n\n" up to the
// statistics line, or the whole output minus one final line ending when the marker is missing.
std::string extract_cli_response(std::string_view stdout_text);

// A float as the shortest decimal that reads back to the same value, without an exponent and
// without a fraction when whole: 1 , 0.7, 0.00001.
std::string cli_float_text(float value);

}  // namespace zo::sdk
