// The helpers the MLX execution runner's files share: the step dispatcher's switches and the
// small readers of an execution item (decode or prefill, its sampling parameters, greedy or not).
// Internal to the runner's files in execution/.
#pragma once

#include <cstdint>
#include <string_view>

#include "model/execution/mlx_execution_runner.h"

namespace zo::model {
using core::RequestExecutionUpdate;
using core::RouteDecision;

bool batched_decode_switch();

bool batched_decode_sampling_switch();

bool mtp_multirow_batch_switch();

bool is_decode(const core::ExecutionItem& item);

// An item without a request context samples with the default settings.
SamplingParams params_of(const core::RunnerRequestContext* ctx);

// The greedy flag of item execution.
bool greedy_of(const core::RunnerRequestContext* ctx);

std::optional<std::string> out_of_vocabulary(std::span<const std::uint32_t> tokens, std::uint64_t vocab);

inline constexpr const char* kExpertPagingLogTarget = "vi_vazare_rur::expert_stream";

}  // namespace zo::model
