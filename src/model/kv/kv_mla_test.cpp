// The latent cache of multi-head latent attention layers.
#include <gtest/gtest.h>

#include <functional>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/kv/kv_cache.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

// Checks how `append_mla` allocates and grows a layer's latent and `k_pe` rows, and that bad
// appends throw with exact messages. The helper fills its rows with consecutive numbers, so a
// value read back tells which row it came from: row r starts at `first + r * width`.
MlxArray mla_rows_of(int32_t tokens, int32_t width, float first) {
  return ops::reshape(ops::arange(first, first + tokens * width, 1, MlxDtype::Float32), {1, 1, tokens, width});
}

TEST(KvCacheMla, FirstChunkIsTakenWholeAndGrowthGoesBy256) {
  MlxKVCache cache(2);
  auto [latent, k_pe] = cache.append_mla(1, mla_rows_of(300, 8, 0), mla_rows_of(300, 4, 0));
  EXPECT_EQ(latent.shape(), (std::vector<int32_t>{1, 1, 300, 8}));
  ASSERT_TRUE(cache.mla_layer(1));
  EXPECT_EQ(cache.mla_layer(1)->token_slots, 300u);  // the exact-size first append
  EXPECT_FALSE(cache.mla_layer(0));
  // Commits the 300 rows, so that the next append lands at position 300 rather than over the first
  // chunk.
  cache.advance(300);
  auto [l2, k2] = cache.append_mla(1, mla_rows_of(1, 8, 5000), mla_rows_of(1, 4, 7000));
  // Row 301 does not fit in 300 slots, and the next multiple of 256 is 512.
  EXPECT_EQ(cache.mla_layer(1)->token_slots, 512u);
  EXPECT_EQ(l2.shape(), (std::vector<int32_t>{1, 1, 301, 8}));
  // Takes rows 299 and 300 into a compact array, so `v[0]` starts the last old row (299 * 8 =
  // 2392) and `v[8]` the new one.
  MlxArray last = ops::contiguous(ops::slice(l2, {0, 0, 299, 0}, {1, 1, 301, 8}, {1, 1, 1, 1}));
  mlx_sys::eval({&last});
  std::span<const float> v = last.data_f32();
  EXPECT_EQ(v[0], 299.0f * 8);  // the old rows moved with the growth
  EXPECT_EQ(v[8], 5000.0f);     // the new row at position 300
  // The first allocation counts as a growth too.
  EXPECT_EQ(cache.growth_count(), 2u);
}

TEST(KvCacheMla, BadAppendsStopWithTheirTexts) {
  struct Case {
    const char* want;
    std::function<void(MlxKVCache&)> run;
  };
  const Case cases[] = {
      {"GLM MLA cache layer 3 out of bounds for 2 layers",
       [](MlxKVCache& c) { c.append_mla(3, mla_rows_of(1, 8, 0), mla_rows_of(1, 4, 0)); }},
      {"GLM MLA cache supports batch=1 only",
       [](MlxKVCache& c) {
         // Built with zeros because the row helper always makes a batch of 1.
         c.append_mla(0, ops::zeros({2, 1, 1, 8}, MlxDtype::Float32), ops::zeros({2, 1, 1, 4}, MlxDtype::Float32));
       }},
      {"GLM MLA cache append requires matching latent/k_pe token counts",
       [](MlxKVCache& c) { c.append_mla(0, mla_rows_of(2, 8, 0), mla_rows_of(1, 4, 0)); }},
      {"GLM MLA cache append cannot change kv_lora_rank for an existing layer",
       [](MlxKVCache& c) {
         // This valid append fixes the layer's latent width at 8; only the later one of width 16
         // may throw.
         c.append_mla(0, mla_rows_of(1, 8, 0), mla_rows_of(1, 4, 0));
         c.advance(1);
         c.append_mla(0, mla_rows_of(1, 16, 0), mla_rows_of(1, 4, 0));
       }},
  };
  for (const Case& cs : cases) {
    // A fresh cache per case keeps the rows of one from affecting the next.
    MlxKVCache cache(2);
    try {
      cs.run(cache);
      ADD_FAILURE() << cs.want;
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), cs.want);
    }
  }
}

}  // namespace
}  // namespace zo::model
