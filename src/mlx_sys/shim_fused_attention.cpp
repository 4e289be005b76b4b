// Fused prefill attention: the whole block of a chunk without a cached prefix (packed or
// separate Q/K/V projections), its front half (norms, projections, rotary) and its back half
// (attention and output projection). Nothing is compiled or cached; nothing declines. The
// products take the rows' relation `shared_rows`.
#include "array/fast.h"
#include "array/ops.h"
#include "mlx_sys/shim_fused_internal.h"
#include "mlx_sys/zo_shim_fused.h"

namespace zo_shim::fused {
namespace {

// Builds pre-norm attention as one chain of array operations: an RMS norm, quantised projections
// split into heads, optional per-head norms, rotary rotation, causal attention and a quantised
// output projection. The two prefill entries run the whole chain from position 0 and differ in how
// they project: one slices a packed product, the others go through split_front. The last two
// entries cut the chain after the rotation, so the caller holds queries, keys and values between
// them. Head counts travel in one geometry record, and results reach the output slots after the
// last operation has been built. No state is kept between calls.
struct HeadGeometry {
  int h, hkv, d, rope_dims;
  float rope_base;
};

// [B, S, heads·D] -> [B, heads, S, D].
za::Array to_heads(const za::Array& p, int32_t b, int32_t s, int heads, int d) {
  // The reshape needs heads * d to equal the last axis of p. With b = 1, s = 5, heads = 8 and d =
  // 64, [1, 5, 512] becomes [1, 5, 8, 64] and then [1, 8, 5, 64], which puts the sequence next to
  // last, where the rotation and the attention expect it.
  return za::transpose(za::reshape(p, {b, s, heads, d}), {0, 2, 1, 3});
}

// Non-traditional rotation at `offset`; given frequencies win over the base.
za::Array fused_rope(const za::Array& a, const HeadGeometry& g, const std::optional<za::Array>& freqs, int offset) {
  // Exactly one of base and frequencies is handed on; the other goes as nullopt. rope_base
  // therefore has no effect once frequencies are present.
  if (freqs) return za::fast::rope(a, g.rope_dims, false, std::nullopt, 1.0f, offset, freqs);
  return za::fast::rope(a, g.rope_dims, false, g.rope_base, 1.0f, offset, std::nullopt);
}

// The three arrays travel by position. The split prefill entry also uses this record to carry its
// results, with the attention output in q.
struct Qkv {
  za::Array q, k, v;
};

// One quantised projection of the rows' relation `rows`, unwrapped when first used.
struct Proj {
  mlx_array w, scales, biases;
  za::QmmRows rows;
  // The biases decide the mode as well as the arithmetic: group size 32 with 4 bits runs as mxfp4
  // without biases and as affine with them. Handles are unwrapped here and not at construction, so
  // a Proj that is never applied may hold empty ones.
  za::Array apply(const za::Array& h, int group_size, int bits) const {
    const za::Array& wa = unwrap_ref(w);
    const za::Array& sa = unwrap_ref(scales);
    return qmm_rule(h, wa, sa, opt_array(biases), group_size, bits, rows);
  }
};

// Stores a finished graph's three results in parameter order; a bad slot fails the call with
// the slots before it already filled (the caller frees every non-null slot).
void set_three_slots(mlx_array* a, mlx_array* b, mlx_array* c, Qkv t) {
  // The caller's argument order must match q, k, v, since nothing here can tell the arrays apart.
  set_slot(a, std::move(t.q));
  set_slot(b, std::move(t.k));
  set_slot(c, std::move(t.v));
}

// Per-head norms and rotary embedding of projected queries, keys and values [B, *, S, D].
Qkv finish_front(Qkv t, mlx_array q_norm_weight, mlx_array k_norm_weight, float qk_norm_eps, bool v_norm,
                 const HeadGeometry& g, mlx_array rope_freqs, int offset) {
  // The weights cover one head's D values, so these norms must follow the split into heads; over
  // the unsplit axis they would mix heads. They must also precede the rotation. An empty weight
  // handle skips its norm altogether and does not fall back to a weightless one.
  if (auto qn = opt_array(q_norm_weight)) t.q = za::fast::rms_norm(t.q, qn, qk_norm_eps);
  if (auto kn = opt_array(k_norm_weight)) t.k = za::fast::rms_norm(t.k, kn, qk_norm_eps);
  // The value norm has no weight and shares the epsilon of the query and key norms.
  if (v_norm) t.v = za::fast::rms_norm(t.v, std::nullopt, qk_norm_eps);
  std::optional<za::Array> freqs = opt_array(rope_freqs);
  // Queries and keys must turn by the same offset, because attention depends on their relative
  // positions. Values are left unrotated.
  t.q = fused_rope(t.q, g, freqs, offset);
  t.k = fused_rope(t.k, g, freqs, offset);
  return t;
}

// Norm, separate projections (values from the key projection with k_eq_v), heads, norms,
// rotary: the front half of the split entries.
Qkv split_front(const za::Array& x, mlx_array input_norm_weight, float norm_eps, const Proj& pq, const Proj& pk,
                const Proj& pv, mlx_array q_norm_weight, mlx_array k_norm_weight, float qk_norm_eps, bool v_norm,
                bool k_eq_v, const HeadGeometry& g, mlx_array rope_freqs, int offset, int group_size, int bits) {
  // Batch and sequence sizes come from x itself; the norm keeps the shape, so they hold for the
  // projections too.
  const int32_t b = dim(x, 0), s = dim(x, 1);
  za::Array h = za::fast::rms_norm(x, unwrap_ref(input_norm_weight), norm_eps);
  za::Array q = pq.apply(h, group_size, bits);
  za::Array k = pk.apply(h, group_size, bits);
  // With k_eq_v the values are the raw key projection, taken before the key norm and rotation, so
  // those later steps change k alone. pv is not applied in that case and its handles are not
  // looked at.
  za::Array v = k_eq_v ? k : pv.apply(h, group_size, bits);
  // Queries use g.h heads while keys and values use g.hkv, and all share the head size g.d. With 8
  // and 2 heads of 64, the projections must be 512, 128 and 128 wide.
  Qkv t{to_heads(q, b, s, g.h, g.d), to_heads(k, b, s, g.hkv, g.d), to_heads(v, b, s, g.hkv, g.d)};
  return finish_front(std::move(t), q_norm_weight, k_norm_weight, qk_norm_eps, v_norm, g, rope_freqs, offset);
}

// Causal attention over the chunk, heads merged back, output projection, optional post norm.
za::Array back_half(const Qkv& t, int32_t b, int32_t s, const HeadGeometry& g, float attn_scale, const Proj& po,
                    mlx_array post_norm_weight, float norm_eps, int group_size, int bits) {
  // Keys and values may have fewer heads than the queries; the attention call shares each of their
  // heads among a group of query heads, so nothing is repeated here.
  za::Array o = za::fast::scaled_dot_product_attention(t.q, t.k, t.v, attn_scale, "causal");
  // The transpose must come first: it turns [B, H, S, D] into [B, S, H, D], so the reshape joins
  // the heads of one row. Reshaping directly would mix rows and heads.
  o = za::reshape(za::transpose(o, {0, 2, 1, 3}), {b, s, g.h * g.d});
  za::Array out = po.apply(o, group_size, bits);
  // The post norm uses the input norm's epsilon, not the one for queries and keys. An empty handle
  // leaves the projection as it is.
  if (auto pn = opt_array(post_norm_weight)) out = za::fast::rms_norm(out, pn, norm_eps);
  return out;
}

}  // namespace
}  // namespace zo_shim::fused

using namespace zo_shim;
using namespace zo_shim::fused;

// Packed form: one product holds queries, keys and values side by side on its last axis. With 8
// query heads, 2 key heads and a head size of 64, qd = 512 and kd = 128, so the slices are 0 to
// 512, 512 to 640 and 640 to 768.
int zo_mlx_fused_causal_prefill_attention(mlx_array* out, mlx_array* keys_out, mlx_array* values_out, mlx_array x,
                                          mlx_array input_norm_weight, float norm_eps, mlx_array w_qkv,
                                          mlx_array scales_qkv, mlx_array biases_qkv, mlx_array q_norm_weight,
                                          mlx_array k_norm_weight, float qk_norm_eps, uint8_t v_norm, int n_heads,
                                          int n_kv_heads, int head_dim, int rope_dims, float rope_base,
                                          mlx_array rope_freqs, float attn_scale, mlx_array w_o, mlx_array scales_o,
                                          mlx_array biases_o, int group_size, int bits, mlx_array post_norm_weight,
                                          bool shared_rows, mlx_stream s) {
  // The keys and values handed back are already normed, rotated and split into heads as [B,
  // n_kv_heads, S, D], so a later chunk can be joined to them without repeating those steps. They
  // are moved out of t only after back_half has read them.
  ZO_SHIM_GUARD(1, {
    const za::QmmRows rows = rows_of(shared_rows);
    // Every handle, the output slots first, is checked before anything is built.
    check_slot(out);
    check_slot(keys_out);
    check_slot(values_out);
    const za::Array& xa = unwrap_ref(x);
    (void)unwrap_ref(input_norm_weight);
    (void)unwrap_ref(w_qkv);
    (void)unwrap_ref(scales_qkv);
    (void)opt_array(biases_qkv);
    (void)opt_array(q_norm_weight);
    (void)opt_array(k_norm_weight);
    (void)opt_array(rope_freqs);
    (void)unwrap_ref(w_o);
    (void)unwrap_ref(scales_o);
    (void)opt_array(biases_o);
    (void)opt_array(post_norm_weight);
    check_stream(s);
    const HeadGeometry g{n_heads, n_kv_heads, head_dim, rope_dims, rope_base};
    const int32_t b = dim(xa, 0), sq = dim(xa, 1);
    za::Array h = za::fast::rms_norm(xa, unwrap_ref(input_norm_weight), norm_eps);
    za::Array qkv = Proj{w_qkv, scales_qkv, biases_qkv, rows}.apply(h, group_size, bits);
    const int qd = n_heads * head_dim, kd = n_kv_heads * head_dim;
    Qkv t{to_heads(slice_last_dim_impl(qkv, 0, qd), b, sq, g.h, g.d),
          to_heads(slice_last_dim_impl(qkv, qd, qd + kd), b, sq, g.hkv, g.d),
          to_heads(slice_last_dim_impl(qkv, qd + kd, qd + 2 * kd), b, sq, g.hkv, g.d)};
    t = finish_front(std::move(t), q_norm_weight, k_norm_weight, qk_norm_eps, v_norm != 0, g, rope_freqs, 0);
    za::Array o = back_half(t, b, sq, g, attn_scale, Proj{w_o, scales_o, biases_o, rows}, post_norm_weight, norm_eps,
                            group_size, bits);
    set_slot(out, std::move(o));
    set_slot(keys_out, std::move(t.k));
    set_slot(values_out, std::move(t.v));
    return 0;
  })
}

// Separate projections, otherwise the same path as the packed entry, including rotation offset 0.
// The value handles may be empty when k_eq_v is set, since the key product then serves for both.
int zo_mlx_fused_causal_prefill_attention_split(mlx_array* out, mlx_array* keys_out, mlx_array* values_out, mlx_array x,
                                                mlx_array input_norm_weight, float norm_eps, mlx_array w_q,
                                                mlx_array scales_q, mlx_array biases_q, mlx_array w_k,
                                                mlx_array scales_k, mlx_array biases_k, mlx_array w_v,
                                                mlx_array scales_v, mlx_array biases_v, mlx_array q_norm_weight,
                                                mlx_array k_norm_weight, float qk_norm_eps, uint8_t v_norm,
                                                uint8_t k_eq_v, int n_heads, int n_kv_heads, int head_dim,
                                                int rope_dims, float rope_base, mlx_array rope_freqs, float attn_scale,
                                                mlx_array w_o, mlx_array scales_o, mlx_array biases_o, int group_size,
                                                int bits, mlx_array post_norm_weight, bool shared_rows, mlx_stream s) {
  // back_half borrows t, so the keys and values are still whole when they are moved into the
  // result record. The slots are filled after the full chain is built; a failure in either half
  // leaves them unwritten.
  ZO_SHIM_GUARD(1, {
    const za::QmmRows rows = rows_of(shared_rows);
    check_stream(s);
    const za::Array& xa = unwrap_ref(x);
    const HeadGeometry g{n_heads, n_kv_heads, head_dim, rope_dims, rope_base};
    Qkv t = split_front(xa, input_norm_weight, norm_eps, Proj{w_q, scales_q, biases_q, rows},
                        Proj{w_k, scales_k, biases_k, rows}, Proj{w_v, scales_v, biases_v, rows}, q_norm_weight,
                        k_norm_weight, qk_norm_eps, v_norm != 0, k_eq_v != 0, g, rope_freqs, 0, group_size, bits);
    za::Array o = back_half(t, dim(xa, 0), dim(xa, 1), g, attn_scale, Proj{w_o, scales_o, biases_o, rows},
                            post_norm_weight, norm_eps, group_size, bits);
    set_three_slots(out, keys_out, values_out, Qkv{std::move(o), std::move(t.k), std::move(t.v)});
    return 0;
  })
}

// Stops after the rotation so that the caller can join cached keys and values before attending.
// rope_offset is the position of the chunk's first row: with 128 cached rows it is 128, and row 0
// of x turns as position 128. An offset that disagrees with the cache length would misplace the
// chunk against the cached keys.
int zo_mlx_fused_qkv_rope_split(mlx_array* q_out, mlx_array* k_out, mlx_array* v_out, mlx_array x,
                                mlx_array input_norm_weight, float norm_eps, mlx_array w_q, mlx_array scales_q,
                                mlx_array biases_q, mlx_array w_k, mlx_array scales_k, mlx_array biases_k,
                                mlx_array w_v, mlx_array scales_v, mlx_array biases_v, mlx_array q_norm_weight,
                                mlx_array k_norm_weight, float qk_norm_eps, uint8_t v_norm, uint8_t k_eq_v, int n_heads,
                                int n_kv_heads, int head_dim, int rope_dims, float rope_base, mlx_array rope_freqs,
                                int rope_offset, int group_size, int bits, bool shared_rows, mlx_stream s) {
  // The outputs are [B, heads, S, D], the layout zo_mlx_fused_sdpa_oproj reads back. The queries
  // have n_heads heads, the keys and values n_kv_heads.
  ZO_SHIM_GUARD(1, {
    const za::QmmRows rows = rows_of(shared_rows);
    check_stream(s);
    const za::Array& xa = unwrap_ref(x);
    const HeadGeometry g{n_heads, n_kv_heads, head_dim, rope_dims, rope_base};
    Qkv t =
        split_front(xa, input_norm_weight, norm_eps, Proj{w_q, scales_q, biases_q, rows},
                    Proj{w_k, scales_k, biases_k, rows}, Proj{w_v, scales_v, biases_v, rows}, q_norm_weight,
                    k_norm_weight, qk_norm_eps, v_norm != 0, k_eq_v != 0, g, rope_freqs, rope_offset, group_size, bits);
    set_three_slots(q_out, k_out, v_out, std::move(t));
    return 0;
  })
}

// Takes queries, keys and values already split into heads and rotated; it applies no norm before
// or after. Keys and values may be longer than the queries, as they are once a cached prefix has
// been joined on.
int zo_mlx_fused_sdpa_oproj(mlx_array* out, mlx_array q, mlx_array k, mlx_array v, mlx_array mask, mlx_array w_o,
                            mlx_array scales_o, mlx_array biases_o, float attn_scale, int group_size, int bits,
                            bool shared_rows, mlx_stream s) {
  // Head count, row count and head size are read from q, whose shape [B, H, S, D] also fixes the
  // merged shape [B, S, H * D]. A given mask replaces the causal rule and is not combined with it,
  // so a caller that passes one must build causality into it.
  ZO_SHIM_GUARD(1, {
    const za::QmmRows rows = rows_of(shared_rows);
    check_stream(s);
    const za::Array& qa = unwrap_ref(q);
    const int32_t b = dim(qa, 0), h = dim(qa, 1), sq = dim(qa, 2), d = dim(qa, 3);
    const za::Array& ka = unwrap_ref(k);
    const za::Array& va = unwrap_ref(v);
    std::optional<za::Array> m = opt_array(mask);
    za::Array o = m ? za::fast::scaled_dot_product_attention(qa, ka, va, attn_scale, "", m)
                    : za::fast::scaled_dot_product_attention(qa, ka, va, attn_scale, "causal");
    o = za::reshape(za::transpose(o, {0, 2, 1, 3}), {b, sq, h * d});
    set_slot(out, Proj{w_o, scales_o, biases_o, rows}.apply(o, group_size, bits));
    return 0;
  })
}
