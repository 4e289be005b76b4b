// Small helpers the Deraz Ariz family's sources share, each defined once. The model library
// compiles its sources in unity batches, where two files' anonymous-namespace copies of one
// helper would clash; the files bring these in with using-declarations instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/saturating.h"
#include "mlx_sys/array.h"
#include "mlx_sys/ops.h"
#include "model/weights/weight_load_error.h"

namespace zo::model::qwen4_exp::detail {

// The largest size the trunk's array shapes can hold.
inline constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// A failure of the trunk's forward pass or state checks, carrying `text` as its message.
inline base::Err<std::string> fail(std::string text) { return base::err(std::move(text)); }

// A loading failure for a layer layout the loader cannot accept, carrying `text` as its message.
inline base::Err<WeightLoadError> layout_error(std::string text) {
  return base::err(WeightLoadError::invalid_layer_layout(std::move(text)));
}

// counter += n, held at the counter's maximum instead of wrapping.
inline void add_saturating(uint32_t& counter, uint64_t n) { counter = base::sat_add32(counter, n); }

// Paths compared component by component.
inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace zo::model::qwen4_exp::detail
