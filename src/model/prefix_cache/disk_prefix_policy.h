// The disk prefix cache's policy, read from the environment once per store, and its cost model:
// running estimates of how fast the disk writes and restores snapshots, which the adaptive
// admission of new entries weighs against the prefill time a snapshot saves.
//
//   DiskPrefixCachePolicy p = DiskPrefixCachePolicy::from_env();   // ZO_MLX_PREFIX_CACHE_DISK_*
//   cost.record_write(bytes, micros);                              // writer thread, per entry
//
// Invalid values are logged ("invalid disk prefix-cache env value; using default") and the
// defaults apply. The cost model is guarded by a mutex of its own (DiskCostModelCell).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/mutex.h"

namespace zo::model {

enum class DiskAdmission : std::uint8_t { Disabled = 0, Adaptive = 1, Always = 2 };

struct DiskPrefixCachePolicy {
  std::uint64_t max_bytes = 8589934592ull;
  DiskAdmission admission = DiskAdmission::Adaptive;
  std::size_t max_entries = 1024;
  std::uint32_t min_prefix_tokens = 2048;
  std::uint64_t max_entry_bytes = 536870912ull;  // min(max_bytes / 4, 512 MiB) unless set
  std::uint64_t min_savings_us = 10000;
  std::size_t io_chunk_bytes = 4194304;  // 64 KiB..16 MiB
  std::size_t write_queue_depth = 2;     // 1..8
  std::uint64_t shutdown_drain_ms = 5000;
  bool page_store = false;
  std::size_t page_bytes = 4194304;  // 64 KiB..16 MiB
  std::uint64_t page_gc_grace_ms = 60000;

  // Reads the ZO_MLX_PREFIX_CACHE_DISK_* variables as they are now.
  static DiskPrefixCachePolicy from_env();
  // One numeric variable: unset (or not UTF-8) gives nullopt silently; a value that is not
  // decimal digits with one optional "+" after trimming, or overflows `max`, is logged and
  // gives nullopt.
  static std::optional<std::uint64_t> parsed(std::string_view name, std::uint64_t max = UINT64_MAX);
};

struct DiskCostModel {
  bool calibrated = false;
  double write_bytes_per_us = 0.0;
  double restore_bytes_per_us = 0.0;

  // After a disk hit: an exponential average (weight 0.2) of a calibrated model.
  void record_restore(std::uint64_t bytes, std::uint64_t micros);
  // After a committed write: calibrates an uncalibrated model (both estimates), else averages
  // the write estimate.
  void record_write(std::uint64_t bytes, std::uint64_t micros);
  // The start-up measurement: taken only by an uncalibrated model.
  void calibrate(double write_bytes_per_us, double restore_bytes_per_us);
};

struct DiskCostModelCell {
  base::Mutex mu;
  DiskCostModel model ZO_GUARDED_BY(mu);

  DiskCostModel read() {
    base::MutexLock lock(mu);
    return model;
  }
};

}  // namespace zo::model
