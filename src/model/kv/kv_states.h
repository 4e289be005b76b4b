// Per-layer state records of the KV cache besides standard attention keys and values:
// GLM multi-head-latent-attention caches, DeepSeek V4 attention and compressor caches and the
// recurrent states of linear-attention layers. The forward passes that own these layers fill
// them; the cache keeps, clones, trims and accounts for them (kv_cache.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"

namespace zo::model {

// GLM MLA latent cache [1, 1, token_slots, kv_lora_rank] and rope-key cache
// [1, 1, token_slots, qk_rope_head_dim].
struct GlmMlaLayerCache {
  mlx_sys::MlxArray latent;
  mlx_sys::MlxArray rope_k;
  uint64_t token_slots = 0;
  int32_t kv_lora_rank = 0;
  int32_t qk_rope_head_dim = 0;
  mlx_sys::MlxDtype dtype = mlx_sys::MlxDtype::Float32;
};

// A DeepSeek V4 compressor: rows buffered until a full group of `compress_ratio` tokens is
// compressed into one entry of `comp_k`.
struct DeepseekV4CompressorCache {
  std::optional<mlx_sys::MlxArray> state_kv;     // [rows, dim] buffered rows not yet compressed
  std::optional<mlx_sys::MlxArray> state_score;  // [rows, dim] their gate scores
  std::optional<mlx_sys::MlxArray> comp_k;       // [1, 1, slots, dim] compressed keys
  uint64_t state_base = 0;                       // token position of the first buffered row
  uint64_t comp_count = 0;                       // compressed entries emitted (valid rows of comp_k)
  uint64_t comp_slots = 0;                       // rows allocated in comp_k, kept by the compressor
  uint64_t compress_ratio = 1;                   // tokens per compressed entry (treated as at least 1)
  bool overlap = false;  // the last entry is recomputed from the buffer, which starts one ratio earlier

  uint64_t ratio() const { return compress_ratio == 0 ? 1 : compress_ratio; }
  // Cuts the compressor back to `target` tokens (the cache's rollback rule).
  void trim_to(uint64_t target);
};

// DeepSeek V4 attention cache [1, 1, token_slots, width] with its two compressors.
struct DeepseekV4LayerCache {
  mlx_sys::MlxArray attention;
  uint64_t token_slots = 0;
  int32_t width = 0;
  mlx_sys::MlxDtype dtype = mlx_sys::MlxDtype::Float32;
  std::optional<DeepseekV4CompressorCache> compressor;
  std::optional<DeepseekV4CompressorCache> indexer;

  std::optional<DeepseekV4CompressorCache>& compressor_for(bool use_indexer) {
    return use_indexer ? indexer : compressor;
  }
  const std::optional<DeepseekV4CompressorCache>& compressor_for(bool use_indexer) const {
    return use_indexer ? indexer : compressor;
  }
};

// Recurrent state of one linear-attention layer: eleven optional slots.
//   0 conv_state, 1 recurrent_state        live states
//   2, 3 checkpoint conv / recurrent        saved at the prefix boundary of an open capture
//   4 .. 10 replay stashes of multi-token prediction: the tape stash uses 4, 5 and 10, the
//   projection stash 4, 5 and 6; both setters clear 7, 8 and 9.
struct LinearLayerState {
  static constexpr size_t kConv = 0;
  static constexpr size_t kRecurrent = 1;
  static constexpr size_t kCheckpointConv = 2;
  static constexpr size_t kCheckpointRecurrent = 3;
  static constexpr size_t kStashFirst = 4;
  static constexpr size_t kSlots = 11;

  std::array<std::optional<mlx_sys::MlxArray>, kSlots> slots;

  std::optional<mlx_sys::MlxArray>& conv_state() { return slots[kConv]; }
  std::optional<mlx_sys::MlxArray>& recurrent_state() { return slots[kRecurrent]; }
  std::optional<mlx_sys::MlxArray>& checkpoint_conv_state() { return slots[kCheckpointConv]; }
  std::optional<mlx_sys::MlxArray>& checkpoint_recurrent_state() { return slots[kCheckpointRecurrent]; }
  const std::optional<mlx_sys::MlxArray>& conv_state() const { return slots[kConv]; }
  const std::optional<mlx_sys::MlxArray>& recurrent_state() const { return slots[kRecurrent]; }
  const std::optional<mlx_sys::MlxArray>& checkpoint_conv_state() const { return slots[kCheckpointConv]; }
  const std::optional<mlx_sys::MlxArray>& checkpoint_recurrent_state() const { return slots[kCheckpointRecurrent]; }

  bool has_live_state() const { return conv_state() || recurrent_state(); }
  void clear_checkpoint() {
    slots[kCheckpointConv].reset();
    slots[kCheckpointRecurrent].reset();
  }
  void clear_stashes() {
    for (size_t i = kStashFirst; i < kSlots; ++i) slots[i].reset();
  }
};

}  // namespace zo::model
