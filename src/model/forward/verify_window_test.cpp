// Verify-window forwards against the float64 reference forward, and the window LM head's
// independence of the window length.
#include "model/forward/verify_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "array/kernels/quantized_int8.h"
#include "base/check.h"

#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/layers/embedding.h"
#include "model/layers/projection.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// As the chunk forward's tests: bfloat16 activations through two layers.
constexpr double kWindowTolerance = 0.03;

std::vector<double> window_row(const std::vector<double>& logits, size_t row, size_t vocab) {
  return {logits.begin() + static_cast<std::ptrdiff_t>(row * vocab),
          logits.begin() + static_cast<std::ptrdiff_t>((row + 1) * vocab)};
}

TEST(VerifyWindowTest, EveryRowMatchesTheReference) {
  tools::TestPackOptions llama;
  tools::TestPackOptions qwen;
  qwen.family = tools::TestPackFamily::Qwen3;
  tools::TestPackOptions partial = qwen;
  partial.partial_rotary_factor = 0.25f;
  for (const auto& [name, options] : {std::pair{"llama3 q4", llama}, std::pair{"qwen3 q4", qwen},
                                      std::pair{"qwen3 q4 partial rotary 0.25", partial}}) {
    std::unique_ptr<LoadedPack> p = testing::load_pack(name, options);
    ASSERT_NE(p, nullptr);
    const std::vector<uint32_t> prefix = prompt_ids(9, 4);
    const std::vector<uint32_t> window = prompt_ids(4, 5);
    std::vector<uint32_t> all = prefix;
    all.insert(all.end(), window.begin(), window.end());
    tools::ReferenceCache ref_cache(p->reference);
    const auto ref = tools::reference_forward(p->reference, ref_cache, all);

    MlxKVCache cache(p->weights->layers.size());
    (void)forward_and_logits_mode(p->config, *p->weights, prefix, cache, 0, kLogitsModeCacheOnly);
    cache.advance(prefix.size());
    const WindowForward w = forward_all_positions_with_post_norm(p->config, *p->weights, window, cache, 9);
    EXPECT_EQ(cache.seq_len(), 9u) << "the forward never advances the cache";
    const size_t vocab = p->options.vocab;
    EXPECT_EQ(w.logits.shape(), (std::vector<int32_t>{4, static_cast<int32_t>(vocab)}));
    EXPECT_EQ(w.logits.dtype(), mlx_sys::MlxDtype::Float32);
    EXPECT_EQ(w.post_norm.shape(), (std::vector<int32_t>{1, 4, static_cast<int32_t>(p->config.hidden_size)}));
    const std::vector<double> got = to_doubles(w.logits);
    for (size_t r = 0; r < 4; ++r) {
      EXPECT_LT(relative_error(window_row(got, r, vocab), ref[9 + r]), kWindowTolerance) << name << " row " << r;
    }

    // The last-row variant gives the window's last row; the greedy one the LM head's type.
    ASSERT_TRUE(cache.trim_to(9));
    const WindowForward last = forward_all_positions_post_norm_last_lm_head(p->config, *p->weights, window, cache, 9);
    EXPECT_EQ(to_doubles(last.logits), window_row(got, 3, vocab)) << name;
    const WindowForward greedy = forward_all_positions_with_post_norm_greedy(p->config, *p->weights, window, cache, 9);
    EXPECT_EQ(greedy.logits.dtype(),
              p->weights->lm_head.scales ? p->weights->lm_head.scales->dtype() : p->weights->lm_head.weight.dtype())
        << name;
    EXPECT_LT(relative_error(to_doubles(greedy.logits), got), 0.01) << name;
  }
}

// Each row of a short window projects to the logits of that row projected alone; windows of
// one row or longer than the bound take one plain product.
TEST(VerifyWindowTest, WindowHeadDoesNotDependOnTheWindowLength) {
  tools::TestPackOptions o;
  std::unique_ptr<LoadedPack> p = testing::load_pack("llama3 q4", o);
  ASSERT_NE(p, nullptr);
  const int32_t h = static_cast<int32_t>(p->config.hidden_size);
  std::mt19937 rng(3);
  std::vector<float> values(static_cast<size_t>(5) * h);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (float& x : values) x = dist(rng);
  const MlxArray hidden = mlx_sys::ops::astype(mlx_sys::ops::reshape(MlxArray::from_f32_slice(values), {1, 5, h}),
                                               mlx_sys::MlxDtype::Bfloat16);
  EXPECT_EQ(verify_window_bound(p->config.traits()), 4u);
  for (int32_t n : {2, 3, 4}) {
    const MlxArray window = mlx_sys::ops::slice(hidden, {0, 0, 0}, {1, n, h}, {1, 1, 1});
    const std::vector<double> got =
        to_doubles(lm_head_verify_window_projection(window, p->weights->lm_head, p->config.traits(), n, h));
    const size_t vocab = got.size() / static_cast<size_t>(n);
    for (int32_t r = 0; r < n; ++r) {
      const MlxArray row = mlx_sys::ops::contiguous(mlx_sys::ops::slice(hidden, {0, r, 0}, {1, r + 1, h}, {1, 1, 1}));
      EXPECT_EQ(window_row(got, static_cast<size_t>(r), vocab),
                to_doubles(layers::qw_with_policy(row, p->weights->lm_head, false, layers::QmmRows::kAlone)))
          << "window " << n << " row " << r;
    }
  }
  const MlxArray five = lm_head_verify_window_projection(hidden, p->weights->lm_head, p->config.traits(), 5, h);
  EXPECT_EQ(to_doubles(five),
            to_doubles(layers::qw_with_policy(hidden, p->weights->lm_head, false, layers::QmmRows::kAlone)));
}

// The window's rows are the logits of decoding its tokens one by one: every product of the
// layers and the head gives a row the same value whatever rows go with it. That holds in an
// exact scope whatever the int8 switches of the runtime say (with int8 decode, against int8
// one-row decode); outside one, shared rows on int8 stay within the rounding of x to int8.
TEST(VerifyWindowTest, RowsEqualDecodingTokenByToken) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  std::unique_ptr<LoadedPack> p = testing::load_pack("qwen3 q4", o);
  ASSERT_NE(p, nullptr);
  struct Case {
    const char* name;
    std::optional<int64_t> shared_rows;
    bool int8_decode;
    bool exact_scope;
  };
  for (const Case& c : {Case{"exact", std::nullopt, false, true}, Case{"exact, shared rows on", 2, false, true},
                        Case{"int8 decode", std::nullopt, true, true}, Case{"shared rows on int8", 2, false, false}}) {
    SCOPED_TRACE(c.name);
    array::kernels::qmm_int8_shared_min_rows_for_test(c.shared_rows);
    array::kernels::qmm_int8_decode_for_test(c.int8_decode);
    const std::vector<uint32_t> prefix = prompt_ids(30, 8);
    const std::vector<uint32_t> window = prompt_ids(4, 9);
    MlxKVCache cache(p->weights->layers.size());
    (void)forward_and_logits_mode(p->config, *p->weights, prefix, cache, 0, kLogitsModeCacheOnly);
    cache.advance(prefix.size());
    MlxKVCache alone = cache.clone();
    std::optional<fastpath::ScopedQwenLinearMtpExact> exact;
    if (c.exact_scope) exact.emplace(true);
    const WindowForward w = forward_all_positions_with_post_norm(p->config, *p->weights, window, cache, 30);
    const std::vector<double> got = to_doubles(w.logits);
    const size_t vocab = p->options.vocab;
    double worst = 0;
    for (size_t r = 0; r < window.size(); ++r) {
      const std::vector<double> want =
          to_doubles(forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&window[r], 1), alone,
                                             alone.seq_len(), kLogitsModeSampling));
      alone.advance(1);
      if (c.exact_scope) {
        EXPECT_EQ(window_row(got, r, vocab), want) << "row " << r;
      }
      worst = std::max(worst, relative_error(window_row(got, r, vocab), want));
    }
    if (!c.exact_scope) {
      EXPECT_GT(worst, 0.0) << "the window's layers took no int8 rows";
      // x rounded to int8 per group of 64 in every projection of every layer: 0.04 measured.
      EXPECT_LT(worst, 0.08);
    }
    array::kernels::qmm_int8_shared_min_rows_for_test(std::nullopt);
    array::kernels::qmm_int8_decode_for_test(std::nullopt);
  }
}

// The window's rows reach the products of every layer as shared rows (Nemotron-H, GPT-OSS and the
// standard layer each pass the choice to their products): with shared rows on int8 the window's
// logits move off those of the switch unset, within the rounding of x to int8, and stay bitwise
// the same in an exact scope.
TEST(VerifyWindowTest, SharedRowsReachEveryLayersProducts) {
  tools::TestPackOptions qwen;
  qwen.family = tools::TestPackFamily::Qwen3;
  tools::TestPackOptions nemotron;
  nemotron.family = tools::TestPackFamily::NemotronH;
  nemotron.layers = 5;
  nemotron.experts = 8;
  nemotron.experts_per_token = 2;
  tools::TestPackOptions gpt_oss;
  gpt_oss.family = tools::TestPackFamily::GptOss;
  gpt_oss.experts = 8;
  gpt_oss.experts_per_token = 2;
  for (const auto& [name, o] :
       {std::pair{"qwen3 q4", qwen}, std::pair{"nemotron_h q4 8x2", nemotron}, std::pair{"gpt_oss q4 8x2", gpt_oss}}) {
    SCOPED_TRACE(name);
    std::unique_ptr<LoadedPack> p = testing::load_pack(name, o);
    ASSERT_NE(p, nullptr);
    const std::vector<uint32_t> prefix = prompt_ids(20, 8);
    const std::vector<uint32_t> window = prompt_ids(4, 9);
    auto window_logits = [&](std::optional<int64_t> shared_rows, bool exact_scope) {
      MlxKVCache cache(p->weights->layers.size());
      (void)forward_and_logits_mode(p->config, *p->weights, prefix, cache, 0, kLogitsModeCacheOnly);
      cache.advance(prefix.size());
      array::kernels::qmm_int8_shared_min_rows_for_test(shared_rows);
      std::optional<fastpath::ScopedQwenLinearMtpExact> exact;
      if (exact_scope) exact.emplace(true);
      const WindowForward w =
          forward_all_positions_with_post_norm(p->config, *p->weights, window, cache, prefix.size());
      const std::vector<double> got = to_doubles(w.logits);
      array::kernels::qmm_int8_shared_min_rows_for_test(std::nullopt);
      return got;
    };
    const std::vector<double> plain = window_logits(std::nullopt, false);
    const double err = relative_error(window_logits(2, false), plain);
    EXPECT_GT(err, 0.0) << "the window's layers took no int8 rows";
    EXPECT_LT(err, 0.08);
    EXPECT_EQ(window_logits(2, true), window_logits(std::nullopt, true));
  }
}

// A model without a generic final norm stops every window forward with the chunk forward's
// text, and a Deraz Ariz window refuses ids that are not uint32.
TEST(VerifyWindowTest, WindowForwardsStopWithTheirFixedTexts) {
  tools::TestPackOptions o;
  std::unique_ptr<LoadedPack> p = testing::load_pack("llama3 q4", o);
  ASSERT_NE(p, nullptr);
  ModelWeights no_norm = *p->weights;
  no_norm.final_norm.reset();
  const std::vector<uint32_t> window = prompt_ids(3, 2);
  const std::string norm_text =
      "ModelWeights::final_norm() called with final_norm == None: this checkpoint has no generic final norm (Deraz "
      "Ariz `qwen4_exp` ends in a hyper-connection mixer, not a final RMSNorm); the caller must route qwen4_exp "
      "models through their dedicated trunk instead of the generic final_norm accessor";
  using Forward =
      WindowForward (*)(const ModelConfig&, const ModelWeights&, std::span<const uint32_t>, MlxKVCache&, uint64_t);
  for (Forward f : {&forward_all_positions_with_post_norm, &forward_all_positions_with_post_norm_greedy,
                    &forward_all_positions_post_norm_last_lm_head}) {
    MlxKVCache cache(no_norm.layers.size());
    try {
      (void)f(p->config, no_norm, window, cache, 0);
      ADD_FAILURE() << "a window forward ran without a final norm";
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), norm_text);
    }
  }
  ModelConfig deraz = p->config;
  deraz.model_family = "qwen4_exp";
  MlxKVCache cache(p->weights->layers.size());
  const MlxArray signed_ids = mlx_sys::ops::astype(token_ids_array(window), mlx_sys::MlxDtype::Int32);
  try {
    (void)forward_all_positions_with_post_norm_ids(deraz, *p->weights, signed_ids, cache, 0, false);
    ADD_FAILURE() << "int32 ids were taken";
  } catch (const base::CheckFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Deraz Ariz token IDs must be u32");
  }
}

}  // namespace
}  // namespace zo::model::forward
