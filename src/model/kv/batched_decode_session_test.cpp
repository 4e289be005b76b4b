#include "model/kv/batched_decode_session.h"

#include <gtest/gtest.h>

#include <random>

#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using kv_test::failure_of;
using kv_test::host_tokens;
using kv_test::random_tokens;
using kv_test::Tokens;

constexpr int32_t kHeads = 2;
constexpr int32_t kDim = 4;

// A one-layer cache of `n` random tokens; `keys` receives them.
MlxKVCache dense_cache(uint64_t n, std::mt19937& rng, Tokens* keys) {
  Tokens values;
  MlxKVCache cache(1);
  cache.append_with_retained_window(0, random_tokens(kHeads, kDim, n, rng, keys),
                                    random_tokens(kHeads, kDim, n, rng, &values), false, 0);
  cache.advance(n);
  return cache;
}

TEST(BatchedDecodeSessionTest, SeedAndRemoveRows) {
  std::mt19937 rng(41);
  BatchedDecodeSession session(1, 3);
  EXPECT_EQ(session.active(), 0u);
  EXPECT_FALSE(session.kv().layers()[0].has_value());
  ASSERT_TRUE(session.step({}).ok());
  EXPECT_TRUE(session.step({}).value().empty());

  Tokens k300, k100, k5;
  session.add_with_seed_len(7, dense_cache(300, rng, &k300), 11);
  EXPECT_EQ(session.kv().layers()[0]->capacity, 512u);
  session.add_with_seed_len(8, dense_cache(100, rng, &k100), 12);
  EXPECT_EQ(session.kv().layers()[0]->capacity, 512u);
  session.add_with_seed_len(9, dense_cache(5, rng, &k5), 13);
  EXPECT_EQ(session.kv().row_lens(), (std::vector<uint64_t>{300, 100, 5}));
  EXPECT_EQ(host_tokens(session.kv().row_view(0, 1)->k), k100);

  MlxKVCache extra = dense_cache(3, rng, &k5);
  EXPECT_NE(failure_of([&] { session.add_with_seed_len(10, extra, 0); }).find("BatchedKvCache at capacity 3"),
            std::string::npos);
  EXPECT_NE(failure_of([&] { session.add_with_seed_len(8, extra, 0); }).find("request 8 already in session"),
            std::string::npos);
  // A model without a batched forward cannot step its rows.
  EXPECT_EQ(session.step({}).error(), "batched decode step is not supported yet");

  // Removing row 0 of three moves row 2 into it.
  session.remove(7);
  EXPECT_EQ(session.active(), 2u);
  EXPECT_EQ(session.row_ids(), (std::vector<uint64_t>{9, 8}));
  EXPECT_EQ(session.tokens(), (std::vector<int32_t>{13, 12}));
  EXPECT_EQ(session.kv().row_lens(), (std::vector<uint64_t>{5, 100, 0}));
  Tokens want5 = host_tokens(session.kv().row_view(0, 0)->k);
  EXPECT_EQ(want5.size(), 5u);
  EXPECT_EQ(host_tokens(session.kv().row_view(0, 1)->k), k100);
  // Removing the last row only clears its length; an unknown id changes nothing.
  session.remove(8);
  session.remove(99);
  EXPECT_EQ(session.row_ids(), (std::vector<uint64_t>{9}));
  EXPECT_EQ(session.kv().row_lens(), (std::vector<uint64_t>{5, 0, 0}));
  EXPECT_FALSE(session.kv().row_view(0, 1).has_value());
  EXPECT_EQ(host_tokens(session.kv().row_view(0, 0)->k), want5);
}

TEST(BatchedDecodeSessionTest, SeedingTestsTheCacheTopology) {
  std::mt19937 rng(42);
  Tokens s;
  EXPECT_TRUE(BatchedDecodeSession::can_seed(1, dense_cache(4, rng, &s)));
  // A ring view shorter than seq_len cannot seed.
  MlxKVCache ring(1);
  ring.set_rotating(true, 2);
  ring.append_with_retained_window(0, random_tokens(kHeads, kDim, 8, rng, &s), random_tokens(kHeads, kDim, 8, rng, &s),
                                   true, 4);
  ring.advance(8);
  ring.append_with_retained_window(0, random_tokens(kHeads, kDim, 1, rng, &s), random_tokens(kHeads, kDim, 1, rng, &s),
                                   true, 4);
  ring.advance(1);
  EXPECT_FALSE(BatchedDecodeSession::can_seed(1, ring));
  BatchedDecodeSession session(1, 2);
  EXPECT_NE(failure_of([&] {
              session.add_with_seed_len(1, ring, 0);
            }).find("batched decode: compacted or unsupported cache topology cannot seed a cohort"),
            std::string::npos);
  // A multimodal position delta cannot seed either.
  MlxKVCache mrope = dense_cache(4, rng, &s);
  mrope.set_mrope_position_delta(3);
  EXPECT_FALSE(BatchedDecodeSession::can_seed(1, mrope));
}

TEST(BatchedDecodeSessionTest, LinearStatesStackAndSwapRemove) {
  auto linear_cache = [](float x) {
    MlxKVCache cache(1);
    cache.set_linear_state(0, ops::add(ops::zeros({1, 3}, MlxDtype::Float32), MlxArray::from_f32(x)),
                           ops::add(ops::zeros({1, 2}, MlxDtype::Float32), MlxArray::from_f32(-x)));
    return cache;
  };
  BatchedDecodeSession session(1, 3);
  for (int i = 1; i <= 3; ++i) session.add_with_seed_len(i, linear_cache(static_cast<float>(i)), 0);
  ASSERT_TRUE(session.linear_state().has_value());
  EXPECT_EQ(session.linear_state()->rows, 3u);
  session.remove(1);
  const MlxArray conv = ops::contiguous(*session.linear_state()->layers[0].conv);
  mlx_sys::eval({&conv});
  EXPECT_EQ(conv.shape(), (std::vector<int32_t>{2, 3}));
  EXPECT_FLOAT_EQ(conv.data_f32()[0], 3.0f);
  EXPECT_FLOAT_EQ(conv.data_f32()[3], 2.0f);
  EXPECT_EQ(session.linear_state()->rows, 2u);
}

TEST(BatchedDecodeSessionTest, SwapRemoveRowTable) {
  MlxArray x = ops::reshape(ops::arange(0, 4, 1, MlxDtype::Float32), {4, 1});
  const struct {
    size_t i;
    std::vector<float> want;
  } cases[] = {{3, {0, 1, 2}}, {0, {3, 1, 2}}, {1, {0, 3, 2}}, {2, {0, 1, 3}}};
  for (const auto& c : cases) {
    MlxArray got = ops::contiguous(swap_remove_row(x, c.i, 3));
    mlx_sys::eval({&got});
    EXPECT_EQ(std::vector<float>(got.data_f32().begin(), got.data_f32().end()), c.want) << c.i;
  }
}

TEST(BatchedDecodeSessionTest, ValidationAndAllocation) {
  MlxArray k = ops::zeros({2, 1, 1, 4}, MlxDtype::Float32);
  MlxArray k3 = ops::zeros({2, 1, 4}, MlxDtype::Float32);
  MlxArray half = ops::zeros({2, 1, 1, 4}, MlxDtype::Float16);
  const struct {
    MlxArray k, v;
    size_t batch;
    std::string message;
  } cases[] = {
      {k, k3, 2, "batched KV write requires matching K/V shapes"},
      {k3, k3, 2, "batched KV write expects [batch, heads, tokens, dim]"},
      {k, k, 3, "batched KV write batch dim mismatch"},
      {ops::zeros({2, 0, 1, 4}, MlxDtype::Float32), ops::zeros({2, 0, 1, 4}, MlxDtype::Float32), 2,
       "batched KV write requires positive heads, tokens, dim"},
      {k, half, 2, "batched KV write requires matching dtypes"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(failure_of([&] { BatchedKvCache::validate_kv(c.k, c.v, c.batch); }).find(c.message), std::string::npos)
        << c.message;
  }
  BatchedKvCache store(2, 2);
  store.ensure_layer(0, 1, 4, MlxDtype::Float32, 1);
  EXPECT_EQ(store.layers()[0]->capacity, 256u);
  EXPECT_EQ(store.layers()[0]->k.shape(), (std::vector<int32_t>{2, 1, 256, 4}));
  store.ensure_layer(0, 1, 4, MlxDtype::Float32, 257);
  EXPECT_EQ(store.layers()[0]->capacity, 512u);
  EXPECT_NE(failure_of([&] { store.ensure_layer(0, 2, 4, MlxDtype::Float32, 1); }).find("n_kv_heads changed for layer"),
            std::string::npos);
  EXPECT_NE(failure_of([&] { store.ensure_layer(0, 1, 4, MlxDtype::Float16, 1); }).find("dtype changed for layer"),
            std::string::npos);
  EXPECT_NE(failure_of([&] { store.ensure_layer(2, 1, 4, MlxDtype::Float32, 1); }).find("layer 2 out of bounds"),
            std::string::npos);
}

TEST(BatchedDecodeSessionTest, RejectionReasons) {
  BatchedDecodeCapabilities dense;
  dense.has_full_attention = true;
  EXPECT_TRUE(dense.rejection_reasons(false).empty());

  BatchedDecodeCapabilities c;
  c.is_diffusion = true;
  c.has_moe = true;
  c.has_full_attention = true;
  c.certification_state = 1;
  EXPECT_EQ(c.rejection_reasons(false), (std::vector<std::string>{"diffusion", "certification_missing", "moe"}));
  EXPECT_EQ(c.rejection_reasons(true), (std::vector<std::string>{"diffusion", "moe"}));

  BatchedDecodeCapabilities all;
  all.has_moe = true;
  all.uses_mla = true;
  all.uses_layer_gating = true;
  all.has_kv_shared_layers = true;
  all.all_attention_projections = false;
  all.certification_state = 13;
  EXPECT_EQ(all.rejection_reasons(false),
            (std::vector<std::string>{"certification_coverage_incomplete", "moe", "mla", "layer_gating",
                                      "kv_shared_layers", "no_attention", "missing_attention_projection"}));
  EXPECT_EQ(certification_reason(7), "certification_artifact_mismatch");
  EXPECT_EQ(certification_reason(200), "certification_invalid");
}

}  // namespace
}  // namespace zo::model
