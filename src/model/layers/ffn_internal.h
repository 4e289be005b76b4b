// Shared state of one dense feed-forward call between the dispatcher (ffn.cpp) and the split
// route (ffn_split.cpp).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_tuning.h"
#include "model/profile/forward_profile.h"
#include "model/weights/model_weights.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers::internal {

struct FfnCall {
  const ModelConfig* config = nullptr;
  MlxArray x;  // after rotation and the input multiplier
  const MlxArray* post_norm = nullptr;
  bool batch_invariant = false;
  mlx_sys::ops::QmmRows rows = mlx_sys::ops::QmmRows::kAlone;  // how x's rows relate
  uint64_t layer_index = 0;
  int64_t l = 0;  // row count
  int64_t n = 0;  // token count
  bool decode_call = false;
  bool multi_row = false;
  bool gelu = false;            // GELU-gated families
  bool graph_variants = false;  // not GELU-gated, and the family has the tuned graph variants (qwen_ffn_graphs)
  bool decode_profiling = false;
  bool prefill_profiling = false;
  bool exact = false;
  uint64_t verify_window = 4;
  FfnRouteTuning tuned;  // the family's route choices for this call (layer_tuning.h)
  ProfileClock::time_point start;

  bool profiling() const { return decode_profiling || prefill_profiling; }
  void stage(int number, const std::vector<const MlxArray*>& arrays) const;
  MlxArray post_norm_of(const MlxArray& y) const;
};

// Slots 0 packed gate/up, 1 gate, 2 up, 3 down: the layer's own weights and their prefill
// copies.
struct FfnWeights {
  struct Copies {
    std::optional<QuantizedWeight> q3, gs64, contiguous;
  };
  std::array<const QuantizedWeight*, 4> own{};
  std::array<Copies, 4> copies;
  // First present of: 3-bit copy, group-64 copy, contiguous copy, own weight.
  const QuantizedWeight* pick(int slot) const;
};

inline fused::QuantArgs quant_args(const QuantizedWeight& w) {
  return {&w.weight, w.scales ? &*w.scales : nullptr, w.biases ? &*w.biases : nullptr, w.group_size, w.bits};
}

const QuantizedWeight& require_down(const LayerWeights& layer);

MlxArray split_route(const FfnCall& c, const LayerWeights& layer, const FfnWeights& w, bool split_from_packed);
// The asynchronous evaluation, activation and down stages after a (gate, up) pair.
MlxArray pair_to_output(const FfnCall& c, const LayerWeights& layer, const FfnWeights& w, MlxArray gate, MlxArray up,
                        bool stage8_done);

}  // namespace zo::model::layers::internal
