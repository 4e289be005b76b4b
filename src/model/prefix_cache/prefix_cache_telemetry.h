// MlxPrefixCacheTelemetry: the per-request, per-step record of every prefix-cache operation
// (restores, stores, native snapshots, demotions, the disk cache and its writer). The restore
// and store paths fill one record each; the step merges them with merge_from and reports the
// result under route keys "zo_mlx_prefix_cache_<field>".
//
// Merge rules: `bytes` and `entries` keep the maximum (they describe the cache after the last
// access); `restore_source` and `disk_admission_reason_code` take the other record's value when
// it is not 0 (the latest decision wins); every other field is a saturating sum.
#pragma once

#include <array>
#include <cstdint>

namespace zo::model {

// Disk admission reason codes 1..10 are counted at index code - 1.
inline constexpr std::size_t kDiskReasonCount = 10;

struct MlxPrefixCacheTelemetry {
  std::uint64_t bytes = 0;                                           // maximum
  std::uint64_t demoted_bytes = 0;                                   // sum
  std::uint64_t disk_insert_bytes = 0;                               // sum
  std::array<std::uint32_t, kDiskReasonCount> disk_reason_counts{};  // element-wise sum

  std::uint32_t hits = 0;
  std::uint32_t misses = 0;
  std::uint32_t blocked = 0;
  std::uint32_t blocked_policy_disabled = 0;
  std::uint32_t blocked_unsupported_layout = 0;
  std::uint32_t blocked_trim_failure = 0;
  std::uint32_t blocked_snapshot_incomplete = 0;
  std::uint32_t blocked_media_identity = 0;
  std::uint32_t blocked_restore_error = 0;
  std::uint32_t blocked_entry_too_large = 0;
  std::uint32_t stores = 0;
  std::uint32_t evictions = 0;
  std::uint32_t reused_tokens = 0;
  std::uint32_t warmup_tokens = 0;
  std::uint32_t entries = 0;  // maximum

  std::uint32_t native_hits = 0;
  std::uint32_t native_stores = 0;
  std::uint32_t native_evictions = 0;
  std::uint32_t demotions = 0;
  std::uint32_t demotion_skips = 0;
  std::uint32_t disk_hits = 0;
  std::uint32_t disk_misses = 0;
  std::uint32_t disk_inserts = 0;
  std::uint32_t disk_evictions = 0;
  std::uint32_t restore_source = 0;  // latest non-zero

  std::uint32_t disk_read_wall_us = 0;
  std::uint32_t disk_checksum_wall_us = 0;
  std::uint32_t disk_deserialize_wall_us = 0;
  std::uint32_t disk_restore_total_wall_us = 0;
  std::uint32_t disk_bytes_read_kib = 0;
  std::uint32_t disk_admitted = 0;
  std::uint32_t disk_admission_rejected = 0;
  std::uint32_t disk_admission_reason_code = 0;  // latest non-zero

  std::uint32_t disk_store_enqueued = 0;
  std::uint32_t disk_store_committed = 0;
  std::uint32_t disk_store_commit_failed = 0;
  std::uint32_t disk_store_dropped = 0;
  std::uint32_t disk_fallback_recompute = 0;

  bool operator==(const MlxPrefixCacheTelemetry&) const = default;

  // Adds `other` into this record by the rules above.
  void merge_from(const MlxPrefixCacheTelemetry& other);
  // True when every field is zero (such a record is not reported).
  bool is_empty() const { return *this == MlxPrefixCacheTelemetry{}; }
};

// Bytes as reported: KiB rounded up, clamped to 4294967295.
std::uint32_t telemetry_kib(std::uint64_t bytes);

}  // namespace zo::model
