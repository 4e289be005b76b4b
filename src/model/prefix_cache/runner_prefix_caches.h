// RunnerPrefixCaches: what one runner's prefix restore and store work with: the shared store
// (dense cache, disk cache, writer), the runner's own native paged cache over its block pool,
// and the runner facts that go into prefix keys and decide which caches a model may use.
//
// Built once per runner; request execution holds it by shared reference. The dense cache and
// the native cache each have their own mutex, taken for short sections and never together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "model/kv/kv_block_pool.h"
#include "model/prefix_cache/native_prefix_cache.h"
#include "model/prefix_cache/prefix_cache_store.h"

namespace zo::model::families {
struct FamilyModuleTable;  // hooks/family_hooks.h
}  // namespace zo::model::families

namespace zo::model {

struct FamilyWeights;

struct RunnerPrefixCaches {
  RunnerPrefixCaches(MlxPrefixCacheStore s, DensePrefixCacheBudgets native_budgets)
      : store(std::move(s)), native(native_budgets.max_bytes, native_budgets.max_entries) {}

  MlxPrefixCacheStore store;
  base::Mutex native_mu;
  MlxNativePrefixCache native ZO_GUARDED_BY(native_mu);

  std::uint64_t layer_count = 0;
  std::string layer_layout;  // prefix_cache_layer_layout of the runner
  std::optional<std::string> artifact_fingerprint;
  std::string route_policy;  // "direct" or "ngram"
  // The runner's shared block pool, and whether native snapshots may use it.
  std::optional<SharedFaBlockPool> pool;
  bool native_eligible = false;
  // Model facts that narrow what is stored.
  bool any_sliding_window = false;
  bool mla = false;
  bool linear_attention = false;
  std::uint64_t full_attention_interval = 0;  // every such layer is full attention
  // The linear-attention layers are the ones the interval leaves out, each holding convolution
  // and recurrent state. Not so in Nemotron H, whose mixer kinds follow its layer pattern.
  bool interval_linear_layers = false;
  // What a family module binds restored request states to (its own weights; hooks/family_hooks.h,
  // KvStateHooks::bind_caches); null for a model whose family keeps no state of its own.
  std::shared_ptr<const FamilyWeights> family;
  // The family-module table of the model's weights (null: no family's restored state fits).
  const families::FamilyModuleTable* family_modules = nullptr;

  // The dense cache's budgets are both non-zero.
  bool dense_enabled() const { return store.dense && !store.dense->disabled(); }
};

}  // namespace zo::model
