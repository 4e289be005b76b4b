#include "mlx_sys/quantized.h"

#include <string>

#include "mlx_sys/op_wrapper.h"

namespace mlx_sys {

const char* quant_mode_text(QuantMode mode) {
  switch (mode) {
    case QuantMode::Affine: return "affine";
    case QuantMode::Mxfp4: return "mxfp4";
    case QuantMode::Mxfp8: return "mxfp8";
    case QuantMode::Nvfp4: return "nvfp4";
  }
  return "unknown";  // refused by the runtime as an invalid mode
}

}  // namespace mlx_sys

namespace mlx_sys::ops {

using internal::opt_raw;
using internal::run_op;

namespace {
mlx_optional_int present(int32_t v) { return {v, true}; }
}  // namespace

std::vector<MlxArray> quantize(const MlxArray& w, int32_t group_size, int32_t bits) {
  op_count::add();
  mlx_stream s = default_gpu_raw();
  install_recoverable_error_handler();
  // The slot starts empty: a quantise that failed in poison mode never stored a vector, so
  // the size read below fails and ends the body (the closure call then fails as a whole).
  mlx_vector_array slot{nullptr};
  if (mlx_quantize(&slot, w.raw(), present(group_size), present(bits), "affine", mlx_array{nullptr}, s) != 0) {
    fail_operation("mlx_quantize");
  }
  MlxVectorArray vec(slot);
  return vec.to_vec();
}

MlxArray dequantize(const MlxArray& w, const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                    int32_t bits) {
  return run_op("mlx_dequantize", [&](mlx_array* out, mlx_stream s) {
    return mlx_dequantize(out, w.raw(), scales.raw(), opt_raw(biases), present(group_size), present(bits), "affine",
                          mlx_array{nullptr}, mlx_optional_dtype{0, false}, s);
  });
}

MlxArray dequantize_with_mode(const MlxArray& w, const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                              int32_t bits, QuantMode mode, std::optional<MlxDtype> dtype_or_none) {
  mlx_optional_dtype dtype{dtype_or_none ? int(*dtype_or_none) : 0, dtype_or_none.has_value()};
  return run_op("mlx_dequantize", [&](mlx_array* out, mlx_stream s) {
    return mlx_dequantize(out, w.raw(), scales.raw(), opt_raw(biases), present(group_size), present(bits),
                          quant_mode_text(mode), mlx_array{nullptr}, dtype, s);
  });
}

MlxArray quantized_matmul_with_mode(const MlxArray& x, const MlxArray& w, const MlxArray& scales,
                                    const MlxArray* biases, int32_t group_size, int32_t bits, QuantMode mode,
                                    QmmRows rows) {
  // Decode steps and batched rows may run the quantised product on the runtime's int8 few-row
  // kernel, while a lone row must keep the result it has alone (a row's result never depends on
  // how many rows run with it). The product therefore has to know how its rows relate, so it
  // goes through the entry that carries that relation; otherwise it is mlx_quantized_matmul
  // with the same arguments, and a failure names mlx_quantized_matmul.
  return run_op("mlx_quantized_matmul", [&](mlx_array* out, mlx_stream s) {
    return zo_mlx_quantized_matmul_rows(out, x.raw(), w.raw(), scales.raw(), opt_raw(biases), true, present(group_size),
                                        present(bits), quant_mode_text(mode), rows == QmmRows::kShared, s);
  });
}

MlxArray from_fp8(const MlxArray& x) {
  return run_op("mlx_from_fp8",
                [&](mlx_array* out, mlx_stream s) { return mlx_from_fp8(out, x.raw(), int(MlxDtype::Float32), s); });
}

}  // namespace mlx_sys::ops
