// What OpenAI request handling reads of a live model, and the model selection over the server's
// registry of live models.
//
// `LiveModel` is a plain snapshot filled by the server state (which owns the real sessions): it
// is owned by the caller and stays valid after the model is unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/templates/chat_template.h"
#include "server/templates/checkpoint_template.h"
#include "server/templates/family_facts.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai {

struct LiveModel {
  std::string id{};
  bool delegated = false;                      // served by a delegated (non-native) backend
  std::optional<std::string> artifacts_dir{};  // mlx_model_artifacts_dir
  uint32_t block_size_tokens = 0;
  uint32_t total_blocks = 0;
  bool supports_reasoning = false;  // advertised reasoning capability
  bool native_video = false;        // native processed-multimodal video capability
  // The facts of the served model, resolved when it was loaded (from the manifest's family and
  // the family the session reported); a view made by hand sets what it needs of them.
  FamilyFacts family_facts{};
  ChatRenderFacts render_facts{};
  // The checkpoint's own chat template when it replaces the family's format (checkpoint_template.h).
  std::shared_ptr<const CheckpointChatTemplate> checkpoint_template{};
  // Why that template cannot be used (ServedModel::checkpoint_template_error): chat is refused.
  std::optional<std::string> checkpoint_template_error{};
  // Resolved by the server state for the request; a view made without it loads the tokenizer of
  // artifacts_dir itself.
  std::optional<base::Result<tokenizer::EngineTokenizer, tokenizer::EngineTokenizerError>> tokenizer{};

  // block_size_tokens x total_blocks, saturated to the largest u32.
  uint32_t context_length() const;
};

// The server's registry of live models, as selection sees it. Implementations take their read
// lock per call. Thread-safe.
class LiveModelRegistry {
 public:
  virtual ~LiveModelRegistry() = default;
  // The live model with exactly this id, or the default model when no id is given.
  virtual std::optional<LiveModel> snapshot_for_model(std::optional<std::string_view> model_id) const = 0;
  // Ids of all live models, ascending byte order.
  virtual std::vector<std::string> model_ids() const = 0;
};

// The named (or default) live model; else 400 "model_not_found" "requested model_id {} is not
// loaded; loaded models: {}".
base::Result<LiveModel, ApiError> select_model(const LiveModelRegistry& registry,
                                               const std::optional<std::string>& model_id);
// select_model, then refuses speech-to-text (Whisper) models on text endpoints (400
// "invalid_request").
base::Result<LiveModel, ApiError> select_openai_model(const LiveModelRegistry& registry,
                                                      const std::optional<std::string>& model_id);

}  // namespace zo::server::openai
