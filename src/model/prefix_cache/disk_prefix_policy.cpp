/*
 * Builds the disk cache policy from environment variables and keeps running estimates of disk
 * throughput. Each numeric setting goes through one parser that yields nothing for an unusable
 * value, so the default stays in place; some results are then clamped to a working range. The cost
 * model needs a first write sample or an explicit calibration before restore samples count, and
 * from then on it blends each new sample into the old rate.
 */
#include "model/prefix_cache/disk_prefix_policy.h"

#include <algorithm>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "model/fastpath/parse.h"

namespace zo::model {

namespace {

constexpr const char* kPolicyTarget = "vi_vazare_rur::prefix_cache";

std::uint64_t disk_policy_or_default(std::string_view name, std::uint64_t fallback, std::uint64_t max = UINT64_MAX) {
  return DiskPrefixCachePolicy::parsed(name, max).value_or(fallback);
}

// Out-of-range values are pulled to the nearest bound without a warning, unlike values that fail
// to parse.
std::size_t disk_policy_clamp(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return static_cast<std::size_t>(std::clamp(v, lo, hi));
}

}  // namespace

std::optional<std::uint64_t> DiskPrefixCachePolicy::parsed(std::string_view name, std::uint64_t max) {
  const std::optional<std::string> raw = base::env_var_now(name);
  // Unset, or a value that is not text (not valid UTF-8): the default, without a warning.
  if (!raw.has_value() || !base::is_valid_utf8(*raw)) return std::nullopt;
  const std::string trimmed = std::string(base::trim_unicode_white_space(*raw));
  std::optional<std::uint64_t> v = base::parse_uint(trimmed);
  // Malformed text and numbers above max are treated alike; the warning names the variable but
  // leaves out its value.
  if (!v.has_value() || *v > max) {
    ZO_WARN(kPolicyTarget, "invalid disk prefix-cache env value; using default name={}", name);
    return std::nullopt;
  }
  return v;
}

DiskPrefixCachePolicy DiskPrefixCachePolicy::from_env() {
  DiskPrefixCachePolicy p;
  p.max_bytes = disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_MAX_BYTES", p.max_bytes);
  if (std::optional<std::string> a = base::env_var_now("ZO_MLX_PREFIX_CACHE_DISK_ADMISSION")) {
    const std::string t = std::string(base::trim_unicode_white_space(*a));
    // Matching is case-sensitive. An empty value or "adaptive" keeps the default admission
    // silently, while other unknown text keeps it with a warning.
    if (t == "always") {
      p.admission = DiskAdmission::Always;
    } else if (t == "disabled") {
      p.admission = DiskAdmission::Disabled;
    } else if (!t.empty() && t != "adaptive") {
      ZO_WARN(kPolicyTarget, "invalid ZO_MLX_PREFIX_CACHE_DISK_ADMISSION; using adaptive");
    }
  }
  p.max_entries =
      static_cast<std::size_t>(disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_MAX_ENTRIES", p.max_entries));
  // The UINT32_MAX limit makes a larger value fall back to the default instead of being truncated
  // by the cast.
  p.min_prefix_tokens = static_cast<std::uint32_t>(
      disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_MIN_PREFIX_TOKENS", p.min_prefix_tokens, UINT32_MAX));
  // Must follow the max_bytes read, since the default derives from it: a 1 GiB cache allows 256
  // MiB per entry, and from 2 GiB upward the 512 MiB cap applies. An explicit setting is not held
  // to either bound.
  p.max_entry_bytes = disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_MAX_ENTRY_BYTES",
                                             std::min<std::uint64_t>(p.max_bytes / 4, 536870912ull));
  p.min_savings_us = disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_MIN_SAVINGS_US", p.min_savings_us);
  p.io_chunk_bytes = disk_policy_clamp(
      disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_IO_CHUNK_BYTES", p.io_chunk_bytes), 65536, 16777216);
  // A setting of 0 becomes 1 and 100 becomes 8.
  p.write_queue_depth = disk_policy_clamp(
      disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_WRITE_QUEUE_DEPTH", p.write_queue_depth), 1, 8);
  p.shutdown_drain_ms = disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_SHUTDOWN_DRAIN_MS", p.shutdown_drain_ms);
  if (std::optional<std::string> s = base::env_var_now("ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE")) {
    p.page_store = fastpath::parse_bool_value(*s);
  }
  p.page_bytes =
      disk_policy_clamp(disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_PAGE_BYTES", p.page_bytes), 65536, 16777216);
  p.page_gc_grace_ms = disk_policy_or_default("ZO_MLX_PREFIX_CACHE_DISK_PAGE_GC_GRACE_MS", p.page_gc_grace_ms);
  return p;
}

void DiskCostModel::record_restore(std::uint64_t bytes, std::uint64_t micros) {
  // Zero micros would divide by zero, and before calibration there is no earlier rate to blend
  // with, so such samples are dropped.
  if (bytes == 0 || micros == 0 || !calibrated) return;
  // Moving average with one fifth weight on the new sample: an old rate of 100 and a sample of 200
  // give 120.
  restore_bytes_per_us = 0.2 * (static_cast<double>(bytes) / static_cast<double>(micros)) + 0.8 * restore_bytes_per_us;
}

void DiskCostModel::record_write(std::uint64_t bytes, std::uint64_t micros) {
  if (bytes == 0 || micros == 0) return;
  const double rate = static_cast<double>(bytes) / static_cast<double>(micros);
  if (calibrated) {
    write_bytes_per_us = 0.2 * rate + 0.8 * write_bytes_per_us;
  } else {
    // The first write seeds both rates, so restores have an estimate before one has been timed.
    calibrated = true;
    write_bytes_per_us = rate;
    restore_bytes_per_us = rate;
  }
}

void DiskCostModel::calibrate(double write_rate, double restore_rate) {
  // Rates already in place win, so a late calibration cannot overwrite measured ones.
  if (calibrated) return;
  calibrated = true;
  write_bytes_per_us = write_rate;
  restore_bytes_per_us = restore_rate;
}

}  // namespace zo::model
