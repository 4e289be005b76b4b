// The serving-stress subcommand: runs one named workload against an in-process engine session
// and prints its outcome as JSON (schema "zo.serving_workload.report.v1").
#pragma once

#include "bench/cli_error.h"

namespace zo::bench {

CliResult<void> handle_serving_stress(const Args& args);

}  // namespace zo::bench
