// Prompt-prefix stores held for a later run: the request's cache is cloned (the clone shares
// the buffers; nothing is copied) and the store runs when run_all is called. The runner's steps
// do not use it: a prefill stores its snapshots itself, in the step that computed the prompt,
// and that step publishes the store's telemetry.
//
// A deferred store is the store the prefill would have run, with the same inputs: the same
// candidates are stored, counted with the same telemetry, under the same budgets; only its
// time differs. Its record owns all it reads, so the request may end, be cancelled or released
// meanwhile. The telemetry of the stores that ran is handed to the caller.
//
//   DeferredPrefixStores stores;
//   stores.defer(model, state, req);          // in place of store_prompt_prefix_snapshots
//   ...
//   DeferredPrefixStoreRun done = stores.run_all(model);
//
// Thread rules: one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/execution/execution_model.h"
#include "model/execution/prefix_store.h"
#include "model/execution/request_state.h"
#include "model/kv/kv_cache.h"
#include "model/prefix_cache/prefix_cache_telemetry.h"

namespace zo::model {

// What the deferred stores that ran did.
struct DeferredPrefixStoreRun {
  MlxPrefixCacheTelemetry telemetry;  // merged over the stores
  std::uint64_t wall_us = 0;          // their time, microseconds (saturating)
  std::uint32_t stores_run = 0;       // deferred stores that ran
};

class DeferredPrefixStores {
 public:
  // Takes what the store of `state`'s prompt prefix with `req` reads: a clone of the request
  // cache, the prompt prefix tokens, the family's draft-cursor payload as it is now, the store
  // inputs, and the pending block-aligned snapshot (moved out of `state`;
  // `req.boundary_checkpoint` is ignored).
  // REQUIRES: state.prompt_prefix_tokens is up to date.
  void defer(const ExecutionModel& model, RequestState& state, const PrefixStoreRequest& req);

  // Runs every deferred store in the order they were deferred and forgets them.
  DeferredPrefixStoreRun run_all(const ExecutionModel& model);

  bool empty() const { return pending_.empty(); }
  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    MlxKVCache cache;
    std::vector<std::uint32_t> prompt;
    std::optional<MlxKVCache> boundary;
    SharedBytes cursor;  // null: none
    // The owned copies behind the request's views.
    std::string model_id;
    PrefixStoreRequest req;
  };
  std::vector<Pending> pending_;
};

}  // namespace zo::model
