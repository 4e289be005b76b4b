// Internal helpers of the flat interface: handle boxes, per-kind traits, unwrapping, output
// slots and the catch-all every entry runs its body in. Included only by shim_*.cpp.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "array/array.h"
#include "mlx_sys/zo_shim.h"

namespace zo_shim {

namespace za = zo::array;

// The library-side value of a stream handle: stream index and device.
struct StreamValue {
  int index = 0;
  int device_type = 1;  // 0 CPU, 1 GPU
  int device_index = 0;
};
struct DeviceValue {
  int type = 1;
  int index = 0;
};
using DeviceInfoMap = std::unordered_map<std::string, std::variant<std::string, size_t>>;
using ArrayMap = std::unordered_map<std::string, za::Array>;
using StringMap = std::unordered_map<std::string, std::string>;
struct MapIterator {
  const ArrayMap* map = nullptr;
  ArrayMap::const_iterator pos;
};

using ClosureFn = std::function<std::vector<za::Array>(const std::vector<za::Array>&)>;

struct BoxHeader {
  uint32_t magic;
};
template <class T>
struct Box : BoxHeader {
  T obj;
};

template <class H>
struct Kind;
#define ZO_SHIM_KIND(H, T, MAGIC, NAME, OUT)  \
  template <>                                 \
  struct Kind<H> {                            \
    using Obj = T;                            \
    static constexpr uint32_t magic = MAGIC;  \
    static constexpr const char* name = NAME; \
    static constexpr const char* out = OUT;   \
  };
ZO_SHIM_KIND(mlx_array, za::Array, kMagicArray, "mlx_array", "expected a non-null mlx_array output")
ZO_SHIM_KIND(mlx_stream, StreamValue, kMagicStream, "mlx_stream", "expected a non-null mlx_stream output")
ZO_SHIM_KIND(mlx_vector_array, std::vector<za::Array>, kMagicVectorArray, "mlx_vector_array",
             "expected a non-null mlx_vector_array output")
ZO_SHIM_KIND(mlx_vector_string, std::vector<std::string>, kMagicVectorString, "mlx_vector_string",
             "expected a non-null mlx_vector_string output")
ZO_SHIM_KIND(mlx_closure, ClosureFn, kMagicClosure, "mlx_closure", "expected a non-null mlx_closure output")
ZO_SHIM_KIND(mlx_device, DeviceValue, kMagicDevice, "mlx_device", "expected a non-null mlx_device output")
ZO_SHIM_KIND(mlx_device_info, DeviceInfoMap, kMagicDeviceInfo, "mlx_device_info",
             "expected a non-null mlx_device_info output")
ZO_SHIM_KIND(mlx_map_string_to_array, ArrayMap, kMagicMapStringToArray, "mlx_map_string_to_array",
             "expected a non-null tensor-map output")
ZO_SHIM_KIND(mlx_map_string_to_string, StringMap, kMagicMapStringToString, "mlx_map_string_to_string",
             "expected a non-null metadata-map output")
ZO_SHIM_KIND(mlx_map_string_to_array_iterator, MapIterator, kMagicMapIterator, "mlx_map_string_to_array_iterator",
             "expected a non-null mlx_map_string_to_array_iterator output")
#undef ZO_SHIM_KIND

[[noreturn]] inline void fail(const std::string& text) { throw std::runtime_error(text); }

inline constexpr const char* kWrongMagic = "handle type mismatch: wrong magic number";

template <class H>
typename Kind<H>::Obj& unwrap_ref(H h) {
  if (h.ctx == nullptr) fail(std::string("expected a non-empty ") + Kind<H>::name);
  auto* head = static_cast<BoxHeader*>(h.ctx);
  if (head->magic != Kind<H>::magic) fail(kWrongMagic);
  return static_cast<Box<typename Kind<H>::Obj>*>(head)->obj;
}

// Optional input: null when empty.
template <class H>
const typename Kind<H>::Obj* unwrap_opt(H h) {
  if (h.ctx == nullptr) return nullptr;
  return &unwrap_ref(h);
}

template <class H>
H new_handle(typename Kind<H>::Obj obj) {
  auto* box = new Box<typename Kind<H>::Obj>{{Kind<H>::magic}, std::move(obj)};
  return H{static_cast<BoxHeader*>(box)};
}

// Checks an output slot without writing it: a null slot pointer fails with `null_text`, a slot
// holding a handle of another kind with kWrongMagic (what set_slot would find).
template <class H>
void check_slot(const H* slot, const char* null_text = Kind<H>::out) {
  if (slot == nullptr) fail(null_text);
  if (slot->ctx != nullptr && static_cast<const BoxHeader*>(slot->ctx)->magic != Kind<H>::magic) fail(kWrongMagic);
}

// Stores obj into the slot (rule for output slots).
template <class H>
void set_slot(H* slot, typename Kind<H>::Obj obj, const char* null_text = Kind<H>::out) {
  if (slot == nullptr) fail(null_text);
  if (slot->ctx == nullptr) {
    *slot = new_handle<H>(std::move(obj));
    return;
  }
  auto* head = static_cast<BoxHeader*>(slot->ctx);
  if (head->magic != Kind<H>::magic) fail(kWrongMagic);
  static_cast<Box<typename Kind<H>::Obj>*>(head)->obj = std::move(obj);
}

template <class H>
int typed_delete(H h) {
  if (h.ctx == nullptr) return 0;
  auto* head = static_cast<BoxHeader*>(h.ctx);
  if (head->magic != Kind<H>::magic) {
    zo_set_error("handle type mismatch in free: wrong magic number");
    return 0;
  }
  head->magic = 0;
  delete static_cast<Box<typename Kind<H>::Obj>*>(head);
  return 0;
}

// Checks a stream argument; returns the stream value (the default one when empty).
StreamValue check_stream(mlx_stream s);

za::Dtype check_dtype(int code);
int dtype_code(za::Dtype t);

}  // namespace zo_shim

// Runs an entry body; any exception is recorded and `fail_value` returned.
#define ZO_SHIM_GUARD(fail_value, ...) \
  try {                                \
    __VA_ARGS__                        \
  } catch (...) {                      \
    zo_set_current_error();            \
    return fail_value;                 \
  }
