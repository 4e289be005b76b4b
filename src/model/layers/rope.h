// Rotary position embedding (always the NeoX, non-interleaved form: feature i rotates with
// feature i + dims/2) and per-head RMS normalisation of queries and keys.
//
//   // q_proj: [B, S, H*D] -> [B, H, S, D], normalised per head and rotated from `offset`
//   MlxArray q = qk_norm_rope_bhsd_from_proj_with_route(q_proj, &q_norm, H, D, S, dims, base,
//                                                       offset, eps, freqs,
//                                                       direct_qk_norm_rope_route_enabled_for_family(config.traits(),
//                                                       true));
//
// Three routes give the same result: the fused graph (when `direct`), a per-thread cos/sin
// table shared by the layers of one prefill chunk (while LayerFlag::kReuseRope is set), and the
// regular route (norm, then the library's rotary operation). `base` absent means 10000;
// `freqs` (per-pair divisors), when given, replaces `base`.
//
// Threads: the table is per thread; everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/array.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// [B, S, H*D] -> [B, H, S, D], normalised over D with `norm_weight` when given.
MlxArray qk_norm_bhsd_from_proj(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads, int32_t head_dim,
                                int32_t seq, float eps);

MlxArray qk_norm_rope_bhsd_from_proj_with_route(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads,
                                                int32_t head_dim, int32_t seq, int32_t dims, std::optional<float> base,
                                                int32_t offset, float eps, const MlxArray* freqs, bool direct);

// Reshape to [B, S, H, D], norm, transpose, then rope_bhsd_batch_offset_safe.
MlxArray qk_norm_rope_bhsd_from_proj_flat(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads,
                                          int32_t head_dim, int32_t seq, int32_t dims, std::optional<float> base,
                                          int32_t offset, float eps, const MlxArray* freqs);

// Decode rows that each sit at their own position: proj [B, 1, H*D] -> [B, H, 1, D], row b
// normalised per head and rotated at positions[b] (integer [B]). The norm works row by row and
// the rotation takes one position per batch row, so every row gets the bits of its own
// one-row qk_norm_rope_bhsd_from_proj_with_route (either route) at that position. Not for
// the table route: callers under LayerFlag::kReuseRope rotate row by row.
MlxArray qk_norm_rope_rows_bhsd(const MlxArray& proj, const MlxArray* norm_weight, int32_t heads, int32_t head_dim,
                                int32_t dims, std::optional<float> base, const MlxArray& positions, float eps,
                                const MlxArray* freqs);

// Asked of the family's traits: Qwen families (switch on by default), Gemma families (off by default) or every family
// (off by default) with a norm weight and the flat QK-norm path off.
bool direct_qk_norm_rope_route_enabled_for_family(const core::FamilyTraits& traits, bool has_norm_weight);

// RoPE on [B, H, S, D]; a batched decode step (B >= 2, S = 1, offset >= 1) rotates every row
// at the same offset.
MlxArray rope_bhsd_batch_offset_safe(const MlxArray& x, int32_t dims, std::optional<float> base, int32_t offset,
                                     const MlxArray* freqs);

// The table route: cos/sin of (offset, S, dims, frequency source) built once per thread and
// reused while the key matches; the key compares the `freqs` handle's identity, not contents.
MlxArray apply_reused_neox_rope(const MlxArray& x, int32_t dims, std::optional<float> base, int32_t offset,
                                const MlxArray* freqs);
// Drops this thread's table, so the next table route builds a fresh one. Layers that do not
// share the table call it, so a later chunk never meets a table keyed by a freed `freqs` handle.
void clear_reused_rope_table();
// (cos, sin), each float32 [1, 1, S, dims/2].
std::pair<MlxArray, MlxArray> build_neox_rope_cos_sin(int32_t offset, int32_t seq, int32_t dims,
                                                      std::optional<float> base, const MlxArray* freqs);
// REQUIRES: x is 4-D [B, H, S, D].
MlxArray apply_neox_rope_cos_sin(const MlxArray& x, int32_t dims, const MlxArray& cos, const MlxArray& sin);

struct YarnFreqs {
  MlxArray freqs;  // float32 [dims/2] divisors
  float mscale;    // 1 + 0.1 ln(factor) when factor > 1, else 1
};
YarnFreqs build_yarn_rope_freqs(int32_t dims, float original_max_position_embeddings, float base, float factor,
                                float beta_fast, float beta_slow);

// Number of cos/sin tables built on this thread (tests).
uint64_t rope_tables_built_on_thread();

}  // namespace zo::model::layers
