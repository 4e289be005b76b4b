/*
 * Runs a benchmark manifest through an engine session that it steps itself, and returns the
 * observation gathered on the way. execute_manifest_with_runtime turns the manifest into request
 * specs or timed events and picks a native or delegated loop. A loop gets its session from
 * build_session, submits requests, then repeats a cycle: check for live requests, step, observe
 * the step, check for overrun or stall. The session, the list of submitted ids and the observation
 * belong to one run. The submitted list drives the liveness checks, so an id has to be in it
 * before the loop can wait for that request. The observation is finalized only after the loop has
 * ended without an error.
 */
#include "bench/manifest_workloads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/saturating.h"
#include "bench/route_block.h"
#include "core/engine/sampling_settings.h"
#include "sdk/native_session.h"

namespace zo::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, at least 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
  // The cast truncates, so 2.9 ms gives 2, and 0.9 ms would give 0 but is raised to 1.
  const auto d = Clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 1 : static_cast<std::uint64_t>(ms);
}

// Takes the session-level error type; callers holding a core error wrap it in
// sdk::EngineSessionError first, so both kinds are worded the same way.
std::string session_text(const sdk::EngineSessionError& e) { return e.message(); }

// Synthetic token ids are seeded hashes; the model refuses ids outside its vocabulary, so the
// native workloads take them modulo the vocabulary size. Shared prefixes stay shared.
std::vector<std::uint32_t> within_vocabulary(const sdk::EngineSession& session, std::vector<std::uint32_t> tokens) {
  const core::ExecutionRunner* runner = session.core().runner.get();
  // Without a runner, or with a runner that reports no size, the ids go through unchanged. The
  // check for a size above 0 also keeps the modulo from dividing by zero. With a vocabulary of
  // 32000, id 70000 becomes 6000.
  const std::optional<std::uint64_t> vocab = runner != nullptr ? runner->vocab_size() : std::nullopt;
  if (vocab && *vocab > 0) {
    for (std::uint32_t& t : tokens) t = static_cast<std::uint32_t>(t % *vocab);
  }
  return tokens;
}

// Uses the longest output, not the sum over requests: outputs of 32 and 128 give 128 + 512 = 640.
// An empty list gives 512, and the addition saturates instead of wrapping.
std::uint64_t step_guard(const std::vector<SyntheticRequestSpec>& specs) {
  std::uint64_t longest = 0;
  for (const SyntheticRequestSpec& s : specs) longest = std::max<std::uint64_t>(longest, s.output_tokens_target);
  return base::sat_add(longest, 512);
}

// A step that only found requests blocked on memory still counts as work. Such a run is therefore
// not reported as stalled at once; if it stays blocked, the step guard ends it.
bool did_work(const core::EngineStepOutcome& o) {
  return !o.plan.scheduled_requests.empty() || !o.plan.memory_blocked_requests.empty() || o.runner_output.has_value();
}

// Asks the engine core about the given ids only, and turns a failed lookup into a runtime error so
// the loops can pass it straight up.
CliResult<bool> live(const sdk::EngineSession& session, const std::vector<std::uint64_t>& ids) {
  ZO_TRY_WITH(auto r, has_live_requests(session.core(), ids), CliError::runtime);
  return r;
}

// The token budget and the deterministic flag are read from the session's own config, so a step
// follows what the session was built with.
CliResult<core::EngineStepOutcome> step_core(sdk::EngineSession& session) {
  auto outcome = session.core().step(session.config().max_batch_tokens, session.config().deterministic);
  if (!outcome.ok()) {
    return base::err(
        CliError::runtime("engine session step failed: " + session_text(sdk::EngineSessionError(outcome.error()))));
  }
  return std::move(outcome).value();
}

CliResult<RuntimeObservation> native_scenario(const RuntimeConfig& runtime, std::vector<SyntheticRequestSpec> specs) {
  // Both the guard and the session sizing read the whole spec list, so they have to come before
  // the loop below moves specs out of it.
  const std::uint64_t max_steps = step_guard(specs);
  ZO_TRY(sdk::EngineSession session, build_session(runtime, specs));
  RuntimeObservation obs(session.runtime_report());
  // Staging needs at least two specs, all tagged "scenario-shared". The first request then gets
  // one step alone before the others arrive; a single differing tag makes the whole list go in at
  // once.
  const bool staged = specs.size() >= 2 && std::all_of(specs.begin(), specs.end(), [](const SyntheticRequestSpec& s) {
                        return s.metadata == "scenario-shared";
                      });
  std::vector<std::uint64_t> submitted;
  std::map<std::uint64_t, std::string> external_ids;
  std::vector<SyntheticRequestSpec> deferred;
  // The clock starts after the session is built, so building it is not part of the measured time,
  // while the submissions are.
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < specs.size(); ++i) {
    // Recorded for deferred specs too, and before the move below, which would leave external_id
    // unusable.
    external_ids[specs[i].request_id] = specs[i].external_id;
    if (staged && i > 0) {
      deferred.push_back(std::move(specs[i]));
    } else {
      ZO_RETURN_IF_ERROR(submit_scenario_spec(session, submitted, specs[i]));
    }
  }
  bool first_pass = true;
  while (true) {
    // Trace for three staged specs: pass one finds two deferred and only steps the first request;
    // pass two submits the other two and clears the list; from pass three on, the liveness check
    // decides. The check is skipped while specs are deferred, because the first request may finish
    // in its only solo step and the run must not end there.
    if (deferred.empty()) {
      ZO_TRY(bool any, live(session, submitted));
      if (!any) break;
    } else if (!first_pass) {
      for (const SyntheticRequestSpec& spec : deferred)
        ZO_RETURN_IF_ERROR(submit_scenario_spec(session, submitted, spec));
      deferred.clear();
    }
    first_pass = false;
    if (submitted.empty()) break;
    // Repeated after the deferred submissions, so a step is taken only when something is live.
    ZO_TRY(bool any, live(session, submitted));
    if (!any) break;
    ZO_TRY(core::EngineStepOutcome outcome, step_core(session));
    obs.observe_step(session.core(), outcome, elapsed_ms(start));
    // The step is observed before this test, so the count includes it. Reaching max_steps exactly
    // is still allowed.
    if (obs.step_count > max_steps) return base::err(CliError::runtime("scenario workload exceeded engine step guard"));
    // An idle step is an error only while a request is live. If the step left nothing live, the
    // next pass handles the deferred specs or ends the loop.
    if (!did_work(outcome)) {
      ZO_TRY(bool still, live(session, submitted));
      if (still) return base::err(CliError::runtime("scenario workload stalled with live requests"));
    }
  }
  ZO_RETURN_IF_ERROR_WITH(
      obs.finalize(session.core(), submitted, external_ids, elapsed_ms(start), runtime.block_size_tokens),
      CliError::runtime);
  return obs;
}

// Copies the specs of submit events in event order and drops cancels. The result serves to size
// the session and the guard; the replay loops submit from the events themselves.
std::vector<SyntheticRequestSpec> submit_specs(const std::vector<ReplayEvent>& events) {
  std::vector<SyntheticRequestSpec> out;
  for (const ReplayEvent& e : events) {
    if (const auto* s = std::get_if<ReplaySubmit>(&e)) out.push_back(s->spec);
  }
  return out;
}

// The last event time is added because the virtual clock jumps over idle gaps. With a last event
// at 200 ms and a longest output of 64, the limit is 200 + 64 + 512 = 776.
std::uint64_t replay_guard(const std::vector<ReplayEvent>& events, const std::vector<SyntheticRequestSpec>& specs) {
  std::uint64_t last = 0;
  for (const ReplayEvent& e : events) last = std::max(last, event_time_ms(e));
  return base::sat_add(last, step_guard(specs));
}

CliResult<RuntimeObservation> native_replay(const RuntimeConfig& runtime, const std::vector<ReplayEvent>& events) {
  const std::vector<SyntheticRequestSpec> specs = submit_specs(events);
  // The session is sized for the submits of the whole replay together, even those whose times
  // would keep them from overlapping.
  ZO_TRY(sdk::EngineSession session, build_session(runtime, specs));
  RuntimeObservation obs(session.runtime_report());
  const std::uint64_t max_steps = replay_guard(events, specs);
  std::vector<std::uint64_t> submitted;
  std::map<std::uint64_t, std::string> external_ids;
  std::set<std::uint64_t> cancelled;
  std::uint64_t now = 0;
  size_t next = 0;
  while (true) {
    if (next == events.size()) {
      ZO_TRY(bool any, live(session, submitted));
      if (!any) break;
    } else {
      // Applies events that are due, in list order, before the next step. The scan stops at the
      // first event later than now, so an event listed after it waits even if its own time is
      // earlier.
      for (; next < events.size() && event_time_ms(events[next]) <= now; ++next) {
        if (const auto* c = std::get_if<ReplayCancel>(&events[next])) {
          cancelled.insert(c->request_id);
          if (auto r = session.core().cancel(core::RequestId{c->request_id}); !r.ok()) {
            return base::err(CliError::runtime("failed to cancel replay benchmark request: " +
                                               session_text(sdk::EngineSessionError(r.error()))));
          }
        } else {
          const SyntheticRequestSpec& spec = std::get<ReplaySubmit>(events[next]).spec;
          external_ids[spec.request_id] = spec.external_id;
          auto r = submit_scenario_spec(session, submitted, spec);
          if (!r.ok()) {
            // submit_scenario_spec already puts this prefix on its error. It is cut off so the
            // replay message does not carry two prefixes; the text here has to stay identical to
            // the one used there.
            const std::string prefix = "failed to submit benchmark request: ";
            std::string text = r.error().message;
            if (text.starts_with(prefix)) text = text.substr(prefix.size());
            return base::err(CliError::runtime("failed to submit replay benchmark request: " + text));
          }
        }
      }
      ZO_TRY(bool any, live(session, submitted));
      // With nothing live, the clock jumps to the next event instead of stepping. If the only
      // request ends at 10 and the next submit is at 50, now becomes 50 and the next pass applies
      // it. The pending event is later than now, so the clock moves only forward. With no events
      // left, for example after a final cancel, the run ends.
      if (!any) {
        if (next == events.size()) break;
        now = event_time_ms(events[next]);
        continue;
      }
    }
    ZO_TRY(core::EngineStepOutcome outcome, step_core(session));
    // Advanced before the observation, so the step that follows a submit at time 0 is recorded at
    // 1 ms.
    now = base::sat_add(now, 1);
    obs.observe_step(session.core(), outcome, now);
    // Compares the virtual clock, not the step count, with the limit, so skipped idle time counts
    // too. This is why replay_guard includes the last event time.
    if (now > max_steps) {
      return base::err(CliError::runtime("replay workload exceeded engine step guard: current_time_ms=" +
                                         std::to_string(now) + ", max_steps=" + std::to_string(max_steps)));
    }
    if (!did_work(outcome)) {
      ZO_TRY(bool still, live(session, submitted));
      if (still) return base::err(CliError::runtime("replay workload stalled with live requests"));
    }
  }
  obs.cancelled_request_ids = std::move(cancelled);
  ZO_RETURN_IF_ERROR_WITH(obs.finalize(session.core(), submitted, external_ids, now, runtime.block_size_tokens),
                          CliError::runtime);
  return obs;
}

CliResult<RequestReports> reports(const sdk::EngineSession& session, const std::vector<std::uint64_t>& ids) {
  ZO_TRY_WITH(auto r, llama_cpp_reports_for_session(session, ids), CliError::runtime);
  return r;
}

// A submitted id without a report is an error, so results cannot silently lose a request.
CliResult<sdk::SessionRequestReport> report_of(const sdk::EngineSession& session, std::uint64_t id) {
  std::optional<sdk::SessionRequestReport> r = session.request_report(id);
  if (!r) return base::err(CliError::runtime("missing llama.cpp request " + std::to_string(id)));
  return std::move(*r);
}

// Both counts have to be zero; scheduled requests without tokens, or the reverse, still count as
// scheduling.
bool scheduled_nothing(const sdk::EngineStepReport& r) { return r.scheduled_requests == 0 && r.scheduled_tokens == 0; }

CliResult<RuntimeObservation> delegated_scenario(const BenchmarkManifest& manifest, const RuntimeConfig& runtime,
                                                 const std::vector<SyntheticRequestSpec>& specs) {
  const std::uint64_t max_steps = step_guard(specs);
  ZO_TRY(sdk::EngineSession session, build_session(runtime, specs));
  RuntimeObservation obs(session.runtime_report());
  // Prompt tokens are counted here in full from the specs, before any step runs, rather than from
  // step reports.
  for (const SyntheticRequestSpec& s : specs) {
    obs.prefill_tokens += s.input_tokens.size();
    obs.scheduled_token_total += s.input_tokens.size();
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::uint64_t> ids;
  // The requests go in together before the first step; shared-prefix specs are not staged here as
  // they are in native_scenario.
  for (const SyntheticRequestSpec& s : specs) {
    auto r = session.submit_generate_with_request_id(s.request_id, generate_request_from_spec(s, manifest));
    if (!r.ok()) {
      return base::err(
          CliError::runtime("llama.cpp benchmark request failed through the SDK contract: " + session_text(r.error())));
    }
    ids.push_back(s.request_id);
  }
  while (true) {
    ZO_TRY_WITH(auto any, llama_cpp_session_has_live_requests(session, ids), CliError::runtime);
    if (!any) break;
    // The snapshots taken before and after the step are what the observation and the stall test
    // compare, so nothing may touch the session between them except the step.
    ZO_TRY(RequestReports before, reports(session, ids));
    auto step = session.step_report_with_request_ids();
    if (!step.ok()) {
      return base::err(
          CliError::runtime("llama.cpp benchmark step failed through the SDK contract: " + session_text(step.error())));
    }
    ZO_TRY(RequestReports after, reports(session, ids));
    obs.observe_llama_cpp_session_step(before, after, step->first, elapsed_ms(start));
    // A step that schedules nothing is not yet a stall, since a delegated request can progress in
    // its report alone. Only unchanged reports end the run. The guard is tested first, so its
    // message wins when both apply.
    if (scheduled_nothing(step->first)) {
      if (obs.step_count > max_steps) {
        return base::err(CliError::runtime("llama.cpp scenario exceeded delegated step guard"));
      }
      if (!llama_cpp_reports_changed(before, after)) {
        return base::err(CliError::runtime("llama.cpp scenario stalled with a live delegated request"));
      }
    } else if (obs.step_count > max_steps) {
      return base::err(CliError::runtime("llama.cpp scenario exceeded delegated step guard"));
    }
  }
  std::vector<std::pair<SyntheticRequestSpec, sdk::SessionRequestReport>> pairs;
  for (const SyntheticRequestSpec& s : specs) {
    ZO_TRY(sdk::SessionRequestReport r, report_of(session, s.request_id));
    pairs.emplace_back(s, std::move(r));
  }
  obs.finalize_llama_cpp(std::move(pairs), elapsed_ms(start));
  return obs;
}

CliResult<RuntimeObservation> delegated_replay(const BenchmarkManifest& manifest, const RuntimeConfig& runtime,
                                               const std::vector<ReplayEvent>& events) {
  const std::vector<SyntheticRequestSpec> specs = submit_specs(events);
  ZO_TRY(sdk::EngineSession session, build_session(runtime, specs));
  RuntimeObservation obs(session.runtime_report());
  const std::uint64_t max_steps = replay_guard(events, specs);
  // Serves two purposes: it detects a second submit of the same id, and it supplies the spec that
  // is paired with the final report.
  std::map<std::uint64_t, SyntheticRequestSpec> by_id;
  std::vector<std::uint64_t> submitted;
  std::set<std::uint64_t> cancelled;
  std::uint64_t now = 0;
  size_t next = 0;
  // Captures by reference, so it sees ids added to submitted later in the loop.
  const auto any_live = [&]() -> CliResult<bool> {
    auto r = llama_cpp_session_has_live_requests(session, submitted);
    if (!r.ok()) return base::err(CliError::runtime(r.error()));
    return *r;
  };
  // Reads the request's current report and merges its route into the observation. It runs after a
  // successful submit and again after a cancel, so a route that has changed by then is picked up
  // as well.
  const auto merge_report_route = [&](std::uint64_t id) -> CliResult<void> {
    ZO_TRY(sdk::SessionRequestReport r, report_of(session, id));
    obs.merge_route_metadata(route_metadata_from_generate_route(r.route));
    return {};
  };
  while (true) {
    if (next == events.size()) {
      ZO_TRY(bool any, any_live());
      if (!any) break;
    } else {
      for (; next < events.size() && event_time_ms(events[next]) <= now; ++next) {
        if (const auto* c = std::get_if<ReplayCancel>(&events[next])) {
          const std::string id_text = core::debug_string(core::RequestId{c->request_id});
          // A cancel has to name an id that was already submitted. Events at the same time are
          // applied in list order, so the submit must be listed before its cancel.
          if (std::find(submitted.begin(), submitted.end(), c->request_id) == submitted.end()) {
            return base::err(CliError::runtime("llama.cpp replay cancel arrived before submit for " + id_text));
          }
          cancelled.insert(c->request_id);
          if (auto r = session.cancel_request(c->request_id); !r.ok()) {
            return base::err(
                CliError::runtime("failed to cancel llama.cpp replay benchmark request: " + session_text(r.error())));
          }
          ZO_RETURN_IF_ERROR(merge_report_route(c->request_id));
        } else {
          const SyntheticRequestSpec& spec = std::get<ReplaySubmit>(events[next]).spec;
          if (by_id.contains(spec.request_id)) {
            return base::err(CliError::runtime("llama.cpp replay request " +
                                               core::debug_string(core::RequestId{spec.request_id}) +
                                               " was submitted more than once"));
          }
          // Stored before the submit; a failed submit ends the run, so no entry without a session
          // request outlives it.
          by_id.emplace(spec.request_id, spec);
          auto r = session.submit_generate_with_request_id(spec.request_id, generate_request_from_spec(spec, manifest));
          if (!r.ok()) {
            return base::err(
                CliError::runtime("failed to submit llama.cpp replay benchmark request: " + session_text(r.error())));
          }
          submitted.push_back(spec.request_id);
          // Prompt tokens are added only once the submit has succeeded, unlike delegated_scenario,
          // which adds them up front.
          obs.prefill_tokens += spec.input_tokens.size();
          obs.scheduled_token_total += spec.input_tokens.size();
          ZO_RETURN_IF_ERROR(merge_report_route(spec.request_id));
        }
      }
      ZO_TRY(bool any, any_live());
      if (!any) {
        if (next == events.size()) break;
        now = event_time_ms(events[next]);
        continue;
      }
    }
    ZO_TRY(RequestReports before, reports(session, submitted));
    now = base::sat_add(now, 1);
    auto step = session.step_report_with_request_ids();
    if (!step.ok()) {
      return base::err(
          CliError::runtime("llama.cpp replay step failed through the SDK contract: " + session_text(step.error())));
    }
    ZO_TRY(RequestReports after, reports(session, submitted));
    obs.observe_llama_cpp_session_step(before, after, step->first, now);
    // Compares the number of steps, not the virtual clock, with the limit, so idle gaps that were
    // skipped do not use it up.
    if (obs.step_count > max_steps)
      return base::err(CliError::runtime("llama.cpp replay exceeded delegated step guard"));
    if (scheduled_nothing(step->first) && !llama_cpp_reports_changed(before, after)) {
      return base::err(CliError::runtime("llama.cpp replay stalled with a live delegated request"));
    }
  }
  obs.cancelled_request_ids = std::move(cancelled);
  std::vector<std::pair<SyntheticRequestSpec, sdk::SessionRequestReport>> pairs;
  // Pairs follow submission order, and cancelled requests are included, because a cancel does not
  // take an id out of submitted.
  for (std::uint64_t id : submitted) {
    auto spec = by_id.find(id);
    if (spec == by_id.end()) return base::err(CliError::runtime("missing llama.cpp replay spec " + std::to_string(id)));
    ZO_TRY(sdk::SessionRequestReport r, report_of(session, id));
    pairs.emplace_back(spec->second, std::move(r));
  }
  // A replay that took no step can end with now still 0; the total time is then given as 1 ms.
  obs.finalize_llama_cpp(std::move(pairs), std::max<std::uint64_t>(now, 1));
  return obs;
}

}  // namespace

CliResult<void> submit_scenario_spec(sdk::EngineSession& session, std::vector<std::uint64_t>& submitted,
                                     const SyntheticRequestSpec& spec) {
  // The id is appended before the submit, so it stays in the list even when the submit fails. The
  // callers here end the run on that error.
  submitted.push_back(spec.request_id);
  core::RequestSubmission sub;
  sub.request_id = core::RequestId{spec.request_id};
  sub.model_id = spec.model_id;
  sub.input_tokens = within_vocabulary(session, spec.input_tokens);
  sub.max_output_tokens = spec.output_tokens_target;
  // The deterministic flag comes from the session config and not from the spec, so one session
  // applies the same setting to its requests.
  sub.sampling = core::SamplingSettings::from_generate(spec.sampling, session.config().deterministic);
  sub.metadata = spec.metadata;
  auto r = session.core().submit(std::move(sub));
  if (!r.ok()) {
    return base::err(
        CliError::runtime("failed to submit benchmark request: " + session_text(sdk::EngineSessionError(r.error()))));
  }
  return {};
}

CliResult<sdk::EngineSession> build_session(const RuntimeConfig& runtime,
                                            const std::vector<SyntheticRequestSpec>& specs) {
  // A block count set in the runtime is used as it is. Otherwise the result is at least 9, the
  // value used for an empty spec list: one block plus the 8 spare.
  std::uint32_t total_blocks = 0;
  if (runtime.kv_total_blocks) {
    total_blocks = *runtime.kv_total_blocks;
  } else if (specs.empty()) {
    total_blocks = 9;
  } else {
    std::uint64_t sum = 0;
    const std::uint64_t block = std::max<std::uint32_t>(runtime.block_size_tokens, 1);
    for (const SyntheticRequestSpec& s : specs) {
      // Rounds up per request, so a partly filled last block counts whole. With blocks of 16
      // tokens, 100 + 20 tokens need 8 blocks and 30 + 2 need 2; with the spare ones the total is
      // 18. The addition is done in 64 bits, and a block size of 0 is treated as 1 to keep the
      // division valid.
      const std::uint64_t tokens = static_cast<std::uint64_t>(s.input_tokens_target) + s.output_tokens_target;
      sum = base::sat_add(sum, (tokens + block - 1) / block);
    }
    // Specs without tokens still get one block, and a sum too large for 32 bits is clamped instead
    // of wrapping to a small number.
    total_blocks = base::saturate_u32(base::sat_add(std::max<std::uint64_t>(sum, 1), 8));
  }

  sdk::PreviewSessionConfigRequest request;
  if (runtime.selected_backend == sdk::SelectedBackend::LlamaCpp) {
    request.backend.route = sdk::PreviewBackendRoute::LlamaCppBypass;
    request.backend.support_tier = sdk::SupportTier::LlamaCpp;
    if (runtime.backend_adapter) {
      // Only a server adapter supplies a URL. Another adapter kind, or none, leaves the request's
      // field untouched.
      if (const auto* server = std::get_if<LlamaCppServerAdapter>(&*runtime.backend_adapter)) {
        request.backend.llama_server_url = server->server_url;
      }
    }
  } else {
    request.backend = sdk::PreviewBackendRequest::shipping_mlx();
    // Has to follow the preset, because assigning the whole backend request would overwrite the
    // tier.
    request.backend.support_tier = runtime.support_tier;
    if (runtime.mlx_model_artifacts_dir) request.mlx_model_artifacts_dir = *runtime.mlx_model_artifacts_dir;
  }
  request.block_size_tokens = runtime.block_size_tokens;
  request.total_blocks = total_blocks;
  request.max_batch_tokens = runtime.max_batch_tokens;
  request.deterministic = runtime.deterministic;
  auto config = sdk::EngineSessionConfig::from_preview_request(std::move(request));
  if (!config.ok()) {
    // A key-value manager error gets its own wording so a bad block setup can be told from other
    // failures; both are contract errors.
    const auto* kv = std::get_if<core::KvManagerError>(&config.error().error);
    if (kv != nullptr) return base::err(CliError::contract("invalid KV config: " + config.error().message()));
    return base::err(CliError::contract("failed to create benchmark SDK session from manifest runtime: " +
                                        config.error().message()));
  }
  sdk::EngineSessionConfig cfg = std::move(config).value();
  // Replaces what the preview request led to with the runtime's own values, so the session carries
  // the backend choice, tier and fallback reason resolved for this run.
  cfg.selected_backend = runtime.selected_backend;
  cfg.support_tier = runtime.support_tier;
  cfg.resolution_policy = runtime.resolution_policy;
  cfg.fallback_reason = runtime.fallback_reason;
  if (runtime.selected_backend == sdk::SelectedBackend::Mlx && runtime.mlx_model_artifacts_dir) {
    cfg.mlx_model_artifacts_source = runtime.artifacts_source;
  }
  if (runtime.selected_backend == sdk::SelectedBackend::Mlx) {
    // The Metal build directory: the session's default selection, else build/metal below the
    // working directory when it holds a build report; a manifest run records it as found by
    // looking, whatever named it.
    if (!cfg.mlx_runtime_artifacts_dir) {
      // The error-code forms do not throw. If the working directory or the file cannot be read,
      // the directory simply stays unset, and validation and core creation deal with the config as
      // it is.
      std::error_code ec;
      const std::filesystem::path cwd = std::filesystem::current_path(ec);
      if (!ec && std::filesystem::is_regular_file(cwd / "build" / "metal" / "build_report.json", ec)) {
        cfg.mlx_runtime_artifacts_dir = cwd / "build" / "metal";
      }
    }
    if (cfg.mlx_runtime_artifacts_dir) cfg.mlx_runtime_artifacts_source = sdk::NativeArtifactsSource::RepoAutoDetect;
  }
  const auto fail = [](const sdk::EngineSessionError& e) {
    return CliError::contract("failed to create benchmark SDK session from manifest runtime: " + e.message());
  };
  ZO_RETURN_IF_ERROR_WITH(cfg.validate(), fail);
  // The config is checked first, then read to build the core, and only then moved into the
  // session. Moving it earlier would leave the core builder with an emptied config.
  ZO_TRY_WITH(auto core, sdk::build_native_core_with_mlx_shares(cfg, std::nullopt, nullptr), fail);
  ZO_TRY_WITH(auto session, sdk::EngineSession::from_validated_config_and_core(std::move(cfg), std::move(core)), fail);
  return session;
}

CliResult<RuntimeObservation> execute_manifest_with_runtime(const BenchmarkManifest& manifest, RuntimeConfig runtime) {
  // Anything that is not the Replay class runs as a scenario.
  const bool replay = manifest.manifest_class == ManifestClass::Replay;
  if (runtime.selected_backend == sdk::SelectedBackend::LlamaCpp) {
    // Refused before the manifest is expanded or a session is built; build_session itself does not
    // reject this adapter.
    if (runtime.backend_adapter && std::holds_alternative<LlamaCppCliAdapter>(*runtime.backend_adapter)) {
      return base::err(CliError::contract(
          "zo-engine-bench llama.cpp execution does not support CLI adapters; use a server-backed llama.cpp adapter "
          "instead"));
    }
    if (replay) {
      ZO_TRY(std::vector<ReplayEvent> events, replay_events_from_manifest(manifest));
      return delegated_replay(manifest, runtime, events);
    }
    ZO_TRY(std::vector<SyntheticRequestSpec> specs, scenario_specs_from_manifest(manifest));
    return delegated_scenario(manifest, runtime, specs);
  }
  if (replay) {
    ZO_TRY(std::vector<ReplayEvent> events, replay_events_from_manifest(manifest));
    return native_replay(runtime, events);
  }
  ZO_TRY(std::vector<SyntheticRequestSpec> specs, scenario_specs_from_manifest(manifest));
  // The specs are moved in because native_scenario takes them by value and hands some on to its
  // deferred list.
  return native_scenario(runtime, std::move(specs));
}

}  // namespace zo::bench
