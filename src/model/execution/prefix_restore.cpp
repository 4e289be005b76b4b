#include "model/execution/prefix_restore.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/log.h"
#include "base/mutex.h"
#include "base/saturating.h"
#include "model/execution/generation_ops.h"
#include "model/execution/prefix_disk_io.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/hooks/family_hooks.h"
#include "model/prefix_cache/prefix_cache_key.h"
#include "model/prefix_cache/prefix_demotion.h"

namespace zo::model {

namespace {

constexpr const char* kRestoreTarget = "vi_vazare_rur::prefix_cache";

bool is_decode_item(const core::ExecutionItem& item) { return item.mode == core::ExecutionMode::Decode; }

std::span<const std::uint32_t> head(std::span<const std::uint32_t> tokens, std::uint64_t n) {
  return tokens.subspan(0, static_cast<std::size_t>(std::min<std::uint64_t>(n, tokens.size())));
}

// The key fields of a restore: everything but the length and the hash.
MlxPrefixCacheKey restore_key(const RunnerPrefixCaches& caches, const RestoreRequest& req,
                              std::span<const std::uint32_t> tokens, std::uint64_t len) {
  return prefix_cache_key_with_media(req.model_id, caches.route_policy, caches.layer_layout, req.block_size, tokens,
                                     static_cast<std::size_t>(len), req.media_identity.value_or(std::string()));
}

// The longest prefix length (a block multiple, or the whole probe) that a cache holds.
std::uint64_t probe_cached_length(RunnerPrefixCaches& caches, const RestoreRequest& req,
                                  std::span<const std::uint32_t> probe) {
  const std::uint64_t n = probe.size();
  std::uint64_t native = 0;
  if (caches.native_eligible) {
    const MlxPrefixCacheKey key = restore_key(caches, req, probe, n);
    base::MutexLock lock(caches.native_mu);
    native = caches.native.probe_longest_prefix(key, probe);
  }
  std::uint64_t scanned = 0;
  const std::uint32_t block = req.block_size;
  if (block > 0) {
    const std::vector<std::uint64_t> hashes = block_aligned_prefix_hashes(probe, probe.size(), block);
    MlxPrefixCacheKey key = restore_key(caches, req, probe, 0);
    for (std::uint64_t l = n / block * block; l >= block; l -= block) {
      key.token_count = base::saturate_u32(l);
      key.token_hash = hashes[l / block - 1];
      bool hit = false;
      {
        base::MutexLock lock(caches.store.dense->mu);
        hit = caches.store.dense->cache.contains(key, head(probe, l));
      }
      if (!hit) hit = disk_entry_exists(caches, key, head(probe, l));
      if (hit) {
        scanned = l;
        break;
      }
    }
  }
  return std::max(native, scanned);
}

// Installs a restored cache as the request's state of the first `t` tokens.
void install(RequestState& state, MlxKVCache cache, std::span<const std::uint32_t> tokens,
             std::optional<std::uint32_t> first) {
  state.cache = std::move(cache);
  state.prompt_prefix_tokens.assign(tokens.begin(), tokens.end());
  state.held_first_token = first;
  state.held_first_logprob.reset();
}

// The gates a deserialised cache passes before it is installed; the failure's counters are
// already written.
std::optional<MlxKVCache> admit_restored(RunnerPrefixCaches& caches, MlxKVCache cache, std::uint64_t target,
                                         MlxPrefixCacheTelemetry& t, bool from_disk) {
  const char* src = from_disk ? "disk prefix-cache" : "L1 prefix-cache";
  auto fail_disk = [&] {
    if (!from_disk) return;
    t.disk_fallback_recompute = base::sat_add32(t.disk_fallback_recompute, 1);
    t.restore_source = 4;
  };
  if (cache.has_rotated_sliding_layers()) {
    t.blocked = base::sat_add32(t.blocked, 1);
    t.blocked_unsupported_layout = base::sat_add32(t.blocked_unsupported_layout, 1);
    if (from_disk) {
      t.disk_reason_counts[3] = base::sat_add32(t.disk_reason_counts[3], 1);
      t.disk_admission_rejected = base::sat_add32(t.disk_admission_rejected, 1);
      t.disk_admission_reason_code = 4;
    }
    fail_disk();
    ZO_WARN(kRestoreTarget,
            "{} payload contains slot-ordered rotating KV; treating as miss and recomputing ordered prefix state", src);
    return std::nullopt;
  }
  if (auto v = verify_restored_prefix_snapshot(caches, cache, target); !v.ok()) {
    t.blocked = base::sat_add32(t.blocked, 1);
    t.blocked_snapshot_incomplete = base::sat_add32(t.blocked_snapshot_incomplete, 1);
    fail_disk();
    ZO_WARN(kRestoreTarget, "{} payload is structurally incomplete; {} error=\"{}\"", src,
            from_disk ? "treating as miss and recomputing" : "treating as miss", v.error());
    return std::nullopt;
  }
  auto paged = prepare_portable_prefix_restore(caches, std::move(cache), t);
  if (!paged.ok()) {
    t.blocked = base::sat_add32(t.blocked, 1);
    t.blocked_restore_error = base::sat_add32(t.blocked_restore_error, 1);
    fail_disk();
    ZO_WARN(kRestoreTarget, "{} payload could not enter the shared FA pool; {} error=\"{}\"", src,
            from_disk ? "recomputing" : "treating as miss", paged.error());
    return std::nullopt;
  }
  return std::move(paged).value();
}

// The cursor stored beside a restored snapshot is decoded against the restored trunk and left
// in the request's state, whether or not the request decodes through it (a later decode step
// installs or releases it). A request that decodes through a family's draft cursor takes the
// prefix only with its cursor: false (counted as an incomplete snapshot) when none is decoded.
bool restore_draft_cursor(const ExecutionModel& model, RequestState& state, const RestoreRequest& req,
                          const MlxPrefixSnapshot& snapshot, const MlxKVCache& cache, MlxPrefixCacheTelemetry& t) {
  const families::RequestHooks* road =
      req.cursor_road != nullptr ? req.cursor_road
                                 : families::family_modules_or_none(model.family_modules).cursor_restore_road();
  const bool restored = road != nullptr && road->cursor_restore != nullptr &&
                        road->cursor_restore(model, state, cache, snapshot.draft_cursor.get());
  if (req.cursor_road == nullptr) return true;
  if (!restored) {
    t.blocked = base::sat_add32(t.blocked, 1);
    t.blocked_snapshot_incomplete = base::sat_add32(t.blocked_snapshot_incomplete, 1);
    return false;
  }
  return true;
}

}  // namespace

bool stored_first_token_usable(const core::RunnerRequestContext* context, const SamplingParams& params) {
  if (context == nullptr) {
    const SamplingParams greedy{};
    return params.temperature <= 0.0f && !params.penalized() && params.top_k == greedy.top_k &&
           !params.min_p_active() && !params.top_p_active();
  }
  return context->greedy && !params.penalized();
}

void warm_reused_prefix_without_cache(const ExecutionModel& model, RequestState& state, const RestoreRequest& req,
                                      std::span<const std::uint32_t> tokens) {
  if (tokens.empty()) return;
  const bool sample = req.context != nullptr && is_decode_item(req.item) && req.context->output_len == 0;
  const bool warm = state.cache.seq_len() > 0;
  // The sampled first token keeps its log-probability, as the prompt's own prefill would give it.
  std::optional<float> logprob;
  std::optional<float>* logprob_out = sample && state.report_logprobs ? &logprob : nullptr;
  const std::uint64_t chunk = std::max<std::uint64_t>(1, warm ? model.warm_prefill_chunk : model.cold_prefill_chunk);
  state.telemetry.at(CoreKey::PrefillChunkSelected) = std::min<std::uint64_t>(chunk, UINT32_MAX);
  state.telemetry.at(CoreKey::PrefillChunkMode) = warm ? 1 : 0;
  if (req.cursor_road != nullptr) {
    // The cursor follows the prompt through its own prefill (a fresh one on an empty cache).
    const std::vector<std::uint32_t> history;
    const std::optional<std::uint32_t> first = req.cursor_road->cursor_prefill(
        model, state, tokens, chunk, SamplerInputs{req.params, history, state.rng, state.buffers, logprob_out});
    // The cursor prefill's token is the request's first token only with the sample flag, as the
    // plain prefill's is: a decode item whose request already produced output (or that runs
    // without a context) has its next token from its own decode, and holding this one too would
    // emit a token twice.
    if (sample) state.held_first_token = first;
  } else if (sample) {
    const std::vector<std::uint32_t> history = repetition_history(state, tokens, req.params);
    state.held_first_token = chunked_prefill_with_sampling_buffers(
        model, tokens, state.cache, chunk, SamplerInputs{req.params, history, state.rng, state.buffers, logprob_out});
  } else {
    std::uint64_t s = req.item.request_id.value;
    std::uint64_t seed = (s ^ 0xa5a55a5af00dcafeULL) + 0x9e3779b97f4a7c15ULL;
    if (seed == 0 || seed == 1) seed = 1;
    SamplingRng rng = SamplingRng::from_state(seed, false);
    SamplingBuffers buffers;
    const SamplingParams greedy{};
    (void)chunked_prefill_with_sampling_buffers(model, tokens, state.cache, chunk,
                                                SamplerInputs{greedy, {}, rng, buffers});
  }
  if (sample) state.held_first_logprob = logprob;
  state.prompt_prefix_tokens.assign(tokens.begin(), tokens.end());
}

base::Result<void, std::string> verify_restored_prefix_snapshot(const RunnerPrefixCaches& caches, MlxKVCache& cache,
                                                                std::uint64_t expected) {
  if (cache.layer_count() != caches.layer_count) {
    return base::err(
        fmt::format("kv-cache payload has {} layers but the model has {}", cache.layer_count(), caches.layer_count));
  }
  if (cache.seq_len() != expected) {
    return base::err(fmt::format("kv-cache payload holds {} tokens but {} were requested", cache.seq_len(), expected));
  }
  // A cache that holds a family's own state is checked by that family against the model.
  if (auto bound = families::family_modules_or_none(caches.family_modules).bind_restored(caches, cache, expected))
    return std::move(*bound);
  for (std::size_t il = 0; il < cache.layer_count(); ++il) {
    const bool linear_layer = caches.interval_linear_layers && caches.full_attention_interval > 0 &&
                              (il + 1) % caches.full_attention_interval != 0;
    if (linear_layer) {
      const LinearStateRef s = cache.linear_state(il);
      if (!s.conv.has_value() || !s.recurrent.has_value()) {
        return base::err(fmt::format("prefix snapshot layer {} lacks its linear-attention state", il));
      }
      continue;
    }
    const auto& slot = cache.layer(il);
    if (!slot.has_value()) continue;  // a layer that reads another layer's KV keeps none
    if (const ContiguousLayer* c = cache.contiguous_layer(il);
        c != nullptr && !c->is_ring() && c->capacity < expected) {
      return base::err(fmt::format("prefix snapshot layer {} holds fewer than {} tokens", il, expected));
    }
  }
  return base::Result<void, std::string>();
}

namespace {

// Takes least recently used native snapshots and demotes them until the pool has the needed
// free blocks (asked again after every demotion: a demoted snapshot may have shared blocks the
// need counted as copies) or the native cache is empty; the number taken.
template <class Need>
std::uint32_t free_pool_blocks(RunnerPrefixCaches& caches, const Need& needed, MlxPrefixCacheTelemetry& t) {
  std::uint32_t taken = 0;
  while (caches.pool->snapshot().free_blocks < std::min<std::uint64_t>(needed(), UINT32_MAX)) {
    std::optional<std::pair<PrefixKeyPtr, NativeSnapshotPtr>> lru;
    {
      base::MutexLock lock(caches.native_mu);
      lru = caches.native.take_lru();
    }
    if (!lru) break;
    taken = base::sat_add32(taken, 1);
    demote_native_prefix_snapshot(*caches.store.dense, *lru->first, std::move(lru->second), t);
  }
  t.native_evictions = base::sat_add32(t.native_evictions, taken);
  return taken;
}

}  // namespace

void release_native_blocks_for_item(RunnerPrefixCaches& caches, const MlxKVCache& cache, std::uint64_t new_tokens,
                                    MlxPrefixCacheTelemetry& t) {
  if (!caches.native_eligible || !caches.pool.has_value()) return;
  if (!cache.fa_pool() || !cache.fa_pool()->same_pool(*caches.pool)) return;
  {
    base::MutexLock lock(caches.native_mu);
    if (caches.native.len() == 0) return;
  }
  (void)free_pool_blocks(
      caches, [&] { return cache.fa_blocks_needed_to_append(new_tokens); }, t);
}

base::Result<MlxKVCache, std::string> prepare_portable_prefix_restore(RunnerPrefixCaches& caches, MlxKVCache cache,
                                                                      MlxPrefixCacheTelemetry& t) {
  if (!caches.native_eligible || !caches.pool.has_value()) return cache;
  const SharedFaBlockPool& pool = *caches.pool;
  ZO_TRY(const auto needed, cache.fa_blocks_required_for_repage(pool));
  (void)free_pool_blocks(
      caches, [needed] { return needed; }, t);
  // The count is below 2^32 (the check above refuses more).
  auto reserved = FaBlockReservation::reserve(pool, static_cast<std::uint32_t>(needed));
  if (!reserved.ok()) return base::err(reserved.error().to_string());
  FaBlockReservation& reservation = *reserved;

  // Every counted attention layer takes its run of reserved blocks; a quantised layer (not
  // counted) is dequantised and stays contiguous; everything else of the cache carries over.
  // Reserved blocks no layer took go back to the pool with the reservation.
  MlxKVCache paged = MlxKVCache::new_with_fa_pool(cache.layer_count(), pool);
  const std::uint64_t len = cache.seq_len();
  const std::uint64_t block = pool.config().block_size_tokens;
  const std::uint64_t per_layer = (len + block - 1) / block;
  std::vector<std::pair<std::size_t, KvPair>> dense_layers;
  for (std::size_t il = 0; il < cache.layer_count(); ++il) {
    if (!cache.layer(il).has_value()) continue;
    const bool quantized = cache.quantized_layer(il) != nullptr;
    const ContiguousLayer* dense = cache.contiguous_layer(il);
    if (!quantized && (dense == nullptr || dense->is_ring() || dense->capacity < len)) {
      return base::err(std::string("repage layout changed after validation"));
    }
    std::optional<KvPair> kv = cache.layer_tokens(il, len);
    if (!kv) continue;
    if (quantized) {
      ZO_DEBUG("vi_vazare_rur::kv_cache", "repage skips quantized layer; keeping contiguous dense storage layer={}",
               il);
      dense_layers.emplace_back(il, std::move(*kv));
      continue;
    }
    if (reservation.remaining().size() < per_layer) {
      return base::err(std::string("repage layout changed after validation"));
    }
    ZO_RETURN_IF_ERROR(paged.install_paged_fa_layer(il, reservation.take(per_layer), kv->k, kv->v, len));
  }
  paged.advance(len);
  for (const auto& [il, kv] : dense_layers) paged.set_layer_kv_logical(il, kv.k, kv.v, len);
  paged.set_position_offset(cache.position_offset());
  paged.set_mrope_position_delta(cache.mrope_position_delta());
  paged.set_rotating(cache.rotating_decode(), cache.rotating_slack());
  return paged;
}

namespace {

// The prefix a restore looks up, and the caches it looks in.
struct RestoreLookup {
  std::uint64_t target = 0;
  std::span<const std::uint32_t> prefix;
  MlxPrefixCacheKey key;
  bool first_usable = false;  // a stored first token may stand for this request's
  bool mla_blocked = false;   // latent-attention restores are switched off for prefill items
  // A decode item of a request with no output yet (the engine core shared its whole prompt)
  // takes a snapshot only together with the first token it holds: the restored cache already
  // holds the prompt's last token, so nothing could compute that token's logits any more.
  // Otherwise the claim is rebuilt by the warm-up, which samples the first token.
  bool needs_first = false;

  bool gives_first(const std::optional<std::uint32_t>& sampled, std::uint64_t token_count) const {
    return !needs_first || (first_usable && sampled.has_value() && token_count == target);
  }
};

// Target length, on a chunk boundary of the uncached run while more than one token remains;
// none when nothing is to be restored (`t` then says what the prefill rebuilds).
std::optional<RestoreLookup> choose_restore_target(const ExecutionModel& model, RequestState& state,
                                                   const RestoreRequest& req, RunnerPrefixCaches* caches,
                                                   std::span<const std::uint32_t> claimed, MlxPrefixCacheTelemetry& t) {
  const core::ExecutionItem& item = req.item;
  const bool decode = is_decode_item(item);
  const std::uint64_t claim = claimed.size();
  // Probe (prefill items into an empty cache).
  std::uint64_t probed = 0;
  std::span<const std::uint32_t> probe = claim > 0 ? claimed : std::span<const std::uint32_t>(item.input_tokens);
  if (caches != nullptr && !decode && state.cache.seq_len() == 0 && !probe.empty()) {
    probed = probe_cached_length(*caches, req, probe);
  }
  // A probe shorter than the core's claim is of no use: the claim must be rebuilt whole.
  if (claim > 0 && probed < claim) probed = 0;
  pfx_dbg("restore-entry", fmt::format("core_claim={} probed={} cache_seq={}", claim, probed, state.cache.seq_len()));
  if (state.cache.seq_len() != 0) return std::nullopt;

  std::uint64_t target = probed > 0 ? probed : claim;
  const std::span<const std::uint32_t> reuse = probed > 0 ? probe : claimed;
  const std::uint64_t input = item.input_tokens.size();
  const std::uint64_t remaining = (claim > 0 && !decode) ? input : (input > target ? input - target : 0);
  if (remaining > 1) {
    // A chunk below 2 tokens is taken as 1: every length is then a chunk boundary.
    const std::uint64_t chunk = model.warm_prefill_chunk < 2 ? 1 : model.warm_prefill_chunk;
    target = target / chunk * chunk;
  }
  // A prefill item whose restorable length falls short of the claim rebuilds the whole claim
  // from an empty cache.
  if (!decode && target < claim) {
    t.warmup_tokens = static_cast<std::uint32_t>(claim);
    return std::nullopt;
  }
  if (target == 0) return std::nullopt;
  RestoreLookup lookup;
  lookup.target = target;
  lookup.prefix = head(reuse, target);
  return lookup;
}

// Native install: share the snapshot's blocks, trimmed to the target. The snapshot is released
// on return whatever the outcome.
bool install_native_snapshot(RunnerPrefixCaches& caches, RequestState& state, const RestoreLookup& l,
                             NativeSnapshotPtr native, std::uint64_t native_len, MlxPrefixCacheTelemetry& t) {
  if (native == nullptr || native_len != l.target || !caches.pool.has_value() || !native->cache.fa_pool().has_value() ||
      !native->cache.fa_pool()->same_pool(*caches.pool) || !native->cache.is_native_fa_shareable()) {
    return false;
  }
  MlxKVCache clone = native->cache.clone();
  if (!clone.trim_to(l.target)) {
    t.blocked = base::sat_add32(t.blocked, 1);
    t.blocked_trim_failure = base::sat_add32(t.blocked_trim_failure, 1);
    return false;
  }
  const std::optional<std::uint32_t> first =
      native->token_count == l.target && l.first_usable ? native->sampled_token : std::nullopt;
  install(state, std::move(clone), l.prefix, first);
  t.native_hits = base::sat_add32(t.native_hits, 1);
  t.hits = base::sat_add32(t.hits, 1);
  t.restore_source = 2;
  t.reused_tokens = base::sat_add32(t.reused_tokens, l.target);
  return true;
}

// How a restore from one cache ended.
enum class RestoreStep : std::uint8_t {
  Installed,  // the prefix is in the request's cache
  Refused,    // the entry exists but may not be restored; the prefill rebuilds the prefix
  Missed,     // the next cache is asked
};

// Dense install: the in-memory snapshot deserialised and admitted.
RestoreStep install_dense_snapshot(const ExecutionModel& model, RunnerPrefixCaches& caches, RequestState& state,
                                   const RestoreRequest& req, const RestoreLookup& l,
                                   const std::shared_ptr<const MlxPrefixSnapshot>& dense, MlxPrefixCacheTelemetry& t) {
  if (dense == nullptr) return RestoreStep::Missed;
  if (l.mla_blocked) {
    t.blocked = base::sat_add32(t.blocked, 1);
    t.blocked_unsupported_layout = base::sat_add32(t.blocked_unsupported_layout, 1);
    t.warmup_tokens = base::sat_add32(t.warmup_tokens, l.target);
    return RestoreStep::Refused;
  }
  SnapshotPayloadSource source(*dense->payload);
  auto restored = MlxKVCache::try_deserialize_from_reader(source);
  if (!restored.ok()) {
    t.blocked = base::sat_add32(t.blocked, 1);
    t.blocked_restore_error = base::sat_add32(t.blocked_restore_error, 1);
    ZO_WARN(kRestoreTarget, "L1 prefix-cache payload failed to deserialize; treating as miss error=\"{}\"",
            restored.error().to_string());
    return RestoreStep::Missed;
  }
  auto admitted = admit_restored(caches, std::move(restored).value(), l.target, t, false);
  if (!admitted.has_value() || !restore_draft_cursor(model, state, req, *dense, *admitted, t)) {
    return RestoreStep::Missed;
  }
  install(state, std::move(*admitted), l.prefix, l.first_usable ? dense->sampled_token : std::nullopt);
  t.hits = base::sat_add32(t.hits, 1);
  t.restore_source = 2;
  t.reused_tokens = base::sat_add32(t.reused_tokens, dense->token_count);
  return RestoreStep::Installed;
}

// Disk install: the entry read back, checked and admitted.
bool install_disk_snapshot(RunnerPrefixCaches& caches, RequestState& state, const RestoreRequest& req,
                           const RestoreLookup& l, MlxPrefixCacheTelemetry& t) {
  if (!has_disk_cache(caches)) return false;
  if (l.mla_blocked || req.cursor_road != nullptr) {
    t.blocked = base::sat_add32(t.blocked, 1);
    t.blocked_unsupported_layout = base::sat_add32(t.blocked_unsupported_layout, 1);
    t.disk_reason_counts[3] = base::sat_add32(t.disk_reason_counts[3], 1);
    t.disk_admission_rejected = base::sat_add32(t.disk_admission_rejected, 1);
    t.disk_admission_reason_code = 4;
    return false;
  }
  if (l.needs_first && !l.first_usable) return false;  // the warm-up serves the claim
  auto restored = restore_from_disk(caches, l.key, l.prefix, t);
  if (!restored || !l.gives_first(restored->sampled_token, l.target)) return false;
  auto admitted = admit_restored(caches, std::move(restored->cache), l.target, t, true);
  if (!admitted) return false;
  install(state, std::move(*admitted), l.prefix, l.first_usable ? restored->sampled_token : std::nullopt);
  t.restore_source = 3;
  t.reused_tokens = base::sat_add32(t.reused_tokens, l.target);
  return true;
}

}  // namespace

MlxPrefixCacheTelemetry restore_reused_prefix_state(const ExecutionModel& model, RequestState& state,
                                                    const RestoreRequest& req) {
  MlxPrefixCacheTelemetry t;
  const core::ExecutionItem& item = req.item;
  const bool decode = is_decode_item(item);
  const std::uint32_t claim =
      std::min<std::uint32_t>(item.reused_prefix_tokens, static_cast<std::uint32_t>(item.context_tokens.size()));
  const std::span<const std::uint32_t> claimed(item.context_tokens.data(), claim);
  RunnerPrefixCaches* caches = model.prefix_caches.get();

  // Media without an identity never meets the caches; the claim is rebuilt.
  if (caches != nullptr && !req.media_identity.has_value()) {
    t.blocked = 1;
    t.blocked_media_identity = 1;
    pfx_dbg("restore", fmt::format("reused_tokens={} cache_seq={}", claim, state.cache.seq_len()));
    if (claim > 0 && state.cache.seq_len() == 0) {
      if (decode) warm_reused_prefix_without_cache(model, state, req, claimed);
      t.warmup_tokens = claim;
    }
    return t;
  }

  std::optional<RestoreLookup> lookup = choose_restore_target(model, state, req, caches, claimed, t);
  if (!lookup) return t;
  const std::uint64_t target = lookup->target;
  const std::span<const std::uint32_t> prefix = lookup->prefix;

  // Policy gate.
  if (caches == nullptr || !caches->dense_enabled()) {
    if (caches != nullptr) {
      t.blocked += 1;
      t.blocked_policy_disabled += 1;
    } else {
      t.misses += 1;
    }
    if (decode) warm_reused_prefix_without_cache(model, state, req, prefix);
    t.warmup_tokens = static_cast<std::uint32_t>(target);
    return t;
  }

  // Lookups, then installs: the native snapshot first, then the dense one, then the disk.
  lookup->key = restore_key(*caches, req, prefix, target);
  NativeSnapshotPtr native;
  std::uint64_t native_len = 0;
  if (caches->native_eligible) {
    base::MutexLock lock(caches->native_mu);
    std::tie(native, native_len) = caches->native.get_longest_prefix(lookup->key, prefix);
  }
  std::shared_ptr<const MlxPrefixSnapshot> dense;
  {
    base::MutexLock lock(caches->store.dense->mu);
    dense = caches->store.dense->cache.get(lookup->key, prefix);
    t.entries = caches->store.dense->cache.entries_u32();
    t.bytes = caches->store.dense->cache.bytes();
  }
  pfx_dbg("restore-get", fmt::format("reused={} l1_hit={} native_hit={}", target, dense != nullptr, native != nullptr));
  // A stored first token carries no log-probability: a request that reports them has its first
  // token computed from the prompt's logits (the warm-up of a whole-prompt claim, or the
  // prefill after a restore) rather than taken from a snapshot.
  lookup->first_usable = stored_first_token_usable(req.context, req.params) && !state.report_logprobs;
  lookup->needs_first = decode && req.context != nullptr && req.context->output_len == 0;
  if (dense != nullptr && !lookup->gives_first(dense->sampled_token, dense->token_count)) dense.reset();
  if (native != nullptr && !lookup->gives_first(native->sampled_token, native->token_count)) native.reset();
  if (install_native_snapshot(*caches, state, *lookup, std::move(native), native_len, t)) return t;
  lookup->mla_blocked = !decode && caches->mla && fastpath::mla_prefix_restore_disabled();
  switch (install_dense_snapshot(model, *caches, state, req, *lookup, dense, t)) {
    case RestoreStep::Installed:
    case RestoreStep::Refused: return t;
    case RestoreStep::Missed: break;
  }
  if (install_disk_snapshot(*caches, state, req, *lookup, t)) return t;

  // Miss.
  t.misses = base::sat_add32(t.misses, 1);
  if (decode) warm_reused_prefix_without_cache(model, state, req, prefix);
  t.warmup_tokens = base::sat_add32(t.warmup_tokens, target);
  return t;
}

}  // namespace zo::model
