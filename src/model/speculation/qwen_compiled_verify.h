// Compiled verify windows of the hybrid Qwen models (family qwen3_5: gated-delta layers with a
// full-attention layer every few layers). Two shortcuts for the target forward of an MTP verify
// window, each a closure compiled once per (model, window length, thread) and applied again:
//
//   - the whole window (embedding, every layer, final norm, LM head) as one closure, tried by the
//     MTP cycle before its layer-wise verify (switch ZO_MLX_MTP_WHOLE_VERIFY_COMPILE, off);
//   - one gated-delta layer's verify step, tried by the hybrid linear layer before its own path
//     (ZO_MLX_MTP_LINEAR_LAYER_COMPILE or throughput MTP).
//
//   fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
//   if (auto r = try_whole_compiled_qwen_verify(config, weights, ids, n, cache, cache.seq_len())) {
//     use(r->logits, r->post_norm);   // the cache holds the window's K/V and linear states
//   } else {
//     ... layer-wise verify ...
//   }
//
// Both only change speed: whenever a condition fails they return nothing without touching the
// cache, and the caller runs its ordinary path. A compile or first application that fails is
// remembered for its key ("none", never tried again); a later failed application keeps the
// entry. Keys hold the configuration's serial, so a rebuilt configuration compiles afresh, and
// the calling thread, since a compiled closure runs only on the thread that compiled it.
//
// Thread rules: the request's forward thread; each cache has one mutex, held across look-up,
// compile and application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::forward {

using mlx_sys::MlxArray;

// Why a whole-window verify may run or not: every field is one condition.
struct WholeVerifyEligibility {
  bool flag = false;    // ZO_MLX_MTP_WHOLE_VERIFY_COMPILE on
  bool target = false;  // inside the target-verify scope
  bool family = false;  // "qwen3_5", ignoring ASCII case
  bool seq = false;     // 2 <= n <= the longest verify window
  bool linear = false;  // the configuration has a linear-attention block
  uint64_t moe = 0;     // experts
  bool geglu = false;
  uint64_t pli = 0;  // per-layer input width
  bool global_swa = false;
  bool protected_swa = false;
  bool kv_quant = false;
  bool vision = false;  // Qwen3-VL vision weights and a non-zero multi-axis rotary delta
  size_t weight_layers = 0;
  uint64_t config_layers = 0;
  bool layer_cfg_bad = false;       // a layer row with its own window or a KV source
  std::optional<size_t> bad_layer;  // the first layer the closure cannot build
  bool eligible() const;
  // "ZO_WHOLE_VERIFY_DEBUG eligible=... bad_layer=None" (no newline).
  std::string debug_line() const;
};

WholeVerifyEligibility whole_verify_eligibility(const ModelConfig& config, const ModelWeights& weights, uint64_t n,
                                                const MlxKVCache& cache);

struct WholeVerifyResult {
  MlxArray logits;     // [n, vocab] float32, soft-capped
  MlxArray post_norm;  // [1, n, hidden]
};

// `ids` uint32 [n]; `start` the window's cache position. On success the cache's full-attention
// layers are dense buffers holding the window's keys and values from `start` (not advanced),
// and its gated-delta layers hold the states after the window and the window's projection
// stash (the capture must be open).
std::optional<WholeVerifyResult> try_whole_compiled_qwen_verify(const ModelConfig& config, const ModelWeights& weights,
                                                                const MlxArray& ids, uint64_t n, MlxKVCache& cache,
                                                                uint64_t start);

// One gated-delta layer's verify step over hidden [1, T, hidden]; the new hidden state, with the
// layer's states after the window and its tape stash stored in the cache. Nothing unless the
// target-verify scope is set outside a whole-window closure, the family is qwen3_5, 2 <= T <= the
// longest verify window, the layer is dense without a post-feed-forward norm, the capture is open
// and both states are present. `rows`: the window's rows' relation, for every product (each
// relation keeps its own closure).
std::optional<MlxArray> try_compiled_qwen_linear_verify_layer(const ModelConfig& config, const LayerWeights& layer,
                                                              size_t layer_index, const MlxArray& hidden,
                                                              MlxKVCache& cache, mlx_sys::ops::QmmRows rows);

enum class QwenVerifyCache : uint8_t { kWholeVerify, kLayerVerify };
struct QwenVerifyCacheStats {
  uint64_t entries = 0;       // keys held, closures and remembered failures
  uint64_t failed = 0;        // of which remembered failures
  uint64_t compiles = 0;      // compile attempts since process start
  uint64_t applications = 0;  // applications of a compiled closure (first ones included)
};
QwenVerifyCacheStats qwen_verify_cache_stats(QwenVerifyCache cache);

// REQUIRES: tests only. While set, compiling for `cache` fails with a compiler-like error.
void set_qwen_verify_compile_failure_for_testing(QwenVerifyCache cache, bool fail);

}  // namespace zo::model::forward
