// attach_live_state: connects one model's generation service to the server state through the
// service's callback slots and execution target.
//
// The worker reads a slot (shared lock), copies the callback out and calls it outside the
// lock. The installed callbacks hold only weak references to the server's records (no cycle
// between the state, which owns the services, and the services, which own the callbacks) and
// do nothing once the state is gone. They never take the model registry lock.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "sdk/step_report.h"
#include "server/generation/arbiter.h"
#include "server/generation/service_state.h"
#include "server/state/metrics.h"
#include "server/state/request_owners.h"

namespace zo::server::state {

// Owners of stepwise requests behind their reader-writer lock (shared with AppState).
struct SharedRequestOwners {
  mutable base::SharedMutex mu;
  RequestOwners owners ZO_GUARDED_BY(mu);
};

// Points the service at (model id, arbiter) and installs the four callbacks, replacing any
// installed before (publishing a model again re-attaches it).
void attach_live_state(const std::shared_ptr<const std::string>& model_id, generation::ServiceState& service,
                       const std::shared_ptr<ServerMetrics>& metrics,
                       const std::shared_ptr<generation::ModelExecutionArbiter>& arbiter,
                       const std::shared_ptr<SharedRequestOwners>& owners);

}  // namespace zo::server::state
