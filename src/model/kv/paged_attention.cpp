/*
 * Checks whether a one-token attention call fits the slab kernel, runs it if so, and answers
 * nullopt when a check or the kernel fails, so the caller can attend densely. A process-wide map
 * keeps, per kernel configuration, whether its first evaluation succeeded. An untried
 * configuration is evaluated before its result is returned, one known to work returns its result
 * unevaluated, and one known to fail is declined before the kernel is fetched.
 */
#include "model/kv/paged_attention.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <tuple>

#include "base/mutex.h"
#include "mlx_sys/layer_cpu_kernels.h"
#include "mlx_sys/metal.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

// (Hq, Hkv, HeadDim, BlockSize, dtype code: 1 bfloat16, 2 float16, 3 float32).
using PagedKernelKey = std::tuple<int32_t, int32_t, int32_t, int32_t, uint8_t>;

// A missing key means not tried yet, which is a different state from false, tried and failed.
struct ValidatedPagedKernels {
  base::Mutex mu;
  std::map<PagedKernelKey, bool> ok ZO_GUARDED_BY(mu);
};

ValidatedPagedKernels& validated_paged_kernels() {
  static auto* v = new ValidatedPagedKernels();  // never destroyed: used from any thread
  return *v;
}

const mlx_sys::metal::MlxMetalKernel* paged_kernel() {
  mlx_sys::register_layer_cpu_kernels();
  static mlx_sys::metal::LazyKernel kernel(
      mlx_sys::kPagedDecodeAttentionKernel, {"q", "k_slab", "v_slab", "block_table", "scale", "key_len"}, {"out"},
      std::string("// ") + mlx_sys::kPagedDecodeAttentionKernel + ": see model/kv/paged_attention.h\n", "", true);
  return kernel.get();
}

uint8_t paged_dtype_code(MlxDtype t) {
  switch (t) {
    case MlxDtype::Bfloat16: return 1;
    case MlxDtype::Float16: return 2;
    case MlxDtype::Float32: return 3;
    default: return 0;
  }
}

constexpr uint64_t kI32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

}  // namespace

std::optional<MlxArray> paged_decode_attention(const MlxArray& q, const PagedAttentionView& view, float scale,
                                               bool has_mask) {
  const std::vector<int32_t> qs = q.shape();
  if (has_mask || qs.size() != 4 || qs[0] != 1 || qs[2] != 1) return std::nullopt;
  const std::vector<int32_t> ks = view.k_slab.shape();
  if (ks.size() != 4 || ks != view.v_slab.shape()) return std::nullopt;
  const uint64_t b = view.block_size_tokens;
  if (view.key_len == 0 || b == 0 || view.n_kv_heads <= 0 || view.head_dim <= 0 || b > kI32Max) return std::nullopt;
  const int32_t hkv = view.n_kv_heads;
  const int32_t d = view.head_dim;
  const int32_t hq = qs[1];
  if (qs[3] != d || ks[1] != static_cast<int32_t>(b) || ks[2] != hkv || ks[3] != d) return std::nullopt;
  // Each key head serves hq / hkv query heads, so 8 over 2 works with 4 each, while 3 over 2 is
  // declined.
  if (hq < 1 || hq % hkv != 0) return std::nullopt;
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 96 & 95 is 64 and is
  // declined.
  if (d > 256 || (d & (d - 1)) != 0) return std::nullopt;
  const MlxDtype t = q.dtype();
  if (view.k_slab.dtype() != t || view.v_slab.dtype() != t) return std::nullopt;
  const std::vector<int32_t> bt = view.block_table.shape();
  // Rounds up to whole blocks: 13 tokens in blocks of 4 need (13 + 3) / 4 = 4 entries, so a table
  // of 3 is declined.
  const uint64_t blocks = (view.key_len + b - 1) / b;
  if (view.block_table.dtype() != MlxDtype::Uint32 || bt.size() != 1 || static_cast<uint64_t>(bt[0]) != blocks) {
    return std::nullopt;
  }
  const uint8_t code = paged_dtype_code(t);
  if (code == 0) return std::nullopt;
  const PagedKernelKey key{hq, hkv, d, static_cast<int32_t>(b), code};
  std::optional<bool> known;
  {
    ValidatedPagedKernels& v = validated_paged_kernels();
    base::MutexLock lock(v.mu);
    auto it = v.ok.find(key);
    if (it != v.ok.end()) known = it->second;
  }
  // An empty optional does not equal false, so an untried configuration goes on.
  if (known == false || view.key_len > kI32Max) return std::nullopt;
  const mlx_sys::metal::MlxMetalKernel* kernel = paged_kernel();
  if (kernel == nullptr) return std::nullopt;

  const MlxArray scale_arr = MlxArray::from_f32(scale);
  const int32_t len = static_cast<int32_t>(view.key_len);
  const MlxArray len_arr = MlxArray::from_raw_data(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&len), sizeof(len)), {1}, MlxDtype::Int32);
  // The template arguments are the five parts of the key, while scale and length travel as arrays,
  // so a growing cache keeps using the same map entry.
  auto out = kernel->try_apply_with_template_options(
      {&q, &view.k_slab, &view.v_slab, &view.block_table, &scale_arr, &len_arr}, {{{1, hq, 1, d}, t}},
      {{"T", t}, {"Hq", hq}, {"Hkv", hkv}, {"HeadDim", d}, {"BlockSize", static_cast<int32_t>(b)}}, {d, 1, hq},
      {d, 1, 1});
  if (!out.ok() || out->empty()) return std::nullopt;
  MlxArray result = std::move(out->front());
  if (!known.has_value()) {
    // First use of this configuration: evaluate now, so a configuration that cannot run is
    // found here once instead of failing a later graph.
    const bool ran = mlx_sys::try_eval({&result}).ok();
    ValidatedPagedKernels& v = validated_paged_kernels();
    // The lock is not held during evaluation, so two threads may both try a new key; each writes
    // its own outcome and the later write stands.
    base::MutexLock lock(v.mu);
    v.ok[key] = ran;
    if (!ran) return std::nullopt;
  }
  return result;
}

}  // namespace zo::model
