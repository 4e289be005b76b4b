// Prefix restore before an item runs: as much of the prompt as possible comes from cached KV
// snapshots (the runner's native paged cache, the dense in-memory cache, the disk cache), so
// only the rest of the prompt is prefilled.
//
// The engine core shares prompt blocks between requests, so an item can arrive claiming a
// reused prefix (its context tokens) that this runner never computed for the request. When no
// snapshot serves that claim, a prefill item reports it as warm-up tokens and the text prefill
// recomputes it together with its slice; a decode item whose cache is empty is warmed here (the
// prefix is prefilled into its cache and the first token held for the item). The output is
// exactly what it would be without sharing.
//
// Restored lengths end on prefill-chunk boundaries of the uncached run whenever more than one
// prompt token remains, so that a restored request computes the same chunks, and therefore the
// same greedy tokens, as an uncached one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/engine/runner.h"
#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/prefix_cache/prefix_cache_telemetry.h"
#include "model/prefix_cache/runner_prefix_caches.h"
#include "model/sampling/sampling_params.h"

namespace zo::model {

namespace families {
struct RequestHooks;
}  // namespace families

struct RestoreRequest {
  const core::ExecutionItem& item;
  const core::RunnerRequestContext* context = nullptr;
  const SamplingParams& params;
  std::string_view model_id{};
  std::uint32_t block_size = 0;
  // Empty without media; nullopt when the request carries media that has no identity.
  std::optional<std::string> media_identity = std::string();
  // The road of the family draft cursor the request decodes through (hooks/family_hooks.h),
  // or null: a restored prefix must bring the cursor stored with it, the disk cache (which keeps
  // none) is not read, and a warm-up prefills through the cursor's prefill.
  const families::RequestHooks* cursor_road = nullptr;
};

MlxPrefixCacheTelemetry restore_reused_prefix_state(const ExecutionModel& model, RequestState& state,
                                                    const RestoreRequest& req);

// Prefills `tokens` into the request's (empty) cache; with a context of a decode item that has
// generated nothing the request's own generator and penalty history draw the held first token,
// otherwise a fresh generator derived from the request id and greedy settings are used.
void warm_reused_prefix_without_cache(const ExecutionModel& model, RequestState& state, const RestoreRequest& req,
                                      std::span<const std::uint32_t> tokens);

// Checks a restored cache against the runner: its layer count, its token count `expected`,
// every attention layer holding its tokens and every linear-attention layer both its states. A
// cache holding a family's own state (and only such a cache, on a model of that family) has the
// state checked against the model and rebound to it (families::KvStateHooks::bind_restored).
base::Result<void, std::string> verify_restored_prefix_snapshot(const RunnerPrefixCaches& caches, MlxKVCache& cache,
                                                                std::uint64_t expected);

// Makes a deserialised (dense) cache usable by the runner: without native eligibility it is
// returned unchanged; otherwise its attention layers are re-paged into the runner's pool, after
// demoting least recently used native snapshots while the pool lacks free blocks. The blocks are
// reserved up front (the pool's error, "FA block pool exhausted: ...", when they cannot be);
// each dense layer takes its run of them and a quantised layer stays contiguous.
base::Result<MlxKVCache, std::string> prepare_portable_prefix_restore(RunnerPrefixCaches& caches, MlxKVCache cache,
                                                                      MlxPrefixCacheTelemetry& t);

// Before an item appends `new_tokens` to the request's cache, when that cache sits on the
// runner's pool: while the pool has fewer free blocks than the cache's layers need for the
// append (MlxKVCache::fa_blocks_needed_to_append, asked again after each demotion), the least
// recently used native snapshots give theirs back (demoted into the dense cache, each counted
// as a native eviction), so that cached prefixes never make a request run out of blocks.
void release_native_blocks_for_item(RunnerPrefixCaches& caches, const MlxKVCache& cache, std::uint64_t new_tokens,
                                    MlxPrefixCacheTelemetry& t);

// Whether a stored first token may be used for this request: sampling after the prefix is
// deterministic (greedy defaults, or a context asking for determinism without a repetition
// penalty).
bool stored_first_token_usable(const core::RunnerRequestContext* context, const SamplingParams& params);

}  // namespace zo::model
