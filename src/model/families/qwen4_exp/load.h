// Loading a Deraz Ariz (qwen4_exp) model: the family is not loaded into the general layer
// records. Its loader decides which expert stacks stay on disk (the paging plan), checks that
// plan against the manifest and the weight index, reads every other family tensor, admits the
// draft verification schedule and assembles the trunk weights layer by layer.
//
//   ZO_TRY(Qwen4ExpWeights w, qwen4_exp::load_with_schedule_admission(root, manifest, {}));
//
// Runs to completion on the loading thread; a failure releases everything built so far.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/manifest/manifest.h"
#include "model/expert_stream/expert_stream_manifest.h"
#include "model/expert_stream/stream_mode.h"
#include "model/families/qwen4_exp/index.h"
#include "model/families/qwen4_exp/schedule.h"
#include "model/families/qwen4_exp/trunk_weights.h"

namespace zo::model::qwen4_exp {

// What the driver resolves before the call. Absent mode and budget are read from the process
// (ZO_STREAM_EXPERTS, ZO_STREAM_EXPERT_LAYERS); absent memory is the host's unified memory.
// `resident_fits` is the host's residency rule, asked in automatic mode when the memory test
// would page a plan that is not required (empty: the memory test alone decides).
struct LoadOptions {
  std::optional<StreamExpertsMode> stream_mode;
  std::optional<size_t> layer_budget;
  std::optional<std::optional<uint64_t>> memory_bytes;
  ResidentFitAfterMemoryTest resident_fits;
  bool audited_mxfp4 = false;  // the manifest's experimental admission vouched for MXFP4
};

LoadResult<Qwen4ExpWeights> load_with_schedule_admission(const std::filesystem::path& root,
                                                         const core::NativeModelManifest& manifest,
                                                         const LoadOptions& options);

// The streamed layer set and the projection modes the paging plan binds, after checking the
// plan against the manifest's expert projections, their quantisation and their files.
struct PagingContract {
  std::set<uint32_t> streamed_layers;
  ProjectionModes modes;
};
LoadResult<PagingContract> validate_expert_paging_contract(const std::filesystem::path& root,
                                                           const std::filesystem::path& canonical_root,
                                                           const std::optional<WeightIndex>& index,
                                                           const core::NativeModelManifest& manifest,
                                                           const ExpertStreamManifest& plan);

// Every family tensor outside `skip` (and its ".scales"/".biases"/".bias" companions), read
// file by file. The n-gram tables and roles of other families are not read.
LoadResult<LoadedTensors> load_resident_tensors(const std::filesystem::path& root,
                                                const std::filesystem::path& canonical_root,
                                                const std::optional<WeightIndex>& index, TensorSpecs specs,
                                                const std::unordered_set<std::string>& skip);

// The attention layers' rotary dimensions: partial_rotary_factor x attention_head_dim, truncated
// (0 when not positive); "qwen4_exp manifest is missing partial_rotary_factor" without a factor.
LoadResult<uint32_t> rotary_dims_of(const core::NativeModelManifest& manifest);

// The end-of-sequence token from config.json's text_config.eos_token_id.
LoadResult<uint32_t> resolve_eos_token(const std::filesystem::path& root, uint64_t vocab_size);

// The non-negative 64-bit values of an int64 tensor (per-layer-embedding hashing metadata).
LoadResult<std::vector<uint64_t>> read_nonneg_i64_vec(const MlxArray& array, std::string_view label);

}  // namespace zo::model::qwen4_exp
