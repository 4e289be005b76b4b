// `zo-engine doctor`: whether this machine and installation can run models, and what to do
// next. It runs `zo-engine-bench doctor --json`, folds that report together with its own probes
// (the two installed programs, the host hardware) into a short readiness report
// ("zo.engine.doctor.v1"), and prints it as text or JSON; --verbose hands the terminal over to
// the benchmark program's own report. Exit code 1 when the result is "not_ready".
//
// Off macOS the engine runs on its CPU array runtime, not on MLX and Metal: there the host and
// runtime checks report whether this processor has the features that runtime needs, the Metal
// toolchain check is "not_applicable", and the benchmark report's Metal and Apple-host issues,
// which no remedy on this host could clear, give way to the CPU runtime's own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cpu_runtime_support.h"
#include "base/json.h"
#include "cli/host_probe.h"
#include "cli/toolkit.h"

namespace zo::cli {

CommandResult cmd_doctor(const std::vector<std::string>& args);

// The readiness report for a benchmark doctor report (any JSON value; missing or mistyped
// members take defaults). Probes the installed programs and the host; `cpu_runtime` is this
// host's CPU array runtime support, none where the Metal runtime serves.
json::Value user_doctor_report(const json::Value& bench_report,
                               const std::optional<base::CpuRuntimeSupport>& cpu_runtime);
// The same with this host's own CPU runtime support.
json::Value user_doctor_report(const json::Value& bench_report);

// The plain-text summary of a readiness report (any JSON value), without a final newline.
std::string format_user_doctor_report(const json::Value& report);

}  // namespace zo::cli
