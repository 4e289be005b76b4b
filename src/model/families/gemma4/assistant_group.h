// Which decode rows join the coalesced verification of Gemma 4 assistant drafts
// (MlxExecutionRunner::run_gemma4_assistant_mtp_coalesced_group, mlx_execution_runner.h).
//
// A group verifies the pending assistant drafts of several greedy rows with one evaluation for
// all their verify forwards; each row then takes exactly the tokens its own MTP decode cycle
// would have emitted.
#pragma once

#include "core/engine/runner.h"
#include "model/execution/request_state.h"

namespace zo::model {

// The item side: a single-token decode of a greedy request with a context, without thinking
// budgets, log-probabilities, a repetition penalty (1.0, or one that is not a positive finite
// number, counts as none) or a no-repeat n-gram size.
bool assistant_group_item_eligible(const core::ExecutionItem& item, const core::RunnerRequestContext* ctx);

// The state side: an assistant draft is pending (every tag Assistant), drafting is on for the
// request, and nothing else of the request waits to be emitted.
bool assistant_row_ready(const RequestState& state);

}  // namespace zo::model
