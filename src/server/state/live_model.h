// One loaded model generation as the server serves it (LiveState), and the seam through which
// the model's execution plugs in (ModelService).
//
// Today a live model carries what start-up validated (manifest and tokenizer) and an
// UnservedModel service that cannot generate: generation routes answer 501. The native
// generation service implements ModelService; its runtime report, stateless context and
// embedding queue join LiveState with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/manifest/artifacts.h"
#include "sdk/session_config.h"
#include "server/state/admission.h"
#include "server/state/callbacks.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::state {

// A model directory that passed start-up validation: its manifest and its tokenizer.
struct LoadedModel {
  std::filesystem::path model_dir;
  core::NativeModelArtifacts artifacts;
  tokenizer::EngineTokenizer tokenizer;

  // Reads and validates `dir`/model-manifest.json and loads `dir`/tokenizer.json. Errors are
  // the manifest's or the tokenizer's own texts.
  static base::Result<LoadedModel> load(const std::filesystem::path& dir);
};

// The execution side of a live model: its generation worker. Thread-safe.
class ModelService {
 public:
  virtual ~ModelService() = default;
  // True while the worker serves commands (false before readiness and after it ended).
  virtual bool is_ready() const = 0;
  // The slots the server fills with its callbacks (attach_live_state).
  virtual ServiceCallbacks& callbacks() = 0;
  // Stops the worker and waits for it; succeeds at once when already stopped.
  virtual base::Status shutdown() = 0;
};

// A model whose execution is not part of this build: always "ready", never generates.
class UnservedModel final : public ModelService {
 public:
  bool is_ready() const override { return !stopped_.load(std::memory_order_acquire); }
  ServiceCallbacks& callbacks() override { return callbacks_; }
  base::Status shutdown() override {
    stopped_.store(true, std::memory_order_release);
    return {};
  }

 private:
  std::atomic<bool> stopped_{false};
  ServiceCallbacks callbacks_;
};

// One loaded model generation. Copies (snapshots) share every handle and keep the model and
// its service alive after the model left the registry.
struct LiveState {
  std::shared_ptr<const std::string> model_id;
  std::shared_ptr<AdmissionController> admission;
  std::shared_ptr<const LoadedModel> model;
  std::shared_ptr<const sdk::EngineSessionConfig> session_config;  // validated; may be null in tests
  std::shared_ptr<ModelService> service;
  std::shared_ptr<std::atomic<std::uint64_t>> last_used_unix_secs;
  std::uint64_t generation = 0;  // given at publication; 0 until then
};

// A live state of generation 0 with an unlimited admission controller, last used now.
LiveState make_live_state(std::string model_id, std::shared_ptr<const LoadedModel> model,
                          std::shared_ptr<ModelService> service,
                          std::shared_ptr<const sdk::EngineSessionConfig> session_config = nullptr);

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t unix_now_secs();

}  // namespace zo::server::state
