/*
 * Walks the candidates once from front to back, growing a batch greedily at each batchable item
 * and collecting what cannot be batched in a pending sequential cohort.
 */
#include "core/engine/prefill_cohort.h"

#include <algorithm>

namespace zo::core {

std::vector<PrefillCohort> plan_prefill_cohorts(const std::vector<PrefillCohortCandidate>& candidates,
                                                std::uint32_t padded_token_budget, std::uint32_t max_cohort_size) {
  const std::size_t max_size = max_cohort_size == 0 ? SIZE_MAX : max_cohort_size;
  std::vector<PrefillCohort> cohorts;
  PrefillCohort pending{{}, true};
  std::size_t g = 0;
  while (g < candidates.size()) {
    if (!candidates[g].is_batchable()) {
      pending.item_indices.push_back(static_cast<std::uint32_t>(g));
      ++g;
      continue;
    }
    std::size_t run_end = g;
    while (run_end < candidates.size() && candidates[run_end].is_batchable()) ++run_end;
    std::size_t size = 0;
    if (padded_token_budget == 0) {
      size = std::min(run_end - g, max_size);
    } else {
      // With a budget of 100 and token counts 30, 40 and 60, the sizes tried are 2 x 30 = 60, 2 x
      // 40 = 80 and 3 x 60 = 180, so the batch stops at two items. The 60 then needs 2 x 60 = 120
      // and runs sequentially.
      std::uint64_t longest = 0;
      while (g + size < run_end && size + 1 <= max_size) {
        std::uint64_t next_longest = std::max<std::uint64_t>(longest, candidates[g + size].token_count);
        std::uint64_t rows = std::max<std::uint64_t>(size + 1, 2);
        if (rows * next_longest > padded_token_budget) break;
        longest = next_longest;
        ++size;
      }
    }
    if (size < 2) {
      pending.item_indices.push_back(static_cast<std::uint32_t>(g));
      ++g;
      continue;
    }
    // The pending items come before this batch, so they are emitted first to keep the candidates'
    // order. The reset gives the moved-from cohort a defined state again.
    if (!pending.item_indices.empty()) {
      cohorts.push_back(std::move(pending));
      pending = PrefillCohort{{}, true};
    }
    PrefillCohort batched{{}, false};
    for (std::size_t i = g; i < g + size; ++i) batched.item_indices.push_back(static_cast<std::uint32_t>(i));
    cohorts.push_back(std::move(batched));
    g += size;
  }
  if (!pending.item_indices.empty()) cohorts.push_back(std::move(pending));
  return cohorts;
}

}  // namespace zo::core
