// Stream, device, evaluation and memory entries. Streams and the GPU device alias the CPU
// executor of the runtime; the stream values are kept so callers see the usual behaviour.
#include <atomic>
#include <mutex>

#include "array/allocator.h"
#include "array/device.h"
#include "array/eval.h"
#include "array/transforms.h"
#include "base/mutex.h"
#include "mlx_sys/shim_internal.h"

namespace zo_shim {
namespace {

// Guards the default streams and the default device type, which must be read together to resolve a
// null stream.
zo::base::Mutex g_stream_mu;
// Per device type.
StreamValue g_default_streams[2] ZO_GUARDED_BY(g_stream_mu) = {{0, 0, 0}, {1, 1, 0}};
// Index into g_default_streams. It starts at 1 and nothing assigns it later, so a null stream
// resolves to the GPU entry.
int g_default_device_type ZO_GUARDED_BY(g_stream_mu) = 1;
// Stream numbers 0 and 1 belong to the two initial defaults, so the first stream created gets 2.
std::atomic<int> g_next_stream{2};

}  // namespace

// A null handle means the current default, and a handle of another kind throws, so callers must be
// inside a guard. The value is returned by copy, so the lock is not held while the caller uses it.
StreamValue check_stream(mlx_stream s) {
  if (s.ctx == nullptr) {
    zo::base::MutexLock lock(g_stream_mu);
    return g_default_streams[g_default_device_type];
  }
  return unwrap_ref(s);
}

}  // namespace zo_shim

using namespace zo_shim;

// The number comes from an atomic counter, so concurrent calls get distinct streams without taking
// the mutex.
mlx_stream mlx_stream_new_device(mlx_device dev) {
  ZO_SHIM_GUARD(mlx_stream{nullptr}, {
    const DeviceValue& d = unwrap_ref(dev);
    return new_handle<mlx_stream>(StreamValue{g_next_stream.fetch_add(1), d.type, d.index});
  })
}

int mlx_stream_free(mlx_stream s) { return typed_delete(s); }

int mlx_set_default_stream(mlx_stream s){ZO_SHIM_GUARD(
    1,
    {
      zo::base::MutexLock lock(g_stream_mu);
      if (s.ctx == nullptr) {
        // A null stream resets the default to its initial value: with device type 1 this stores
        // {1, 1, 0} again.
        g_default_streams[g_default_device_type] = {g_default_device_type == 1 ? 1 : 0, g_default_device_type, 0};
      } else {
        const StreamValue& v = unwrap_ref(s);
        // The stream's own device type picks the slot, so setting a GPU stream leaves the CPU
        // default alone.
        g_default_streams[v.device_type == 0 ? 0 : 1] = v;
      }
      return 0;
    })}

// The caller owns the returned handle. It is a snapshot of the default, which is why
// MlxStream::set_as_default fetches a new one after a change.
mlx_stream mlx_default_cpu_stream_new(){ZO_SHIM_GUARD(mlx_stream{nullptr},
                                                      {
                                                        zo::base::MutexLock lock(g_stream_mu);
                                                        return new_handle<mlx_stream>(g_default_streams[0]);
                                                      })}

mlx_stream mlx_default_gpu_stream_new(){ZO_SHIM_GUARD(mlx_stream{nullptr},
                                                      {
                                                        zo::base::MutexLock lock(g_stream_mu);
                                                        return new_handle<mlx_stream>(g_default_streams[1]);
                                                      })}

// Types are limited to 0 and 1 because streams made from the device carry the type on, and it
// selects one of the two default slots.
mlx_device mlx_device_new_type(int type, int index) {
  ZO_SHIM_GUARD(mlx_device{nullptr}, {
    if (type != 0 && type != 1) fail("invalid mlx_device_type");
    return new_handle<mlx_device>(DeviceValue{type, index});
  })
}

int mlx_device_free(mlx_device dev) { return typed_delete(dev); }

// Allocates nothing: the null handle is an empty slot for mlx_device_info_get to fill.
mlx_device_info mlx_device_info_new() { return mlx_device_info{nullptr}; }

// The map is completed first and stored last, so a bad device handle leaves the slot unchanged.
// Only type 1 gets a working-set entry; asking a CPU device for it yields 2 from the size lookup.
int mlx_device_info_get(mlx_device_info* info, mlx_device dev) {
  ZO_SHIM_GUARD(1, {
    if (info == nullptr) fail(Kind<mlx_device_info>::out);
    const DeviceValue& d = unwrap_ref(dev);
    DeviceInfoMap map;
    map["device_name"] = std::string(d.type == 1 ? "cpu-executor (gpu alias)" : "cpu");
    // No Metal GPU on this host: the architecture is the CPU's own (model and vector width),
    // which evidence files naming a device architecture match against.
    map["architecture"] = za::cpu_architecture();
    const size_t host = za::host_memory_bytes();
    map["memory_size"] = host;
    // A share of the host's memory, never all of it (the array runtime's rule).
    if (d.type == 1) map["max_recommended_working_set_size"] = za::recommended_working_set_for(host);
    set_slot(info, std::move(map));
    return 0;
  })
}

int mlx_device_info_free(mlx_device_info info) { return typed_delete(info); }

// Returns 2, without raising an error or touching the output, when the key is absent or holds a
// string. Asking for "device_name" as a size is such a case.
int mlx_device_info_get_size(size_t* value, mlx_device_info info, const char* key) {
  ZO_SHIM_GUARD(1, {
    if (value == nullptr) fail("expected a non-null size_t output");
    const DeviceInfoMap& map = unwrap_ref(info);
    auto it = map.find(key ? key : "");
    if (it == map.end() || !std::holds_alternative<size_t>(it->second)) return 2;
    *value = std::get<size_t>(it->second);
    return 0;
  })
}

// The returned text belongs to the info handle, so copy it before that handle is freed or
// refilled.
int mlx_device_info_get_string(const char** value, mlx_device_info info, const char* key) {
  ZO_SHIM_GUARD(1, {
    if (value == nullptr) fail("expected a non-null string output");
    const DeviceInfoMap& map = unwrap_ref(info);
    auto it = map.find(key ? key : "");
    if (it == map.end() || !std::holds_alternative<std::string>(it->second)) return 2;
    *value = std::get<std::string>(it->second).c_str();
    return 0;
  })
}

int mlx_eval(mlx_vector_array outputs) {
  ZO_SHIM_GUARD(1, {
    za::eval(unwrap_ref(outputs));
    return 0;
  })
}

int mlx_async_eval(mlx_vector_array outputs) {
  ZO_SHIM_GUARD(1, {
    za::async_eval(unwrap_ref(outputs));
    return 0;
  })
}

int mlx_clear_cache() {
  ZO_SHIM_GUARD(1, {
    za::allocator().clear_cache();
    return 0;
  })
}

int mlx_enable_compile() {
  ZO_SHIM_GUARD(1, {
    za::enable_compile();
    return 0;
  })
}

// Throws, so it must stand inside a guard, and ahead of the allocator call so that a null output
// changes no limit.
#define ZO_SHIM_SIZE_OUT(res) \
  if ((res) == nullptr) fail("expected a non-null size_t output")

// The result of the allocator's setter goes to the caller; the C++ limit wrappers receive it as
// the previous limit and drop it.
int mlx_set_memory_limit(size_t* res, size_t limit) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().set_memory_limit(limit);
    return 0;
  })
}

int mlx_set_cache_limit(size_t* res, size_t limit) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().set_cache_limit(limit);
    return 0;
  })
}

int mlx_set_wired_limit(size_t* res, size_t limit) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().set_wired_limit(limit);
    return 0;
  })
}

int mlx_get_active_memory(size_t* res) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().active_memory();
    return 0;
  })
}

int mlx_get_peak_memory(size_t* res) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().peak_memory();
    return 0;
  })
}

int mlx_get_cache_memory(size_t* res) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().cache_memory();
    return 0;
  })
}

// The runtime's own cache figures, beyond the library's three counters: its buffer cache is sized
// from the host's memory and trimmed when idle (ARCHITECTURE.md, memory headroom), and the memory
// policy, the metrics and model unloading read or act on it through these entries
// (mlx_sys::mempressure).
int zo_get_cache_limit(size_t* res) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().cache_limit();
    return 0;
  })
}

int zo_get_retained_memory(size_t* res) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().retained_memory();
    return 0;
  })
}

// Unlike the getters around it, this call changes allocator state; the output receives what
// release_free_blocks reports.
int zo_release_free_memory(size_t* res) {
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = za::allocator().release_free_blocks();
    return 0;
  })
}

int zo_get_idle_release_ms(size_t* res) {
  // Adding 0.5 before the cast rounds to the nearest millisecond instead of truncating: 0.0625 s
  // becomes 62.5, then 63.0, and is stored as 63.
  ZO_SHIM_GUARD(1, {
    ZO_SHIM_SIZE_OUT(res);
    *res = static_cast<size_t>(za::allocator().idle_release_seconds() * 1000.0 + 0.5);
    return 0;
  })
}
