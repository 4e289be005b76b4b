// The one projection of the engine: y = x · Wᵀ (+ bias) for a dense or packed-quantised
// QuantizedWeight, through the first of a fixed order of routes that applies. Every route
// computes the same product; only speed and the floating-point order differ.
//
//   MlxArray y = qw_with_policy(x, *layer.q_proj, /*batch_invariant=*/false);  // [.., K] -> [.., N]
//
// `batch_invariant` asks that each row's result not depend on how many rows are projected
// together: [B, 1, K] and [1, L, K] inputs are then one product when the runtime's product is
// row-invariant for them (rows_invariant_in_one_product), else they are projected one row at
// a time. The thread's
// exact scope (fastpath::qwen_linear_mtp_exact_active) asks the same of a whole forward pass.
// `rows` says how the rows of x relate (mlx_sys::ops::QmmRows): kShared for positions decoded
// together (a batched decode step, a verify window), kAlone for rows that each keep their
// one-row result; batch-invariant and exact projections always take kAlone.
// Quantised products use the weight's mode code (mxfp4 also for a weight with scales, no
// biases, 4 bits and group 32) and pass biases only in affine mode.
//
// Failures follow the array wrappers: fatal outside compiled-closure bodies, an empty result
// inside them. Runs on the calling thread; nothing here locks.
#pragma once

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/weights/quantized_weight.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;
using mlx_sys::ops::QmmRows;

MlxArray qw_with_policy(const MlxArray& x, const QuantizedWeight& w, bool batch_invariant, QmmRows rows);

// Whether one product of x by w gives each row of x the result of that row projected alone:
// a quantised w with fewer rows of x (all axes but the last) than the runtime's quantised
// product keeps row-invariant for, or a dense w without the 2-bit decode shadow that single
// rows take instead.
bool rows_invariant_in_one_product(const MlxArray& x, const QuantizedWeight& w);

// The library-only routes (the dequantised dense copy of a long prefill, else one plain
// quantised product, or matmul with `weight_t`/the transpose; never the wide matrix-vector
// product) followed by the bias. Used for single rows of the batch-invariant split.
MlxArray qw_direct_mlx(const MlxArray& x, const QuantizedWeight& w, QmmRows rows);

// Per-expert products of a stack ([E, N, C] quantised or [E, N, K] dense) selected by
// `indices`; a bias [E, N] is gathered per index. REQUIRES: a bias, when present, has axes.
MlxArray qw_gather(const MlxArray& x, const QuantizedWeight& w, const MlxArray& indices, bool sorted);
// y without its second-to-last axis when that axis is 1 (rank >= 2); else y.
MlxArray squeeze_switch_singleton(const MlxArray& y);

}  // namespace zo::model::layers
