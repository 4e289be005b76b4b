// The per-step plan: what the scheduler decides, what the KV schedule resolution serves and
// what the runner executes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/ids.h"
#include "core/engine/request.h"
#include "core/engine/route_metadata.h"

namespace zo::core {

enum class ExecutionMode : std::uint8_t { Prefill = 0, Decode = 1 };

// The unit of generation work an item carries; the value is reported as
// "zo_mlx_generation_work_unit".
enum class WorkUnit : std::uint8_t {
  PrefillChunk = 0,
  Decode = 1,               // autoregressive decode
  DiffusionDecode = 2,      // block-diffusion decode
  DiffusionFirstBlock = 3,  // block-diffusion decode of the first block
  Embedding = 4,
};

// One request's work in a step.
struct ExecutionItem {
  RequestId request_id;
  ExecutionMode mode = ExecutionMode::Prefill;
  WorkUnit work_unit = WorkUnit::PrefillChunk;
  std::vector<std::uint32_t> input_tokens;    // prompt slice, or the one previous token
  std::vector<std::uint32_t> context_tokens;  // filled by the KV schedule resolution
  std::uint32_t position_start = 0;           // [position_start, position_end)
  std::uint32_t position_end = 0;
  std::uint64_t owner_id = 0;  // the request id when planned
  std::uint32_t scheduled_token_count = 0;
  std::uint32_t reused_prefix_tokens = 0;
  std::uint32_t reused_prefix_blocks = 0;
};

struct ExecutionBatch {
  ModelId model_id;
  std::vector<ExecutionItem> items;  // planning order
  RouteMetadata route_metadata;
  std::optional<std::string> execution_plan;
  StepId step_id;
  std::uint32_t total_scheduled_tokens = 0;
};

struct SchedulePlan {
  std::vector<RequestId> scheduled_requests;       // got an item, in planning order
  std::vector<RequestId> deferred_requests;        // considered, got nothing this step
  std::vector<RequestId> memory_blocked_requests;  // blocked by exhausted KV memory
  std::optional<ExecutionBatch> execution_batch;   // absent when no item was planned
  StepId step_id;
};

struct SchedulerInput {
  std::vector<RequestSnapshot> snapshots;
  std::optional<std::string> memory_pressure;  // "kv_exhausted", "kv_low_free_blocks:a/t"
  StepId step_id;
  std::uint32_t global_token_budget = 0;
  bool fair_multi_prefill_enabled = false;
  std::uint32_t fair_multi_prefill_chunk_tokens = 0;   // 0 = automatic
  std::uint32_t fair_multi_prefill_admission_cap = 0;  // 0 = none
  std::uint32_t block_size_tokens = 0;
  std::uint32_t free_blocks = 0;  // blocks available now
  std::uint32_t total_blocks = 0;
};

}  // namespace zo::core
