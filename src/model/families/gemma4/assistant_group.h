// The coalesced verification of Gemma 4 assistant drafts, which request execution runs through
// the module's drafter hooks (DrafterHooks, hooks/family_hooks.h): which decode rows join, and
// the group itself.
//
// A group verifies the pending assistant drafts of several greedy rows with one evaluation for
// all their verify forwards; each row then takes exactly the tokens its own MTP decode cycle
// would have emitted.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/runner.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/execution/request_state.h"

namespace zo::model {

// The item side: with ZO_MLX_GEMMA4_ASSISTANT_MTP_COALESCED_VERIFY on, a single-token decode of a
// greedy request with a context, without thinking budgets, log-probabilities, a repetition
// penalty (1.0, or one that is not a positive finite number, counts as none) or a no-repeat
// n-gram size.
bool assistant_group_item_eligible(const core::ExecutionItem& item, const core::RunnerRequestContext* ctx);

// The state side: an assistant draft is pending (every tag Assistant), drafting is on for the
// request, and nothing else of the request waits to be emitted.
bool assistant_row_ready(const RequestState& state);

// After a verify that accepted `accepted` of `drafted` tokens: the rejected rows drop out of the
// MTP head's committed length (not below 0), and a head cache holding rows past the new length
// is trimmed to it. A row of a group carries no head of its own, so both normally stay 0.
void roll_back_assistant_head(MtpCycleState& m, std::size_t drafted, std::size_t accepted);

// Verifies the pending assistant drafts of `members` (item index and item, each eligible by the
// two rules above) with one evaluation for every row's verify forward, then accepts, rolls back,
// drafts and commits each row as its own MTP cycle would. Members whose state no longer
// qualifies are left out; with fewer than two rows nothing runs, every state goes back unchanged
// and the result is empty. A row whose cache refuses the rollback fails alone with its error
// text.
std::vector<std::pair<std::size_t, MlxItemRun>> run_gemma4_assistant_mtp_coalesced_group(
    MlxExecutionRunner& runner, const std::vector<std::pair<std::size_t, const core::ExecutionItem*>>& members,
    const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts);

}  // namespace zo::model
