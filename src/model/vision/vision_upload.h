// Host tables of the vision encoders uploaded as arrays (float32 and unsigned 32-bit values).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mlx_sys/array.h"

namespace zo::model {

// REQUIRES: values.size() equals the element count of `shape`.
mlx_sys::MlxArray upload_f32(std::span<const float> values, const std::vector<int32_t>& shape);
mlx_sys::MlxArray upload_u32(std::span<const std::uint32_t> values, const std::vector<int32_t>& shape);

}  // namespace zo::model
