// The Gemma 4 MoE profile: a process-wide record of the Gemma 4 layer timer's stage times and the
// counters of its expert layers, kept while ZO_MLX_GEMMA4_MOE_PROFILE is on. The layer timer runs
// on one-token steps (gemma4_layer.h): the shared attention half times the attention stage
// through the layer's variant, the dual-path feed-forward its dense, router, expert and
// combining stages. The family's module row publishes the record with every step's route
// decisions (gemma4_step_telemetry.h) and discards it after the construction warm-ups.
//
// Thread-safe (the record has its own mutex); every addition saturates at 4294967295; time
// fields hold microseconds.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mlx_sys/array.h"
#include "model/profile/forward_profile.h"

namespace zo::model {

// Read once per process.
inline constexpr std::string_view kGemma4MoeProfileSwitch = "ZO_MLX_GEMMA4_MOE_PROFILE";

// Stage times: attention, dense, router, expert, post (indices 0..4).
struct Gemma4MoeProfileSnapshot {
  std::uint32_t enabled = 0;
  std::uint32_t decode_layers = 0;
  std::uint32_t topk_selections = 0;
  std::uint32_t sorted_gather_layers = 0;
  std::uint32_t unsorted_gather_layers = 0;
  std::array<std::uint32_t, 5> stages{};
  bool operator==(const Gemma4MoeProfileSnapshot&) const = default;
};

// With `active`: evaluate `arrays`, time the stage since `start` and add it to the record's
// stage (sets enabled); else nothing is evaluated. REQUIRES: stage < 5.
void profile_eval_elapsed(bool active, std::size_t stage, ProfileClock::time_point start,
                          const std::vector<const mlx_sys::MlxArray*>& arrays);

// Adds the counters of `delta` (not its stages) to the record and sets enabled.
void record_gemma4_moe_counters(const Gemma4MoeProfileSnapshot& delta);

// Copies and resets the record; zeros, the record untouched, while the switch is off.
Gemma4MoeProfileSnapshot take_gemma4_moe_profile_snapshot();

}  // namespace zo::model
