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

}  // namespace zo::model::layers
