// Affine 4- and 8-bit and mxfp4 quantised matrix-vector products for bfloat16 x on CPUs with
// AVX-512 BF16 (vdpbf16ps), the decode hot path of bf16 models. Part of the fast path of
// quantized_fast.h, which calls these when `qmm_bf16dot_active` holds.
//
// Codes are turned into bfloat16 values (4-bit: a 32-entry vpermw table; 8-bit: widened to
// float and packed to bf16) and multiplied with bf16 x two products per f32 lane in one
// instruction (vdpbf16ps). Codes (0..255, or the E2M1 values of mxfp4, whose E8M0 group
// scales are applied like affine scales) and x are exact in bf16 and so are their products
// in f32, so the only rounding is the f32 summation, as in the other paths; but the
// summation order differs from the eight-lane AVX2 kernels, so results differ from them in
// the last bits (bitwise the same on every machine with these instructions). Values that are
// subnormal in bf16 count as zero in the products (the instruction flushes them).
//
// A row's result is summed in one fixed order (per 64-byte block of codes: the products of
// each f32 lane, then the lane's group scale; then the lanes and the bias term) that depends
// neither on how many x rows are in the call nor on the output row range, so batch
// invariance holds.
#pragma once

#include <cstdint>

#include "array/kernels/quantized.h"

namespace zo::array::kernels {

// True when this CPU has AVX-512 BF16 and `a` is a transposed product of bf16 x with affine
// 4/8-bit weights (groups of 32/64/128, f32/f16/bf16 scales) or mxfp4 weights, K a multiple of
// 64 (4-bit) or 32 (8-bit), and the path is not switched off by `qmm_bf16dot_enable_for_test`.
bool qmm_bf16dot_active(const QmmArgs& a);

// Rows [m0, m1) of x in the layout the kernel reads (bf16 values, at most K floats' worth of
// storage per row in `out`) and the per-group sums of each row (rows * K / group_size floats
// in `xsum`).
void qmm_bf16dot_prepare_x(const QmmArgs& a, int64_t m0, int64_t m1, float* out, float* xsum);

// y[r * (n1 - n0) + (n - n0)] for r < rows and weight rows n in [n0, n1).
void qmm_bf16dot_rows(const QmmArgs& a, const float* xp, const float* xsum, int64_t rows, int64_t n0, int64_t n1,
                      float* y);

// Tests compare this path with the others: false switches it off process-wide, true back on
// (where the CPU supports it).
void qmm_bf16dot_enable_for_test(bool enabled);

}  // namespace zo::array::kernels
