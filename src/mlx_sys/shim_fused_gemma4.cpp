// The tail of a Gemma 4 decoder layer after its attention block: residual add, pre-FFN norm,
// packed gate/up projection with tanh-GELU gating, down projection, optional post-FFN norm,
// second residual add and optional layer scale.
#include "array/fast.h"
#include "array/ops.h"
#include "mlx_sys/shim_fused_internal.h"
#include "mlx_sys/zo_shim_fused.h"

using namespace zo_shim;
using namespace zo_shim::fused;

// Adds the attention output to the residual, passes the normed sum through a gated feed-forward
// and adds the result back to the un-normed sum. Input handles and the stream are checked before
// the first array operation, so a bad one fails before any work is built. Both quantised products
// share one group size, bit width and row relation, but each picks its mode from its own biases.
// The output slot is written last.
int zo_mlx_gemma4_post_attn_ffn_block(mlx_array* out, mlx_array residual, mlx_array attn_out,
                                      mlx_array pre_ffn_norm_weight, mlx_array post_ffn_norm_weight,
                                      mlx_array layer_scale, mlx_array w_gate_up, mlx_array scales_gate_up,
                                      mlx_array biases_gate_up, mlx_array w_down, mlx_array scales_down,
                                      mlx_array biases_down, int group_size, int bits, float eps, bool shared_rows,
                                      mlx_stream s) {
  // The gate is the first half of the packed product: a last axis of 4096 splits into gate 0 to
  // 2048 and up 2048 to 4096, and swapping them would put the GELU on the wrong half. Layer scale
  // multiplies the whole final sum, skip path included, not just the feed-forward part. An empty
  // scale or post-norm handle skips that step.
  ZO_SHIM_GUARD(1, {
    const za::Array& res = unwrap_ref(residual);
    const za::Array& attn = unwrap_ref(attn_out);
    const za::Array& pre = unwrap_ref(pre_ffn_norm_weight);
    std::optional<za::Array> post = opt_array(post_ffn_norm_weight);
    std::optional<za::Array> scale = opt_array(layer_scale);
    const za::Array& wgu = unwrap_ref(w_gate_up);
    const za::Array& sgu = unwrap_ref(scales_gate_up);
    std::optional<za::Array> bgu = opt_array(biases_gate_up);
    const za::Array& wd = unwrap_ref(w_down);
    const za::Array& sd = unwrap_ref(scales_down);
    std::optional<za::Array> bd = opt_array(biases_down);
    check_stream(s);

    za::Array h = za::add(res, attn);
    za::Array n = za::fast::rms_norm(h, pre, eps);
    za::Array gu = qmm_rule(n, wgu, sgu, bgu, group_size, bits, rows_of(shared_rows));
    std::vector<za::Array> parts = za::split(gu, 2, -1);
    if (parts.size() != 2) fail("expected gate_up split to produce two arrays");
    za::Array a = gelu_approx_mul_impl(parts[0], parts[1]);
    za::Array d = qmm_rule(a, wd, sd, bd, group_size, bits, rows_of(shared_rows));
    if (post) d = za::fast::rms_norm(d, post, eps);
    za::Array r = za::add(h, d);
    if (scale) r = za::multiply(r, *scale);
    set_slot(out, std::move(r));
    return 0;
  })
}
