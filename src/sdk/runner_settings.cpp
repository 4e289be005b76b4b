/*
 * Works out two runner settings from session inputs and writes them into the runner: the MTP flag
 * and the FA pool configuration. The decisions are made by functions that take plain values and
 * touch no runner, so they can be tested as tables; apply_session_mtp_policy and realign_fa_pool
 * gather the inputs from the runner and the process switches, call them and store the outcome.
 */
#include "sdk/runner_settings.h"

#include <algorithm>

#include "base/env.h"
#include "model/fastpath/switches.h"

namespace zo::sdk {

MtpRouteFacts mtp_route_facts(const model::MtpAdmission& admission) {
  return MtpRouteFacts{.route = admission.policy_code,
                       .linear_certification_candidate = admission.linear_certification_candidate,
                       .certified_default_on = admission.runtime.certified_default_on()};
}

bool mtp_route_drafts(std::uint8_t route) {
  const model::MtpPolicyCode p = model::mtp_policy_of(route);
  return p != model::MtpPolicyCode::None && model::mtp_policy_route_safe(p);
}

// Candidacy matters only under Auto. The force switch can make a route a candidate but cannot lift
// the route-safety check: Auto with force on route 4 passes the first test and still ends
// disabled.
MtpSessionDecision decide_session_mtp(MlxMtpPolicy policy, const MtpRouteFacts& f, bool force_requested,
                                      bool ngram_acceleration_disabled) {
  const model::MtpPolicyCode route = model::mtp_policy_of(f.route);
  bool candidate = model::mtp_policy_default_candidate(route, f.certified_default_on, f.linear_certification_candidate);
  if (!candidate) candidate = force_requested;
  if (policy == MlxMtpPolicy::Disabled || (policy == MlxMtpPolicy::Auto && !candidate)) return {};
  const bool never = !model::mtp_policy_route_safe(route);
  MtpSessionDecision d;
  d.enabled = !never && !ngram_acceleration_disabled;
  // Enabled and drafting differ on route 0, which has no drafter: the flag goes on while drafts
  // stays false.
  d.drafts = d.enabled && mtp_route_drafts(f.route);
  return d;
}

bool mtp_force_requested() { return model::fastpath::mtp_force_requested(); }

base::Result<void, EngineSessionError> apply_session_mtp_policy(MlxMtpPolicy policy, model::MlxRunner& runner) {
  const MtpSessionDecision d =
      decide_session_mtp(policy, mtp_route_facts(runner.mtp_admission()), mtp_force_requested(),
                         model::fastpath::ngram_acceleration_disabled());
  // Tests drafts, not enabled, so Required on route 0 fails although the flag would be on. The
  // check comes before the write, so a failure leaves the runner's flag unchanged.
  if (policy == MlxMtpPolicy::Required && !d.drafts) {
    return base::err(EngineSessionError::of(EngineSessionError::Kind::MlxMtpRequiredButUnavailable));
  }
  runner.set_mtp_enabled(d.enabled);
  return {};
}

std::optional<model::FaPoolConfig> realigned_fa_pool_config(const std::optional<model::FaPoolConfig>& current,
                                                            const KvConfig& kv,
                                                            std::optional<std::uint32_t> max_blocks_override) {
  if (!current) return std::nullopt;
  model::FaPoolConfig c = *current;
  c.block_size = std::max<std::uint32_t>(1, kv.block_size_tokens);
  // The floor applies to the override too: an override of 0 gives 1, not the session's total.
  c.max_blocks = std::max<std::uint32_t>(1, max_blocks_override.value_or(kv.total_blocks));
  return c;
}

// total_blocks x the pool's layer count, saturated at 2^32 - 1, at least 1, and at most the pool's
// own limit of 16777216 blocks: the pool refuses a larger maximum, and a refused configuration
// here is a fatal error, so a large KV budget on a deep model would abort the session build.
std::uint32_t shared_pool_max_blocks(std::uint32_t total_blocks, std::uint64_t pool_layers) {
  constexpr std::uint64_t kU32Max = UINT32_MAX;
  // Capping the layers at 32 bits first keeps the 64-bit product from wrapping. 1024 blocks x 48
  // layers gives 49152; 2^20 x 48 is 50331648 and is cut to 16777216.
  const std::uint64_t layers = std::min(pool_layers, kU32Max);
  const std::uint64_t product = std::min(std::uint64_t{total_blocks} * layers, kU32Max);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(product, 1, model::kFaPoolMaxBlocks));
}

void realign_fa_pool(model::MlxRunner& runner, const KvConfig& kv) {
  std::optional<model::FaPoolConfig> aligned =
      realigned_fa_pool_config(runner.fa_pool_config(), kv, model::fa_block_pool_max_blocks_override());
  if (!aligned) return;
  // A shared pool serves every layer of every request: the session's blocks count per layer.
  if (runner.shared_fa_pool() && !model::fa_block_pool_max_blocks_override()) {
    aligned->max_blocks = shared_pool_max_blocks(kv.total_blocks, runner.config()->layer_count);
  }
  (void)runner.realign_fa_pool(*aligned);
}

}  // namespace zo::sdk
