/*
 * Checks the gated activations against scalar formulas computed on the host, in three float types
 * where precision matters. The reference functions work on one gate/up pair, host_map spreads them
 * over whole arrays, and max_diff reduces the comparison to a single number. The remaining tests
 * cover the kernel's saturation and refusals, the clamp limits, and how the closure cache grows
 * with threads. Cache sizes are compared as differences, because the cache outlives a single test.
 */
#include "model/layers/activations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "model/config/model_config.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// The same as g * sigmoid(g); silu(2) = 2 / (1 + 0.1353), about 1.762.
float silu(float g) { return g / (1.0f + std::exp(-g)); }
// The tanh approximation of GELU, where 0.7978846 is sqrt(2 / pi). For g = 1.5 the tanh is about
// 0.866, so the result is 0.75 * 1.866, about 1.40.
float gelu_tanh(float g) { return 0.5f * g * (1.0f + std::tanh(0.7978846f * (g + 0.044715f * g * g * g))); }

std::vector<float> host_map(const MlxArray& gate, const MlxArray& up, float (*f)(float, float)) {
  // The output takes its length from the gate, so `up` must hold at least as many values; nothing
  // is broadcast here.
  std::vector<float> g = host(gate), u = host(up), out(g.size());
  for (size_t i = 0; i < g.size(); ++i) out[i] = f(g[i], u[i]);
  return out;
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Starts at zero, so empty input counts as equal; `b` must be at least as long as `a`.
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

TEST(ActivationsTest, FamilyChoosesItsActivation) {
  struct Case {
    const char* family;
    bool gemma;
    float v4_limit;
    float (*ref)(float, float);
  };
  // Static, so that the lambdas below can use it without a capture; a capturing lambda would not
  // convert to the plain function pointer in Case.
  static const float kLimit = 0.5f;
  const Case cases[] = {
      {"qwen3", false, 0, [](float g, float u) { return silu(g) * u; }},
      {"gemma3", true, 0, [](float g, float u) { return gelu_tanh(g) * u; }},
      {"minimax_m3", false, 0,
       [](float g, float u) {
         // Adding one to `up` makes this form sensitive to argument order: gate 1 with up 0 gives
         // about 0.846, while the swapped pair gives 0.
         float gc = std::min(g, 7.0f), uc = std::clamp(u, -7.0f, 7.0f);
         return gc / (1.0f + std::exp(-1.702f * gc)) * (uc + 1.0f);
       }},
      {"deepseek_v4", false, kLimit,
       [](float g, float u) { return silu(std::min(g, kLimit)) * std::clamp(u, -kLimit, kLimit); }},
      // A V4 block with limit 0 falls through to SwiGLU.
      {"deepseek_v4", false, 0, [](float g, float u) { return silu(g) * u; }},
  };
  std::mt19937 rng(7);
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16, MlxDtype::Float16}) {
    for (const Case& c : cases) {
      ModelConfig config;
      config.model_family = c.family;
      config.gemma_family = c.gemma;
      // Compared as a string, since == on two char pointers would compare addresses. Only this
      // family fills the optional V4 block, so the other rows also cover a config without one.
      if (std::string(c.family) == "deepseek_v4") {
        config.deepseek_v4.emplace();
        config.deepseek_v4->swiglu_limit = c.v4_limit;
      }
      MlxArray gate = random_array({3, 40}, t, rng, -3, 3);
      MlxArray up = random_array({3, 40}, t, rng, -3, 3);
      MlxArray out = dense_ffn_activation(config, gate, up);
      EXPECT_EQ(out.dtype(), t) << c.family;
      EXPECT_LT(max_diff(host(out), host_map(gate, up, c.ref)), tolerance(t, 8)) << c.family;
    }
  }
}

TEST(ActivationsTest, GeluKernelSaturatesOutsideTen) {
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16, MlxDtype::Float16}) {
    MlxArray gate = from_values({11, -11, 10, 1.5f}, {4}, t);
    MlxArray up = from_values({2, 2, 2, 2}, {4}, t);
    auto out = gelu_approx_mul_metal(gate, up);
    ASSERT_TRUE(out.has_value());
    std::vector<float> v = host(*out);
    // Past ten the results must be exact: gate 11 passes unchanged, 11 * 2 = 22, and gate -11
    // gives 0. Gates 10 and 1.5 are only held to the formula within a tolerance.
    EXPECT_EQ(v[0], 22.0f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_NEAR(v[2], 2 * gelu_tanh(10), tolerance(t, 20));
    EXPECT_NEAR(v[3], 2 * gelu_tanh(1.5f), tolerance(t, 4));
  }
}

TEST(ActivationsTest, GeluKernelDeclinesMixedInputs) {
  std::mt19937 rng(1);
  MlxArray g = random_array({4}, MlxDtype::Float32, rng);
  // One refusal for each input check: different types, then different shapes although {4} and {2,
  // 2} both hold four elements, then a type that is not a float.
  EXPECT_FALSE(gelu_approx_mul_metal(g, random_array({4}, MlxDtype::Bfloat16, rng)).has_value());
  EXPECT_FALSE(gelu_approx_mul_metal(g, random_array({2, 2}, MlxDtype::Float32, rng)).has_value());
  EXPECT_FALSE(gelu_approx_mul_metal(ops::astype(g, MlxDtype::Int32), ops::astype(g, MlxDtype::Int32)).has_value());
  // geglu still answers through its plain fallback.
  MlxArray mixed = geglu(g, random_array({4}, MlxDtype::Float32, rng));
  EXPECT_EQ(mixed.shape(), std::vector<int32_t>{4});
}

TEST(ActivationsTest, ClampedSwigluLimits) {
  const float limit = 2.0f;
  MlxArray gate = from_values({5.0f, 0.5f}, {2});
  MlxArray up = from_values({1.0f, -6.0f}, {2});
  std::vector<float> v = host(v4_clamped_swiglu_imperative(gate, up, limit));
  // Gate 5 is cut to 2 while up 1 stays, giving about 1.762. In the second element gate 0.5 stays
  // and up -6 becomes -2, giving about -0.622.
  EXPECT_NEAR(v[0], silu(limit), 1e-6);
  EXPECT_NEAR(v[1], silu(0.5f) * -limit, 1e-6);
  auto compiled = try_compiled_v4_clamped_swiglu(gate, up, limit);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_LT(max_abs_diff(*compiled, v4_clamped_swiglu_imperative(gate, up, limit)), 1e-6);
}

TEST(ActivationsTest, SwigluClosureIsPerThreadAndReused) {
  std::mt19937 rng(3);
  MlxArray g = random_array({2, 8}, MlxDtype::Float32, rng);
  MlxArray u = random_array({2, 8}, MlxDtype::Float32, rng);
  MlxArray first = swiglu(g, u);
  // Taken after the first call, because an earlier test on this thread may already have added its
  // entry.
  const size_t after_first = swiglu_compile_cache_size();
  MlxArray again = swiglu(random_array({5, 8}, MlxDtype::Float32, rng), random_array({5, 8}, MlxDtype::Float32, rng));
  EXPECT_EQ(swiglu_compile_cache_size(), after_first);  // shapeless: one closure for every shape
  EXPECT_LT(max_abs_diff(first, ops::multiply(ops::multiply(g, ops::sigmoid(g)), u)), 1e-6);
  std::thread other([] {
    std::mt19937 r(4);
    MlxArray a = random_array({2, 8}, MlxDtype::Float32, r);
    (void)host(swiglu(a, a));
  });
  other.join();
  // One more entry for the second thread, which remains after that thread has ended.
  EXPECT_EQ(swiglu_compile_cache_size(), after_first + 1);
  {
    // Sets the flag on the main thread only. Were it shared by the process, the third thread would
    // skip compilation and the final count would stay at one above the start.
    ScopedLayerFlag skip(LayerFlag::kQwenPrefillSkipSwigluCompile, true);
    std::thread third([&] {
      std::mt19937 r(5);
      MlxArray a = random_array({2, 8}, MlxDtype::Float32, r);
      (void)host(swiglu(a, a));
    });
    third.join();  // the flag is per thread: the new thread compiles
  }
  // Reaching two also needs the third thread to have a number different from that of the joined
  // second one.
  EXPECT_EQ(swiglu_compile_cache_size(), after_first + 2);
}

}  // namespace
}  // namespace zo::model::layers
