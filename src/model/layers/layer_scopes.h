// Per-thread flags that the forward passes set around the layers they run and that the layer
// operations read. Each starts false on every thread; the scoped setters restore the previous
// value on exit (also on an exception).
//
//   {
//     layers::ScopedLayerFlag reuse(layers::LayerFlag::kReuseRope, true);  // one prefill chunk
//     for (...) run_layer(...);   // every rotary call takes the shared cos/sin table
//   }
#pragma once

#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"

namespace zo::model::layers {

enum class LayerFlag : std::uint8_t {
  kReuseRope,                      // rotary calls share one NeoX cos/sin table per chunk
  kQwenPrefillSkipSwigluCompile,   // SwiGLU never takes its compiled closure
  kQwenPrefillSkipF32Sdpa,         // multi-token attention keeps the model dtype
  kQwenPrefillNativeOffsetCausal,  // chunks with a cached prefix use the library's causal mode
  kPrefillSkipLastFfnPacked,       // the compiled packed FFN routes are skipped
  kQwenPrefillDequantDenseFamily,  // long prefills may multiply by dequantised weights
};
inline constexpr int kLayerFlagCount = 6;

bool layer_flag(LayerFlag flag);

class ScopedLayerFlag {
 public:
  ScopedLayerFlag(LayerFlag flag, bool value);
  ~ScopedLayerFlag();
  ScopedLayerFlag(const ScopedLayerFlag&) = delete;
  ScopedLayerFlag& operator=(const ScopedLayerFlag&) = delete;

 private:
  LayerFlag flag_;
  bool previous_;
};

// The dense feed-forward output that a gated-delta layer of a multi-row chunk leaves for the next
// gated-delta layer to add to its input together with its input norm (the inter-layer
// add + norm, ZO_MLX_QWEN_PREFILL_INTERLAYER_ADD_RMS). Taking it empties the slot; every layer
// loop clears it before its first layer, so nothing crosses from one forward into the next.
std::optional<mlx_sys::MlxArray> take_pending_prefill_ffn();
void set_pending_prefill_ffn(mlx_sys::MlxArray ffn);
bool pending_prefill_ffn_held();
void clear_pending_prefill_ffn();

}  // namespace zo::model::layers
