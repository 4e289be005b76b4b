// Quantised products with many rows on int8 dot products: y = x * W^T for affine 4- and 8-bit
// and mxfp4 weights, where x is rounded to 16-bit steps held as two int8 parts first.
//
// Each row of x is rounded in blocks of the weight's group size: e = max|x| / 32512 and
// Q = round(x / e) in [-32512, 32512], split as Q = 256 h + l with h in [-127, 127] and l in
// [-128, 127]. Per output element and group the kernels sum code * h and code * l in int32
// (exactly): the many-row (panel) kernels take h and l as two rows of x (block scales 256 e and
// e) and add the two results; the few-row kernel sums 256 h + l as one integer per chunk. The
// float steps add, in group order, float(sum) * (scale * d) and bias * (the sum of the rounded
// values of the block) with fused multiply-adds. The bias term takes the rounded x, as the code
// term does: the codes are unsigned, so a bias term on the unrounded x would leave the rounding
// error multiplied by the codes' offset instead of by the weights. mxfp4 codes run as
// 2 * value + 12 in [0, 24], the offset taken off with the integer sum of the part.
//
// The integer sums run on vpmaddubsw / vpmaddwd (AVX2) or vpdpbusd (AVX-VNNI, or AVX-512 VNNI
// with the many-row products on 512-bit vectors; chosen at run time). Both give the same exact sums, and the float
// steps are the same, so results are bitwise equal on every machine that runs this path. A row's result depends only on
// that row of x, never on the other rows of the call, the split over threads, or N.
//
// The path is not exact: rounding x costs up to 1/65024 of each block's largest value per
// element (a relative error of a product of 2e-5 to 5e-5 on the 4-bit SmolLM2 models, below the 4e-3 of rounding a
// value to bf16). It is taken by products of at least qmm_int8_min_rows() rows, which already leave the decode kernels'
// summation order (quantized_prefill.h) and so are never part of a batch-invariant or exact scope. Fewer rows keep the
// exact float kernels unless a switch says otherwise: then affine 4-bit products take a few-row kernel that reads each
// weight row as stored (its rows are still independent of one another):
//   - ZO_MLX_INT8_SHARED_ROWS: products of shared rows (QmmArgs::shared_rows: the rows of a
//     batched decode step or a verify window outside exact scopes). Those rows then no longer
//     equal one-row decode, which the exact batched decode and greedy speculation rely on;
//   - ZO_MLX_INT8_DECODE: every product of fewer rows, one-row decode included, so that rows
//     decoded together or verified in a window stay bit-identical to one-row decode, on int8
//     arithmetic throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "array/kernels/quantized.h"

namespace zo::array::kernels {

// Rows from which a product takes this path: ZO_MLX_INT8_PREFILL_ROWS (read once per process;
// values below kQmmPrefillRows count as kQmmPrefillRows, 0 turns the path off), default 32.
int64_t qmm_int8_min_rows();

// Rows from which a product of shared rows takes this path: ZO_MLX_INT8_SHARED_ROWS (read once
// per process; values 1 and 2 count as 2, unset or 0 leaves it off). Two was the measured
// threshold when x was rounded to one int8 per value (on one AVX2 core two rows in about the
// time of one row on the float kernel); with the two int8 parts the few-row kernel does twice
// that integer work, which its 512-bit form (AVX-512 VNNI) halves in instructions: 8-row
// steps of the 4-bit SmolLM2-360M ran in 0.6-0.8 of the float kernels' time.
int64_t qmm_int8_shared_min_rows();

// ZO_MLX_INT8_DECODE (boolean, read once per process; default off).
bool qmm_int8_decode();

// True when `quantized_matmul` takes this path: an int8 instruction set on this CPU, the path
// on, a transposed product of at least qmm_int8_min_rows() rows (shared rows:
// qmm_int8_shared_min_rows()) of contiguous x, and affine
// 4-bit (groups of 32, 64 or 128) or mxfp4 weights, or affine 8-bit ones on a CPU with VNNI
// (on AVX2 alone 8-bit products stay on the float path, which is faster there).
bool qmm_int8_supported(const QmmArgs& a);

// Rows [m0, m1) and columns [n0, n1) of y.
void qmm_int8(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1);

// The rows of x of one many-row product quantised once and shared by the threads that run its
// work items (QmmArgs::int8_rows). Rows are quantised in chunks of kChunk by whichever thread
// first needs them; a thread that needs a chunk another thread is quantising waits for it.
// Without it every thread quantises the rows of its own items again, product after product.
class QmmInt8Rows {
 public:
  static constexpr int64_t kChunk = 16;
  // For products `a` takes to the int8 path (qmm_int8_supported) with at least kChunk rows.
  explicit QmmInt8Rows(const QmmArgs& a);
  // Rows [m0, m1) quantised (with the rest of their chunks, and the rows a tile of rows from m0
  // on reads past m1); returns row m0's values.
  const int8_t* ensure(const QmmArgs& a, int64_t m0, int64_t m1);
  const float* d() const { return d_.get(); }
  const float* xsum() const { return xsum_.get(); }
  const int32_t* qsum() const { return qsum_.get(); }
  int64_t groups() const { return groups_; }

 private:
  int64_t rows_, K_, groups_, chunks_;
  std::unique_ptr<int8_t[]> q_;
  std::unique_ptr<float[]> d_, xsum_;
  std::unique_ptr<int32_t[]> qsum_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;  // per chunk: 0 to do, 1 being quantised, 2 done
};

// The instruction the many-row products sum with on this CPU: "vpdpbusd zmm (AVX-512 VNNI)",
// "vpdpbusd ymm (AVX-512 VNNI)" (test hook only), "vpdpbusd (AVX-VNNI)", "vpmaddubsw (AVX2)",
// or "none".
const char* qmm_int8_instruction();

// A loop of `iters` iterations of twelve independent int8 dot-product chains on that
// instruction and vector width: benchmarks measure the peak with it.
int64_t qmm_int8_peak_loop(int64_t iters);
// The multiply-adds of one iteration of that loop (12 * 32 on 256-bit vectors, 12 * 64 on
// 512-bit ones).
int64_t qmm_int8_peak_macs_per_iter();

// Tests: false switches the path off process-wide (true back on, where the CPU has it), and
// `avx2_only` keeps to the AVX2 instructions on a VNNI CPU and lets 8-bit weights take the
// path on AVX2 as well (qmm_int8 itself takes them on any CPU).
void qmm_int8_enable_for_test(bool enabled);
void qmm_int8_avx2_only_for_test(bool avx2_only);
// Tests: the number of instruction choices this CPU has for the path (best first: AVX-512 VNNI
// on 512-bit vectors, on 256-bit vectors, AVX-VNNI, AVX2; those the CPU lacks left out), and
// which of them to take (0: the best, as without the hook; the last one, AVX2, lets 8-bit
// weights take the path there too, as avx2_only does).
int qmm_int8_choices_for_test();
void qmm_int8_choice_for_test(int choice);
// Tests: the two switches above as if set to these values (nullopt: as the environment says).
void qmm_int8_shared_min_rows_for_test(std::optional<int64_t> rows);
// Tests: the shared-rows threshold set to `rows` for the guard's scope, as the environment says
// after it (also when the test fails inside it).
struct ScopedQmmInt8SharedMinRowsForTest {
  explicit ScopedQmmInt8SharedMinRowsForTest(int64_t rows) { qmm_int8_shared_min_rows_for_test(rows); }
  ~ScopedQmmInt8SharedMinRowsForTest() { qmm_int8_shared_min_rows_for_test(std::nullopt); }
  ScopedQmmInt8SharedMinRowsForTest(const ScopedQmmInt8SharedMinRowsForTest&) = delete;
  ScopedQmmInt8SharedMinRowsForTest& operator=(const ScopedQmmInt8SharedMinRowsForTest&) = delete;
};
void qmm_int8_decode_for_test(std::optional<bool> on);

}  // namespace zo::array::kernels
