// SIMD loops for the dense element-wise work of a decode step (residual adds, gated
// activations, dtype changes). Each element's result depends on that element only and is
// computed the same way wherever it falls in a vector, so splitting the work changes nothing.
// Callers fall back to the generic loops when a function returns false.
#pragma once

#include <cstdint>

#include "array/kernels/scalar_io.h"

namespace zo::array::kernels {
struct NormArgs;
}

namespace zo::array::kernels {

// False on CPUs without the SIMD loops (every function below then returns false).
bool elementwise_fast_available();

enum class FastBinary { add, subtract, multiply, divide };

// y[i] = a[i] op b[i] over n elements of type e (f32 or bf16; bf16 is computed in float and
// rounded to nearest even, as the generic loop does). y may be a or b.
bool binary_dense_fast(FastBinary op, Dtype e, const void* a, const void* b, void* y, int64_t n);

// binary_dense_fast with each of a, b and y of its own type (f32 or bf16): the operands are
// widened to float as they are read and the float result rounded to y's type as it is
// written, the bits of casting a and b to f32, computing in f32 and casting the result. y may
// be a or b when of the same type.
bool binary_mixed_fast(FastBinary op, Dtype ea, const void* a, Dtype eb, const void* b, Dtype ey, void* y, int64_t n);

// y[i] = 1 / (1 + exp(-x[i])) over n elements of type e (f32 or bf16). y may be x.
bool sigmoid_dense_fast(Dtype e, const void* x, void* y, int64_t n);

// y[i] = (x[i] * sigmoid(x[i])) * u[i] over n elements of type e (f32 or bf16), each step
// rounded to e as the sigmoid and multiply loops above round it (the SwiGLU activation, bit
// for bit those three loops). y may be x or u.
bool silu_mul_dense_fast(Dtype e, const void* x, const void* u, void* y, int64_t n);

// silu_mul_dense_fast with a bf16 result from inputs of type xe and ue (f32 or bf16): an f32
// input is rounded to bf16 as convert_dense_fast rounds it, a block at a time, then the bf16
// loop runs on the block. The bits of casting the inputs first, without the casts' passes over
// memory. y never aliases an f32 input.
bool silu_mul_bf16_fast(Dtype xe, const void* x, Dtype ue, const void* u, void* y, int64_t n);

// RMS norm of rows [r0, r1) with the scalar loop's exact arithmetic, when x, y and the weight
// (contiguous, or absent) share one type, f32 or bf16.
bool rms_norm_fast(const NormArgs& p, int64_t r0, int64_t r1);

// y[i] = x[i] converted from `from` to `to` (bf16 <-> f32). y never aliases x.
bool convert_dense_fast(Dtype from, Dtype to, const void* x, void* y, int64_t n);

// Softmax of one contiguous row of n elements of type e (f32 or bf16) into y (same type, never
// aliasing x), with the scalar loop's steps and rounding (`precise`: the exponentials are kept
// in float until the division). The sum's order is fixed, so the result does not depend on the
// machine or on the other rows. False, with y unspecified, for a row holding a NaN or without a
// finite maximum, and on CPUs without the SIMD loops.
bool softmax_row_fast(Dtype e, bool precise, const void* x, void* y, int64_t n);

}  // namespace zo::array::kernels
