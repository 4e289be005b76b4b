// KvCounters: the KV block manager's counters as every report of an engine step carries them
// (the engine core's step outcome, the session's step report, the server's per-model step
// metrics), so each of those copies one record instead of twelve fields.
#pragma once

#include <cstdint>

namespace zo::core {

struct KvCounters {
  // Cumulative since the block manager was made (saturating).
  std::uint64_t allocated_blocks_total = 0;
  std::uint64_t released_blocks_total = 0;
  std::uint64_t cache_evictions_total = 0;
  // Sizes after the step.
  std::uint64_t free_blocks = 0;
  std::uint64_t block_tables = 0;
  std::uint64_t prompt_entries = 0;
  std::uint64_t block_ref_entries = 0;
  std::uint64_t live_prefix_index_keys = 0;
  std::uint64_t live_prefix_request_refs = 0;
  std::uint64_t cached_blocks = 0;
  std::uint64_t cached_child_index_keys = 0;
  std::uint64_t cached_child_edges = 0;

  // One report for two successive parts of a step: the larger totals, the later sizes.
  void merge_later(const KvCounters& later);

  friend bool operator==(const KvCounters&, const KvCounters&) = default;
};

}  // namespace zo::core
