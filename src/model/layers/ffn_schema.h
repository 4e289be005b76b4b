// Flattening feed-forward weights into a compiled closure's input list, and rebuilding them in
// the closure body. A closure sees only a flat list of arrays; each weight contributes its
// packed weight, then its scales, biases and additive bias when present, and a QuantInputSlot
// records where they went.
//
//   Inputs list;
//   auto slot = push_quant_inputs(list, &*layer.down_proj);   // outside the closure
//   QuantizedWeight down = slot->rebuild(in);                 // inside, from the closure input
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mlx_sys/array.h"
#include "mlx_sys/stream.h"
#include "model/weights/quantized_weight.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// Owned clones of the arrays of a closure input list, in order.
using InputList = std::vector<MlxArray>;

struct QuantInputSlot {
  std::optional<size_t> scales;
  std::optional<size_t> biases;
  std::optional<size_t> bias;
  size_t weight = 0;
  int32_t group_size = 64;
  int32_t bits = 4;
  mlx_sys::QuantMode mode = mlx_sys::QuantMode::Affine;

  // The weight from a closure input (mode text from the code; no cached derived forms).
  QuantizedWeight rebuild(const mlx_sys::MlxVectorArray& in) const;
};

// Appends the weight's arrays; nothing (and nothing appended) without a weight.
std::optional<QuantInputSlot> push_quant_inputs(InputList& list, const QuantizedWeight* weight);

struct CompiledSplitDenseFfnSchema {
  QuantInputSlot gate, up, down;
  bool has_extra = false;
  size_t extra = 0;

  struct Rebuilt {
    QuantizedWeight gate, up, down;
    std::optional<MlxArray> extra;
  };
  Rebuilt rebuild(const mlx_sys::MlxVectorArray& in) const;
};

// [x, gate.., up.., down.., extra?]; nothing when a weight is missing.
std::optional<std::pair<InputList, CompiledSplitDenseFfnSchema>> flatten_split_dense_ffn_inputs(
    const MlxArray& x, const QuantizedWeight* gate, const QuantizedWeight* up, const QuantizedWeight* down,
    const MlxArray* extra);
// [x, residual, norm, gate.., up.., down..]; nothing when a weight is missing.
std::optional<std::pair<InputList, CompiledSplitDenseFfnSchema>> flatten_split_verify_ffn_residual_inputs(
    const MlxArray& x, const MlxArray& residual, const MlxArray& norm, const QuantizedWeight* gate,
    const QuantizedWeight* up, const QuantizedWeight* down);

// Borrowed pointers to a list's arrays, for the compile-cache entry points.
std::vector<const MlxArray*> borrow(const InputList& list);

}  // namespace zo::model::layers
