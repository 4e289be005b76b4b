// Shared pieces of the fused entries: switch readers, mode rule, gated activations with the
// per-thread GELU constants, hashing, compiled-call helper, stream pairs, test counters.
#include <cstdlib>
#include <mutex>

#include "array/fast.h"
#include "array/ops.h"
#include "array/quantized.h"
#include "base/env.h"
#include "base/text.h"
#include "mlx_sys/shim_fused_internal.h"

namespace zo_shim {
namespace fused {
namespace {

// Supplies the helpers that the fused entries build on: mode choice, constants, gated activations,
// shape hashing and stream creation. What lasts between calls is a thread-local record, holding
// one set of GELU constants and the counters, plus one switch value fixed for the process. Because
// the record belongs to a thread, it needs no lock, and the counters read back describe the
// calling thread alone. The gating path checks the cached constants against the gate's element
// type before it runs the arithmetic.
struct ThreadState {
  std::optional<GeluConstants> gelu_cache;  // the thread's GELU constants, one element type
  FusedThreadStats stats;
};
thread_local ThreadState t_state;

}  // namespace

za::Array make_scalar(float value, za::Dtype dtype) {
  za::Array s = za::Array::scalar(value);
  if (dtype == za::Dtype::Float32) return s;
  za::Array c = za::astype(s, dtype);
  // Evaluating here finishes the cast once, so a cached constant does not carry a pending
  // conversion into the graphs that use it.
  c.eval();
  return c;
}

bool env_flag_truthy(const char* name) {
  const std::optional<std::string> v = zo::base::env_bytes_now(name);
  // The match is exact and an unset variable gives false; "True" is not in the list and gives
  // false as well.
  return v && zo::base::is_one_of(*v, {"1", "true", "TRUE", "on", "ON", "yes", "YES"});
}

bool dual_stream_gate_up_env_enabled() { return env_flag_truthy("ZO_MLX_DUAL_STREAM_GATE_UP"); }

bool compiled_qgelu_mlp_env_enabled() {
  // The static is initialised once, on the first call from whichever thread gets there, so later
  // changes to the variable have no effect.
  static const bool enabled = [] {
    const std::optional<std::string> v = zo::base::env_bytes_now("ZO_MLX_COMPILED_QGELU_MLP");
    // Unset means on, and so does an unlisted spelling such as "False".
    return !v || !zo::base::is_one_of(*v, {"0", "false", "FALSE", "off", "OFF", "no", "NO"});
  }();
  return enabled;
}

const char* quant_mode(bool has_biases, int group_size, int bits) {
  // Biases must be tested first: 32/4 with biases is affine, while the same sizes without them are
  // mxfp4. A pair outside the table, such as 64/4, falls through to affine.
  if (has_biases) return "affine";
  if (group_size == 32 && bits == 4) return "mxfp4";
  if (group_size == 32 && bits == 8) return "mxfp8";
  if (group_size == 16 && bits == 4) return "nvfp4";
  return "affine";
}

za::Array qmm(const za::Array& x, const za::Array& w, const za::Array& scales, const std::optional<za::Array>& biases,
              int group_size, int bits, const char* mode, za::QmmRows rows) {
  return za::quantized_matmul(x, w, scales, biases, /*transpose=*/true, group_size, bits, mode, rows);
}

GeluConstants make_gelu_constants(za::Dtype dtype) {
  // The type is stored beside the values so that the cache can tell when they no longer fit the
  // gate.
  return GeluConstants{dtype, make_scalar(0.5f, dtype), make_scalar(1.0f, dtype), make_scalar(0.7978846f, dtype),
                       make_scalar(0.044715f, dtype)};
}

// Floating-point results depend on the order of operations, so regrouping these steps can change
// the last bits. With gate 1 and up 2: s = 1.044715, u is about 0.8336, tanh gives about 0.6824,
// act is 0.5 * 1.6824 = 0.8412, and the result is about 1.682.
za::Array gelu_mul_with(const GeluConstants& c, const za::Array& gate, const za::Array& up) {
  za::Array g2 = za::multiply(gate, gate);
  za::Array g3 = za::multiply(g2, gate);
  za::Array t = za::multiply(c.c3, g3);
  za::Array s = za::add(gate, t);
  za::Array u = za::multiply(c.c2, s);
  za::Array th = za::tanh(u);
  za::Array h = za::multiply(c.c0, gate);
  za::Array v = za::add(c.c1, th);
  za::Array act = za::multiply(h, v);
  return za::multiply(act, up);
}

za::Array gelu_approx_mul_impl(const za::Array& gate, const za::Array& up) {
  std::optional<GeluConstants>& slot = t_state.gelu_cache;
  // There is one slot per thread, not one per type. Gates of types A, B, A in turn cause three
  // builds; repeated calls with one type cause one.
  if (!slot || slot->dtype != gate.dtype()) {
    slot = make_gelu_constants(gate.dtype());
    ++t_state.stats.gelu_constant_builds;
  }
  return gelu_mul_with(*slot, gate, up);
}

za::Array silu_mul_impl(const za::Array& gate, const za::Array& up) { return za::fast::silu_mul(gate, up); }

std::optional<za::Array> opt_array(mlx_array h) {
  const za::Array* a = unwrap_opt(h);
  return a ? std::optional<za::Array>(*a) : std::nullopt;
}

int32_t dim(const za::Array& a, int i) {
  int n = a.ndim();
  // For a 4-D array, i = -2 gives j = 2, while i = -5 gives j = -1 and fails, as does i = 4.
  int j = i < 0 ? n + i : i;
  if (j < 0 || j >= n) fail("SmallVector out of range.");
  return a.shape()[j];
}

uint64_t shape_hash(const za::Shape& shape) {
  if (shape.empty()) return 0;
  uint64_t h = shape.size();
  // Each size passes through 32 bits first, so a negative one is not sign-extended. Shape {5}
  // gives 1 * 1315423911 + 5 = 1315423916; starting from the rank makes the number of dimensions
  // count too.
  for (int32_t d : shape) h = h * 1315423911ull + static_cast<uint64_t>(static_cast<uint32_t>(d));
  return h;
}

std::optional<std::vector<za::Array>> call_compiled(const za::Closure& fn, std::vector<za::Array> inputs,
                                                    size_t expected) {
  std::vector<za::Array> out = fn(inputs);
  // Checking the count here lets callers index the results directly up to expected - 1.
  if (out.size() != expected) return std::nullopt;
  return out;
}

// Each call makes a new pair, so a caller that wants lasting streams must keep the result.
std::pair<StreamValue, StreamValue> new_gpu_stream_pair() {
  mlx_device dev = mlx_device_new_type(1, 0);
  mlx_stream a = mlx_stream_new_device(dev);
  mlx_stream b = mlx_stream_new_device(dev);
  mlx_device_free(dev);
  if (a.ctx == nullptr || b.ctx == nullptr) {
    mlx_stream_free(a);
    mlx_stream_free(b);
    fail("could not create a GPU stream pair");
  }
  // The stream values must be taken out while the handles are alive; the pair is then independent
  // of the two frees below.
  std::pair<StreamValue, StreamValue> pair{unwrap_ref(a), unwrap_ref(b)};
  mlx_stream_free(a);
  mlx_stream_free(b);
  return pair;
}

void note_route(const char* route) { t_state.stats.last_route = route; }
void count_la_scale_build() { ++t_state.stats.la_scale_builds; }

}  // namespace fused

size_t fused_cache_entries(FusedCache cache) {
  switch (cache) {
    case FusedCache::kSplitMlp: return fused::split_mlp_cache_size();
    case FusedCache::kDualGateUp: return fused::dual_gate_up_cache_size();
    case FusedCache::kPackedLaInputs: return fused::packed_la_inputs_cache_size();
    case FusedCache::kLaPostInput: return fused::la_post_input_cache_size();
    case FusedCache::kQkNormRopeBase: return fused::qk_norm_rope_base_cache_size();
    case FusedCache::kQkNormRopeFreqs: return fused::qk_norm_rope_freqs_cache_size();
  }
  // Reached only by a value outside the enumerators, which counts as an empty cache.
  return 0;
}

size_t fused_geglu_compiled_count() { return fused::geglu_compiled_count(); }

FusedThreadStats fused_thread_stats() { return fused::t_state.stats; }

// shape must point to ndim readable ints; they are copied into a Shape before hashing.
uint64_t fused_shape_hash(const int* shape, size_t ndim) { return fused::shape_hash(za::Shape(shape, shape + ndim)); }

}  // namespace zo_shim
