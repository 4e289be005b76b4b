#include "server/state/live_model.h"

#include <chrono>

#include "sdk/native_session.h"

namespace zo::server::state {

base::Result<LoadedModel> LoadedModel::load(const std::filesystem::path& dir) {
  // A plain hub checkpoint gets its manifest here, before anything is served.
  auto artifacts = sdk::load_native_artifacts(dir);
  if (!artifacts.ok()) return base::err(artifacts.error().message());
  auto tok = tokenizer::EngineTokenizer::from_model_dir_cached(dir.string());
  if (!tok.ok()) return base::err(tok.error().to_string());
  return LoadedModel{dir, std::move(artifacts).value(), std::move(tok).value()};
}

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

LiveState make_live_state(std::string model_id, std::shared_ptr<const LoadedModel> model,
                          std::shared_ptr<generation::NativeGenerationService> service,
                          std::optional<sdk::RuntimeReport> runtime_report,
                          std::shared_ptr<const sdk::EngineSessionConfig> session_config) {
  LiveState live;
  live.model_id = std::make_shared<const std::string>(std::move(model_id));
  live.admission = AdmissionController::create(std::nullopt);
  live.model = std::move(model);
  live.session_config = std::move(session_config);
  live.runtime_report = std::move(runtime_report);
  live.service = std::move(service);
  live.created_unix_secs = unix_now_secs();
  live.last_used_unix_secs = std::make_shared<std::atomic<std::uint64_t>>(live.created_unix_secs);
  return live;
}

}  // namespace zo::server::state
