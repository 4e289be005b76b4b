// Scheduler: plans one engine step. Decode items of one token each and prefill chunks cut
// from the unprocessed prompt, under one global token budget, for one model per step, with
// optional fair sharing of the budget among text prefills and a throttle under KV memory
// pressure. A pure function of its input; callable from any thread.
#pragma once

#include "core/engine/schedule_plan.h"

namespace zo::core {

class Scheduler {
 public:
  // Never fails. Requests are considered decode first, then prefill, each in
  // (sequence_no, request_id) order; the chosen model rotates with the step id.
  static SchedulePlan plan(const SchedulerInput& input);
};

}  // namespace zo::core
