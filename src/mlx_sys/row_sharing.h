// The runtime's rule for quantised products of several rows, as the model layer sees it: the
// row count from which a product leaves the batch-invariant decode kernels (kQmmPrefillRows, also
// where grouped expert rows take the many-row kernels) and the row counts from which products and
// shared rows take the int8 kernel. Each product names its rows' relation (QmmRows,
// mlx_sys/quantized.h).
#pragma once

#include "array/kernels/quantized_int8.h"
#include "array/kernels/quantized_prefill.h"
#include "array/quantized.h"

namespace mlx_sys {

using zo::array::quantized_matmul_invariant_rows;
using zo::array::kernels::kQmmPrefillRows;
using zo::array::kernels::qmm_int8_min_rows;
using zo::array::kernels::qmm_int8_shared_min_rows;

}  // namespace mlx_sys
