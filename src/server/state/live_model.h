// One loaded model generation as the server serves it (LiveState): what start-up validated
// (manifest and tokenizer), the session configuration, and the model's generation service with
// the runtime report of its session.
//
// Start-up and model loads publish only live models whose service runs; a live state made
// without a service (route tests) answers its generation routes with 501 and health reports it
// unavailable.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/manifest/artifacts.h"
#include "sdk/runtime_report.h"
#include "sdk/session_config.h"
#include "server/config/env_config.h"
#include "server/generation/embed_microbatch.h"
#include "server/generation/service.h"
#include "server/state/admission.h"
#include "server/state/served_model.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::sdk {
struct StatelessGenerateContext;
}

namespace zo::server::state {

// A model directory that passed start-up validation: its manifest and its tokenizer.
struct LoadedModel {
  std::filesystem::path model_dir;
  core::NativeModelArtifacts artifacts;
  tokenizer::EngineTokenizer tokenizer;

  // Reads and validates `dir`/model-manifest.json (converting the checkpoint into one first when
  // it is missing) and loads `dir`/tokenizer.json. Errors are the manifest's, the conversion's or
  // the tokenizer's own texts.
  static base::Result<LoadedModel> load(const std::filesystem::path& dir);
};

// One loaded model generation. Copies (snapshots) share every handle and keep the model and
// its service alive after the model left the registry.
struct LiveState {
  std::shared_ptr<const std::string> model_id;
  std::shared_ptr<AdmissionController> admission;
  std::shared_ptr<const LoadedModel> model;
  std::shared_ptr<const sdk::EngineSessionConfig> session_config;  // validated; may be null in tests
  // The model's shared stateless context: delegated requests run over it, and every native
  // session built from it shares the model's prefix-cache store and, with
  // ZO_ENGINE_SHARED_WEIGHTS on, one copy of its weights. Null for live states made by hand.
  std::shared_ptr<const sdk::StatelessGenerateContext> stateless;
  // The session's runtime report; none when the model has no service.
  std::optional<sdk::RuntimeReport> runtime_report;
  // The model's generation worker; null when this build cannot serve the model.
  std::shared_ptr<generation::NativeGenerationService> service;
  // Gathers the model's single-sequence embedding requests into batches; present exactly when
  // the service is. Copies share one queue.
  std::optional<generation::EmbeddingMicroBatcher> embeddings;
  std::shared_ptr<std::atomic<std::uint64_t>> last_used_unix_secs;
  // The model as routes read it (served_model.h): the published value shared by every copy,
  // and this snapshot's looks at it and at its tokenizer, taken by their first readers (null in
  // a live state no snapshot reader returned).
  std::shared_ptr<ServedModelCell> served_cell;
  std::shared_ptr<const SnapshotLooks> looks;
  std::uint64_t generation = 0;         // given at publication; 0 until then
  std::uint64_t created_unix_secs = 0;  // when this live state was made
};

// A live state of generation 0 with an unlimited admission controller, last used now.
// `service` may be null (a model this build cannot serve); `runtime_report` is the report the
// service's worker gave at readiness. The embedding batcher of a served model takes
// `embed_settings`, or when none are given the ones of the environment tuning read now.
LiveState make_live_state(std::string model_id, std::shared_ptr<const LoadedModel> model,
                          std::shared_ptr<generation::NativeGenerationService> service,
                          std::optional<sdk::RuntimeReport> runtime_report = std::nullopt,
                          std::shared_ptr<const sdk::EngineSessionConfig> session_config = nullptr,
                          std::optional<generation::MicroBatchSettings> embed_settings = std::nullopt);

// The embedding batcher's window, batch size and queue capacity from the environment tuning.
generation::MicroBatchSettings embed_microbatch_settings(const config::ServerEnvConfig& env);

// The stateless context delegated requests of `live` run over: the model's shared one, or for a
// live state made by hand (none shared) one built from its session configuration and runtime
// report.
std::shared_ptr<const sdk::StatelessGenerateContext> stateless_context_of(const LiveState& live);

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t unix_now_secs();

}  // namespace zo::server::state
