// Wrappers of the linear-attention input and post-input and the prefill-attention fused entries.
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/fused_run.h"
#include "mlx_sys/op_wrapper.h"
#include "mlx_sys/zo_shim_fused.h"

namespace mlx_sys::ops {

using internal::opt_raw;
using internal::run_fused;

namespace {

// Turns the four output slots into the struct purely by position, so slot i of the entry must mean
// field i of LinearAttentionInputs. A failed run arrives as nullopt and leaves as nullopt.
std::optional<LinearAttentionInputs> la_inputs(std::optional<std::array<MlxArray, 4>> r) {
  if (!r) return std::nullopt;
  return LinearAttentionInputs{std::move((*r)[0]), std::move((*r)[1]), std::move((*r)[2]), std::move((*r)[3])};
}

}  // namespace

// Both scales come as pointers and go through opt_raw, whereas the compiled variant takes them by
// reference and so needs a scales array for each projection. The two projections are quantised
// independently: group_size and bits go with qkvz, ba_group_size and ba_bits with ba.
std::optional<LinearAttentionInputs> qwen_linear_attention_inputs_packed(
    const MlxArray& x, const MlxArray& qkvz_w, const MlxArray* qkvz_scales, const MlxArray* qkvz_biases,
    const MlxArray& ba_w, const MlxArray* ba_scales, const MlxArray* ba_biases, int32_t num_key_heads,
    int32_t num_value_heads, int32_t key_head_dim, int32_t value_head_dim, int32_t group_size, int32_t bits,
    int32_t ba_group_size, int32_t ba_bits, QmmRows rows) {
  // With the default arguments of run_fused, a success adds one to the operation count, and a
  // failure has its error text taken and dropped. The caller then sees nothing but nullopt.
  // Capturing by reference is fine because run_fused calls the lambda before it returns.
  return la_inputs(run_fused<4>([&](mlx_array* o, mlx_stream s) {
    // The four slots start empty. If the entry fails after filling some of them, run_fused frees
    // those with a non-null ctx, so the lambda must only pass the status through and never free a
    // slot itself.
    return zo_mlx_qwen_linear_attention_inputs_packed(
        &o[0], &o[1], &o[2], &o[3], x.raw(), qkvz_w.raw(), opt_raw(qkvz_scales), opt_raw(qkvz_biases), ba_w.raw(),
        opt_raw(ba_scales), opt_raw(ba_biases), num_key_heads, num_value_heads, key_head_dim, value_head_dim,
        group_size, bits, ba_group_size, ba_bits, shared_rows_of(rows), s);
  }));
}

// Takes the same arguments in the same order as the variant above, and differs in the entry it
// calls and in the mandatory scales. Biases stay optional for both projections.
std::optional<LinearAttentionInputs> qwen_linear_attention_inputs_packed_compiled(
    const MlxArray& x, const MlxArray& qkvz_w, const MlxArray& qkvz_scales, const MlxArray* qkvz_biases,
    const MlxArray& ba_w, const MlxArray& ba_scales, const MlxArray* ba_biases, int32_t num_key_heads,
    int32_t num_value_heads, int32_t key_head_dim, int32_t value_head_dim, int32_t group_size, int32_t bits,
    int32_t ba_group_size, int32_t ba_bits, QmmRows rows) {
  return la_inputs(run_fused<4>([&](mlx_array* o, mlx_stream s) {
    return zo_mlx_qwen_linear_attention_inputs_packed_compiled(
        &o[0], &o[1], &o[2], &o[3], x.raw(), qkvz_w.raw(), qkvz_scales.raw(), opt_raw(qkvz_biases), ba_w.raw(),
        ba_scales.raw(), opt_raw(ba_biases), num_key_heads, num_value_heads, key_head_dim, value_head_dim, group_size,
        bits, ba_group_size, ba_bits, shared_rows_of(rows), s);
  }));
}

std::optional<LinearAttentionPostInput> qwen_linear_attention_post_input(
    const MlxArray& qkv, const MlxArray& conv_weight, const MlxArray* conv_state, int32_t num_key_heads,
    int32_t key_head_dim, int32_t num_value_heads, int32_t value_head_dim, int32_t conv_kernel_dim, float q_scale,
    float k_scale, float eps, bool compiled) {
  // Picking the function first keeps a single argument list for both variants. This works only
  // while the two entries have the same signature, so a parameter added to one must be added to
  // the other.
  auto entry = compiled ? zo_mlx_qwen_linear_attention_post_input_compiled : zo_mlx_qwen_linear_attention_post_input;
  auto r = run_fused<4>([&](mlx_array* o, mlx_stream s) {
    return entry(&o[0], &o[1], &o[2], &o[3], qkv.raw(), conv_weight.raw(), opt_raw(conv_state), num_key_heads,
                 key_head_dim, num_value_heads, value_head_dim, conv_kernel_dim, q_scale, k_scale, eps, s);
  });
  if (!r) return std::nullopt;
  // The fields are filled by position, as in la_inputs. Swapping two slots would still compile,
  // because each one is a plain MlxArray.
  return LinearAttentionPostInput{std::move((*r)[0]), std::move((*r)[1]), std::move((*r)[2]), std::move((*r)[3])};
}

// Covers the whole prefill step for a layer whose q, k and v share one packed weight, w_qkv. The q
// and k norm weights, the rope frequencies, the biases and the post-norm weight are pointers
// passed through opt_raw. One group_size and bits pair serves both the packed and the output
// projection.
std::optional<FusedCausalPrefillOut> fused_causal_prefill_attention(
    const MlxArray& x, const MlxArray& input_norm_weight, float norm_eps, const MlxArray& w_qkv,
    const MlxArray& scales_qkv, const MlxArray* biases_qkv, const MlxArray* q_norm_weight,
    const MlxArray* k_norm_weight, float qk_norm_eps, bool v_norm, int32_t n_heads, int32_t n_kv_heads,
    int32_t head_dim, int32_t rope_dims, float rope_base, const MlxArray* rope_freqs, float attn_scale,
    const MlxArray& w_o, const MlxArray& scales_o, const MlxArray* biases_o, int32_t group_size, int32_t bits,
    const MlxArray* post_norm_weight, QmmRows rows) {
  // The count of 1 equals the default and is spelled out only because debug_name comes after it.
  // Giving a name sends a failure's text to fused_debug_error instead of dropping it.
  auto r = run_fused<3>(
      [&](mlx_array* o, mlx_stream s) {
        return zo_mlx_fused_causal_prefill_attention(
            &o[0], &o[1], &o[2], x.raw(), input_norm_weight.raw(), norm_eps, w_qkv.raw(), scales_qkv.raw(),
            opt_raw(biases_qkv), opt_raw(q_norm_weight), opt_raw(k_norm_weight), qk_norm_eps, v_norm ? 1 : 0, n_heads,
            n_kv_heads, head_dim, rope_dims, rope_base, opt_raw(rope_freqs), attn_scale, w_o.raw(), scales_o.raw(),
            opt_raw(biases_o), group_size, bits, opt_raw(post_norm_weight), shared_rows_of(rows), s);
      },
      1, "fused_causal_prefill_attention");
  // By this point run_fused has already freed partial outputs and dealt with the error text, so
  // there is nothing left to clean up.
  if (!r) return std::nullopt;
  return FusedCausalPrefillOut{std::move((*r)[0]), std::move((*r)[1]), std::move((*r)[2])};
}

// Expands one projection into three call arguments in the order weight, scales, biases; four
// projections therefore fill twelve parameters of the split entry. The macro argument is pasted
// without parentheses, so pass a plain variable name. It is undefined again after its last user.
#define ZO_PROJ(p) opt_raw(p.weight), opt_raw(p.scales), opt_raw(p.biases)

// Counterpart of the packed version for layers with separate q, k and v weights. All four
// projections must share one group_size and bits pair, since only one is passed. The k_eq_v flag
// has no equivalent in the packed call and, like v_norm, crosses the C boundary as 1 or 0.
std::optional<FusedCausalPrefillOut> fused_causal_prefill_attention_split(
    const MlxArray& x, const MlxArray& input_norm_weight, float norm_eps, const QuantProj& q_proj,
    const QuantProj& k_proj, const QuantProj& v_proj, const MlxArray* q_norm_weight, const MlxArray* k_norm_weight,
    float qk_norm_eps, bool v_norm, bool k_eq_v, int32_t n_heads, int32_t n_kv_heads, int32_t head_dim,
    int32_t rope_dims, float rope_base, const MlxArray* rope_freqs, float attn_scale, const QuantProj& o_proj,
    int32_t group_size, int32_t bits, const MlxArray* post_norm_weight, QmmRows rows) {
  auto r = run_fused<3>(
      [&](mlx_array* o, mlx_stream s) {
        return zo_mlx_fused_causal_prefill_attention_split(
            &o[0], &o[1], &o[2], x.raw(), input_norm_weight.raw(), norm_eps, ZO_PROJ(q_proj), ZO_PROJ(k_proj),
            ZO_PROJ(v_proj), opt_raw(q_norm_weight), opt_raw(k_norm_weight), qk_norm_eps, v_norm ? 1 : 0,
            k_eq_v ? 1 : 0, n_heads, n_kv_heads, head_dim, rope_dims, rope_base, opt_raw(rope_freqs), attn_scale,
            ZO_PROJ(o_proj), group_size, bits, opt_raw(post_norm_weight), shared_rows_of(rows), s);
      },
      1, "fused_causal_prefill_attention_split");
  if (!r) return std::nullopt;
  return FusedCausalPrefillOut{std::move((*r)[0]), std::move((*r)[1]), std::move((*r)[2])};
}

// Stops before the attention itself: neither attn_scale nor an output projection is passed, and
// the three results are returned as QkvHeads. Unlike the two prefill wrappers it takes a
// rope_offset, so the rotation can start at a position other than zero.
std::optional<QkvHeads> fused_qkv_rope_split(const MlxArray& x, const MlxArray& input_norm_weight, float norm_eps,
                                             const QuantProj& q_proj, const QuantProj& k_proj, const QuantProj& v_proj,
                                             const MlxArray* q_norm_weight, const MlxArray* k_norm_weight,
                                             float qk_norm_eps, bool v_norm, bool k_eq_v, int32_t n_heads,
                                             int32_t n_kv_heads, int32_t head_dim, int32_t rope_dims, float rope_base,
                                             const MlxArray* rope_freqs, int32_t rope_offset, int32_t group_size,
                                             int32_t bits, QmmRows rows) {
  auto r = run_fused<3>(
      [&](mlx_array* o, mlx_stream s) {
        // The integer parameters sit side by side and convert silently, so their order has to be
        // checked against the entry by hand: rope_offset comes after the frequencies and before
        // group_size.
        return zo_mlx_fused_qkv_rope_split(&o[0], &o[1], &o[2], x.raw(), input_norm_weight.raw(), norm_eps,
                                           ZO_PROJ(q_proj), ZO_PROJ(k_proj), ZO_PROJ(v_proj), opt_raw(q_norm_weight),
                                           opt_raw(k_norm_weight), qk_norm_eps, v_norm ? 1 : 0, k_eq_v ? 1 : 0, n_heads,
                                           n_kv_heads, head_dim, rope_dims, rope_base, opt_raw(rope_freqs), rope_offset,
                                           group_size, bits, shared_rows_of(rows), s);
      },
      1, "fused_qkv_rope_split");
  if (!r) return std::nullopt;
  return QkvHeads{std::move((*r)[0]), std::move((*r)[1]), std::move((*r)[2])};
}

#undef ZO_PROJ

// Takes q, k and v as separate arrays and adds the attention and the output projection, the two
// steps fused_qkv_rope_split leaves out. The mask and the output biases are optional pointers.
std::optional<MlxArray> fused_sdpa_oproj(const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray* mask,
                                         const MlxArray& w_o, const MlxArray& scales_o, const MlxArray* biases_o,
                                         float attn_scale, int32_t group_size, int32_t bits, QmmRows rows) {
  auto r = run_fused<1>(
      [&](mlx_array* o, mlx_stream s) {
        // With a single output, o already points at the only slot, so it is passed without
        // indexing.
        return zo_mlx_fused_sdpa_oproj(o, q.raw(), k.raw(), v.raw(), opt_raw(mask), w_o.raw(), scales_o.raw(),
                                       opt_raw(biases_o), attn_scale, group_size, bits, shared_rows_of(rows), s);
      },
      1, "fused_sdpa_oproj");
  if (!r) return std::nullopt;
  // Moves the handle out of the local array into the returned optional.
  return std::move((*r)[0]);
}

}  // namespace mlx_sys::ops
