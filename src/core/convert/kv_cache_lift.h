// The KV-cache quantisation lift: a quantised pack may carry "zoquant_runtime.json" whose
// "kv_cache" member plans the KV-cache bits and group size of every layer. The plan is carried
// into the manifest's kv_cache_quantization block when it is complete and valid (bits 4, 6, 8 or
// 16; group 32, 64 or 128 below 16 bits). Best effort: a missing or inconsistent plan gives no
// block (with a log event for the inconsistent cases), never an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/json.h"
#include "core/manifest/blocks.h"

namespace zo::core {

inline constexpr const char* kZoquantRuntimeFileName = "zoquant_runtime.json";

std::optional<KvCacheQuantizationManifest> lift_zoquant_kv_cache_quantization(const std::filesystem::path& model_dir,
                                                                              std::uint32_t layer_count);

// An array of non-negative integer literals each at most 4294967295 (an empty array gives an empty
// list); anything else, a single bad element included, gives none.
std::optional<std::vector<std::uint32_t>> json_u32_array(const base::json::Value* value);

}  // namespace zo::core
