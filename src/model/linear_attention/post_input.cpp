#include "model/linear_attention/post_input.h"

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/linear_attention/conv_norm.h"
#include "model/profile/forward_profile.h"

namespace zo::model::linear_attention {

namespace ops = mlx_sys::ops;

namespace {

std::optional<PostInput> direct_post_input(const ModelConfig& config, const LinearAttentionWeights& w,
                                           const MlxArray& qkv, const std::optional<MlxArray>& conv_state,
                                           bool profiling) {
  using P = LinearAttentionFastPath;
  record_linear_attention_fast_path(P::DirectPostInput, {.attempts = 1});
  if (profiling) {
    record_linear_attention_fast_path(P::DirectPostInput, {.fallbacks = 1, .profile_blocked = 1});
    return std::nullopt;
  }
  const LinearAttentionConfig& c = *config.linear_attention;
  const std::vector<int32_t> s = qkv.shape();
  const int32_t t = s.size() < 2 ? 0 : s[1];
  const int32_t k = static_cast<int32_t>(c.conv_kernel_dim);
  const bool compiled = t >= fastpath::kLongPrefillTokens && fastpath::qwen_la_post_input_compile_enabled();
  std::optional<MlxArray> zeros;
  if (compiled && !conv_state) {
    zeros = ops::zeros({s.empty() ? 1 : s[0], std::max(k - 1, 0), s.size() < 3 ? 0 : s[2]}, qkv.dtype());
  }
  const MlxArray* state = conv_state ? &*conv_state : zeros ? &*zeros : nullptr;
  auto r = ops::qwen_linear_attention_post_input(
      qkv, w.conv1d_weight, state, static_cast<int32_t>(c.num_key_heads), static_cast<int32_t>(c.key_head_dim),
      static_cast<int32_t>(c.num_value_heads), static_cast<int32_t>(c.value_head_dim), k, c.key_scale_squared,
      c.key_scale, config.rms_norm_eps, compiled);
  if (!r) {
    record_linear_attention_fast_path(P::DirectPostInput, {.fallbacks = 1});
    return std::nullopt;
  }
  record_linear_attention_direct_cpp_post_input_hit();
  return PostInput{std::move(r->q), std::move(r->k), std::move(r->v), std::move(r->new_conv_state), std::nullopt};
}

}  // namespace

PostInput linear_attention_post_input(const ModelConfig& config, const LinearAttentionWeights& w,
                                      const MlxArray& qkv_in, const std::optional<MlxArray>& conv_state,
                                      bool profiling) {
  const LinearAttentionConfig& c = *config.linear_attention;
  MlxArray qkv = qkv_in;
  const std::vector<int32_t> s = qkv.shape();
  if (s.size() >= 2 && s[1] >= fastpath::kLongPrefillTokens && fastpath::qwen_la_contiguous_qkv_enabled())
    qkv = ops::contiguous(qkv);
  const bool qwen_direct = core::family_traits(config.model_family).qwen_linear_direct &&
                           fastpath::qwen_direct_cpp_linear_attention_post_input_enabled();
  if (qwen_direct || fastpath::direct_cpp_linear_attention_post_input_enabled()) {
    if (auto r = direct_post_input(config, w, qkv, conv_state, profiling)) return std::move(*r);
  }
  const ProfileClock::time_point t0 = ProfileClock::now();
  auto [pre, new_conv] = linear_attention_conv1d_pre_activation(c, qkv, w.conv1d_weight, conv_state);
  const MlxArray act = mlx_sys::ops::silu(pre);
  linear_attention_profile_eval_elapsed(profiling, 7, t0, {&act, &new_conv});
  const ProfileClock::time_point t1 = ProfileClock::now();
  LinearAttentionQkv split = split_linear_attention_qkv(c, act);
  auto [q, k] = normalize_linear_attention_qk(split.q, split.k, c.key_scale_squared, c.key_scale, config.rms_norm_eps);
  linear_attention_profile_eval_elapsed(profiling, 8, t1, {&q, &k});
  return PostInput{std::move(q), std::move(k), std::move(split.v), std::move(new_conv), std::nullopt};
}

}  // namespace zo::model::linear_attention
