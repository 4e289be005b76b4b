// KV pool size estimate: how many bytes a model's KV cache needs for a number of tokens, from the
// manifest alone, before any weight is loaded.
//
// ManifestKvGeometry is the KV-relevant view of a manifest. It is read from manifest text (the
// server's memory pre-flight) or from the manifest's JSON value form (the resident-memory
// policy); see manifest_json.h for the readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/manifest/blocks.h"

namespace zo::core {

// The view of one "tensors" entry; every other key of the entry is skipped.
struct ManifestKvTensorGeometry {
  std::string role;  // the role text as written, compared exactly
  std::optional<std::uint32_t> layer_index;
  std::vector<std::uint64_t> shape;

  bool operator==(const ManifestKvTensorGeometry&) const = default;
};

struct ManifestKvGeometry {
  std::string model_family;
  std::uint32_t layer_count = 0;         // required when read
  std::uint32_t attention_head_dim = 0;  // required when read
  std::uint32_t kv_head_count = 0;       // required when read
  std::optional<std::uint32_t> global_head_dim;
  std::optional<std::uint32_t> global_kv_head_count;
  std::vector<ManifestKvTensorGeometry> tensors;
  std::vector<std::string> layer_types;
  std::map<std::uint32_t, std::uint32_t> kv_shared_source_layers;
  NativeLinearAttentionConfig linear_attention;
  NativeMlaAttentionConfig mla_attention;
  NativeDiffusionConfig diffusion;

  bool operator==(const ManifestKvGeometry&) const = default;
};

// Bytes of a KV pool holding `tokens` tokens for every layer that keeps its own KV (2 elements of
// 2 bytes per head dimension, head and token), or none for layouts the estimate does not size:
// latent attention, diffusion, zero geometry, a hybrid model without a full-attention interval, or
// a global layer whose head count cannot be derived. Products and sums saturate at 2^64 - 1.
// Pure; never fails.
std::optional<std::uint64_t> estimated_kv_pool_bytes(const ManifestKvGeometry& geometry, std::uint64_t tokens);

}  // namespace zo::core
