#include "server/lifecycle/model_load.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <numeric>
#include <system_error>

#include "base/json_encode.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "http/json_extract.h"
#include "server/lifecycle/lifecycle_lock.h"
#include "server/lifecycle/multi_model.h"
#include "server/lifecycle/preflight.h"
#include "server/lifecycle/records.h"
#include "server/lifecycle/unload.h"
#include "server/native/route_support.h"
#include "server/state/admission.h"
#include "server/state/live_build.h"

namespace zo::server::lifecycle {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLoadLogTarget = "zo_engine_server::model_load";
constexpr std::uint32_t kDefaultIsolationChunk = 256;

Reply load_refusal(int status, std::string_view code, std::string message) {
  return state::error_response(status, code, std::move(message));
}

struct LoadPlan {
  std::string model_id;
  fs::path model_dir;
  state::LiveState current_default;
  bool add = false;
  bool make_default = true;
  bool multi_model = false;
  bool isolation = false;
  bool memory_constrained = false;
};

// The fair multi-model prefill chunk: the configuration's prefill chunk when set, non-zero and
// below 2^32, else 256 tokens.
std::uint32_t isolation_chunk(const sdk::EngineSessionConfig& c) {
  if (c.prefill_chunk && *c.prefill_chunk != 0 && *c.prefill_chunk <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*c.prefill_chunk);
  }
  return kDefaultIsolationChunk;
}

// Fair multi-model prefill: enabled, the isolation chunk per request and step, and no admission
// cap (0), whatever cap the configuration had.
void set_isolation(sdk::EngineSessionConfig& c) {
  c.multi_prefill_fair = true;
  c.max_prefill_tokens_per_request_per_step = isolation_chunk(c);
  c.max_inflight_prefill_requests = 0;
}

void mark_multi_model(const state::LiveState& live) {
  if (live.service) live.service->state()->sibling_models_resident.store(true, std::memory_order_release);
}

bool same_directory(const fs::path& parked, const fs::path& wanted) {
  if (parked == wanted) return true;
  std::error_code ec;
  fs::path canonical = fs::canonical(parked, ec);
  return !ec && canonical == wanted;
}

// Switches fair multi-model prefill on for every ready resident model.
base::Result<void, Reply> enable_resident_prefill_isolation(state::AppState& app) {
  for (const state::LiveState& live : app.snapshots()) {
    if (!live.service || !live.service->state()->ready.load(std::memory_order_acquire)) continue;
    if (live.session_config && live.session_config->multi_prefill_fair) {
      mark_multi_model(live);
      continue;
    }
    sdk::EngineSessionConfig config = live.session_config ? *live.session_config : sdk::EngineSessionConfig{};
    set_isolation(config);
    const std::uint32_t chunk = config.max_prefill_tokens_per_request_per_step;
    auto done = live.service->execute<bool>([chunk](sdk::EngineSession& session) -> sdk::SessionResult<bool> {
      session.set_fair_prefill(true, chunk, 0);
      return true;
    });
    if (!done.ok()) return base::err(native::map_generation_service_error(done.error()));
    if (!app.replace_session_config(*live.model_id, live.generation,
                                    std::make_shared<const sdk::EngineSessionConfig>(std::move(config)))) {
      return base::err(
          load_refusal(409, "stale_model_generation",
                       "model " + *live.model_id + " changed generation while enabling multi-model prefill isolation"));
    }
    mark_multi_model(live);
  }
  return {};
}

// The production warm-up (the three requests of start-up) as one bulk job that runs only when
// the worker has no other work: a warm-up steps the worker's shared engine, and beside open
// streams it would leave them without their final events. False when it was skipped.
bool rewarm_when_idle(generation::NativeGenerationService& service, const std::string& model_id) {
  struct RewarmJob final : generation::BulkJob {
    RewarmJob(std::shared_ptr<generation::ServiceState> s, std::string id, base::OneshotSender<bool> d)
        : state(std::move(s)), model_id(std::move(id)), done(std::move(d)) {}
    void run(sdk::EngineSession& session) override {
      // This job is the worker's only pending job: no stream is open and nothing waits.
      const bool idle = state->pending_jobs.load(std::memory_order_acquire) == 1;
      if (idle) {
        constexpr std::pair<std::uint32_t, std::uint32_t> kRequests[] = {{34, 8}, {13, 16}, {512, 1}};
        std::uint64_t index = 0;
        for (const auto& [prompt, output] : kRequests) {
          sdk::GenerateRequest request;
          request.model_id = model_id;
          request.input_tokens.resize(prompt);
          std::iota(request.input_tokens.begin(), request.input_tokens.end(), 1u);
          request.max_output_tokens = output;
          request.sampling.ignore_eos = true;
          const std::uint64_t secs = state::unix_now_secs();
          (void)session.generate_with_request_id(
              state::warmup_request_id(index++, secs == 0 ? std::nullopt : std::optional(secs)), std::move(request));
        }
      }
      (void)done.send(idle);
    }
    std::shared_ptr<generation::ServiceState> state;
    std::string model_id;
    base::OneshotSender<bool> done;
  };
  auto [done_tx, done_rx] = base::oneshot<bool>();
  auto queued = service.enqueue(
      generation::ExecuteCommand{std::make_unique<RewarmJob>(service.state(), model_id, std::move(done_tx))});
  if (!queued.ok()) return false;
  return done_rx.recv().value_or(false);
}

// Warms the production path of every other native model twice, now that it shares the device;
// a model that is busy serving is not warmed (see rewarm_when_idle).
void rewarm_sibling_residents(const state::AppState& app, const std::string& published) {
  for (const state::LiveState& live : app.snapshots()) {
    if (*live.model_id == published || !live.service) continue;
    if (live.session_config && live.session_config->selected_backend != sdk::SelectedBackend::Mlx) continue;
    if (live.service->state()->expert_streaming_active.load()) continue;
    for (int pass = 0; pass < 2; ++pass) {
      if (!rewarm_when_idle(*live.service, *live.model_id)) break;
    }
  }
}

// One long prefill on a freshly published Gemma model when ZO_SERVER_LONG_PREFILL_WARM is on.
void rewarm_published_long_prefill(const state::AppState& app, const std::string& published) {
  if (!app.env_config().long_prefill_warm) return;
  if (base::ascii_lowercase(published).find("gemma") == std::string::npos) return;
  std::optional<state::LiveState> live = app.snapshot_for_model(published);
  if (!live || !live->service || !live->session_config || !live->session_config->mlx_model_artifacts_dir) return;
  if (live->session_config->selected_backend != sdk::SelectedBackend::Mlx) return;
  if (live->service->state()->expert_streaming_active.load()) return;
  auto tokenizer =
      tokenizer::EngineTokenizer::from_model_dir_cached(live->session_config->mlx_model_artifacts_dir->string());
  if (!tokenizer.ok()) return;
  std::string prompt = "<bos>";
  for (int i = 0; i < 768; ++i) {
    prompt += "The audit record contains alpha beta gamma delta epsilon zeta eta theta and must be retained exactly. ";
  }
  auto tokens = tokenizer->encode(prompt, false);
  if (!tokens.ok()) return;
  std::vector<std::uint32_t> ids = std::move(tokens).value();
  ids.resize(ids.size() / 256 * 256);
  if (ids.empty()) return;
  (void)state::run_warmup_generate_request(*live->service, published, std::move(ids), 1, 20);
}

void retire_displaced(state::LiveState live, const std::string& requested, const char* message) {
  auto stopped = retire_and_release(std::move(live));
  if (!stopped.ok()) ZO_ERROR(kLoadLogTarget, "{} model_id={} error={}", message, requested, stopped.error());
}

// A1-A2: the parked generation of the id, republished when it comes from the same directory.
std::optional<base::Result<std::uint32_t, Reply>> try_republish(state::AppState& app, const LoadPlan& plan) {
  std::optional<state::LiveState> parked = app.take_parked(plan.model_id);
  if (!parked) return std::nullopt;
  // A parked generation whose worker has retired (a fatal error ended it) cannot serve again:
  // it is stopped like one of another directory and the model is built anew, so that a load
  // is the way back for a model that lost its worker.
  const bool worker_retired = parked->service && !parked->service->state()->ready.load(std::memory_order_acquire);
  const bool matches = !worker_retired && parked->session_config && parked->session_config->mlx_model_artifacts_dir &&
                       same_directory(*parked->session_config->mlx_model_artifacts_dir, plan.model_dir);
  if (!matches) {
    auto stopped = retire_and_release(std::move(*parked));
    if (!stopped.ok()) {
      ZO_WARN(kLoadLogTarget,
              "failed to retire a parked generation that no longer matches the requested path model_id={} error={}",
              plan.model_id, stopped.error());
    }
    return std::nullopt;
  }
  parked->last_used_unix_secs->store(state::unix_now_secs(), std::memory_order_relaxed);
  const std::uint32_t context_length = context_length_of(*parked->session_config);
  std::optional<state::LiveState> displaced = app.publish_live(std::move(*parked), plan.make_default);
  if (plan.isolation) {
    if (auto published = app.snapshot_for_model(plan.model_id)) mark_multi_model(*published);
  }
  if (plan.multi_model) rewarm_sibling_residents(app, plan.model_id);
  if (displaced) {
    retire_displaced(std::move(*displaced), plan.model_id,
                     "parked model republished but previous generation failed to retire");
  }
  return base::Result<std::uint32_t, Reply>(context_length);
}

// B1-B12: the build path.
base::Result<std::uint32_t, Reply> build_and_publish(state::AppState& app, const LoadPlan& plan,
                                                     const LiveStateBuilder& builder) {
  const state::LiveState& current = plan.current_default;
  // B1: what a memory-constrained replace restores when the build fails.
  std::optional<state::LiveState> rollback;
  if (plan.memory_constrained) rollback = current;
  // B2: the new configuration.
  sdk::EngineSessionConfig config = current.session_config ? *current.session_config : sdk::EngineSessionConfig{};
  config.mlx_model_artifacts_dir = plan.model_dir;
  config.mlx_model_artifacts_source = sdk::NativeArtifactsSource::ExplicitConfig;
  if (plan.isolation && !config.multi_prefill_fair) set_isolation(config);
  // B3: a memory-constrained replace stops the old default before the build.
  std::optional<state::AdmissionDrainGuard> drain;
  if (plan.memory_constrained) {
    drain.emplace(state::begin_drain(current.admission));
    ZO_RETURN_IF_ERROR(ensure_no_active_stepwise(current));
    ZO_RETURN_IF_ERROR(wait_for_model_idle(current));
    if (current.service) {
      ZO_RETURN_IF_ERROR_WITH(current.service->shutdown(), native::map_generation_service_error);
    }
  }
  // B4: the build.
  base::Result<state::LiveState, std::string> built = base::err(std::string());
  try {
    built = builder(plan.model_id, config, plan.memory_constrained);
  } catch (const std::exception& e) {
    std::string suffix = rollback_after_failed_memory_constrained_build(app, rollback, builder);
    return base::err(load_refusal(500, "server_error", std::string("load task panicked: ") + e.what() + suffix));
  }
  if (!built.ok()) {
    std::string suffix = rollback_after_failed_memory_constrained_build(app, rollback, builder);
    return base::err(load_refusal(422, "load_failed", "failed to load model: " + built.error() + suffix));
  }
  state::LiveState fresh = std::move(built).value();
  // B5.
  const std::uint32_t context_length = context_length_of(config);
  // B6.
  if (plan.isolation) {
    if (auto isolated = enable_resident_prefill_isolation(app); !isolated.ok()) {
      retire_unpublished(std::move(fresh));
      // A memory-constrained replace has stopped the default model already: bring it back
      // (the new model's memory is free again) instead of leaving the server without it.
      Reply refusal = std::move(isolated).error();
      refusal.body.error.message += rollback_after_failed_memory_constrained_build(app, rollback, builder);
      return base::err(std::move(refusal));
    }
  }
  // B7: an availability-first replace drains the old default only now.
  if (!plan.add && !plan.memory_constrained) {
    drain.emplace(state::begin_drain(current.admission));
    auto idle = ensure_no_active_stepwise(current);
    if (idle.ok()) idle = wait_for_model_idle(current);
    if (!idle.ok()) {
      retire_unpublished(std::move(fresh));
      return base::err(std::move(idle).error());
    }
  }
  // B8: publish.
  std::optional<state::LiveState> kept;
  if (plan.add) {
    kept = app.publish_live(std::move(fresh), plan.make_default);
  } else {
    kept = app.swap_live(std::move(fresh));
  }
  // B9-B10.
  if (plan.isolation) {
    if (auto published = app.snapshot_for_model(plan.model_id)) mark_multi_model(*published);
  }
  if (plan.multi_model) {
    rewarm_sibling_residents(app, plan.model_id);
    rewarm_published_long_prefill(app, plan.model_id);
  }
  // B11.
  if (kept)
    retire_displaced(std::move(*kept), plan.model_id, "new model loaded but previous generation failed to retire");
  return context_length;
}

}  // namespace

std::uint32_t context_length_of(const sdk::EngineSessionConfig& config) {
  const std::uint64_t n = std::uint64_t{config.kv_config.block_size_tokens} * config.kv_config.total_blocks;
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

LiveStateBuilder production_builder(const state::AppState& app) {
  config::ServerEnvConfig env = app.env_config();
  return [env](const std::string& model_id, const sdk::EngineSessionConfig& config,
               bool replacement) -> base::Result<state::LiveState, std::string> {
    ZO_TRY(state::LoadedModel model, state::LoadedModel::load(*config.mlx_model_artifacts_dir));
    ZO_RETURN_IF_ERROR(state::check_checkpoint_chat_template(model_id, model));
    auto live = state::build_live_state_inner(model_id, std::make_shared<const state::LoadedModel>(std::move(model)),
                                              config, env, replacement);
    if (!live.ok()) return base::err(live.error().message());
    return std::move(live).value();
  };
}

std::string rollback_after_failed_memory_constrained_build(const state::AppState& shared,
                                                           const std::optional<state::LiveState>& previous,
                                                           const LiveStateBuilder& builder) {
  if (!previous) return "";
  state::AppState app = shared;  // a copy of the shared handles
  const std::string id = *previous->model_id;
  sdk::EngineSessionConfig config = previous->session_config ? *previous->session_config : sdk::EngineSessionConfig{};
  base::Result<state::LiveState, std::string> rebuilt = base::err(std::string());
  try {
    rebuilt = builder(id, config, true);
  } catch (const std::exception& e) {
    ZO_ERROR(kLoadLogTarget, "rollback respawn panicked; server degraded until a successful load model_id={} error={}",
             id, e.what());
    return "; rollback respawn of previous model " + id +
           " panicked \xe2\x80\x94 server is degraded until a successful load";
  }
  if (!rebuilt.ok()) {
    ZO_ERROR(kLoadLogTarget, "rollback respawn failed; server degraded until a successful load model_id={} error={}",
             id, rebuilt.error());
    return "; rollback respawn of previous model " + id +
           " also failed \xe2\x80\x94 server is degraded until a successful load";
  }
  state::LiveState stopped = app.swap_live(std::move(rebuilt).value());
  if (auto retired = retire_and_release(std::move(stopped)); !retired.ok()) {
    ZO_WARN(kLoadLogTarget, "retiring dead previous LiveState after rollback model_id={} error={}", id,
            retired.error());
  }
  ZO_INFO(kLoadLogTarget, "restored previous model after failed memory-constrained load model_id={}", id);
  return "; previous model " + id + " was restored";
}

http::Response load_model(const state::AppState& shared, http::Request& req, LiveStateBuilder builder) {
  state::AppState app = shared;  // a copy of the shared handles
  // A body that is no LoadModelRequest is answered by the extractor itself, in its plain text
  // (415, 400, 413 or 422), not in the error envelope of the handler's own refusals.
  auto body = http::json_body<LoadModelRequest>(req);
  if (!body.ok()) return std::move(body).error();
  const LoadModelRequest& request = *body;
  // Checks that need no lock.
  LoadPlan plan;
  plan.model_id = std::string(base::trim_unicode_white_space(request.model_id));
  if (plan.model_id.empty()) return load_refusal(422, "invalid_request", "model_id must not be empty").to_http();
  // No file names a path holding a NUL; the file system would read it only up to that byte
  // ("pack\u0000/etc" would name "pack"), so such a path cannot be resolved.
  const bool has_nul = request.model_path.find('\0') != std::string::npos;
  std::error_code ec;
  if (!has_nul) plan.model_dir = fs::canonical(request.model_path, ec);
  if (has_nul || ec) {
    return load_refusal(422, "invalid_request",
                        "model_path does not exist or cannot be resolved: " + request.model_path)
        .to_http();
  }
  if (!fs::is_directory(plan.model_dir, ec)) {
    return load_refusal(422, "invalid_request", "model_path must be a directory: " + plan.model_dir.string()).to_http();
  }
  plan.add = request.load_mode == LoadModelMode::Add;
  plan.memory_constrained = request.load_policy == LoadModelPolicy::MemoryConstrained;
  if (plan.add && plan.memory_constrained) {
    return load_refusal(422, "invalid_request",
                        "load_mode=add retains existing models and is incompatible with load_policy=memory_constrained")
        .to_http();
  }
  if (!plan.add && request.make_default == false) {
    return load_refusal(422, "invalid_request",
                        "load_mode=replace swaps the default model in place and cannot honor make_default=false; use "
                        "load_mode=add to load a non-default model")
        .to_http();
  }
  plan.make_default = request.make_default.value_or(true);
  // The lifecycle lock, held until the load ends.
  std::optional<LifecycleLock> lock = LifecycleLock::try_acquire(app);
  if (!lock) return load_refusal(409, "model_loading", "a model load is already in progress").to_http();
  auto run = [&]() -> base::Result<std::uint32_t, Reply> {
    // 6-7.
    if (!plan.add) ZO_RETURN_IF_ERROR(ensure_no_active_stepwise(app.snapshot()));
    plan.current_default = app.snapshot();
    if (plan.current_default.session_config &&
        plan.current_default.session_config->selected_backend != sdk::SelectedBackend::Mlx) {
      return base::err(
          load_refusal(422, "unsupported_backend", "model load is only supported on the MLX-native backend"));
    }
    // The multi-model scope.
    std::vector<std::string> ids = app.model_ids();
    std::vector<state::LiveState> models = app.snapshots();
    const std::string& default_id = *plan.current_default.model_id;
    const bool loaded = std::find(ids.begin(), ids.end(), plan.model_id) != ids.end();
    if (plan.add) {
      if (loaded) {
        return base::err(
            load_refusal(409, "model_already_loaded",
                         "model " + plan.model_id + " is already loaded; use load_mode=replace to replace it"));
      }
      ZO_RETURN_IF_ERROR(validate_multi_model_target(plan.model_id, plan.model_dir));
      ZO_RETURN_IF_ERROR(validate_retained_multi_model_ids(ids));
      ZO_RETURN_IF_ERROR(validate_retained_multi_model_artifacts(models));
    } else {
      if (plan.model_id != default_id && loaded) {
        return base::err(
            load_refusal(409, "model_already_loaded",
                         "model " + plan.model_id +
                             " is already loaded; unload it before replacing the default model with the same "
                             "id"));
      }
      if (ids.size() >= 2) {
        std::erase(ids, default_id);
        std::erase_if(models, [&](const state::LiveState& l) { return *l.model_id == default_id; });
        ZO_RETURN_IF_ERROR(validate_multi_model_target(plan.model_id, plan.model_dir));
        ZO_RETURN_IF_ERROR(validate_retained_multi_model_ids(ids));
        ZO_RETURN_IF_ERROR(validate_retained_multi_model_artifacts(models));
      }
    }
    // Memory.
    ZO_RETURN_IF_ERROR(memory_preflight(app, plan.model_dir, plan.memory_constrained));
    // Flags.
    const std::size_t n = app.model_ids().size();
    plan.multi_model = plan.add ? n >= 1 : n >= 2;
    plan.isolation = plan.multi_model && multi_model_prefill_isolation_enabled();
    if (!plan.add) ZO_RETURN_IF_ERROR(ensure_no_active_stepwise(plan.current_default));
    // The load task.
    if (plan.add) {
      if (auto republished = try_republish(app, plan)) return std::move(*republished);
    }
    return build_and_publish(app, plan, builder ? builder : production_builder(app));
  };
  // The load runs here, on the handler's own thread: the HTTP server never abandons a handler
  // whose client has disconnected, so a load always runs to its end and releases the lock
  // itself, as a task the handler only awaited would; its result is then written to nobody.
  base::Result<std::uint32_t, Reply> result = base::err(Reply{});
  try {
    result = run();
  } catch (const std::exception& e) {
    result = base::err(load_refusal(500, "server_error", std::string("load task panicked: ") + e.what()));
  }
  lock.reset();
  if (!result.ok()) return result.error().to_http();
  LoadModelResponse reply{plan.model_id,       "loaded",          *result,
                          request.load_policy, request.load_mode, *app.snapshot().model_id};
  return http::Response::json(200, base::json::write(base::json::to_value(reply)));
}

}  // namespace zo::server::lifecycle
