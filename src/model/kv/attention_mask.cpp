/*
 * Builds boolean visibility masks, with lazy MLX comparisons for the causal and batched layouts
 * and a host byte table for the ring. Sizes go through mask_dim, which stops on values past 32
 * bits before they become MLX dimensions. The causal mask stays lazy and joins the caller's graph,
 * while the other two are evaluated before they return. The functions share no state, so they can
 * be called in any order.
 */
#include "model/kv/attention_mask.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

// What this file's broken invariants name (ZO_FATAL).
constexpr const char* kMaskCheck = "attention mask";

constexpr uint64_t kI32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// MLX dimensions are int32, so a larger value stops here instead of narrowing to a wrong or
// negative size.
int32_t mask_dim(uint64_t v) {
  if (v > kI32Max) ZO_FATAL(kMaskCheck, "attention mask dimension exceeds 32 bits");
  return static_cast<int32_t>(v);
}

// Callers pass the range end through mask_dim first, so the bounds convert to double exactly and
// the values fit Int32.
MlxArray i32_range(uint64_t first, uint64_t end) {
  return ops::arange(static_cast<double>(first), static_cast<double>(end), 1.0, MlxDtype::Int32);
}

MlxArray i32_scalar(int64_t v) {
  const int32_t x = static_cast<int32_t>(v);
  return MlxArray::from_raw_data({reinterpret_cast<const uint8_t*>(&x), sizeof x}, {1}, MlxDtype::Int32);
}

MlxArray bool_from_bytes(const std::vector<uint8_t>& bytes, const std::vector<int32_t>& shape) {
  return MlxArray::from_raw_data(bytes, shape, MlxDtype::Bool);
}

}  // namespace

MlxArray create_causal_mask(uint64_t s, uint64_t offset, std::optional<uint64_t> window) {
  const uint64_t total = offset + s;
  const int32_t n_keys = mask_dim(total);
  const int32_t n_queries = mask_dim(s);
  MlxArray keys = i32_range(0, total);
  // At offset 0 queries and keys cover the same positions, so one range serves both.
  MlxArray queries = offset == 0 ? keys : i32_range(offset, total);
  // A column of queries against a row of keys broadcasts to the [S, offset + S] table.
  MlxArray q_col = ops::reshape(queries, {n_queries, 1});
  MlxArray k_row = ops::reshape(keys, {1, n_keys});
  MlxArray mask = ops::greater_equal(q_col, k_row);
  if (window) {
    // A window at least as long as the whole range limits nothing; clamping keeps key + w in
    // 32 bits without changing the result.
    const uint64_t w = std::min<uint64_t>(*window, std::max<uint64_t>(total, 1));
    // The lower bound q - w < k is tested as q < k + w. For q = 9 and w = 4 the first visible key
    // is 6, since 6 + 4 > 9 while 5 + 4 is not. A window of 0 leaves no key visible.
    MlxArray shifted = ops::add(k_row, i32_scalar(static_cast<int64_t>(w)));
    mask = ops::logical_and(mask, ops::less(q_col, shifted));
  }
  return mask;
}

MlxArray create_ring_sliding_mask(uint64_t s, uint64_t window, uint64_t capacity, uint64_t offset) {
  if (s < 1) ZO_FATAL(kMaskCheck, "ring mask requires at least one query");
  if (window < 1 || window > capacity) {
    ZO_FATAL(kMaskCheck, "ring capacity " + std::to_string(capacity) + " must contain the sliding window " +
                             std::to_string(window));
  }
  const int32_t rows = mask_dim(s);
  const int32_t cols = mask_dim(capacity);
  // Keeps offset + s within int64, since the position arithmetic below is signed.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - s)
    ZO_FATAL(kMaskCheck, "ring mask offset overflow");
  const int64_t last = static_cast<int64_t>(offset + s - 1);
  const int64_t cap = cols;
  std::vector<int64_t> pos(static_cast<size_t>(cols));
  for (int64_t c = 0; c < cap; ++c) {
    // r is how far slot c's newest position lies behind last. With last = 11 and cap = 8, slot 7
    // gives r = 4 and position 7. C++ remainders take the dividend's sign, so a negative r is
    // shifted into 0 .. cap - 1.
    int64_t r = (last - c) % cap;
    if (r < 0) r += cap;
    pos[static_cast<size_t>(c)] = last - r;
  }
  const int64_t w = static_cast<int64_t>(window);
  std::vector<uint8_t> bytes(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t q = static_cast<int64_t>(offset) + r;
    uint8_t* row = bytes.data() + r * cap;
    for (int64_t c = 0; c < cap; ++c) {
      const int64_t p = pos[static_cast<size_t>(c)];
      // The p >= 0 test hides slots not yet written. With one query at 0, window 3 and capacity 5,
      // slot 3 computes to -2, which would otherwise pass as inside the window. The p <= q test
      // hides later tokens of the same chunk from earlier rows.
      row[c] = (p >= 0 && q - w < p && p <= q) ? 1 : 0;
    }
  }
  MlxArray mask = bool_from_bytes(bytes, {rows, cols});
  mlx_sys::eval({&mask});
  return mask;
}

MlxArray batched_decode_validity_mask_with_window(const std::vector<uint64_t>& row_valid_lengths, uint64_t key_len,
                                                  std::optional<uint64_t> window) {
  if (row_valid_lengths.empty()) ZO_FATAL(kMaskCheck, "batched decode mask requires at least one row");
  if (key_len == 0) ZO_FATAL(kMaskCheck, "batched decode mask requires key_len > 0");
  if (window && *window == 0) ZO_FATAL(kMaskCheck, "batched decode sliding window must be positive");
  const int32_t n_keys = mask_dim(key_len);
  const int32_t batch = mask_dim(row_valid_lengths.size());
  std::vector<int32_t> lengths;
  std::vector<int32_t> starts;
  lengths.reserve(row_valid_lengths.size());
  for (uint64_t n : row_valid_lengths) {
    // With n <= key_len, and key_len already checked by mask_dim, both int32 casts below are
    // exact.
    if (n < 1 || n > key_len) {
      ZO_FATAL(kMaskCheck, "row valid length " + std::to_string(n) + " out of range 1..=" + std::to_string(key_len));
    }
    lengths.push_back(static_cast<int32_t>(n));
    // Comparing before subtracting keeps the unsigned difference from wrapping. With a window of
    // 2, n = 5 starts at key 3 and n = 1 starts at key 0.
    starts.push_back(window && n >= *window ? static_cast<int32_t>(n - *window) : 0);
  }
  auto column = [batch](const std::vector<int32_t>& v) {
    return MlxArray::from_raw_data({reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(int32_t)},
                                   {batch, 1, 1, 1}, MlxDtype::Int32);
  };
  MlxArray keys = ops::reshape(i32_range(0, key_len), {1, 1, 1, n_keys});
  MlxArray mask = ops::less(keys, column(lengths));
  if (window) mask = ops::logical_and(mask, ops::greater_equal(keys, column(starts)));
  mlx_sys::eval({&mask});
  return mask;
}

}  // namespace zo::model
