// Helpers shared by the quantised ops (quantized.cpp, ffn_decode.cpp); not part of the public
// API.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "array/array.h"
#include "array/kernels/quantized.h"

namespace zo::array::detail {

struct QuantParams {
  kernels::QuantMode mode;
  int group_size;
  int bits;
};

// The mode, group size and bits of an op's arguments (the mode's defaults where absent), or
// std::invalid_argument naming `op`.
QuantParams resolve_quant(const char* op, const std::string& mode_text, std::optional<int> group_size,
                          std::optional<int> bits);

// Checks scales (and biases) against a packed weight and returns the unpacked column count.
int64_t check_packed(const char* op, const QuantParams& p, const Array& w, const Array& scales,
                     const std::optional<Array>& biases);

kernels::QuantMatrix quant_matrix(const QuantParams& p, const Array& w, const Array& scales, const Array* biases,
                                  float global_scale);

// Weight rows per work item of a decode-sized product of rows of K values at `bits`: about
// 32 KB of weights, 8 to 64 rows.
int64_t decode_column_block(int64_t K, int bits);

// The x the kernel reads: a float32 x that is still to be widened from bfloat16 holds bfloat16
// values exactly, so the kernel reads the bfloat16 source instead (half the bytes, and the
// bfloat16 kernels); the output keeps the float32 x's type.
Array kernel_x(const Array& x);

// The output type of a product of x with weights whose scales are of type `scales`.
Dtype product_dtype(kernels::QuantMode mode, Dtype x, Dtype scales);

// A one-row product of x [K] (element type xe) with a transposed weight matrix of N rows
// into y (ye); x and y are set by the caller where they vary per item.
kernels::QmmArgs one_row_args(const void* x, Dtype xe, int64_t K, int64_t N, Dtype ye, const kernels::QuantMatrix& w);

// Flags between the work items of one pool job: 0 not yet, kFlagReady, kFlagFailed (the item
// that would have set it failed).
inline constexpr int kFlagReady = 1, kFlagFailed = 2;

// Waits until `flag` is set: spins, then sleeps on it, so that a long wait (the thread it waits
// for lost its CPU on a busy machine) leaves the CPU to others instead of competing for it.
// Throws "[op] an earlier item failed" when the flag says so, since what the caller waits for
// never comes.
void wait_flag(std::atomic<int>& flag, const char* op);
void set_flag(std::atomic<int>& flag, int value);
// Sets every flag still unset to kFlagFailed and wakes its waiters.
void fail_flags(std::atomic<int>* flags, size_t count);

// The weight, scale and bias bytes of rows [n0, n1) of a product.
struct RowBytes {
  const char* p[3] = {nullptr, nullptr, nullptr};
  int64_t bytes[3] = {0, 0, 0};
};
RowBytes row_bytes(const kernels::QuantMatrix& m, int64_t n0, int64_t n1);

// Bytes of its chunk's weights a thread asks the memory for while its first item waits for an
// earlier stage: a wait at a stage boundary otherwise leaves the memory idle, and the bytes
// stay in the thread's own cache (its L2) until the kernel reads them.
inline constexpr int64_t kWaitPrefetchBytes = 256 * 1024;

// Requests `r` into the cache while `flag` is unset, counting the bytes against `budget`;
// false once the flag is set or the budget is spent.
bool prefetch_while_unset(const std::atomic<int>& flag, const RowBytes& r, int64_t& budget);

// wait_flag for item `item` of a chunk of items ending at `end`, asking for the weight rows
// of the chunk's items (rows_of(i) -> RowBytes) while the flag is unset.
template <class RowsOf>
void wait_flag_prefetching(std::atomic<int>& flag, int64_t item, int64_t end, const RowsOf& rows_of, const char* op) {
  if (flag.load(std::memory_order_acquire) == 0) {
    int64_t budget = kWaitPrefetchBytes;
    for (int64_t i = item; i < end && prefetch_while_unset(flag, rows_of(i), budget); ++i) {
    }
  }
  wait_flag(flag, op);
}

// `a` moved to expert `e` of its stacked weights: `w_mat` words per weight matrix and `s_mat`
// bytes per scale (and bias) matrix.
inline kernels::QmmArgs at_expert(kernels::QmmArgs a, int64_t e, int64_t w_mat, int64_t s_mat) {
  a.w.w += e * w_mat;
  a.w.scales = static_cast<const char*>(a.w.scales) + e * s_mat;
  if (a.w.biases) a.w.biases = static_cast<const char*>(a.w.biases) + e * s_mat;
  return a;
}

}  // namespace zo::array::detail
