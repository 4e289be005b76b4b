#include "test_pack/reference_forward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "array/array.h"
#include "array/eval.h"
#include "array/quantized.h"
#include "base/temp_dir.h"
#include "test_pack/test_pack.h"

namespace zo::tools {
namespace {

namespace fs = std::filesystem;

class RefTempDir : public base::TempDir {
 public:
  RefTempDir() : base::TempDir("zo-ref-forward") {}
};

// The plain-loop unpacking must agree with the array runtime's dequantize on what its quantize
// produced, for both bit widths the packs use.
TEST(ReferenceForward, DequantizeMatchesArrayRuntime) {
  for (int bits : {4, 8}) {
    const int rows = 3, cols = 128, group = 64;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(rows * cols);
    for (float& v : values) v = dist(rng);
    auto w = array::Array::from_data(values.data(), {rows, cols}, array::Dtype::Float32);
    auto q = array::quantize(w, group, bits);
    auto dq = array::dequantize(q[0], q[1], q[2], group, bits);
    array::eval({q[0], q[1], q[2], dq});
    std::span<const std::uint32_t> packed(static_cast<const std::uint32_t*>(q[0].raw_data()), q[0].size());
    std::vector<double> scales(q[1].size()), biases(q[2].size());
    for (std::size_t i = 0; i < scales.size(); ++i) {
      scales[i] = static_cast<const float*>(q[1].raw_data())[i];
      biases[i] = static_cast<const float*>(q[2].raw_data())[i];
    }
    RefMatrix m = dequantize_affine_ref(packed, scales, biases, rows, cols, bits, group);
    const float* expect = static_cast<const float*>(dq.raw_data());
    for (std::size_t i = 0; i < m.data.size(); ++i)
      ASSERT_NEAR(m.data[i], expect[i], 1e-6) << "bits " << bits << " at " << i;
  }
}

TEST(ReferenceForward, NormAndRotaryByHand) {
  // rms([3, 4]) = sqrt(12.5).
  std::vector<double> x{3, 4}, w{1, 2};
  auto y = reference_rms_norm(x, w, 0.0);
  EXPECT_NEAR(y[0], 3 / std::sqrt(12.5), 1e-12);
  EXPECT_NEAR(y[1], 8 / std::sqrt(12.5), 1e-12);

  // Position 0 is the identity; with d = 4 the pairs are (0, 2) and (1, 3), the first at
  // frequency 1 and the second at theta^(-1/2).
  std::vector<double> h{1, 2, 3, 4};
  reference_rope(h, 0, 10000.0);
  EXPECT_EQ(h, (std::vector<double>{1, 2, 3, 4}));
  reference_rope(h, 2, 100.0);
  const double a0 = 2.0, a1 = 2.0 / 10.0;
  EXPECT_NEAR(h[0], 1 * std::cos(a0) - 3 * std::sin(a0), 1e-12);
  EXPECT_NEAR(h[2], 3 * std::cos(a0) + 1 * std::sin(a0), 1e-12);
  EXPECT_NEAR(h[1], 2 * std::cos(a1) - 4 * std::sin(a1), 1e-12);
  EXPECT_NEAR(h[3], 4 * std::cos(a1) + 2 * std::sin(a1), 1e-12);
}

RefMatrix identity2() { return RefMatrix{2, 2, {1, 0, 0, 1}}; }
RefMatrix zeros(std::size_t r, std::size_t c) { return RefMatrix{r, c, std::vector<double>(r * c, 0.0)}; }

// One layer, one head of 2, q projection zero (so attention averages the values uniformly), value
// and output projections the identity, feed-forward output zero, untied identity head.
TEST(ReferenceForward, TinyModelByHand) {
  ReferenceWeights w;
  w.hidden = 2, w.heads = 1, w.kv_heads = 1, w.head_dim = 2, w.vocab = 2, w.rms_norm_eps = 0;
  w.embed = RefMatrix{2, 2, {1, 0, 0, 2}};
  w.lm_head = identity2();
  w.final_norm = {1, 1};
  RefLayer L;
  L.attn_norm = {1, 1};
  L.q = zeros(2, 2), L.k = identity2(), L.v = identity2(), L.o = identity2();
  L.ffn_norm = {1, 1};
  L.gate = identity2(), L.up = identity2(), L.down = zeros(2, 2);
  w.layers.push_back(L);

  ReferenceCache cache(w);
  std::vector<std::uint32_t> tokens{0, 1};
  auto logits = reference_forward(w, cache, tokens);
  ASSERT_EQ(logits.size(), 2u);
  const double r2 = std::sqrt(2.0);
  // Position 0: x = [1, 0] + norm([1, 0]) = [1 + r2, 0]; final norm gives [r2, 0].
  EXPECT_NEAR(logits[0][0], r2, 1e-12);
  EXPECT_NEAR(logits[0][1], 0, 1e-12);
  // Position 1: x = [0, 2] + mean(norm([1, 0]), norm([0, 2])) = [r2 / 2, 2 + r2 / 2].
  const double a = r2 / 2, b = 2 + r2 / 2, rms = std::sqrt((a * a + b * b) / 2);
  EXPECT_NEAR(logits[1][0], a / rms, 1e-12);
  EXPECT_NEAR(logits[1][1], b / rms, 1e-12);
  EXPECT_EQ(cache.length, 2u);
}

// A float32 pack stores the same (bf16-representable) values as its bf16 twin, so the reference
// reads the same weights from both.
TEST(ReferenceForward, Float32PackHoldsTheBf16Values) {
  RefTempDir bf16_dir, f32_dir;
  TestPackOptions o;
  o.bits = 16;
  ASSERT_TRUE(write_test_pack(bf16_dir.path(), o).ok());
  o.float_dtype = TestPackFloat::F32;
  ASSERT_TRUE(write_test_pack(f32_dir.path(), o).ok());
  auto a = load_reference_weights(bf16_dir.path());
  auto b = load_reference_weights(f32_dir.path());
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(a->embed.data, b->embed.data);
  EXPECT_EQ(a->final_norm, b->final_norm);
  ASSERT_EQ(a->layers.size(), b->layers.size());
  EXPECT_EQ(a->layers[1].down.data, b->layers[1].down.data);
  EXPECT_EQ(a->layers[0].attn_norm, b->layers[0].attn_norm);
}

struct PackCase {
  TestPackFamily family;
  std::uint32_t bits;
  std::optional<bool> tied;
};

// On generated packs: a prompt run whole, token by token, and as a prefill followed by decode
// steps gives the same logits; the first positions do not depend on later tokens.
TEST(ReferenceForward, IncrementalDecodeMatchesFullForward) {
  for (const PackCase& pc : {PackCase{TestPackFamily::Llama3, 4, {}}, PackCase{TestPackFamily::Qwen3, 8, {}},
                             PackCase{TestPackFamily::Llama3, 16, true}}) {
    RefTempDir dir;
    TestPackOptions o;
    o.family = pc.family;
    o.bits = pc.bits;
    o.tie_word_embeddings = pc.tied;
    ASSERT_TRUE(write_test_pack(dir.path(), o).ok());
    auto loaded = load_reference_weights(dir.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const ReferenceWeights& w = loaded.value();
    EXPECT_EQ(w.layers.size(), 2u);
    EXPECT_EQ(w.layers[0].q_norm.empty(), pc.family != TestPackFamily::Qwen3);
    EXPECT_EQ(w.lm_head.rows == 0, o.tied());

    std::vector<std::uint32_t> prompt{1, 1024, 77, 500, 3, 1100, 9};
    ReferenceCache full_cache(w);
    auto full = reference_forward(w, full_cache, prompt);
    ReferenceCache step_cache(w);
    std::vector<std::vector<double>> steps;
    auto first = reference_forward(w, step_cache, std::span(prompt).first(4));
    steps.insert(steps.end(), first.begin(), first.end());
    for (std::size_t i = 4; i < prompt.size(); ++i)
      steps.push_back(reference_forward(w, step_cache, std::span(prompt).subspan(i, 1))[0]);
    ASSERT_EQ(full.size(), prompt.size());
    for (std::size_t t = 0; t < prompt.size(); ++t) {
      ASSERT_EQ(full[t].size(), w.vocab);
      for (std::size_t v = 0; v < w.vocab; ++v) ASSERT_NEAR(full[t][v], steps[t][v], 1e-12) << t << " " << v;
    }
    // Later tokens change later logits but never earlier ones (causal mask).
    std::vector<std::uint32_t> other = prompt;
    other[5] = 2;
    ReferenceCache other_cache(w);
    auto alt = reference_forward(w, other_cache, other);
    EXPECT_EQ(alt[4], full[4]);
    EXPECT_NE(alt[5], full[5]);
    double spread = 0;
    for (double v : full.back()) {
      ASSERT_TRUE(std::isfinite(v));
      spread = std::max(spread, std::fabs(v - full.back()[0]));
    }
    EXPECT_GT(spread, 1e-3);
  }
}

TEST(ReferenceForward, MissingTensorIsNamed) {
  RefTempDir dir;
  ASSERT_TRUE(write_test_pack(dir.path(), TestPackOptions{}).ok());
  fs::remove(dir.path() / "model.safetensors");
  auto loaded = load_reference_weights(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "reference forward: missing tensor model.embed_tokens.weight");
}

}  // namespace
}  // namespace zo::tools
