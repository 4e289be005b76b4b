// Input rotation of the dense feed-forward block for checkpoints whose gate and up projections
// are stored rotated by R, a sign-randomised normalised Walsh-Hadamard matrix (symmetric,
// R·R = I, every entry ±1/sqrt(n)). Mode "enable" continues with x·R·R (equal to x up to
// rounding), "apply" with x·R; "off", "shadow", rank-0 inputs and widths that are not a power
// of two >= 2 leave x unchanged.
//
// Threads: the matrices are cached per width in one process-wide map behind one mutex.
#pragma once

#include <cstdint>

#include "mlx_sys/array.h"
#include "model/weights/weight_rotation.h"

namespace zo::model::layers {

mlx_sys::MlxArray apply_ffn_input_rotation(const mlx_sys::MlxArray& x, WeightRotationMode mode);
// Float32 [n, n], built on first request for n.
mlx_sys::MlxArray cached_rotation_matrix(uint64_t n);

}  // namespace zo::model::layers
