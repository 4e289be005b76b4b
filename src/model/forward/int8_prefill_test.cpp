// Quality of the int8 prefill products (array/kernels/quantized_int8.h) at model level: the
// last-position logits of a long prefill with them against the same prefill on the exact
// float path, and the greedy continuations that follow (decode steps are exact either way).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "array/kernels/quantized_int8.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::to_doubles;

// Stated tolerances: KL(exact || int8) of the next-token distribution, and the largest logit
// difference relative to the logits' spread (max - min). Rounding x in blocks moves a product by
// about 5e-5 of its size; the figures below are what that gives through the layers.
constexpr double kMaxKl = 1e-3;
constexpr double kMaxRelativeLogitDiff = 0.03;

struct Prefilled {
  std::vector<double> logits;    // last position
  std::vector<uint32_t> greedy;  // the tokens greedy decoding picks after the prompt
};

Prefilled prefill_then_decode(const LoadedPack& p, const std::vector<uint32_t>& prompt, size_t steps) {
  Prefilled out;
  MlxKVCache cache(p.weights->layers.size());
  out.logits = to_doubles(forward_and_logits_mode(p.config, *p.weights, prompt, cache, 0, kLogitsModeSampling));
  cache.advance(prompt.size());
  uint32_t next = uint32_t(std::max_element(out.logits.begin(), out.logits.end()) - out.logits.begin());
  for (size_t i = 0; i < steps; ++i) {
    out.greedy.push_back(next);
    const std::vector<double> l = to_doubles(forward_and_logits_mode(
        p.config, *p.weights, std::span<const uint32_t>(&next, 1), cache, cache.seq_len(), kLogitsModeSampling));
    cache.advance(1);
    next = uint32_t(std::max_element(l.begin(), l.end()) - l.begin());
  }
  return out;
}

// KL(p || q) of the softmax distributions of two logit vectors.
double kl_divergence(const std::vector<double>& lp, const std::vector<double>& lq) {
  auto log_softmax = [](const std::vector<double>& l) {
    const double mx = *std::max_element(l.begin(), l.end());
    double sum = 0;
    for (double v : l) sum += std::exp(v - mx);
    std::vector<double> out(l.size());
    for (size_t i = 0; i < l.size(); ++i) out[i] = l[i] - mx - std::log(sum);
    return out;
  };
  const std::vector<double> a = log_softmax(lp), b = log_softmax(lq);
  double kl = 0;
  for (size_t i = 0; i < a.size(); ++i) kl += std::exp(a[i]) * (a[i] - b[i]);
  return kl;
}

TEST(Int8Prefill, LogitsStayNearTheExactPathAndGreedyContinuationsAgree) {
  struct PackVariant {
    const char* name;
    tools::TestPackOptions options;
  };
  std::vector<PackVariant> variants;
  tools::TestPackOptions o;
  o.hidden = 256;
  o.heads = 4;
  o.kv_heads = 2;
  o.head_dim = 64;
  o.intermediate = 512;
  o.layers = 3;
  variants.push_back({"llama3 q4 g64", o});
  o.family = tools::TestPackFamily::Qwen3;
  o.group_size = 32;
  variants.push_back({"qwen3 q4 g32 tied", o});
  o.bits = 8;
  o.group_size = 64;
  variants.push_back({"qwen3 q8 g64 tied", o});
  // 8-bit weights take the int8 path only with VNNI; the AVX2 form gives the same bits.
  array::kernels::qmm_int8_avx2_only_for_test(true);
  for (const PackVariant& v : variants) {
    const auto p = testing::load_pack(v.name, v.options);
    ASSERT_TRUE(p);
    for (size_t length : {size_t(96), size_t(400)}) {
      const std::vector<uint32_t> prompt = prompt_ids(length, uint32_t(length) + 7);
      array::kernels::qmm_int8_enable_for_test(false);
      const Prefilled exact = prefill_then_decode(*p, prompt, 8);
      array::kernels::qmm_int8_enable_for_test(true);
      const Prefilled int8 = prefill_then_decode(*p, prompt, 8);
      ASSERT_EQ(exact.logits.size(), int8.logits.size());
      double max_diff = 0;
      for (size_t i = 0; i < exact.logits.size(); ++i)
        max_diff = std::max(max_diff, std::fabs(exact.logits[i] - int8.logits[i]));
      const auto [lo, hi] = std::minmax_element(exact.logits.begin(), exact.logits.end());
      const double spread = *hi - *lo, kl = kl_divergence(exact.logits, int8.logits);
      std::printf("[ int8 prefill ] %s, %zu tokens: max |logit diff| %.4g (logit spread %.3g), KL %.3g\n", v.name,
                  length, max_diff, spread, kl);
      EXPECT_NE(max_diff, 0.0) << v.name << ": the int8 path did not run";
      EXPECT_LT(max_diff, kMaxRelativeLogitDiff * spread) << v.name << " " << length;
      EXPECT_LT(kl, kMaxKl) << v.name << " " << length;
      // The logits are bf16: where the exact run's best two are within the largest difference
      // (a tie up to one rounding step), either may come first, and the continuations part.
      std::vector<double> sorted = exact.logits;
      std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
      if (sorted[0] - sorted[1] > max_diff) {
        EXPECT_EQ(int8.greedy, exact.greedy) << v.name << " " << length;
      } else {
        EXPECT_GE(exact.logits[int8.greedy[0]], sorted[0] - max_diff) << v.name << " " << length;
      }
    }
  }
  array::kernels::qmm_int8_avx2_only_for_test(false);
}

}  // namespace
}  // namespace zo::model::forward
