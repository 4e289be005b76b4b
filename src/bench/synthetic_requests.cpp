/*
 * Builds the request specs of a benchmark run from its manifest and converts a spec into a session
 * request. Replay events are walked once in manifest order, giving submits rising engine ids that
 * later cancels look up by external id; scenarios instead produce one spec per slot of the shape's
 * concurrency. Both paths take prompts from the same synthetic token generator and sampling from
 * the same helper. Nothing random or clock-based is read here, and the first contract error
 * discards what was built so far.
 */
#include "bench/synthetic_requests.h"

#include <map>

#include "bench/serving_workloads.h"

namespace zo::bench {

namespace {

using workload_detail::synthetic_prompt_tokens;

// The repetition penalty of 1.0 and the n-gram size of 0 leave repetition control off; these and
// the window are fixed here, so a manifest cannot change them.
core::GenerateSampling manifest_sampling(const BenchmarkManifest& m) {
  core::GenerateSampling s;
  s.temperature = m.sampling.temperature;
  s.top_p = m.sampling.top_p;
  s.top_k = m.sampling.top_k;
  s.seed = m.sampling.seed;
  s.ignore_eos = m.sampling.ignore_eos;
  s.deterministic = m.runtime.deterministic;
  s.repetition_penalty = 1.0f;
  s.no_repeat_ngram_size = 0;
  s.ngram_window = 128;
  return s;
}

// Picks the prompt length from substrings of the reference. "long" is tested first, so a name
// holding both words, such as "long-variant", gives 1024 and not 320.
std::uint32_t replay_prompt_length(const std::string& prompt_ref) {
  if (prompt_ref.find("long") != std::string::npos) return 1024;
  if (prompt_ref.find("variant") != std::string::npos) return 320;
  return 256;
}

}  // namespace

// Works without a case per alternative because both variant types name their time t_ms; a new
// event type must do the same.
std::uint64_t event_time_ms(const ReplayEvent& e) {
  return std::visit([](const auto& v) { return v.t_ms; }, e);
}

// Ids count submits only. Submit "a", submit "b", cancel "a" gives requests 1 and 2 and a cancel
// of 1. A cancel must stand after its submit in the array, whatever the times say.
CliResult<std::vector<ReplayEvent>> replay_events_from_manifest(const BenchmarkManifest& m) {
  if (m.events.empty()) return base::err(CliError::contract("replay manifest must contain an events array"));
  std::map<std::string, std::uint64_t> ids;
  std::uint64_t next_id = 1;
  std::vector<ReplayEvent> out;
  out.reserve(m.events.size());
  for (const ReplayEventManifest& e : m.events) {
    if (e.type == ReplayEventKind::Cancel) {
      if (!e.request_id) return base::err(CliError::contract("cancel event missing request_id"));
      auto it = ids.find(*e.request_id);
      if (it == ids.end()) {
        return base::err(CliError::contract("cancel event references request_id before submit: " + *e.request_id));
      }
      out.emplace_back(ReplayCancel{e.t_ms, it->second});
      continue;
    }
    if (!e.request_id) return base::err(CliError::contract("submit event missing request_id"));
    // A repeated external id overwrites its entry, so later cancels reach the newest submit of
    // that name.
    ids[*e.request_id] = next_id;
    if (!e.prompt_ref) return base::err(CliError::contract("submit event missing prompt_ref"));
    const std::uint32_t length = replay_prompt_length(*e.prompt_ref);
    std::vector<std::uint32_t> tokens = synthetic_prompt_tokens(length, e.prompt_ref, e.prefix_group, 64, e.body_group,
                                                                static_cast<std::uint32_t>(next_id));
    if (!e.output_tokens_target) return base::err(CliError::contract("submit event missing output_tokens_target"));
    SyntheticRequestSpec spec;
    spec.external_id = *e.request_id;
    spec.model_id = m.model.family;
    spec.input_tokens = std::move(tokens);
    spec.metadata = e.prefix_group;
    spec.sampling = manifest_sampling(m);
    spec.request_id = next_id;
    spec.input_tokens_target = length;
    spec.output_tokens_target = *e.output_tokens_target;
    out.emplace_back(ReplaySubmit{std::move(spec), e.t_ms});
    ++next_id;
  }
  // Order is checked once all events are built, so a missing field is reported before a time that
  // runs backwards. Equal times pass.
  for (size_t i = 1; i < out.size(); ++i) {
    const std::uint64_t before = event_time_ms(out[i - 1]);
    const std::uint64_t now = event_time_ms(out[i]);
    if (now < before) {
      return base::err(CliError::contract("replay events must be sorted by t_ms: found t_ms=" + std::to_string(now) +
                                          " after t_ms=" + std::to_string(before)));
    }
  }
  return out;
}

CliResult<std::vector<SyntheticRequestSpec>> scenario_specs_from_manifest(const BenchmarkManifest& m) {
  if (!m.shape) return base::err(CliError::contract("scenario manifest must contain a shape object"));
  const ScenarioShape& shape = *m.shape;
  if (shape.input_tokens_target == 0) {
    return base::err(CliError::contract("scenario manifest shape.input_tokens_target must be greater than zero"));
  }
  if (shape.output_tokens_target == 0) {
    return base::err(CliError::contract("scenario manifest shape.output_tokens_target must be greater than zero"));
  }
  const bool shared = m.scenario == "shared_prefix";
  const std::optional<std::string> group = shared ? std::optional<std::string>("scenario-shared") : std::nullopt;
  // All but the last 64 tokens form the prefix: a target of 1024 gives 960. The test keeps the
  // unsigned subtraction from wrapping for targets below 64, which get no prefix.
  const std::uint32_t prefix_len = shape.input_tokens_target >= 64 ? shape.input_tokens_target - 64 : 0;
  std::vector<SyntheticRequestSpec> out;
  out.reserve(shape.concurrency);
  for (std::uint32_t i = 0; i < shape.concurrency; ++i) {
    SyntheticRequestSpec spec;
    spec.external_id = "req-" + std::to_string(i + 1);
    spec.model_id = m.model.family;
    // The ordinal starts at 0 while external and engine ids start at 1, so changing either base
    // separately would change the prompts or the ids.
    spec.input_tokens =
        synthetic_prompt_tokens(shape.input_tokens_target, std::string("scenario"), group, prefix_len, std::nullopt, i);
    spec.metadata = group;
    spec.sampling = manifest_sampling(m);
    spec.request_id = i + 1;
    spec.input_tokens_target = shape.input_tokens_target;
    spec.output_tokens_target = shape.output_tokens_target;
    out.push_back(std::move(spec));
  }
  return out;
}

sdk::GenerateRequest generate_request_from_spec(const SyntheticRequestSpec& spec, const BenchmarkManifest& manifest) {
  sdk::GenerateRequest r;
  r.model_id = spec.model_id;
  r.input_tokens = spec.input_tokens;
  r.input_text = spec.input_text;
  r.metadata = spec.metadata;
  r.max_output_tokens = spec.output_tokens_target;
  // Sampling is rebuilt from the manifest and spec.sampling is not read, so editing the spec's
  // copy has no effect on the request.
  r.sampling = manifest_sampling(manifest);
  return r;
}

}  // namespace zo::bench
