// Compiled feed-forward graphs: the closure bodies (what each computes from its input list and
// captured settings) and the entries that build the input list, derive the key and hand both to
// the per-layer compile cache (compile_cache.h). Every entry returns nothing when its
// conditions fail or the cache gives no result; its caller then runs the uncompiled route.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/layers/compile_cache.h"
#include "model/layers/ffn_schema.h"
#include "model/weights/model_weights.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

using mlx_sys::MlxArray;
using mlx_sys::ops::QmmRows;

// Graph tags (eight ASCII characters, first in the most significant byte).
inline constexpr uint64_t kTagFaOprojFfn = 0x46414F5046464E32ull;       // "FAOPFFN2"
inline constexpr uint64_t kTagResidFfn = 0x524553494446464Eull;         // "RESIDFFN"
inline constexpr uint64_t kTagVerifyPackedFfn = 0x565046464E524553ull;  // "VPFFNRES"
inline constexpr uint64_t kPrefillDownLayerTag = 0xD00000;
// Mixed into the salt of whole-FFN graphs that end in a post norm: a graph captures whether it
// norms, so a layer seen with and without a post norm keeps two closures. Under the plain key a
// closure traced for one case would be replayed for the other and add or drop the norm, a
// wrong output for that call.
inline constexpr uint64_t kTagPostNorm = 0x504F53544E4F524Dull;  // "POSTNORM"
inline uint64_t post_norm_salt(uint64_t salt, bool has_post_norm) { return has_post_norm ? salt ^ kTagPostNorm : salt; }
// Mixed into the salt of graphs whose products take the caller's rows' relation: a graph
// captures the choice, so each choice keeps its own closure (rows that must each get their
// one-row result would otherwise replay a closure traced for shared rows, which may round
// them through int8).
inline constexpr uint64_t kTagQmmRows = 0x514D4D524F575300ull;  // "QMMROWS" and the choice
inline uint64_t rows_salt(uint64_t salt, QmmRows rows) { return salt ^ (kTagQmmRows | static_cast<uint64_t>(rows)); }

// x, gate, up, down (+ post norm): rms_norm?(qw(silu_mul(qw(x, gate), qw(x, up)), down)).
GraphBody split_ffn_body(CompiledSplitDenseFfnSchema schema, float eps, bool batch_invariant, QmmRows rows);

struct PackedFfnState {
  bool has_norm = false;
  size_t norm_index = 0;
  std::optional<QuantInputSlot> gate_up;
  std::optional<QuantInputSlot> down;
  int32_t hidden = 0;
  float eps = 0;
  bool batch_invariant = false;
  QmmRows rows = QmmRows::kAlone;
  bool gelu_gate = false;
};
// x, gate_up, down (+ post norm) with the packed activation kernels.
GraphBody packed_ffn_body(PackedFfnState state);

// Whole-FFN prefill graph of >= 128 rows (x rank >= 2, second-to-last dimension >= 2).
std::optional<MlxArray> qwen_compiled_split_prefill_ffn(uint64_t serial, uint64_t layer_index, const MlxArray& x,
                                                        const QuantizedWeight& gate, const QuantizedWeight& up,
                                                        const QuantizedWeight* down, const MlxArray* post_norm,
                                                        float eps, QmmRows rows);

// The whole-FFN graph of a verify window of `rows` >= 2 rows (the same graph and key as the split
// prefill FFN, so an entry built by one serves the other). x has rank >= 2; gate, up and down
// have scales.
std::optional<MlxArray> qwen_compiled_split_verify_ffn(uint64_t serial, uint64_t layer_index, const MlxArray& x,
                                                       const QuantizedWeight& gate, const QuantizedWeight& up,
                                                       const QuantizedWeight& down, const MlxArray* post_norm,
                                                       int64_t rows, float eps, QmmRows qmm_rows);

// s + FFN(rms_norm(s)) with s = x + residual, for speculative verify windows of Qwen layers.
// The verify graphs' products take `qmm_rows`, the window's rows' relation.
std::optional<MlxArray> qwen_compiled_split_verify_ffn_plus_residual(const ModelConfig& config,
                                                                     const LayerWeights& layer, const MlxArray& x,
                                                                     const MlxArray& residual, QmmRows qmm_rows);
std::optional<MlxArray> qwen_compiled_packed_verify_ffn_plus_residual(uint64_t serial, const LayerWeights& layer,
                                                                      const MlxArray& x, const MlxArray& residual,
                                                                      int64_t rows, float eps, QmmRows qmm_rows);

// residual + o_proj(attention output) through add-RMS-norm, then + FFN, for verify windows.
// attn is [batch, heads, length, head_dim].
std::optional<MlxArray> qwen_compiled_split_verify_fa_o_proj_ffn(const ModelConfig& config, const LayerWeights& layer,
                                                                 const MlxArray& residual, const MlxArray& attn,
                                                                 int32_t batch, int32_t length, int32_t heads,
                                                                 int32_t head_dim, QmmRows qmm_rows);

// The prefill down projection of >= 128 rows through its own graph (layer key XOR 0xD00000).
// `qmm_rows`: the rows' relation of the product.
std::optional<MlxArray> qwen_compiled_prefill_down_qmm_for(uint64_t serial, uint64_t layer_index, const MlxArray& h,
                                                           const QuantizedWeight& down, int64_t rows, QmmRows qmm_rows);

}  // namespace zo::model::layers
