// Affine-quantised KV layers: storage layout, accuracy against the input, conversions, table
// rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

using kv_test::failure_of;
using kv_test::host_tokens;
using kv_test::random_tokens;
using kv_test::Tokens;

constexpr int32_t kQuantHeads = 2;
constexpr int32_t kQuantDim = 64;

// Error bound of affine quantisation of values in [-1, 1]: one quantisation step (the
// runtime may shift the grid so that zero is exact, which can cost up to a full step).
float quant_tolerance(uint32_t bits) { return 2.0f / static_cast<float>((1u << bits) - 1) + 1e-3f; }

void expect_close(const Tokens& got, const Tokens& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t t = 0; t < got.size(); ++t)
    for (size_t i = 0; i < got[t].size(); ++i)
      ASSERT_NEAR(got[t][i], want[t][i], tol) << "token " << t << " element " << i;
}

std::vector<std::optional<KvQuantSpec>> table_of(std::initializer_list<std::optional<KvQuantSpec>> specs) {
  return std::vector<std::optional<KvQuantSpec>>(specs);
}

// Prefill and decode into a quantised layer for each supported bit width; views and logical
// reads match the inputs within the quantisation step.
TEST(KvQuantTest, AppendsMatchInputsWithinQuantisationError) {
  for (uint32_t bits : {4u, 6u, 8u}) {
    SCOPED_TRACE(bits);
    std::mt19937 rng(bits);
    MlxKVCache cache(2);
    cache.set_kv_quant_table(table_of({std::nullopt, KvQuantSpec{bits, 32}}));
    Tokens all, nk, nv;
    KvPair view = cache.append_with_retained_window(1, random_tokens(kQuantHeads, kQuantDim, 300, rng, &nk),
                                                    random_tokens(kQuantHeads, kQuantDim, 300, rng, &nv), false, 0);
    all = nk;
    cache.advance(300);
    const QuantizedLayer* q = cache.quantized_layer(1);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->kv.capacity, 300u);
    expect_close(host_tokens(view.k), all, quant_tolerance(bits));
    for (int i = 0; i < 3; ++i) {
      view = cache.append_with_retained_window(1, random_tokens(kQuantHeads, kQuantDim, 1, rng, &nk),
                                               random_tokens(kQuantHeads, kQuantDim, 1, rng, &nv), true, 8);
      cache.advance(1);
      all.push_back(nk[0]);
    }
    EXPECT_EQ(cache.quantized_layer(1)->kv.capacity, 512u);
    EXPECT_EQ(cache.growth_count(), 2u);
    // The windowed view holds the last 8 tokens.
    expect_close(host_tokens(view.k), Tokens(all.end() - 8, all.end()), quant_tolerance(bits));
    expect_close(host_tokens(cache.logical_layer_kv(1)->k), all, quant_tolerance(bits));
    EXPECT_EQ(cache.contiguous_layer(1), nullptr);
  }
}

TEST(KvQuantTest, StorageLayout) {
  std::mt19937 rng(1);
  Tokens s;
  MlxKVCache cache(1);
  cache.set_kv_quant_table(table_of({KvQuantSpec{4, 64}}));
  cache.append_with_retained_window(0, random_tokens(kQuantHeads, 128, 5, rng, &s),
                                    random_tokens(kQuantHeads, 128, 5, rng, &s), false, 0);
  const QuantizedLayer& q = *cache.quantized_layer(0);
  EXPECT_EQ(q.kv.k_quant.packed.shape(), (std::vector<int32_t>{1, kQuantHeads, 5, 16}));
  EXPECT_EQ(q.kv.k_quant.packed.dtype(), MlxDtype::Uint32);
  EXPECT_EQ(q.kv.v_quant.scales.shape(), (std::vector<int32_t>{1, kQuantHeads, 5, 2}));
  EXPECT_EQ(q.kv.v_quant.biases.dtype(), MlxDtype::Float32);
  EXPECT_EQ(cache.collect_eval_refs().size(), 6u);
  // Per head and token: 16 words + 2 scales + 2 biases of 4 bytes, for K and V.
  EXPECT_EQ(q.bytes_per_token(), 2u * kQuantHeads * (64 + 16));
  EXPECT_EQ(cache.kv_bytes(), 5u * 2 * kQuantHeads * (64 + 16));
  const MlxArray empty = q.dequantize_k(3, 3);
  EXPECT_EQ(empty.shape(), (std::vector<int32_t>{1, kQuantHeads, 0, 128}));
  EXPECT_EQ(empty.dtype(), MlxDtype::Float32);
}

// A spec installed after the layer was stored dense converts it on its next append, keeping
// its tokens; withdrawing the table demotes it back to dense.
TEST(KvQuantTest, ConversionsBetweenDenseAndQuantised) {
  std::mt19937 rng(2);
  Tokens all, nk, nv;
  MlxKVCache cache(1);
  cache.append_with_retained_window(0, random_tokens(kQuantHeads, kQuantDim, 10, rng, &nk),
                                    random_tokens(kQuantHeads, kQuantDim, 10, rng, &nv), false, 0);
  cache.advance(10);
  all = nk;
  cache.set_kv_quant_table(table_of({KvQuantSpec{8, 64}}));
  ASSERT_NE(cache.contiguous_layer(0), nullptr);  // converts on the next append, not before
  cache.append_with_retained_window(0, random_tokens(kQuantHeads, kQuantDim, 1, rng, &nk),
                                    random_tokens(kQuantHeads, kQuantDim, 1, rng, &nv), false, 0);
  cache.advance(1);
  all.push_back(nk[0]);
  ASSERT_NE(cache.quantized_layer(0), nullptr);
  EXPECT_EQ(cache.quantized_layer(0)->kv.capacity, 256u);
  EXPECT_EQ(cache.growth_count(), 2u);
  expect_close(host_tokens(cache.peek_layer_kv(0)->k), all, quant_tolerance(8));

  // A clone keeps its own quantised rows.
  MlxKVCache copy = cache.clone();
  cache.set_kv_quant_table(table_of({std::nullopt}));
  EXPECT_FALSE(cache.kv_quant_table().has_value());
  cache.append_with_retained_window(0, random_tokens(kQuantHeads, kQuantDim, 1, rng, &nk),
                                    random_tokens(kQuantHeads, kQuantDim, 1, rng, &nv), false, 0);
  cache.advance(1);
  const ContiguousLayer* dense = cache.contiguous_layer(0);
  ASSERT_NE(dense, nullptr);
  EXPECT_EQ(dense->capacity, 256u);
  Tokens got = host_tokens(cache.logical_layer_kv(0)->k);
  expect_close(Tokens(got.begin(), got.end() - 1), all, quant_tolerance(8));
  EXPECT_EQ(got.back(), nk[0]);  // stored exactly after the demotion
  ASSERT_NE(copy.quantized_layer(0), nullptr);
  expect_close(host_tokens(copy.logical_layer_kv(0)->k), all, quant_tolerance(8));
}

TEST(KvQuantTest, RingEngagementDemotesTheLayer) {
  std::mt19937 rng(3);
  Tokens all, nk, nv;
  MlxKVCache cache(1);
  cache.set_kv_quant_table(table_of({KvQuantSpec{8, 32}}));
  cache.set_rotating(true, 4);
  cache.append_with_retained_window(0, random_tokens(kQuantHeads, kQuantDim, 6, rng, &nk),
                                    random_tokens(kQuantHeads, kQuantDim, 6, rng, &nv), true, 4);
  cache.advance(6);
  all = nk;
  ASSERT_NE(cache.quantized_layer(0), nullptr);
  KvPair view = cache.append_with_retained_window(0, random_tokens(kQuantHeads, kQuantDim, 1, rng, &nk),
                                                  random_tokens(kQuantHeads, kQuantDim, 1, rng, &nv), true, 4);
  all.push_back(nk[0]);
  const ContiguousLayer* ring = cache.contiguous_layer(0);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->rotating_window, std::optional<uint64_t>(4));
  const Tokens got = host_tokens(view.k);
  ASSERT_EQ(got.size(), 8u);
  for (uint64_t p = 3; p < 6; ++p) expect_close({got[p]}, {all[p]}, quant_tolerance(8));
  EXPECT_EQ(got[6], all[6]);
  // A later table cannot put the ring layer back into quantised storage.
  cache.set_kv_quant_table(table_of({KvQuantSpec{8, 32}}));
  EXPECT_FALSE(cache.kv_quant_table().has_value());
}

TEST(KvQuantTest, TableRules) {
  std::mt19937 rng(4);
  Tokens s;
  MlxKVCache cache(3);
  // A wrong length changes nothing.
  cache.set_kv_quant_table(table_of({KvQuantSpec{4, 64}}));
  EXPECT_FALSE(cache.kv_quant_table().has_value());
  // Unsupported specs fall back to full precision while others stay.
  cache.set_kv_quant_table(table_of({KvQuantSpec{5, 64}, KvQuantSpec{4, 16}, KvQuantSpec{6, 128}}));
  ASSERT_TRUE(cache.kv_quant_table().has_value());
  EXPECT_EQ(*cache.kv_quant_table(), table_of({std::nullopt, std::nullopt, KvQuantSpec{6, 128}}));
  // A group size that does not divide head_dim stores the layer dense and clears its entry.
  cache.append_with_retained_window(2, random_tokens(kQuantHeads, 96, 2, rng, &s),
                                    random_tokens(kQuantHeads, 96, 2, rng, &s), false, 0);
  EXPECT_NE(cache.contiguous_layer(2), nullptr);
  EXPECT_EQ((*cache.kv_quant_table())[2], std::nullopt);
  // With a block pool bound as well, that layer is still stored dense rather than paged.
  MlxKVCache pooled = MlxKVCache::new_with_fa_block_pool(1, {16, 64, false});
  pooled.set_kv_quant_table(table_of({KvQuantSpec{4, 64}}));
  pooled.append_with_retained_window(0, random_tokens(kQuantHeads, 96, 2, rng, &s),
                                     random_tokens(kQuantHeads, 96, 2, rng, &s), false, 0);
  EXPECT_NE(pooled.contiguous_layer(0), nullptr);
  EXPECT_EQ(pooled.paged_layer(0), nullptr);

  // ZO_KV_QUANT=0 (exactly) removes the table; other spellings do not.
  for (const char* value : {"00", "false", "0"}) {
    ::setenv("ZO_KV_QUANT", value, 1);
    cache.set_kv_quant_table(table_of({KvQuantSpec{4, 64}, std::nullopt, std::nullopt}));
    EXPECT_EQ(cache.kv_quant_table().has_value(), std::string(value) != "0") << value;
  }
  ::unsetenv("ZO_KV_QUANT");
}

TEST(KvQuantTest, SpecCannotChangeForAStoredLayer) {
  std::mt19937 rng(5);
  Tokens s;
  MlxKVCache cache(1);
  cache.set_kv_quant_table(table_of({KvQuantSpec{4, 64}}));
  cache.append_with_retained_window(0, random_tokens(kQuantHeads, kQuantDim, 3, rng, &s),
                                    random_tokens(kQuantHeads, kQuantDim, 3, rng, &s), false, 0);
  cache.advance(3);
  cache.set_kv_quant_table(table_of({KvQuantSpec{8, 64}}));
  MlxArray k = random_tokens(kQuantHeads, kQuantDim, 1, rng, &s);
  EXPECT_NE(failure_of([&] {
              cache.append_with_retained_window(0, k, k, false, 0);
            }).find("KV quant spec cannot change mid-request for an existing layer"),
            std::string::npos);
  QuantizedLayerKV layer = cache.quantized_layer(0)->kv;
  MlxArray big = random_tokens(kQuantHeads, kQuantDim, 2, rng, &s);
  EXPECT_NE(failure_of([&] { layer.write_tokens(2, big, big); }).find("quantized KV write past capacity"),
            std::string::npos);
}

}  // namespace
}  // namespace zo::model
