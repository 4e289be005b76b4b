#include "server/openai/live_model.h"

#include <limits>

#include "base/text.h"

namespace zo::server::openai {

uint32_t LiveModel::context_length() const {
  uint64_t n = static_cast<uint64_t>(block_size_tokens) * total_blocks;
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

base::Result<LiveModel, ApiError> select_model(const LiveModelRegistry& registry,
                                               const std::optional<std::string>& model_id) {
  std::optional<std::string_view> id;
  if (model_id) id = *model_id;
  if (auto live = registry.snapshot_for_model(id)) return std::move(*live);
  std::string loaded;
  for (const std::string& m : registry.model_ids()) {
    if (!loaded.empty()) loaded += ", ";
    loaded += m;
  }
  return base::err(
      api_error(400, "model_not_found",
                "requested model_id " + model_id.value_or("") + " is not loaded; loaded models: " + loaded));
}

base::Result<LiveModel, ApiError> select_openai_model(const LiveModelRegistry& registry,
                                                      const std::optional<std::string>& model_id) {
  ZO_TRY(LiveModel live, select_model(registry, model_id));
  // The model's manifest family is read once, when the model is loaded, into its family facts
  // (the design resolves family facts at load, not per request); speech_model is set for the
  // registry's "whisper" row only, and stays false when no family could be determined (a
  // delegated backend, no artefacts directory, an unreadable manifest), so such a model passes.
  if (live.family_facts.speech_model) {
    return base::err(
        invalid_request("Whisper is a speech-to-text model; use /v1/audio/transcriptions or /v1/audio/translations"));
  }
  return live;
}

}  // namespace zo::server::openai
