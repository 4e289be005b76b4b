// The full-gate flag a linear-attention layer hands its gated output norm.
#include "model/linear_attention/core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/layer_test_util.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::linear_attention {
namespace {

// The Qwen hybrid families keep full gating off from layer 16 on for a 5-bit quantised output
// projection; every other layer, bit width, dense projection and family (its name compared byte
// for byte) keeps it on. Inside the exact scope (set, or deferred to ZO_MLX_QWEN_LINEAR_MTP_EXACT)
// the main route and the verify window take it off for every layer; the unscoped flag (the
// whole-layer route, the batched step) stays the layer's.
TEST(LinearAttentionFullGate, FamilyBitsLayerAndExactScope) {
  // Only the record's form counts: scales present (quantised) and the bit width.
  auto weights = [](int32_t bits) {
    LinearAttentionWeights w;
    w.out_proj = QuantizedWeight::dense(mlx_sys::ops::zeros({8, 8}, mlx_sys::MlxDtype::Float32));
    if (bits != 0) {
      w.out_proj.scales = mlx_sys::ops::zeros({8, 1}, mlx_sys::MlxDtype::Float32);
      w.out_proj.group_size = 64;
      w.out_proj.bits = bits;
    }
    return w;
  };
  enum class Scope { kNone, kExact, kNotExact, kDeferred };
  struct Case {
    const char* family;
    int32_t bits;  // 0: dense
    size_t layer;
    Scope scope;
    const char* exact_switch;  // ZO_MLX_QWEN_LINEAR_MTP_EXACT (none: unset)
    bool full_gate;            // the layer's flag
    bool scoped;               // the flag of the main route and the verify window
  };
  const Case cases[] = {
      {"qwen3_5", 5, 15, Scope::kNone, nullptr, true, true},
      {"qwen3_5", 5, 16, Scope::kNone, nullptr, false, false},
      {"qwen3_next", 5, 40, Scope::kNone, nullptr, false, false},
      {"Qwen3_5", 5, 16, Scope::kNone, nullptr, true, true},
      {"qwen3_5", 4, 16, Scope::kNone, nullptr, true, true},
      {"qwen3_5", 0, 16, Scope::kNone, nullptr, true, true},
      {"qwen3", 5, 16, Scope::kNone, nullptr, true, true},
      {"qwen3_5", 5, 15, Scope::kExact, nullptr, true, false},
      {"qwen3_5", 4, 3, Scope::kExact, nullptr, true, false},
      {"qwen3", 0, 0, Scope::kExact, nullptr, true, false},
      {"qwen3_5", 5, 16, Scope::kExact, nullptr, false, false},
      {"qwen3_5", 5, 15, Scope::kNotExact, "1", true, true},
      {"qwen3_5", 5, 15, Scope::kDeferred, "1", true, false},
      {"qwen3_5", 5, 15, Scope::kDeferred, "0", true, true},
      {"qwen3_5", 5, 15, Scope::kDeferred, nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " bits " + std::to_string(c.bits) + " layer " + std::to_string(c.layer) +
                 " scope " + std::to_string(static_cast<int>(c.scope)) + " switch " +
                 (c.exact_switch != nullptr ? c.exact_switch : "unset"));
    base::ScopedEnvOverride sw("ZO_MLX_QWEN_LINEAR_MTP_EXACT",
                               c.exact_switch != nullptr ? std::optional<std::string>(c.exact_switch) : std::nullopt);
    fastpath::reset_switch_cells_for_testing();
    ModelConfig config;
    config.model_family = c.family;
    std::optional<fastpath::ScopedQwenLinearMtpExact> scope;
    if (c.scope == Scope::kExact) scope.emplace(true);
    if (c.scope == Scope::kNotExact) scope.emplace(false);
    if (c.scope == Scope::kDeferred) scope.emplace(std::nullopt);
    EXPECT_EQ(linear_attention_gated_norm_full_gate(config, weights(c.bits), c.layer), c.full_gate);
    EXPECT_EQ(linear_attention_scoped_full_gate(config, weights(c.bits), c.layer), c.scoped);
  }
  fastpath::reset_switch_cells_for_testing();
}

// The residual after the mixer and its post-attention norm, against a plain host reference:
// all rows, or only the last one (a several-row h meeting a one-row mixer output at its last
// row). The same values with the fused add + norm switched on (a second run of this test).
TEST(LinearAttnResidualFfnNorm, RowsAndLastRowAgainstReference) {
  constexpr int32_t kHidden = 8;
  constexpr float kNormEps = 1e-6f;
  struct Case {
    int32_t h_rows;
    int32_t attn_rows;
    bool last_row;
    int32_t out_rows;
    int32_t h_first;  // first row of h summed with attn row 0
  };
  const Case cases[] = {
      {5, 5, false, 5, 0}, {1, 1, false, 1, 0}, {5, 5, true, 1, 4}, {5, 1, true, 1, 4}, {1, 1, true, 1, 0},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  auto host = [&](int32_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = dist(rng);
    return v;
  };
  const std::vector<float> weight = host(kHidden);
  const MlxArray w = MlxArray::from_f32_slice(weight);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "h_rows=" << c.h_rows << " attn_rows=" << c.attn_rows
                                      << " last_row=" << c.last_row);
    const std::vector<float> hv = host(c.h_rows * kHidden);
    const std::vector<float> av = host(c.attn_rows * kHidden);
    const MlxArray h = mlx_sys::ops::reshape(MlxArray::from_f32_slice(hv), {1, c.h_rows, kHidden});
    const MlxArray a = mlx_sys::ops::reshape(MlxArray::from_f32_slice(av), {1, c.attn_rows, kHidden});
    auto [sum, normed] = qwen_linear_attn_residual_ffn_norm(h, a, w, c.last_row, kNormEps);
    EXPECT_EQ(sum.shape(), (std::vector<int32_t>{1, c.out_rows, kHidden}));
    EXPECT_EQ(normed.shape(), (std::vector<int32_t>{1, c.out_rows, kHidden}));
    MlxArray s = mlx_sys::ops::contiguous(sum);
    MlxArray n = mlx_sys::ops::contiguous(normed);
    mlx_sys::eval({&s, &n});
    // Output row r is h row (h_first + r) plus attn row (r, or the last when attn has more rows).
    const int32_t a_first = c.attn_rows - c.out_rows;
    for (int32_t r = 0; r < c.out_rows; ++r) {
      std::vector<float> want(kHidden);
      double ms = 0.0;
      for (int32_t d = 0; d < kHidden; ++d) {
        want[d] = hv[(c.h_first + r) * kHidden + d] + av[(a_first + r) * kHidden + d];
        ms += static_cast<double>(want[d]) * want[d];
      }
      const double inv = 1.0 / std::sqrt(ms / kHidden + kNormEps);
      for (int32_t d = 0; d < kHidden; ++d) {
        EXPECT_FLOAT_EQ(s.data_f32()[r * kHidden + d], want[d]);
        EXPECT_NEAR(n.data_f32()[r * kHidden + d], want[d] * inv * weight[d], 1e-5);
      }
    }
  }
}

// The output stage of Qwen3.5 windows as one route: taken under ZO_MLX_QWEN_LA_OUT_PROJ_SILU_MUL_QMM,
// or under ZO_MLX_MTP_LA_OUT_PROJ_SILU_MUL_QMM (default on) inside a relaxed MTP session, for the
// family qwen3_5 in any case, two rows or more and a quantised output projection. When taken it
// is the per-head RMS norm of y times the norm weight, gated by SiLU(z), projected by the output
// projection: checked against a host reference over the dequantised projection.
TEST(LinearAttentionOutProjRoute, EligibilityAndValuesAgainstReference) {
  constexpr int32_t kOutHv = 2, kOutDv = 32, kOutWidth = kOutHv * kOutDv, kOutHidden = 16;
  constexpr float kOutEps = 1e-6f;
  std::mt19937 rng(11);
  const layers::testing::QuantArrays q =
      layers::testing::random_quant(kOutHidden, kOutWidth, 64, 4, mlx_sys::MlxDtype::Float32, rng);
  const core::NativeTensorQuantization affine{"affine", 64, 4};
  LinearAttentionWeights quantised;
  quantised.out_proj = QuantizedWeight::with_quantization(q.w, q.scales, q.biases, &affine);
  quantised.norm = layers::testing::random_array({kOutDv}, mlx_sys::MlxDtype::Float32, rng, 0.5f, 1.5f);
  LinearAttentionWeights dense = quantised;
  dense.out_proj = QuantizedWeight::dense(q.dense);
  struct Case {
    const char* name;
    const char* family;
    int32_t rows;
    const char* qwen_switch;  // ZO_MLX_QWEN_LA_OUT_PROJ_SILU_MUL_QMM (none: unset)
    const char* mtp_switch;   // ZO_MLX_MTP_LA_OUT_PROJ_SILU_MUL_QMM (none: unset)
    bool relaxed;
    bool quantised;
    bool taken;
  };
  const Case cases[] = {
      {"switch on", "qwen3_5", 3, "1", nullptr, false, true, true},
      {"family in another case", "Qwen3_5", 2, "1", nullptr, false, true, true},
      {"off by default outside a relaxed session", "qwen3_5", 3, nullptr, nullptr, false, true, false},
      {"relaxed session, MTP switch by default", "qwen3_5", 3, nullptr, nullptr, true, true, true},
      {"relaxed session, MTP switch off", "qwen3_5", 3, nullptr, "0", true, true, false},
      {"one row", "qwen3_5", 1, "1", nullptr, false, true, false},
      {"another family", "qwen3_next", 3, "1", nullptr, false, true, false},
      {"dense output projection", "qwen3_5", 3, "1", nullptr, false, false, false},
  };
  auto opt = [](const char* v) { return v != nullptr ? std::optional<std::string>(v) : std::nullopt; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedEnvOverride qwen("ZO_MLX_QWEN_LA_OUT_PROJ_SILU_MUL_QMM", opt(c.qwen_switch));
    base::ScopedEnvOverride mtp("ZO_MLX_MTP_LA_OUT_PROJ_SILU_MUL_QMM", opt(c.mtp_switch));
    fastpath::reset_switch_cells_for_testing();
    ModelConfig config;
    config.model_family = c.family;
    config.rms_norm_eps = kOutEps;
    const LinearAttentionWeights& w = c.quantised ? quantised : dense;
    const MlxArray y = layers::testing::random_array({1, c.rows, kOutHv, kOutDv}, mlx_sys::MlxDtype::Float32, rng);
    const MlxArray z = layers::testing::random_array({1, c.rows, kOutHv, kOutDv}, mlx_sys::MlxDtype::Float32, rng);
    std::optional<fastpath::ScopedThreadFlag> relaxed;
    if (c.relaxed) relaxed.emplace(fastpath::ThreadFlag::kQwenLinearMtpRelaxedSession, true);
    const std::optional<MlxArray> out =
        try_qwen_la_out_proj_silu_mul_qmm(config, y, z, w, c.rows, kOutWidth, 0, layers::QmmRows::kAlone);
    ASSERT_EQ(out.has_value(), c.taken);
    if (!out) continue;
    ASSERT_EQ(out->shape(), (std::vector<int32_t>{1, c.rows, kOutHidden}));
    const std::vector<float> yv = layers::testing::host(y), zv = layers::testing::host(z);
    const std::vector<float> nw = layers::testing::host(w.norm), proj = layers::testing::host(q.dense);
    const std::vector<float> got = layers::testing::host(*out);
    for (int32_t r = 0; r < c.rows; ++r) {
      std::vector<double> gated(kOutWidth);
      for (int32_t h = 0; h < kOutHv; ++h) {
        const size_t base = (static_cast<size_t>(r) * kOutHv + h) * kOutDv;
        double ss = 0;
        for (int32_t i = 0; i < kOutDv; ++i) ss += static_cast<double>(yv[base + i]) * yv[base + i];
        const double inv = 1.0 / std::sqrt(ss / kOutDv + kOutEps);
        for (int32_t i = 0; i < kOutDv; ++i) {
          const double g = zv[base + i];
          gated[h * kOutDv + i] = yv[base + i] * inv * nw[i] * (g / (1.0 + std::exp(-g)));
        }
      }
      for (int32_t o = 0; o < kOutHidden; ++o) {
        double want = 0;
        for (int32_t k = 0; k < kOutWidth; ++k) want += proj[static_cast<size_t>(o) * kOutWidth + k] * gated[k];
        EXPECT_NEAR(got[static_cast<size_t>(r) * kOutHidden + o], want, 2e-3 * (1.0 + std::fabs(want)))
            << "row " << r << " column " << o;
      }
    }
  }
  fastpath::reset_switch_cells_for_testing();
}

}  // namespace
}  // namespace zo::model::linear_attention
