// Where the model pack is and under which id it is served: the model directory from an
// option, the environment or the model hub's local cache (snapshots/refs/blobs layout), and
// the model id from a preset, --model-id or the directory's marker files and config.json.
//
//   ZO_TRY(std::string id, select_model_id(args, preset));
//   ZO_TRY(std::optional<std::filesystem::path> dir,
//          resolve_mlx_model_artifacts_dir(args, preset, native));
//
// Every failure is a text for the start-up error; nothing here touches the network.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/config/args.h"
#include "server/config/presets.h"

namespace zo::server::config {

// ASCII upper case to lower, "--" to "-", then "_", "." and "/" to "-".
std::string normalize_model_label(std::string_view text);
// Whether the normalised path text contains the normalised text of one of `labels`.
bool path_matches_preset(const std::filesystem::path& path, const std::vector<std::string_view>& labels);
// The whole file read as UTF-8 text and parsed as JSON; "failed to read PATH: ..." (also for
// bytes that are not UTF-8) or "failed to parse PATH: ...".
base::Result<base::json::Value> load_json(const std::filesystem::path& path);

// The hub cache roots, in scan order with later duplicates dropped: --hf-cache-root alone,
// else HF_HUB_CACHE, HF_HOME/hub, XDG_CACHE_HOME/huggingface/hub, HOME/.cache/huggingface/hub.
std::vector<std::filesystem::path> hf_cache_roots(const ServerArgs& args);

// The model directory: an explicit option, none (left to the environment), or a lookup of the
// preset in the hub cache with --resolve-model-artifacts hf-cache.
base::Result<std::optional<std::filesystem::path>> resolve_mlx_model_artifacts_dir(const ServerArgs& args,
                                                                                   const ServerPresetSpec* preset,
                                                                                   bool native);

// The id the model is served under (preset, --model-id, "qwen3", or inferred from the
// model directory: its marker files, config.json's model type and, where the type names no id,
// the repository of a hub snapshot folder).
base::Result<std::string> select_model_id(const ServerArgs& args, const ServerPresetSpec* preset);

// "OWNER/NAME" for a hub snapshot folder .../models--OWNER--NAME/snapshots/COMMIT (read from
// the path text alone); none for any other path.
std::optional<std::string> hub_snapshot_repo_id(const std::filesystem::path& dir);

std::string infer_qwen_model_id(std::string_view label, std::string_view model_type);
std::string infer_gemma4_model_id(std::string_view label);
std::string infer_gpt_oss_model_id(std::string_view label);
std::string infer_mistral_model_id(std::string_view label);
bool has_qwen38_label(std::string_view label);

}  // namespace zo::server::config
