/*
 * Turns projected qkv rows into normed q and k heads, v heads and the convolution tail that the
 * next call must be given. Three routes are tried in a fixed order: one Metal kernel launch, a
 * direct library entry, then the op-by-op graph, which has no refusal path. The first two return
 * an empty optional to hand the same inputs on, so a refusal costs a counter update and no state
 * is lost. The tail after the first row is filled in by the kernel route alone. Profiled calls end
 * up in the graph, where the stages can be timed apart.
 */
#include "model/linear_attention/post_input.h"

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/layer_cpu_kernels.h"
#include "mlx_sys/metal.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/linear_attention/conv_norm.h"
#include "model/profile/forward_profile.h"

namespace zo::model::linear_attention {

namespace ops = mlx_sys::ops;

namespace {

constexpr int32_t kPostInputKernelMaxSeq = 1024;

// Whether the one-launch kernel route is considered for a window of s rows: single-token
// steps under the decode switch; verify windows (2..M rows in the exact or target-verify scope)
// under either switch; other windows of up to 1024 rows under the prefill switch.
bool post_input_kernel_considered(int32_t s) {
  const bool decode = fastpath::qwen_linear_attention_decode_post_input_metal_enabled();
  const bool prefill = fastpath::qwen_linear_attention_prefill_post_input_metal_enabled();
  if (s == 1) return decode;
  // The caller passes 0 for an array with fewer than two dimensions, so such input is refused
  // here, before any shape is indexed.
  if (s < 2 || s > kPostInputKernelMaxSeq) return false;
  // Verify scope needs both a short window and an active flag; a longer window under the same flag
  // is treated as plain prefill and follows the prefill switch alone.
  const bool scope = static_cast<uint64_t>(s) <= fastpath::qwen_linear_mtp_max_verify_seq() &&
                     (fastpath::qwen_linear_mtp_exact_active() ||
                      fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify));
  return scope ? decode || prefill : prefill;
}

// The two kernels, built once per process; a failed build is fatal.
const mlx_sys::metal::MlxMetalKernel& post_input_kernel(bool simd32) {
  using mlx_sys::metal::MlxMetalKernel;
  auto build = [](const char* name) {
    // Has to run before the constructor below: the source text handed over is only a comment line,
    // so the kernel body has to come from elsewhere.
    mlx_sys::register_layer_cpu_kernels();
    // Never destroyed: kernels may be used by threads that outlive static destruction.
    return new MlxMetalKernel(
        MlxMetalKernel::new_kernel(name, {"qkv", "conv_weight", "conv_state", "q_scale", "k_scale", "eps"},
                                   {"q", "k", "v", "new_conv_state", "prefix_conv_state"},
                                   std::string("// ") + name + ": see array/registered/cpu_kernels.h\n", "", true));
  };
  // Function-local statics make the first build thread-safe. This one is built even when the
  // simd32 variant is asked for; the other waits until its first use.
  static const MlxMetalKernel* const v3 = build(mlx_sys::kLinearAttentionPostInputKernel);
  if (!simd32) return *v3;
  static const MlxMetalKernel* const simd = build(mlx_sys::kLinearAttentionPostInputSimd32Kernel);
  return *simd;
}

// Convolution, SiLU, split and q/k norms in one launch, with the first-token conv tail; none
// (counted as a miss) when the shapes are not the kernel's. It gives, bit for bit, the arrays
// of the direct entry and of the graph.
std::optional<PostInput> kernel_post_input(const ModelConfig& config, const LinearAttentionWeights& w,
                                           const MlxArray& qkv, const std::optional<MlxArray>& conv_state,
                                           bool profiling) {
  using P = LinearAttentionFastPath;
  record_linear_attention_fast_path(P::DecodePostInputMetal, {.attempts = 1});
  if (profiling) {
    // Counted as blocked but not as a fallback, whereas the direct route counts both; keep this in
    // mind when adding up the counters.
    record_linear_attention_fast_path(P::DecodePostInputMetal, {.profile_blocked = 1});
    return std::nullopt;
  }
  auto miss = [] {
    record_linear_attention_fast_path(P::DecodePostInputMetal, {.fallbacks = 1});
    return std::nullopt;
  };
  const LinearAttentionConfig& c = *config.linear_attention;
  const std::vector<int32_t> s = qkv.shape();
  const int32_t hk = static_cast<int32_t>(c.num_key_heads), hv = static_cast<int32_t>(c.num_value_heads);
  const int32_t dk = static_cast<int32_t>(c.key_head_dim), dv = static_cast<int32_t>(c.value_head_dim);
  const int32_t k = static_cast<int32_t>(c.conv_kernel_dim);
  if (s.size() != 3 || s[1] < 1 || s[1] > kPostInputKernelMaxSeq) return miss();
  const int32_t b = s[0], seq = s[1], cd = s[2];
  // The kernel takes a single HeadDim, so key and value heads must be equally wide, and a power of
  // two: 32 & 31 is 0 and passes, 48 & 47 is 32 and misses. The channel count must be q + k + v,
  // for example 2*2*32 + 4*32 = 256 with 2 key and 4 value heads of 32.
  if (dk != dv || dk < 1 || dk > 256 || (dk & (dk - 1)) != 0 || k < 1 || cd != 2 * hk * dk + hv * dk) return miss();
  const std::vector<int32_t> state_shape{b, k - 1, cd};
  if (conv_state && conv_state->shape() != state_shape) return miss();
  if (w.conv1d_weight.shape() != std::vector<int32_t>{cd, k, 1}) return miss();
  // A missing tail means nothing came before, which equals K-1 zero rows. They take the qkv type
  // because both tail outputs are declared with it.
  const MlxArray state = conv_state ? *conv_state : ops::zeros(state_shape, qkv.dtype());
  // Only the target-verify flag opens this variant; the exact scope alone stays on the general
  // kernel.
  const bool simd32 = static_cast<uint64_t>(seq) <= fastpath::qwen_linear_mtp_max_verify_seq() && dk % 32 == 0 &&
                      fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify) &&
                      fastpath::mtp_gdn_prework_simd32_enabled();
  const MlxArray q_scale = MlxArray::from_f32(c.key_scale_squared);
  const MlxArray k_scale = MlxArray::from_f32(c.key_scale);
  const MlxArray eps = MlxArray::from_f32(config.rms_norm_eps);
  const mlx_sys::MlxDtype t = qkv.dtype();
  // One threadgroup per head and batch entry: q and k have Hk heads each, v has Hv. With Hk = 2,
  // Hv = 4 and a batch of 1 that makes 8 groups, each of `width` threads.
  const int32_t groups = 2 * hk + hv;
  const int32_t width = simd32 ? 32 : dk;
  // Output order must match the names given at build time, since the results are moved out by
  // index. Seq is a template argument, so each distinct window length is a separate
  // specialisation.
  std::vector<MlxArray> out = post_input_kernel(simd32).apply_with_template(
      {&qkv, &w.conv1d_weight, &state, &q_scale, &k_scale, &eps},
      {{{b, seq, hk, dk}, t}, {{b, seq, hk, dk}, t}, {{b, seq, hv, dk}, t}, {state_shape, t}, {state_shape, t}},
      {{"T", t}, {"Hk", hk}, {"Hv", hv}, {"HeadDim", dk}, {"ConvKernelDim", k}, {"Seq", seq}}, {width, 1, b * groups},
      {width, 1, 1});
  if (out.size() < 5) return miss();
  record_linear_attention_fast_path(P::DecodePostInputMetal, {.hits = 1});
  return PostInput{std::move(out[0]), std::move(out[1]), std::move(out[2]), std::move(out[3]), std::move(out[4])};
}

// Hands the whole stage to one library call. An empty result, from profiling or from the call
// declining, sends the caller on to the graph.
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
  // The compiled form is always given a tail array, so a missing one becomes zeros here; the
  // uncompiled form gets a null pointer instead. The max keeps a kernel size of 0 from producing a
  // negative dimension.
  if (compiled && !conv_state) {
    zeros = ops::zeros({s.empty() ? 1 : s[0], std::max(k - 1, 0), s.size() < 3 ? 0 : s[2]}, qkv.dtype());
  }
  // Borrows from the argument or from the local `zeros`, so both must outlive the call below.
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

// Picks the route and returns the first result obtained. Callers must accept an empty prefix tail,
// as two of the three routes leave it unset.
PostInput linear_attention_post_input(const ModelConfig& config, const LinearAttentionWeights& w,
                                      const MlxArray& qkv_in, const std::optional<MlxArray>& conv_state,
                                      bool profiling) {
  const LinearAttentionConfig& c = *config.linear_attention;
  MlxArray qkv = qkv_in;
  const std::vector<int32_t> s = qkv.shape();
  // Done before any route is chosen, so all of them read the same packed rows in a long prefill.
  if (s.size() >= 2 && s[1] >= fastpath::kLongPrefillTokens && fastpath::qwen_la_contiguous_qkv_enabled())
    qkv = ops::contiguous(qkv);
  if (post_input_kernel_considered(s.size() < 2 ? 0 : s[1])) {
    if (auto r = kernel_post_input(config, w, qkv, conv_state, profiling)) return std::move(*r);
  }
  const bool qwen_direct =
      config.traits().qwen_linear_direct && fastpath::qwen_direct_cpp_linear_attention_post_input_enabled();
  if (qwen_direct || fastpath::direct_cpp_linear_attention_post_input_enabled()) {
    if (auto r = direct_post_input(config, w, qkv, conv_state, profiling)) return std::move(*r);
  }
  const ProfileClock::time_point t0 = ProfileClock::now();
  auto [pre, new_conv] = linear_attention_conv1d_pre_activation(c, qkv, w.conv1d_weight, conv_state);
  const MlxArray act = mlx_sys::ops::silu(pre);
  // MLX evaluates lazily, so the stage outputs are passed along to be timed; t1 is read only
  // afterwards, which keeps convolution time out of stage 8.
  linear_attention_profile_eval_elapsed(profiling, 7, t0, {&act, &new_conv});
  const ProfileClock::time_point t1 = ProfileClock::now();
  LinearAttentionQkv split = split_linear_attention_qkv(c, act);
  // The squared scale goes to q and the plain one to k: for heads of 32 with key_scale =
  // 1/sqrt(32), q is multiplied by 0.03125 and k by about 0.177. Swapping them changes the
  // recurrence. v skips the norm and keeps its SiLU output.
  auto [q, k] = normalize_linear_attention_qk(split.q, split.k, c.key_scale_squared, c.key_scale, config.rms_norm_eps);
  linear_attention_profile_eval_elapsed(profiling, 8, t1, {&q, &k});
  return PostInput{std::move(q), std::move(k), std::move(split.v), std::move(new_conv), std::nullopt};
}

}  // namespace zo::model::linear_attention
