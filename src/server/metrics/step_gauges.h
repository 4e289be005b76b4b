// EngineStepGauges: the 62 per-model engine-step figures the metrics page reports, taken out
// of a model's EngineStepStats (counters, latest values and the route counters it tracks).
//
// Field numbers run from 1 to 62 in the order of the engine-step families; `at(n)` reads
// field n. The seven direct-fallback reasons are fields 40 to 46, in the order of
// kDirectFallbackReasonKeys.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "server/state/metrics.h"

namespace zo::server::metrics {

// The route keys of the direct-fallback reasons; a reason is what follows
// kDirectFallbackKeyPrefix.
inline constexpr std::string_view kDirectFallbackKeyPrefix = "zo_mlx_flash_next_mtp_direct_fallback_";
inline constexpr std::array<std::string_view, 7> kDirectFallbackReasonKeys = {
    "zo_mlx_flash_next_mtp_direct_fallback_not_strict_greedy",
    "zo_mlx_flash_next_mtp_direct_fallback_think_control",
    "zo_mlx_flash_next_mtp_direct_fallback_pending_direct",
    "zo_mlx_flash_next_mtp_direct_fallback_no_budget",
    "zo_mlx_flash_next_mtp_direct_fallback_cursor_unavailable",
    "zo_mlx_flash_next_mtp_direct_fallback_components_unavailable",
    "zo_mlx_flash_next_mtp_direct_fallback_step_error",
};

struct EngineStepGauges {
  static constexpr int kFields = 62;
  std::array<std::uint64_t, kFields> fields{};

  std::uint64_t at(int field) const { return fields[static_cast<std::size_t>(field - 1)]; }

  static EngineStepGauges from(const state::EngineStepStats& stats);
};

}  // namespace zo::server::metrics
