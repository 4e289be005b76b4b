/*
 * Covers the merge rules and KiB rounding of the telemetry record, and how a store gets its
 * budgets. The budget parser is tested on plain text first; the last test then goes through real
 * environment variables, which it sets and removes itself because they are shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "model/prefix_cache/prefix_cache_store.h"
#include "model/prefix_cache/prefix_cache_telemetry.h"

namespace zo::model {
namespace {

TEST(PrefixCacheTelemetry, MergeRules) {
  MlxPrefixCacheTelemetry a;
  a.bytes = 100, a.entries = 5, a.restore_source = 2, a.hits = 4294967290u, a.demoted_bytes = UINT64_MAX - 1;
  a.disk_reason_counts[0] = 1, a.disk_admission_reason_code = 3;
  MlxPrefixCacheTelemetry b;
  // 10 on top of 4294967290 and 5 on top of UINT64_MAX - 1 would both wrap, so hits and
  // demoted_bytes must end at their maximum.
  b.bytes = 50, b.entries = 3, b.restore_source = 0, b.hits = 10, b.demoted_bytes = 5;
  b.disk_reason_counts[0] = 2, b.disk_reason_counts[9] = 1, b.stores = 1, b.disk_fallback_recompute = 2;
  a.merge_from(b);
  EXPECT_EQ(a.bytes, 100u);         // maximum
  EXPECT_EQ(a.entries, 5u);         // maximum
  EXPECT_EQ(a.restore_source, 2u);  // a zero does not overwrite
  EXPECT_EQ(a.disk_admission_reason_code, 3u);
  EXPECT_EQ(a.hits, 4294967295u);  // saturating
  EXPECT_EQ(a.demoted_bytes, UINT64_MAX);
  EXPECT_EQ(a.disk_reason_counts[0], 3u);
  EXPECT_EQ(a.disk_reason_counts[9], 1u);
  EXPECT_EQ(a.stores, 1u);
  EXPECT_EQ(a.disk_fallback_recompute, 2u);

  MlxPrefixCacheTelemetry c;
  // Smaller than the 2 already held, so a result of 1 shows that the latest value wins, not the
  // largest.
  c.restore_source = 1;
  c.disk_admission_reason_code = 7;
  a.merge_from(c);
  EXPECT_EQ(a.restore_source, 1u);
  EXPECT_EQ(a.disk_admission_reason_code, 7u);
  EXPECT_TRUE(MlxPrefixCacheTelemetry{}.is_empty());
  EXPECT_FALSE(a.is_empty());
}

TEST(PrefixCacheTelemetry, KibRoundsUpAndClamps) {
  EXPECT_EQ(telemetry_kib(0), 0u);
  EXPECT_EQ(telemetry_kib(1), 1u);
  EXPECT_EQ(telemetry_kib(1024), 1u);
  EXPECT_EQ(telemetry_kib(1025), 2u);
  // Rounding up gives 2^54 KiB, far beyond 32 bits.
  EXPECT_EQ(telemetry_kib(UINT64_MAX), 4294967295u);
}

TEST(PrefixCacheStore, BudgetsFromText) {
  struct Case {
    std::optional<std::string> bytes, entries;
    DensePrefixCacheBudgets want;
  };
  // The two columns fall back separately: in the third row 1024 is taken while the padded 12 gives
  // the default 64.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, {536870912, 64}},
           {"0", "+12", {0, 12}},
           {"1024", " 12 ", {1024, 64}},  // not trimmed
           {"-5", "", {536870912, 64}},
           {"18446744073709551616", "1e3", {536870912, 64}},  // overflow, not decimal digits
       }) {
    EXPECT_EQ(prefix_cache_budgets_from_text(c.bytes, c.entries), c.want) << c.bytes.value_or("unset");
  }
}

TEST(PrefixCacheStore, FromEnvReadsBudgetsAfresh) {
  ::setenv("ZO_MLX_PREFIX_CACHE_MAX_BYTES", "4096", 1);
  ::setenv("ZO_MLX_PREFIX_CACHE_MAX_ENTRIES", "+3", 1);
  MlxPrefixCacheStore a = MlxPrefixCacheStore::from_env();
  EXPECT_EQ(a.dense_budgets(), (DensePrefixCacheBudgets{4096, 3}));
  ::unsetenv("ZO_MLX_PREFIX_CACHE_MAX_BYTES");
  ::unsetenv("ZO_MLX_PREFIX_CACHE_MAX_ENTRIES");
  MlxPrefixCacheStore b = MlxPrefixCacheStore::from_env();
  EXPECT_EQ(b.dense_budgets(), DensePrefixCacheBudgets{});
  // Holds as long as the process runs without a cache directory set, since from_env passes no
  // directory on in that case.
  EXPECT_EQ(b.disk, nullptr);
  EXPECT_EQ(b.writer, nullptr);
  // cache is guarded by mu, so both locks are held while the two caches are read.
  base::MutexLock lock_a(a.dense->mu);
  base::MutexLock lock_b(b.dense->mu);
  EXPECT_EQ(b.dense->cache.len(), 0u);
  // Both caches are built in one process, so constant or shared hash keys would fail here.
  EXPECT_NE(a.dense->cache.hash_keys(), b.dense->cache.hash_keys());
}

}  // namespace
}  // namespace zo::model
