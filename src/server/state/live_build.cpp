/*
 * Turns a model id and a session configuration into a running LiveState. The start path builds the
 * stateless context, spawns the generation worker, and passes both to finish_live_state, which
 * warms the production path and assembles the result. Warm-up requests travel through the worker's
 * own command queue as bulk jobs, and the calling thread waits for each one before sending the
 * next. The set of warmed model ids is the state shared between builds in the process, and it has
 * its own mutex.
 */
#include "server/state/live_build.h"

#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "base/channel.h"
#include "base/env.h"
#include "base/mutex.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "sdk/session.h"
#include "sdk/stateless_context.h"
#include "server/config/values.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::state {
namespace {

using generation::GenerationServiceStartError;
using generation::NativeGenerationService;

// Model ids whose production path was warmed in this process (never forgotten, so a model
// unloaded and loaded again is not warmed twice).
struct WarmedModels {
  // Held just for the test-and-insert in claim_warmup, not during the warm-up itself, so a slow
  // warm-up of one model does not block the start of another.
  base::Mutex mu;
  std::set<std::string> ids ZO_GUARDED_BY(mu);
};

WarmedModels& warmed_models() {
  // Allocated once and never deleted, so a thread still running during process exit cannot meet a
  // destroyed set. The language makes the first initialization thread-safe.
  static auto* const kWarmed = new WarmedModels();
  return *kWarmed;
}

// True the first time `model_id` is seen. The set cannot be left poisoned: the lock guards only
// the test and the insert, which either complete or throw before changing the set, and a holder
// that throws releases the mutex through its guard, so every later claim still sees a whole set.
bool claim_warmup(const std::string& model_id) {
  WarmedModels& w = warmed_models();
  base::MutexLock lock(w.mu);
  return w.ids.insert(model_id).second;
}

// Gives the tokens 1 to n, so n = 3 yields {1, 2, 3} and n = 0 an empty prompt.
std::vector<std::uint32_t> counting_prompt(std::uint32_t n) {
  std::vector<std::uint32_t> tokens(n);
  std::iota(tokens.begin(), tokens.end(), 1u);
  return tokens;
}

// Common tail of both build paths. It takes the spawn result unopened, so a failed start is
// returned from here before any warm-up is claimed, and a later attempt with the same id can still
// be warmed.
StartResult finish_live_state(std::string model_id, std::shared_ptr<const LoadedModel> model,
                              const sdk::EngineSessionConfig& config, const config::ServerEnvConfig& env,
                              std::shared_ptr<const sdk::StatelessGenerateContext> stateless,
                              base::Result<NativeGenerationService::Started, GenerationServiceStartError> started) {
  ZO_TRY(auto started_service, std::move(started));
  auto [service, report] = std::move(started_service);
  // Native models are warmed once per id; a runner that streams its experts from disk is not
  // warmed this way (the warm-up would only churn the expert cache).
  if (config.selected_backend == sdk::SelectedBackend::Mlx && !service->state()->expert_streaming_active.load() &&
      claim_warmup(model_id)) {
    // claim_warmup stands last in the condition because it has a side effect: a delegated or
    // expert-streaming model must not use up its id. Three passes of three requests make nine in
    // all. They run before the live state exists, so no client request reaches this service
    // through it ahead of them.
    for (int pass = 0; pass < 3; ++pass) run_production_path_warmup(*service, model_id);
  }
  // model_id and service are moved from here on, which is why the warm-up that needs both comes
  // earlier. The configuration is copied, so the live state does not depend on the caller's
  // reference.
  LiveState live =
      make_live_state(std::move(model_id), std::move(model), std::move(service), std::move(report),
                      std::make_shared<const sdk::EngineSessionConfig>(config), embed_microbatch_settings(env));
  live.stateless = std::move(stateless);
  return live;
}

void preload_tokenizer(const sdk::EngineSessionConfig& config) {
  // Fills the process-wide tokenizer cache; a problem surfaces when the session is built.
  if (config.mlx_model_artifacts_dir) {
    (void)tokenizer::EngineTokenizer::from_model_dir_cached(config.mlx_model_artifacts_dir->string());
  }
}

}  // namespace

bool shared_weights_requested(const std::optional<std::string>& value) {
  if (!value || !base::is_valid_utf8(*value)) return false;
  std::string t(base::trim_unicode_white_space(*value));
  // Lowers ASCII letters alone, which is enough to match "false". For example " FALSE " is trimmed
  // to "FALSE", lowered to "false" and reads as off, while "00" matches none of the off values and
  // reads as on.
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(t.empty() || t == "0" || t == "false");
}

std::shared_ptr<const sdk::StatelessGenerateContext> build_stateless_context(const sdk::EngineSessionConfig& config) {
  // Filled through a mutable pointer and returned as a pointer to const, so holders share one
  // context whose members are no longer reassigned through it.
  auto context = std::make_shared<sdk::StatelessGenerateContext>();
  context->config = config;
  if (config.selected_backend == sdk::SelectedBackend::Mlx) {
    context->prefix_cache_store = model::MlxPrefixCacheStore::from_env();
    if (shared_weights_requested(base::env_var("ZO_ENGINE_SHARED_WEIGHTS"))) {
      context->shared_weights = std::make_shared<model::SharedWeightsCell>();
    }
  } else {
    context->runtime = config.runtime_report();
  }
  return context;
}

generation::WorkerTuning worker_tuning(const config::ServerEnvConfig& env) {
  generation::WorkerTuning t;
  t.sibling_engine_step_burst = env.sibling_engine_step_burst;
  t.adaptive_prefill_latency_tokens = env.adaptive_prefill_latency_tokens;
  t.long_prefill_exclusive = env.long_prefill_exclusive;
  t.sched_debug = env.sched_debug;
  t.recycle_after_ticks = env.worker_recycle_after_ticks;
  return t;
}

StartResult build_live_state_inner(std::string model_id, std::shared_ptr<const LoadedModel> model,
                                   const sdk::EngineSessionConfig& config, const config::ServerEnvConfig& env,
                                   bool replacement) {
  // Done on the calling thread before the worker is spawned, so a session that looks up the same
  // directory in the cache can find the tokenizer there. The result is ignored and does not stop
  // the build.
  preload_tokenizer(config);
  // A delegated configuration that does not validate starts no worker.
  if (config.selected_backend != sdk::SelectedBackend::Mlx) {
    // Checked before the spawn so that a bad delegated configuration is reported as an Engine
    // error without a thread being created. A native configuration is not validated at this point;
    // its problems come back from the spawn.
    if (auto valid = config.validate(); !valid.ok()) {
      return base::err(GenerationServiceStartError{GenerationServiceStartError::Kind::Engine, valid.error(), {}});
    }
  }
  std::shared_ptr<const sdk::StatelessGenerateContext> stateless = build_stateless_context(config);
  generation::WorkerTuning tuning = worker_tuning(env);
  auto started = replacement ? NativeGenerationService::spawn_replacement(config, tuning)
                             : NativeGenerationService::spawn(config, tuning);
  return finish_live_state(std::move(model_id), std::move(model), config, env, std::move(stateless),
                           std::move(started));
}

// The factory replaces the session alone. The configuration still decides the stateless context,
// whether the model is warmed and what the live state records, so it should describe the session
// the factory makes. Tokenizer preload and validation are not part of this path.
StartResult build_live_state_with_factory(std::string model_id, std::shared_ptr<const LoadedModel> model,
                                          const sdk::EngineSessionConfig& config, const config::ServerEnvConfig& env,
                                          generation::SessionFactory factory) {
  std::shared_ptr<const sdk::StatelessGenerateContext> stateless = build_stateless_context(config);
  auto started = NativeGenerationService::spawn_with_recycle_threshold(std::move(factory), worker_tuning(env));
  return finish_live_state(std::move(model_id), std::move(model), config, env, std::move(stateless),
                           std::move(started));
}

base::Result<AppState, GenerationServiceStartError> build_app_state(std::string model_id,
                                                                    std::shared_ptr<const LoadedModel> model,
                                                                    const sdk::EngineSessionConfig& config,
                                                                    const config::ServerEnvConfig& env) {
  ZO_TRY(LiveState live, build_live_state_inner(std::move(model_id), std::move(model), config, env, false));
  return AppState::build(std::move(live), env);
}

std::uint64_t warmup_request_id(std::uint64_t index, std::optional<std::uint64_t> unix_secs) {
  // Starting at 2^63 - 1 keeps warm-up ids far above ids counted up from 1. The sum with index is
  // plain unsigned addition, so index must not exceed 2^63 or it wraps.
  constexpr std::uint64_t kBase = std::numeric_limits<std::int64_t>::max();
  std::uint64_t id = kBase + index;
  if (!unix_secs) return id;
  // (secs * 1000) mod 50000 without overflowing the product.
  std::uint64_t offset = (*unix_secs % 50) * 1000;
  // The space left above id decides whether the offset still fits. With index 2^63 - 1 the id is
  // 2^64 - 2 and the room is 1, so an offset of 49000 gives the maximum instead of wrapping to a
  // small id.
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - id;
  return offset > room ? std::numeric_limits<std::uint64_t>::max() : id + offset;
}

bool run_warmup_generate_request(generation::NativeGenerationService& service, const std::string& model_id,
                                 std::vector<std::uint32_t> prompt, std::uint32_t output_tokens, std::uint64_t index) {
  sdk::GenerateRequest request;
  request.model_id = model_id;
  request.input_tokens = std::move(prompt);
  request.max_output_tokens = output_tokens;
  // Without this an early end-of-sequence token could cut the request short and leave part of the
  // decode path cold.
  request.sampling.ignore_eos = true;  // the other sampling fields keep their greedy defaults
  const std::uint64_t secs = unix_now_secs();
  // A clock reading of 0 is passed as no time at all; the id is then the base plus index.
  const std::uint64_t id = warmup_request_id(index, secs == 0 ? std::nullopt : std::optional(secs));

  // Owns everything the worker needs, because the job is handed over to another thread. The
  // request is moved out in run, so a job is good for one run.
  struct WarmupJob final : generation::BulkJob {
    WarmupJob(std::uint64_t i, sdk::GenerateRequest r, base::OneshotSender<bool> d)
        : id(i), request(std::move(r)), done(std::move(d)) {}
    void run(sdk::EngineSession& session) override {
      (void)session.generate_with_request_id(id, std::move(request));  // output and errors discarded
      (void)done.send(true);
    }
    std::uint64_t id;
    sdk::GenerateRequest request;
    base::OneshotSender<bool> done;
  };
  // The sender travels inside the job and the receiver stays here. This turns the queued job into
  // a blocking call, so it must not be made from the worker thread that has to run the job.
  auto [done_tx, done_rx] = base::oneshot<bool>();
  auto queued = service.enqueue(
      generation::ExecuteCommand{std::make_unique<WarmupJob>(id, std::move(request), std::move(done_tx))});
  // Must come before the wait: a refused command will not run, so there is no completion to wait
  // for.
  if (!queued.ok()) return false;
  (void)done_rx.recv();  // the job's end, or the worker's
  return true;
}

void run_production_path_warmup(generation::NativeGenerationService& service, const std::string& model_id) {
  struct Warmup {
    std::uint32_t prompt_tokens;
    std::uint32_t output_tokens;
  };
  constexpr Warmup kRequests[] = {{34, 8}, {13, 16}, {512, 1}};
  std::uint64_t index = 0;
  // Each request has finished before the next is queued, so a pass occupies at most one queue
  // slot. The index gives the three requests of a pass the offsets 0, 1 and 2 in their ids.
  for (const Warmup& w : kRequests) {
    if (!run_warmup_generate_request(service, model_id, counting_prompt(w.prompt_tokens), w.output_tokens, index++)) {
      return;
    }
  }
}

}  // namespace zo::server::state
