// Owned array handles and element types of the array wrappers.
//
//   MlxArray a = MlxArray::from_f32_slice({1, 2, 3});
//   MlxArray b = ops::add(a, a);          // lazy; fatal MlxFatalError on failure
//   eval({&b});
//   std::span<const float> v = b.data_f32();
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mlx_sys/zo_shim.h"

namespace mlx_sys {

// Element types in the runtime's code order (codes cross the flat interface and are stored
// in KV blobs).
enum class MlxDtype : int32_t {
  Bool = 0,
  Uint8 = 1,
  Uint16 = 2,
  Uint32 = 3,
  Uint64 = 4,
  Int8 = 5,
  Int16 = 6,
  Int32 = 7,
  Int64 = 8,
  Float16 = 9,
  Float32 = 10,
  Float64 = 11,
  Bfloat16 = 12,
  Complex64 = 13,
};

size_t size_bytes(MlxDtype t);
uint32_t size_shift(MlxDtype t);
// The variant name: "Bool", "Float32", "Bfloat16", ...
const char* debug_name(MlxDtype t);
// Float16, Float32 or Bfloat16: the floating element types the GPU kernels compute in
// (Float64 is host-only and not one of them).
inline bool is_kernel_float(MlxDtype t) {
  return t == MlxDtype::Float16 || t == MlxDtype::Float32 || t == MlxDtype::Bfloat16;
}

// One owned array handle. Empty only as the poisoned result of a failed operation inside a
// compiled-closure body. Copying shares the runtime array; destruction frees the handle.
class MlxArray {
 public:
  MlxArray() = default;
  explicit MlxArray(mlx_array raw) : h_(raw) {}
  MlxArray(const MlxArray& other);
  MlxArray& operator=(const MlxArray& other);
  MlxArray(MlxArray&& other) noexcept : h_(other.h_) { other.h_.ctx = nullptr; }
  MlxArray& operator=(MlxArray&& other) noexcept;
  ~MlxArray();

  // Copies the first element-count × size bytes. Fatal on any failure, also in poison mode.
  static MlxArray from_raw_data(std::span<const uint8_t> bytes, const std::vector<int32_t>& shape, MlxDtype dtype);
  // Takes `bytes` as the storage of an array of that shape and dtype, without a copy; the
  // runtime frees them with the array. Fatal when the size differs from element count × size.
  // This is the zero-copy creation (mlx_array_new_data_managed_payload) that restoring KV-cache
  // bytes and the host-built masks use: the vector itself is the payload, so no caller has to keep
  // the bytes alive or pair them with a release function by hand.
  static MlxArray from_owned_bytes(std::vector<uint8_t> bytes, const std::vector<int32_t>& shape, MlxDtype dtype);
  static MlxArray from_f32_slice(std::span<const float> values);
  static MlxArray from_f32(float value);

  bool is_empty() const { return h_.ctx == nullptr; }
  mlx_array raw() const { return h_; }
  // Gives up ownership of the handle.
  mlx_array release() {
    mlx_array r = h_;
    h_.ctx = nullptr;
    return r;
  }

  // Identity of the runtime array: equal for every handle sharing it, unique among live arrays
  // (a freed array's identity may be reused; hold a handle to pin it). The per-thread cache of
  // dequantised prefill weights checks it, so a weight record whose array was replaced never
  // multiplies by the stale dense copy of the array it held before.
  const void* identity() const;
  size_t ndim() const;
  std::vector<int32_t> shape() const;
  // The shape without a copy, valid while the array lives unchanged (empty on error, like shape()).
  std::span<const int32_t> shape_view() const;
  MlxDtype dtype() const;
  size_t nbytes() const;

  // Borrowed views of evaluated, row-contiguous data, valid while the array lives unchanged.
  std::span<const float> data_f32() const;
  std::span<const uint32_t> data_u32() const;
  std::span<const int64_t> data_i64() const;
  // The element bytes of any dtype, on the same terms, through mlx_array_data_uint8 (the one raw
  // reader without an element-type requirement): the KV blob writer stores cache tensors of
  // every element type byte for byte.
  std::span<const uint8_t> data_bytes() const;
  uint32_t first_u32_unchecked() const;
  // Once nothing uses this array's buffer any more, it goes back to the system rather than to
  // the runtime's reuse cache: for a buffer a larger copy replaces (a growing KV cache), so
  // that the old and the new are not held together; kept in the cache, every growth step would
  // leave the cache's whole previous size mapped beside the new one.
  void hand_back_buffer_when_freed() const;

 private:
  mlx_array h_{nullptr};
};

}  // namespace mlx_sys
