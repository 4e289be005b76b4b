/*
 * Connects the prefix restore and store paths to the disk prefix cache and records the outcomes in
 * the caller's telemetry record. Lookups turn a key and its tokens into canonical bytes first, and
 * a key that can't be built reads as an absent entry. When a writer exists it holds two pieces of
 * state used here: counters, drained into the record at a later restore or store, and a cost model
 * that restores feed and admission reads. Without a writer, entries are inserted inline and
 * cost-based admission has no model to go by.
 */
#include "model/execution/prefix_disk_io.h"

#include <cmath>

#include "base/log.h"
#include "base/mutex.h"
#include "base/saturating.h"
#include "model/prefix_cache/disk_prefix_cache.h"
#include "model/prefix_cache/disk_prefix_format.h"
#include "model/prefix_cache/disk_prefix_writer.h"

namespace zo::model {

namespace {

constexpr const char* kDiskIoTarget = "vi_vazare_rur::prefix_cache";
// The layout number of the runner's disk keys.
constexpr std::uint32_t kDiskKeyLayout = 4;

void disk_add1(std::uint32_t& counter) { counter = base::sat_add32(counter, 1); }

// Codes start at 1 because the count goes to slot `code - 1`: code 8 raises slot 7, and code 0
// would index out of bounds. The counts add up, while the reason code keeps just the latest
// decision.
void count_reason(MlxPrefixCacheTelemetry& t, std::uint32_t code, bool admitted) {
  disk_add1(admitted ? t.disk_admitted : t.disk_admission_rejected);
  t.disk_admission_reason_code = code;
  disk_add1(t.disk_reason_counts[code - 1]);
}

// The writer's counters since the last read, into the record.
void take_writer_counters(RunnerPrefixCaches& caches, MlxPrefixCacheTelemetry& t) {
  if (!caches.store.writer) return;
  // Commits finish after the offer that queued them, so a record can carry results of earlier
  // stores. Inline inserts count themselves in store_disk_snapshot.
  const DiskWriterCounters c = caches.store.writer->take_counters();
  t.disk_store_committed = base::sat_add32(t.disk_store_committed, c.committed);
  t.disk_inserts = base::sat_add32(t.disk_inserts, c.committed);
  if (c.committed > 0) t.disk_insert_bytes = base::sat_add(t.disk_insert_bytes, c.committed_bytes);
  t.disk_store_commit_failed = base::sat_add32(t.disk_store_commit_failed, c.failed);
  t.disk_evictions = base::sat_add32(t.disk_evictions, c.evictions);
}

// floor(bytes / rate), or nullopt when the rate is too small or the quotient reaches 2^64.
std::optional<std::uint64_t> micros_for(std::uint64_t bytes, double rate) {
  // Written as a negated comparison so that a NaN rate is refused along with zero and negative
  // ones.
  if (!(rate > 0x1p-52)) return std::nullopt;
  // For example, 1,000,000 bytes at 300 bytes per microsecond give 3333.
  const double q = std::floor(static_cast<double>(bytes) / rate);
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the range is tested
  // before the cast.
  if (!(q < 0x1p64)) return std::nullopt;
  return static_cast<std::uint64_t>(q);
}

}  // namespace

bool has_disk_cache(const RunnerPrefixCaches& caches) { return caches.store.disk != nullptr; }

std::optional<std::vector<std::uint8_t>> disk_prefix_key_bytes(const RunnerPrefixCaches& caches,
                                                               const MlxPrefixCacheKey& key,
                                                               std::span<const std::uint32_t> tokens) {
  if (!caches.artifact_fingerprint.has_value()) return std::nullopt;
  // The length is clamped because subspan must not reach past the end of `tokens`; key.token_count
  // itself goes into the key unclamped.
  auto bytes = canonical_key_bytes(key.model_id, *caches.artifact_fingerprint, key.route_policy, key.identity,
                                   kDiskKeyLayout, key.block_size, key.token_count,
                                   tokens.subspan(0, std::min<std::size_t>(key.token_count, tokens.size())));
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

bool disk_entry_exists(const RunnerPrefixCaches& caches, const MlxPrefixCacheKey& key,
                       std::span<const std::uint32_t> tokens) {
  if (!has_disk_cache(caches)) return false;
  const auto bytes = disk_prefix_key_bytes(caches, key, tokens);
  return bytes.has_value() && caches.store.disk->entry_exists(*bytes);
}

bool disk_entry_exists_for_key_bytes(const RunnerPrefixCaches& caches, const std::vector<std::uint8_t>& key_bytes) {
  return has_disk_cache(caches) && caches.store.disk->entry_exists(key_bytes);
}

std::optional<DiskRestoreHit> restore_from_disk(RunnerPrefixCaches& caches, const MlxPrefixCacheKey& key,
                                                std::span<const std::uint32_t> tokens, MlxPrefixCacheTelemetry& t) {
  // Without a fingerprint no key can be built, so the call ends at the key check below with reason
  // 10 counted but no disk miss. The writer's counters are still collected first.
  if (!caches.artifact_fingerprint.has_value()) count_reason(t, 10, false);
  take_writer_counters(caches, t);
  const auto key_bytes = disk_prefix_key_bytes(caches, key, tokens);
  if (!key_bytes.has_value()) return std::nullopt;
  // The disk pointer is used unchecked: callers test has_disk_cache first.
  auto got = caches.store.disk->get_restored_timed(*key_bytes);
  // A failed read counts as a miss plus a recompute fallback and sets restore source 4; a plain
  // miss raises just the miss counter.
  if (!got.ok()) {
    ZO_WARN(kDiskIoTarget, "disk prefix-cache get failed; treating as miss error=\"{}\"", got.error().to_string());
    disk_add1(t.disk_misses);
    disk_add1(t.disk_fallback_recompute);
    t.restore_source = 4;
    return std::nullopt;
  }
  std::optional<DiskRestoredEntry> hit = std::move(got).value();
  if (!hit.has_value()) {
    disk_add1(t.disk_misses);
    return std::nullopt;
  }
  // A hit means the entry was read back. The caller may still refuse the cache, and the record
  // then shows both a hit and a fallback.
  disk_add1(t.disk_hits);
  const PageReadTiming& timing = hit->timing;
  t.disk_read_wall_us = base::sat_add32(t.disk_read_wall_us, base::saturate_u32(timing.read_us));
  t.disk_checksum_wall_us = base::sat_add32(t.disk_checksum_wall_us, base::saturate_u32(timing.checksum_us));
  t.disk_restore_total_wall_us =
      base::sat_add32(t.disk_restore_total_wall_us,
                      base::sat_add(base::saturate_u32(timing.read_us), base::saturate_u32(timing.checksum_us)));
  if (timing.bytes_read > 0) {
    t.disk_bytes_read_kib = base::sat_add32(t.disk_bytes_read_kib, telemetry_kib(timing.bytes_read));
  }
  if (caches.store.writer) {
    auto cost = caches.store.writer->cost_model();
    base::MutexLock lock(cost->mu);
    // The model gets the unclamped times, read and checksum together, so its restore rate covers
    // both.
    cost->model.record_restore(timing.bytes_read, base::sat_add(timing.read_us, timing.checksum_us));
  }
  return DiskRestoreHit{std::move(hit->cache), hit->sampled_token};
}

// The first test that settles the matter gives the reason code. The Always policy skips the length
// and cost tests but not the size limits.
bool evaluate_disk_admission(const RunnerPrefixCaches& caches, std::uint64_t prefix_len, std::uint64_t payload_bytes,
                             std::uint64_t prefill_us, MlxPrefixCacheTelemetry& t) {
  if (!has_disk_cache(caches)) return false;
  const DiskPrefixCachePolicy& policy = caches.store.disk->policy();
  auto decide = [&](std::uint32_t code, bool admitted) {
    count_reason(t, code, admitted);
    return admitted;
  };
  if (policy.admission == DiskAdmission::Disabled) return decide(3, false);
  if (payload_bytes > policy.max_entry_bytes || payload_bytes > policy.max_bytes) return decide(6, false);
  if (policy.admission == DiskAdmission::Always) return decide(1, true);
  if (base::saturate_u32(prefix_len) < policy.min_prefix_tokens) return decide(5, false);
  std::optional<DiskCostModel> model;
  if (caches.store.writer) model = caches.store.writer->cost_model()->read();
  // Code 7 covers a missing writer, an uncalibrated model and a prefill time of zero.
  if (prefill_us == 0 || !model.has_value() || !model->calibrated) return decide(7, false);
  const std::optional<std::uint64_t> restore_us = micros_for(payload_bytes, model->restore_bytes_per_us);
  // A restore slower than the prefill, or one with no estimate, saves 0 rather than wrapping below
  // zero.
  const std::uint64_t saving = restore_us.has_value() && *restore_us <= prefill_us ? prefill_us - *restore_us : 0;
  // The saving must pay for the write plus the policy's margin. With a prefill of 10000 us, a
  // restore of 2000 and a write of 4000, the saving is 8000: a margin of 3000 requires 7000 and
  // admits (code 2), a margin of 5000 requires 9000 and rejects (code 8). An unknown write time
  // saturates the requirement.
  const std::uint64_t required =
      base::sat_add(micros_for(payload_bytes, model->write_bytes_per_us).value_or(UINT64_MAX), policy.min_savings_us);
  return saving >= required ? decide(2, true) : decide(8, false);
}

void store_disk_snapshot(RunnerPrefixCaches& caches, std::vector<std::uint8_t> key_bytes, SnapshotPayloadPtr payload,
                         std::optional<std::uint32_t> sampled_token, std::uint64_t prefill_us,
                         std::uint64_t serialize_us, MlxPrefixCacheTelemetry& t) {
  if (caches.store.writer) {
    take_writer_counters(caches, t);
    const auto offered = caches.store.writer->try_offer(
        DiskPrefixWriteJob{std::move(key_bytes), sampled_token, std::move(payload), prefill_us, serialize_us});
    // Accepted means queued, not written; the commit or failure arrives later through the writer's
    // counters. NoSender drops the entry without a warning.
    if (offered == DiskPrefixCacheWriter::Offer::Accepted) {
      disk_add1(t.disk_store_enqueued);
    } else if (offered == DiskPrefixCacheWriter::Offer::NoSender) {
      disk_add1(t.disk_store_dropped);
    } else {
      ZO_WARN(kDiskIoTarget, "disk prefix-cache write queue rejected a store; entry skipped error=\"{}\"",
              offered == DiskPrefixCacheWriter::Offer::Full ? "queue full" : "writer gone");
      disk_add1(t.disk_store_dropped);
    }
    return;
  }
  // The disk cache writes from one contiguous buffer.
  const std::vector<std::uint8_t> bytes = payload->to_vector();
  // On success the result is the number of evictions this insert caused.
  auto r = caches.store.disk->insert_parts(key_bytes, bytes, sampled_token, prefill_us, serialize_us);
  if (r.ok()) {
    disk_add1(t.disk_store_committed);
    t.disk_insert_bytes = base::sat_add(t.disk_insert_bytes, payload->size());
    disk_add1(t.disk_inserts);
    t.disk_evictions = base::sat_add32(t.disk_evictions, r.value());
  } else {
    disk_add1(t.disk_store_commit_failed);
    ZO_WARN(kDiskIoTarget, "disk prefix-cache insert failed; L1 store still active error=\"{}\"",
            r.error().to_string());
  }
}

}  // namespace zo::model
