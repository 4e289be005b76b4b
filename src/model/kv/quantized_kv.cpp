/*
 * Stores one layer's keys and values as packed words plus scales and biases, three buffers that
 * share the same token rows. A write quantises the new tokens and puts the three parts at the same
 * row offset; a read slices one row range from all three and dequantises it. Growing allocates
 * zeroed buffers and copies the old rows over. The layer types pass bits and group size down at
 * each call, because the tensor struct keeps neither.
 */
#include "model/kv/quantized_kv.h"

#include <limits>
#include <string>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

// What this file's broken invariants name (ZO_FATAL).
constexpr const char* kQuantizedKvCheck = "quantized kv";

// Shapes and slice bounds are int32, so a larger token count stops here instead of wrapping to a
// negative index.
int32_t rows_i32(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    ZO_FATAL(kQuantizedKvCheck, "KV token index exceeds 32 bits");
  return static_cast<int32_t>(v);
}

MlxArray slice_token_rows(const MlxArray& x, uint64_t first, uint64_t end) {
  const std::vector<int32_t> s = x.shape();
  return ops::slice(x, {0, 0, rows_i32(first), 0}, {s[0], s[1], rows_i32(end), s[3]}, {1, 1, 1, 1});
}

MlxArray write_rows(const MlxArray& buffer, const MlxArray& update, uint64_t at) {
  const std::vector<int32_t> s = update.shape();
  const int32_t a = rows_i32(at);
  return ops::slice_update(buffer, update, {0, 0, a, 0}, {s[0], s[1], a + s[2], s[3]}, {1, 1, 1, 1});
}

int32_t qkv_i32(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

// The storage code below does not check its spec and divides by group_size, so a spec has to pass
// here before a layer is built with it.
bool is_supported_kv_quant_spec(const KvQuantSpec& spec) {
  const bool bits_ok = spec.bits == 4 || spec.bits == 6 || spec.bits == 8;
  const bool group_ok = spec.group_size == 32 || spec.group_size == 64 || spec.group_size == 128;
  return bits_ok && group_ok;
}

QuantizedTensorKV QuantizedTensorKV::from_quantized(const MlxArray& x, int32_t bits, int32_t group_size) {
  std::vector<MlxArray> parts = ops::quantize(x, group_size, bits);
  if (parts.size() != 3) ZO_FATAL(kQuantizedKvCheck, "affine quantize must return [packed, scales, biases]");
  return {std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

QuantizedTensorKV QuantizedTensorKV::zero_buffers(int32_t n_kv_heads, uint64_t capacity, int32_t head_dim,
                                                  MlxDtype dtype, int32_t bits, int32_t group_size) {
  const int32_t rows = rows_i32(capacity);
  // With head_dim 128, 4 bits and groups of 64, one token of one head takes 128 * 4 / 32 = 16
  // words, 2 scales and 2 biases.
  return {ops::zeros({1, n_kv_heads, rows, head_dim * bits / 32}, MlxDtype::Uint32),
          ops::zeros({1, n_kv_heads, rows, head_dim / group_size}, dtype),
          ops::zeros({1, n_kv_heads, rows, head_dim / group_size}, dtype)};
}

void QuantizedTensorKV::write_tokens(const MlxArray& x, uint64_t first, int32_t bits, int32_t group_size) {
  QuantizedTensorKV q = from_quantized(x, bits, group_size);
  // Move the stored arrays into the updates so the buffers keep a single owner.
  packed = write_rows(std::move(packed), q.packed, first);
  scales = write_rows(std::move(scales), q.scales, first);
  biases = write_rows(std::move(biases), q.biases, first);
}

MlxArray QuantizedTensorKV::dequantize_tokens(uint64_t first, uint64_t end, int32_t n_kv_heads, int32_t head_dim,
                                              MlxDtype dtype, int32_t bits, int32_t group_size) const {
  // An inverted range counts as empty too, and returns before any slice is made.
  if (first >= end) return ops::zeros({1, n_kv_heads, 0, head_dim}, dtype);
  // Each token row carries its own scales and biases, so a range decodes without its neighbours.
  MlxArray p = ops::contiguous(slice_token_rows(packed, first, end));
  MlxArray s = ops::contiguous(slice_token_rows(scales, first, end));
  MlxArray b = ops::contiguous(slice_token_rows(biases, first, end));
  return ops::dequantize_with_mode(p, s, &b, group_size, bits, mlx_sys::QuantMode::Affine, dtype);
}

QuantizedTensorKV QuantizedTensorKV::grown(uint64_t rows, int32_t n_kv_heads, uint64_t new_capacity, int32_t head_dim,
                                           MlxDtype dtype, int32_t bits, int32_t group_size) const {
  QuantizedTensorKV out = zero_buffers(n_kv_heads, new_capacity, head_dim, dtype, bits, group_size);
  if (rows == 0) return out;
  out.packed = write_rows(std::move(out.packed), slice_token_rows(packed, 0, rows), 0);
  out.scales = write_rows(std::move(out.scales), slice_token_rows(scales, 0, rows), 0);
  out.biases = write_rows(std::move(out.biases), slice_token_rows(biases, 0, rows), 0);
  return out;
}

void QuantizedLayerKV::write_tokens(uint64_t first, const MlxArray& k, const MlxArray& v) {
  const uint64_t t = static_cast<uint64_t>(k.shape().at(2));
  // Testing first before subtracting keeps capacity - first from wrapping, and comparing t avoids
  // the sum first + t. With capacity 8 and first 6, 3 tokens exceed the 2 free rows and stop. The
  // tensor writes below have no such check.
  if (first > capacity || t > capacity - first) ZO_FATAL(kQuantizedKvCheck, "quantized KV write past capacity");
  k_quant.write_tokens(k, first, qkv_i32(spec.bits), qkv_i32(spec.group_size));
  v_quant.write_tokens(v, first, qkv_i32(spec.bits), qkv_i32(spec.group_size));
}

void QuantizedLayerKV::ensure_capacity(uint64_t new_capacity, int32_t n_kv_heads, int32_t head_dim, MlxDtype dtype) {
  if (capacity >= new_capacity) return;
  // The old capacity is the number of rows to copy, so it may change only after both tensors have
  // grown. From capacity 0 nothing is copied and the call simply allocates.
  k_quant =
      k_quant.grown(capacity, n_kv_heads, new_capacity, head_dim, dtype, qkv_i32(spec.bits), qkv_i32(spec.group_size));
  v_quant =
      v_quant.grown(capacity, n_kv_heads, new_capacity, head_dim, dtype, qkv_i32(spec.bits), qkv_i32(spec.group_size));
  capacity = new_capacity;
}

MlxArray QuantizedLayer::dequantize_k(uint64_t first, uint64_t end) const {
  return kv.k_quant.dequantize_tokens(first, end, n_kv_heads, head_dim, dtype, qkv_i32(kv.spec.bits),
                                      qkv_i32(kv.spec.group_size));
}

MlxArray QuantizedLayer::dequantize_v(uint64_t first, uint64_t end) const {
  return kv.v_quant.dequantize_tokens(first, end, n_kv_heads, head_dim, dtype, qkv_i32(kv.spec.bits),
                                      qkv_i32(kv.spec.group_size));
}

uint64_t QuantizedLayer::bytes_per_token() const {
  // Multiplying by bits before dividing matters: 16 * 4 / 32 is 2 words, while 16 / 32 would
  // already be 0. For head_dim 128, 4 bits, groups of 64 and float16, packed is 64 bytes and side
  // is 8, so 8 heads come to 2 * 8 * 72 = 1152.
  const uint64_t packed = static_cast<uint64_t>(head_dim) * kv.spec.bits / 32 * 4;
  const uint64_t side = 2 * (static_cast<uint64_t>(head_dim) / kv.spec.group_size) * mlx_sys::size_bytes(dtype);
  return 2 * static_cast<uint64_t>(n_kv_heads) * (packed + side);
}

}  // namespace zo::model
