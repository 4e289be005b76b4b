#include "core/engine/scheduler.h"

#include <algorithm>
#include <limits>

namespace zo::core {

namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) {
  std::uint64_t s = std::uint64_t{a} + b;
  return s > kMax ? kMax : static_cast<std::uint32_t>(s);
}

bool key_less(const RequestSnapshot* a, const RequestSnapshot* b) {
  return std::pair(a->sequence_no, a->request_id) < std::pair(b->sequence_no, b->request_id);
}

// The route a planned item brings to the batch, with the plan reference it was planned under.
struct BatchRouteSeed {
  RouteMetadata route;
  std::optional<std::string> plan;
};

BatchRouteSeed seed_of(const RequestSnapshot& s) {
  BatchRouteSeed seed;
  if (s.route.is_empty()) {
    seed.route.execution_plan = s.execution_plan_ref;
  } else {
    seed.route = s.route;
  }
  seed.plan = s.execution_plan_ref;
  return seed;
}

bool routes_compatible_across_modes(const RouteMetadata& a, const RouteMetadata& b) {
  if (a.is_empty() && b.is_empty()) return true;
  return a.kv_mode == b.kv_mode && a.barrier_mode == b.barrier_mode && a.prefix_cache_path == b.prefix_cache_path;
}

std::uint8_t decode_work_unit(const RequestSnapshot& s) {
  switch (s.generation_kind) {
    case GenerationKind::Embedding: return 4;
    case GenerationKind::BlockDiffusion: return s.schedule_phase == 0 && s.schedule_flag ? 3 : 2;
    case GenerationKind::Autoregressive: break;
  }
  return 1;
}

}  // namespace

SchedulePlan Scheduler::plan(const SchedulerInput& in) {
  SchedulePlan plan;
  plan.step_id = in.step_id;
  std::vector<const RequestSnapshot*> runnable;
  for (const RequestSnapshot& s : in.snapshots) {
    if (s.state == RequestState::Runnable) runnable.push_back(&s);
  }
  if (runnable.empty()) return plan;
  std::stable_sort(runnable.begin(), runnable.end(), key_less);
  if (in.global_token_budget == 0) {
    for (const RequestSnapshot* s : runnable) plan.deferred_requests.push_back(s->request_id);
    return plan;
  }

  std::vector<ModelId> models;
  for (const RequestSnapshot* s : runnable) {
    if (std::find(models.begin(), models.end(), s->model_id) == models.end()) models.push_back(s->model_id);
  }
  const ModelId chosen = models[in.step_id.value % models.size()];

  std::optional<std::uint32_t> prefill_cap;
  const bool low_free = in.memory_pressure && in.memory_pressure->rfind("kv_low_free_blocks:", 0) == 0;
  if (in.memory_pressure) {
    if (*in.memory_pressure == "kv_exhausted") {
      prefill_cap = 0;
    } else if (low_free) {
      prefill_cap = 256;
    } else {
      prefill_cap = 1;
    }
  }
  const bool exhausted_text = in.memory_pressure && *in.memory_pressure == "kv_exhausted";
  const bool fair = in.fair_multi_prefill_enabled && (!in.memory_pressure || low_free);

  std::vector<const RequestSnapshot*> decodes;
  std::vector<const RequestSnapshot*> prefills;
  for (const RequestSnapshot* s : runnable) {
    if (s->model_id != chosen) {
      plan.deferred_requests.push_back(s->request_id);
    } else if (s->processed_prompt_tokens < s->prompt_len) {
      prefills.push_back(s);
    } else if (s->output_len < s->max_output_tokens && (s->prompt_len > 0 || s->output_len > 0)) {
      decodes.push_back(s);
    } else {
      plan.deferred_requests.push_back(s->request_id);
    }
  }
  std::uint32_t text_prefills = 0;
  for (const RequestSnapshot* s : prefills) {
    if (!s->has_multimodal_inputs) ++text_prefills;
  }
  text_prefills = std::max<std::uint32_t>(text_prefills, 1);

  std::uint32_t remaining = in.global_token_budget;
  std::uint32_t scheduled_prefill = 0, scheduled_decode = 0, skipped_prefill = 0, skipped_decode = 0;
  std::uint32_t prefill_items = 0, deferred_by_admission = 0;
  bool fair_computed = false;
  std::uint32_t chunk = 0, admission_cap = kMax;
  std::optional<BatchRouteSeed> seed_prefill, seed_decode;
  std::optional<RouteMetadata> batch_route;
  std::optional<ExecutionMode> batch_mode;
  bool mixed = false;
  std::optional<GenerationKind> first_kind;
  std::vector<ExecutionItem> items;

  auto drop = [&](const RequestSnapshot& s, bool decode) {
    plan.deferred_requests.push_back(s.request_id);
    if (decode) {
      skipped_decode = sat_add(skipped_decode, 1);
    } else {
      skipped_prefill = sat_add(skipped_prefill, s.prompt_len - s.processed_prompt_tokens);
    }
  };

  // Route check and bookkeeping of one planned item; false when the item is dropped.
  auto accept = [&](const RequestSnapshot& s, ExecutionItem item, std::uint32_t remaining_prompt) {
    const bool decode = item.mode == ExecutionMode::Decode;
    BatchRouteSeed seed = seed_of(s);
    const std::optional<BatchRouteSeed>& own = decode ? seed_decode : seed_prefill;
    const std::optional<BatchRouteSeed>& other = decode ? seed_prefill : seed_decode;
    if (own && !(own->plan == seed.plan && own->route == seed.route)) return drop(s, decode);
    if (other && !routes_compatible_across_modes(other->route, seed.route)) return drop(s, decode);
    const std::uint32_t n = item.scheduled_token_count;
    if (!batch_route) {
      batch_route = seed.route;
      batch_mode = item.mode;
    } else if (*batch_mode != item.mode) {
      mixed = true;
    }
    if (!decode && prefill_cap) *prefill_cap -= std::min(*prefill_cap, n);
    if (decode) {
      scheduled_decode = sat_add(scheduled_decode, 1);
    } else {
      ++prefill_items;
      scheduled_prefill = sat_add(scheduled_prefill, n);
      skipped_prefill = sat_add(skipped_prefill, remaining_prompt - n);
    }
    if (decode ? !seed_decode : !seed_prefill) (decode ? seed_decode : seed_prefill) = std::move(seed);
    if (!first_kind) first_kind = s.generation_kind;
    plan.scheduled_requests.push_back(s.request_id);
    items.push_back(std::move(item));
    remaining -= n;
  };

  for (const RequestSnapshot* s : decodes) {
    if (remaining == 0) {
      drop(*s, true);
      continue;
    }
    ExecutionItem item;
    item.request_id = s->request_id;
    item.mode = ExecutionMode::Decode;
    item.input_tokens = {s->output_tokens.empty() ? s->prompt_tokens.back() : s->output_tokens.back()};
    item.position_start = sat_add(s->prompt_len, s->output_len);
    item.position_end = sat_add(item.position_start, 1);
    item.owner_id = s->request_id.value;
    item.scheduled_token_count = 1;
    item.work_unit = decode_work_unit(*s);
    accept(*s, std::move(item), 0);
  }

  for (const RequestSnapshot* s : prefills) {
    const std::uint32_t R = s->prompt_len - s->processed_prompt_tokens;
    if (remaining == 0) {
      drop(*s, false);
      continue;
    }
    if (fair && !fair_computed) {
      fair_computed = true;
      const std::uint32_t B = std::max<std::uint32_t>(in.block_size_tokens, 1);
      chunk = in.fair_multi_prefill_chunk_tokens != 0
                  ? in.fair_multi_prefill_chunk_tokens
                  : std::max({remaining / text_prefills, in.block_size_tokens, std::uint32_t{1}});
      const std::uint32_t blocks_per_chunk =
          std::max<std::uint32_t>(static_cast<std::uint32_t>((std::uint64_t{chunk} + B - 1) / B), 1);
      admission_cap = in.free_blocks / blocks_per_chunk;
      if (in.free_blocks > 0 && in.free_blocks < blocks_per_chunk) admission_cap = 1;
      if (in.fair_multi_prefill_admission_cap != 0) {
        admission_cap = std::min(admission_cap, in.fair_multi_prefill_admission_cap);
      }
    }
    if (prefill_items >= admission_cap) {
      drop(*s, false);
      ++deferred_by_admission;
      continue;
    }
    std::uint32_t limit = 0;
    if (prefill_cap && *prefill_cap == 0) {
      const std::uint32_t B = in.block_size_tokens;
      const bool fits_tail = B != 0 && s->processed_prompt_tokens > 0 &&
                             R <= (B - s->processed_prompt_tokens % B) % B;
      if (!fits_tail) {
        if (exhausted_text && std::uint64_t{s->prompt_len} >= std::uint64_t{in.total_blocks} * in.block_size_tokens) {
          plan.memory_blocked_requests.push_back(s->request_id);
          skipped_prefill = sat_add(skipped_prefill, R);
        } else {
          drop(*s, false);
        }
        continue;
      }
      limit = remaining;
    } else if (prefill_cap) {
      limit = std::min(*prefill_cap, remaining);
      if (fair && !s->has_multimodal_inputs) limit = std::min(limit, chunk);
    } else {
      limit = remaining;
      if (fair && !s->has_multimodal_inputs) limit = std::min(chunk, remaining);
    }
    if (limit < R && s->has_multimodal_inputs) {
      drop(*s, false);
      continue;
    }
    const std::uint32_t n = std::min(R, limit);
    ExecutionItem item;
    item.request_id = s->request_id;
    item.mode = ExecutionMode::Prefill;
    item.input_tokens.assign(s->prompt_tokens.begin() + s->processed_prompt_tokens,
                             s->prompt_tokens.begin() + s->processed_prompt_tokens + n);
    item.position_start = s->processed_prompt_tokens;
    item.position_end = s->processed_prompt_tokens + n;
    item.owner_id = s->request_id.value;
    item.scheduled_token_count = n;
    item.work_unit = s->generation_kind == GenerationKind::Embedding ? 4 : 0;
    accept(*s, std::move(item), R);
  }

  if (items.empty()) return plan;

  ExecutionBatch batch;
  batch.model_id = chosen;
  batch.step_id = in.step_id;
  std::uint64_t total = 0;
  for (const ExecutionItem& item : items) total += item.scheduled_token_count;
  batch.total_scheduled_tokens = total > kMax ? kMax : static_cast<std::uint32_t>(total);
  RouteMetadata route = *batch_route;
  if (mixed) {
    route.execution_plan = "phase2.token_budget";
    route.attention_route = "mixed_prefill_decode";
  }
  auto& d = route.crossover_decisions;
  d.push_back({"zo_scheduler_scheduled_prefill_tokens", scheduled_prefill});
  d.push_back({"zo_scheduler_scheduled_decode_tokens", scheduled_decode});
  d.push_back({"zo_scheduler_skipped_prefill_tokens", skipped_prefill});
  d.push_back({"zo_scheduler_skipped_decode_tokens", skipped_decode});
  d.push_back({"zo_scheduler_mixed_prefill_decode_batches", mixed ? 1u : 0u});
  if (fair) {
    d.push_back({"zo_scheduler_fair_multi_prefill_enabled", 1});
    d.push_back({"zo_scheduler_fair_multi_prefill_chunk_tokens", fair_computed ? chunk : 0});
    d.push_back({"zo_scheduler_fair_multi_prefill_admission_cap", fair_computed ? admission_cap : 0});
    d.push_back({"zo_scheduler_fair_multi_prefill_admitted", prefill_items});
    d.push_back({"zo_scheduler_fair_multi_prefill_deferred_by_admission", deferred_by_admission});
  }
  upsert_route_decision(d, "zo_mlx_generation_work_unit", items.front().work_unit);
  upsert_route_decision(d, "zo_mlx_generation_kind", static_cast<std::uint32_t>(*first_kind));
  batch.execution_plan = route.execution_plan;
  batch.route_metadata = std::move(route);
  batch.items = std::move(items);
  plan.execution_batch = std::move(batch);
  return plan;
}

}  // namespace zo::core
