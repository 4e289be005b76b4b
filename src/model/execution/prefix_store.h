// Prefix store after prefill: after each prefill chunk, KV snapshots of the request's prompt
// prefix go into the runner's caches so that later requests with the same prefix restore them.
//
// Candidate lengths are the block multiples from the start length up to the full-block length
// F of the cached prompt. Native snapshots (sharing pool blocks) are stored for every chunk of
// a native-eligible model; dense snapshots (one serialised blob each, shared with the disk job)
// once the prompt is complete, down to the retention floor that keeps them within the dense
// budgets; the disk receives at most the snapshot at F, after admission. Native snapshots
// displaced by a final chunk's store are demoted into dense ones. Nothing here fails a
// request: every refusal is counted in the returned telemetry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/prefix_cache/dense_prefix_cache.h"
#include "model/prefix_cache/prefix_cache_telemetry.h"

namespace zo::model {

struct PrefixStoreRequest {
  std::string_view model_id{};
  std::uint32_t block_size = 0;
  // The token that follows the prompt, when the prefill produced it and it may be reused.
  std::optional<std::uint32_t> first_token;
  std::uint64_t prefill_us = 0;  // compute time of the request's prefill so far
  // Empty without media; nullopt for media without an identity.
  std::optional<std::string> media_identity = std::string();
  bool completes_prompt = false;
  // Linear-attention models: the cache as it stood on the prompt's last block boundary, taken
  // on the way through the prefill; the snapshot of that boundary when the prompt ends past it.
  const MlxKVCache* boundary_checkpoint = nullptr;
};

// The dense (and disk) snapshot of the first `boundary` prompt tokens from a checkpoint cache
// taken there, for a linear-attention prompt that ends past its last block boundary.
// REQUIRES: `boundary` is a non-zero multiple of the block size, at most prompt.size(), and
// req.media_identity is set.
MlxPrefixCacheTelemetry store_linear_boundary_snapshot(RunnerPrefixCaches& caches, const PrefixStoreRequest& req,
                                                       std::span<const std::uint32_t> prompt, std::uint64_t boundary,
                                                       const MlxKVCache& checkpoint);

// The payload of the request's family draft cursor to store beside a snapshot at the cache's
// end; null when no family stores one.
SharedBytes family_cursor_payload(const ExecutionModel& model, const RequestState& state);

// What a store reads of its request: the cache, the prompt tokens committed into it, and the
// draft cursor's payload to keep beside the snapshot at the cache's end, asked only when that
// snapshot is stored (empty function or null payload: none).
struct PrefixStoreSource {
  const MlxKVCache& cache;
  std::span<const std::uint32_t> prompt;
  std::function<SharedBytes()> cursor;
};

// REQUIRES: src.prompt is up to date with src.cache.
MlxPrefixCacheTelemetry store_prompt_prefix_snapshots(const ExecutionModel& model, const PrefixStoreSource& src,
                                                      const PrefixStoreRequest& req);

// The store of the request's own cache and prompt prefix tokens, with its family's draft cursor.
// REQUIRES: state.prompt_prefix_tokens is up to date with the cache.
MlxPrefixCacheTelemetry store_prompt_prefix_snapshots(const ExecutionModel& model, RequestState& state,
                                                      const PrefixStoreRequest& req);

}  // namespace zo::model
