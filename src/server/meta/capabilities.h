// What one loaded model can do, read from its model directory's model-manifest.json as a plain
// JSON document: its model family, native reasoning, native tool calling and which processed
// media inputs it accepts. Every surface of the server asks these probes, so they all report
// and enforce the same capabilities.
//
// The probes never fail: a missing directory, an unreadable or malformed manifest or an
// unexpected shape yields an absent family or false. A delegated model (served by llama.cpp or
// mlx-lm) answers absent/false everywhere. The family lookup is cached per manifest path and
// read again when the file's length or modification time changes; the media probe reads the
// manifest on every call. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "sdk/session_config.h"
#include "server/state/live_model.h"

namespace zo::server::meta {

struct ProcessedMultimodalSupport {
  bool image = false;
  bool audio = false;
  bool video = false;
  bool gemma4_unified = false;
};

// True when the model is served by a delegated backend (not native MLX).
bool is_delegated(const state::LiveState& live);

// The top-level "model_family" string of the native model's manifest (cached per path).
std::optional<std::string> model_family_from_artifacts(bool delegated, const sdk::EngineSessionConfig* config);
std::optional<std::string> model_family_of(const state::LiveState& live);

// Whether some tensor entry of `tensors` (an array) has a string "name" starting with `prefix`.
bool has_tensor_name_prefix(const base::json::Array& tensors, std::string_view prefix);

// Whether chat prompts of the model can be rendered: a native model whose chat template is only
// recognised (Gemma 3, Mixtral) has its chat refused on every API. Delegated models render their
// own.
bool chat_template_renders(const state::LiveState& live);

// The two chat capability probes; `chat_capable` false (a speech model) answers false.
bool openai_reasoning_supported_live(const state::LiveState& live, bool chat_capable);
bool openai_tool_calling_supported_live(const state::LiveState& live, bool chat_capable);
// Reasoning support with chat capability taken from the family (not "whisper").
bool model_supports_reasoning(const state::LiveState& live);

// Reads the manifest afresh; ZO_MLX_GEMMA4_VIDEO is read on every call.
ProcessedMultimodalSupport native_processed_multimodal_support_live(bool delegated,
                                                                    const sdk::EngineSessionConfig* config);

// The media inputs a live model is served with: the probe above with the model's delegated
// flag and session configuration. Every media fact it reports has its decoder, request
// rendering and encoder in this build, so the model list and /api/show advertise it as is.
ProcessedMultimodalSupport served_multimodal_support(const state::LiveState& live);

}  // namespace zo::server::meta
