// The full-gate flag a linear-attention layer hands its gated output norm.
#include "model/linear_attention/core.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mlx_sys/ops.h"
#include "model/config/model_config.h"
#include "model/fastpath/thread_scopes.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::linear_attention {
namespace {

// The Qwen hybrid families keep full gating off from layer 16 on for a 5-bit quantised output
// projection; every other layer, bit width, dense projection and family (its name compared byte
// for byte) keeps it on. The exact scope keeps the same flag, so a verify window's rows round as
// the single-token steps and the batched steps of the same layer do.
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
  struct Case {
    const char* family;
    int32_t bits;  // 0: dense
    size_t layer;
    bool exact;
    bool full_gate;
  };
  const Case cases[] = {
      {"qwen3_5", 5, 15, false, true}, {"qwen3_5", 5, 16, false, false}, {"qwen3_next", 5, 40, false, false},
      {"Qwen3_5", 5, 16, false, true}, {"qwen3_5", 4, 16, false, true},  {"qwen3_5", 0, 16, false, true},
      {"qwen3", 5, 16, false, true},   {"qwen3_5", 5, 15, true, true},   {"qwen3_5", 5, 16, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " bits " + std::to_string(c.bits) + " layer " + std::to_string(c.layer) +
                 (c.exact ? " exact" : ""));
    ModelConfig config;
    config.model_family = c.family;
    std::optional<fastpath::ScopedQwenLinearMtpExact> scope;
    if (c.exact) scope.emplace(true);
    EXPECT_EQ(linear_attention_gated_norm_full_gate(config, weights(c.bits), c.layer), c.full_gate);
  }
}

}  // namespace
}  // namespace zo::model::linear_attention
