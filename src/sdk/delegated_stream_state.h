// The stream states of delegated generations: they turn a llama.cpp or mlx-lm completion stream
// into the session's stream events (one request event, step events, one response event), the
// same sequence a native stream produces.
//
//   ZO_TRY(auto opened, start_llama_cpp_stream_prevalidated(config, runtime, request));
//   auto state = build_llama_cpp_stream_state(id, std::move(request), opened.runtime, std::move(opened.handle));
//   while (true) {
//     ZO_TRY(std::optional<GenerateStreamEvent> e, next_llama_cpp_stream_event(state, opened.selected_backend));
//     if (!e) break;
//   }
//
// A state is driven by one thread at a time; errors leave its phase unchanged, so the caller may
// call again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/delegated_stream.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/session_error.h"
#include "sdk/step_report.h"
#include "sdk/stream_events.h"

namespace zo::sdk {

enum class DelegatedStreamPhase : std::uint8_t { NotStarted, Streaming, Finished };

struct LlamaCppGenerateStreamState {
  std::optional<std::uint64_t> first_output_step;
  RuntimeReport runtime;
  SessionRequestReport report;
  std::string output_text;
  LlamaCppStreamHandle handle;
  std::optional<std::string> prompt_text;
  std::optional<std::uint32_t> prompt_token_count{};
  std::optional<std::uint32_t> output_token_count{};
  std::uint64_t request_id = 0;
  std::uint64_t step_count = 0;
  std::uint32_t cached_prompt_tokens = 0;
  bool prompt_cache_reported = false;
  bool terminal_seen = false;
  DelegatedStreamPhase stream_phase = DelegatedStreamPhase::NotStarted;

  // Applies one chunk and builds its step event.
  GenerateStreamStepEvent step_event_from_chunk(LlamaCppStreamChunk chunk);
};

struct MlxLmGenerateStreamState {
  std::optional<std::uint64_t> first_output_step;
  RuntimeReport runtime;
  SessionRequestReport report;
  std::string output_text;
  MlxLmStreamHandle handle;
  std::optional<std::string> prompt_text;
  std::optional<std::uint32_t> prompt_token_count{};
  std::optional<std::uint32_t> output_token_count{};
  std::uint64_t request_id = 0;
  std::uint64_t step_count = 0;
  bool finish_seen = false;
  DelegatedStreamPhase stream_phase = DelegatedStreamPhase::NotStarted;
};

// States in phase NotStarted with a waiting report naming the stream's execution plan.
LlamaCppGenerateStreamState build_llama_cpp_stream_state(std::uint64_t request_id, GenerateRequest request,
                                                         RuntimeReport runtime, LlamaCppStreamHandle handle);
MlxLmGenerateStreamState build_mlx_lm_stream_state(std::uint64_t request_id, GenerateRequest request,
                                                   RuntimeReport runtime, MlxLmStreamHandle handle);

// What applying one llama.cpp chunk gives.
struct AppliedLlamaCppChunk {
  EngineStepReport step;
  std::vector<std::uint32_t> tokens;
  std::string content;
  SessionRequestReport report;  // copy after the chunk
  bool stop = false;
};

// Applies one chunk to a request's report and the stream's counters.
AppliedLlamaCppChunk apply_llama_cpp_stream_chunk(
    SessionRequestReport& report, std::optional<std::uint32_t>& prompt_token_count,
    std::optional<std::uint32_t>& output_token_count, std::uint32_t& cached_prompt_tokens, bool& prompt_cache_reported,
    std::uint64_t& step_count, std::optional<std::uint64_t>& first_output_step, LlamaCppStreamChunk chunk);

// Records a chunk's prompt progress; true when this recorded the stream's first prompt-cache hit.
bool apply_llama_cpp_prompt_progress(SessionRequestReport& report,
                                     const std::optional<LlamaCppPromptProgress>& progress,
                                     std::uint32_t& cached_prompt_tokens, bool& prompt_cache_reported);

// The next event of a delegated stream; none once the response event was delivered.
base::Result<std::optional<GenerateStreamEvent>, EngineSessionError> next_llama_cpp_stream_event(
    LlamaCppGenerateStreamState& state, SelectedBackend selected_backend);
base::Result<std::optional<GenerateStreamEvent>, EngineSessionError> next_mlx_lm_stream_event(
    MlxLmGenerateStreamState& state);

GenerateResponse delegated_stream_response(std::uint64_t request_id, const SessionRequestReport& report,
                                           const RuntimeReport& runtime, std::optional<std::string> prompt_text,
                                           std::string output_text, std::optional<std::uint32_t> prompt_token_count,
                                           std::optional<std::uint32_t> output_token_count, std::uint64_t step_count,
                                           std::optional<std::uint64_t> first_output_step);

}  // namespace zo::sdk
