/*
 * Checks when the compile cache builds a closure, when it reuses one and when it declines, by
 * applying small graph bodies and comparing counters before and after. The counters are shared by
 * the tests of the process, so each check on compiles works on a difference from a baseline, and
 * fresh salts keep one test from hitting another's entries. The bodies double their input, which
 * lets the tests check the result of a cached closure as well as its bookkeeping.
 */
#include "model/layers/compile_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mlx_sys/error.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;

// A body that doubles its input and counts how often it is traced or run.
GraphBody doubling(std::atomic<int>* runs) {
  return [runs](const mlx_sys::MlxVectorArray& in) {
    runs->fetch_add(1);
    MlxArray x = in.get(0);
    return std::vector<MlxArray>{ops::add(x, x)};
  };
}

// Hands out a different salt on each call: fetch_add returns the value before the increment, so
// two callers can't receive the same one even from different threads.
uint64_t unique_salt() {
  static std::atomic<uint64_t> next{0x5A170000};
  return next.fetch_add(1);
}

TEST(CompileCacheTest, RefreshThresholdParsing) {
  // An empty string, zero, a negative number, surrounding blanks, an exponent and a number too
  // large for the integer all fall back to the default of 10000, as does an absent value.
  for (const char* bad : {"", "0", "-5", " 7", "7 ", "1e3", "99999999999999999999999"}) {
    EXPECT_EQ(parse_refresh_threshold(std::string_view(bad)), 10000u) << bad;
  }
  EXPECT_EQ(parse_refresh_threshold(std::nullopt), 10000u);
  // A leading plus sign and leading zeros are accepted, so the parser is not limited to canonical
  // decimal text.
  EXPECT_EQ(parse_refresh_threshold("+7"), 7u);
  EXPECT_EQ(parse_refresh_threshold("007"), 7u);
}

TEST(CompileCacheTest, DecodeEntryIsReusedAcrossShapesOnItsThread) {
  std::atomic<int> runs{0};
  const uint64_t salt = unique_salt();
  const uint64_t compiles0 = compile_cache_stats(CompileCache::kDenseFfnDecode).compiles;
  std::mt19937 rng(41);
  // The row count changes from 1 to 3 and back, yet the check below allows a single compile for
  // the three calls: the decode entry is keyed without the shape.
  for (int rows : {1, 3, 1}) {
    MlxArray x = random_array({rows, 4}, MlxDtype::Float32, rng);
    auto out = apply_layer_dense_ffn_decode(salt, 2, {&x}, doubling(&runs));
    ASSERT_TRUE(out.has_value());
    EXPECT_LT(max_abs_diff((*out)[0], ops::add(x, x)), 1e-7f);
  }
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnDecode).compiles, compiles0 + 1);
  // Another thread compiles its own closure for the same salt and layer.
  std::thread other([&] {
    MlxArray x = from_values({1, 2}, {1, 2});
    auto out = apply_layer_dense_ffn_decode(salt, 2, {&x}, doubling(&runs));
    EXPECT_TRUE(out.has_value());
  });
  // The join must come before the count is read. The total seen from this thread includes the
  // other thread's compile, hence two more than the baseline.
  other.join();
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnDecode).compiles, compiles0 + 2);
}

TEST(CompileCacheTest, PrefillEntriesArePerRowCountAboveTheMinimum) {
  std::atomic<int> runs{0};
  const uint64_t salt = unique_salt();
  const CompileCacheStats s0 = compile_cache_stats(CompileCache::kDenseFfnPrefill);
  MlxArray small = from_values(std::vector<float>(127 * 2, 1.0f), {127, 2});
  // With 127 rows against a minimum of 128 the call declines, and the next check shows that it
  // leaves no entry behind.
  EXPECT_FALSE(apply_layer_dense_ffn_prefill_min(salt, 0, 127, 128, {&small}, doubling(&runs)).has_value());
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnPrefill).entries, s0.entries);
  // The calls with 128 and 129 rows compile one closure each, and the second call with 128 reuses
  // the first, so three calls add two compiles.
  for (int rows : {128, 129, 128}) {
    MlxArray x = from_values(std::vector<float>(rows * 2, 1.0f), {rows, 2});
    ASSERT_TRUE(apply_layer_dense_ffn_prefill_min(salt, 0, rows, 128, {&x}, doubling(&runs)).has_value());
  }
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnPrefill).compiles, s0.compiles + 2);
}

TEST(CompileCacheTest, RefreshRebuildsAfterThresholdUses) {
  // The threshold stays in force until it is set again, so the test replaces it at its end; a
  // leftover value of 1 would change what later tests see.
  set_compile_cache_refresh_threshold_for_testing(3);
  std::atomic<int> runs{0};
  const uint64_t salt = unique_salt();
  const uint64_t c0 = compile_cache_stats(CompileCache::kDenseFfnDecode).compiles;
  MlxArray x = from_values({1, 2}, {1, 2});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(apply_layer_dense_ffn_decode(salt, 0, {&x}, doubling(&runs)).has_value());
  // The build-time apply and two hits use the first closure; the fourth call builds anew.
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnDecode).compiles, c0 + 2);
  set_compile_cache_refresh_threshold_for_testing(1);
  // The entry count is read after the first half, because the entry built there for the other salt
  // is still part of it.
  const uint64_t e1 = compile_cache_stats(CompileCache::kDenseFfnDecode).entries;
  const uint64_t salt1 = unique_salt();
  // At a threshold of 1 the apply made while building already uses the closure up, so neither call
  // leaves an entry.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(apply_layer_dense_ffn_decode(salt1, 0, {&x}, doubling(&runs)).has_value());
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnDecode).entries, e1);  // never kept
  set_compile_cache_refresh_threshold_for_testing(0);
}

TEST(CompileCacheTest, FailedFirstApplyIsRemembered) {
  const uint64_t salt = unique_salt();
  std::atomic<int> calls{0};
  // The return type is spelled out because the body has no return statement; without it the lambda
  // would deduce void.
  GraphBody failing = [&calls](const mlx_sys::MlxVectorArray&) -> std::vector<MlxArray> {
    calls.fetch_add(1);
    mlx_sys::fatal("broken body");
  };
  MlxArray x = from_values({1, 2}, {1, 2});
  EXPECT_FALSE(apply_layer_dense_ffn_decode(salt, 9, {&x}, failing).has_value());
  // The test records how often the first attempt ran the body instead of assuming once, and then
  // checks that the number stands still.
  const int after_first = calls.load();
  EXPECT_FALSE(apply_layer_dense_ffn_decode(salt, 9, {&x}, failing).has_value());
  EXPECT_EQ(calls.load(), after_first);  // no second build, no apply
  // Clearing forgets the failure: the next call builds again.
  clear_compile_caches();
  EXPECT_FALSE(apply_layer_dense_ffn_decode(salt, 9, {&x}, failing).has_value());
  EXPECT_GT(calls.load(), after_first);
}

// The third argument is true and the call still declines, so the switch being off is enough by
// itself.
TEST(CompileCacheTest, MoeCachesFollowTheirSwitchAndRowCondition) {
  std::atomic<int> runs{0};
  MlxArray x = from_values({1, 2}, {1, 2});
  // ZO_MLX_MOE_LAYER_COMPILE is off by default.
  EXPECT_FALSE(apply_layer_moe_decode(unique_salt(), 0, true, {&x}, doubling(&runs)).has_value());
}

bool always_on() { return true; }

// Kinds defined outside the shared blocks (as a family's folder does) keep caches of their own:
// a key compiles once per kind, the counts of one kind never move another's, and clearing the
// caches forgets the entries of every kind created so far.
TEST(CompileCacheTest, EachKindKeepsItsOwnCache) {
  // Static storage lets the two kinds outlive the test body, as the caches made for them can.
  static const CompileCacheKind kOne{.label = "test_one", .enabled = always_on, .shapeless = true};
  static const CompileCacheKind kRows{
      .label = "test_rows", .enabled = always_on, .refreshing = true, .row_keyed = true, .reserve_on_miss = true};
  std::atomic<int> runs{0};
  const uint64_t salt = unique_salt();
  const uint64_t dense0 = compile_cache_stats(CompileCache::kDenseFfnDecode).compiles;
  MlxArray x = from_values({1, 2}, {1, 2});
  // The three cases share one salt and layer 3. They differ in the kind or in the leading row
  // count, and each must still compile once.
  const struct {
    const CompileCacheKind* kind;
    std::optional<int64_t> leading;
  } cases[] = {{&kOne, std::nullopt}, {&kRows, 1}, {&kRows, 2}};
  for (const auto& c : cases) {
    // The baseline is taken anew for each case: by the third, the counts of kRows already include
    // the closure built for one row.
    const CompileCacheStats before = compile_cache_stats(*c.kind);
    for (int call = 0; call < 2; ++call) {
      auto out = apply_compiled(*c.kind, salt, 3, c.leading, {&x}, doubling(&runs));
      ASSERT_TRUE(out.has_value()) << c.kind->label;
      EXPECT_LT(max_abs_diff((*out)[0], ops::add(x, x)), 1e-7f) << c.kind->label;
    }
    EXPECT_EQ(compile_cache_stats(*c.kind).compiles, before.compiles + 1) << c.kind->label;
    EXPECT_EQ(compile_cache_stats(*c.kind).entries, before.entries + 1) << c.kind->label;
  }
  EXPECT_EQ(compile_cache_stats(CompileCache::kDenseFfnDecode).compiles, dense0);
  clear_compile_caches();
  EXPECT_EQ(compile_cache_stats(kOne).entries, 0u);
  EXPECT_EQ(compile_cache_stats(kRows).entries, 0u);
  // A cleared kind stays usable, and the same key simply builds its entry again.
  ASSERT_TRUE(apply_compiled(kOne, salt, 3, std::nullopt, {&x}, doubling(&runs)).has_value());
  EXPECT_EQ(compile_cache_stats(kOne).entries, 1u);
}

}  // namespace
}  // namespace zo::model::layers
