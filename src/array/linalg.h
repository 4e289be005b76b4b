// Float matrix products and convolutions.
//
// All accumulate in float32 and split work along output rows (and column blocks), so each
// output element is computed by one thread in one fixed order: results do not depend on the
// batch size or thread count. Inputs are float16, bfloat16 or float32.
#pragma once

#include <optional>

#include "array/array.h"

namespace zo::array {

// a [..., M, K] times b [..., K, N] with broadcast batch axes; a 1-D a is a row [1, K] and a
// 1-D b a column [K, 1] (the added axis is removed from the result). Dtype promote(a, b).
Array matmul(const Array& a, const Array& b);

// matmul of a's batch entry lhs_indices[i] with b's batch entry rhs_indices[i] (absent
// indices: every entry in order). Output = broadcast index shape + [M, N]. `sorted_indices`
// is a hint only. An index outside its batch fails at evaluation.
Array gather_mm(const Array& a, const Array& b, const std::optional<Array>& lhs_indices,
                const std::optional<Array>& rhs_indices, bool sorted_indices = false);

// x [B, T, Cin], w [Cout, K, Cin / groups] -> [B, T_out, Cout].
Array conv1d(const Array& x, const Array& w, int stride = 1, int padding = 0, int dilation = 1, int groups = 1);

// x [N, H, W, Cin], w [Cout, KH, KW, Cin / groups] -> [N, H_out, W_out, Cout]; stride,
// padding and dilation apply to both spatial axes.
Array conv2d(const Array& x, const Array& w, int stride = 1, int padding = 0, int dilation = 1, int groups = 1);

}  // namespace zo::array
