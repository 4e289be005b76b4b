#include "model/layers/compile_cache.h"

#include <array>
#include <atomic>
#include <map>
#include <tuple>

#include "base/env.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "mlx_sys/error.h"
#include "model/fastpath/switches.h"

namespace zo::model::layers {
namespace {

using mlx_sys::MlxClosure;

constexpr const char* kLogTarget = "vi_vazare_rur::per_layer_compile";
constexpr const char* kApplyFailed = "compiled_closure_apply_failed; removing entry for recompilation";
constexpr const char* kFallback = "compiled_closure_fallback";
constexpr const char* kCompileFailed = "compiled_closure_compile_failed";

const CompileCacheKind kDenseFfnDecodeKind{.label = "dense_ffn_decode",
                                           .enabled = &fastpath::dense_ffn_compile_env,
                                           .shapeless = true,
                                           .refreshing = true,
                                           .quiet_build = true,
                                           .quiet_first_apply = true,
                                           .reserve_on_miss = true};
const CompileCacheKind kDenseFfnPrefillKind{.label = "dense_ffn_prefill",
                                            .enabled = &fastpath::dense_ffn_compile_prefill_enabled,
                                            .refreshing = true,
                                            .row_keyed = true,
                                            .quiet_build = true,
                                            .reserve_on_miss = true};
const CompileCacheKind kMoeDecodeKind{
    .label = "moe_decode", .enabled = &fastpath::moe_layer_compile_enabled, .shapeless = true, .reserve_on_miss = true};

using Key = std::tuple<uint64_t, uint64_t, uint64_t, int64_t>;  // salt, layer, thread, leading elements

struct Entry {
  std::optional<MlxClosure> closure;  // empty: a remembered failure
  uint64_t uses = 0;
};

void put(std::map<Key, Entry>& entries, const Key& key, Entry entry) {
  entries.erase(key);
  entries.emplace(key, std::move(entry));
}

struct Cache {
  base::Mutex mu;
  bool poisoned ZO_GUARDED_BY(mu) = false;  // a fatal error escaped while the lock was held
  std::map<Key, Entry> entries ZO_GUARDED_BY(mu);
  std::atomic<uint64_t> compiles{0};
};

// Every cache created so far, for clear_compile_caches.
struct Created {
  base::Mutex mu;
  std::vector<Cache*> caches ZO_GUARDED_BY(mu);
};
Created& created() {
  static Created* c = new Created();
  return *c;
}

// Created on first use and never destroyed (threads may outlive static destruction).
Cache& cache_of(const CompileCacheKind& kind) {
  Cache* cache = static_cast<Cache*>(kind.storage.load(std::memory_order_acquire));
  if (cache) return *cache;
  Created& all = created();
  base::MutexLock lock(all.mu);
  cache = static_cast<Cache*>(kind.storage.load(std::memory_order_relaxed));
  if (!cache) {
    cache = new Cache();
    all.caches.push_back(cache);
    kind.storage.store(cache, std::memory_order_release);
  }
  return *cache;
}

std::atomic<uint64_t> g_threshold_override{0};

void warn(const CompileCacheKind& kind, const char* message, uint64_t layer, std::optional<int64_t> leading) {
  const char* label = kind.label;
  if (kind.layerless) {
    ZO_WARN(kLogTarget, "{} target=\"vi_vazare_rur\" path=\"{}\"", message, label);
  } else if (leading) {
    ZO_WARN(kLogTarget, "{} target=\"vi_vazare_rur\" path=\"{}\" layer={} leading_elements={}", message, label, layer,
            *leading);
  } else {
    ZO_WARN(kLogTarget, "{} target=\"vi_vazare_rur\" path=\"{}\" layer={}", message, label, layer);
  }
}

// Builds, compiles and first applies the closure of a missed key; the cache's lock is held by
// the caller throughout. Failures are remembered under the key; an insert replaces whatever the
// key holds.
std::optional<Outputs> build_on_miss(const CompileCacheKind& r, Cache& cache, const Key& key, uint64_t layer,
                                     std::optional<int64_t> leading, uint64_t threshold, const Inputs& inputs,
                                     GraphBody body) ZO_REQUIRES(cache.mu) {
  MlxClosure plain = MlxClosure::new_dyn(std::move(body));
  zo::base::Result<MlxClosure> compiled = [&] {
    std::optional<mlx_sys::QuietCaptureScope> quiet;
    if (r.quiet_build) quiet.emplace();
    return plain.compile(r.shapeless);
  }();
  cache.compiles.fetch_add(1, std::memory_order_relaxed);
  if (!compiled.ok()) {
    warn(r, r.row_keyed ? kCompileFailed : kFallback, layer, leading);
    put(cache.entries, key, Entry{});
    return std::nullopt;
  }
  std::optional<Outputs> out;
  {
    std::optional<mlx_sys::QuietCaptureScope> quiet;
    if (r.quiet_first_apply) quiet.emplace();
    out = try_apply_with_abort_safety(compiled.value(), inputs);
  }
  if (!out || (r.empty_first_apply_fails && out->empty())) {
    warn(r, kFallback, layer, leading);
    put(cache.entries, key, Entry{});
    return std::nullopt;
  }
  if (!(r.refreshing && threshold == 1)) {
    put(cache.entries, key, Entry{std::move(compiled).value(), r.refreshing ? 1u : 0u});
  }
  return out;
}

}  // namespace

std::optional<Outputs> apply_compiled(const CompileCacheKind& which, uint64_t salt, uint64_t layer,
                                      std::optional<int64_t> leading, const Inputs& inputs, GraphBody body) {
  const CompileCacheKind& r = which;
  const Key key{salt, layer, base::current_thread_number(), leading.value_or(0)};
  const uint64_t threshold = r.refreshing ? compile_cache_refresh_threshold() : 0;
  Cache& cache = cache_of(which);
  {
    base::PoisoningMutexLock locked(cache.mu, &cache.poisoned);
    if (cache.poisoned) return std::nullopt;
    auto it = cache.entries.empty() ? cache.entries.end() : cache.entries.find(key);
    if (it != cache.entries.end()) {
      if (!it->second.closure) return std::nullopt;
      std::optional<Outputs> out = try_apply_with_abort_safety(*it->second.closure, inputs);
      if (!out) {
        warn(which, kApplyFailed, layer, leading);
        cache.entries.erase(it);
        return std::nullopt;
      }
      if (r.refreshing && ++it->second.uses % threshold == 0) cache.entries.erase(it);
      return out;
    }
    // A cache without reservation builds under the lock it already holds.
    if (!r.reserve_on_miss) return build_on_miss(r, cache, key, layer, leading, threshold, inputs, std::move(body));
  }
  base::PoisoningMutexLock locked(cache.mu, &cache.poisoned);
  if (cache.poisoned) return std::nullopt;
  // Reserve the key: one found occupied by now is left alone and this call runs eagerly.
  if (cache.entries.count(key) != 0) return std::nullopt;
  return build_on_miss(r, cache, key, layer, leading, threshold, inputs, std::move(body));
}

const CompileCacheKind& compile_cache_kind(CompileCache cache) {
  switch (cache) {
    case CompileCache::kDenseFfnDecode: return kDenseFfnDecodeKind;
    case CompileCache::kDenseFfnPrefill: return kDenseFfnPrefillKind;
    case CompileCache::kMoeDecode: return kMoeDecodeKind;
  }
  return kDenseFfnDecodeKind;
}

const char* compile_cache_label(CompileCache cache) { return compile_cache_kind(cache).label; }

std::optional<Outputs> try_apply_with_abort_safety(const MlxClosure& closure, const Inputs& inputs) {
  (void)mlx_sys::take_last_error();
  try {
    auto out = closure.try_apply(inputs);
    if (!out.ok()) return std::nullopt;
    if (mlx_sys::take_last_error()) return std::nullopt;
    for (const MlxArray& a : out.value()) {
      if (a.is_empty()) return std::nullopt;
    }
    return std::move(out).value();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Outputs> apply_layer_dense_ffn_decode(uint64_t salt, uint64_t layer, const Inputs& inputs,
                                                    GraphBody body) {
  if (!kDenseFfnDecodeKind.enabled()) return std::nullopt;
  return apply_compiled(kDenseFfnDecodeKind, salt, layer, std::nullopt, inputs, std::move(body));
}

std::optional<Outputs> apply_layer_dense_ffn_prefill_min(uint64_t salt, uint64_t layer, int64_t leading_elements,
                                                         int64_t min_leading_elements, const Inputs& inputs,
                                                         GraphBody body) {
  if (!kDenseFfnPrefillKind.enabled() || leading_elements < min_leading_elements) {
    return std::nullopt;
  }
  return apply_compiled(kDenseFfnPrefillKind, salt, layer, leading_elements, inputs, std::move(body));
}

std::optional<Outputs> apply_layer_moe_decode(uint64_t salt, uint64_t layer, bool one_row, const Inputs& inputs,
                                              GraphBody body) {
  if (!kMoeDecodeKind.enabled() || !one_row) return std::nullopt;
  return apply_compiled(kMoeDecodeKind, salt, layer, std::nullopt, inputs, std::move(body));
}

void clear_compile_caches() {
  Created& all = created();
  base::MutexLock created_lock(all.mu);
  for (Cache* cache : all.caches) {
    base::MutexLock lock(cache->mu);
    if (cache->poisoned) continue;
    cache->entries.clear();
  }
}

uint64_t parse_refresh_threshold(std::optional<std::string_view> raw) {
  constexpr uint64_t kDefault = 10000;
  if (!raw) return kDefault;
  std::string_view t = *raw;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) return kDefault;
  }
  return v == 0 ? kDefault : v;
}

uint64_t compile_cache_refresh_threshold() {
  if (uint64_t o = g_threshold_override.load(std::memory_order_relaxed)) return o;
  static const uint64_t threshold = [] {
    std::optional<std::string> raw = base::env_var("ZO_MLX_COMPILE_CACHE_REFRESH_THRESHOLD");
    return parse_refresh_threshold(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }();
  return threshold;
}

CompileCacheStats compile_cache_stats(const CompileCacheKind& kind) {
  Cache& cache = cache_of(kind);
  base::MutexLock lock(cache.mu);
  return {cache.entries.size(), cache.compiles.load(std::memory_order_relaxed)};
}

CompileCacheStats compile_cache_stats(CompileCache which) { return compile_cache_stats(compile_cache_kind(which)); }

void set_compile_cache_refresh_threshold_for_testing(uint64_t threshold) {
  g_threshold_override.store(threshold, std::memory_order_relaxed);
}

}  // namespace zo::model::layers
