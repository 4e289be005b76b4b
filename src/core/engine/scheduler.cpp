#include "core/engine/scheduler.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

WorkUnit decode_work_unit(const RequestSnapshot& s) {
  switch (s.generation_kind) {
    case GenerationKind::Embedding: return WorkUnit::Embedding;
    case GenerationKind::BlockDiffusion:
      return s.schedule_phase == 0 && s.schedule_flag ? WorkUnit::DiffusionFirstBlock : WorkUnit::DiffusionDecode;
    case GenerationKind::Autoregressive: break;
  }
  return WorkUnit::Decode;
}

// The throttle of prefill tokens under KV memory pressure.
struct PrefillThrottle {
  std::optional<std::uint32_t> cap;  // prefill tokens still allowed this step; none: no pressure
  bool exhausted = false;            // "kv_exhausted"
  bool low_free = false;             // "kv_low_free_blocks:..."
};

PrefillThrottle throttle_for(const std::optional<std::string>& pressure) {
  PrefillThrottle t;
  if (!pressure) return t;
  t.exhausted = *pressure == "kv_exhausted";
  t.low_free = pressure->rfind("kv_low_free_blocks:", 0) == 0;
  t.cap = t.exhausted ? 0 : t.low_free ? 256 : 1;
  return t;
}

// Fair sharing of the budget among text prefills, sized when the first prefill is planned.
struct FairShare {
  bool enabled = false;
  bool computed = false;
  std::uint32_t chunk = 0;
  std::uint32_t admission_cap = kMax;
};

// Token counts reported as route decisions.
struct PlanCounters {
  std::uint32_t scheduled_prefill = 0;
  std::uint32_t scheduled_decode = 0;
  std::uint32_t skipped_prefill = 0;
  std::uint32_t skipped_decode = 0;
  std::uint32_t prefill_items = 0;
  std::uint32_t deferred_by_admission = 0;
};

// The route the batch takes: the first item of each mode seeds it, later items must agree.
struct BatchRouteState {
  std::optional<BatchRouteSeed> seed_prefill;
  std::optional<BatchRouteSeed> seed_decode;
  std::optional<RouteMetadata> route;
  std::optional<ExecutionMode> mode;
  bool mixed = false;
  std::optional<GenerationKind> first_kind;
};

// One planning pass over a scheduler input; see Scheduler::plan.
class StepPlanner {
 public:
  explicit StepPlanner(const SchedulerInput& in)
      : in_(in), remaining_(in.global_token_budget), throttle_(throttle_for(in.memory_pressure)) {
    plan_.step_id = in.step_id;
    fair_.enabled = in.fair_multi_prefill_enabled && (!in.memory_pressure || throttle_.low_free);
  }

  SchedulePlan run() {
    std::vector<const RequestSnapshot*> runnable = runnable_in_order();
    if (runnable.empty()) return std::move(plan_);
    if (in_.global_token_budget == 0) {
      for (const RequestSnapshot* s : runnable) plan_.deferred_requests.push_back(s->request_id);
      return std::move(plan_);
    }
    const ModelId chosen = choose_model(runnable);
    split_by_mode(runnable, chosen);
    for (const RequestSnapshot* s : decodes_) plan_decode(*s);
    for (const RequestSnapshot* s : prefills_) plan_prefill(*s);
    if (!items_.empty()) plan_.execution_batch = build_batch(chosen);
    return std::move(plan_);
  }

 private:
  // Runnable snapshots in (sequence_no, request_id) order.
  std::vector<const RequestSnapshot*> runnable_in_order() const {
    std::vector<const RequestSnapshot*> runnable;
    for (const RequestSnapshot& s : in_.snapshots) {
      if (s.state == RequestState::Runnable) runnable.push_back(&s);
    }
    std::stable_sort(runnable.begin(), runnable.end(), key_less);
    return runnable;
  }

  // One model per step, rotating with the step id over the models in first-seen order.
  ModelId choose_model(const std::vector<const RequestSnapshot*>& runnable) const {
    std::vector<ModelId> models;
    for (const RequestSnapshot* s : runnable) {
      if (std::find(models.begin(), models.end(), s->model_id) == models.end()) models.push_back(s->model_id);
    }
    return models[in_.step_id.value % models.size()];
  }

  // Decode and prefill candidates of the chosen model; everything else is deferred.
  void split_by_mode(const std::vector<const RequestSnapshot*>& runnable, ModelId chosen) {
    for (const RequestSnapshot* s : runnable) {
      if (s->model_id != chosen) {
        plan_.deferred_requests.push_back(s->request_id);
      } else if (s->processed_prompt_tokens < s->prompt_len) {
        prefills_.push_back(s);
      } else if (s->output_len < s->max_output_tokens && (s->prompt_len > 0 || s->output_len > 0)) {
        decodes_.push_back(s);
      } else {
        plan_.deferred_requests.push_back(s->request_id);
      }
    }
    std::uint32_t text_prefills = 0;
    for (const RequestSnapshot* s : prefills_) {
      if (!s->has_multimodal_inputs) ++text_prefills;
    }
    text_prefills_ = std::max<std::uint32_t>(text_prefills, 1);
  }

  void plan_decode(const RequestSnapshot& s) {
    if (remaining_ == 0) return drop(s, true);
    ExecutionItem item;
    item.request_id = s.request_id;
    item.mode = ExecutionMode::Decode;
    item.input_tokens = {s.output_tokens.empty() ? s.prompt_tokens.back() : s.output_tokens.back()};
    item.position_start = sat_add(s.prompt_len, s.output_len);
    item.position_end = sat_add(item.position_start, 1);
    item.owner_id = s.request_id.value;
    // A request preempted after generating computes its whole context again in this item: the
    // prompt and every output token, the newest one as the decode input.
    item.scheduled_token_count =
        s.recompute_pending ? std::max<std::uint32_t>(sat_add(s.prompt_len, s.output_len), 1) : 1;
    item.work_unit = decode_work_unit(s);
    accept(s, std::move(item), 0);
  }

  void plan_prefill(const RequestSnapshot& s) {
    const std::uint32_t unprocessed = s.prompt_len - s.processed_prompt_tokens;
    if (remaining_ == 0) return drop(s, false);
    if (fair_.enabled && !fair_.computed) size_fair_share();
    if (counters_.prefill_items >= fair_.admission_cap) {
      drop(s, false);
      ++counters_.deferred_by_admission;
      return;
    }
    const std::optional<std::uint32_t> limit = prefill_limit(s, unprocessed);
    if (!limit) return;
    if (*limit < unprocessed && s.has_multimodal_inputs) return drop(s, false);
    const std::uint32_t n = std::min(unprocessed, *limit);
    ExecutionItem item;
    item.request_id = s.request_id;
    item.mode = ExecutionMode::Prefill;
    item.input_tokens.assign(s.prompt_tokens.begin() + s.processed_prompt_tokens,
                             s.prompt_tokens.begin() + s.processed_prompt_tokens + n);
    item.position_start = s.processed_prompt_tokens;
    item.position_end = s.processed_prompt_tokens + n;
    item.owner_id = s.request_id.value;
    item.scheduled_token_count = n;
    item.work_unit = s.generation_kind == GenerationKind::Embedding ? WorkUnit::Embedding : WorkUnit::PrefillChunk;
    accept(s, std::move(item), unprocessed);
  }

  // The fair chunk (the budget split among text prefills, at least one block) and the number
  // of prefills the free blocks admit at that chunk.
  void size_fair_share() {
    fair_.computed = true;
    const std::uint32_t block = std::max<std::uint32_t>(in_.block_size_tokens, 1);
    fair_.chunk = in_.fair_multi_prefill_chunk_tokens != 0
                      ? in_.fair_multi_prefill_chunk_tokens
                      : std::max({remaining_ / text_prefills_, in_.block_size_tokens, std::uint32_t{1}});
    const std::uint32_t blocks_per_chunk =
        std::max<std::uint32_t>(static_cast<std::uint32_t>((std::uint64_t{fair_.chunk} + block - 1) / block), 1);
    fair_.admission_cap = in_.free_blocks / blocks_per_chunk;
    if (in_.free_blocks > 0 && in_.free_blocks < blocks_per_chunk) fair_.admission_cap = 1;
    if (in_.fair_multi_prefill_admission_cap != 0) {
      fair_.admission_cap = std::min(fair_.admission_cap, in_.fair_multi_prefill_admission_cap);
    }
  }

  // The tokens this prefill may take, or none when it was dropped or memory-blocked. With the
  // throttle spent, only a chunk that fits the tail of its last block goes on.
  std::optional<std::uint32_t> prefill_limit(const RequestSnapshot& s, std::uint32_t unprocessed) {
    const bool fair_text = fair_.enabled && !s.has_multimodal_inputs;
    if (!throttle_.cap) return fair_text ? std::min(fair_.chunk, remaining_) : remaining_;
    if (*throttle_.cap != 0) {
      const std::uint32_t limit = std::min(*throttle_.cap, remaining_);
      return fair_text ? std::min(limit, fair_.chunk) : limit;
    }
    const std::uint32_t block = in_.block_size_tokens;
    const bool fits_tail = block != 0 && s.processed_prompt_tokens > 0 &&
                           unprocessed <= (block - s.processed_prompt_tokens % block) % block;
    if (fits_tail) return remaining_;
    if (throttle_.exhausted && std::uint64_t{s.prompt_len} >= std::uint64_t{in_.total_blocks} * in_.block_size_tokens) {
      plan_.memory_blocked_requests.push_back(s.request_id);
      counters_.skipped_prefill = sat_add(counters_.skipped_prefill, unprocessed);
    } else {
      drop(s, false);
    }
    return std::nullopt;
  }

  void drop(const RequestSnapshot& s, bool decode) {
    plan_.deferred_requests.push_back(s.request_id);
    if (decode) {
      counters_.skipped_decode = sat_add(counters_.skipped_decode, 1);
    } else {
      counters_.skipped_prefill = sat_add(counters_.skipped_prefill, s.prompt_len - s.processed_prompt_tokens);
    }
  }

  // Route check and bookkeeping of one planned item; the item is dropped when its route
  // differs from its mode's seed or cannot share the batch with the other mode's seed.
  void accept(const RequestSnapshot& s, ExecutionItem item, std::uint32_t unprocessed) {
    const bool decode = item.mode == ExecutionMode::Decode;
    BatchRouteSeed seed = seed_of(s);
    std::optional<BatchRouteSeed>& own = decode ? route_.seed_decode : route_.seed_prefill;
    const std::optional<BatchRouteSeed>& other = decode ? route_.seed_prefill : route_.seed_decode;
    if (own && !(own->plan == seed.plan && own->route == seed.route)) return drop(s, decode);
    if (other && !routes_compatible_across_modes(other->route, seed.route)) return drop(s, decode);
    const std::uint32_t n = item.scheduled_token_count;
    if (!route_.route) {
      route_.route = seed.route;
      route_.mode = item.mode;
    } else if (*route_.mode != item.mode) {
      route_.mixed = true;
    }
    if (!decode && throttle_.cap) *throttle_.cap -= std::min(*throttle_.cap, n);
    if (decode) {
      counters_.scheduled_decode = sat_add(counters_.scheduled_decode, 1);
    } else {
      ++counters_.prefill_items;
      counters_.scheduled_prefill = sat_add(counters_.scheduled_prefill, n);
      counters_.skipped_prefill = sat_add(counters_.skipped_prefill, unprocessed - n);
    }
    if (!own) own = std::move(seed);
    if (!route_.first_kind) route_.first_kind = s.generation_kind;
    plan_.scheduled_requests.push_back(s.request_id);
    items_.push_back(std::move(item));
    // Only a recompute item may ask for more than is left; it takes what is left.
    remaining_ -= std::min(remaining_, n);
  }

  // The batch of the planned items with its route and scheduler decisions.
  ExecutionBatch build_batch(ModelId chosen) {
    ExecutionBatch batch;
    batch.model_id = chosen;
    batch.step_id = in_.step_id;
    std::uint64_t total = 0;
    for (const ExecutionItem& item : items_) total += item.scheduled_token_count;
    batch.total_scheduled_tokens = total > kMax ? kMax : static_cast<std::uint32_t>(total);
    RouteMetadata route = *route_.route;
    if (route_.mixed) {
      route.execution_plan = "phase2.token_budget";
      route.attention_route = "mixed_prefill_decode";
    }
    auto& d = route.crossover_decisions;
    d.push_back({"zo_scheduler_scheduled_prefill_tokens", counters_.scheduled_prefill});
    d.push_back({"zo_scheduler_scheduled_decode_tokens", counters_.scheduled_decode});
    d.push_back({"zo_scheduler_skipped_prefill_tokens", counters_.skipped_prefill});
    d.push_back({"zo_scheduler_skipped_decode_tokens", counters_.skipped_decode});
    d.push_back({"zo_scheduler_mixed_prefill_decode_batches", route_.mixed ? 1u : 0u});
    if (fair_.enabled) {
      d.push_back({"zo_scheduler_fair_multi_prefill_enabled", 1});
      d.push_back({"zo_scheduler_fair_multi_prefill_chunk_tokens", fair_.computed ? fair_.chunk : 0});
      d.push_back({"zo_scheduler_fair_multi_prefill_admission_cap", fair_.computed ? fair_.admission_cap : 0});
      d.push_back({"zo_scheduler_fair_multi_prefill_admitted", counters_.prefill_items});
      d.push_back({"zo_scheduler_fair_multi_prefill_deferred_by_admission", counters_.deferred_by_admission});
    }
    upsert_route_decision(d, "zo_mlx_generation_work_unit", static_cast<std::uint32_t>(items_.front().work_unit));
    upsert_route_decision(d, "zo_mlx_generation_kind", static_cast<std::uint32_t>(*route_.first_kind));
    batch.execution_plan = route.execution_plan;
    batch.route_metadata = std::move(route);
    batch.items = std::move(items_);
    return batch;
  }

  const SchedulerInput& in_;
  SchedulePlan plan_;
  std::uint32_t remaining_;  // global token budget left
  PrefillThrottle throttle_;
  FairShare fair_;
  std::uint32_t text_prefills_ = 1;  // prefills without media, at least one
  std::vector<const RequestSnapshot*> decodes_;
  std::vector<const RequestSnapshot*> prefills_;
  PlanCounters counters_;
  BatchRouteState route_;
  std::vector<ExecutionItem> items_;
};

}  // namespace

SchedulePlan Scheduler::plan(const SchedulerInput& in) { return StepPlanner(in).run(); }

}  // namespace zo::core
