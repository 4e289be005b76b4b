// Settings a native session writes into its runner right after building it: whether model-head
// (MTP) drafting is enabled, and the FA block-pool configuration aligned with the session's KV
// geometry.
//
//   const MtpSessionDecision d = decide_session_mtp(policy, mtp_route_facts(runner.mtp_admission()),
//                                                   mtp_force_requested(), ngram_disabled);
//   ZO_RETURN_IF_ERROR(apply_session_mtp_policy(policy, runner));
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "model/runner/runner.h"
#include "sdk/backend.h"
#include "sdk/session_config.h"
#include "sdk/session_error.h"

namespace zo::sdk {

// What the session reads of the runner's MTP policy route (0 no drafter ... 10).
struct MtpRouteFacts {
  std::uint8_t route = 0;
  bool linear_certification_candidate = false;  // admits routes 2 and 3 by default
  bool certified_default_on = false;            // admits route 1 by default
};
MtpRouteFacts mtp_route_facts(const model::MtpAdmission& admission);

struct MtpSessionDecision {
  bool enabled = false;  // the runner's MTP-enabled flag
  bool drafts = false;   // enabled on a route that drafts with model heads
  bool operator==(const MtpSessionDecision&) const = default;
};

// Routes 4, 8 and 9 never draft; route 0 has no drafter, so it has nothing to draft with.
bool mtp_route_drafts(std::uint8_t route);

// The decision table: a disabled policy, or auto without a candidate, is off; otherwise routes
// 4, 8 and 9 are off and every other route is on unless n-gram acceleration is disabled
// (ZO_NO_SPEC), which turns speculation off altogether.
MtpSessionDecision decide_session_mtp(MlxMtpPolicy policy, const MtpRouteFacts& facts, bool force_requested,
                                      bool ngram_acceleration_disabled);

// ZO_MLX_MTP_FORCE_REQUESTED, read once per process.
bool mtp_force_requested();

// Writes the decision into the runner. A required policy without a drafting route fails with
// MlxMtpRequiredButUnavailable; a decision that would start model-head drafting is refused, as
// this engine has no drafting road yet.
base::Result<void, EngineSessionError> apply_session_mtp_policy(MlxMtpPolicy policy, model::MlxRunner& runner);

// The pool configuration realigned with the session's KV geometry: the block size of the KV
// configuration (at least 1) and, as the runner holds no live pool, the override's maximum
// (ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS) or else the session's total blocks, at least 1. None when
// the runner has no pool configuration.
std::optional<model::FaPoolConfig> realigned_fa_pool_config(const std::optional<model::FaPoolConfig>& current,
                                                            const KvConfig& kv,
                                                            std::optional<std::uint32_t> max_blocks_override);
// The maximum blocks of a shared pool without an override: the session's total blocks for
// every layer of the pool (the layer count taken at most as 2^32 - 1, the product saturated to
// 32 bits), at least 1, and at most the pool's own limit of 2^24 blocks, above which the pool
// would refuse the configuration.
std::uint32_t shared_pool_max_blocks(std::uint32_t total_blocks, std::uint64_t pool_layers);
// Realigns the runner's pool configuration (override read from the environment).
void realign_fa_pool(model::MlxRunner& runner, const KvConfig& kv);

}  // namespace zo::sdk
