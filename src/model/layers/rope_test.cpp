/*
 * Checks the rotary embedding routes against a plain host loop, against each other and against the
 * library's own rotation. Random projections go through the regular, direct, flat and reused-table
 * routes, and the results are read back as floats and compared within a tolerance, or exactly
 * where rows at mixed positions must equal one-row calls. The reused-table route is chosen by a
 * scoped flag, so where that guard is created decides which calls it affects. The table tests
 * watch a per-thread build counter; the last two pin YaRN frequencies and the families that may
 * take the direct route.
 */
#include "model/layers/rope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/fast.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// NeoX rotation of [B, H, S, D] on the host: pair (i, i + dims/2) rotated by (offset + s) * inv_i.
std::vector<float> host_rope(const std::vector<float>& x, int b, int h, int s, int d, int dims, float base,
                             int offset) {
  // The copy carries elements dims to d - 1 through unchanged, because the loops write only the
  // first dims of each row.
  std::vector<float> y = x;
  const int half = dims / 2;
  for (int bh = 0; bh < b * h; ++bh)
    for (int t = 0; t < s; ++t) {
      // Batch and head fold into one index, since the angle depends on the time step alone.
      const float* row = &x[(size_t(bh) * s + t) * d];
      float* out = &y[(size_t(bh) * s + t) * d];
      for (int i = 0; i < half; ++i) {
        // With dims 8 and base 10000 the four values are 1, 0.1, 0.01 and 0.001, so at offset 17
        // and t = 2 pair 1 turns by 1.9 radians.
        const float inv = 1.0f / std::pow(base, float(2 * i) / float(dims));
        const float a = float(offset + t) * inv;
        // Both halves read from the input row, so writing out[i] first does not disturb the second
        // line.
        out[i] = row[i] * std::cos(a) - row[i + half] * std::sin(a);
        out[i + half] = row[i + half] * std::cos(a) + row[i] * std::sin(a);
      }
    }
  return y;
}

// The base is passed as nullopt while the host loop uses 10000, so this also pins 10000 as the
// default base.
TEST(RopeTest, RoutesAgreeWithHostRotation) {
  // [B, S, H*D] projections; dims < D leaves the tail unrotated.
  struct Case {
    int b, s, h, d, dims, offset;
  };
  const Case cases[] = {{1, 5, 2, 8, 8, 0}, {1, 3, 2, 8, 4, 17}, {3, 1, 2, 8, 8, 17}, {2, 4, 1, 16, 16, 3}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    MlxArray proj = random_array({c.b, c.s, c.h * c.d}, MlxDtype::Float32, rng);
    // Splitting the heads and swapping axes 1 and 2 gives the order that host_rope indexes and the
    // routes return.
    MlxArray bhsd = ops::transpose(ops::reshape(proj, {c.b, c.s, c.h, c.d}), {0, 2, 1, 3});
    std::vector<float> want = host_rope(host(bhsd), c.b, c.h, c.s, c.d, c.dims, 10000.0f, c.offset);
    for (bool direct : {false, true}) {
      MlxArray got = qk_norm_rope_bhsd_from_proj_with_route(proj, nullptr, c.h, c.d, c.s, c.dims, std::nullopt,
                                                            c.offset, 1e-6f, nullptr, direct);
      std::vector<float> g = host(got);
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], want[i], 1e-4) << i;
    }
    {
      // The inner block ends the guard's life here, before the next case makes its calls.
      ScopedLayerFlag reuse(LayerFlag::kReuseRope, true);
      MlxArray got = qk_norm_rope_bhsd_from_proj_with_route(proj, nullptr, c.h, c.d, c.s, c.dims, std::nullopt,
                                                            c.offset, 1e-6f, nullptr, false);
      std::vector<float> g = host(got);
      for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], want[i], 1e-4) << i;
    }
  }
}

// No host reference is used here: the regular route is the yardstick, and the tolerance depends on
// the element type.
TEST(RopeTest, NormedRoutesAgreeAcrossTypes) {
  std::mt19937 rng(12);
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16, MlxDtype::Float16}) {
    MlxArray proj = random_array({1, 6, 4 * 16}, t, rng);
    MlxArray w = random_array({16}, t, rng, 0.5f, 1.5f);
    MlxArray regular =
        qk_norm_rope_bhsd_from_proj_with_route(proj, &w, 4, 16, 6, 16, 500000.0f, 9, 1e-6f, nullptr, false);
    MlxArray direct =
        qk_norm_rope_bhsd_from_proj_with_route(proj, &w, 4, 16, 6, 16, 500000.0f, 9, 1e-6f, nullptr, true);
    MlxArray flat = qk_norm_rope_bhsd_from_proj_flat(proj, &w, 4, 16, 6, 16, 500000.0f, 9, 1e-6f, nullptr);
    // Created after the three calls above, so only `table` is computed under the flag.
    ScopedLayerFlag reuse(LayerFlag::kReuseRope, true);
    MlxArray table =
        qk_norm_rope_bhsd_from_proj_with_route(proj, &w, 4, 16, 6, 16, 500000.0f, 9, 1e-6f, nullptr, false);
    // Close values say nothing about the element type, so a promotion would have to be caught
    // here.
    EXPECT_EQ(table.dtype(), t);
    for (const MlxArray* other : {&direct, &flat, &table}) {
      EXPECT_LT(max_abs_diff(regular, *other), tolerance(t, 8));
    }
  }
}

// Decode rows at their own positions in one call: each row bit for bit the one-row route at
// its position (regular and direct), for every float type, with and without a norm weight, a
// partial rotation and a frequency table.
TEST(RopeTest, RowsAtTheirOwnPositionsEqualEachRowAlone) {
  struct Case {
    MlxDtype dtype;
    bool norm;
    int32_t dims;
    bool freqs;
  };
  const Case cases[] = {{MlxDtype::Bfloat16, true, 16, false},
                        {MlxDtype::Float32, true, 8, false},
                        {MlxDtype::Float16, false, 16, false},
                        {MlxDtype::Bfloat16, true, 16, true}};
  const int32_t rows = 5, heads = 3, d = 16;
  // Unsorted, with a zero, a large value and a repeated 17, so a row that picked up a neighbour's
  // position would show.
  const std::vector<int32_t> positions = {1, 4095, 0, 17, 17};
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.dtype) << " norm " << c.norm << " dims " << c.dims << " freqs "
                                      << c.freqs);
    const MlxArray proj = random_array({rows, 1, heads * d}, c.dtype, rng, -3.0f, 3.0f);
    const MlxArray w = random_array({d}, c.dtype, rng, 0.5f, 1.5f);
    // One divisor per rotated pair, hence dims / 2 entries. It is drawn in every case but passed
    // on only when `freqs` is set.
    const MlxArray table = random_array({c.dims / 2}, MlxDtype::Float32, rng, 1.0f, 9000.0f);
    const MlxArray* norm = c.norm ? &w : nullptr;
    const MlxArray* freqs = c.freqs ? &table : nullptr;
    // Float32 holds integers of this size exactly, so the later cast to Int32 loses nothing.
    const MlxArray at =
        ops::reshape(MlxArray::from_f32_slice(std::vector<float>(positions.begin(), positions.end())), {rows});
    const MlxArray got = qk_norm_rope_rows_bhsd(proj, norm, heads, d, c.dims, 1000000.0f,
                                                ops::astype(at, MlxDtype::Int32), 1e-6f, freqs);
    ASSERT_EQ(got.shape(), (std::vector<int32_t>{rows, heads, 1, d}));
    EXPECT_EQ(got.dtype(), c.dtype);
    const std::vector<float> all = host(got);
    for (bool direct : {false, true}) {
      for (int32_t r = 0; r < rows; ++r) {
        // The slice keeps the batch axis at length 1, giving the one-row route a [1, 1, 48]
        // projection.
        const MlxArray row = ops::slice(proj, {r, 0, 0}, {r + 1, 1, heads * d}, {1, 1, 1});
        const std::vector<float> want = host(qk_norm_rope_bhsd_from_proj_with_route(
            row, norm, heads, d, 1, c.dims, 1000000.0f, positions[size_t(r)], 1e-6f, freqs, direct));
        // Batch is the outermost axis, so each row is a run of heads * d = 48 floats; row 2 is
        // elements 96 to 143.
        const std::vector<float> mine(all.begin() + r * heads * d, all.begin() + (r + 1) * heads * d);
        EXPECT_EQ(mine, want) << "row " << r << " direct " << direct;
      }
    }
  }
}

TEST(RopeTest, TableIsReusedUntilTheKeyChanges) {
  std::mt19937 rng(13);
  MlxArray x = random_array({1, 2, 4, 8}, MlxDtype::Float32, rng);
  // Earlier tests may have built tables on this thread, so only the difference from this reading
  // counts.
  const uint64_t before = rope_tables_built_on_thread();
  (void)host(apply_reused_neox_rope(x, 8, 10000.0f, 5, nullptr));
  (void)host(apply_reused_neox_rope(x, 8, 10000.0f, 5, nullptr));
  EXPECT_EQ(rope_tables_built_on_thread(), before + 1);
  (void)host(apply_reused_neox_rope(x, 8, 20000.0f, 5, nullptr));  // another base
  EXPECT_EQ(rope_tables_built_on_thread(), before + 2);
  // These equal 10000^(2i/8) for i = 0 to 3, written out as divisors of the position.
  MlxArray freqs = from_values({1.0f, 10.0f, 100.0f, 1000.0f}, {4});
  MlxArray a = apply_reused_neox_rope(x, 8, std::nullopt, 5, &freqs);
  EXPECT_EQ(rope_tables_built_on_thread(), before + 3);
  // Frequency divisors through the library's rotation give the same angles.
  EXPECT_LT(max_abs_diff(a, mlx_sys::fast::rope(x, 8, false, std::nullopt, 1.0f, 5, &freqs)), 1e-4);
}

// The repeated call proves the table was live before the clear; without it the later count could
// not be credited to clearing.
TEST(RopeTest, ClearedTableIsBuiltAgain) {
  std::mt19937 rng(17);
  MlxArray x = random_array({1, 2, 4, 8}, MlxDtype::Float32, rng);
  const uint64_t before = rope_tables_built_on_thread();
  (void)host(apply_reused_neox_rope(x, 8, 10000.0f, 3, nullptr));
  (void)host(apply_reused_neox_rope(x, 8, 10000.0f, 3, nullptr));
  EXPECT_EQ(rope_tables_built_on_thread(), before + 1);
  clear_reused_rope_table();
  const MlxArray again = apply_reused_neox_rope(x, 8, 10000.0f, 3, nullptr);
  EXPECT_EQ(rope_tables_built_on_thread(), before + 2);
  // The counter shows that a table was rebuilt, not that it is right, so the values are checked
  // too.
  EXPECT_LT(max_abs_diff(again, mlx_sys::fast::rope(x, 8, false, 10000.0f, 1.0f, 3, nullptr)), 1e-4);
}

// With factor 1 the correction must vanish, leaving the divisors 1, 10, 100 and 1000 and a scale
// of 1. With factor 4 the scale is 1 + 0.1 * ln 4, about 1.139.
TEST(RopeTest, YarnIdentityFactor) {
  YarnFreqs y = build_yarn_rope_freqs(8, 4096.0f, 10000.0f, 1.0f, 32.0f, 1.0f);
  EXPECT_EQ(y.mscale, 1.0f);
  std::vector<float> f = host(y.freqs);
  ASSERT_EQ(f.size(), 4u);
  // The tolerance is relative because the values span three orders of magnitude.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(f[i], std::pow(10000.0f, 2.0f * i / 8.0f), f[i] * 1e-5f);
  YarnFreqs scaled = build_yarn_rope_freqs(8, 4096.0f, 10000.0f, 4.0f, 32.0f, 1.0f);
  EXPECT_NEAR(scaled.mscale, 1.0f + 0.1f * std::log(4.0f), 1e-6);
}

// A false second argument turns the route down even for a family that qualifies, and a true one is
// not enough by itself.
TEST(RopeTest, DirectRouteFamilies) {
  EXPECT_TRUE(direct_qk_norm_rope_route_enabled_for_family(core::family_traits("qwen3"), true));
  EXPECT_FALSE(direct_qk_norm_rope_route_enabled_for_family(core::family_traits("qwen3"), false));
  EXPECT_FALSE(direct_qk_norm_rope_route_enabled_for_family(core::family_traits("gemma4"),
                                                            true));  // its switch is off by default
  EXPECT_FALSE(direct_qk_norm_rope_route_enabled_for_family(core::family_traits("llama"), true));
}

}  // namespace
}  // namespace zo::model::layers
