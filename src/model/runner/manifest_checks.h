// The runner's admission checks and its terminal tokens.
//
// check_runner_manifest decides, before anything is allocated, whether the MLX runner can
// execute a validated manifest: family admission, the latent-attention / mixture-of-experts,
// DeepSeek V4, linear-attention, the family module's own layer (LayerHooks::check_manifest),
// interleaved-attention and diffusion structure checks, then the refusal of structures whose
// execution machinery this engine does not have yet. The first failure is returned as an
// UnsupportedFeature message.
//
// collect_terminal_tokens gathers the ids that end a generation from config.json,
// tokenizer_config.json, tokenizer.json and the built-in terminal strings. It never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"
#include "core/manifest/tensor_role.h"

namespace zo::model {

// Every admission and structure check in order; the error is the refusal message (the session
// shows it after "MLX model feature is not supported: ").
base::Result<void, std::string> check_runner_manifest(const core::NativeModelManifest& manifest);

// The structure checks of the runner (family admission through the diffusion checks) without
// the refusals of unbuilt machinery.
base::Result<void, std::string> validate_runner_structure(const core::NativeModelManifest& manifest);

// Refuses structures that need machinery not built yet: "the <family> layer graph" for families
// whose registry route has no layer graph.
base::Result<void, std::string> refuse_unbuilt_features(const core::NativeModelManifest& manifest);

// require_manifest_role, the per-layer role check the families' own structure checks share, is
// declared with the family modules (hooks/family_hooks.h) and defined beneath the family modules
// that call it (families/manifest_role.cpp).

// The file parsed as JSON; nullopt when missing, unreadable or not JSON.
std::optional<base::json::Value> read_json_file(const std::filesystem::path& path);
// Non-negative integers below 2^32, walking arrays and objects' "id" members.
void collect_token_ids(const base::json::Value* value, std::set<std::uint32_t>& ids);
// Strings, walking arrays and objects' "content" members.
void collect_token_strings(const base::json::Value* value, std::set<std::string>& strings);

// The terminal token ids of the model in `dir`, ascending, each below `vocab_size`; `traits` are
// those of the model's family.
std::vector<std::uint32_t> collect_terminal_tokens(const std::filesystem::path& dir, std::uint64_t vocab_size,
                                                   const core::FamilyTraits& traits);

}  // namespace zo::model
