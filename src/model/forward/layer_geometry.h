// The attention geometry one layer runs with: its configuration row, or the model-wide values
// for a layer beyond the rows. Internal to the forward passes.
#pragma once

#include <cstdint>
#include <optional>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"

namespace zo::model::forward {

using mlx_sys::MlxArray;

struct LayerGeometry {
  std::optional<uint64_t> window;     // present: a sliding-window layer
  std::optional<uint64_t> kv_source;  // earlier layer whose keys and values this one reuses
  int32_t head_dim = 0;
  int32_t rope_dims = 0;
  float rope_theta = 10000.0f;
  const MlxArray* rope_freqs = nullptr;  // per-pair divisors, replaces theta when present
  bool v_norm = false;

  bool sliding() const { return window.has_value(); }
  uint64_t w() const { return window.value_or(0); }
};

// `seq_end`: the number of positions the forward's sequence reaches (cached ones included); with
// dynamic rotary scaling a layer on the model's base then rotates with the base for that length.
// 0 (or a model without dynamic scaling): the configured base.
LayerGeometry layer_geometry(const ModelConfig& config, size_t layer_index, uint64_t seq_end = 0);

// The float32 array of a configuration's frequency table, built once per table and shared for
// the process (the table is pinned, so its identity never changes). Null for an empty table.
const MlxArray* rope_freqs_array(const RopeFreqTable& table);

}  // namespace zo::model::forward
