/*
 * Estimates the KV cache size in bytes for a token count by summing the layers that hold their own
 * KV, or returns none when the geometry cannot be sized. Sliding layers use the base head count
 * and dimension; the others use the global dimension with a head count from the manifest, a tensor
 * shape or a division. Sums and products saturate instead of wrapping.
 */
#include "core/manifest/kv_geometry.h"

#include <limits>

#include "base/saturating.h"

namespace zo::core {
namespace {

using base::sat_add;
using base::sat_mul;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// T x 4 x heads x head_dim, saturating.
std::uint64_t layer_bytes(std::uint64_t tokens, std::uint64_t heads, std::uint64_t head_dim) {
  return sat_mul(sat_mul(sat_mul(tokens, 4), heads), head_dim);
}

}  // namespace

std::optional<std::uint64_t> estimated_kv_pool_bytes(const ManifestKvGeometry& g, std::uint64_t tokens) {
  if (g.mla_attention.is_enabled()) return std::nullopt;
  if (!g.diffusion.is_disabled()) return std::nullopt;
  const std::uint64_t L = g.layer_count;
  const std::uint64_t K = g.kv_head_count;
  const std::uint64_t A = g.attention_head_dim;
  if (L == 0 || K == 0 || A == 0) return std::nullopt;

  // Hybrid models: only every I-th layer (I - 1, 2I - 1, ...) carries KV.
  const bool hybrid = g.linear_attention.is_enabled();
  std::uint64_t interval = 0;
  if (hybrid) {
    auto resolved = g.linear_attention.resolved_full_attention_interval(g.model_family);
    // Zero is rejected here because the interval is a divisor in the layer loop.
    if (!resolved || *resolved == 0) return std::nullopt;
    interval = *resolved;
  }

  const std::uint64_t G = g.global_head_dim.value_or(g.attention_head_dim);
  if (G == 0) return std::nullopt;

  // Head count of a global layer when no tensor decides it; none = unsizable.
  std::optional<std::uint64_t> fallback_heads;
  // An explicit count of 0 leaves no fallback and also turns off the tensor lookup, so the first
  // global layer returns none.
  if (g.global_kv_head_count) {
    if (*g.global_kv_head_count != 0) fallback_heads = *g.global_kv_head_count;
  } else if ((K * A) % G == 0) {  // K, A < 2^32: the product cannot overflow
    // Keeps the total width: K = 8, A = 256 and G = 512 give 4 heads.
    fallback_heads = (K * A) / G;
  }
  const bool tensors_decide = !g.global_kv_head_count && !g.tensors.empty();

  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < L; ++i) {
    if (g.kv_shared_source_layers.count(static_cast<std::uint32_t>(i)) != 0) continue;
    if (hybrid) {
      // With interval 4, layers 3, 7, 11 and so on are counted.
      if ((i + 1) % interval != 0) continue;
    } else if (i < g.layer_types.size() && g.layer_types[i] == "sliding_attention") {
      total = sat_add(total, layer_bytes(tokens, K, A));
      continue;
    }
    std::optional<std::uint64_t> heads = fallback_heads;
    if (tensors_decide) {
      for (const ManifestKvTensorGeometry& t : g.tensors) {
        if (t.role != "attention_k" || t.layer_index != std::optional<std::uint32_t>(i)) continue;
        // With G = 128, a first dimension of 1024 gives 8 heads; a shape that fails this test
        // keeps the fallback.
        if (t.shape.size() == 2 && t.shape[0] != 0 && t.shape[0] % G == 0) {
          heads = t.shape[0] / G;
        }
        break;  // the first matching tensor decides
      }
    }
    if (!heads) return std::nullopt;
    total = sat_add(total, layer_bytes(tokens, *heads, G));
  }
  return total;
}

}  // namespace zo::core
