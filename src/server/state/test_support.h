// Test support (header only, for *_test.cpp files): server states whose model is served by a
// real NativeGenerationService over the model-free deterministic runner of the engine core, so
// handlers can be tested over loopback without model execution.
//
// The deterministic runner needs no weights: each decode step yields the previous token plus
// one (the first output token follows the last prompt token). Requests run through the whole
// worker (command queue, shared step, stream fan-out, stepwise requests, admission leases).
//
//   using namespace zo::server::state::testing;
//   AppState app = deterministic_app_state("test-model");           // generation 1, default
//   LiveState live = app.snapshot();                                 // live.service is running
//   auto permit = app.try_admit(live);
//   auto response = live.service->generate(request, std::move(permit.value().leases),
//                                          app.next_request_id(), std::nullopt);
//   // The expected output of a request run alone:
//   auto expected = deterministic_reference(request_id, request);
//
// Options add a validated model (manifest and tokenizer, e.g. LoadedModel::load of a pack the
// test wrote), a KV geometry or worker tuning; unserved_live_state builds the service-less live
// model that start-up serves when native execution is not supported (generation answers 501).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/engine/deterministic.h"
#include "core/engine/engine_core.h"
#include "sdk/session.h"
#include "sdk/session_config.h"
#include "server/config/env_config.h"
#include "server/generation/service.h"
#include "server/state/app_state.h"
#include "server/state/live_model.h"

namespace zo::server::state::testing {

// The deterministic runner under a test's own step behaviour: everything but `run` goes to it.
class WrappedDeterministicRunner : public core::ExecutionRunner {
 public:
  base::Result<std::vector<float>> embed(const std::vector<std::uint32_t>& t, core::EmbeddingPooling p,
                                         bool n) override {
    return inner_.embed(t, p, n);
  }
  base::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::vector<std::uint32_t>>& s,
                                                            core::EmbeddingPooling p, bool n) override {
    return inner_.embed_batch(s, p, n);
  }
  base::Result<core::EmbeddingMatrix> embed_batch_flat(const std::vector<std::vector<std::uint32_t>>& s,
                                                       core::EmbeddingPooling p, bool n) override {
    return inner_.embed_batch_flat(s, p, n);
  }
  void release_request_state(core::RequestId id) override { inner_.release_request_state(id); }

 protected:
  core::DeterministicRunner inner_;
};

// The deterministic runner with a pause per step, so a generation lasts long enough to be
// cancelled, cut by a deadline or stopped by a shutdown, whatever the machine's load.
class PausingRunner final : public WrappedDeterministicRunner {
 public:
  explicit PausingRunner(std::chrono::milliseconds pause) : pause_(pause) {}
  std::string debug_description() const override { return "PausingRunner"; }
  core::RunnerOutput run(core::RunnerInput input) override {
    std::this_thread::sleep_for(pause_);
    return inner_.run(std::move(input));
  }

 private:
  std::chrono::milliseconds pause_;
};

// The deterministic runner whose requests all fail from step `healthy_steps + 1` on, with
// `message` as the runner's error: an engine failure that persists whatever the KV pool holds,
// for the front ends' failure paths.
class FailingRunner final : public WrappedDeterministicRunner {
 public:
  FailingRunner(std::uint32_t healthy_steps, std::string message)
      : healthy_steps_(healthy_steps), message_(std::move(message)) {}
  std::string debug_description() const override { return "FailingRunner"; }
  core::RunnerOutput run(core::RunnerInput input) override {
    core::RunnerOutput out = inner_.run(std::move(input));
    if (++steps_ <= healthy_steps_) return out;
    for (core::RequestExecutionUpdate& u : out.updates) {
      u.error = message_;
      u.output_token.reset();
      u.output_tokens.clear();
      u.output_logprobs.clear();
    }
    out.logits_handles.clear();
    out.logits_outputs.clear();
    return out;
  }

 private:
  std::uint32_t healthy_steps_;
  std::string message_;
  std::uint32_t steps_ = 0;
};

struct DeterministicModelOptions {
  std::uint32_t block_size_tokens = 16;
  std::uint32_t total_blocks = 256;
  std::uint32_t max_batch_tokens = 2048;
  std::optional<std::uint32_t> max_output_tokens;  // the session's default output budget
  generation::WorkerTuning tuning;
  std::shared_ptr<const LoadedModel> model;  // optional manifest and tokenizer
};

// The session configuration the deterministic sessions are built with.
inline sdk::EngineSessionConfig deterministic_session_config(const DeterministicModelOptions& o = {}) {
  sdk::EngineSessionConfig config;
  config.kv_config.block_size_tokens = o.block_size_tokens;
  config.kv_config.total_blocks = o.total_blocks;
  config.max_batch_tokens = o.max_batch_tokens;
  config.max_output_tokens = o.max_output_tokens;
  return config;
}

// A session over the deterministic runner (no model execution).
inline sdk::SessionResult<sdk::EngineSession> deterministic_session(const DeterministicModelOptions& o = {}) {
  return sdk::EngineSession::from_validated_config_and_core(
      deterministic_session_config(o),
      std::make_unique<core::EngineCore>(core::KvManagerConfig{o.block_size_tokens, o.total_blocks, 0}));
}

// The output tokens of `request` run alone under `request_id` on a fresh deterministic session.
inline std::vector<std::uint32_t> deterministic_reference(std::uint64_t request_id, sdk::GenerateRequest request,
                                                          const DeterministicModelOptions& o = {}) {
  auto session = deterministic_session(o);
  if (!session.ok()) throw std::runtime_error(session.error().message());
  auto response = session.value().generate_with_request_id(request_id, std::move(request));
  if (!response.ok()) throw std::runtime_error(response.error().message());
  return response.value().output_tokens;
}

// A running generation service over deterministic sessions, with the runtime report of its
// session. Throws when the worker cannot start (a broken test set-up).
inline generation::NativeGenerationService::Started spawn_deterministic_service(
    const DeterministicModelOptions& o = {}) {
  auto started = generation::NativeGenerationService::spawn_with_recycle_threshold(
      [o] { return deterministic_session(o); }, o.tuning);
  if (!started.ok()) throw std::runtime_error(started.error().message());
  return std::move(started).value();
}

// A live model of generation 0 served by a fresh deterministic service.
inline LiveState deterministic_live_state(std::string model_id, const DeterministicModelOptions& o = {}) {
  auto [service, report] = spawn_deterministic_service(o);
  sdk::EngineSessionConfig config = deterministic_session_config(o);
  if (o.model) config.mlx_model_artifacts_dir = o.model->model_dir;
  return make_live_state(std::move(model_id), o.model, std::move(service), std::move(report),
                         std::make_shared<const sdk::EngineSessionConfig>(std::move(config)));
}

// A live model without a generation service.
inline LiveState unserved_live_state(std::string model_id, std::shared_ptr<const LoadedModel> model = nullptr) {
  return make_live_state(std::move(model_id), std::move(model), nullptr);
}

// The first server state around one deterministic model (generation 1, the default), with
// `limits` installed.
inline AppState deterministic_app_state(std::string model_id = "test-model", const DeterministicModelOptions& o = {},
                                        ServerLimits limits = {}, config::ServerEnvConfig env = {}) {
  return AppState::build(deterministic_live_state(std::move(model_id), o), std::move(env))
      .with_limits(std::move(limits));
}

}  // namespace zo::server::state::testing
