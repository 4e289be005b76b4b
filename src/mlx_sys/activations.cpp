#include "mlx_sys/activations.h"

#include <bit>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "mlx_sys/error.h"
#include "mlx_sys/op_wrapper.h"
#include "mlx_sys/ops.h"

namespace mlx_sys::ops {

namespace {

struct ScalarCache {
  zo::base::Mutex mu;
  bool poisoned ZO_GUARDED_BY(mu) = false;
  std::map<std::pair<uint32_t, int32_t>, MlxArray> map ZO_GUARDED_BY(mu);
};
ScalarCache& cache() {
  static auto* c = new ScalarCache;
  return *c;
}

MlxArray build_scalar(MlxDtype dtype, float value) {
  MlxArray f = MlxArray::from_f32_slice(std::span<const float>(&value, 1));
  if (dtype == MlxDtype::Float32) return f;
  return astype(f, dtype);
}

}  // namespace

MlxArray cached_scalar(MlxDtype dtype, float value) {
  ScalarCache& c = cache();
  zo::base::MutexLock lock(c.mu);
  if (c.poisoned) {
    lock.unlock();
    return build_scalar(dtype, value);
  }
  auto key = std::make_pair(std::bit_cast<uint32_t>(value), int32_t(dtype));
  if (auto it = c.map.find(key); it != c.map.end()) return it->second;
  MlxArray built;
  try {
    built = build_scalar(dtype, value);
  } catch (...) {
    c.poisoned = true;  // a failed build under the lock: later calls build uncached
    throw;
  }
  // A cast that failed inside a compiled-closure body gives an empty (poisoned) array; it is
  // handed back for the body to fail on, never cached: cached, that empty constant would be
  // handed to every later graph asking for the same value and type, which would all fail.
  if (!built.is_empty()) c.map.emplace(key, built);
  return built;
}

size_t cached_scalar_count() {
  ScalarCache& c = cache();
  zo::base::MutexLock lock(c.mu);
  return c.map.size();
}

namespace {

// The error function has no wrapper of its own: gelu calls its entry with the wrapper steps.
MlxArray erf(const MlxArray& a) {
  return internal::run_op("mlx_erf", [&](mlx_array* out, mlx_stream s) { return mlx_erf(out, a.raw(), s); });
}

}  // namespace

MlxArray gelu(const MlxArray& x) {
  MlxDtype t = x.dtype();
  MlxArray m = multiply(x, cached_scalar(t, std::bit_cast<float>(0x3F3504F3u)));
  MlxArray e = erf(m);
  MlxArray q = add(e, cached_scalar(t, 1.0f));
  MlxArray h = multiply(x, cached_scalar(t, 0.5f));
  return multiply(h, q);
}

MlxArray gelu_approx(const MlxArray& x) {
  MlxDtype t = x.dtype();
  MlxArray x2 = multiply(x, x);
  MlxArray x3 = multiply(x2, x);
  MlxArray tt = multiply(cached_scalar(t, std::bit_cast<float>(0x3D372713u)), x3);
  MlxArray u = add(x, tt);
  MlxArray v = multiply(cached_scalar(t, std::bit_cast<float>(0x3F4C422Au)), u);
  MlxArray th = tanh(v);
  MlxArray w = add(cached_scalar(t, 1.0f), th);
  MlxArray h = multiply(cached_scalar(t, 0.5f), x);
  return multiply(h, w);
}

MlxArray silu(const MlxArray& x) {
  MlxArray s = sigmoid(x);
  return multiply(x, s);
}

MlxArray swiglu_oai(const MlxArray& linear, const MlxArray& gate) {
  MlxDtype t = gate.dtype();
  MlxArray c7 = cached_scalar(t, 7.0f);
  MlxArray cm7 = cached_scalar(t, -7.0f);
  MlxArray alpha = cached_scalar(t, std::bit_cast<float>(0x3FD9DB23u));
  MlxArray one = cached_scalar(t, 1.0f);
  MlxArray g = minimum(gate, c7);
  MlxArray l = clip(linear, cm7, c7);
  MlxArray s = sigmoid(multiply(g, alpha));
  MlxArray o = multiply(g, s);
  MlxArray p = add(l, one);
  return multiply(o, p);
}

MlxArray slice_last_dim(const MlxArray& a, int32_t start, int32_t stop) {
  size_t n = a.ndim();
  if (n == 0) fatal("slice_last_dim requires at least 1-dimensional array");
  // The bounds of an array of up to kInlineRank axes stay on the stack: a decode step slices
  // every layer's fused projections apart, and the bounds would otherwise cost four vectors.
  constexpr size_t kInlineRank = 8;
  const std::span<const int32_t> shape = a.shape_view();
  // A shape that cannot be read comes back empty; replacing its last stop would then write past
  // the end of the bounds, so the slice ends here with a fatal error instead.
  if (shape.size() != n) fatal("slice_last_dim: the array's shape could not be read");
  if (n > kInlineRank) {
    std::vector<int32_t> starts(n, 0), stops(shape.begin(), shape.end()), strides(n, 1);
    starts[n - 1] = start;
    stops[n - 1] = stop;
    return slice(a, starts, stops, strides);
  }
  int32_t starts[kInlineRank], stops[kInlineRank], strides[kInlineRank];
  for (size_t i = 0; i < n; ++i) {
    starts[i] = 0;
    stops[i] = shape[i];
    strides[i] = 1;
  }
  starts[n - 1] = start;
  stops[n - 1] = stop;
  return internal::run_op("mlx_slice", [&](mlx_array* out, mlx_stream s) {
    return mlx_slice(out, a.raw(), starts, n, stops, n, strides, n, s);
  });
}

}  // namespace mlx_sys::ops
