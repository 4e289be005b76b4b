// Key table of the Deraz Ariz MTP group. A model with the draft-cursor road publishes its
// counters; every other model publishes these keys at their initial values.
#pragma once

#include <string_view>

namespace zo::model::telemetry_keys {

inline constexpr std::string_view kDerazArizKeys[] = {
    "zo_mlx_flash_next_mtp_cursor_initialized",
    "zo_mlx_flash_next_mtp_resumed_without_cursor",
    "zo_mlx_flash_next_mtp_cursor_restored",
    "zo_mlx_flash_next_mtp_prefill_absorb_failures",
    "zo_mlx_flash_next_mtp_cursor_dropped",
    "zo_mlx_flash_next_mtp_cursor_paused_steps",
    "zo_mlx_flash_next_mtp_cursor_resumed",
    "zo_mlx_flash_next_mtp_cursor_pause_overflows",
    "zo_mlx_flash_next_mtp_verified_steps",
    "zo_mlx_flash_next_mtp_accepted_steps",
    "zo_mlx_flash_next_mtp_direct_fallback_steps",
    "zo_mlx_flash_next_mtp_step_errors",
    "zo_mlx_flash_next_mtp_correction_wall_us",
    "zo_mlx_flash_next_mtp_bonus_wall_us",
    "zo_mlx_flash_next_mtp_rejection_wall_us",
    "zo_mlx_flash_next_mtp_emitted_tokens",
    "zo_mlx_flash_next_mtp_min_correction_margin_milli",
    "zo_mlx_flash_next_mtp_direct_fallback_not_strict_greedy",
    "zo_mlx_flash_next_mtp_direct_fallback_think_control",
    "zo_mlx_flash_next_mtp_direct_fallback_pending_direct",
    "zo_mlx_flash_next_mtp_direct_fallback_no_budget",
    "zo_mlx_flash_next_mtp_direct_fallback_cursor_unavailable",
    "zo_mlx_flash_next_mtp_direct_fallback_components_unavailable",
    "zo_mlx_flash_next_mtp_direct_fallback_step_error",
};

}  // namespace zo::model::telemetry_keys
