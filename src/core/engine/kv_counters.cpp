/*
 * Folds a later counter record into an earlier one by taking it whole, then restoring whichever
 * cumulative totals were larger before.
 */
#include "core/engine/kv_counters.h"

#include <algorithm>

namespace zo::core {

void KvCounters::merge_later(const KvCounters& later) {
  // Copied first because the next assignment overwrites the totals compared below.
  const KvCounters earlier = *this;
  *this = later;
  allocated_blocks_total = std::max(earlier.allocated_blocks_total, later.allocated_blocks_total);
  released_blocks_total = std::max(earlier.released_blocks_total, later.released_blocks_total);
  cache_evictions_total = std::max(earlier.cache_evictions_total, later.cache_evictions_total);
}

}  // namespace zo::core
