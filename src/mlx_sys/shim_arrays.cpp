// Array entries: creation from host memory, sharing, accessors and raw data.
#include <cstring>
#include <limits>

#include "array/eval.h"
#include "array/trace.h"
#include "mlx_sys/shim_internal.h"

namespace zo_shim {

za::Dtype check_dtype(int code) {
  // The code crosses the interface as a signed integer and indexes the element-type table, so a
  // negative code is refused with the same text as one past the end: it would read before the table.
  if (code < 0 || code >= za::kNumDtypes) fail("invalid mlx_dtype value");
  return static_cast<za::Dtype>(code);
}

int dtype_code(za::Dtype t) {
  int code = static_cast<int>(t);
  if (code < 0 || code >= za::kNumDtypes) fail("array has a dtype with no mlx_dtype mapping");
  return code;
}

namespace {

// Dimension checks shared by both creation entries; returns the element count.
uint64_t checked_count(const int* shape, int dim, za::Shape* out) {
  uint64_t count = 1;
  for (int i = 0; i < dim; ++i) {
    if (shape[i] < 0) fail("shape dimension must be non-negative");
    uint64_t d = uint64_t(shape[i]);
    if (d != 0 && count > std::numeric_limits<uint64_t>::max() / d) fail("shape element count overflows");
    count *= d;
    out->push_back(shape[i]);
  }
  return count;
}

const char* kNotEvaluated = ": array not evaluated; call eval()/async_eval() before reading";
const char* kNotContiguous = ": array is not row-contiguous; materialize a contiguous copy before reading raw data";

// Accepts an array whose layout differs from the dense row-major one only in the strides of
// size-1 axes; empty arrays and arrays the runtime flags as row-contiguous pass at once.
void zo_require_row_contiguous(const za::Array& a, const char* entry) {
  if (a.size() == 0) return;
  if (a.flags().row_contiguous) return;
  int64_t expected = 1;
  for (int ax = a.ndim() - 1; ax >= 0; --ax) {
    if (a.shape()[ax] == 1) continue;
    if (a.strides()[ax] != expected) fail(std::string(entry) + kNotContiguous);
    expected *= a.shape()[ax];
  }
}

void zo_require_evaled(const za::Array& a, const char* entry) {
  // An array handed to asynchronous evaluation counts as evaluated, as the message below tells
  // the caller; its values are still being written, so the read waits for that evaluation
  // (and raises its failure here) instead of returning a pointer to half-written data.
  if (a.is_in_flight()) za::eval({a});
  if (!a.is_evaluated()) fail(std::string(entry) + kNotEvaluated);
}

void zo_require_dtype(const za::Array& a, const char* entry, za::Dtype required) {
  if (a.dtype() != required) fail(std::string(entry) + ": dtype mismatch");
}

// The raw-data entries' checks, in order: evaluated, row-contiguous, then the element type
// (none for the byte reader).
const void* raw_data(mlx_array h, const char* entry, const za::Dtype* required) {
  const za::Array& a = unwrap_ref(h);
  za::detail::trace_note_value_access();
  zo_require_evaled(a, entry);
  zo_require_row_contiguous(a, entry);
  if (required) zo_require_dtype(a, entry, *required);
  return a.raw_data();
}

}  // namespace
}  // namespace zo_shim

using namespace zo_shim;

mlx_array mlx_array_new() { return mlx_array{nullptr}; }

mlx_array mlx_array_new_data(const void* data, const int* shape, int dim, int dtype){
    ZO_SHIM_GUARD(mlx_array{nullptr},
                  {
                    if (dim < 0) fail("mlx_array_new_data: dim must be non-negative");
                    if (dim > 0 && shape == nullptr) fail("shape pointer is null for a non-empty shape");
                    za::Dtype t = check_dtype(dtype);
                    za::Shape dims;
                    uint64_t count = checked_count(shape, dim, &dims);
                    if (data == nullptr && count != 0)
                      fail("mlx_array_new_data: data pointer is null for a non-empty array");
                    // The byte count (elements × element size) must fit as well: wrapped, it would
                    // size a buffer smaller than the shape and every later read would run past it.
                    if (count > std::numeric_limits<uint64_t>::max() / za::size_of(t))
                      fail("shape element count overflows");
                    if (t == za::Dtype::Bool && count != 0) {
                      std::vector<uint8_t> bytes(count);
                      const auto* src = static_cast<const uint8_t*>(data);
                      for (uint64_t i = 0; i < count; ++i) bytes[i] = src[i] != 0;
                      return new_handle<mlx_array>(za::Array::from_data(bytes.data(), dims, t));
                    }
                    return new_handle<mlx_array>(za::Array::from_data(data, dims, t));
                  })}

mlx_array mlx_array_new_data_managed_payload(void* data, const int* shape, int dim, int dtype, void* payload,
                                             void (*release)(void*)) {
  ZO_SHIM_GUARD(mlx_array{nullptr}, {
    if (dim < 0) fail("mlx_array_new_data_managed_payload: dim must be non-negative");
    za::Dtype t = check_dtype(dtype);
    if (dim > 0 && shape == nullptr) fail("shape pointer is null for a non-empty shape");
    za::Shape dims;
    uint64_t count = checked_count(shape, dim, &dims);
    if (data == nullptr && count != 0) {
      fail("mlx_array_new_data_managed_payload: data pointer is null for a non-empty array");
    }
    // As in mlx_array_new_data: a wrapped byte count would describe less memory than the shape.
    if (count > std::numeric_limits<uint64_t>::max() / za::size_of(t)) fail("shape element count overflows");
    za::Array a = za::Array::from_external(data, dims, t, [payload, release] {
      if (release) release(payload);
    });
    return new_handle<mlx_array>(std::move(a));
  })
}

int mlx_array_set(mlx_array* arr, mlx_array src) {
  ZO_SHIM_GUARD(1, {
    const za::Array& a = unwrap_ref(src);
    set_slot(arr, a);
    return 0;
  })
}

int mlx_array_free(mlx_array arr) { return typed_delete(arr); }

size_t mlx_array_ndim(mlx_array arr) {
  ZO_SHIM_GUARD(size_t(-1), { return size_t(unwrap_ref(arr).ndim()); })
}

const int* mlx_array_shape(mlx_array arr) {
  ZO_SHIM_GUARD(nullptr, { return unwrap_ref(arr).shape().data(); })
}

const void* zo_array_identity(mlx_array arr) {
  ZO_SHIM_GUARD(nullptr, { return unwrap_ref(arr).id(); })
}

int mlx_array_dtype(mlx_array arr){ZO_SHIM_GUARD(0, { return dtype_code(unwrap_ref(arr).dtype()); })}

size_t mlx_array_nbytes(mlx_array arr) {
  ZO_SHIM_GUARD(size_t(-1), { return unwrap_ref(arr).nbytes(); })
}

int zo_mlx_array_hand_back_buffer(mlx_array arr) {
  ZO_SHIM_GUARD(1, {
    unwrap_ref(arr).hand_back_buffer_when_freed();
    return 0;
  })
}

const float* mlx_array_data_float32(mlx_array arr) {
  static constexpr za::Dtype t = za::Dtype::Float32;
  ZO_SHIM_GUARD(nullptr, { return static_cast<const float*>(raw_data(arr, "mlx_array_data_float32", &t)); })
}

const uint32_t* mlx_array_data_uint32(mlx_array arr) {
  static constexpr za::Dtype t = za::Dtype::Uint32;
  ZO_SHIM_GUARD(nullptr, { return static_cast<const uint32_t*>(raw_data(arr, "mlx_array_data_uint32", &t)); })
}

const int64_t* mlx_array_data_int64(mlx_array arr) {
  static constexpr za::Dtype t = za::Dtype::Int64;
  ZO_SHIM_GUARD(nullptr, { return static_cast<const int64_t*>(raw_data(arr, "mlx_array_data_int64", &t)); })
}

const uint8_t* mlx_array_data_uint8(mlx_array arr){
    ZO_SHIM_GUARD(nullptr, { return static_cast<const uint8_t*>(raw_data(arr, "mlx_array_data_uint8", nullptr)); })}

// ---- vectors ------------------------------------------------------------------------------

mlx_vector_array mlx_vector_array_new() {
  ZO_SHIM_GUARD(mlx_vector_array{nullptr}, {
    // Room for a kernel call's inputs, so filling one grows it at most rarely.
    std::vector<za::Array> v;
    v.reserve(8);
    return new_handle<mlx_vector_array>(std::move(v));
  })
}

int mlx_vector_array_free(mlx_vector_array vec) { return typed_delete(vec); }

int mlx_vector_array_append_value(mlx_vector_array vec, mlx_array val){ZO_SHIM_GUARD(1,
                                                                                     {
                                                                                       auto& v = unwrap_ref(vec);
                                                                                       const za::Array& a =
                                                                                           unwrap_ref(val);
                                                                                       v.push_back(a);
                                                                                       return 0;
                                                                                     })}

size_t mlx_vector_array_size(mlx_vector_array vec) {
  ZO_SHIM_GUARD(size_t(-1), { return unwrap_ref(vec).size(); })
}

int mlx_vector_array_get(mlx_array* res, mlx_vector_array vec, size_t idx) {
  ZO_SHIM_GUARD(1, {
    auto& v = unwrap_ref(vec);
    if (idx >= v.size()) fail("vector");
    set_slot(res, v[idx]);
    return 0;
  })
}

int mlx_vector_string_free(mlx_vector_string vec) { return typed_delete(vec); }
