// What one loaded model can do: its model family, native reasoning, native tool calling and
// which processed media inputs it accepts. Every surface of the server asks these probes, so
// they all report and enforce the same capabilities.
//
// The probes on a live state read its resolved model (state/served_model.h): a snapshot reader
// looked at the manifest once for the request, and nothing here touches a file. The two probes
// on a session configuration read the manifest themselves: the family lookup is cached per
// manifest path and read again when the file's length or modification time changes; the media
// probe reads the manifest on every call. They never fail: a missing directory, an unreadable
// or malformed manifest or an unexpected shape yields an absent family or false. A delegated
// model (served by llama.cpp or mlx-lm) answers absent/false everywhere. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "sdk/session_config.h"
#include "server/state/live_model.h"
#include "server/templates/chat_template.h"

namespace zo::server::meta {

using state::ProcessedMultimodalSupport;

// True when the model is served by a delegated backend (not native MLX).
bool is_delegated(const state::LiveState& live);

// The chat template the model is served with (from its id and manifest family).
ChatPromptTemplate template_of(const state::LiveState& live);

// The top-level "model_family" string of the native model's manifest (cached per path).
std::optional<std::string> model_family_from_artifacts(bool delegated, const sdk::EngineSessionConfig* config);
std::optional<std::string> model_family_of(const state::LiveState& live);

// Whether some tensor entry of `tensors` (an array) has a string "name" starting with `prefix`.
bool has_tensor_name_prefix(const base::json::Array& tensors, std::string_view prefix);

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
