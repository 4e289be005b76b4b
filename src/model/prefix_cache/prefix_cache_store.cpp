#include "model/prefix_cache/prefix_cache_store.h"

#include <cstdlib>
#include <random>

#include "base/env.h"
#include "base/log.h"
#include "model/fastpath/switches.h"

namespace zo::model {
namespace {

constexpr const char* kTarget = "vi_vazare_rur::prefix_cache";

std::optional<std::string> raw_env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

}  // namespace

DensePrefixCacheBudgets prefix_cache_budgets_from_text(const std::optional<std::string>& max_bytes,
                                                       const std::optional<std::string>& max_entries) {
  DensePrefixCacheBudgets b;
  if (max_bytes) {
    if (auto v = base::parse_uint(*max_bytes)) b.max_bytes = *v;
  }
  if (max_entries) {
    if (auto v = base::parse_uint(*max_entries); v && *v <= SIZE_MAX) b.max_entries = static_cast<std::size_t>(*v);
  }
  return b;
}

MlxPrefixCacheStore MlxPrefixCacheStore::from_env() {
  const auto& dir = fastpath::prefix_cache_dir();
  if (dir.has_value() && !fastpath::prefix_cache_disk_disabled()) {
    // The disk cache is not part of the engine yet: say so instead of silently dropping it.
    ZO_WARN(kTarget, "failed to open disk prefix cache; falling back to in-memory only error=\"{}\" dir=\"{}\"",
            "disk prefix cache is not supported yet", *dir);
  }
  MlxPrefixCacheStore store;
  store.dense = std::make_shared<SharedDensePrefixCache>(prefix_cache_budgets_from_text(
      raw_env("ZO_MLX_PREFIX_CACHE_MAX_BYTES"), raw_env("ZO_MLX_PREFIX_CACHE_MAX_ENTRIES")));
  return store;
}

DensePrefixCacheBudgets MlxPrefixCacheStore::dense_budgets() const {
  std::lock_guard<std::mutex> lock(dense->mu);
  return DensePrefixCacheBudgets{dense->cache.max_bytes(), dense->cache.max_entries()};
}

}  // namespace zo::model
