// Memory-pressure probes recorded into a completed serving-stress report: the process's peak
// resident set size against the host budget and the array library's active memory against the
// device budget, each classified normal (below 75 %), soft (from 75 %) or hard (from 90 %, or a
// zero budget).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bench/workload_report.h"

namespace zo::bench {

struct PressureSample {
  std::uint64_t used_bytes = 0;
  std::uint64_t budget_bytes = 0;
};

enum class PressureLevel : std::uint8_t { Normal = 0, Soft = 1, Hard = 2 };
std::string_view name(PressureLevel level);  // "normal", "soft", "hard"
PressureLevel classify_pressure(const std::optional<PressureSample>& sample);

class PressureProbes {
 public:
  virtual ~PressureProbes() = default;
  virtual std::optional<PressureSample> host_rss() const = 0;
  virtual std::optional<PressureSample> device_resident() const = 0;
};

// Answers the samples it was given.
class StaticProbes : public PressureProbes {
 public:
  StaticProbes(std::optional<PressureSample> host, std::optional<PressureSample> device)
      : host_(host), device_(device) {}
  std::optional<PressureSample> host_rss() const override { return host_; }
  std::optional<PressureSample> device_resident() const override { return device_; }

 private:
  std::optional<PressureSample> host_;
  std::optional<PressureSample> device_;
};

// The process's own figures against the array library's recommended working-set size.
class PlatformProbes : public PressureProbes {
 public:
  // None when the library reports a recommended working set of 0.
  static std::optional<PlatformProbes> from_metal_runtime();
  std::optional<PressureSample> host_rss() const override;
  std::optional<PressureSample> device_resident() const override;

 private:
  explicit PlatformProbes(std::uint64_t budget) : host_budget_(budget), device_budget_(budget) {}
  std::uint64_t host_budget_;
  std::uint64_t device_budget_;
};

struct PressureObservation {
  std::optional<PressureSample> host;
  std::optional<PressureSample> device;
  PressureLevel host_level = PressureLevel::Normal;
  PressureLevel device_level = PressureLevel::Normal;
  PressureLevel combined = PressureLevel::Normal;
};

// Takes both samples, appends the level decisions, the used/budget decisions of the present
// samples and the observe-mode note to the report.
PressureObservation observe_and_record(const PressureProbes& probes, WorkloadReport& report);

}  // namespace zo::bench
