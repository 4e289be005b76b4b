/*
 * Grades memory use at one moment and writes the outcome into a workload report.
 * observe_and_record asks the given probes for a host and a device sample, has classify_pressure
 * grade each, and records the worse grade as the combined level. PlatformProbes supplies live
 * figures, with one budget read at construction serving both sides.
 */
#include "bench/pressure_observer.h"

#include <sys/resource.h>

#include <algorithm>

#include "sdk/device_memory.h"

namespace zo::bench {

std::string_view name(PressureLevel level) {
  switch (level) {
    case PressureLevel::Normal: return "normal";
    case PressureLevel::Soft: return "soft";
    case PressureLevel::Hard: return "hard";
  }
  return "normal";
}

PressureLevel classify_pressure(const std::optional<PressureSample>& sample) {
  // A missing sample grades as normal, so the level alone does not show whether anything was
  // measured; the used and budget entries do.
  if (!sample) return PressureLevel::Normal;
  // Must precede the division, which has no meaningful ratio for a zero budget.
  if (sample->budget_bytes == 0) return PressureLevel::Hard;
  const double ratio = static_cast<double>(sample->used_bytes) / static_cast<double>(sample->budget_bytes);
  if (ratio >= 0.90) return PressureLevel::Hard;
  if (ratio >= 0.75) return PressureLevel::Soft;
  return PressureLevel::Normal;
}

std::optional<PlatformProbes> PlatformProbes::from_metal_runtime() {
  const std::uint64_t budget = sdk::device_recommended_working_set_bytes();
  if (budget == 0) return std::nullopt;
  return PlatformProbes(budget);
}

// The peak does not fall when memory is freed, so a high reading persists for the life of the
// process.
std::optional<PressureSample> PlatformProbes::host_rss() const {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return std::nullopt;
  // Linux reports the peak resident set in kilobytes.
  return PressureSample{static_cast<std::uint64_t>(usage.ru_maxrss) * 1024, host_budget_};
}

std::optional<PressureSample> PlatformProbes::device_resident() const {
  const std::optional<std::uint64_t> active = sdk::device_active_bytes();
  if (!active) return std::nullopt;
  return PressureSample{*active, device_budget_};
}

PressureObservation observe_and_record(const PressureProbes& probes, WorkloadReport& report) {
  PressureObservation o;
  o.host = probes.host_rss();
  o.device = probes.device_resident();
  o.host_level = classify_pressure(o.host);
  o.device_level = classify_pressure(o.device);
  // Works because the enumerators rise with severity: normal host (0) and soft device (1) give
  // soft. A reordered enum would break this.
  o.combined = std::max(o.host_level, o.device_level);
  report.decide("zo_mempressure_host_level", static_cast<std::uint64_t>(o.host_level));
  report.decide("zo_mempressure_device_level", static_cast<std::uint64_t>(o.device_level));
  report.decide("zo_mempressure_combined_level", static_cast<std::uint64_t>(o.combined));
  if (o.host) {
    report.decide("zo_mempressure_host_used_bytes", o.host->used_bytes);
    report.decide("zo_mempressure_host_budget_bytes", o.host->budget_bytes);
  }
  if (o.device) {
    report.decide("zo_mempressure_device_used_bytes", o.device->used_bytes);
    report.decide("zo_mempressure_device_budget_bytes", o.device->budget_bytes);
  }
  report.note("mempressure observe-mode: host=" + std::string(name(o.host_level)) +
              ", device=" + std::string(name(o.device_level)) + ", combined=" + std::string(name(o.combined)));
  return o;
}

}  // namespace zo::bench
