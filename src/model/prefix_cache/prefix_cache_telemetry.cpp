/*
 * Merges prefix-cache records and converts byte counts for reporting, pinning results at the
 * type's maximum instead of wrapping. Sums and maxima come out the same in whatever order records
 * are merged, but the two latest-wins fields do not, so records have to be merged in the order
 * they were made.
 */
#include "model/prefix_cache/prefix_cache_telemetry.h"

#include <algorithm>
#include <limits>

namespace zo::model {
namespace {

// Unsigned addition wraps, and a wrapped sum is smaller than a. 4294967290 + 10 gives 4, which is
// below a, so the result is pinned at 4294967295.
void sum(std::uint32_t& a, std::uint32_t b) {
  std::uint32_t s = a + b;
  a = s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}
void sum(std::uint64_t& a, std::uint64_t b) {
  std::uint64_t s = a + b;
  a = s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}
// 0 counts as nothing recorded and keeps the earlier value.
void latest(std::uint32_t& a, std::uint32_t b) {
  if (b != 0) a = b;
}

}  // namespace

void MlxPrefixCacheTelemetry::merge_from(const MlxPrefixCacheTelemetry& o) {
  bytes = std::max(bytes, o.bytes);
  sum(demoted_bytes, o.demoted_bytes);
  sum(disk_insert_bytes, o.disk_insert_bytes);
  for (std::size_t i = 0; i < kDiskReasonCount; ++i) sum(disk_reason_counts[i], o.disk_reason_counts[i]);
  // Pairs a pointer to this record's counter with a copy of the other's value. The first pair
  // fixes the element type as 32-bit, which is why the 64-bit sums are done above. A new 32-bit
  // counter has to be listed here, or merging drops the other record's count without any error.
  for (auto [a, b] : {std::pair{&hits, o.hits},
                      {&misses, o.misses},
                      {&blocked, o.blocked},
                      {&blocked_policy_disabled, o.blocked_policy_disabled},
                      {&blocked_unsupported_layout, o.blocked_unsupported_layout},
                      {&blocked_trim_failure, o.blocked_trim_failure},
                      {&blocked_snapshot_incomplete, o.blocked_snapshot_incomplete},
                      {&blocked_media_identity, o.blocked_media_identity},
                      {&blocked_restore_error, o.blocked_restore_error},
                      {&blocked_entry_too_large, o.blocked_entry_too_large},
                      {&stores, o.stores},
                      {&evictions, o.evictions},
                      {&reused_tokens, o.reused_tokens},
                      {&warmup_tokens, o.warmup_tokens},
                      {&native_hits, o.native_hits},
                      {&native_stores, o.native_stores},
                      {&native_evictions, o.native_evictions},
                      {&demotions, o.demotions},
                      {&demotion_skips, o.demotion_skips},
                      {&disk_hits, o.disk_hits},
                      {&disk_misses, o.disk_misses},
                      {&disk_inserts, o.disk_inserts},
                      {&disk_evictions, o.disk_evictions},
                      {&disk_read_wall_us, o.disk_read_wall_us},
                      {&disk_checksum_wall_us, o.disk_checksum_wall_us},
                      {&disk_deserialize_wall_us, o.disk_deserialize_wall_us},
                      {&disk_restore_total_wall_us, o.disk_restore_total_wall_us},
                      {&disk_bytes_read_kib, o.disk_bytes_read_kib},
                      {&disk_admitted, o.disk_admitted},
                      {&disk_admission_rejected, o.disk_admission_rejected},
                      {&disk_store_enqueued, o.disk_store_enqueued},
                      {&disk_store_committed, o.disk_store_committed},
                      {&disk_store_commit_failed, o.disk_store_commit_failed},
                      {&disk_store_dropped, o.disk_store_dropped},
                      {&disk_fallback_recompute, o.disk_fallback_recompute}}) {
    sum(*a, b);
  }
  entries = std::max(entries, o.entries);
  latest(restore_source, o.restore_source);
  latest(disk_admission_reason_code, o.disk_admission_reason_code);
}

std::uint32_t telemetry_kib(std::uint64_t bytes) {
  // Rounds up through the remainder, as adding 1023 first could wrap near the top of the range.
  // 1025 gives 1 + 1 = 2.
  std::uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  // Clamped while still 64 bits wide; narrowing first would cut off the high bits.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kib, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace zo::model
