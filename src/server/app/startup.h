// The start-up of zo-engine-server, from the command line to a serving HTTP listener, and its
// stop on SIGINT/SIGTERM.
//
// Order: logging (ZO_ENGINE_SERVER_LOG, then RUST_LOG), options (exit 2 on a parse error),
// --list-presets, model id, delegated timeouts, refusal of options whose feature is not built
// yet, model directory (option, VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR or the hub cache), model
// validation (manifest and tokenizer), tuning and limits, the model's generation worker (with
// its warm-up), server state, routers, bind, the listening line on standard error, serving
// until a signal, then a graceful stop in which requests in progress finish and the
// generation workers drain and stop. Start-up failures print "Error: ..." and give exit status 1.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sdk/session_config.h"
#include "server/config/args.h"
#include "server/config/env_config.h"
#include "server/generation/service.h"
#include "server/state/app_state.h"

namespace zo::http {
class Server;
}
namespace zo::server::grpc {
class GrpcServer;
}

namespace zo::server::app {

// What start-up decided before building anything: the model, its id and directory, the
// displayed support tier.
struct StartupPlan {
  std::string bind_address;  // "--host:--port" as given
  std::string model_id;
  sdk::SupportTier display_tier = sdk::SupportTier::MlxPreview;
  bool native = true;
  std::uint32_t max_batch_tokens = 2048;
  // None only for a delegated backend started without local model files.
  std::optional<std::filesystem::path> model_dir;
};

// Steps 4 to 7 of start-up on parsed options: model id, checks, model directory. A native model
// is served from a local model directory; a delegated backend may run without one (its options
// are then checked here, and incomplete ones are refused with their own configuration error).
base::Result<StartupPlan> plan_startup(const config::ServerArgs& args);

// The engine session configuration of the start-up model (EngineSessionConfig::from_preview_request
// of the backend request and the session options). Start-up validates it (the host gate and the
// backend contract) after logging the host-detection warnings.
base::Result<sdk::EngineSessionConfig> build_session_config(const config::ServerArgs& args, const StartupPlan& plan);

// The start-up model as served: a live state whose generation service runs.
struct StartupModel {
  state::LiveState live;
};

// Starts the model's generation worker (the production warm-up included). Other start
// failures are returned with their own texts. `factory`, when set, builds the worker's session
// instead of the configuration (tests).
base::Result<StartupModel> build_startup_model(const StartupPlan& plan, std::shared_ptr<const state::LoadedModel> model,
                                               const sdk::EngineSessionConfig& config,
                                               const config::ServerEnvConfig& env,
                                               generation::SessionFactory factory = nullptr);

// Stops every registered model's generation worker after the listener stopped: each worker
// finishes the commands already queued, then ends. Failures are logged.
void stop_generation_services(const state::AppState& app);

// The stop after a signal: the HTTP listener (and the gRPC one, when given) stop accepting and
// let open requests finish for up to `grace`; requests still running then are ended by stopping
// the generation workers, so that each stream ends with its protocol's error (an "error" event,
// an error line) before the remaining connections are closed.
void stop_serving(http::Server& server, grpc::GrpcServer* grpc_server, const state::AppState& app,
                  std::chrono::milliseconds grace);

// The limits record from the resolved settings; an unconfigured body limit fits the served
// model's context length (in tokens), unless the model takes media (`media_inputs`: processed
// images, audio or video, or audio files for a speech model), whose payloads keep the full
// default limit.
state::ServerLimits resolve_limits(const config::ServerArgs& args, std::uint64_t context_length, bool media_inputs);

// The --grpc-bind-address text read as a literal socket address, without name resolution: a
// dotted IPv4 address or a bracketed IPv6 address (with an optional numeric scope id), ":" and
// a decimal port. Anything else gives "invalid --grpc-bind-address TEXT: invalid socket address
// syntax", the start-up failure.
base::Status check_grpc_bind_address(std::string_view text);

// Waits until the process receives SIGINT (Ctrl-C) or SIGTERM. `on_ready` runs once both
// listeners are installed (start-up prints its listening lines and starts the gRPC listener
// there); a listener that cannot be installed counts as fired, so the wait ends at once and
// serving stops. The HTTP and gRPC listeners both stop on the one signal it waits for.
void shutdown_signal(const std::function<void()>& on_ready);

// The whole program; returns the process exit status.
int run_server_main(int argc, const char* const* argv);

}  // namespace zo::server::app
