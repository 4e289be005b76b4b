/*
 * Turns the gate and up projections of a feed-forward block into the activation that goes to the
 * down projection. dense_ffn_activation picks the form by testing the config in a fixed order,
 * then swiglu, geglu or the clamped pair first tries a compiled closure or kernel and otherwise
 * ends in ordinary operations. The two closure caches are shared by the whole process but keyed by
 * thread number, so a thread finds only closures it compiled itself. Their size functions take the
 * same mutexes and therefore wait for a compile or apply in progress.
 */
#include "model/layers/activations.h"

#include <bit>
#include <limits>
#include <map>
#include <tuple>

#include "base/mutex.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/closure.h"
#include "mlx_sys/error.h"
#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/fastpath/switches.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_kernels.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/shape_util.h"

namespace zo::model::layers {
namespace {

using mlx_sys::is_kernel_float;
using mlx_sys::MlxClosure;
using mlx_sys::MlxDtype;
namespace ops = mlx_sys::ops;

// Keyed by thread alone: the closure captures nothing, so unlike the clamped form it needs no
// limit in its key.
struct SwigluCache {
  base::Mutex mu;
  std::map<uint64_t, MlxClosure> by_thread ZO_GUARDED_BY(mu);
};
SwigluCache& swiglu_cache() {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may still
  // use the map.
  static auto* c = new SwigluCache();
  return *c;
}

using ClampedKey = std::tuple<int32_t, int32_t, uint32_t, uint64_t>;
struct ClampedCache {
  base::Mutex mu;
  std::map<ClampedKey, std::optional<MlxClosure>> entries ZO_GUARDED_BY(mu);  // empty: compilation failed
};
ClampedCache& clamped_cache() {
  static auto* c = new ClampedCache();
  return *c;
}

// Applies a closure to [gate, up] and keeps its last output; nothing on any failure.
std::optional<MlxArray> apply_last(const MlxClosure& closure, const MlxArray& gate, const MlxArray& up) {
  auto out = closure.try_apply({&gate, &up});
  // A failed apply, an empty output list and an empty last array all end as nothing, which sends
  // the caller to its fallback.
  if (!out.ok() || out.value().empty()) return std::nullopt;
  MlxArray last = std::move(out.value().back());
  if (last.is_empty()) return std::nullopt;
  return last;
}

}  // namespace

MlxArray v4_clamped_swiglu_imperative(const MlxArray& gate, const MlxArray& up, float limit) {
  // The gate is cut only from above, the up side on both ends. With limit 2, gate 5 and up -6
  // become 2 and -2, giving silu(2) * -2, about -3.52. Both bounds are made in the gate's type,
  // even for clipping `up`.
  MlxArray hi = ops::cached_scalar(gate.dtype(), limit);
  MlxArray lo = ops::cached_scalar(gate.dtype(), -limit);
  return fused::silu_mul(ops::minimum(gate, hi), ops::clip(up, lo, hi));
}

std::optional<MlxArray> try_compiled_v4_clamped_swiglu(const MlxArray& gate, const MlxArray& up, float limit) {
  ClampedCache& cache = clamped_cache();
  base::MutexLock lock(cache.mu);
  // The limit enters the key as its bit pattern, which gives the map a strict order for any float.
  // It has to be part of the key because the closure below bakes it in as a constant.
  ClampedKey key{static_cast<int32_t>(gate.dtype()), static_cast<int32_t>(up.dtype()), std::bit_cast<uint32_t>(limit),
                 base::current_thread_number()};
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) {
    // The closure stays in the cache after this call, so it captures the limit by value and reads
    // gate and up only from its inputs.
    MlxClosure plain = MlxClosure::new_dyn([limit](const mlx_sys::MlxVectorArray& in) {
      return std::vector<MlxArray>{v4_clamped_swiglu_imperative(in.get(0), in.get(1), limit)};
    });
    auto compiled = plain.compile(true);
    std::optional<MlxClosure> entry;
    if (compiled.ok()) entry.emplace(std::move(compiled).value());
    // The entry is stored even when compilation failed, so later calls with this key stop at the
    // next check instead of compiling again.
    it = cache.entries.emplace(key, std::move(entry)).first;
  }
  if (!it->second) return std::nullopt;
  auto out = it->second->try_apply({&gate, &up});
  if (!out.ok() || out.value().size() != 1 || out.value()[0].is_empty()) return std::nullopt;
  return std::move(out.value()[0]);
}

MlxArray swiglu(const MlxArray& gate, const MlxArray& up) {
  // Both switches are read before the lock, so a skipped call neither waits for the mutex nor adds
  // an entry.
  if (!fastpath::prefill_ffn_compile_swiglu_enabled() || layer_flag(LayerFlag::kQwenPrefillSkipSwigluCompile)) {
    return fused::silu_mul(gate, up);
  }
  SwigluCache& cache = swiglu_cache();
  base::MutexLock lock(cache.mu);
  const uint64_t thread = base::current_thread_number();
  auto it = cache.by_thread.find(thread);
  if (it == cache.by_thread.end()) {
    MlxClosure plain = MlxClosure::new_dyn(
        [](const mlx_sys::MlxVectorArray& in) { return std::vector<MlxArray>{fused::silu_mul(in.get(0), in.get(1))}; });
    auto compiled = plain.compile(true);
    // Only a working closure is kept, so a failed compilation is tried again next time.
    if (!compiled.ok()) return fused::silu_mul(gate, up);
    it = cache.by_thread.emplace(thread, std::move(compiled).value()).first;
  }
  // A failed apply leaves the cached closure in place; only this call uses the fallback.
  if (auto out = apply_last(it->second, gate, up)) return std::move(*out);
  return fused::silu_mul(gate, up);
}

std::optional<MlxArray> gelu_approx_mul_metal(const MlxArray& gate, const MlxArray& up) {
  const MlxDtype t = gate.dtype();
  if (up.dtype() != t || !is_kernel_float(t)) return std::nullopt;
  const std::vector<int32_t> shape = gate.shape();
  if (up.shape() != shape) return std::nullopt;
  // The count is worked out in 64 bits and must fit the int32 grid size. A {3, 40} input gives
  // 120, passed both as ElementCount and as the first grid dimension.
  const std::optional<int64_t> n = checked_element_count(shape);
  if (!n || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  const int32_t count = static_cast<int32_t>(*n);
  std::vector<MlxArray> out = layer_kernel(LayerKernel::kGeluMul)
                                  .apply_with_template({&gate, &up}, {{shape, t}}, {{"T", t}, {"ElementCount", count}},
                                                       {count, 1, 1}, {256, 1, 1});
  if (out.empty()) return std::nullopt;
  return std::move(out.back());
}

MlxArray geglu(const MlxArray& gate, const MlxArray& up) {
  if (auto compiled = fused::compiled_geglu_approx_activation(gate, up)) {
    mlx_sys::op_count::add();
    return std::move(*compiled);
  }
  // Takes away any error left by the compiled attempt, so that it is not read as the result of a
  // later operation.
  mlx_sys::take_last_error();
  if (fastpath::geglu_mul_metal_enabled()) {
    if (auto k = gelu_approx_mul_metal(gate, up)) return std::move(*k);
  }
  return fused::gelu_approx_mul(gate, up);
}

MlxArray dense_ffn_activation(const ModelConfig& config, const MlxArray& gate, const MlxArray& up) {
  // The order of the tests decides when several would match: the OAI trait comes before the V4
  // limit, and that before the Gemma flag. Note that swiglu_oai takes `up` first and `gate`
  // second, the reverse of the functions here.
  if (config.traits().ffn_activation == core::FfnActivation::SwigluOai) {
    return ops::swiglu_oai(up, gate);
  }
  if (config.deepseek_v4 && config.deepseek_v4->swiglu_limit > 0.0f) {
    const float limit = config.deepseek_v4->swiglu_limit;
    // Only equal shapes try the closure; other inputs, and a closure that returns nothing, take
    // the op-by-op form with the same limit.
    if (gate.shape() == up.shape()) {
      if (auto out = try_compiled_v4_clamped_swiglu(gate, up, limit)) return std::move(*out);
    }
    return v4_clamped_swiglu_imperative(gate, up, limit);
  }
  if (config.gemma_family) return geglu(gate, up);
  return swiglu(gate, up);
}

size_t swiglu_compile_cache_size() {
  SwigluCache& cache = swiglu_cache();
  base::MutexLock lock(cache.mu);
  return cache.by_thread.size();
}

size_t clamped_swiglu_compile_cache_size() {
  ClampedCache& cache = clamped_cache();
  base::MutexLock lock(cache.mu);
  // Counts failed compilations too, since they are kept as empty entries.
  return cache.entries.size();
}

}  // namespace zo::model::layers
