// EngineSession: the one object through which every front end drives a model. It owns the
// engine core (with its runner), the session configuration and runtime report, and offers
// generate, submit, step, stream, cancel and report operations on the thread that owns it.
//
//   ZO_TRY(EngineSession s, EngineSession::create(std::move(config)));
//   ZO_TRY(GenerateResponse r, s.generate_with_request_id(1, std::move(request)));
//
//   // Or stepwise / streamed:
//   ZO_TRY(auto id, s.submit_generate_with_request_id(2, std::move(request)));
//   ZO_TRY(GenerateStreamState st, s.stream_state(id));
//   while (true) { ZO_TRY(auto ev, s.next_stream_event(st)); if (!ev) break; ... }
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sdk/generate.h"
#include "sdk/llama_cpp_lifecycle.h"
#include "sdk/session_config.h"
#include "sdk/session_error.h"
#include "sdk/step_report.h"
#include "sdk/stream.h"

namespace zo::core {
class EngineCore;
class ExecutionRunner;
}  // namespace zo::core

namespace zo::model::whisper {
struct WhisperModel;
}

namespace zo::sdk {

template <class T>
using SessionResult = base::Result<T, EngineSessionError>;

// The result of one speech transcription or translation.
struct SpeechTranscription {
  std::string text;
  std::optional<std::string> language;  // the language as given, or the code detection chose
};

// The checks every generation request passes first, in order: request id, output budget,
// n-gram window, prompt presence, then the multimodal rules.
SessionResult<void> validate_generate_request_for_backend(SelectedBackend backend, std::uint32_t max_batch_tokens,
                                                          std::uint64_t request_id, const GenerateRequest& request);

// The first token id of `tokens` the runner's vocabulary does not have, as the client's error
// (InputTokenOutsideVocabulary); nothing when all are in it or the runner reports no vocabulary.
SessionResult<void> check_tokens_in_vocabulary(const core::ExecutionRunner& runner,
                                               std::span<const std::uint32_t> tokens);

class EngineSession {
 public:
  // Validates the configuration, builds the engine core for its backend and assembles the
  // session.
  static SessionResult<EngineSession> create(EngineSessionConfig config);
  // Assembles a session around a core already built for a validated configuration.
  static SessionResult<EngineSession> from_validated_config_and_core(EngineSessionConfig config,
                                                                     std::unique_ptr<core::EngineCore> core);

  EngineSession(EngineSession&&) noexcept;
  EngineSession& operator=(EngineSession&&) noexcept;
  ~EngineSession();

  const EngineSessionConfig& config() const { return config_; }
  const RuntimeReport& runtime_report() const { return runtime_; }
  core::EngineCore& core() { return *core_; }
  const core::EngineCore& core() const { return *core_; }
  // Every accepted request id raises this to at least id + 1.
  std::uint64_t next_request_id() const { return next_request_id_; }
  // Rewrites the fair multi-prefill settings (`multi_prefill_fair` and
  // `max_prefill_tokens_per_request_per_step`) in both copies, the session configuration and its
  // engine core's scheduler settings; `max_inflight_prefill_requests` keeps its value.
  void set_fair_prefill(bool enabled, std::uint32_t max_prefill_tokens_per_request_per_step);
  // The same, and the fair mode's admission cap (`max_inflight_prefill_requests`, 0 = none) too.
  void set_fair_prefill(bool enabled, std::uint32_t max_prefill_tokens_per_request_per_step,
                        std::uint32_t max_inflight_prefill_requests);

  // Runs the request to its end and returns the response with its performance report.
  SessionResult<GenerateResponse> generate_with_request_id(std::uint64_t request_id, GenerateRequest request);
  // Registers the request; callers then step it or follow it as a stream.
  SessionResult<std::uint64_t> submit_generate_with_request_id(std::uint64_t request_id, GenerateRequest request);
  SessionResult<void> cancel_request(std::uint64_t request_id);
  std::optional<SessionRequestReport> request_report(std::uint64_t request_id) const;
  // Ends a llama.cpp request with its final report (kept among the last 1024 ended requests).
  void store_terminal_llama_report(std::uint64_t request_id, SessionRequestReport report);

  SessionResult<GenerateStreamState> stream_generate_state_with_request_id(std::uint64_t request_id,
                                                                           GenerateRequest request);
  SessionResult<GenerateStreamState> stream_state(std::uint64_t request_id) const;
  // The next event of the stream, stepping the engine as needed; none once the response
  // was delivered.
  SessionResult<std::optional<GenerateStreamEvent>> next_stream_event(GenerateStreamState& state);
  // Applies one shared engine step to one native stream (the generation worker's path).
  SessionResult<GenerateStreamStepEvent> apply_native_stream_step(NativeGenerateStreamState& state,
                                                                  EngineStepReport step);
  // Frees every compiled per-layer closure of the process and empties the array library's buffer
  // cache (a generation worker's session is being replaced).
  static void clear_native_model_compile_caches();
  // Advances every live request by one step; the ids are the requests the step served.
  SessionResult<std::pair<EngineStepReport, std::vector<std::uint64_t>>> step_report_with_request_ids();
  // True when the model directory holds a Whisper speech model (such a session refuses text
  // generation).
  bool has_whisper_model() const { return whisper_ != nullptr; }
  // Transcribes (or translates into English) 16 kHz mono samples with the session's Whisper
  // model, synchronously on the owning thread. Errors: WhisperUnavailable (no Whisper model),
  // WhisperInvalidLanguage (a language that is not a code of the vocabulary; checked only when
  // there are samples), WhisperFailed (the model failed).
  SessionResult<SpeechTranscription> transcribe_speech(std::span<const float> samples,
                                                       const std::optional<std::string>& language, bool translate);

 private:
  EngineSession(EngineSessionConfig config, std::unique_ptr<core::EngineCore> core, RuntimeReport runtime);
  void raise_watermark(std::uint64_t request_id);
  bool is_native() const { return config_.selected_backend == SelectedBackend::Mlx; }
  SessionResult<GenerateResponse> generate_native(std::uint64_t request_id, GenerateRequest request);
  SessionResult<std::optional<GenerateStreamEvent>> next_native_event(NativeGenerateStreamState& state);
  void prune_route_reports();

  EngineSessionConfig config_;
  std::unique_ptr<core::EngineCore> core_;
  RuntimeReport runtime_;
  bool embedding_model_ = false;  // the runtime report's family is an embedding encoder (fixed at creation)
  std::shared_ptr<const model::whisper::WhisperModel> whisper_;
  std::uint64_t next_request_id_ = 1;
  std::map<std::uint64_t, GenerateRouteReport> route_reports_;
  std::deque<std::uint64_t> route_report_order_;
  LlamaCppLifecycle llama_requests_;
};

// Owns a stream during generation to completion: dropping it before the response was
// delivered cancels a request that is still live.
class GenerateStream {
 public:
  GenerateStream(EngineSession& session, GenerateStreamState state) : session_(&session), state_(std::move(state)) {}
  GenerateStream(const GenerateStream&) = delete;
  GenerateStream& operator=(const GenerateStream&) = delete;
  ~GenerateStream();
  GenerateStreamState& state() { return state_; }

 private:
  EngineSession* session_;
  GenerateStreamState state_;
};

}  // namespace zo::sdk
