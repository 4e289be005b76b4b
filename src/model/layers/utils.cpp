/*
 * Builds small array operations used around a forward pass, taking a shorter form where switches,
 * shapes and types allow it. The kernel route for add-then-scale falls back to plain operations
 * when its conditions fail or it yields no output. The prefill entry points come in pairs, by
 * family name or by config, which differ in where the family traits come from and then meet in one
 * private helper.
 */
#include "model/layers/utils.h"

#include <limits>

#include "mlx_sys/activations.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/hardware/activation_dtype.h"
#include "model/layers/family.h"
#include "model/layers/layer_kernels.h"
#include "model/layers/shape_util.h"

namespace zo::model::layers {

using mlx_sys::MlxDtype;
namespace ops = mlx_sys::ops;

MlxArray add_then_multiply_scalar(const MlxArray& a, const MlxArray& b, const MlxArray& scale) {
  if (fastpath::layer_scalar_fused_add_enabled()) {
    const std::vector<int32_t> shape = a.shape();
    const MlxDtype t = a.dtype();
    // The rank test must come first, since shape[1] exists only from rank 2 on.
    const bool single_token = shape.size() < 2 || shape[1] == 1;
    const bool float_type = mlx_sys::is_kernel_float(t);
    const std::optional<int64_t> n = checked_element_count(shape);
    const std::optional<int64_t> scale_n = checked_element_count(scale.shape());
    // The kernel gets no broadcasting or mixed types; those go to the library ops, whose promotion
    // rules then set the result type. The count must fit int32_t because it becomes both a
    // template argument and the grid width.
    if (single_token && b.shape() == shape && float_type && b.dtype() == t && scale.dtype() == t && scale_n &&
        *scale_n == 1 && n && *n <= std::numeric_limits<int32_t>::max()) {
      const int32_t count = static_cast<int32_t>(*n);
      std::vector<MlxArray> out =
          layer_kernel(LayerKernel::kAddMulScalar)
              .apply_with_template({&a, &b, &scale}, {{shape, t}}, {{"T", t}, {"ElementCount", count}}, {count, 1, 1},
                                   {256, 1, 1});
      // An empty result is not an error: control falls through to the two plain ops.
      if (!out.empty()) return std::move(out.back());
    }
  }
  return ops::multiply(ops::add(a, b), scale);
}

// Repeats the two conditions of apply_final_logit_softcap, so a change to one must be made in the
// other.
bool final_logits_transformed(const ModelConfig& config) {
  return (config.final_logits_scale && *config.final_logits_scale != 1.0f) ||
         (config.final_logit_softcapping && *config.final_logit_softcapping > 0.0f);
}

MlxArray apply_final_logit_softcap(const ModelConfig& config, const MlxArray& logits) {
  MlxArray out = logits;
  const MlxDtype t = logits.dtype();
  if (config.final_logits_scale && *config.final_logits_scale != 1.0f) {
    // The constant is made in the logits' own type, so scaling does not promote a half-precision
    // array.
    out = ops::multiply(out, ops::cached_scalar(t, *config.final_logits_scale));
  }
  // The cap comes after the scale and so bounds the scaled values. With scale 0.5 and cap 30, a
  // logit of 50 becomes 25 and then 30 * tanh(25 / 30), about 20.5. Requiring a positive cap also
  // rules out dividing by zero.
  if (config.final_logit_softcapping && *config.final_logit_softcapping > 0.0f) {
    const float c = *config.final_logit_softcapping;
    out = ops::multiply(ops::tanh(ops::multiply(out, ops::cached_scalar(t, 1.0f / c))), ops::cached_scalar(t, c));
  }
  return out;
}

std::optional<uint64_t> packed_qkv_kv_head_count(uint64_t q_heads, uint64_t head_dim, uint64_t width) {
  uint64_t q_width = 0;
  if (__builtin_mul_overflow(q_heads, head_dim, &q_width)) return std::nullopt;
  // Both tests guard what follows: a smaller width would wrap the unsigned subtraction, and a zero
  // head_dim would reach the modulo.
  if (width < q_width || head_dim == 0) return std::nullopt;
  const uint64_t rest = width - q_width;
  if (rest % 2 != 0) return std::nullopt;
  const uint64_t half = rest / 2;
  // The first test rejects a half of 0, which would pass as a multiple of head_dim, so a returned
  // count is at least 1. Four query heads of 8 in a width of 64 leave 32, so 16 per part and 2 KV
  // heads.
  if (half < head_dim || half % head_dim != 0) return std::nullopt;
  return half / head_dim;
}

namespace {

// `traits`: the family's, its name compared ignoring case.
// The Gemma 4 bf16-embed rule (should_gemma4_prefill_bf16_embed for the family and token count)
// is the third case here; it arrives as `keep_matching_dtype` from the family's chunk-tuning hook
// because shared layer code asks no family-named predicate (family facts come through the
// family's own module), and it then keeps an embedded state already in the target dtype.
MlxArray embedded_in_activation_dtype(const MlxArray& hidden, std::string_view family, const core::FamilyTraits& traits,
                                      uint64_t tokens, bool keep_matching_dtype) {
  MlxDtype target = MlxDtype::Bfloat16;
  if (hardware::activation_dtype_policy_applies(traits)) {
    // The policy can only switch the target to Float16; whatever else it answers ends as Bfloat16.
    target = hardware::activation_dtype_for_family(traits) == mlx_sys::MlxDtype::Float16 ? MlxDtype::Float16
                                                                                         : MlxDtype::Bfloat16;
  }
  const bool qwen_skip = fastpath::qwen_prefill_skip_bf16_astype_enabled() && !family.empty() && tokens > 1 &&
                         is_qwen_hybrid_family(traits);
  if (qwen_skip || keep_matching_dtype) {
    // Hands back the same array without adding a cast to the graph.
    if (hidden.dtype() == target) return hidden;
    return ops::astype(hidden, target);
  }
  return ops::astype(hidden, target);
}

// `traits`: the family's, its name compared ignoring case.
void async_embed(const MlxArray& hidden, std::string_view family, const core::FamilyTraits& traits, uint64_t tokens) {
  if (fastpath::qwen_prefill_async_embed_enabled() && !family.empty() && tokens >= fastpath::kLongPrefillTokens &&
      is_qwen_hybrid_family(traits)) {
    // Starts the evaluation and returns without waiting for it; shorter inputs stay lazy until
    // something else needs them.
    mlx_sys::async_eval({&hidden});
  }
}

}  // namespace

// Looks the traits up by name on each call, where the config overload asks the config for them.
MlxArray qwen_prefill_maybe_skip_bf16_astype(const MlxArray& hidden, std::string_view family, uint64_t tokens,
                                             bool keep_matching_dtype) {
  return embedded_in_activation_dtype(hidden, family, core::family_traits_ignoring_case(family), tokens,
                                      keep_matching_dtype);
}

MlxArray qwen_prefill_maybe_skip_bf16_astype(const MlxArray& hidden, const ModelConfig& config, uint64_t tokens,
                                             bool keep_matching_dtype) {
  return embedded_in_activation_dtype(hidden, config.model_family, config.traits_ignoring_case(), tokens,
                                      keep_matching_dtype);
}

void qwen_prefill_maybe_async_embed(const MlxArray& hidden, std::string_view family, uint64_t tokens) {
  async_embed(hidden, family, core::family_traits_ignoring_case(family), tokens);
}

void qwen_prefill_maybe_async_embed(const MlxArray& hidden, const ModelConfig& config, uint64_t tokens) {
  async_embed(hidden, config.model_family, config.traits_ignoring_case(), tokens);
}

}  // namespace zo::model::layers
