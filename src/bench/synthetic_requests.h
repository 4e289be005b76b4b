// The requests of a manifest run, made up deterministically from the manifest alone: a replay
// manifest's timed submit and cancel events with engine ids assigned, or one request per
// concurrent slot of a scenario's shape. Prompts are seeded synthetic tokens whose shared
// prefixes repeat exactly across the requests of one group, so prefix reuse can be measured.
//
//   ZO_TRY(std::vector<SyntheticRequestSpec> specs, scenario_specs_from_manifest(manifest));
//   ZO_TRY(std::vector<ReplayEvent> events, replay_events_from_manifest(manifest));
//
// Every refusal is a Contract error; the first one ends the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench/cli_error.h"
#include "bench/manifest.h"
#include "core/generate_sampling.h"
#include "sdk/generate.h"

namespace zo::bench {

struct SyntheticRequestSpec {
  std::string external_id;  // "req-{n}" in scenarios, the event's request_id in replays
  std::string model_id;     // the manifest's model family
  std::vector<std::uint32_t> input_tokens;
  std::optional<std::string> input_text;  // always absent
  std::optional<std::string> metadata;    // the prefix group (replay) or "scenario-shared"
  core::GenerateSampling sampling;
  std::uint64_t request_id = 0;  // engine id, from 1 upward; also the arrival sequence
  std::uint32_t input_tokens_target = 0;
  std::uint32_t output_tokens_target = 0;
};

struct ReplaySubmit {
  SyntheticRequestSpec spec;
  std::uint64_t t_ms = 0;
};
struct ReplayCancel {
  std::uint64_t t_ms = 0;
  std::uint64_t request_id = 0;
};
using ReplayEvent = std::variant<ReplaySubmit, ReplayCancel>;

std::uint64_t event_time_ms(const ReplayEvent& e);

CliResult<std::vector<ReplayEvent>> replay_events_from_manifest(const BenchmarkManifest& manifest);
CliResult<std::vector<SyntheticRequestSpec>> scenario_specs_from_manifest(const BenchmarkManifest& manifest);

// The session request of a spec: sampling from the manifest's sampling block and its runtime's
// deterministic flag, no stop sequences, no multimodal inputs.
sdk::GenerateRequest generate_request_from_spec(const SyntheticRequestSpec& spec, const BenchmarkManifest& manifest);

}  // namespace zo::bench
