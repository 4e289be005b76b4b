// The post-input stage's routes: which one runs for a window's row count, scope and switches
// (seen through the kernel route's counters and the first-row conv tail only it gives), and
// the one-launch kernels against the graph of separate operations.
#include "model/linear_attention/post_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/layer_test_util.h"
#include "model/linear_attention/conv_norm.h"
#include "model/linear_attention/core.h"
#include "model/profile/forward_profile.h"

namespace zo::model::linear_attention {
namespace {

using layers::testing::host;
using layers::testing::random_array;
using mlx_sys::MlxDtype;
namespace ops = mlx_sys::ops;

constexpr const char* kDecodeSwitch = "ZO_MLX_QWEN_LINEAR_ATTENTION_DECODE_POST_INPUT_METAL";
constexpr const char* kPrefillSwitch = "ZO_MLX_QWEN_LINEAR_ATTENTION_PREFILL_POST_INPUT_METAL";
constexpr const char* kSimd32Switch = "ZO_MLX_MTP_GDN_PREWORK_SIMD32";
constexpr const char* kDirectSwitch = "ZO_MLX_QWEN_DIRECT_CPP_LINEAR_ATTENTION_POST_INPUT";

// Hk = 2 key heads and Hv = 4 value heads of 64 (Dk = Dv), a convolution of 4 taps.
ModelConfig post_input_config(int32_t dk, int32_t dv, const char* family = "qwen3_5") {
  ModelConfig c;
  c.model_family = family;
  c.rms_norm_eps = 1e-6f;
  LinearAttentionConfig la;
  la.full_attention_interval = 4;
  la.num_value_heads = 4;
  la.num_key_heads = 2;
  la.key_head_dim = static_cast<uint32_t>(dk);
  la.value_head_dim = static_cast<uint32_t>(dv);
  la.conv_kernel_dim = 4;
  la.key_scale = 1.0f / std::sqrt(static_cast<float>(dk));
  la.key_scale_squared = la.key_scale * la.key_scale;
  c.linear_attention = la;
  return c;
}

int32_t conv_dim(const LinearAttentionConfig& c) {
  return static_cast<int32_t>(2 * c.num_key_heads * c.key_head_dim + c.num_value_heads * c.value_head_dim);
}

struct Env {
  std::vector<std::unique_ptr<base::ScopedEnvOverride>> overrides;
  Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) overrides.push_back(std::make_unique<base::ScopedEnvOverride>(name, value));
    fastpath::reset_switch_cells_for_testing();
  }
  ~Env() {
    overrides.clear();
    fastpath::reset_switch_cells_for_testing();
  }
};

// The graph of separate operations: the reference every route computes.
PostInput graph_post_input(const ModelConfig& config, const LinearAttentionWeights& w, const MlxArray& qkv,
                           const std::optional<MlxArray>& conv_state) {
  const LinearAttentionConfig& c = *config.linear_attention;
  auto [pre, new_conv] = linear_attention_conv1d_pre_activation(c, qkv, w.conv1d_weight, conv_state);
  LinearAttentionQkv split = split_linear_attention_qkv(c, ops::silu(pre));
  auto [q, k] = normalize_linear_attention_qk(split.q, split.k, c.key_scale_squared, c.key_scale, config.rms_norm_eps);
  return {std::move(q), std::move(k), std::move(split.v), std::move(new_conv), std::nullopt};
}

// The kernel rounds every step as the separate operation does: the same values, bit for bit.
void expect_same(const MlxArray& got, const MlxArray& want, MlxDtype t, const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  ASSERT_EQ(got.dtype(), t) << what;
  EXPECT_EQ(host(got), host(want)) << what;
}

// The function in double precision, for the graph itself: conv over [tail, rows], SiLU,
// weightless RMS norm times the scale for q and k; per row of the window.
std::vector<double> plain_post_input(const LinearAttentionConfig& c, const std::vector<float>& tail,
                                     const std::vector<float>& x, const std::vector<float>& w, int32_t rows, float eps,
                                     int which) {  // which: 0 q, 1 k, 2 v
  const int32_t cd = conv_dim(c), taps = static_cast<int32_t>(c.conv_kernel_dim);
  const int32_t hk = static_cast<int32_t>(c.num_key_heads), dk = static_cast<int32_t>(c.key_head_dim);
  const int32_t kd = hk * dk;
  std::vector<double> act(static_cast<size_t>(rows * cd));
  for (int32_t s = 0; s < rows; ++s) {
    for (int32_t ch = 0; ch < cd; ++ch) {
      double acc = 0.0;
      for (int32_t t = 0; t < taps; ++t) {
        const int32_t pos = s + t - (taps - 1);  // position in the window; negative: the tail
        const double in =
            pos >= 0 ? x[static_cast<size_t>(pos * cd + ch)] : tail[static_cast<size_t>((pos + taps - 1) * cd + ch)];
        acc += in * w[static_cast<size_t>(ch * taps + t)];
      }
      act[static_cast<size_t>(s * cd + ch)] = acc / (1.0 + std::exp(-acc));
    }
  }
  std::vector<double> out;
  const int32_t lo = which == 0 ? 0 : which == 1 ? kd : 2 * kd, hi = which == 0 ? kd : which == 1 ? 2 * kd : cd;
  const double scale = which == 0 ? c.key_scale_squared : c.key_scale;
  for (int32_t s = 0; s < rows; ++s) {
    for (int32_t h0 = lo; h0 < hi; h0 += dk) {
      double ss = 0.0;
      for (int32_t j = 0; j < dk; ++j)
        ss += act[static_cast<size_t>(s * cd + h0 + j)] * act[static_cast<size_t>(s * cd + h0 + j)];
      const double inv = which == 2 ? 1.0 : scale / std::sqrt(ss / dk + eps);
      for (int32_t j = 0; j < dk; ++j) out.push_back(act[static_cast<size_t>(s * cd + h0 + j)] * inv);
    }
  }
  return out;
}

// Every window the kernels serve, in each element type, with and without a cached tail, in both
// kernels: the graph's arrays bit for bit (and, in float32, the function within rounding); the
// first-row tail is that of the rows before the window and its first row.
TEST(LinearAttentionPostInput, KernelsComputeTheGraphsValues) {
  const Env env({{kDirectSwitch, "0"}, {kSimd32Switch, "1"}});
  struct Case {
    const char* name;
    MlxDtype dtype;
    int32_t rows;
    bool state;
    bool target_verify;  // with the simd32 switch on: the simd32 kernel for rows up to the limit
  };
  const Case cases[] = {
      {"bf16 decode step", MlxDtype::Bfloat16, 1, true, false},
      {"bf16 fresh request", MlxDtype::Bfloat16, 1, false, false},
      {"f16 decode step", MlxDtype::Float16, 1, true, false},
      {"f32 decode step", MlxDtype::Float32, 1, true, false},
      {"bf16 verify window, simd32", MlxDtype::Bfloat16, 4, true, true},
      {"f32 verify window, simd32", MlxDtype::Float32, 3, true, true},
      {"f16 verify window, simd32, fresh", MlxDtype::Float16, 2, false, true},
  };
  const ModelConfig config = post_input_config(64, 64);
  const LinearAttentionConfig& c = *config.linear_attention;
  const int32_t cd = conv_dim(c);
  std::mt19937 rng(71);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LinearAttentionWeights w;
    w.conv1d_weight = random_array({cd, 4, 1}, k.dtype, rng, -0.6f, 0.6f);
    const MlxArray qkv = random_array({1, k.rows, cd}, k.dtype, rng, -3.0f, 3.0f);
    std::optional<MlxArray> state;
    if (k.state) state = random_array({1, 3, cd}, k.dtype, rng, -3.0f, 3.0f);
    std::optional<fastpath::ScopedThreadFlag> verify;
    if (k.target_verify) verify.emplace(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
    reset_forward_profile_records();
    const PostInput got = linear_attention_post_input(config, w, qkv, state, false);
    EXPECT_EQ(take_linear_attention_profile_snapshot().decode_post_input_metal,
              (FastPathCounters{.attempts = 1, .hits = 1}));
    const PostInput want = graph_post_input(config, w, qkv, state);
    expect_same(got.q, want.q, k.dtype, "q");
    expect_same(got.k, want.k, k.dtype, "k");
    expect_same(got.v, want.v, k.dtype, "v");
    EXPECT_EQ(host(got.new_conv_state), host(want.new_conv_state));
    if (k.dtype == MlxDtype::Float32) {
      const std::vector<float> tail = state ? host(*state) : std::vector<float>(static_cast<size_t>(3 * cd), 0.0f);
      for (int which = 0; which < 3; ++which) {
        const MlxArray& arr = which == 0 ? got.q : which == 1 ? got.k : got.v;
        const std::vector<double> ref =
            plain_post_input(c, tail, host(qkv), host(w.conv1d_weight), k.rows, config.rms_norm_eps, which);
        const std::vector<float> g = host(arr);
        ASSERT_EQ(g.size(), ref.size());
        for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], ref[i], 1e-5 * (1.0 + std::fabs(ref[i]))) << which;
      }
    }
    ASSERT_TRUE(got.prefix_conv_state.has_value());
    if (k.rows == 1) {
      EXPECT_EQ(host(*got.prefix_conv_state), host(got.new_conv_state));
    } else {
      const MlxArray tail = state ? *state : ops::zeros({1, 3, cd}, k.dtype);
      EXPECT_EQ(host(*got.prefix_conv_state), host(*linear_attention_conv_prefix_state(c, qkv, tail, 1)));
    }
  }
  reset_forward_profile_records();
}

// The kernel's SiLU at large inputs: a large negative x gives a signed zero or a tiny value,
// never a NaN (exp overflows to infinity), and a large positive x gives x.
TEST(LinearAttentionPostInput, KernelSiluStaysFiniteAtLargeInputs) {
  const Env env({{kDirectSwitch, "0"}});
  const ModelConfig config = post_input_config(32, 32);
  const int32_t cd = conv_dim(*config.linear_attention);
  LinearAttentionWeights w;
  // Only the current token's tap: the activation of one raw input.
  std::vector<float> taps(static_cast<size_t>(cd * 4), 0.0f);
  for (int32_t ch = 0; ch < cd; ++ch) taps[static_cast<size_t>(ch * 4 + 3)] = 1.0f;
  w.conv1d_weight = layers::testing::from_values(taps, {cd, 4, 1}, MlxDtype::Bfloat16);
  std::vector<float> x(static_cast<size_t>(cd));
  for (int32_t ch = 0; ch < cd; ++ch) x[static_cast<size_t>(ch)] = ch % 2 == 0 ? -200.0f : 200.0f;
  const MlxArray qkv = layers::testing::from_values(x, {1, 1, cd}, MlxDtype::Bfloat16);
  const PostInput got = linear_attention_post_input(config, w, qkv, std::nullopt, false);
  const std::vector<float> v = host(got.v);
  for (size_t i = 0; i < v.size(); ++i) {
    ASSERT_TRUE(std::isfinite(v[i])) << i;
    if (i % 2 == 0) EXPECT_LE(std::fabs(v[i]), 1e-30f) << i;
    if (i % 2 == 1) EXPECT_EQ(v[i], 200.0f) << i;
  }
}

// Which route runs: the kernel (counted; it alone gives the first-row tail), the direct entry
// or the graph, by the window's rows, the scopes, the two kernel switches and the shapes.
TEST(LinearAttentionPostInput, EachWindowTakesItsRoute) {
  const int32_t m = static_cast<int32_t>(fastpath::qwen_linear_mtp_max_verify_seq());
  enum class Scope { kNone, kExact, kTargetVerify };
  struct Case {
    const char* name;
    int32_t rows;
    Scope scope;
    std::vector<std::pair<const char*, const char*>> env;
    int32_t dv;
    bool profiling;
    FastPathCounters kernel;   // the kernel route's counters after the call
    bool bf16_weight = false;  // a convolution weight of another type than the stream's
  };
  const FastPathCounters hit{.attempts = 1, .hits = 1}, none{};
  const std::vector<Case> cases = {
      {"decode step", 1, Scope::kNone, {}, 64, false, hit},
      {"decode step, decode switch off", 1, Scope::kNone, {{kDecodeSwitch, "0"}}, 64, false, none},
      {"three rows, no scope", 3, Scope::kNone, {}, 64, false, none},
      {"three rows, exact scope", 3, Scope::kExact, {}, 64, false, hit},
      {"three rows, target verify", 3, Scope::kTargetVerify, {}, 64, false, hit},
      {"verify window, decode switch off", 3, Scope::kExact, {{kDecodeSwitch, "0"}}, 64, false, none},
      {"verify window, only the prefill switch",
       3,
       Scope::kExact,
       {{kDecodeSwitch, "0"}, {kPrefillSwitch, "1"}},
       64,
       false,
       hit},
      {"past the verify limit, exact scope", m + 1, Scope::kExact, {}, 64, false, none},
      {"past the verify limit, prefill switch", m + 1, Scope::kExact, {{kPrefillSwitch, "1"}}, 64, false, hit},
      {"three rows, prefill switch", 3, Scope::kNone, {{kPrefillSwitch, "1"}}, 64, false, hit},
      {"1025 rows, prefill switch", 1025, Scope::kNone, {{kPrefillSwitch, "1"}}, 64, false, none},
      {"value heads of another size", 1, Scope::kNone, {}, 32, false, {.attempts = 1, .fallbacks = 1}},
      {"profiling", 1, Scope::kNone, {}, 64, true, {.attempts = 1, .profile_blocked = 1}},
      {"weight of another type", 1, Scope::kNone, {}, 64, false, hit, true},
  };
  std::mt19937 rng(73);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<const char*, const char*>> vars = k.env;
    Env env({});
    for (const auto& [name, value] : vars)
      env.overrides.push_back(std::make_unique<base::ScopedEnvOverride>(name, value));
    fastpath::reset_switch_cells_for_testing();
    const ModelConfig config = post_input_config(64, k.dv);
    const int32_t cd = conv_dim(*config.linear_attention);
    LinearAttentionWeights w;
    w.conv1d_weight =
        random_array({cd, 4, 1}, k.bf16_weight ? MlxDtype::Bfloat16 : MlxDtype::Float32, rng, -0.6f, 0.6f);
    const MlxArray qkv = random_array({1, k.rows, cd}, MlxDtype::Float32, rng);
    const MlxArray state = random_array({1, 3, cd}, MlxDtype::Float32, rng);
    std::optional<fastpath::ScopedQwenLinearMtpExact> exact;
    std::optional<fastpath::ScopedThreadFlag> verify;
    if (k.scope == Scope::kExact) exact.emplace(true);
    if (k.scope == Scope::kTargetVerify) verify.emplace(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
    reset_forward_profile_records();
    const PostInput got = linear_attention_post_input(config, w, qkv, state, k.profiling);
    EXPECT_EQ(take_linear_attention_profile_snapshot().decode_post_input_metal, k.kernel);
    EXPECT_EQ(got.prefix_conv_state.has_value(), k.kernel.hits == 1);
    const PostInput want = graph_post_input(config, w, qkv, state);
    expect_same(got.q, want.q, MlxDtype::Float32, "q");
    expect_same(got.v, want.v, MlxDtype::Float32, "v");
  }
  reset_forward_profile_records();
}

}  // namespace
}  // namespace zo::model::linear_attention
