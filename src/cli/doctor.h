// `zo-engine doctor`: whether this machine and installation can run models, and what to do
// next. It runs `zo-engine-bench doctor --json`, folds that report together with its own probes
// (the two installed programs, the host hardware) into a short readiness report
// ("zo.engine.doctor.v1"), and prints it as text or JSON; --verbose hands the terminal over to
// the benchmark program's own report. Exit code 1 when the result is "not_ready".
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "cli/toolkit.h"

namespace zo::cli {

CommandResult cmd_doctor(const std::vector<std::string>& args);

// The readiness report for a benchmark doctor report (any JSON value; missing or mistyped
// members take defaults). Probes the installed programs and the host.
json::Value user_doctor_report(const json::Value& bench_report);

// The plain-text summary of a readiness report (any JSON value), without a final newline.
std::string format_user_doctor_report(const json::Value& report);

}  // namespace zo::cli
