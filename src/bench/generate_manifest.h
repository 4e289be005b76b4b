// `zo-engine-bench generate-manifest <model-dir> [--force] [--json] [--validate]`: writes a
// downloaded checkpoint directory's model-manifest.json (the checkpoint conversion), leaves an
// existing one alone unless --force, optionally reads it back through the native artefact
// validator, and prints a short text or a JSON summary ("zo.generate_manifest.v1").
#pragma once

#include "bench/cli_error.h"

namespace zo::bench {

CliResult<void> handle_generate_manifest(const Args& args);

}  // namespace zo::bench
