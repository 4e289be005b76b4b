// The runtime's rule for quantised products of several rows, as the model layer sees it: the
// row count from which a product leaves the batch-invariant decode kernels (kQmmPrefillRows, also
// where grouped expert rows take the many-row kernels), the row counts from which products and
// shared rows take the int8 kernel, and the scope that marks the rows built on this thread as
// positions decoded together for the products that do not pass their own choice
// (QmmRows::kThreadScope, mlx_sys/quantized.h; see zo::array::ScopedQmmSharedRows):
//
//   const mlx_sys::ScopedQmmSharedRows shared_rows(!batch_invariant);
#pragma once

#include "array/kernels/quantized_int8.h"
#include "array/kernels/quantized_prefill.h"
#include "array/quantized.h"

namespace mlx_sys {

using zo::array::quantized_matmul_invariant_rows;
using zo::array::ScopedQmmSharedRows;
using zo::array::kernels::kQmmPrefillRows;
using zo::array::kernels::qmm_int8_min_rows;
using zo::array::kernels::qmm_int8_shared_min_rows;

}  // namespace mlx_sys
