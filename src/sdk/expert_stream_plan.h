// The expert-streaming plan of a model directory and the rules that decide it, as the programs
// above the engine session see them: the plan file or the plan inferred from the tensors, the
// streaming mode switch, the host's unified memory and the resident-fit rule of a session. The
// artefact doctor reports with these what a load would decide, without loading.
//
//   auto plan = sdk::ExpertStreamManifest::read_from_dir(dir);
#pragma once

#include "model/expert_stream/expert_stream_manifest.h"
#include "model/expert_stream/stream_mode.h"
#include "model/runner/session_residency.h"

namespace zo::sdk {

using model::ExpertStreamError;
using model::ExpertStreamManifest;
using model::host_memory_resident_fits;
using model::infer_layer_stack_manifest;
using model::kExpertStreamFileName;
using model::session_auto_resident_fits;
using model::stream_experts_mode_checked;
using model::StreamExpertsMode;
using model::unified_memory_bytes;

}  // namespace zo::sdk
