#include "server/app/startup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "http/server.h"
#include "sdk/host.h"
#include "server/app/identity.h"
#include "server/config/artifacts.h"
#include "server/config/env_config.h"
#include "server/grpc/grpc_server.h"
#include "server/lan/advertise.h"
#include "server/lifecycle/idle_evictor.h"
#include "server/meta/capabilities.h"
#include "server/ollama/keep_alive.h"
#include "server/openai_routes/handlers.h"
#include "server/routes/router.h"
#include "server/state/errors.h"
#include "server/state/live_build.h"
#include "server/templates/family_facts.h"

namespace zo::server::app {
namespace {

constexpr const char* kLogTarget = "zo_engine_server";
// Requests in progress at a stop get this long to finish their responses.
constexpr std::chrono::seconds kShutdownGrace{60};

bool lan_advertise_requested(const config::ServerArgs& args) {
  if (args.advertise_lan) return true;
  std::optional<std::string> v = base::env_var("ZO_ENGINE_ADVERTISE_LAN");
  return v && base::parse_yes_flag(*v);
}

// Starts the LAN advertiser for `ip` on the bound port and installs it in the server state
// (lan_advertise_address has passed its guards).
base::Result<std::shared_ptr<lan::LanAdvertiser>> start_lan_advertisement(const config::ServerArgs& args,
                                                                          state::AppState& app, in_addr ip,
                                                                          std::uint16_t port,
                                                                          const std::string& instance_id,
                                                                          bool logging) {
  const bool keyed = app.api_key().has_value();
  if (!keyed) {
    ZO_WARN(kLogTarget,
            "LAN advertise is enabled without --api-key / ZO_ENGINE_API_KEY (--allow-open-lan); peers will see "
            "auth=open");
  }
  lan::LanAdvertiseConfig config;
  config.instance_name = args.resolved_lan_instance_name();
  config.version = std::string(config::kServerVersion);
  config.model_id = app.default_model_id();
  config.instance_id = instance_id;
  config.cluster = args.resolved_lan_cluster();
  config.advertise_ip = ip;
  config.port = port;
  config.auth_required = keyed;
  ZO_TRY(std::shared_ptr<lan::LanAdvertiser> advertiser, lan::LanAdvertiser::start(std::move(config)));
  app.set_model_advertisement(advertiser);
  if (!logging) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ip, text, sizeof text);
    std::fprintf(stderr, "zo-engine-server LAN mDNS advertise on %s:%u (_zo-engine._tcp)\n", text,
                 static_cast<unsigned>(port));
    std::fflush(stderr);
  }
  return advertiser;
}

// Whether the LAN advertisement may start, and on which address: none when it is not asked
// for. Decided once the HTTP listener is bound, as the last step before serving.
base::Result<std::optional<in_addr>> lan_advertise_address(const config::ServerArgs& args) {
  if (!lan_advertise_requested(args)) return std::optional<in_addr>();
  if (is_loopback_bind_host(args.host)) {
    return base::err(std::string("--advertise-lan requires a non-loopback --host (use 0.0.0.0 or a LAN IP)"));
  }
  if (!args.resolved_api_key() && !args.resolved_allow_open_lan()) {
    return base::err(std::string(
        "--advertise-lan without --api-key / ZO_ENGINE_API_KEY broadcasts auth=open on the LAN; set an API key, "
        "or pass --allow-open-lan / ZO_ENGINE_ALLOW_OPEN_LAN=1 to opt in explicitly"));
  }
  ZO_TRY(in_addr ip, lan::pick_advertise_ipv4(args.resolved_lan_advertise_host(), args.host));
  return std::optional<in_addr>(ip);
}

// Digits only, at least one, within `max` (leading zeros allowed, no sign).
bool decimal_at_most(std::string_view text, std::uint64_t max) {
  const std::optional<std::uint64_t> value = base::parse_uint(text);
  return value && !text.starts_with('+') && *value <= max;
}

}  // namespace

base::Status check_grpc_bind_address(std::string_view text) {
  auto literal = [&]() {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !decimal_at_most(text.substr(colon + 1), 65535)) return false;
    std::string_view host = text.substr(0, colon);
    unsigned char addr[16];
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      if (size_t percent = host.find('%'); percent != std::string_view::npos) {
        if (!decimal_at_most(host.substr(percent + 1), std::numeric_limits<std::uint32_t>::max())) return false;
        host = host.substr(0, percent);
      }
      return ::inet_pton(AF_INET6, std::string(host).c_str(), addr) == 1;
    }
    return ::inet_pton(AF_INET, std::string(host).c_str(), addr) == 1;
  };
  if (literal()) return {};
  return base::err("invalid --grpc-bind-address " + std::string(text) + ": invalid socket address syntax");
}

base::Result<StartupPlan> plan_startup(const config::ServerArgs& args) {
  StartupPlan plan;
  plan.bind_address = args.host + ":" + std::to_string(args.port);
  const config::ServerPresetSpec* preset = args.preset ? &config::preset_spec(*args.preset) : nullptr;
  ZO_TRY(plan.model_id, config::select_model_id(args, preset));
  plan.display_tier = preset ? preset->support_tier : args.support_tier;
  plan.native = preset != nullptr || args.mlx || args.support_tier == sdk::SupportTier::MlxCertified ||
                args.support_tier == sdk::SupportTier::MlxPreview;
  plan.max_batch_tokens = preset ? preset->max_batch_tokens : args.max_batch_tokens;
  if (args.delegated_http_connect_timeout_secs == 0 || args.delegated_http_read_timeout_secs == 0 ||
      args.delegated_http_write_timeout_secs == 0) {
    return base::err(std::string("delegated HTTP timeout values must be greater than zero"));
  }
  ZO_RETURN_IF_ERROR(config::check_supported(args));
  // Without a directory here the session configuration decides: it takes one given only through
  // VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR itself (and reports it as coming from the environment).
  ZO_TRY(std::optional<std::filesystem::path> dir, config::resolve_mlx_model_artifacts_dir(args, preset, plan.native));
  if (!dir && !plan.native) {
    // A delegated backend needs no local model files: the backend server holds the model, and
    // its own configuration errors are the ones to report.
    if (auto config = build_session_config(args, plan); !config.ok()) return base::err(config.error());
    return plan;
  }
  // A native model without a directory is refused when its engine session is built.
  plan.model_dir = dir;
  return plan;
}

sdk::PreviewBackendRequest delegated_backend_request(const config::ServerArgs& args) {
  sdk::PreviewBackendRequest backend;
  backend.llama_cli_path = args.llama_cli_path;
  backend.llama_model_path = args.llama_model_path;
  backend.llama_server_url = args.llama_server_url;
  backend.delegated_timeouts.connect = std::chrono::seconds(args.delegated_http_connect_timeout_secs);
  backend.delegated_timeouts.read = std::chrono::seconds(args.delegated_http_read_timeout_secs);
  backend.delegated_timeouts.write = std::chrono::seconds(args.delegated_http_write_timeout_secs);
  if (args.support_tier == sdk::SupportTier::LlamaCpp) {
    backend.support_tier = sdk::SupportTier::LlamaCpp;
    backend.route = sdk::PreviewBackendRoute::LlamaCppBypass;
  } else {
    // The mlx-lm tier: no explicit route, the tier decides.
    backend.mlx_lm_server_url = args.mlx_lm_server_url;
    backend.support_tier = sdk::SupportTier::MlxLmDelegated;
  }
  return backend;
}

base::Result<sdk::EngineSessionConfig> build_session_config(const config::ServerArgs& args, const StartupPlan& plan) {
  sdk::PreviewSessionConfigRequest request;
  request.backend = plan.native ? sdk::PreviewBackendRequest::shipping_mlx() : delegated_backend_request(args);
  request.prefill_chunk = args.prefill_chunk;
  request.max_batch_tokens = plan.max_batch_tokens;
  request.block_size_tokens = args.block_size_tokens;
  request.total_blocks = args.total_blocks;
  request.cache_group_id = args.cache_group_id;
  request.deterministic = args.deterministic;
  request.max_output_tokens = args.max_output_tokens;
  request.multi_prefill_fair = args.multi_prefill_fair;
  request.max_prefill_tokens_per_request_per_step = args.max_prefill_tokens_per_request_per_step;
  request.max_inflight_prefill_requests = args.max_inflight_prefill_requests;
  request.disable_ngram_acceleration = args.disable_ngram_acceleration;
  request.mlx_mtp_policy = static_cast<sdk::MlxMtpPolicy>(args.mlx_mtp_policy);
  if (args.disable_ngram_acceleration && args.mlx_mtp_policy == config::MlxMtpPolicy::Auto) {
    request.mlx_mtp_policy = sdk::MlxMtpPolicy::Disabled;
  }
  request.mlx_mtp_disable_ngram_stacking = args.mlx_mtp_disable_ngram_stacking || !args.mlx_mtp_enable_ngram_stacking;
  if (args.speculation_profile) {
    request.speculation_profile = std::string(config::to_text(*args.speculation_profile));
  }
  request.mlx_stream_experts = static_cast<sdk::MlxStreamExpertsMode>(args.stream_experts);
  request.mlx_model_artifacts_dir = plan.model_dir;
  const auto message_of = [](const auto& e) { return e.message(); };
  ZO_TRY_WITH(sdk::EngineSessionConfig config, sdk::EngineSessionConfig::from_preview_request(std::move(request)),
              message_of);
  return config;
}

void shutdown_signal(const std::function<void()>& on_ready) {
  try {
    http::wait_for_termination_signal(on_ready);
  } catch (const std::exception&) {
    // The signal listeners could not be installed: the wait counts as ended.
  }
}

void log_host_detection_warnings(sdk::SelectedBackend backend) {
  sdk::HostReport report = sdk::runtime_host_report();
  if (!report.detection_error) return;
  ZO_WARN(kLogTarget,
          "zo-engine host SoC detection failed; MLX backends will refuse to start in this "
          "environment. Run outside the sandbox or set ZO_ALLOW_UNSUPPORTED_HOST=1 only for "
          "bring-up. /health surfaces this under runtime.host.detection_error. detected_soc={} "
          "supported_mlx_runtime={} selected_backend={} reason={}",
          report.detected_soc.value_or("unknown Apple Silicon"), report.supported_mlx_runtime,
          backend == sdk::SelectedBackend::Mlx        ? "Mlx"
          : backend == sdk::SelectedBackend::LlamaCpp ? "LlamaCpp"
                                                      : "MlxLmDelegated",
          *report.detection_error);
}

base::Result<StartupModel> build_startup_model(const StartupPlan& plan, std::shared_ptr<const state::LoadedModel> model,
                                               const sdk::EngineSessionConfig& config,
                                               const config::ServerEnvConfig& env, generation::SessionFactory factory) {
  auto built = factory ? state::build_live_state_with_factory(plan.model_id, model, config, env, std::move(factory))
                       : state::build_live_state_inner(plan.model_id, model, config, env, false);
  if (!built.ok()) return base::err(built.error().message());
  return StartupModel{std::move(built).value()};
}

void stop_generation_services(const state::AppState& app) {
  // Unloads asked for by finished streams go first: they need the services still running.
  ollama::stop_keep_alive_unloads();
  for (state::LiveState& live : app.snapshots()) {
    std::string id = *live.model_id;
    auto stopped = state::AppState::retire(std::move(live));
    if (!stopped.ok()) {
      ZO_WARN(kLogTarget, "failed to stop a model's generation worker model_id={} error={}", id,
              stopped.error().message());
    }
  }
}

void stop_serving(http::Server& server, grpc::GrpcServer* grpc_server, const state::AppState& app,
                  std::chrono::milliseconds grace) {
  // Both listeners stop accepting at once and let their open calls finish. A generation still
  // running at the end of the grace is ended by its worker's stop, which every stream producer
  // turns into its own error ending; without that the connection would only be cut.
  std::thread grpc_stop;
  if (grpc_server) grpc_stop = std::thread([grpc_server, grace] { grpc_server->shutdown(grace); });
  server.shutdown(grace, [&app] { stop_generation_services(app); });
  if (grpc_stop.joinable()) grpc_stop.join();
}

state::ServerLimits resolve_limits(const config::ServerArgs& args, std::uint64_t context_length, bool media_inputs) {
  state::ServerLimits limits;
  limits.max_concurrent_requests = args.resolved_max_concurrent_requests();
  limits.max_concurrent_requests_per_model = args.resolved_max_concurrent_requests_per_model();
  limits.max_request_body_bytes = args.configured_max_request_body_bytes().value_or(
      media_inputs ? state::kDefaultMaxRequestBodyBytes : state::request_body_limit_for_context(context_length));
  limits.request_timeout = args.resolved_request_timeout();
  limits.grpc_request_timeout = args.resolved_grpc_request_timeout();
  limits.rate_limit = args.resolved_rate_limit();
  auto [idle, max_duration] = args.resolved_stream_deadlines();
  limits.stream_idle_timeout = idle;
  limits.stream_max_duration = max_duration;
  limits.generate_max_duration = args.resolved_generate_max_duration();
  limits.max_stepwise_requests = args.resolved_max_stepwise_requests();
  limits.stepwise_idle_timeout = args.resolved_stepwise_idle_timeout();
  return limits;
}

int run_server_main(int argc, const char* const* argv) {
  // Logging: off unless a filter variable holds a filter that parses.
  const bool logging = base::init_logging({"ZO_ENGINE_SERVER_LOG", base::kLogFilterVariable}, std::nullopt,
                                          {.stream = stdout, .color = base::LogColor::kNever, .show_target = false});
  // Options.
  auto parsed = config::parse_server_args(argc, argv);
  if (!parsed.ok()) {
    std::fputs(parsed.error().text.c_str(), parsed.error().exit_code == 0 ? stdout : stderr);
    return parsed.error().exit_code;
  }
  const config::ServerArgs& args = parsed.value();
  // Preset listing.
  if (args.list_presets) {
    std::printf("%s\n", config::preset_listing().c_str());
    return 0;
  }
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    return 1;
  };
  // Model id, checks, model directory.
  auto plan = plan_startup(args);
  if (!plan.ok()) return fail(plan.error());
  // Engine session configuration, host warnings.
  auto session_config = build_session_config(args, *plan);
  if (!session_config.ok()) return fail(session_config.error());
  if (logging) log_host_detection_warnings(session_config->selected_backend);
  // The host gate and the backend contract, which the session build of the start-up model
  // checks first, with the same error text: checked here, after the warnings, so that a host
  // that cannot run the model is refused before its model pack is read.
  if (auto valid = session_config->validate(); !valid.ok()) return fail(valid.error().message());
  // A served model is resolved once, at start, into the one value every route reads
  // (ARCHITECTURE.md: family, traits, template, tokenizer): its manifest and tokenizer are read
  // here, and a pack whose manifest or tokenizer cannot be read ends start-up with that text,
  // rather than being served by routes that could not render or decode for it. A delegated
  // backend started without one is served without a local manifest and tokenizer.
  std::shared_ptr<const state::LoadedModel> model;
  const bool delegated = session_config->selected_backend != sdk::SelectedBackend::Mlx;
  if (session_config->mlx_model_artifacts_dir && !session_config->mlx_model_artifacts_dir->empty()) {
    auto loaded = state::LoadedModel::load(*session_config->mlx_model_artifacts_dir);
    if (!loaded.ok()) return fail(loaded.error());
    // A delegated backend renders its own prompts; the engine renders a native model's.
    if (!delegated) {
      if (base::Status own = state::check_checkpoint_chat_template(plan->model_id, *loaded); !own.ok()) {
        return fail(own.error());
      }
    }
    model = std::make_shared<const state::LoadedModel>(std::move(loaded).value());
  }
  // Tuning, limits, key, identity.
  config::ServerEnvConfig env = config::ServerEnvConfig::from_env();
  const std::uint64_t context_length = std::min<std::uint64_t>(
      std::uint64_t{session_config->kv_config.block_size_tokens} * session_config->kv_config.total_blocks,
      std::numeric_limits<std::uint32_t>::max());
  // Media payloads (inline images, audio and video of chat requests, audio files uploaded to a
  // speech model) are far larger than any prompt text: such a model keeps the full default limit.
  const meta::ProcessedMultimodalSupport media =
      meta::native_processed_multimodal_support_live(delegated, &*session_config);
  const std::optional<std::string> family = meta::model_family_from_artifacts(delegated, &*session_config);
  const bool speech = !delegated && family && resolve_family_facts(*family, std::nullopt).speech_model;
  state::ServerLimits limits =
      resolve_limits(args, context_length, media.image || media.audio || media.video || speech);
  std::optional<std::string> api_key = args.resolved_api_key();
  std::string instance_id = new_instance_id();
  std::optional<std::string> cluster = args.resolved_lan_cluster();
  // The model's generation worker and the server state around it.
  auto startup = build_startup_model(*plan, std::move(model), *session_config, env);
  if (!startup.ok()) return fail(startup.error());
  state::LiveState live = std::move(startup->live);
  state::AppState app = state::AppState::build(std::move(live), env)
                            .with_api_key(std::move(api_key))
                            .with_limits(std::move(limits))
                            .with_discovery({instance_id, std::string(config::kServerVersion), std::move(cluster)});
  // Idle eviction of non-default models.
  std::unique_ptr<lifecycle::IdleEvictor> evictor;
  if (auto idle = args.resolved_model_idle_timeout()) evictor = lifecycle::spawn_model_idle_evictor(app, *idle);
  // Routers; the warm-up router (no rate limit) carries the in-process warm-up requests.
  std::optional<std::string> loopback_host;
  if (is_loopback_bind_host(args.host)) loopback_host = args.host;
  std::shared_ptr<const http::Router> serving = routes::build_router_with_rate_limit(app, true, loopback_host);
  std::shared_ptr<const http::Router> warmup = routes::build_router_with_rate_limit(app, false);
  // Three streamed completions through the whole route stack before the listener opens.
  openai_routes::warm_http_completions_path(app, *warmup, plan->model_id);
  // Bind.
  http::ServerOptions options;
  options.host = args.host;
  options.port = args.port;
  // A handler thread is held for the whole of a non-streaming generation (and of a model load),
  // so the pool must outnumber the generations that run at once: with too few, every other
  // request (health checks, streams, an unload) waits for a generation to end. Threads start on
  // demand.
  options.handler_threads = 512;
  // The health check reads a snapshot and never blocks: answered on the I/O threads, it stays
  // answerable when every handler thread is taken.
  options.inline_paths = {"/health", "/healthz"};
  options.thread_name = "zo-http";
  // With a gRPC listener beside it, the two share the descriptors left for connections half and
  // half: neither can run the process out of descriptors the other's clients need.
  constexpr double kListenerShare = 0.5;
  if (args.grpc_bind_address) options.descriptor_share = kListenerShare;
  options.error_response = [](int status, std::string_view reason) {
    return state::http_error_response(status, std::string(reason)).to_http();
  };
  // Bound now, serving only once the LAN advertisement, the listening lines and the gRPC
  // listener are in place: a client that connects meanwhile waits in the backlog, and a start-up
  // step that fails after the bind ends the process without a request having been answered.
  options.serve_at_start = false;
  auto server = http::Server::start(options, serving);
  if (!server.ok()) return fail(server.error());
  // LAN advertisement, when asked for and allowed.
  std::shared_ptr<lan::LanAdvertiser> advertiser;
  auto lan_ip = lan_advertise_address(args);
  if (!lan_ip.ok()) {
    (*server)->shutdown(kShutdownGrace);
    stop_generation_services(app);
    return fail(lan_ip.error());
  }
  if (*lan_ip) {
    auto started = start_lan_advertisement(args, app, **lan_ip, (*server)->port(), instance_id, logging);
    if (!started.ok()) {
      (*server)->shutdown(kShutdownGrace);
      stop_generation_services(app);
      return fail(started.error());
    }
    advertiser = std::move(started).value();
  }
  // The listening line once the stop signals are caught; then the gRPC listener beside HTTP,
  // under the same stop signal; then both serve until one arrives. A gRPC listener that cannot
  // start ends the wait at once and start-up with its error, the HTTP listener never having
  // served.
  std::unique_ptr<grpc::GrpcServer> grpc_server;
  std::optional<std::string> grpc_error;
  shutdown_signal([&] {
    std::fprintf(stderr, "zo-engine-server preview listening on http://%s model_id=%s support_tier=%s\n",
                 plan->bind_address.c_str(), plan->model_id.c_str(),
                 std::string(sdk::debug_name(plan->display_tier)).c_str());
    std::fflush(stderr);
    if (logging) {
      ZO_INFO(kLogTarget,
              "zo-engine-server preview listening bind_address={} grpc_bind_address={} "
              "model_id={} support_tier={}",
              plan->bind_address, base::debug_optional(args.grpc_bind_address), plan->model_id,
              sdk::debug_name(plan->display_tier));
    }
    if (!args.grpc_bind_address) {
      (*server)->serve();
      return;
    }
    // Start-up takes a literal socket address (IP and port, no name resolution) for the gRPC
    // listener and refuses anything else with "invalid --grpc-bind-address ..."; the listener
    // then binds exactly what was given.
    base::Status literal = check_grpc_bind_address(*args.grpc_bind_address);
    grpc::GrpcTransportOptions transport;
    transport.gate.descriptor_share = kListenerShare;
    // The listening line comes once the listener is bound, before the gRPC server is built.
    transport.bound = [&] {
      std::fprintf(stderr, "zo-engine-server gRPC listening on %s\n", args.grpc_bind_address->c_str());
      std::fflush(stderr);
    };
    auto started = literal.ok() ? grpc::GrpcServer::start(*args.grpc_bind_address, app, transport)
                                : base::Result<std::unique_ptr<grpc::GrpcServer>>(base::err(literal.error()));
    if (!started.ok()) {
      grpc_error = started.error();
      std::raise(SIGTERM);  // caught by the wait, which then returns
      return;
    }
    grpc_server = std::move(started).value();
    (*server)->serve();
  });
  if (grpc_error) {
    (*server)->shutdown(kShutdownGrace);
    (void)app.take_model_advertisement();
    advertiser.reset();
    evictor.reset();
    stop_generation_services(app);
    return fail(*grpc_error);
  }
  stop_serving(**server, grpc_server.get(), app, kShutdownGrace);
  // The last references to the advertiser go: the announcement is withdrawn.
  (void)app.take_model_advertisement();
  advertiser.reset();
  evictor.reset();
  stop_generation_services(app);
  // Work abandoned by the request timeout may still run on the blocking pool and reach into
  // the routers; they stay alive until the process ends.
  static auto* const kept_alive =
      new std::pair<std::shared_ptr<const http::Router>, std::shared_ptr<const http::Router>>(serving, warmup);
  (void)kept_alive;
  return 0;
}

}  // namespace zo::server::app
