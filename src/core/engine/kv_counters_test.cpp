/*
 * Checks that merging two counter records treats cumulative totals and current sizes differently,
 * by comparing the whole record.
 */
#include "core/engine/kv_counters.h"

#include <gtest/gtest.h>

namespace zo::core {
namespace {

TEST(KvCounters, MergingALaterPartKeepsTheLargerTotalsAndTheLaterSizes) {
  KvCounters first;
  first.allocated_blocks_total = 10;
  first.released_blocks_total = 4;
  first.cache_evictions_total = 2;
  first.free_blocks = 100;
  first.cached_blocks = 3;
  KvCounters later;
  later.allocated_blocks_total = 12;
  later.released_blocks_total = 1;  // a part that counted from a fresh manager
  later.cache_evictions_total = 2;
  later.free_blocks = 90;
  later.cached_child_edges = 5;
  KvCounters merged = first;
  merged.merge_later(later);
  KvCounters want = later;
  // Only the released total was larger in the first part, 4 against 1. Everything else equals the
  // later record, so cached_blocks drops from 3 to 0.
  want.released_blocks_total = 4;
  EXPECT_EQ(merged, want);
}

}  // namespace
}  // namespace zo::core
