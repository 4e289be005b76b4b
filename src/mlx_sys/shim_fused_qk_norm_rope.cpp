// Per-head RMS norm and rotary embedding of a query or key projection, [B, S, H·D] in,
// [B, H, S, D] out: three operations, or one graph compiled per configuration and shape.
#include <bit>
#include <limits>

#include "array/fast.h"
#include "array/ops.h"
#include "mlx_sys/shim_fused_internal.h"
#include "mlx_sys/zo_shim_fused.h"

namespace zo_shim::fused {
namespace {

// Floats enter hash and equality as their 32-bit patterns.
struct BaseKey {
  int32_t n_heads, head_dim, dims;
  bool traditional;
  // Comparing bits keeps equality and hash in step: 0.0 and -0.0 are different keys, and a NaN
  // matches itself.
  uint32_t eps_bits, base_bits;
  // B and S are fixed in the view's shape and strides, so a new sequence length needs a new graph.
  uint64_t shape_hash;
  bool operator==(const BaseKey&) const = default;
};
struct BaseKeyHash {
  size_t operator()(const BaseKey& k) const {
    return key_hash(uint64_t(k.n_heads), uint64_t(k.head_dim), uint64_t(k.dims), uint64_t(k.traditional),
                    uint64_t(k.eps_bits), uint64_t(k.base_bits), k.shape_hash);
  }
};
// Has no base field: this graph takes its frequencies as an input array, so their values need no
// place in the key.
struct FreqsKey {
  int32_t n_heads, head_dim, dims;
  bool traditional;
  uint32_t eps_bits;
  uint64_t shape_hash;
  bool operator==(const FreqsKey&) const = default;
};
struct FreqsKeyHash {
  size_t operator()(const FreqsKey& k) const {
    return key_hash(uint64_t(k.n_heads), uint64_t(k.head_dim), uint64_t(k.dims), uint64_t(k.traditional),
                    uint64_t(k.eps_bits), k.shape_hash);
  }
};

CompileCache<BaseKey, BaseKeyHash>& get_compiled_qk_norm_rope_base() {
  static auto* cache = new CompileCache<BaseKey, BaseKeyHash>;
  return *cache;
}
CompileCache<FreqsKey, FreqsKeyHash>& get_compiled_qk_norm_rope_freqs() {
  static auto* cache = new CompileCache<FreqsKey, FreqsKeyHash>;
  return *cache;
}

bool compiled_qk_norm_rope_env_enabled() { return env_flag_truthy("ZO_MLX_COMPILED_QK_NORM_ROPE"); }

// x [B, S, H·D] read as [B, H, S, D] without a copy.
za::Array bhsd_view(const za::Array& x, int n_heads, int head_dim) {
  const int32_t b = dim(x, 0), s = dim(x, 1);
  const int64_t hd = int64_t(n_heads) * head_dim;
  // Strides count elements of a row-major x: a step in S skips a whole projection row, a step in H
  // skips one head. For B 1, S 2, H 2, D 3 they are {12, 3, 6, 1}, so index [0, 1, 1, 2] reads 3 +
  // 6 + 2 = 11, the last of 12 elements. The width of x must equal n_heads·head_dim, which the
  // entry checks.
  return za::as_strided(x, {b, n_heads, s, head_dim}, {int64_t(s) * hd, head_dim, hd, 1}, 0);
}

// [x, weight, offset] -> [rope(rms_norm(view(x)))] with a base.
za::Closure base_graph(int n_heads, int head_dim, int dims, bool traditional, float eps, float base) {
  // The offset is an input and not a capture, so moving to a new position reuses the compiled
  // graph.
  return [=](const std::vector<za::Array>& in) -> std::vector<za::Array> {
    za::Array normed = za::fast::rms_norm(bhsd_view(in.at(0), n_heads, head_dim), in.at(1), eps);
    return {za::fast::rope(normed, dims, traditional, base, 1.0f, in.at(2), std::nullopt)};
  };
}

// [x, weight, freqs, offset] -> [rope(transpose(rms_norm(reshape(x))))] with frequencies.
za::Closure freqs_graph(int n_heads, int head_dim, int dims, bool traditional, float eps) {
  return [=](const std::vector<za::Array>& in) -> std::vector<za::Array> {
    const za::Array& x = in.at(0);
    za::Array r = za::reshape(x, {dim(x, 0), dim(x, 1), n_heads, head_dim});
    za::Array normed = za::fast::rms_norm(r, in.at(1), eps);
    // RMS norm works along the last axis, which this swap of S and H leaves in place, so
    // normalising first gives the same values. The swap must precede rope, which takes positions
    // from the second-last axis.
    za::Array t = za::transpose(normed, {0, 2, 1, 3});
    // rope takes the offset before the frequencies, the reverse of their order in the input list.
    return {za::fast::rope(t, dims, traditional, std::nullopt, 1.0f, in.at(3), in.at(2))};
  };
}

}  // namespace

size_t qk_norm_rope_base_cache_size() { return get_compiled_qk_norm_rope_base().size(); }
size_t qk_norm_rope_freqs_cache_size() { return get_compiled_qk_norm_rope_freqs().size(); }

}  // namespace zo_shim::fused

using namespace zo_shim;
using namespace zo_shim::fused;

int zo_mlx_qk_norm_rope_bhsd_from_proj(mlx_array* out, mlx_array x, mlx_array weight, int n_heads, int head_dim,
                                       int dims, int traditional, int has_base, float eps, float base, int offset,
                                       mlx_array freqs, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& xa = unwrap_ref(x);
    std::optional<za::Array> w = opt_array(weight);
    std::optional<za::Array> f = opt_array(freqs);
    check_stream(s);
    if (xa.ndim() != 3) fail("qk_norm_rope expects [B, S, H * D] projection");
    if (n_heads < 1 || head_dim < 1) fail("qk_norm_rope expects positive head dimensions");
    if (int64_t(dim(xa, 2)) != int64_t(n_heads) * head_dim) {
      // The widths are compared in 64 bits, so a large n_heads·head_dim cannot wrap into a false
      // match.
      fail("qk_norm_rope projection width does not match heads * head_dim");
    }
    const int32_t seq = dim(xa, 1);
    const bool trad = traditional != 0;
    // The compiled switch: the first variable, else the Qwen one (read only when the first is off).
    const bool compiled_switch =
        compiled_qk_norm_rope_env_enabled() || env_flag_truthy("ZO_MLX_QWEN_COMPILED_QK_NORM_ROPE");
    if (compiled_switch && has_base != 0 && w && seq >= 2 && !f) {
      // This route needs a base, a weight, no frequencies and at least two rows; a single row with
      // a base runs uncompiled. The offset travels as an array and stays out of the key.
      za::Array off = za::Array::scalar(int32_t(offset));
      BaseKey key{n_heads,
                  head_dim,
                  dims,
                  trad,
                  std::bit_cast<uint32_t>(eps),
                  std::bit_cast<uint32_t>(base),
                  shape_hash(xa.shape())};
      const za::Closure& fn = get_compiled_qk_norm_rope_base().get(
          key, false, [&] { return base_graph(n_heads, head_dim, dims, trad, eps, base); });
      auto res = call_compiled(fn, {xa, *w, off}, 1);
      // Once this route is chosen a missing result is an error, with no fall back to the
      // uncompiled steps.
      if (!res) fail("compiled qk_norm_rope base expected one output");
      note_route("compiled_base");
      set_slot(out, std::move((*res)[0]));
      return 0;
    }
    if (compiled_qk_norm_rope_env_enabled() && w && has_base == 0 && f) {
      // The frequency route obeys only the first switch, and unlike the base route it also takes
      // single rows.
      za::Array off = za::Array::scalar(int32_t(offset));
      FreqsKey key{n_heads, head_dim, dims, trad, std::bit_cast<uint32_t>(eps), shape_hash(xa.shape())};
      const za::Closure& fn = get_compiled_qk_norm_rope_freqs().get(
          key, false, [&] { return freqs_graph(n_heads, head_dim, dims, trad, eps); });
      auto res = call_compiled(fn, {xa, *w, *f, off}, 1);
      if (!res) fail("compiled qk_norm_rope expected one output");
      note_route("compiled_freqs");
      set_slot(out, std::move((*res)[0]));
      return 0;
    }
    za::Array normed = za::fast::rms_norm(bhsd_view(xa, n_heads, head_dim), w, eps);
    std::optional<float> b = has_base != 0 ? std::optional<float>(base) : std::nullopt;
    note_route("uncompiled");
    set_slot(out, za::fast::rope(normed, dims, trad, b, 1.0f, offset, f));
    return 0;
  })
}
