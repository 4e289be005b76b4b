/*
 * Turns the device's working-set size and environment overrides into MLX wired, cache and memory
 * limits, applies them, and can later lift the wired limit for a recognised export on a matching
 * host. Planning is plain arithmetic, while applying changes process-wide MLX settings and takes a
 * counted hold when a wired limit is set. The residency policy reads that count, so that unwiring
 * for one model doesn't affect a sibling that still holds wired memory.
 */
#include "model/runner/memory_limits.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "base/env.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "mlx_sys/stream.h"
#include "model/hardware/hardware.h"

namespace zo::model {
namespace {

constexpr const char* kRunnerTarget = "vi_vazare_rur::runner";
// The warning for the Kept outcome also spells this name out in its text, so a rename must change
// both places.
constexpr const char* kNoWirePolicy = "pryn-auto-no-wire-v1";
constexpr std::uint64_t kNoWireMinMemory = 137438953472ull;  // 128 GiB

// Shared by all models in the process. WiredResidencyHold raises and lowers it, and the residency
// policy reads it.
std::atomic<std::uint64_t> g_wired_holders{0};

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + base::debug_quote(*v) + ")" : "None";
}
std::string debug_optional(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

std::optional<std::string> fresh_env(const char* name) { return base::env_var_now(name); }

// Missing text and text that isn't a number both give nullopt, so callers fall back to their
// default in either case.
std::optional<std::uint64_t> parse_limit_u64(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return base::parse_uint(*text);
}

MemoryLimitEnv MemoryLimitEnv::from_process() {
  return MemoryLimitEnv{fresh_env("ZO_MLX_WIRED_LIMIT_SCALE"), fresh_env("ZO_MLX_CACHE_LIMIT"),
                        fresh_env("ZO_MLX_MEMORY_LIMIT"), fresh_env("ZO_MLX_DIRECT_CLEAR_CACHE_CADENCE")};
}

// With w = 1000 and no overrides the plan is wired 900, cache 1500 and memory 1000. With w = 0
// there is no wired limit, and the other two appear only if the environment supplies them.
MemoryLimitPlan plan_memory_limits(std::uint64_t w, const MemoryLimitEnv& env) {
  MemoryLimitPlan plan;
  if (w > 0) {
    double scale = 0.9;
    if (env.wired_limit_scale) {
      if (auto s = base::parse_double_saturating(*env.wired_limit_scale)) scale = *s;
    }
    // NaN fails every comparison, so the negated test is what catches it. A scale of 0 still
    // produces a wired limit, of zero bytes, rather than none.
    if (!(scale >= 0.0)) scale = 0.0;  // negatives and NaN
    if (scale > 1.0) scale = 1.0;
    const double bytes = scale * static_cast<double>(w);
    // The literal rounds to 2^64 as a double. Converting a double that large to a 64-bit integer
    // is undefined, so it saturates instead.
    plan.wired_limit =
        bytes >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes);
  }
  if (auto c = parse_limit_u64(env.cache_limit)) {
    plan.cache_limit = *c;
  } else if (w > 0) {
    // Checking w against the maximum minus half avoids the wraparound that testing w + half would
    // suffer.
    const std::uint64_t half = w / 2;
    plan.cache_limit =
        w > std::numeric_limits<std::uint64_t>::max() - half ? std::numeric_limits<std::uint64_t>::max() : w + half;
  }
  // An explicit 0 means no memory limit is set, whereas an explicit cache limit of 0 is kept and
  // applied.
  const std::uint64_t memory = parse_limit_u64(env.memory_limit).value_or(w);
  if (memory > 0) plan.memory_limit = memory;
  return plan;
}

// Missing, unparseable or over-32-bit values give 256. Zero is passed through and turns periodic
// clearing off.
std::uint32_t direct_clear_cache_cadence(const std::optional<std::string>& text) {
  auto v = parse_limit_u64(text);
  return v && *v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*v) : 256u;
}

// Counts start at 1: a cadence of 256 clears at 1, 257 and 513. Testing count first keeps the
// unsigned subtraction from wrapping at 0.
bool direct_pipeline_clears_cache(std::uint64_t count, std::uint32_t cadence) {
  return cadence != 0 && count >= 1 && (count - 1) % cadence == 0;
}

// Any parseable number counts, even 0.9, which equals the default scale.
bool wired_scale_is_operator_override(const std::optional<std::string>& text) {
  return text.has_value() && base::parse_double_saturating(base::trim_unicode_white_space(*text)).has_value();
}

std::uint64_t wired_residency_holders() { return g_wired_holders.load(std::memory_order_acquire); }

WiredResidencyHold WiredResidencyHold::acquire() {
  g_wired_holders.fetch_add(1, std::memory_order_acq_rel);
  WiredResidencyHold h;
  h.held_ = true;
  return h;
}

// The current hold is released before taking the other's, or its count would never be given back.
// Clearing the source keeps one hold from being subtracted twice.
WiredResidencyHold& WiredResidencyHold::operator=(WiredResidencyHold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

// Clearing held_ makes a second call harmless.
void WiredResidencyHold::release() {
  if (held_) g_wired_holders.fetch_sub(1, std::memory_order_acq_rel);
  held_ = false;
}

// A hold is taken only if a wired limit was set, and it travels in the result, so the caller
// decides how long this model counts as a holder. Limits missing from the plan leave MLX's current
// settings alone.
AppliedMemoryLimits apply_memory_limits(std::uint64_t working_set, const MemoryLimitEnv& env) {
  AppliedMemoryLimits out;
  out.working_set = working_set;
  out.plan = plan_memory_limits(working_set, env);
  if (out.plan.wired_limit) {
    mlx_sys::transforms::set_wired_limit(static_cast<std::size_t>(*out.plan.wired_limit));
    out.hold = WiredResidencyHold::acquire();
  }
  if (out.plan.cache_limit) mlx_sys::transforms::set_cache_limit(static_cast<std::size_t>(*out.plan.cache_limit));
  if (out.plan.memory_limit) mlx_sys::transforms::set_memory_limit(static_cast<std::size_t>(*out.plan.memory_limit));
  return out;
}

std::optional<std::string> read_metadata_bounded(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  constexpr std::size_t kLimit = 1048576;
  // The extra byte tells a file of exactly 1 MiB, which is accepted, from a longer one, which is
  // rejected.
  std::string out(kLimit + 1, '\0');
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Reaching the end early sets the fail bit for any file within the limit, so only bad() signals
  // a real read error here.
  if (f.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(f.gcount());
  if (got > kLimit) return std::nullopt;
  out.resize(got);
  return out;
}

const RecognisedExportDigests& RecognisedExportDigests::builtin() {
  static const RecognisedExportDigests d{
      "cfad0f0db2217147bf328b733200cfe6913dc29f6a141dead8d4c37a1998a76b",
      "368efe63cd8fd0f4e3224083cf10959593e2b727f6ea7c10f258dff8cd7c74b0",
      "16312460d8b4517bdd02927375545afbea8fe4e2c0d311068cdc6fc998de47f2",
  };
  return d;
}

// Digests cover the raw bytes, so even a whitespace change makes an export unknown. The config has
// one accepted digest, the quantisation manifest either of two.
bool is_recognised_export(const std::filesystem::path& dir, const RecognisedExportDigests& digests) {
  auto config = read_metadata_bounded(dir / "config.json");
  auto quant = read_metadata_bounded(dir / "zoquant_manifest.json");
  if (!config || !quant) return false;
  const std::string quant_sha = base::sha256_hex(*quant);
  return base::sha256_hex(*config) == digests.config_sha256 &&
         (quant_sha == digests.zoquant_manifest_sha256_a || quant_sha == digests.zoquant_manifest_sha256_b);
}

ResidencyHost ResidencyHost::system() {
  // Tries the bare command name first and the fixed path only if that yields nothing.
  return ResidencyHost{[](std::string_view key) -> std::optional<std::string> {
    const std::vector<std::string> args{"-n", std::string(key)};
    if (auto v = hardware::command_stdout("sysctl", args)) return v;
    return hardware::command_stdout("/usr/sbin/sysctl", args);
  }};
}

std::optional<std::string> ResidencyHost::cpu_brand() const { return sysctl("machdep.cpu.brand_string"); }

std::optional<std::uint64_t> ResidencyHost::unified_memory_bytes() const {
  auto v = sysctl("hw.memsize");
  return v ? base::parse_uint(*v) : std::nullopt;
}

// The override and streaming tests come first, so those cases skip the file hashing and the host
// queries.
NoWireOutcome maybe_clear_wired_residency(const std::filesystem::path& dir, bool expert_streaming,
                                          bool holds_wired_residency, const std::optional<std::string>& wired_scale,
                                          const ResidencyHost& host, const RecognisedExportDigests& digests,
                                          const std::function<void()>& clear_wired) {
  const bool override_set = wired_scale_is_operator_override(wired_scale);
  if (override_set || expert_streaming) {
    ZO_DEBUG(kRunnerTarget,
             "automatic no-wire residency skipped: operator override or expert streaming policy={} "
             "operator_override={} expert_streaming_active={}",
             kNoWirePolicy, override_set, expert_streaming);
    return NoWireOutcome::SkippedOverrideOrStreaming;
  }
  if (!is_recognised_export(dir, digests)) {
    ZO_DEBUG(kRunnerTarget, "automatic no-wire residency skipped: export metadata is unknown or unreadable policy={}",
             kNoWirePolicy);
    return NoWireOutcome::SkippedUnknownExport;
  }
  std::uint64_t holders = wired_residency_holders();
  // Leaves out the caller's own hold: a count of 1 means no siblings if this model holds it, and
  // one sibling if not. The zero test prevents wraparound.
  const std::uint64_t siblings = holds_wired_residency ? (holders > 0 ? holders - 1 : 0) : holders;
  const std::optional<std::uint64_t> memory = host.unified_memory_bytes();
  const std::optional<std::string> brand = host.cpu_brand();
  if (siblings > 0) {
    ZO_WARN(
        kRunnerTarget,
        "automatic no-wire residency skipped: a sibling model holds wired residency policy={} sibling_wired_holders={}",
        kNoWirePolicy, siblings);
    return NoWireOutcome::SkippedSiblingHolder;
  }
  // The brand must match exactly. An unreadable brand or memory size fails the test, so the wiring
  // is kept.
  if (brand == "Apple M5 Max" && memory && *memory >= kNoWireMinMemory) {
    clear_wired();
    ZO_INFO(kRunnerTarget,
            "automatic no-wire residency policy applied; cleared process-wide wired residency after load policy={}",
            kNoWirePolicy);
    return NoWireOutcome::Cleared;
  }
  ZO_WARN(kRunnerTarget,
          "automatic no-wire residency kept the existing wiring policy: pryn-auto-no-wire-v1 applies to Apple M5 Max "
          "hosts with at least 128 GiB. On Apple M4 Pro with exactly 64 GiB, expert residency is decided by "
          "pryn-session-resident-v1 policy={} unified_memory_bytes={} cpu_brand={}",
          kNoWirePolicy, debug_optional(memory), debug_optional(brand));
  return NoWireOutcome::Kept;
}

// Binds the policy to the real environment, host and digests; clearing means setting MLX's wired
// limit to 0.
NoWireOutcome maybe_clear_wired_residency(const std::filesystem::path& dir, bool expert_streaming,
                                          bool holds_wired_residency) {
  return maybe_clear_wired_residency(
      dir, expert_streaming, holds_wired_residency, fresh_env("ZO_MLX_WIRED_LIMIT_SCALE"), ResidencyHost::system(),
      RecognisedExportDigests::builtin(), [] { mlx_sys::transforms::set_wired_limit(0); });
}

}  // namespace zo::model
