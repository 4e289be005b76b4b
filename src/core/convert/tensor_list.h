// Tensor list assembly: the manifest's tensor entries built from the safetensors header entries
// through tensor-name mapping, with element types, quantisation descriptors and byte ranges, and
// the ledger of the tensors no rule places.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/convert/convert_error.h"
#include "core/convert/hf_config.h"
#include "core/convert/safetensors_scan.h"
#include "core/convert/tensor_mapping.h"
#include "core/manifest/tensor_spec.h"

namespace zo::core {

// Checkpoint tensors that mapping could not place. Sums saturate.
struct DroppedTensorLedger {
  static constexpr std::size_t kSampleSize = 16;

  std::vector<std::string> names_sample;  // the first kSampleSize dropped names, in entry order
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t media_role_hits = 0;  // dropped names that look like vision or audio weights

  void add(const SafetensorEntry& entry);
  bool operator==(const DroppedTensorLedger&) const = default;
};

struct MappedTensors {
  std::vector<NativeTensorSpec> tensors;  // sorted by (layer, role display name), stable
  DroppedTensorLedger dropped;
  // Unplaced ".scales"/".biases" tensors beside a placed packed weight: the runtime reads them
  // with that weight, so they are neither listed nor dropped.
  std::uint64_t quantization_companions = 0;
};

// Maps every entry (skipping `replaced_names`, "alignment_heads" and "*.num_batches_tracked").
// Placed "U32" tensors are packed quantised weights and get a descriptor from the document's
// "quantization" (or "quantization_config") section, a per-tensor member overriding it whole.
// "<base>.scales" and "<base>.biases" that no rule places count as companions when
// "<base>.weight" (or "<base>") is a placed packed weight, as dropped otherwise.
// Errors: UnsupportedDtype for a placed tensor whose element type has no manifest form.
base::Result<MappedTensors, ConvertError> map_tensors(const ConfigDoc& doc, const std::vector<SafetensorEntry>& entries,
                                                      const TensorMappingProfile& profile,
                                                      const std::set<std::string>* replaced_names = nullptr);

// A quantisation object: mode (default "affine") with its default group size and bits
// ("mxfp4" 32/4, "nvfp4" 16/4, "mxfp8" 32/8, else 64/4), overridden by usable members. With
// `require_key`, an object naming none of "bits", "group_size", "mode" gives none.
std::optional<NativeTensorQuantization> parse_quantization_value(const ConfigDoc* value, bool require_key);

// DeepSeek V4 layers that carry a separate up projection store their gate alone: their packed
// gate-and-up entries become plain gate entries. Not re-sorted.
void remap_deepseek_v4_split_switch_mlp(std::vector<NativeTensorSpec>& tensors);

// Stable sort by (layer index, role display name), layerless entries first.
void sort_tensor_specs(std::vector<NativeTensorSpec>& tensors);

}  // namespace zo::core
