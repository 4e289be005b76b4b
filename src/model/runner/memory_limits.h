// The runner's process-wide memory limits and the automatic no-wire rule.
//
// At construction the runner sets the array library's wired, cache and memory limits from the
// device's recommended working set W and three variables read afresh from the process
// environment (not through the once-per-process switch registry):
//   ZO_MLX_WIRED_LIMIT_SCALE   float, default 0.9, clamped to [0, 1]  -> wired limit scale * W
//   ZO_MLX_CACHE_LIMIT         bytes, default W + W / 2
//   ZO_MLX_MEMORY_LIMIT        bytes, default W; 0 leaves the library's own limit
//   ZO_MLX_DIRECT_CLEAR_CACHE_CADENCE  direct-pipeline steps between cache clears, default 256
// A runner that applied a wired limit holds a WiredResidencyHold, which counts it in the
// process-wide number of wired holders until the hold is destroyed.
//
// After the weights load, maybe_clear_wired_residency runs the "pryn-auto-no-wire-v1" rule: for
// one recognised export on an Apple M5 Max host with at least 128 GiB it clears the wired limit
// again, unless an operator chose a scale, experts stream from disk, or a sibling model holds
// wired residency. On other hosts it only logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zo::model {

// A variable's value read now from the process environment; nullopt when unset or not UTF-8.
std::optional<std::string> fresh_env(const char* name);

// Optional "+" then decimal digits, nothing else, fitting 64 bits.
std::optional<std::uint64_t> parse_limit_u64(const std::optional<std::string>& text);

struct MemoryLimitEnv {
  std::optional<std::string> wired_limit_scale;
  std::optional<std::string> cache_limit;
  std::optional<std::string> memory_limit;
  std::optional<std::string> direct_clear_cache_cadence;

  static MemoryLimitEnv from_process();
};

// What construction sets: each limit is nullopt when it is left alone.
struct MemoryLimitPlan {
  std::optional<std::uint64_t> wired_limit;
  std::optional<std::uint64_t> cache_limit;
  std::optional<std::uint64_t> memory_limit;
  bool operator==(const MemoryLimitPlan&) const = default;
};

// The limits for working set `working_set` (0: unknown). Pure.
MemoryLimitPlan plan_memory_limits(std::uint64_t working_set, const MemoryLimitEnv& env);

// ZO_MLX_DIRECT_CLEAR_CACHE_CADENCE: an unsigned 32-bit decimal, else 256.
std::uint32_t direct_clear_cache_cadence(const std::optional<std::string>& text);
// True on the direct decode pipeline's step `count` (from 1) when the cache is to be cleared.
bool direct_pipeline_clears_cache(std::uint64_t count, std::uint32_t cadence);

// The wiring scale counts as an operator override when it is set and its trimmed text parses
// as a float.
bool wired_scale_is_operator_override(const std::optional<std::string>& text);

// The number of live runners (and runners under construction) that applied a wired limit.
std::uint64_t wired_residency_holders();

// Counts one runner in wired_residency_holders() for its lifetime. Movable, not copyable.
class WiredResidencyHold {
 public:
  WiredResidencyHold() = default;  // holds nothing
  static WiredResidencyHold acquire();
  WiredResidencyHold(WiredResidencyHold&& other) noexcept : held_(other.held_) { other.held_ = false; }
  WiredResidencyHold& operator=(WiredResidencyHold&& other) noexcept;
  WiredResidencyHold(const WiredResidencyHold&) = delete;
  WiredResidencyHold& operator=(const WiredResidencyHold&) = delete;
  ~WiredResidencyHold() { release(); }

  bool held() const { return held_; }
  void release();

 private:
  bool held_ = false;
};

// The plan applied to the array library; the hold is taken when a wired limit was set.
struct AppliedMemoryLimits {
  MemoryLimitPlan plan;
  std::uint64_t working_set = 0;
  WiredResidencyHold hold;
};
AppliedMemoryLimits apply_memory_limits(std::uint64_t working_set, const MemoryLimitEnv& env);

// ---- Memory residency policy of one known export --------------------------------------------

// The file's bytes when it can be read and holds at most 1048576 bytes.
std::optional<std::string> read_metadata_bounded(const std::filesystem::path& path);

struct RecognisedExportDigests {
  std::string config_sha256;
  std::string zoquant_manifest_sha256_a;
  std::string zoquant_manifest_sha256_b;
  static const RecognisedExportDigests& builtin();
};
// config.json and zoquant_manifest.json of `dir` match the digests.
bool is_recognised_export(const std::filesystem::path& dir, const RecognisedExportDigests& digests);

// Host facts of the residency rules; `sysctl` answers one key ("hw.memsize", ...) by running
// "sysctl -n KEY" then "/usr/sbin/sysctl -n KEY".
struct ResidencyHost {
  std::function<std::optional<std::string>(std::string_view key)> sysctl;
  static ResidencyHost system();
  std::optional<std::string> cpu_brand() const;
  std::optional<std::uint64_t> unified_memory_bytes() const;
};

enum class NoWireOutcome : std::uint8_t {
  SkippedOverrideOrStreaming,
  SkippedUnknownExport,
  SkippedSiblingHolder,
  Cleared,
  Kept,
};

// The no-wire rule. `clear_wired` is called (with no argument) to clear the process-wide wired
// limit when the rule applies. Never fails; logs one event per outcome.
NoWireOutcome maybe_clear_wired_residency(const std::filesystem::path& model_dir, bool expert_streaming,
                                          bool holds_wired_residency, const std::optional<std::string>& wired_scale,
                                          const ResidencyHost& host, const RecognisedExportDigests& digests,
                                          const std::function<void()>& clear_wired);
// With the process environment, the real host, the built-in digests and the array library.
NoWireOutcome maybe_clear_wired_residency(const std::filesystem::path& model_dir, bool expert_streaming,
                                          bool holds_wired_residency);

}  // namespace zo::model
