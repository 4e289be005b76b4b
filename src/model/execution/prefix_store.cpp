#include "model/execution/prefix_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "base/mutex.h"
#include "base/saturating.h"
#include "model/execution/prefix_disk_io.h"
#include "model/prefix_cache/prefix_cache_key.h"
#include "model/prefix_cache/prefix_demotion.h"
#include "model/qwen4_exp/draft_cursor.h"

namespace zo::model {

namespace {

void store_add1(std::uint32_t& counter) { counter = base::sat_add32(counter, 1); }

void store_dense_totals(SharedDensePrefixCache& dense, MlxPrefixCacheTelemetry& t) ZO_REQUIRES(dense.mu) {
  t.entries = dense.cache.entries_u32();
  t.bytes = dense.cache.bytes();
}

std::uint64_t store_micros_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

// The "ZOMC" payload of the request's Deraz Ariz draft cursor while it sits one position behind
// the trunk at the cache's end with nothing paused; null otherwise.
SharedBytes flash_next_cursor_payload(const ExecutionModel& model, const RequestState& state) {
  const FlashNextMtpRequestState& fn = state.flash_next;
  const auto& trunk = state.cache.qwen4_exp_state();
  if (model.flash_next_head == nullptr || fn.cursor == nullptr || trunk == nullptr ||
      trunk->position != state.cache.seq_len() || !fn.cursor->aligned_with(trunk->position) ||
      (fn.pause_buffer.has_value() && !fn.pause_buffer->empty())) {
    return nullptr;
  }
  return std::make_shared<const std::vector<std::uint8_t>>(fn.cursor->prefix_payload());
}

}  // namespace

MlxPrefixCacheTelemetry store_linear_boundary_snapshot(RunnerPrefixCaches& caches, const PrefixStoreRequest& req,
                                                       std::span<const std::uint32_t> prompt, std::uint64_t boundary,
                                                       const MlxKVCache& checkpoint) {
  MlxPrefixCacheTelemetry t;
  const std::span<const std::uint32_t> tokens = prompt.first(static_cast<std::size_t>(boundary));
  MlxPrefixCacheKey key = prefix_cache_key_with_media(req.model_id, caches.route_policy, caches.layer_layout,
                                                      req.block_size, tokens, 0, *req.media_identity);
  key.token_count = base::saturate_u32(boundary);
  key.token_hash = block_aligned_prefix_hashes(tokens, boundary, req.block_size).back();
  std::optional<std::vector<std::uint8_t>> disk_key = disk_key_bytes_for(caches, key, tokens);
  SharedDensePrefixCache& dense = *caches.store.dense;
  bool superseded = false;
  {
    base::MutexLock lock(dense.mu);
    superseded = dense.cache.contains_superseding_snapshot(key, tokens, false, false);
    if (superseded) store_dense_totals(dense, t);
  }
  if (superseded) {
    if (!disk_key.has_value() || disk_entry_exists_or_pending(caches, *disk_key)) return t;
  } else {
    const std::uint64_t estimate = base::sat_add(checkpoint.kv_bytes(), base::sat_mul(boundary, 4));
    if (dense.disabled() || dense.budgets.max_bytes < estimate) {
      store_add1(t.blocked);
      store_add1(t.blocked_entry_too_large);
      pfx_dbg("store-skip", fmt::format("entry_too_large lower_bound={}", estimate));
      return t;
    }
  }
  if (has_unserializable_layers(checkpoint)) {
    pfx_dbg("store-skip", "unserializable_layers");
    return t;
  }
  const auto serialize_start = std::chrono::steady_clock::now();
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(checkpoint.serialize_to_bytes());
  const std::uint64_t serialize_us = std::min<std::uint64_t>(store_micros_since(serialize_start), UINT32_MAX);
  bool admitted = false;
  if (has_disk_cache(caches)) {
    if (!caches.artifact_fingerprint.has_value()) {
      t.disk_admission_reason_code = 10;
      store_add1(t.disk_admission_rejected);
      store_add1(t.disk_reason_counts[9]);
    } else {
      admitted = evaluate_disk_admission(caches, boundary, payload->size(), req.prefill_us, t);
    }
  }
  DenseInsertResult inserted;
  {
    base::MutexLock lock(dense.mu);
    inserted = dense.cache.insert(
        key, MlxPrefixSnapshot::make(std::vector<std::uint32_t>(tokens.begin(), tokens.end()), std::nullopt, payload));
    store_dense_totals(dense, t);
  }
  pfx_dbg("store-insert",
          fmt::format("prefix={} payload_bytes={} serialize_us={}", boundary, payload->size(), serialize_us));
  if (inserted.retained) {
    store_add1(t.stores);
    if (admitted && disk_key.has_value()) {
      store_disk_snapshot(caches, std::move(*disk_key), payload, std::nullopt, req.prefill_us, serialize_us, t);
    }
  }
  return t;
}

MlxPrefixCacheTelemetry store_prompt_prefix_snapshots(const ExecutionModel& model, RequestState& state,
                                                      const PrefixStoreRequest& req) {
  MlxPrefixCacheTelemetry t;
  RunnerPrefixCaches* caches = model.prefix_caches.get();
  if (caches == nullptr) return t;
  const std::vector<std::uint32_t>& prompt = state.prompt_prefix_tokens;
  const std::uint64_t block = req.block_size;
  // 1-5. What keeps this request's prefix out of the caches altogether.
  if (block == 0 || prompt.empty()) {
    pfx_dbg("store-skip", "empty_prompt_or_block");
    return t;
  }
  if (!req.media_identity.has_value()) {
    t.blocked = 1;
    t.blocked_media_identity = 1;
    pfx_dbg("store-skip", "media_identity");
    return t;
  }
  if (!caches->dense_enabled()) {
    store_add1(t.blocked);
    store_add1(t.blocked_policy_disabled);
    pfx_dbg("store-skip", "policy_disabled");
    return t;
  }
  const bool native_eligible = caches->native_eligible && caches->pool.has_value();
  if (!native_eligible && !req.completes_prompt) {
    pfx_dbg("store-skip", "portable_store_not_allowed_partial");
    return t;
  }
  if (state.cache.has_rotated_sliding_layers()) {
    store_add1(t.blocked);
    store_add1(t.blocked_unsupported_layout);
    pfx_dbg("store-skip", "rotated_sliding_layers");
    return t;
  }
  // 6-7. Cached and full-block lengths.
  const std::uint64_t cached = std::min<std::uint64_t>(state.cache.seq_len(), prompt.size());
  const std::uint64_t full = cached / block * block;
  if (cached < block) return t;
  if (caches->linear_attention && cached % block != 0) {
    // Recurrent state cannot be trimmed back to a block boundary: only a checkpoint the
    // prefill took exactly there can be stored.
    if (req.boundary_checkpoint != nullptr && req.boundary_checkpoint->seq_len() == full) {
      t.merge_from(store_linear_boundary_snapshot(*caches, req, prompt, full, *req.boundary_checkpoint));
      return t;
    }
    store_add1(t.blocked);
    store_add1(t.blocked_trim_failure);
    pfx_dbg("store-skip", "trim_failure_unaligned");
    return t;
  }
  // 8-11. Start length, hashes, retention floor.
  const bool every_block = !native_eligible && !caches->any_sliding_window && !caches->mla && !caches->linear_attention;
  const std::uint64_t start = every_block ? block : full;
  pfx_dbg("store-attempt", fmt::format("prompt={} full_block={} start={}", prompt.size(), full, start));
  MlxPrefixCacheKey key = prefix_cache_key_with_media(req.model_id, caches->route_policy, caches->layer_layout,
                                                      req.block_size, prompt, 0, *req.media_identity);
  const std::vector<std::uint64_t> hashes = block_aligned_prefix_hashes(prompt, full, req.block_size);
  SharedDensePrefixCache& dense = *caches->store.dense;
  std::uint64_t floor = start;
  if (start < full) {
    const std::uint64_t per_token = state.cache.kv_bytes() / std::max<std::uint64_t>(state.cache.seq_len(), 1);
    floor = portable_prefix_retention_floor(dense.budgets.max_bytes, dense.budgets.max_entries, block, start, full,
                                            std::max<std::uint64_t>(per_token, 1));
  }
  const bool dense_wanted = req.completes_prompt || !native_eligible;

  // Candidates, shortest first.
  for (std::uint64_t len = start; len <= full; len += block) {
    const std::span<const std::uint32_t> tokens(prompt.data(), static_cast<std::size_t>(len));
    key.token_count = base::saturate_u32(len);
    key.token_hash = hashes[len / block - 1];
    const std::optional<std::uint32_t> sampled = len == cached ? req.first_token : std::nullopt;
    const SharedBytes cursor = len == state.cache.seq_len() ? flash_next_cursor_payload(model, state) : nullptr;
    bool superseded = false;
    {
      base::MutexLock lock(dense.mu);
      superseded = dense.cache.contains_superseding_snapshot(key, tokens, sampled.has_value(), cursor != nullptr);
      if (superseded) store_dense_totals(dense, t);
    }
    bool native_wanted = false;
    if (native_eligible) {
      base::MutexLock lock(caches->native_mu);
      native_wanted = !caches->native.contains(key, tokens);
    }
    std::optional<std::vector<std::uint8_t>> disk_key;
    if (len == full) disk_key = disk_key_bytes_for(*caches, key, tokens);
    const bool disk_wanted = disk_key.has_value() && !disk_entry_exists_or_pending(*caches, *disk_key);
    if (!disk_wanted && len < floor && !native_wanted) {
      pfx_dbg("store-loop-skip", fmt::format("below_retention_floor prefix={} floor={}", len, floor));
      continue;
    }
    if ((!native_wanted && !dense_wanted) || (!disk_wanted && !native_wanted && superseded)) continue;

    MlxKVCache clone = state.cache.clone();
    if (!clone.trim_to(len)) {
      store_add1(t.blocked);
      store_add1(t.blocked_trim_failure);
      continue;
    }
    // Native snapshot: the trimmed clone itself, sharing the prefix's pool blocks.
    if (native_eligible && native_wanted && clone.fa_pool().has_value() && clone.fa_pool()->same_pool(*caches->pool) &&
        clone.is_native_fa_shareable()) {
      NativeSnapshotPtr snap = MlxNativePrefixSnapshot::make(
          clone.clone(), std::vector<std::uint32_t>(tokens.begin(), tokens.end()), sampled);
      NativeInsertOutcome out;
      bool too_large = false;
      {
        base::MutexLock lock(caches->native_mu);
        too_large = snap->charged_bytes > caches->native.max_bytes();
        out = caches->native.insert(key, std::move(snap));
      }
      if (too_large) {
        store_add1(t.blocked);
        store_add1(t.blocked_entry_too_large);
      }
      if (out.retained) store_add1(t.native_stores);
      t.native_evictions = base::sat_add32(t.native_evictions, out.evicted);
      if (req.completes_prompt) {
        for (auto& [k, s] : out.displaced) demote_native_prefix_snapshot(dense, *k, std::move(s), t);
      }
      native_wanted = false;
    }
    if (!native_wanted && !dense_wanted) {
      pfx_dbg("store-loop-skip", fmt::format("native_ready prefix={}", len));
      continue;
    }
    // Dense snapshot.
    if (superseded && !disk_wanted) {
      pfx_dbg("store-loop-skip", fmt::format("l1_superseding prefix={}", len));
      continue;
    }
    if (!superseded) {
      const std::uint64_t estimate =
          base::sat_add(base::sat_add(clone.kv_bytes(), base::sat_mul(len, 4)), cursor ? cursor->size() : 0);
      if (dense.disabled() || dense.budgets.max_bytes < estimate) {
        store_add1(t.blocked);
        store_add1(t.blocked_entry_too_large);
        pfx_dbg("store-loop-skip", fmt::format("entry_too_large prefix={} lower_bound={}", len, estimate));
        continue;
      }
    }
    if (has_unserializable_layers(clone)) {
      pfx_dbg("store-skip", "unserializable_layers");
      continue;
    }
    const auto serialize_start = std::chrono::steady_clock::now();
    auto payload = std::make_shared<const std::vector<std::uint8_t>>(clone.serialize_to_bytes());
    const std::uint64_t serialize_us = std::min<std::uint64_t>(store_micros_since(serialize_start), UINT32_MAX);
    bool admitted = false;
    // An entry already on disk holds these very bytes (its name is the digest of the key):
    // it is not written again.
    if (len == full && has_disk_cache(*caches) && (disk_wanted || !disk_key.has_value())) {
      if (!caches->artifact_fingerprint.has_value()) {
        t.disk_admission_reason_code = 10;
        store_add1(t.disk_admission_rejected);
        store_add1(t.disk_reason_counts[9]);
      } else {
        admitted = evaluate_disk_admission(*caches, len, payload->size(), req.prefill_us, t);
      }
    }
    DenseInsertResult inserted;
    {
      base::MutexLock lock(dense.mu);
      inserted = dense.cache.insert(
          key,
          MlxPrefixSnapshot::make(std::vector<std::uint32_t>(tokens.begin(), tokens.end()), sampled, payload, cursor));
      store_dense_totals(dense, t);
    }
    pfx_dbg("store-insert",
            fmt::format("prefix={} payload_bytes={} serialize_us={}", len, payload->size(), serialize_us));
    t.evictions = base::sat_add32(t.evictions, inserted.evicted);
    if (inserted.retained) {
      store_add1(t.stores);
      if (admitted && disk_key.has_value()) {
        store_disk_snapshot(*caches, std::move(*disk_key), payload, sampled, req.prefill_us, serialize_us, t);
      }
    }
  }
  return t;
}

}  // namespace zo::model
