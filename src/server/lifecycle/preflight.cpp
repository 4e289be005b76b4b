/*
 * Estimates whether an incoming model fits in device memory before it is built, and refuses the
 * load with a 422 when it does not. The budget comes from the device's recommended working set and
 * the system's wired limit; the demand is memory already in use plus an estimate from the new
 * model's weights and manifest. The check refuses only on figures it could obtain: if it is
 * switched off, or the working set or weight size is unknown, the load proceeds. Sums saturate, so
 * huge inputs cannot wrap round to a small projection.
 */
#include "server/lifecycle/preflight.h"

#include <chrono>
#include <cstdio>

#include "base/env.h"
#include "base/file.h"
#include "base/process.h"
#include "base/saturating.h"
#include "base/text.h"
#include "core/manifest/kv_geometry.h"
#include "core/manifest/manifest_json.h"
#include "sdk/device_memory.h"
#include "server/state/model_files.h"

namespace zo::server::lifecycle {
namespace {

using base::sat_add;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Smaller than the other headroom because the KV pool is then counted separately.
constexpr std::uint64_t kHeadroomWithKv = 512 * kMiB;
constexpr std::uint64_t kHeadroomWithoutKv = 768 * kMiB;
// The extra MiB puts a machine with exactly 36 GiB below the threshold.
constexpr std::uint64_t kLargeMemoryThreshold = 36 * 1024 * kMiB + kMiB;

bool preflight_enabled() {
  std::optional<std::string> v = base::env_var_now("ZO_SERVER_LOAD_MEMORY_PREFLIGHT");
  if (!v) return true;
  std::string t = base::ascii_lowercase(base::trim_unicode_white_space(*v));
  return !(t == "0" || t == "false" || t == "off");
}

// Accepts one optional "+" and then digits only: "+12" gives 12, while "12 MB", an empty text or a
// value above 64 bits gives nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps need the test. For 18446744073709551616 the last multiplication still fits, and
    // adding the 6 overflows.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

std::string gib(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

std::uint64_t token_capacity(const sdk::EngineSessionConfig& c) {
  // The first factor is widened before multiplying, so the product is formed in 64 bits.
  return std::uint64_t{c.kv_config.block_size_tokens} * c.kv_config.total_blocks;
}

}  // namespace

// Child programs always get a bounded wait (ARCHITECTURE.md); a sysctl that outlasts 5 s counts
// as one that gave no value, the same absent case as a failed run.
std::optional<std::uint64_t> sysctl_value(std::string_view key) {
  auto out = base::run({"sysctl", "-n", std::string(key)}, {}, std::chrono::seconds(5));
  if (!out.ok()) return std::nullopt;
  return parse_unsigned(base::trim_unicode_white_space(out->stdout_data));
}

std::optional<std::uint64_t> iogpu_wired_limit_floor() {
  std::optional<std::uint64_t> memsize = sysctl_value("hw.memsize");
  if (!memsize) return std::nullopt;
  std::optional<std::uint64_t> mb = sysctl_value("iogpu.wired_limit_mb");
  // A limit of 0 is handled like an unreadable one, and a share of physical memory stands in for
  // it. With 36 GiB, 36864 MiB x 2/3 gives 24576 MiB; with 64 GiB, 65536 x 3/4 gives 49152.
  if (!mb || *mb == 0) {
    const std::uint64_t m = *memsize / kMiB;
    mb = *memsize < kLargeMemoryThreshold ? (2 * m) / 3 : (3 * m) / 4;
  }
  return base::sat_mul(*mb, kMiB);
}

// An unreadable manifest and unusable geometry both give nullopt, which makes
// estimate_model_memory use the larger headroom instead of failing.
std::optional<core::ManifestKvGeometry> manifest_kv_geometry(const std::filesystem::path& dir) {
  auto text = base::read_file((dir / "model-manifest.json").string());
  if (!text.ok()) return std::nullopt;
  auto geometry = core::read_manifest_kv_geometry(*text);
  if (!geometry.ok()) return std::nullopt;
  return std::move(geometry).value();
}

std::optional<ModelMemoryEstimate> estimate_model_memory(const std::filesystem::path& dir, std::uint64_t tokens) {
  std::optional<std::uint64_t> weights = state::model_weight_bytes(dir);
  if (!weights) return std::nullopt;
  ModelMemoryEstimate e;
  if (std::optional<core::ManifestKvGeometry> geometry = manifest_kv_geometry(dir)) {
    e.kv_pool_bytes = core::estimated_kv_pool_bytes(*geometry, tokens);
  }
  // Weights plus one eighth, then pool and headroom. Weights of 8 GiB with a 2 GiB pool give 8 + 1
  // + 2 + 0.5 = 11.5 GiB; without a known pool, 8 + 1 + 0.75 = 9.75 GiB.
  e.bytes = sat_add(sat_add(*weights, *weights / 8),
                    e.kv_pool_bytes ? sat_add(*e.kv_pool_bytes, kHeadroomWithKv) : kHeadroomWithoutKv);
  return e;
}

base::Result<void, state::ErrorReply> memory_preflight(const state::AppState& app, const std::filesystem::path& dir,
                                                       bool memory_constrained) {
  if (!preflight_enabled()) return {};
  const std::uint64_t ws = sdk::device_recommended_working_set_bytes();
  if (ws == 0) return {};
  std::uint64_t budget = ws;
  // The wired limit can only raise the budget, never lower it.
  if (std::optional<std::uint64_t> floor = iogpu_wired_limit_floor()) budget = std::max(ws, *floor);

  const state::LiveState current = app.snapshot();
  // The incoming model's KV pool is sized with the current model's token capacity, or 0 tokens
  // when that model has no session configuration.
  const std::uint64_t tokens = current.session_config ? token_capacity(*current.session_config) : 0;
  std::optional<ModelMemoryEstimate> incoming = estimate_model_memory(dir, tokens);
  if (!incoming) return {};

  std::uint64_t resident_total = 0, resident_default = 0;
  for (const state::LiveState& live : app.snapshots()) {
    if (!live.session_config || !live.session_config->mlx_model_artifacts_dir) continue;
    auto e = estimate_model_memory(*live.session_config->mlx_model_artifacts_dir, token_capacity(*live.session_config));
    // A model that cannot be estimated adds nothing to the resident total.
    if (!e) continue;
    resident_total = sat_add(resident_total, e->bytes);
    if (*live.model_id == *current.model_id) resident_default = e->bytes;
  }
  const std::optional<std::uint64_t> active = sdk::device_active_bytes();
  // A measured value wins over the sum of estimates, even when it is 0.
  const std::uint64_t baseline = active ? *active : resident_total;
  // Only a memory-constrained load gets credit for the current model's memory. The credit is an
  // estimate and may exceed the measured baseline, so the unsigned subtraction is held at 0: 10
  // GiB measured less 11.5 GiB estimated counts as 0.
  const std::uint64_t used =
      memory_constrained ? (baseline > resident_default ? baseline - resident_default : 0) : baseline;
  const std::uint64_t projected = sat_add(used, incoming->bytes);
  // A projection equal to the budget still passes.
  if (projected <= budget) return {};
  const std::string incoming_text = incoming->kv_pool_bytes ? gib(incoming->bytes) + " GiB estimated (incl. " +
                                                                  gib(*incoming->kv_pool_bytes) + " GiB KV pool)"
                                                            : gib(incoming->bytes) + " GiB estimated";
  return base::err(state::error_response(
      422, "insufficient_memory",
      "projected peak device allocation " + gib(projected) + " GiB (" +
          (active ? "measured MLX active" : "manifest-estimated") + " resident baseline " + gib(baseline) +
          " GiB + incoming model " + incoming_text + ") exceeds the Metal working-set budget " + gib(budget) +
          " GiB; unload a model first, use load_policy=memory_constrained for replace, or set "
          "ZO_SERVER_LOAD_MEMORY_PREFLIGHT=off to override"));
}

}  // namespace zo::server::lifecycle
