/*
 * Assembles the prefix caches of a store from environment settings. The directory switches decide
 * whether a disk cache is tried; with_disk_dir then opens it, starts its writer and last builds
 * the dense cache, which is made whatever happened on disk. A failed open or spawn is logged and
 * not returned to the caller.
 */
#include "model/prefix_cache/prefix_cache_store.h"

#include <random>

#include "base/env.h"
#include "base/log.h"
#include "base/mutex.h"
#include "model/fastpath/switches.h"
#include "model/prefix_cache/disk_prefix_cache.h"
#include "model/prefix_cache/disk_prefix_writer.h"

namespace zo::model {
namespace {

constexpr const char* kTarget = "vi_vazare_rur::prefix_cache";

// Read afresh on every store build (a test's override answers too).
std::optional<std::string> raw_env(const char* name) { return base::env_var_now(name); }

}  // namespace

DensePrefixCacheBudgets prefix_cache_budgets_from_text(const std::optional<std::string>& max_bytes,
                                                       const std::optional<std::string>& max_entries) {
  // Starts from the defaults and overwrites a field when its text parses, so one bad value does
  // not affect the other. An explicit 0 is kept, which makes the dense cache report itself
  // disabled.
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
  const bool disk_on = dir.has_value() && !fastpath::prefix_cache_disk_disabled();
  return with_disk_dir(disk_on ? dir : std::nullopt);
}

MlxPrefixCacheStore MlxPrefixCacheStore::with_disk_dir(const std::optional<std::string>& dir) {
  MlxPrefixCacheStore store;
  if (dir.has_value()) {
    const DiskPrefixCachePolicy policy = DiskPrefixCachePolicy::from_env();
    if (policy.max_bytes == 0 || policy.max_entries == 0) {
      ZO_INFO(kTarget, "disk prefix cache disabled via zero byte/entry budget");
    } else if (auto disk = DiskPrefixCache::with_policy(*dir, policy); !disk.ok()) {
      ZO_WARN(kTarget, "failed to open disk prefix cache; falling back to in-memory only error=\"{}\" dir=\"{}\"",
              disk.error().to_string(), *dir);
    } else {
      // Must be set before spawn, which is handed store.disk. If spawn fails, the disk cache stays
      // in place without a writer.
      store.disk = std::move(disk).value();
      if (auto writer = DiskPrefixCacheWriter::spawn(store.disk, policy); writer.ok()) {
        store.writer = std::move(writer).value();
      } else {
        ZO_WARN(kTarget, "failed to spawn disk prefix-cache writer; disk stores will run inline error=\"{}\"",
                writer.error());
      }
    }
  }
  store.dense = std::make_shared<SharedDensePrefixCache>(prefix_cache_budgets_from_text(
      raw_env("ZO_MLX_PREFIX_CACHE_MAX_BYTES"), raw_env("ZO_MLX_PREFIX_CACHE_MAX_ENTRIES")));
  return store;
}

// Takes no lock, since budgets is const. dense must be set, which it is not in a
// default-constructed store.
DensePrefixCacheBudgets MlxPrefixCacheStore::dense_budgets() const { return dense->budgets; }

}  // namespace zo::model
