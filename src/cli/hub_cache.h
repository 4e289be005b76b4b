// A read-only view of the model hub's local cache and of helper-script output.
//
// Cache layout: <root>/models--<owner>--<name>/{refs/<ref>, snapshots/<commit>/...}; a ref file
// holds the commit id a branch or tag pointed at when it was downloaded. Nothing here writes,
// reaches the network or reports an error: whatever cannot be read counts as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zo::cli {

// $HF_HUB_CACHE, $HF_HOME/hub, $XDG_CACHE_HOME/huggingface/hub, $HOME/.cache/huggingface/hub,
// else the relative .cache/huggingface/hub ("~/" expanded in the first three; a variable set to
// the empty text still counts as set).
std::string default_hf_cache_root();

// "models--" + repo id with every '/' replaced by "--".
std::string hf_repo_folder_name(std::string_view repo_id);

// The absolute path of the first usable snapshot (a real directory, not a link, with
// config.json and complete weights): through refs/<revision> and then the revision itself, or
// without a revision through refs/main and then the snapshots newest first.
std::optional<std::string> cached_snapshot_path(std::string_view repo_id, const std::optional<std::string>& revision,
                                                const std::string& cache_root);

// With model.safetensors.index.json: every shard of its non-empty weight_map is a file (names
// made only of plain components); without it: any entry with the extension "safetensors".
bool snapshot_has_complete_weights(const std::string& dir);

// True for paths that lie inside a hub cache ("/huggingface/hub/", "/.cache/huggingface/", or a
// component starting with "models--").
bool is_hf_cache_path(const std::string& path);

// The output directory a helper run reports: the destination (expanded, made absolute) when
// one was given; else the rest of the first "Output dir:" line; else the non-blank line right
// after a "Sidecar ready at:" line.
std::optional<std::string> parse_output_dir(std::string_view printed, const std::optional<std::string>& dest);

}  // namespace zo::cli
