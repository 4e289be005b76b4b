#include "model/execution/prefix_disk_io.h"

namespace zo::model {

bool has_disk_cache(const RunnerPrefixCaches&) { return false; }

std::optional<std::vector<std::uint8_t>> disk_key_bytes_for(const RunnerPrefixCaches&, const MlxPrefixCacheKey&,
                                                            std::span<const std::uint32_t>) {
  return std::nullopt;
}

bool disk_entry_exists(const RunnerPrefixCaches&, const MlxPrefixCacheKey&, std::span<const std::uint32_t>) {
  return false;
}

std::optional<DiskRestoreHit> restore_from_disk(RunnerPrefixCaches&, const MlxPrefixCacheKey&,
                                                std::span<const std::uint32_t>, MlxPrefixCacheTelemetry&) {
  return std::nullopt;
}

bool evaluate_disk_admission(const RunnerPrefixCaches&, std::uint64_t, std::uint64_t, std::uint64_t,
                             MlxPrefixCacheTelemetry&) {
  return false;
}

void store_disk_snapshot(RunnerPrefixCaches&, std::vector<std::uint8_t>,
                         std::shared_ptr<const std::vector<std::uint8_t>>, std::optional<std::uint32_t>, std::uint64_t,
                         std::uint64_t, MlxPrefixCacheTelemetry&) {}

}  // namespace zo::model
