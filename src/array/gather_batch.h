// Batch planning shared by the matrix products: which batch entry of each operand feeds each
// output matrix, either by broadcasting batch axes or by explicit gather indices.
#pragma once

#include <optional>

#include "array/array.h"

namespace zo::array::detail {

struct BatchPlan {
  Shape out_batch;        // batch axes of the output
  int32_t x_batches = 1;  // batch entries of the left operand (its batch axes flattened)
  int32_t w_batches = 1;  // of the right operand
  Array lhs, rhs;         // uint32 [prod(out_batch)]: entry of each operand per output matrix
};

// Batch axes of x [..., M, K] and w [..., R, C] broadcast against each other.
BatchPlan plan_broadcast(const Array& x, const Array& w);

// Explicit indices into the flattened batch axes (absent: every entry in order, shaped like
// that operand's batch axes); the two index arrays broadcast together.
BatchPlan plan_gather(const char* op, const Array& x, const Array& w, const std::optional<Array>& lhs,
                      const std::optional<Array>& rhs);

// Evaluation-time check that every index is inside its operand; throws std::out_of_range
// "[op] Index <i> is out of range for a batch of <n>."
void check_gather_indices(const char* op, const Array& lhs, int64_t x_batches, const Array& rhs, int64_t w_batches);

// Output columns are computed in blocks of this many, so one output row of a wide product
// can still be spread over threads (each column is computed by one thread in fixed order).
inline constexpr int64_t kColumnBlock = 64;
inline int64_t column_blocks(int64_t n) { return (n + kColumnBlock - 1) / kColumnBlock; }
// Rows of the left operand handled together by one work item (they share unpacked weights).
inline constexpr int64_t kRowBlock = 8;

}  // namespace zo::array::detail
