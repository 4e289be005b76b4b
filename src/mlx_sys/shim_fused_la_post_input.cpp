// Linear-attention post-input: causal depthwise convolution with the cached state, SiLU,
// q/k/v split and scaled weightless RMS norms of q and k; returns the new convolution state.
#include <bit>

#include "array/fast.h"
#include "array/linalg.h"
#include "array/ops.h"
#include "mlx_sys/shim_fused_internal.h"
#include "mlx_sys/zo_shim_fused.h"

namespace zo_shim::fused {
namespace {

// Turns projected rows plus the rows remembered from earlier calls into queries, keys, values and
// the next state. The cached rows are joined in front of the new ones, and one shared graph
// function convolves, gates, splits and norms the result. The direct entry runs that function at
// once and multiplies by scale arrays cached per thread. The compiled entry wraps the same steps
// in a closure, kept in a process-wide cache under geometry, scales, epsilon and input shape. The
// state returned by one call is the input of the next.
struct PostGeometry {
  int hk, dk, hv, dv, k;
  int key_dim() const { return hk * dk; }
  // Widening before multiplying keeps large sizes from overflowing int. With hk = 2, dk = 4, hv =
  // 2 and dv = 3 the width is 2 * 8 + 6 = 22.
  int64_t conv_dim() const { return 2 * int64_t(hk) * dk + int64_t(hv) * dv; }
};

// The compile cache's key; its own namespace keeps the short names apart from the other entries'
// keys when the sources are built together. Floats enter hash and equality as their 32-bit
// patterns (0.0 and -0.0 differ).
namespace la_post_input {
// The geometry, scales and epsilon are fixed inside the compiled graph as constants, so each must
// be part of the key. Two calls that differ only in eps need two graphs.
struct Key {
  int32_t hk, dk, hv, dv, k;
  uint32_t q_scale_bits, k_scale_bits, eps_bits;
  uint64_t shape_hash;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return key_hash(uint64_t(k.hk), uint64_t(k.dk), uint64_t(k.hv), uint64_t(k.dv), uint64_t(k.k),
                    uint64_t(k.q_scale_bits), uint64_t(k.k_scale_bits), uint64_t(k.eps_bits), k.shape_hash);
  }
};
struct KeyEq {
  bool operator()(const Key& a, const Key& b) const {
    return a.hk == b.hk && a.dk == b.dk && a.hv == b.hv && a.dv == b.dv && a.k == b.k &&
           a.q_scale_bits == b.q_scale_bits && a.k_scale_bits == b.k_scale_bits && a.eps_bits == b.eps_bits &&
           a.shape_hash == b.shape_hash;
  }
};
}  // namespace la_post_input
using la_post_input::Key;
using la_post_input::KeyEq;
using la_post_input::KeyHash;

CompileCache<Key, KeyHash, KeyEq>& get_compiled_la_post_input() {
  // The cache is allocated once and not deleted, so references to its graphs do not end with
  // static destruction at exit.
  static auto* cache = new CompileCache<Key, KeyHash, KeyEq>;
  return *cache;
}

// The thread's scale arrays (the linear_attn_scale_cache record, CamelCase as every type here),
// kept while the scales and q's element type stay the same.
struct LinearAttnScaleCache {
  float q_value, k_value;
  za::Dtype dtype;
  za::Array q_scale, k_scale;
};
// One record per thread, so no lock is needed; a thread that alternates between two scale pairs
// rebuilds it at each change.
thread_local std::optional<LinearAttnScaleCache> la_scale_cache;

// The compiled graph's last-axis slice, on the default stream it runs on. On this runtime every
// stream is an alias of the one CPU executor (docs/switches-metal-only.md), so it is the given-stream
// slice of the non-compiled entry.
za::Array compiled_post_input_slice_last(const za::Array& a, int start, int stop) {
  return slice_last_dim_impl(a, start, stop);
}

// Steps shared by both routes, from the padded input [B, L, conv_dim] on; `slice_last` is the
// route's last-axis slice.
struct PostOut {
  za::Array q, k, v, new_state;
};
using SliceLast = za::Array (*)(const za::Array&, int, int);
PostOut post_input_graph(const za::Array& padded, const za::Array& conv_weight, const PostGeometry& g, int32_t b,
                         int32_t t, float eps, SliceLast slice_last) {
  const int32_t cd = int32_t(g.conv_dim()), l = dim(padded, 1);
  // The next state is the last k - 1 rows of the padded input, taken before the convolution. With
  // k = 4 and 5 new rows, l = 8 and rows 5 to 8 are kept. With 1 new row, l = 4 and rows 1 to 4
  // hold two old rows and the new one, so short chunks still carry history on.
  za::Array new_state = za::slice(padded, {0, l - (g.k - 1), 0}, {b, l, cd}, {1, 1, 1});
  // Stride 1, no padding, and one group per channel. The k - 1 rows in front make up for the
  // missing padding: 8 padded rows with k = 4 give 8 - 4 + 1 = 5 outputs, one per new row, each
  // seeing no later row.
  za::Array c = za::conv1d(padded, conv_weight, 1, 0, 1, cd);
  za::Array act = za::multiply(c, za::sigmoid(c));
  const int kd = g.key_dim();
  // The channel order is q, k, v. For the width of 22 above, with kd = 8, the slices are 0 to 8, 8
  // to 16 and 16 to 22.
  za::Array q = za::reshape(slice_last(act, 0, kd), {b, t, g.hk, g.dk});
  za::Array k = za::reshape(slice_last(act, kd, 2 * kd), {b, t, g.hk, g.dk});
  za::Array v = za::reshape(slice_last(act, 2 * kd, cd), {b, t, g.hv, g.dv});
  // Queries and keys are normed per head over the last axis, which is why the reshape comes first.
  // Values leave unnormed, and the scales are left to the two routes.
  return {za::fast::rms_norm(q, std::nullopt, eps), za::fast::rms_norm(k, std::nullopt, eps), v, new_state};
}

za::Closure post_input_compiled_graph(const PostGeometry& g, float q_scale, float k_scale, float eps) {
  // Captures by value, because the closure is kept by the cache after the entry that built it has
  // returned.
  return [=](const std::vector<za::Array>& in) -> std::vector<za::Array> {
    // The input order is qkv, weight, state, and must match the list passed to call_compiled.
    const za::Array& qkv = in.at(0);
    const int32_t b = dim(qkv, 0), t = dim(qkv, 1);
    (void)dim(qkv, 2);
    // The state goes first on the time axis, so old rows precede new ones.
    za::Array padded = za::concatenate({in.at(2), qkv}, 1);
    PostOut o = post_input_graph(padded, in.at(1), g, b, t, eps, compiled_post_input_slice_last);
    // The scalar is made in the result's own element type, so the two operands of the product
    // agree.
    za::Array q = za::multiply(o.q, make_scalar(q_scale, o.q.dtype()));
    za::Array k = za::multiply(o.k, make_scalar(k_scale, o.k.dtype()));
    return {q, k, o.v, o.new_state};
  };
}

}  // namespace

size_t la_post_input_cache_size() { return get_compiled_la_post_input().size(); }

}  // namespace zo_shim::fused

using namespace zo_shim;
using namespace zo_shim::fused;

// An empty state handle means the start of a sequence and stands for k - 1 rows of zeros in the
// input's type. With a kernel of 1 the state has no rows at all, which this entry accepts.
int zo_mlx_qwen_linear_attention_post_input(mlx_array* out_q, mlx_array* out_k, mlx_array* out_v,
                                            mlx_array* out_new_conv_state, mlx_array qkv, mlx_array conv_weight,
                                            mlx_array conv_state, int num_key_heads, int key_head_dim,
                                            int num_value_heads, int value_head_dim, int conv_kernel_dim, float q_scale,
                                            float k_scale, float eps, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& x = unwrap_ref(qkv);
    const za::Array& w = unwrap_ref(conv_weight);
    std::optional<za::Array> state = opt_array(conv_state);
    check_stream(s);
    if (x.ndim() != 3) fail("linear attention post-input expects [B, T, conv_dim] qkv");
    if (w.ndim() != 3) fail("linear attention post-input expects 3-D conv1d weight");
    const PostGeometry g{num_key_heads, key_head_dim, num_value_heads, value_head_dim, conv_kernel_dim};
    if (g.k < 1 || g.dv < 1 || g.dk < 1 || g.hk < 1 || g.hv < 1) {
      // This check must precede the next one, which divides by hk.
      fail("linear attention post-input requires positive dimensions");
    }
    if (g.hv % g.hk != 0) fail("num_value_heads must be divisible by num_key_heads");
    if (int64_t(dim(x, 2)) != g.conv_dim()) {
      // Compared in 64 bits, so a match also proves that the width fits the int32 used in the
      // graph.
      fail("linear attention post-input qkv last dim must equal 2*key_dim + value_dim");
    }
    const int32_t b = dim(x, 0), t = dim(x, 1), cd = dim(x, 2);
    const za::Shape state_shape{b, g.k - 1, cd};
    za::Array st = state ? *state : za::zeros(state_shape, x.dtype());
    if (st.shape() != state_shape) fail("cached conv state shape mismatch");
    za::Array padded = za::concatenate({st, x}, 1);
    PostOut o = post_input_graph(padded, w, g, b, t, eps, slice_last_dim_impl);

    std::optional<LinearAttnScaleCache>& slot = la_scale_cache;
    if (!slot || slot->q_value != q_scale || slot->k_value != k_scale || slot->dtype != o.q.dtype()) {
      // A change of either scale or of the element type replaces the whole record, so the two
      // arrays cannot come from different calls.
      slot = LinearAttnScaleCache{q_scale, k_scale, o.q.dtype(), make_scalar(q_scale, o.q.dtype()),
                                  make_scalar(k_scale, o.k.dtype())};
      count_la_scale_build();
    }
    set_slot(out_q, za::multiply(o.q, slot->q_scale));
    set_slot(out_k, za::multiply(o.k, slot->k_scale));
    set_slot(out_v, std::move(o.v));
    set_slot(out_new_conv_state, std::move(o.new_state));
    return 0;
  })
}

// Stricter than the direct entry: it wants a kernel of at least 2, a cached state and at least two
// rows. Otherwise it returns 1 with the output slots untouched, so the caller can still take the
// direct entry.
int zo_mlx_qwen_linear_attention_post_input_compiled(mlx_array* out_q, mlx_array* out_k, mlx_array* out_v,
                                                     mlx_array* out_new_conv_state, mlx_array qkv,
                                                     mlx_array conv_weight, mlx_array conv_state, int num_key_heads,
                                                     int key_head_dim, int num_value_heads, int value_head_dim,
                                                     int conv_kernel_dim, float q_scale, float k_scale, float eps,
                                                     mlx_stream /*s*/) {
  // The graph is compiled for the exact shape because its reshapes fix the batch and row counts
  // seen while tracing; a new chunk length adds another cache entry. The scales are constants in
  // the graph, so this route does not use the thread's scale record.
  ZO_SHIM_GUARD(1, {
    const PostGeometry g{num_key_heads, key_head_dim, num_value_heads, value_head_dim, conv_kernel_dim};
    if (g.k < 2 || g.dv < 1 || g.dk < 1 || g.hk < 1 || g.hv < 1) return 1;
    if (g.hv % g.hk != 0 || conv_state.ctx == nullptr) return 1;
    const za::Array& x = unwrap_ref(qkv);
    if (x.ndim() < 2 || dim(x, -2) < 2) return 1;  // single rows never compile
    Key key{g.hk,
            g.dk,
            g.hv,
            g.dv,
            g.k,
            std::bit_cast<uint32_t>(q_scale),
            std::bit_cast<uint32_t>(k_scale),
            std::bit_cast<uint32_t>(eps),
            shape_hash(x.shape())};
    const za::Closure& fn = get_compiled_la_post_input().get(
        key, /*shapeless=*/false, [&] { return post_input_compiled_graph(g, q_scale, k_scale, eps); });
    const za::Array& w = unwrap_ref(conv_weight);
    const za::Array& st = unwrap_ref(conv_state);
    auto res = call_compiled(fn, {x, w, st}, 4);
    if (!res) return 1;
    set_slot(out_q, std::move((*res)[0]));
    set_slot(out_k, std::move((*res)[1]));
    set_slot(out_v, std::move((*res)[2]));
    set_slot(out_new_conv_state, std::move((*res)[3]));
    return 0;
  })
}
