/*
 * Flattens the MoE profile snapshot and the drafter's step facts into lists of named route
 * decisions. Key names are paired with values by position, so the order of each name table has to
 * follow the order of the array it labels. The profile group disappears when nothing was
 * collected, while the drafter group is emitted in full even when its values are zero.
 */
#include "model/families/gemma4/gemma4_step_telemetry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>

namespace zo::model::families {

std::vector<core::RouteDecision> gemma4_moe_profile_decisions(const Gemma4MoeProfileSnapshot& g) {
  if (g.enabled == 0) return {};
  static constexpr std::string_view kStages[] = {"attention", "dense", "router", "expert", "post"};
  // A stage added to the snapshot without a name here fails to compile instead of reading past the
  // name table.
  static_assert(std::size(kStages) == std::tuple_size_v<decltype(g.stages)>);
  std::vector<core::RouteDecision> out = {
      {"zo_mlx_gemma4_moe_profile_enabled", g.enabled},
      {"zo_mlx_gemma4_moe_profile_decode_layers", g.decode_layers},
      {"zo_mlx_gemma4_moe_profile_topk_selections", g.topk_selections},
      {"zo_mlx_gemma4_moe_profile_sorted_gather_layers", g.sorted_gather_layers},
      {"zo_mlx_gemma4_moe_profile_unsorted_gather_layers", g.unsorted_gather_layers},
  };
  for (std::size_t i = 0; i < g.stages.size(); ++i) {
    out.push_back({"zo_mlx_gemma4_moe_profile_" + std::string(kStages[i]) + "_wall_us", g.stages[i]});
  }
  return out;
}

std::vector<core::RouteDecision> take_gemma4_moe_profile_decisions() {
  return gemma4_moe_profile_decisions(take_gemma4_moe_profile_snapshot());
}

std::vector<core::RouteDecision> gemma4_assistant_decisions(const DrafterStepFacts& facts) {
  static constexpr std::string_view kStatusKeys[] = {
      "zo_mlx_gemma4_assistant_mtp_configured",      "zo_mlx_gemma4_assistant_mtp_validated",
      "zo_mlx_gemma4_assistant_mtp_enabled",         "zo_mlx_gemma4_assistant_mtp_attach_failed",
      "zo_mlx_gemma4_assistant_mtp_disable_reason",  "zo_mlx_gemma4_assistant_mtp_depth",
      "zo_mlx_gemma4_assistant_mtp_confidence_mode",
  };
  // Ties the number of keys to the number of status values; their order is not checked, so a
  // reordering must be made on both sides.
  static_assert(std::size(kStatusKeys) == std::tuple_size_v<decltype(facts.status)>);
  std::vector<core::RouteDecision> out;
  out.reserve(std::size(kStatusKeys) + 11);
  for (std::size_t i = 0; i < std::size(kStatusKeys); ++i)
    out.push_back({std::string(kStatusKeys[i]), facts.status[i]});
  const DrafterCounters& a = facts.counters;
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  // Accepted tokens per thousand drafted, rounded down: 3 accepted of 4 drafted gives 3000 / 4 =
  // 750. The product is formed in 64 bits and capped before the division, so 5000000 of 5000000
  // gives 4294967295 / 5000000 = 858, not 1000.
  const std::uint64_t rate =
      a.draft_tokens == 0 ? 0
                          : std::min<std::uint64_t>(std::uint64_t{a.accepted_tokens} * 1000, kU32Max) / a.draft_tokens;
  out.push_back({"zo_mlx_gemma4_assistant_mtp_draft_tokens", a.draft_tokens});
  out.push_back({"zo_mlx_gemma4_assistant_mtp_accepted_tokens", a.accepted_tokens});
  out.push_back({"zo_mlx_gemma4_assistant_mtp_rejected_tokens", a.rejected_tokens});
  out.push_back({"zo_mlx_gemma4_assistant_mtp_corrections", a.corrections});
  // The narrowing loses nothing, since the capped product is divided by at least 1.
  out.push_back({"zo_mlx_gemma4_assistant_mtp_accept_rate_x1000", static_cast<std::uint32_t>(rate)});
  out.push_back({"zo_mlx_gemma4_assistant_mtp_verify_forward_wall_us", a.verify_forward_wall_us});
  out.push_back({"zo_mlx_gemma4_assistant_mtp_verify_eval_wall_us", a.verify_eval_wall_us});
  out.push_back({"zo_mlx_gemma4_assistant_mtp_draft_forward_wall_us", a.draft_forward_wall_us});
  return out;
}

}  // namespace zo::model::families
