#include "model/execution/prefix_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "base/mutex.h"
#include "base/saturating.h"
#include "model/execution/prefix_disk_io.h"
#include "model/hooks/family_hooks.h"
#include "model/prefix_cache/prefix_cache_key.h"
#include "model/prefix_cache/prefix_demotion.h"
#include "model/prefix_cache/snapshot_payload.h"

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

// How a dense insert is reported: a candidate of the prompt-prefix store logs the insert and
// counts what it evicted; the boundary snapshot of a linear-attention model does neither.
enum class DenseInsertReport : std::uint8_t { kCandidate, kBoundary };

// Serialises `cache` as the snapshot of `tokens` and inserts it into the dense cache under
// `key`; when `disk_candidate` holds and the disk cache admits it, the same bytes go to disk
// under `disk_key`. Stores (and, for a candidate, evictions) are counted in `t`.
void insert_dense_snapshot(RunnerPrefixCaches& caches, const PrefixStoreRequest& req, const MlxPrefixCacheKey& key,
                           std::span<const std::uint32_t> tokens, std::optional<std::uint32_t> sampled,
                           SharedBytes cursor, const MlxKVCache& cache, bool disk_candidate,
                           std::optional<std::vector<std::uint8_t>> disk_key, MlxPrefixCacheTelemetry& t,
                           DenseInsertReport report) {
  if (has_unserializable_layers(cache)) {
    pfx_dbg("store-skip", "unserializable_layers");
    return;
  }
  const auto serialize_start = std::chrono::steady_clock::now();
  auto payload = serialize_snapshot_payload(cache);
  const std::uint64_t serialize_us = std::min<std::uint64_t>(store_micros_since(serialize_start), UINT32_MAX);
  bool admitted = false;
  if (disk_candidate && has_disk_cache(caches)) {
    if (!caches.artifact_fingerprint.has_value()) {
      t.disk_admission_reason_code = 10;
      store_add1(t.disk_admission_rejected);
      store_add1(t.disk_reason_counts[9]);
    } else {
      admitted = evaluate_disk_admission(caches, tokens.size(), payload->size(), req.prefill_us, t);
    }
  }
  SharedDensePrefixCache& dense = *caches.store.dense;
  DenseInsertResult inserted;
  {
    base::MutexLock lock(dense.mu);
    inserted = dense.cache.insert(key, MlxPrefixSnapshot::make(std::vector<std::uint32_t>(tokens.begin(), tokens.end()),
                                                               sampled, payload, std::move(cursor)));
    store_dense_totals(dense, t);
  }
  if (report == DenseInsertReport::kCandidate) {
    pfx_dbg("store-insert",
            fmt::format("prefix={} payload_bytes={} serialize_us={}", tokens.size(), payload->size(), serialize_us));
    t.evictions = base::sat_add32(t.evictions, inserted.evicted);
  }
  if (inserted.retained) {
    store_add1(t.stores);
    if (admitted && disk_key.has_value()) {
      store_disk_snapshot(caches, std::move(*disk_key), payload, sampled, req.prefill_us, serialize_us, t);
    }
  }
}

}  // namespace

SharedBytes family_cursor_payload(const ExecutionModel& model, const RequestState& state) {
  for (const families::FamilyModule* f : families::family_modules_or_none(model.family_modules).modules) {
    if (f->request.cursor_snapshot == nullptr) continue;
    if (SharedBytes payload = f->request.cursor_snapshot(model, state)) return payload;
  }
  return nullptr;
}

MlxPrefixCacheTelemetry store_linear_boundary_snapshot(RunnerPrefixCaches& caches, const PrefixStoreRequest& req,
                                                       std::span<const std::uint32_t> prompt, std::uint64_t boundary,
                                                       const MlxKVCache& checkpoint) {
  MlxPrefixCacheTelemetry t;
  const std::span<const std::uint32_t> tokens = prompt.first(static_cast<std::size_t>(boundary));
  MlxPrefixCacheKey key = prefix_cache_key_with_media(req.model_id, caches.route_policy, caches.layer_layout,
                                                      req.block_size, tokens, 0, *req.media_identity);
  key.token_count = base::saturate_u32(boundary);
  key.token_hash = block_aligned_prefix_hashes(tokens, boundary, req.block_size).back();
  std::optional<std::vector<std::uint8_t>> disk_key;
  if (has_disk_cache(caches)) disk_key = disk_prefix_key_bytes(caches, key, tokens);
  SharedDensePrefixCache& dense = *caches.store.dense;
  bool superseded = false;
  {
    base::MutexLock lock(dense.mu);
    superseded = dense.cache.contains_superseding_snapshot(key, tokens, false, false);
    if (superseded) store_dense_totals(dense, t);
  }
  if (superseded) {
    if (!disk_key.has_value() || disk_entry_exists_for_key_bytes(caches, *disk_key)) return t;
  } else {
    const std::uint64_t estimate = base::sat_add(checkpoint.kv_bytes(), base::sat_mul(boundary, 4));
    if (dense.disabled() || dense.budgets.max_bytes < estimate) {
      store_add1(t.blocked);
      store_add1(t.blocked_entry_too_large);
      pfx_dbg("store-skip", fmt::format("entry_too_large lower_bound={}", estimate));
      return t;
    }
  }
  insert_dense_snapshot(caches, req, key, tokens, std::nullopt, nullptr, checkpoint, true, std::move(disk_key), t,
                        DenseInsertReport::kBoundary);
  return t;
}

namespace {

// What keeps this request's prefix out of the caches altogether (counted in `t`); false when
// it may be stored.
bool prefix_store_refused(const RunnerPrefixCaches& caches, const PrefixStoreSource& src, const PrefixStoreRequest& req,
                          bool native_eligible, MlxPrefixCacheTelemetry& t) {
  if (req.block_size == 0 || src.prompt.empty()) {
    pfx_dbg("store-skip", "empty_prompt_or_block");
    return true;
  }
  if (!req.media_identity.has_value()) {
    t.blocked = 1;
    t.blocked_media_identity = 1;
    pfx_dbg("store-skip", "media_identity");
    return true;
  }
  if (!caches.dense_enabled()) {
    store_add1(t.blocked);
    store_add1(t.blocked_policy_disabled);
    pfx_dbg("store-skip", "policy_disabled");
    return true;
  }
  if (!native_eligible && !req.completes_prompt) {
    pfx_dbg("store-skip", "portable_store_not_allowed_partial");
    return true;
  }
  if (src.cache.has_rotated_sliding_layers()) {
    store_add1(t.blocked);
    store_add1(t.blocked_unsupported_layout);
    pfx_dbg("store-skip", "rotated_sliding_layers");
    return true;
  }
  return false;
}

// The candidate prefix lengths of one store and what every candidate shares.
struct PrefixStorePlan {
  bool native_eligible = false;
  bool dense_wanted = false;  // dense snapshots are wanted at all
  std::uint64_t block = 0;
  std::uint64_t cached = 0;  // the prompt tokens the cache holds
  std::uint64_t full = 0;    // ... cut to whole blocks: the longest candidate
  std::uint64_t start = 0;   // the shortest candidate
  std::uint64_t floor = 0;   // shorter candidates are kept only for a cache that wants them
  MlxPrefixCacheKey key;
  std::vector<std::uint64_t> hashes;  // the prompt's hash at each whole block
};

// Cached and full-block lengths, start length, hashes and retention floor; none when nothing
// can be stored.
std::optional<PrefixStorePlan> plan_prefix_store(RunnerPrefixCaches& caches, const PrefixStoreSource& src,
                                                 const PrefixStoreRequest& req, bool native_eligible,
                                                 MlxPrefixCacheTelemetry& t) {
  const std::span<const std::uint32_t> prompt = src.prompt;
  const std::uint64_t block = req.block_size;
  const std::uint64_t cached = std::min<std::uint64_t>(src.cache.seq_len(), prompt.size());
  const std::uint64_t full = cached / block * block;
  if (cached < block) return std::nullopt;
  if (caches.linear_attention && cached % block != 0) {
    // Recurrent state cannot be trimmed back to a block boundary: only a checkpoint the
    // prefill took exactly there can be stored.
    if (req.boundary_checkpoint != nullptr && req.boundary_checkpoint->seq_len() == full) {
      t.merge_from(store_linear_boundary_snapshot(caches, req, prompt, full, *req.boundary_checkpoint));
      return std::nullopt;
    }
    store_add1(t.blocked);
    store_add1(t.blocked_trim_failure);
    pfx_dbg("store-skip", "trim_failure_unaligned");
    return std::nullopt;
  }
  const bool every_block = !native_eligible && !caches.any_sliding_window && !caches.mla && !caches.linear_attention;
  const std::uint64_t start = every_block ? block : full;
  pfx_dbg("store-attempt", fmt::format("prompt={} full_block={} start={}", prompt.size(), full, start));
  PrefixStorePlan plan{
      .native_eligible = native_eligible,
      .dense_wanted = req.completes_prompt || !native_eligible,
      .block = block,
      .cached = cached,
      .full = full,
      .start = start,
      .floor = start,
      .key = prefix_cache_key_with_media(req.model_id, caches.route_policy, caches.layer_layout, req.block_size, prompt,
                                         0, *req.media_identity),
      .hashes = block_aligned_prefix_hashes(prompt, full, req.block_size),
  };
  if (start < full) {
    const SharedDensePrefixCache& dense = *caches.store.dense;
    const std::uint64_t per_token = src.cache.kv_bytes() / std::max<std::uint64_t>(src.cache.seq_len(), 1);
    plan.floor = portable_prefix_retention_floor(dense.budgets.max_bytes, dense.budgets.max_entries, block, start, full,
                                                 std::max<std::uint64_t>(per_token, 1));
  }
  return plan;
}

// One candidate prefix and what the caches want of it.
struct PrefixCandidate {
  std::uint64_t len = 0;
  std::span<const std::uint32_t> tokens;
  std::optional<std::uint32_t> sampled;  // the first token, stored with the whole cached prompt
  SharedBytes cursor;                    // the Deraz Ariz draft cursor, stored at the cache's end
  bool superseded = false;               // the dense cache holds an entry at least as good
  bool native_wanted = false;
  std::optional<std::vector<std::uint8_t>> disk_key;
  bool disk_wanted = false;
};

// Native snapshot: the trimmed clone itself, sharing the prefix's pool blocks. Clears
// native_wanted once the native cache holds it.
void store_native_snapshot(RunnerPrefixCaches& caches, const PrefixStoreRequest& req, const PrefixStorePlan& plan,
                           const MlxKVCache& clone, PrefixCandidate& c, MlxPrefixCacheTelemetry& t) {
  if (!plan.native_eligible || !c.native_wanted || !clone.fa_pool().has_value() ||
      !clone.fa_pool()->same_pool(*caches.pool) || !clone.is_native_fa_shareable()) {
    return;
  }
  NativeSnapshotPtr snap = MlxNativePrefixSnapshot::make(
      clone.clone(), std::vector<std::uint32_t>(c.tokens.begin(), c.tokens.end()), c.sampled);
  NativeInsertOutcome out;
  bool too_large = false;
  {
    base::MutexLock lock(caches.native_mu);
    too_large = snap->charged_bytes > caches.native.max_bytes();
    out = caches.native.insert(plan.key, std::move(snap));
  }
  if (too_large) {
    store_add1(t.blocked);
    store_add1(t.blocked_entry_too_large);
  }
  if (out.retained) store_add1(t.native_stores);
  t.native_evictions = base::sat_add32(t.native_evictions, out.evicted);
  if (req.completes_prompt) {
    for (auto& [k, s] : out.displaced) demote_native_prefix_snapshot(*caches.store.dense, *k, std::move(s), t);
  }
  if (out.retained) c.native_wanted = false;
}

// Dense snapshot (and, for the longest candidate, its disk entry when admitted).
void store_dense_snapshot(RunnerPrefixCaches& caches, const PrefixStoreRequest& req, const PrefixStorePlan& plan,
                          const MlxKVCache& clone, PrefixCandidate& c, MlxPrefixCacheTelemetry& t) {
  SharedDensePrefixCache& dense = *caches.store.dense;
  const std::uint64_t len = c.len;
  if (c.superseded && !c.disk_wanted) {
    pfx_dbg("store-loop-skip", fmt::format("l1_superseding prefix={}", len));
    return;
  }
  if (!c.superseded) {
    const std::uint64_t estimate =
        base::sat_add(base::sat_add(clone.kv_bytes(), base::sat_mul(len, 4)), c.cursor ? c.cursor->size() : 0);
    if (dense.disabled() || dense.budgets.max_bytes < estimate) {
      store_add1(t.blocked);
      store_add1(t.blocked_entry_too_large);
      pfx_dbg("store-loop-skip", fmt::format("entry_too_large prefix={} lower_bound={}", len, estimate));
      return;
    }
  }
  // The full-block snapshot that reaches the dense cache is offered to the disk cache (the
  // admission decides); whether its entry file exists already only decided above whether the
  // candidate is worth serialising at all.
  const bool disk_candidate = len == plan.full;
  insert_dense_snapshot(caches, req, plan.key, c.tokens, c.sampled, c.cursor, clone, disk_candidate,
                        std::move(c.disk_key), t, DenseInsertReport::kCandidate);
}

// One candidate length: what each cache wants of it, then the snapshots they take.
void store_prefix_candidate(RunnerPrefixCaches& caches, const PrefixStoreSource& src, const PrefixStoreRequest& req,
                            PrefixStorePlan& plan, std::uint64_t len, MlxPrefixCacheTelemetry& t) {
  const std::span<const std::uint32_t> prompt = src.prompt;
  SharedDensePrefixCache& dense = *caches.store.dense;
  PrefixCandidate c;
  c.len = len;
  c.tokens = std::span<const std::uint32_t>(prompt.data(), static_cast<std::size_t>(len));
  plan.key.token_count = base::saturate_u32(len);
  plan.key.token_hash = plan.hashes[len / plan.block - 1];
  c.sampled = len == plan.cached ? req.first_token : std::nullopt;
  c.cursor = len == src.cache.seq_len() && src.cursor ? src.cursor() : nullptr;
  {
    base::MutexLock lock(dense.mu);
    c.superseded =
        dense.cache.contains_superseding_snapshot(plan.key, c.tokens, c.sampled.has_value(), c.cursor != nullptr);
    if (c.superseded) store_dense_totals(dense, t);
  }
  if (plan.native_eligible) {
    base::MutexLock lock(caches.native_mu);
    c.native_wanted = !caches.native.contains(plan.key, c.tokens);
  }
  if (len == plan.full && has_disk_cache(caches)) c.disk_key = disk_prefix_key_bytes(caches, plan.key, c.tokens);
  c.disk_wanted = c.disk_key.has_value() && !disk_entry_exists_for_key_bytes(caches, *c.disk_key);
  if (!c.disk_wanted && len < plan.floor && !c.native_wanted) {
    pfx_dbg("store-loop-skip", fmt::format("below_retention_floor prefix={} floor={}", len, plan.floor));
    return;
  }
  if ((!c.native_wanted && !plan.dense_wanted) || (!c.disk_wanted && !c.native_wanted && c.superseded)) return;

  MlxKVCache clone = src.cache.clone();
  if (!clone.trim_to(len)) {
    store_add1(t.blocked);
    store_add1(t.blocked_trim_failure);
    return;
  }
  store_native_snapshot(caches, req, plan, clone, c, t);
  if (!c.native_wanted && !plan.dense_wanted) {
    pfx_dbg("store-loop-skip", fmt::format("native_ready prefix={}", len));
    return;
  }
  store_dense_snapshot(caches, req, plan, clone, c, t);
}

}  // namespace

MlxPrefixCacheTelemetry store_prompt_prefix_snapshots(const ExecutionModel& model, const PrefixStoreSource& src,
                                                      const PrefixStoreRequest& req) {
  MlxPrefixCacheTelemetry t;
  RunnerPrefixCaches* caches = model.prefix_caches.get();
  if (caches == nullptr) return t;
  const bool native_eligible = caches->native_eligible && caches->pool.has_value();
  if (prefix_store_refused(*caches, src, req, native_eligible, t)) return t;
  std::optional<PrefixStorePlan> plan = plan_prefix_store(*caches, src, req, native_eligible, t);
  if (!plan) return t;
  // Candidates, shortest first. The chunks of the payloads a store evicts go back to the pool
  // that the next snapshot's payload is written into (snapshot_payload.h).
  for (std::uint64_t len = plan->start; len <= plan->full; len += plan->block) {
    store_prefix_candidate(*caches, src, req, *plan, len, t);
  }
  return t;
}

MlxPrefixCacheTelemetry store_prompt_prefix_snapshots(const ExecutionModel& model, RequestState& state,
                                                      const PrefixStoreRequest& req) {
  const PrefixStoreSource src{state.cache, state.prompt_prefix_tokens,
                              [&model, &state] { return family_cursor_payload(model, state); }};
  return store_prompt_prefix_snapshots(model, src, req);
}

}  // namespace zo::model
