// Streams, evaluation, device facts and memory controls of the array wrappers.
//
// Every operation wrapper passes the calling thread's default GPU stream (default_gpu_raw),
// fetched on the thread's first operation and refreshed only by MlxStream::set_as_default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"

namespace mlx_sys {

// Owned stream handle; freed on destruction when owned.
class MlxStream {
 public:
  MlxStream(mlx_stream raw, bool owned) : h_(raw), owned_(owned) {}
  MlxStream(MlxStream&& other) noexcept : h_(other.h_), owned_(other.owned_) { other.h_.ctx = nullptr; }
  MlxStream& operator=(MlxStream&&) = delete;
  MlxStream(const MlxStream&) = delete;
  ~MlxStream();

  // A new stream on GPU device 0. Fatal on failure.
  static MlxStream new_gpu();
  // Makes `stream` the runtime's default and refreshes the calling thread's cached stream.
  static void set_as_default(const MlxStream& stream);

  mlx_stream raw() const { return h_; }

 private:
  mlx_stream h_;
  bool owned_;
};

// The calling thread's default GPU stream handle (borrowed, cached per thread).
mlx_stream default_gpu_raw();

// Vector-of-arrays handle owned by the value. It belongs to the closure wrappers (closure.h,
// which includes this header, is where callers reach it); it is declared here because evaluation
// and make_vector_array below build their lists with it.
class MlxVectorArray {
 public:
  MlxVectorArray();
  explicit MlxVectorArray(mlx_vector_array raw) : h_(raw) {}
  // A view of a handle owned elsewhere (the input of a closure body); frees nothing.
  static MlxVectorArray borrowed(mlx_vector_array raw) {
    MlxVectorArray v(raw);
    v.owned_ = false;
    return v;
  }
  MlxVectorArray(MlxVectorArray&& other) noexcept : h_(other.h_), owned_(other.owned_) { other.h_.ctx = nullptr; }
  MlxVectorArray(const MlxVectorArray&) = delete;
  MlxVectorArray& operator=(const MlxVectorArray&) = delete;
  ~MlxVectorArray();

  mlx_vector_array raw() const { return h_; }
  // Element count; a failed size query is always fatal (no poison mode).
  size_t len() const { return size(); }
  size_t size() const;
  // Element i as a new owned array (empty in poison mode on failure).
  MlxArray get(size_t i) const;
  std::vector<MlxArray> to_vec() const;

 private:
  mlx_vector_array h_;
  bool owned_ = true;
};

// Vector sharing each array, in order (poison mode leaves failed appends out).
MlxVectorArray make_vector_array(const std::vector<const MlxArray*>& arrays);

void eval(const std::vector<const MlxArray*>& arrays);
zo::base::Status try_eval(const std::vector<const MlxArray*>& arrays);
void async_eval(const std::vector<const MlxArray*>& arrays);

namespace transforms {
void clear_cache();
void enable_compile();
void set_memory_limit(size_t bytes);
void set_cache_limit(size_t bytes);
void set_wired_limit(size_t bytes);
}  // namespace transforms

zo::base::Result<std::string> gpu_device_architecture();
uint64_t max_recommended_working_set_size();

// The same wrappers under the module names the model side uses.
namespace transforms {
using mlx_sys::async_eval;
using mlx_sys::eval;
using mlx_sys::gpu_device_architecture;
using mlx_sys::make_vector_array;
using mlx_sys::max_recommended_working_set_size;
using mlx_sys::try_eval;
}  // namespace transforms
namespace stream {
using mlx_sys::default_gpu_raw;
}  // namespace stream

namespace mempressure {
std::optional<uint64_t> device_active_bytes();
std::optional<uint64_t> device_peak_bytes();
std::optional<uint64_t> device_cache_bytes();
// Beyond the library's three counters: this runtime sizes its buffer cache from the host's
// memory and trims a cache left idle for a while (ARCHITECTURE.md, memory headroom), and the
// memory policy and metrics report that cache and hand freed memory back when a model unloads;
// they read it through these, with the same quiet failure rule. The runtime's cache limit as
// applied, its retained bytes and its idle-release period (ms).
std::optional<uint64_t> device_cache_limit_bytes();
std::optional<uint64_t> device_retained_bytes();
std::optional<uint64_t> device_idle_release_ms();
// Hands the runtime's free blocks and the heap's free pages back to the system now (a model
// unloaded); the runtime's bytes handed back, nullopt where it answers none.
std::optional<uint64_t> release_device_free_memory();
}  // namespace mempressure

}  // namespace mlx_sys
