/*
 * Wires a generation service to the server's metrics and request owners: it sets the execution
 * target, then fills four callback slots whose lambdas lock a weak pointer on each call.
 */
#include "server/state/callbacks.h"

#include <mutex>

namespace zo::server::state {

void attach_live_state(const std::shared_ptr<const std::string>& model_id, generation::ServiceState& service,
                       const std::shared_ptr<ServerMetrics>& metrics,
                       const std::shared_ptr<generation::ModelExecutionArbiter>& arbiter,
                       const std::shared_ptr<SharedRequestOwners>& owners) {
  service.set_execution_target(generation::ModelExecutionTarget{model_id, arbiter});
  std::weak_ptr<SharedRequestOwners> weak_owners = owners;
  std::weak_ptr<ServerMetrics> weak_metrics = metrics;
  service.stepwise_terminal_callback.set([weak_owners](std::uint64_t request_id) {
    std::shared_ptr<SharedRequestOwners> o = weak_owners.lock();
    if (!o) return;
    // Exclusive, because marking a request terminal changes the record. `o` is declared before the
    // lock, so it is destroyed after it and keeps the mutex alive through the unlock.
    base::WriterLock lock(o->mu);
    o->owners.mark_terminal(request_id);
  });
  // The shared pointer is captured by value, so the id stays valid for as long as the callback is
  // installed.
  service.step_report_callback.set([weak_metrics, model_id](const sdk::EngineStepReport& report) {
    if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) {
      m->record_step(*model_id, report);
    }
  });
  service.pressure_callback.set([weak_metrics](generation::GenerationPressureEvent event) {
    if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) m->record_pressure(event);
  });
  service.terminal_stats_callback.set([weak_metrics](const generation::TerminalRequestStats& stats) {
    if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) m->record_terminal(stats);
  });
}

}  // namespace zo::server::state
