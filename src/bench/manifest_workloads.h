// One execution of a scenario or replay manifest against a fresh in-process engine session,
// stepped by the benchmark itself so that every engine step is observed and traced. Four
// workloads, by backend and class:
//
//   native scenario    all requests at once (the second and later ones of a shared-prefix
//                      scenario one step later), real elapsed time
//   native replay      timed submits and cancels on a virtual clock: 1 ms per engine step,
//                      idle gaps between events skipped
//   delegated scenario / replay   the same through a llama.cpp server's session requests
//
// Every loop is bounded: the step guard is the longest requested output plus 512 steps (plus the
// last event time for replays), and a step that does no work while requests are live ends the
// run as stalled.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/cli_error.h"
#include "bench/manifest.h"
#include "bench/runtime_config.h"
#include "bench/runtime_observation.h"
#include "bench/synthetic_requests.h"
#include "sdk/session.h"

namespace zo::bench {

// Contract errors: a command-line llama.cpp adapter, an invalid KV configuration, a failed
// session creation; Runtime errors for everything that fails while the run steps.
CliResult<RuntimeObservation> execute_manifest_with_runtime(const BenchmarkManifest& manifest, RuntimeConfig runtime);

// The run's session: KV blocks from the runtime, or sized for the synthetic requests (plus 8 spare).
CliResult<sdk::EngineSession> build_session(const RuntimeConfig& runtime,
                                            const std::vector<SyntheticRequestSpec>& specs);

// Appends the request's id to `submitted` and submits the synthetic request straight to the session's engine core.
CliResult<void> submit_scenario_spec(sdk::EngineSession& session, std::vector<std::uint64_t>& submitted,
                                     const SyntheticRequestSpec& spec);

}  // namespace zo::bench
