// Quantisation operations: quantize, dequantize, the quantised matrix product and its
// gathered (expert-indexed) form, gathered float matmul, and 8-bit float conversion.
//
// Layouts and modes are described in kernels/quantized.h. Mode texts: "affine", "mxfp4",
// "mxfp8", "nvfp4"; group size and bits default to the mode's (affine 64/4, mxfp4 32/4,
// mxfp8 32/8, nvfp4 16/4). Arguments are checked when the op is built and errors name it:
// "[quantize] ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "array/array.h"

namespace zo::array {

// Quantises w [..., K] (rank >= 2, K a multiple of the group size, float16/bfloat16/float32)
// per group along the last axis. Returns [packed uint32 [..., K * bits / 32], scales
// [..., K / group]] plus biases for affine (scales/biases in w's dtype; uint8 scales for the
// other modes). `global_scale` (a float scalar) is used by nvfp4 only.
std::vector<Array> quantize(const Array& w, std::optional<int> group_size, std::optional<int> bits,
                            const std::string& mode = "affine",
                            const std::optional<Array>& global_scale = std::nullopt);

// Inverse of quantize. Output dtype: `dtype` when given, else the scales' dtype for affine
// and bfloat16 for the other modes.
Array dequantize(const Array& w, const Array& scales, const std::optional<Array>& biases, std::optional<int> group_size,
                 std::optional<int> bits, const std::string& mode = "affine",
                 const std::optional<Array>& global_scale = std::nullopt, std::optional<Dtype> dtype = std::nullopt);

// How the rows of a quantised product relate, which decides the kernels a product of a few
// rows may take:
//   kAlone  - each row is its own position: below quantized_matmul_invariant_rows() rows, every
//             row's result equals the same row multiplied alone (exact and batch-invariant
//             projections, prefill chunks);
//   kShared - the rows are positions decoded together (the rows of a batched decode step, a
//             verify window), whose results need not equal the same rows projected alone. When
//             ZO_MLX_INT8_SHARED_ROWS is set, such a product of at least that many rows (affine
//             4-bit) rounds x to int8 (kernels/quantized_int8.h), as long prefills do: each row
//             still depends only on itself, but no longer equals its one-row product. With the
//             switch unset (the default) it runs as kAlone.
// The choice is made when the product is built and held by its node, so a compiled graph
// replays the choice it was traced with: a cache of compiled graphs keys on it.
enum class QmmRows : uint8_t { kAlone, kShared };

// x [..., M, K] times the quantised W: transpose (W [..., N, K]) gives x * W^T, else
// (W [..., K, N]) x * W. Batch axes broadcast. Output [..., M, N] in promote(x, scales) for
// affine, x's dtype otherwise. Accumulates in float32.
//
// Batch invariance: while the rows of x (all axes but the last, together) number fewer than
// quantized_matmul_invariant_rows(), every row's result is bit-identical to the same row
// multiplied alone, whatever the other rows are (the decode kernels sum each output element in
// one fixed order; with ZO_MLX_INT8_DECODE, affine 4-bit products of every row count there run
// on int8 activations, still row by row). Batch axes of x against one 2-D weight are taken as
// rows of one product then, so each weight block is read once for all of them. Longer products
// run on the prefill kernels, which sum in another order; so may products of shared rows
// (`rows`, see QmmRows).
Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                       bool transpose = true, std::optional<int> group_size = std::nullopt,
                       std::optional<int> bits = std::nullopt, const std::string& mode = "affine",
                       QmmRows rows = QmmRows::kAlone);

// The number of rows from which quantized_matmul leaves the batch-invariant decode kernels.
int64_t quantized_matmul_invariant_rows();

// quantized_matmul of x's batch entry lhs_indices[i] with W's batch entry rhs_indices[i]
// (absent indices: every batch entry in order). The index arrays broadcast together; output
// = index shape + [M, N]. An index outside its batch fails at evaluation.
// `sorted_indices`: the caller has put the rows in expert order. A transposed product of
// one-row matrices, x's entry i taken by output i, at least kQmmPrefillRows of them, then runs
// as one product of all its rows, each run of one expert against that expert's weights, on the
// many-row kernels (int8 dot products where the dense products of as many rows take them).
// A row's result then depends on the row count of the call, as a dense product's does; not set,
// every row is a one-row product. Other shapes take it as a hint only.
Array gather_qmm(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                 const std::optional<Array>& lhs_indices, const std::optional<Array>& rhs_indices,
                 bool transpose = true, std::optional<int> group_size = std::nullopt,
                 std::optional<int> bits = std::nullopt, const std::string& mode = "affine",
                 bool sorted_indices = false);

// One quantised expert stack [E, rows, cols] (transposed layout: each expert's weight rows
// are quantised along cols).
struct QuantizedStack {
  Array w;
  Array scales;
  std::optional<Array> biases;
};

// The routed experts of one token as one node: for each of the k pairs j (indices[j] an
// expert of the stacks, weights[j] its routing weight), g_j = x gate_e^T and u_j = x up_e^T
// (gathered products, in promote(x, scales) for affine, x's type otherwise), the activation
// a_j = (g_j * sigmoid(g_j)) * u_j rounded after each step as the element-wise ops round it,
// y_j = a_j down_e^T, and out = sum over ascending j of y_j * weights[j] in float32, stored in
// `out_dtype`. Bitwise the same as building those steps as separate ops (gather_qmm, sigmoid,
// multiply, gather_qmm, and a float32 weighted sum of that order).
//
// It runs as one pool job whose work items are, in order, the gate and up blocks of every
// expert, the down blocks, then the column blocks of the sum: an item waits only on items
// before it (the last block of an expert's gate and up computes its activation; the sum waits
// for every down block), so no thread idles between the stages and the weights stream
// without a hand-off to the calling thread. x [..., K] holds one row; the output is x's shape
// with the last dimension replaced by the down stack's rows. The stacks share the quantisation
// (mode, group size, bits, biases or not).
Array moe_decode_experts(const Array& x, const QuantizedStack& gate, const QuantizedStack& up,
                         const QuantizedStack& down, const Array& indices, const Array& weights,
                         std::optional<int> group_size, std::optional<int> bits, const std::string& mode,
                         Dtype out_dtype);

// True when moe_decode_experts takes these operands: one row of x, stacks of a matching
// geometry, activations in float32 or bfloat16 on a CPU with the SIMD element-wise loops (the
// ones the separate ops use), float routing weights and output.
bool moe_decode_experts_supported(const Array& x, const QuantizedStack& gate, const QuantizedStack& up,
                                  const QuantizedStack& down, const Array& indices, const Array& weights,
                                  const std::string& mode, Dtype out_dtype);

// One token's dense SwiGLU feed-forward with its residual adds as one node:
//   h = residual + attn, n = rms_norm(h, norm_weight, eps), g = n gate^T, u = n up^T,
//   a = (g * sigmoid(g)) * u, out = h + a down^T,
// every step rounded to the residual's type as the separate ops round it, so the result is
// bitwise theirs (add, rms_norm, quantized_matmul, silu_mul, quantized_matmul, add). `up`
// absent: `gate` is the packed gate/up matrix [2I, ...], up its rows [I, 2I).
//
// It runs as one pool job in three stages (parallel_for_stages) whose items wait only on
// items before them: the norm, the gate and up blocks (the second of a block's gate and up
// items computes the block's activation), then the down blocks (the last one adds the
// residual). A thread whose first item waits asks for its chunk's weights meanwhile, and
// nothing returns to the calling thread between the stages.
// residual and attn hold one row [..., H]; the output has their shape and type.
Array ffn_decode_block(const Array& residual, const Array& attn, const Array& norm_weight, float eps,
                       const QuantizedStack& gate, const std::optional<QuantizedStack>& up, const QuantizedStack& down,
                       std::optional<int> group_size, std::optional<int> bits, const std::string& mode);

// True when ffn_decode_block takes these operands: one row of residual and attn of one type,
// float32 or bfloat16, a norm weight of that type, 2-D matrices of one quantisation whose
// products keep that type, on a CPU with the SIMD element-wise loops.
bool ffn_decode_block_supported(const Array& residual, const Array& attn, const Array& norm_weight,
                                const QuantizedStack& gate, const std::optional<QuantizedStack>& up,
                                const QuantizedStack& down, const std::string& mode);

// 8-bit float bytes (uint8, E4M3) widened to a float dtype.
Array from_fp8(const Array& x, Dtype dtype);

}  // namespace zo::array
