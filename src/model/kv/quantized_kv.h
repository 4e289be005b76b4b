// Affine-quantised KV storage of one attention layer.
//
// Keys and values [1, n_kv_heads, capacity, head_dim] are quantised along head_dim in groups
// of `group_size` with the array runtime's affine mode: `packed` holds uint32 words
// [1, H, capacity, head_dim * bits / 32], `scales` and `biases` [1, H, capacity,
// head_dim / group_size] in the layer's element type. Writes quantise the new tokens and put
// the three results into their rows with slice updates (in place when the layer holds the only
// reference); reads dequantise a token range.
#pragma once

#include <cstdint>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"

namespace zo::model {

// True for the specs this cache stores quantised: bits 4, 6 or 8 and group size 32, 64 or 128.
bool is_supported_kv_quant_spec(const KvQuantSpec& spec);

struct QuantizedTensorKV {
  mlx_sys::MlxArray packed;
  mlx_sys::MlxArray scales;
  mlx_sys::MlxArray biases;

  // Quantises x [1, H, T, D]. Stops with "affine quantize must return [packed, scales, biases]"
  // when the runtime returns another number of arrays.
  static QuantizedTensorKV from_quantized(const mlx_sys::MlxArray& x, int32_t bits, int32_t group_size);
  // Zero rows for `capacity` tokens.
  static QuantizedTensorKV zero_buffers(int32_t n_kv_heads, uint64_t capacity, int32_t head_dim,
                                        mlx_sys::MlxDtype dtype, int32_t bits, int32_t group_size);
  // Quantises x [1, H, T, D] into rows [first, first + T). REQUIRES: first + T <= rows.
  void write_tokens(const mlx_sys::MlxArray& x, uint64_t first, int32_t bits, int32_t group_size);
  // Dequantised rows [first, end) as [1, H, end - first, D] of `dtype`; an empty range gives
  // a zero-length array.
  mlx_sys::MlxArray dequantize_tokens(uint64_t first, uint64_t end, int32_t n_kv_heads, int32_t head_dim,
                                      mlx_sys::MlxDtype dtype, int32_t bits, int32_t group_size) const;
  // Copies rows [0, rows) of this tensor into fresh zero buffers of `new_capacity` rows.
  QuantizedTensorKV grown(uint64_t rows, int32_t n_kv_heads, uint64_t new_capacity, int32_t head_dim,
                          mlx_sys::MlxDtype dtype, int32_t bits, int32_t group_size) const;
};

struct QuantizedLayerKV {
  QuantizedTensorKV k_quant;
  QuantizedTensorKV v_quant;
  uint64_t capacity = 0;
  KvQuantSpec spec;

  // Writes K and V [1, H, T, D] at rows [first, first + T). Stops with "quantized KV write past
  // capacity" when they do not fit.
  void write_tokens(uint64_t first, const mlx_sys::MlxArray& k, const mlx_sys::MlxArray& v);
  // Grows both tensors to `new_capacity` rows keeping rows [0, capacity); no effect when the
  // capacity already suffices.
  void ensure_capacity(uint64_t new_capacity, int32_t n_kv_heads, int32_t head_dim, mlx_sys::MlxDtype dtype);
};

// A quantised attention layer and the dense geometry it stands for. Never a ring.
struct QuantizedLayer {
  std::optional<mlx_sys::MlxArray> k_view;  // dequantised view of the last append
  std::optional<mlx_sys::MlxArray> v_view;
  QuantizedLayerKV kv;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  mlx_sys::MlxDtype dtype = mlx_sys::MlxDtype::Float32;

  void drop_views() {
    k_view.reset();
    v_view.reset();
  }
  // Dequantised tokens [first, end).
  mlx_sys::MlxArray dequantize_k(uint64_t first, uint64_t end) const;
  mlx_sys::MlxArray dequantize_v(uint64_t first, uint64_t end) const;
  // Bytes one token of K plus V takes.
  uint64_t bytes_per_token() const;
};

}  // namespace zo::model
