/*
 * Wraps the C entries for streams, evaluation, device facts and memory in C++ types and functions,
 * and decides what each failure turns into. A wrapper sets up error capture, calls the entry, and
 * reads the captured message if the status or handle signals failure. Stream creation failures are
 * fatal, while try_eval and gpu_device_architecture return them as values and the memory counters
 * answer nullopt. Evaluation gathers its arrays into a temporary vector handle that is freed on
 * return. Each thread caches its own default GPU stream, so operations need not fetch it every
 * time.
 */
#include "mlx_sys/stream.h"

#include "base/text.h"
#include "mlx_sys/error.h"

namespace mlx_sys {

namespace {

// The thread's cached default GPU stream, freed when the thread ends.
struct CachedDefaultGpuStream {
  mlx_stream h{nullptr};
  ~CachedDefaultGpuStream() {
    if (h.ctx) mlx_stream_free(h);
  }
};
thread_local CachedDefaultGpuStream DEFAULT_GPU_STREAM;

// Overwrites the cached handle without freeing it, so callers must make sure that it is null
// first.
void fetch_default_gpu() {
  prepare_error_capture();
  mlx_stream s = mlx_default_gpu_stream_new();
  if (s.ctx == nullptr) fatal(last_error_message("mlx_default_gpu_stream_new"));
  DEFAULT_GPU_STREAM.h = s;
}

const char kArchitectureKey[] = "architecture";
const char kWorkingSetKey[] = "max_recommended_working_set_size";

}  // namespace

// Callers must not free the result, and it stops being valid once this thread calls
// MlxStream::set_as_default or ends.
mlx_stream default_gpu_raw() {
  if (DEFAULT_GPU_STREAM.h.ctx == nullptr) fetch_default_gpu();
  return DEFAULT_GPU_STREAM.h;
}

// A moved-from stream has a null ctx, so the handle is freed once, by its last owner.
MlxStream::~MlxStream() {
  if (owned_ && h_.ctx) mlx_stream_free(h_);
}

MlxStream MlxStream::new_gpu() {
  prepare_error_capture();
  mlx_device dev = mlx_device_new_type(1, 0);
  if (dev.ctx == nullptr) fatal(last_error_message("mlx_device_new_type"));
  mlx_stream s = mlx_stream_new_device(dev);
  // The device can go before the stream is used, because the stream value stores the device's type
  // and index itself.
  mlx_device_free(dev);
  if (s.ctx == nullptr) fatal(last_error_message("mlx_stream_new_device"));
  return MlxStream(s, true);
}

// Only the calling thread's cache is refreshed. A thread that has already fetched its stream keeps
// the earlier default.
void MlxStream::set_as_default(const MlxStream& stream) {
  prepare_error_capture();
  if (mlx_set_default_stream(stream.h_) != 0) fail_operation("mlx_set_default_stream");
  if (DEFAULT_GPU_STREAM.h.ctx) mlx_stream_free(DEFAULT_GPU_STREAM.h);
  // Cleared before the fetch so that the thread's destructor cannot free the old handle a second
  // time if the fetch does not complete.
  DEFAULT_GPU_STREAM.h = mlx_stream{nullptr};
  fetch_default_gpu();
}

MlxVectorArray::MlxVectorArray() : h_(mlx_vector_array_new()) {}

MlxVectorArray::~MlxVectorArray() {
  if (owned_ && h_.ctx) mlx_vector_array_free(h_);
}

size_t MlxVectorArray::size() const {
  install_recoverable_error_handler();
  size_t n = mlx_vector_array_size(h_);
  // The largest size_t value is the entry's failure mark, not a count.
  if (n == size_t(-1)) fatal(last_error_message("mlx_vector_array_size"));
  return n;
}

MlxArray MlxVectorArray::get(size_t i) const {
  install_recoverable_error_handler();
  mlx_array out = mlx_array_new();
  if (mlx_vector_array_get(&out, h_, i) != 0) {
    // The output slot is released first because fail_operation may not return; when it does, in
    // poison mode, the caller gets an empty array.
    mlx_array_free(out);
    fail_operation("mlx_vector_array_get");
    return MlxArray();
  }
  return MlxArray(out);
}

// In poison mode a failed element becomes an empty array, so the positions still match those of
// the vector.
std::vector<MlxArray> MlxVectorArray::to_vec() const {
  std::vector<MlxArray> out;
  size_t n = size();
  for (size_t i = 0; i < n; ++i) out.push_back(get(i));
  return out;
}

MlxVectorArray make_vector_array(const std::vector<const MlxArray*>& arrays) {
  prepare_error_capture();
  MlxVectorArray vec(mlx_vector_array_new());
  for (const MlxArray* a : arrays) {
    if (mlx_vector_array_append_value(vec.raw(), a->raw()) != 0) fail_operation("mlx_vector_array_append_value");
  }
  return vec;
}

void eval(const std::vector<const MlxArray*>& arrays) {
  if (arrays.empty()) return;
  prepare_error_capture();
  MlxVectorArray vec = make_vector_array(arrays);
  if (mlx_eval(vec.raw()) == 0) return;
  std::string msg = last_error_message("mlx_eval");
  // Inside a closure body the failure is recorded with poison_slot and control returns normally;
  // anywhere else it is fatal.
  if (in_closure_body()) {
    poison_slot(msg);
    return;
  }
  fatal(msg);
}

// Only a failed evaluation becomes a Status. A failed append while the list is built goes through
// fail_operation in make_vector_array.
zo::base::Status try_eval(const std::vector<const MlxArray*>& arrays) {
  if (arrays.empty()) return {};
  prepare_error_capture();
  MlxVectorArray vec = make_vector_array(arrays);
  if (mlx_eval(vec.raw()) == 0) return {};
  return zo::base::err(last_error_message("mlx_eval"));
}

void async_eval(const std::vector<const MlxArray*>& arrays) {
  if (arrays.empty()) return;
  MlxVectorArray vec = make_vector_array(arrays);
  prepare_error_capture();
  if (mlx_async_eval(vec.raw()) != 0) fail_operation("mlx_async_eval");
}

namespace transforms {

void clear_cache() {
  prepare_error_capture();
  if (mlx_clear_cache() != 0) fail_operation("mlx_clear_cache");
}

void enable_compile() {
  prepare_error_capture();
  if (mlx_enable_compile() != 0) fail_operation("mlx_enable_compile");
}

// The name is pasted into the entry and its error label, so set_cache_limit calls
// mlx_set_cache_limit. The previous limit is discarded, but the variable is required because the
// entry refuses a null output.
#define ZO_LIMIT_WRAPPER(name)                                           \
  void name(size_t bytes) {                                              \
    prepare_error_capture();                                             \
    size_t previous = 0;                                                 \
    if (mlx_##name(&previous, bytes) != 0) fail_operation("mlx_" #name); \
  }
ZO_LIMIT_WRAPPER(set_memory_limit)
ZO_LIMIT_WRAPPER(set_cache_limit)
ZO_LIMIT_WRAPPER(set_wired_limit)
#undef ZO_LIMIT_WRAPPER

}  // namespace transforms

zo::base::Result<std::string> gpu_device_architecture() {
  prepare_error_capture();
  mlx_device dev = mlx_device_new_type(1, 0);
  mlx_device_info info = mlx_device_info_new();
  int rc = mlx_device_info_get(&info, dev);
  mlx_device_free(dev);
  if (rc != 0) {
    mlx_device_info_free(info);
    return zo::base::err(last_error_message("mlx_device_info_get"));
  }
  const char* text = nullptr;
  int found = mlx_device_info_get_string(&text, info, kArchitectureKey);
  // The text points into the info handle, so it must be copied before the free below; afterwards
  // the pointer is only compared with null.
  std::string out = found == 0 && text ? zo::base::utf8_lossy(text) : std::string();
  mlx_device_info_free(info);
  if (found != 0 || text == nullptr) return zo::base::err("MLX GPU architecture is unavailable");
  return out;
}

uint64_t max_recommended_working_set_size() {
  prepare_error_capture();
  mlx_device dev = mlx_device_new_type(1, 0);
  mlx_device_info info = mlx_device_info_new();
  int rc = mlx_device_info_get(&info, dev);
  mlx_device_free(dev);
  size_t value = 0;
  // A missing entry is reported as 0, the same answer as a failed device query, so callers must
  // read 0 as unknown.
  if (rc == 0 && mlx_device_info_get_size(&value, info, kWorkingSetKey) != 0) value = 0;
  mlx_device_info_free(info);
  return rc == 0 ? value : 0;
}

namespace mempressure {
namespace {
// The quiet scope has to open before the entry runs. Taking the error on failure empties the
// capture, so a later operation does not report this message as its own.
std::optional<uint64_t> quiet_counter(int (*entry)(size_t*)) {
  QuietCaptureScope quiet;
  size_t value = 0;
  if (entry(&value) != 0) {
    (void)take_last_error();
    return std::nullopt;
  }
  return value;
}
}  // namespace
std::optional<uint64_t> device_active_bytes() { return quiet_counter(mlx_get_active_memory); }
std::optional<uint64_t> device_peak_bytes() { return quiet_counter(mlx_get_peak_memory); }
std::optional<uint64_t> device_cache_bytes() { return quiet_counter(mlx_get_cache_memory); }
std::optional<uint64_t> device_cache_limit_bytes() { return quiet_counter(zo_get_cache_limit); }
std::optional<uint64_t> device_retained_bytes() { return quiet_counter(zo_get_retained_memory); }
std::optional<uint64_t> device_idle_release_ms() { return quiet_counter(zo_get_idle_release_ms); }
// Shares the counters' signature but has an effect: each call releases free memory, so it is not
// suited to polling.
std::optional<uint64_t> release_device_free_memory() { return quiet_counter(zo_release_free_memory); }
}  // namespace mempressure

}  // namespace mlx_sys
