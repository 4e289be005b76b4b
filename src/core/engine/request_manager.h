// RequestManager: the records of all live requests of one engine core, keyed by RequestId.
// It hands out snapshots in admission order, applies each step's runner results and sampled
// tokens, and retains the last snapshot of cleaned-up requests within fixed limits (1024
// snapshots, 32 MiB estimated, the newest always kept).
//
// Thread rules: none; owned by its engine core and used by one thread at a time. Failures are
// RequestManagerError values; nothing is rolled back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "base/result.h"
#include "core/engine/errors.h"
#include "core/engine/request.h"
#include "core/engine/runner.h"

namespace zo::core {

template <class T>
using RmResult = base::Result<T, RequestManagerError>;

// How many snapshots of cleaned-up requests are retained; the newest one is always kept.
struct RetentionLimits {
  std::size_t max_snapshots = 1024;
  std::uint64_t max_bytes = 33554432;  // 32 MiB of estimated snapshot size
};

class RequestManager {
 public:
  explicit RequestManager(std::uint16_t cache_group_id, RetentionLimits limits = {});

  std::uint16_t cache_group_id() const { return cache_group_id_; }

  // The live record's snapshot, else a copy of the retained one, else none.
  std::optional<RequestSnapshot> snapshot(RequestId id) const;
  // Snapshots of all live records in (SequenceNo, RequestId) order.
  std::vector<RequestSnapshot> snapshots();

  bool contains_live(RequestId id) const { return records_.count(id) != 0; }
  bool contains_retained(RequestId id) const { return terminal_snapshots_.count(id) != 0; }
  // REQUIRES: no live record with this id.
  void insert(RequestRecord record);

  RmResult<RequestRecord*> record(RequestId id);
  const RequestRecord* find(RequestId id) const;
  RequestRecord* find(RequestId id);

  // The checked transition of one record.
  RmResult<void> transition(RequestId id, RequestState to);

  // Live ids in `state`, or in any terminal state, in (SequenceNo, RequestId) order.
  std::vector<RequestId> ids_in_state(RequestState state);
  std::vector<RequestId> terminal_ids();
  // Live ids in ascending RequestId order.
  std::vector<RequestId> ids_by_request_id() const;

  // Removes a terminal record and retains its snapshot (evicting the oldest beyond limits).
  RmResult<void> mark_cleanup_complete(RequestId id);

  // Resets a prefill request for recompute; returns the processed prompt tokens it loses.
  RmResult<std::uint32_t> preempt_for_recompute(RequestId id);
  // Resets a request that has generated tokens for recompute: it keeps its prompt progress and
  // output, loses its KV and is marked recompute_pending. Returns the KV tokens it loses (the
  // prompt and every output token but the newest).
  RmResult<std::uint32_t> preempt_generated_for_recompute(RequestId id);

  // Applies one step's runner updates and sampled tokens; returns the first-token count.
  RmResult<std::uint32_t> apply_execution_results(const std::vector<RequestExecutionUpdate>& updates,
                                                  const std::vector<SampledToken>& sampled_tokens,
                                                  const std::vector<RequestId>& sampleable_request_ids);

  std::uint64_t live_count() const { return records_.size(); }
  std::uint64_t retained_count() const { return terminal_snapshots_.size(); }
  std::uint64_t terminal_order_length() const { return terminal_order_.size(); }
  std::uint64_t terminal_snapshot_bytes() const { return terminal_snapshot_bytes_; }

 private:
  const std::vector<RequestId>& ordered_ids();

  std::deque<RequestId> terminal_order_;
  std::vector<RequestId> cached_order_;
  std::map<RequestId, RequestRecord> records_;
  std::map<RequestId, RequestSnapshot> terminal_snapshots_;
  std::uint64_t terminal_snapshot_bytes_ = 0;
  std::uint16_t cache_group_id_ = 0;
  RetentionLimits limits_;
  bool order_stale_ = true;
};

}  // namespace zo::core
