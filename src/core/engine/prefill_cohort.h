// Grouping of a step's prefill items into batched cohorts for the model runner: runs of
// consecutive batchable items whose padded size fits the budget run together; the others run
// one at a time, in order.
#pragma once

#include <cstdint>
#include <vector>

namespace zo::core {

struct PrefillCohortCandidate {
  std::uint32_t exclusion = 0;  // any value but 0 excludes the item from batching
  std::uint32_t token_count = 0;
  bool excluded = false;
  bool is_batchable() const { return exclusion == 0 && !excluded && token_count != 0; }
};

struct PrefillCohort {
  std::vector<std::uint32_t> item_indices;  // positions in the candidate list, ascending
  bool sequential = false;                  // true: run one at a time; false: a batched cohort of >= 2 items
  friend bool operator==(const PrefillCohort&, const PrefillCohort&) = default;
};

// Every candidate index lands in exactly one cohort and cohorts keep the candidates' order.
// A budget of 0 means no token bound (the padded size of a cohort is max(rows, 2) x its
// longest token count); a maximum size of 0 means no count bound.
std::vector<PrefillCohort> plan_prefill_cohorts(const std::vector<PrefillCohortCandidate>& candidates,
                                                std::uint32_t padded_token_budget, std::uint32_t max_cohort_size);

}  // namespace zo::core
