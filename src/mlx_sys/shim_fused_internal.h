// What the fused entries (shim_fused_*.cpp) share: switch readers, the quantisation mode
// rule, the gated activations with their per-thread constants, shape and key hashing, the
// shape-keyed compile cache and the dual stream pairs. Included only by shim_fused_*.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "array/quantized.h"
#include "array/transforms.h"
#include "base/mutex.h"
#include "mlx_sys/shim_fused_testing.h"
#include "mlx_sys/shim_internal.h"

namespace zo_shim::fused {

// True only when the variable holds exactly "1", "true", "TRUE", "on", "ON", "yes" or "YES".
// Read from the environment on every call.
bool env_flag_truthy(const char* name);

// ZO_MLX_DUAL_STREAM_GATE_UP by the rule above: the dual affine matmul's gate/up stream pair.
bool dual_stream_gate_up_env_enabled();

// ZO_MLX_COMPILED_QGELU_MLP, read once per process: on unless exactly one of "0", "false",
// "FALSE", "off", "OFF", "no", "NO".
bool compiled_qgelu_mlp_env_enabled();

// Mode text of a quantised matmul on caller weights: biases present "affine"; else 32/4
// "mxfp4", 32/8 "mxfp8", 16/4 "nvfp4"; otherwise "affine".
const char* quant_mode(bool has_biases, int group_size, int bits);

// x · wᵀ with the explicit group size, bits, mode and rows' relation (za::QmmRows).
za::Array qmm(const za::Array& x, const za::Array& w, const za::Array& scales, const std::optional<za::Array>& biases,
              int group_size, int bits, const char* mode, za::QmmRows rows);
// The same with the mode of the rule above.
inline za::Array qmm_rule(const za::Array& x, const za::Array& w, const za::Array& scales,
                          const std::optional<za::Array>& biases, int group_size, int bits, za::QmmRows rows) {
  return qmm(x, w, scales, biases, group_size, bits, quant_mode(biases.has_value(), group_size, bits), rows);
}
// The rows' relation a shim entry's `shared_rows` argument names.
inline za::QmmRows rows_of(bool shared_rows) { return shared_rows ? za::QmmRows::kShared : za::QmmRows::kAlone; }

// The four tanh-GELU constants (0.5, 1.0, 0.7978846, 0.044715) as 0-d arrays of one type.
struct GeluConstants {
  za::Dtype dtype;
  za::Array c0, c1, c2, c3;
};
GeluConstants make_gelu_constants(za::Dtype dtype);

// GELU(gate) × up in the fixed operation order, with the given constants.
za::Array gelu_mul_with(const GeluConstants& c, const za::Array& gate, const za::Array& up);
// The same with the calling thread's constants in gate's type (made or replaced first).
za::Array gelu_approx_mul_impl(const za::Array& gate, const za::Array& up);
// (gate × sigmoid(gate)) × up.
za::Array silu_mul_impl(const za::Array& gate, const za::Array& up);

// A 0-d array of `value` in `dtype` (evaluated).
za::Array make_scalar(float value, za::Dtype dtype);

// a[..., start:stop]; fails with "slice_last_dim expects at least one dimension" on a 0-d array.
za::Array slice_last_dim_impl(const za::Array& a, int start, int stop);

// Optional array input: absent when empty, else verified to be an array handle.
std::optional<za::Array> opt_array(mlx_array h);

// Dimension i of a (i may be negative: from the end); out of range fails with the library's
// "SmallVector out of range." text.
int32_t dim(const za::Array& a, int i);

// Hash of a shape: h = ndim, then h = h * 1315423911 + d per dimension (mod 2^64); 0 for 0-d.
uint64_t shape_hash(const za::Shape& shape);

inline void hash_combine(uint64_t& seed, uint64_t v) { seed ^= v + 0x9E3779B9ull + (seed << 6) + (seed >> 2); }
// Seeds with the first field, combines the rest in order.
template <class... Rest>
uint64_t key_hash(uint64_t first, Rest... rest) {
  uint64_t seed = first;
  (hash_combine(seed, static_cast<uint64_t>(rest)), ...);
  return seed;
}

// One process-wide compile cache: key -> compiled graph, under its own mutex. Entries are
// never removed, so a reference to a found function stays valid after the lock is dropped.
template <class Key, class Hash, class Eq = std::equal_to<Key>>
class CompileCache {
 public:
  CompileCache() { map_.max_load_factor(1.0f); }

  // Finds the graph for `key`, or turns compilation on, compiles `build()` (shapeless or for
  // the shape) and inserts it. A failure while compiling inserts nothing.
  const za::Closure& get(const Key& key, bool shapeless, const std::function<za::Closure()>& build) {
    zo::base::MutexLock lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) return *it->second;
    za::enable_compile();
    auto fn = std::make_unique<za::Closure>(za::compile(build(), shapeless));
    return *map_.emplace(key, std::move(fn)).first->second;
  }

  size_t size() {
    zo::base::MutexLock lock(mu_);
    return map_.size();
  }

 private:
  zo::base::Mutex mu_;
  std::unordered_map<Key, std::unique_ptr<za::Closure>, Hash, Eq> map_ ZO_GUARDED_BY(mu_);
};

// Calls a compiled graph with owned copies of the inputs; nullopt when it returns other
// than `expected` outputs (a decline).
std::optional<std::vector<za::Array>> call_compiled(const za::Closure& fn, std::vector<za::Array> inputs,
                                                    size_t expected);

// Two process-wide GPU streams, made once on first use.
std::pair<StreamValue, StreamValue> new_gpu_stream_pair();

// Entry counts of the caches, defined beside each cache's getter.
size_t split_mlp_cache_size();
size_t dual_gate_up_cache_size();
size_t packed_la_inputs_cache_size();
size_t la_post_input_cache_size();
size_t qk_norm_rope_base_cache_size();
size_t qk_norm_rope_freqs_cache_size();
size_t geglu_compiled_count();

// Per-thread marker of the last route taken by a routed entry (tests and debugging).
void note_route(const char* route);
// Per-thread counters of constant builds.
void count_la_scale_build();

}  // namespace zo_shim::fused
