// The Deraz Ariz (qwen4_exp) weight index: the optional "model.safetensors.index.json" of a
// model directory, mapping tensor names to the files that hold them, resolved inside the model
// root. The family's loader checks manifest files, expert paging plans and the files it reads
// against it.
//
//   const fs::path canonical = fs::canonical(root);
//   ZO_TRY(std::optional<WeightIndex> index, read_weight_index(root, canonical));
//
// Runs on the loading thread; reads only the index file and file-system metadata.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/weights/tensor_taking.h"

namespace zo::model::qwen4_exp {

// Tensor name -> resolved absolute file.
using WeightIndex = std::unordered_map<std::string, std::filesystem::path>;

inline constexpr const char* kWeightIndexFile = "model.safetensors.index.json";

// `relative` resolved inside the model root (or to a model-hub blob). Failure: "weight file not
// found or empty" with "cannot resolve {relative} inside {root}: {reason}".
LoadResult<std::filesystem::path> resolve_in_root(const std::filesystem::path& root,
                                                  const std::filesystem::path& canonical_root,
                                                  const std::string& relative);

// None when the index file is not a regular file. Errors: unreadable ("weight file not found or
// empty"), unparsable, no "weight_map" object or a non-text entry ("invalid layer tensor
// layout"), or an entry that does not resolve inside the root. Entries are visited in ascending
// key order, so the first bad key in that order is reported.
LoadResult<std::optional<WeightIndex>> read_weight_index(const std::filesystem::path& root,
                                                         const std::filesystem::path& canonical_root);

}  // namespace zo::model::qwen4_exp
