#include "server/state/callbacks.h"

#include <mutex>

namespace zo::server::state {

void ServiceCallbacks::set_execution_target(ExecutionTarget target) {
  std::unique_lock lock(target_mu_);
  target_ = std::move(target);
}

std::optional<ExecutionTarget> ServiceCallbacks::execution_target() const {
  std::shared_lock lock(target_mu_);
  return target_;
}

void attach_live_state(const std::shared_ptr<const std::string>& model_id,
                       ServiceCallbacks& callbacks, const std::shared_ptr<ServerMetrics>& metrics,
                       const std::shared_ptr<ModelExecutionArbiter>& arbiter,
                       const std::shared_ptr<SharedRequestOwners>& owners) {
  callbacks.set_execution_target(ExecutionTarget{*model_id, arbiter});
  std::weak_ptr<SharedRequestOwners> weak_owners = owners;
  std::weak_ptr<ServerMetrics> weak_metrics = metrics;
  callbacks.request_terminal.set([weak_owners](std::uint64_t request_id) {
    std::shared_ptr<SharedRequestOwners> o = weak_owners.lock();
    if (!o) return;
    std::unique_lock lock(o->mu);
    o->owners.mark_terminal(request_id);
  });
  callbacks.step_report.set([weak_metrics, model_id](const EngineStepSample& sample) {
    if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) m->record_step(*model_id, sample);
  });
  callbacks.pressure.set([weak_metrics](GenerationPressureEvent event) {
    if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) m->record_pressure(event);
  });
  callbacks.terminal_stats.set([weak_metrics](const TerminalRequestStats& stats) {
    if (std::shared_ptr<ServerMetrics> m = weak_metrics.lock()) m->record_terminal(stats);
  });
}

}  // namespace zo::server::state
