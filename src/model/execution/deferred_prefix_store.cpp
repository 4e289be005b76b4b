#include "model/execution/deferred_prefix_store.h"

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/saturating.h"
#include "model/execution/item_telemetry.h"

namespace zo::model {

namespace {
constexpr const char* kStoreLogTarget = "vi_vazare_rur::prefix_cache";
}  // namespace

void DeferredPrefixStores::defer(const ExecutionModel& model, RequestState& state, const PrefixStoreRequest& req) {
  Pending p{.cache = state.cache.clone(),
            .prompt = state.prompt_prefix_tokens,
            .boundary = std::exchange(state.pending_boundary_snapshot, std::nullopt),
            .cursor = family_cursor_payload(model, state),
            .model_id = std::string(req.model_id),
            .req = req};
  p.req.boundary_checkpoint = nullptr;
  pending_.push_back(std::move(p));
}

DeferredPrefixStoreRun DeferredPrefixStores::run_all(const ExecutionModel& model) {
  DeferredPrefixStoreRun run;
  // Taken first: a store that throws leaves no half-run list behind.
  std::vector<Pending> pending = std::exchange(pending_, {});
  for (Pending& p : pending) {
    const std::uint64_t start = monotonic_ns();
    p.req.model_id = p.model_id;
    p.req.boundary_checkpoint = p.boundary.has_value() ? &*p.boundary : nullptr;
    try {
      run.telemetry.merge_from(
          store_prompt_prefix_snapshots(model, PrefixStoreSource{p.cache, p.prompt, [&p] { return p.cursor; }}, p.req));
    } catch (const std::exception& e) {
      // The request has its tokens already: a store that fails costs only the cache entry.
      ZO_WARN(kStoreLogTarget, "deferred prefix-cache store failed; entry skipped error=\"{}\"", e.what());
    }
    run.wall_us = base::sat_add(run.wall_us, elapsed_us(start, monotonic_ns()));
    run.stores_run = base::sat_add32(run.stores_run, 1);
    // The clone's buffers go back before the next store (and before the live request appends
    // to the buffers it shared, which it then writes in place again).
    { const Pending done = std::move(p); }
  }
  return run;
}

}  // namespace zo::model
