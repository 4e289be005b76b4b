// MlxPrefixCacheStore: the prefix caches that may outlive one runner, shared by reference
// between the runners of one model (the server builds one store per model; a runner built
// without one builds its own with from_env).
//
// The store holds the dense in-memory cache behind its mutex, and the optional disk cache and
// its writer thread.
//
//   MlxPrefixCacheStore store = MlxPrefixCacheStore::from_env();
//   DensePrefixCacheBudgets b = store.dense_budgets();   // fixed when the store is made
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "model/prefix_cache/dense_prefix_cache.h"

namespace zo::model {

inline constexpr std::uint64_t kDefaultPrefixCacheMaxBytes = 536870912;
inline constexpr std::size_t kDefaultPrefixCacheMaxEntries = 64;

struct DensePrefixCacheBudgets {
  std::uint64_t max_bytes = kDefaultPrefixCacheMaxBytes;
  std::size_t max_entries = kDefaultPrefixCacheMaxEntries;
  bool operator==(const DensePrefixCacheBudgets&) const = default;
};

class DiskPrefixCache;        // disk_prefix_cache.h
class DiskPrefixCacheWriter;  // disk_prefix_writer.h

struct SharedDensePrefixCache {
  explicit SharedDensePrefixCache(DensePrefixCacheBudgets b) : budgets(b), cache(b.max_bytes, b.max_entries) {}
  // Fixed at construction, so readable without the lock.
  const DensePrefixCacheBudgets budgets;
  bool disabled() const { return budgets.max_bytes == 0 || budgets.max_entries == 0; }
  base::Mutex mu;
  MlxPrefixCache cache ZO_GUARDED_BY(mu);
};

struct MlxPrefixCacheStore {
  std::shared_ptr<SharedDensePrefixCache> dense;
  std::shared_ptr<DiskPrefixCache> disk;          // none without a cache directory
  std::shared_ptr<DiskPrefixCacheWriter> writer;  // none without a disk cache (or a thread)

  // Builds a store from the environment; never fails. Reads ZO_MLX_PREFIX_CACHE_MAX_BYTES and
  // ZO_MLX_PREFIX_CACHE_MAX_ENTRIES afresh (decimal digits with one optional leading "+", no
  // trimming; anything else gives the default) and the process-wide cache-directory switches
  // (ZO_MLX_PREFIX_CACHE_DIR, ZO_MLX_PREFIX_CACHE_DISK_DISABLED). Every problem with the disk
  // cache is logged and leaves the store in memory only.
  static MlxPrefixCacheStore from_env();
  // The same with the disk cache in `dir` (none: in memory only); the disk policy is read from
  // the ZO_MLX_PREFIX_CACHE_DISK_* variables as they are now.
  static MlxPrefixCacheStore with_disk_dir(const std::optional<std::string>& dir);

  // Locks the dense cache once and copies its budgets.
  DensePrefixCacheBudgets dense_budgets() const;
};

// The budget variables as from_env reads them (nullopt text = unset).
DensePrefixCacheBudgets prefix_cache_budgets_from_text(const std::optional<std::string>& max_bytes,
                                                       const std::optional<std::string>& max_entries);

}  // namespace zo::model
