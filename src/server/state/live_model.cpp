/*
 * Assembles what the server needs to serve one model. LoadedModel::load reads the artifacts and
 * tokenizer of a directory, and make_live_state joins them with a generation service, a new
 * admission controller and the time stamps. It leaves `stateless`, `looks` and `generation` at
 * their defaults, and while `stateless` is null, stateless_context_of builds a new context on each
 * call.
 */
#include "server/state/live_model.h"

#include <chrono>

#include "sdk/native_session.h"
#include "server/config/env_config.h"

namespace zo::server::state {

base::Result<LoadedModel> LoadedModel::load(const std::filesystem::path& dir) {
  // A plain hub checkpoint gets its manifest here, before anything is served.
  ZO_TRY_WITH(core::NativeModelArtifacts artifacts, sdk::load_native_artifacts(dir),
              [](const auto& e) { return e.message(); });
  // Comes second, so a directory whose manifest fails returns before its tokenizer is touched.
  ZO_TRY_WITH(auto tok, tokenizer::EngineTokenizer::from_model_dir_cached(dir.string()),
              [](const auto& e) { return e.to_string(); });
  return LoadedModel{dir, std::move(artifacts), std::move(tok)};
}

std::shared_ptr<const sdk::StatelessGenerateContext> stateless_context_of(const LiveState& live) {
  if (live.stateless) return live.stateless;
  auto own = std::make_shared<sdk::StatelessGenerateContext>();
  if (live.session_config) own->config = *live.session_config;
  own->runtime = live.runtime_report;
  return own;
}

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // unsigned time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

generation::MicroBatchSettings embed_microbatch_settings(const config::ServerEnvConfig& env) {
  // The values go by position, so their order must stay the one MicroBatchSettings takes them in.
  return {env.embed_microbatch_window, env.embed_microbatch_max_batch, env.embed_microbatch_queue_capacity};
}

LiveState make_live_state(std::string model_id, std::shared_ptr<const LoadedModel> model,
                          std::shared_ptr<generation::NativeGenerationService> service,
                          std::optional<sdk::RuntimeReport> runtime_report,
                          std::shared_ptr<const sdk::EngineSessionConfig> session_config,
                          std::optional<generation::MicroBatchSettings> embed_settings) {
  LiveState live;
  live.model_id = std::make_shared<const std::string>(std::move(model_id));
  live.admission = AdmissionController::create(std::nullopt);
  live.model = std::move(model);
  live.session_config = std::move(session_config);
  live.runtime_report = std::move(runtime_report);
  live.service = std::move(service);
  live.served_cell = std::make_shared<ServedModelCell>();
  // Tests the member, since the parameter `service` was moved from above and is null by now. The
  // environment is read only for a state that has a service and was given no settings.
  if (live.service) {
    if (!embed_settings) embed_settings = embed_microbatch_settings(config::ServerEnvConfig::from_env());
    live.embeddings = generation::EmbeddingMicroBatcher::start(live.service, *embed_settings);
  }
  live.created_unix_secs = unix_now_secs();
  live.last_used_unix_secs = std::make_shared<std::atomic<std::uint64_t>>(live.created_unix_secs);
  return live;
}

}  // namespace zo::server::state
