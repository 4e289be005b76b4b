// Reading a model's weight files into the loaded tensor map, and the passes that follow before
// any tensor is taken: the vision sidecar, the optional config.json, sanitising and the two
// element-type normalisations.
//
// Each weight file named by the manifest is read once, by the array library's reader or, when
// tensors are skipped (streamed experts, n-gram tables) or ZO_MMAP_WEIGHTS is on, by the
// memory-mapped filtered reader. Every tensor of a read file that passes the filter is loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "core/manifest/artifacts.h"
#include "model/config/model_config.h"
#include "model/weights/tensor_taking.h"

namespace zo::model {

// The log target of weight loading.
inline constexpr const char* kWeightsLogTarget = "vi_vazare_rur::weights";

using SkipSet = std::unordered_set<std::string>;

struct ReadWeights {
  LoadedTensors tensors;
  std::optional<base::json::Value> config;  // config.json, absent when missing or not JSON
  bool used_mmap_reader = false;
};

// ZO_MMAP_WEIGHTS: unset or empty off; one character on unless it is "0"; longer texts on.
bool mmap_weights_enabled(std::optional<std::string> raw);

// The whole reading step; `skip` may grow (n-gram tables). `family` holds the facts of the
// manifest's family, found once for the load. Errors: "weight file not found or empty" (reader
// error or a file without tensors), sidecar and sanitising errors.
LoadResult<ReadWeights> read_weight_files(const core::NativeModelArtifacts& artifacts, const FamilyFacts& family,
                                          SkipSet& skip);

// Float32 -> bfloat16 for quantised qwen3_next / qwen3_5 packs (switch on by default);
// `traits_ignoring_case` are the family's traits found ignoring the name's letter case.
void normalize_f32_pack_to_bf16(const core::NativeModelManifest& manifest,
                                const core::FamilyTraits& traits_ignoring_case, LoadedTensors& tensors);
// Bfloat16 -> float16 when the family's activation type is float16 (traits as above).
void normalize_activation_dtype(const core::FamilyTraits& traits_ignoring_case, LoadedTensors& tensors);

}  // namespace zo::model
