// The scope of models the server serves side by side: eleven model targets, how a label (a
// model id) and a model directory's manifest identity are recognised as one of them, and the
// checks a load runs whenever it will leave more than one model loaded.
//
//   if (auto t = multi_model_target_key("org/Qwen3.5-9B-MLX-4bit")) ...   // MultiModelTarget::Qwen35_9b
//   ZO_RETURN_IF_ERROR(validate_multi_model_target("qwen3.5-9b", dir));  // id and directory agree
//
// Refusals are finished 422 error replies. Pure apart from reading one manifest file and one
// environment variable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/state/errors.h"
#include "server/state/live_model.h"

namespace zo::server::lifecycle {

enum class MultiModelTarget : std::uint8_t {
  Qwen35_9b,
  Qwen36_35b,
  Qwen36_27b,
  Qwen3CoderNext,
  Gemma4_12b,
  Gemma4_26b,
  Gemma4_31b,
  EmbeddingGemma300m,
  Qwen3Embedding0_6b,
  Qwen3Embedding4b,
  Qwen3Embedding8b,
};

// The target's name in messages ("qwen3.5-9b", ...).
std::string_view target_name(MultiModelTarget target);

// The target a label selects: the text after the last "/" or "\", lower-cased, reduced to
// letters and digits joined by single "-", then matched against the target labels (a key
// equals a label or starts with it and "-"); failing that, without a leading "zo-".
std::optional<MultiModelTarget> multi_model_target_key(std::string_view label);
// The target whose label matches an already normalised key.
std::optional<MultiModelTarget> multi_model_target_for_label(std::string_view key);

// Succeeds when `model_id`'s target and the target that `dir`/model-manifest.json identifies
// are the same; else 422 "invalid_request" (unreadable or unparsable manifest) or
// "unsupported_model".
base::Result<void, state::ErrorReply> validate_multi_model_target(std::string_view model_id,
                                                                  const std::filesystem::path& dir);
// Every id has a target; else the refusal naming the first that has none.
base::Result<void, state::ErrorReply> validate_retained_multi_model_ids(const std::vector<std::string>& ids);
// Every model names a model directory that passes validate_multi_model_target with its id.
base::Result<void, state::ErrorReply> validate_retained_multi_model_artifacts(
    const std::vector<state::LiveState>& models);

// ZO_SERVER_MULTI_MODEL_PREFILL_ISOLATION, read on every call: "0", "false" or "off" (trimmed,
// any case) give false; unset, not Unicode or anything else gives true.
bool multi_model_prefill_isolation_enabled();

}  // namespace zo::server::lifecycle
