// The prefix restore and store paths' use of the disk prefix cache: whether an entry exists,
// reading one back, admission of a new entry and handing it to the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/kv/kv_cache.h"
#include "model/prefix_cache/prefix_cache_telemetry.h"
#include "model/prefix_cache/runner_prefix_caches.h"
#include "model/prefix_cache/snapshot_payload.h"

namespace zo::model {

bool has_disk_cache(const RunnerPrefixCaches& caches);

// The canonical disk key bytes of `key` over `tokens` (its first key.token_count tokens): the
// key's model id, the runner's artifact fingerprint, the key's route policy and identity, the
// layout number 4, block size and token count, and the tokens; none without an artifact
// fingerprint.
std::optional<std::vector<std::uint8_t>> disk_prefix_key_bytes(const RunnerPrefixCaches& caches,
                                                               const MlxPrefixCacheKey& key,
                                                               std::span<const std::uint32_t> tokens);

// True when the disk cache has an entry file for the key.
bool disk_entry_exists(const RunnerPrefixCaches& caches, const MlxPrefixCacheKey& key,
                       std::span<const std::uint32_t> tokens);
// The same for key bytes.
bool disk_entry_exists_for_key_bytes(const RunnerPrefixCaches& caches, const std::vector<std::uint8_t>& key_bytes);

struct DiskRestoreHit {
  MlxKVCache cache;
  std::optional<std::uint32_t> sampled_token;
};

// Reads the entry of `key` back, counting the attempt in `t` (hits, misses, timings, the
// writer's counters, reason codes). None on a miss or a failure.
std::optional<DiskRestoreHit> restore_from_disk(RunnerPrefixCaches& caches, const MlxPrefixCacheKey& key,
                                                std::span<const std::uint32_t> tokens, MlxPrefixCacheTelemetry& t);

// The admission decision for a payload of `payload_bytes` at `prefix_len` tokens that took
// `prefill_us` to compute; counts the reason in `t`. False without a disk cache.
bool evaluate_disk_admission(const RunnerPrefixCaches& caches, std::uint64_t prefix_len, std::uint64_t payload_bytes,
                             std::uint64_t prefill_us, MlxPrefixCacheTelemetry& t);

// Offers the entry to the writer thread (or writes it inline without one).
// The writer thread gathers the payload's chunks into one buffer; without one, that copy is made
// here.
void store_disk_snapshot(RunnerPrefixCaches& caches, std::vector<std::uint8_t> key_bytes, SnapshotPayloadPtr payload,
                         std::optional<std::uint32_t> sampled_token, std::uint64_t prefill_us,
                         std::uint64_t serialize_us, MlxPrefixCacheTelemetry& t);

}  // namespace zo::model
