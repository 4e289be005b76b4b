// `zo-engine-bench doctor [--json] [--mlx-model-artifacts-dir <path>]`: the host, Metal
// toolchain, runtime-asset, model-artefact and workflow report (doctor_report.h), printed as
// JSON or text. Loads no weights and starts no session; exits 0 whatever the report's status.
#pragma once

#include "bench/cli_error.h"

namespace zo::bench {

CliResult<void> handle_doctor(const Args& args);

}  // namespace zo::bench
