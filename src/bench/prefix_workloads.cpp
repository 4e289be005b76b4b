// The prefix and prefill workloads: partial_prefix_hit (a cold and a warm request sharing a long
// prefix), long_prefill_vs_decode (short requests decoding beside one long prefill) and
// tool_output_repetition (the same prompt again and again, feeding n-gram speculation).
#include <optional>
#include <variant>

#include "base/saturating.h"
#include "bench/serving_workloads.h"

namespace zo::bench::workload_detail {

namespace {

using sdk::GenerateStreamEvent;
using sdk::GenerateStreamState;

// ---- partial_prefix_hit --------------------------------------------------------------------

class PartialPrefixHit : public Workload {
 public:
  std::string model_id = "qwen3";
  // The default prompt is 512 shared plus 16 own tokens, 528 in all. make_partial_prefix_hit lets
  // flags change only the model and the decode length, so these two lengths keep their defaults
  // there.
  std::uint32_t shared_prefix_tokens = 512;
  std::uint32_t variant_suffix_tokens = 16;
  std::uint32_t decode_tokens = 16;

  // Both variants pass the same shared-part name and length but their own variant name and number,
  // which is what makes the warm prompt begin like the cold one. Changing the shared name per
  // variant would leave nothing to reuse.
  sdk::GenerateRequest build_request(const WorkloadSession& ws, std::uint64_t seed, std::uint32_t variant) const {
    const std::string label = "partial_prefix_hit/request_" + std::to_string(variant) + "/seed=" + std::to_string(seed);
    std::vector<std::uint32_t> tokens = synthetic_prompt_tokens(
        shared_prefix_tokens + variant_suffix_tokens, label, std::string("partial_prefix_hit/shared"),
        shared_prefix_tokens, "partial_prefix_hit/variant_" + std::to_string(variant), variant);
    return ws.request(model_id, std::move(tokens), label, decode_tokens);
  }

  WorkloadOutcome run(const WorkloadContext& ctx) override {
    if (!ctx.artifacts_dir) return skip_without_directory("partial_prefix_hit");
    auto built = build_workload_session(model_id, *ctx.artifacts_dir);
    if (!built.ok()) return WorkloadFailed{"build_inference_session failed: " + built.error(), std::nullopt};
    WorkloadSession& ws = *built;
    WorkloadReport report = WorkloadReport::create("partial_prefix_hit");
    report.note("config: model_id=" + model_id + ", shared_prefix_tokens=" + std::to_string(shared_prefix_tokens) +
                ", variant_suffix_tokens=" + std::to_string(variant_suffix_tokens) +
                ", decode_tokens=" + std::to_string(decode_tokens) + ", seed=" + std::to_string(ctx.seed));
    const Clock::time_point start = Clock::now();

    // The cold request must run to its end before the warm one is submitted, on the same session,
    // since the comparison depends on what the first leaves behind. Ids 1 and 2 keep the two
    // apart.
    auto cold = run_single_request(ws.session, build_request(ws, ctx.seed, 0), 1);
    if (!cold.ok()) return WorkloadFailed{"cold request failed: " + cold.error(), std::nullopt};
    report.foreground_ttft.samples.push_back(*cold);
    auto warm = run_single_request(ws.session, build_request(ws, ctx.seed, 1), 2);
    if (!warm.ok()) return WorkloadFailed{"warm request failed: " + warm.error(), std::nullopt};
    report.foreground_ttft.samples.push_back(*warm);

    // The subtraction is unsigned, so the slower-warm case is split off: cold 900 and warm 300
    // give 600, while cold 300 and warm 900 give 0 plus a note instead of a huge wrapped number.
    // Equal times give 0 with no note.
    std::uint64_t delta = 0;
    if (*warm > *cold) {
      report.note("warm_ttft_us > cold_ttft_us (no observable speedup): cold=" + std::to_string(*cold) +
                  ", warm=" + std::to_string(*warm));
    } else {
      delta = *cold - *warm;
    }
    report.extras.push_back(LatencySamples{"partial_prefix_hit_delta_us", {delta}});
    report.decide("partial_prefix_hit_cold_ttft_us", *cold);
    report.decide("partial_prefix_hit_warm_ttft_us", *warm);
    // The time budget is tested only once both requests have finished, so it rejects a slow run
    // but does not cut one short; the poll cap in run_single_request is what bounds each request.
    if (Clock::now() - start > std::chrono::seconds(300)) {
      return WorkloadFailed{"partial_prefix_hit exceeded wall-clock budget", std::nullopt};
    }
    report.elapsed_us = micros_between(start, Clock::now());
    return WorkloadCompleted{std::move(report)};
  }

  // The request's time to first output in microseconds.
  static base::Result<std::uint64_t> run_single_request(sdk::EngineSession& session, sdk::GenerateRequest request,
                                                        std::uint64_t request_id) {
    // The clock starts before submission, so the figure includes the time spent opening the
    // stream.
    const Clock::time_point t0 = Clock::now();
    auto opened = session.stream_generate_state_with_request_id(request_id, std::move(request));
    if (!opened.ok()) return base::err("submit failed: " + opened.error().message());
    sdk::GenerateStream stream(session, std::move(opened).value());
    std::optional<std::uint64_t> ttft;
    // Polling goes on after the first output until a response event or the end of the stream, so
    // the request is finished when its time is returned. Reaching the cap is an error even if a
    // first output was already timed.
    for (std::uint64_t poll = 0; poll < 5000000; ++poll) {
      auto next = session.next_stream_event(stream.state());
      if (!next.ok()) return base::err("stream advance failed: " + next.error().message());
      if (!next->has_value() || is_response_event(**next)) {
        // A stream that ends without output has no time to report and fails the workload, unlike
        // in tool_output_repetition, where it merely adds no sample.
        if (ttft) return *ttft;
        return base::err(std::string("stream finished before the first output token"));
      }
      if (is_output_event(**next)) {
        if (!ttft) ttft = micros_between(t0, Clock::now());
      }
    }
    return base::err(std::string("poll iteration cap exceeded"));
  }
};

// ---- long_prefill_vs_decode -----------------------------------------------------------------

constexpr const char* kCapturedRouteKeys[] = {"zo_mlx_kv_logical_tokens",        "zo_mlx_kv_capacity_tokens",
                                              "zo_mlx_kv_full_attention_layers", "zo_mlx_kv_sliding_window_layers",
                                              "zo_ngram_draft_attempts",         "zo_ngram_accepted_tokens",
                                              "zo_ngram_no_draft_steps"};

// Keys the response lacks are left out rather than written as 0, so a reader of the report can
// tell absent from zero. The prefix keeps entries of different requests apart, as in
// "long_prefill/zo_ngram_draft_attempts".
void capture_route_decisions(WorkloadReport& report, const GenerateStreamEvent& response, const std::string& prefix) {
  for (const char* key : kCapturedRouteKeys) {
    if (auto v = route_decision(response, key)) report.decide(prefix + "/" + key, *v);
  }
}

// Measures how short requests keep producing output while a long prompt is being processed. run
// submits the long request first, then the short ones, and drives them all from one polling loop;
// only the short requests contribute latency samples. Once the session is built, failures carry
// the report gathered so far.
class LongPrefillVsDecode : public Workload {
 public:
  std::string model_id = "qwen3";
  std::uint32_t prefill_tokens = 4096;
  std::uint32_t decode_tokens = 128;
  std::uint32_t concurrent_short_requests = 4;
  std::uint32_t short_prefix_tokens = 64;

  // stream is empty until the submission succeeds; the polling loop dereferences it without a
  // check, which holds because run returns on the first failed submission. last_output stays empty
  // until the first output and so tells first-token time from a gap between outputs.
  struct ShortStream {
    std::optional<sdk::GenerateStream> stream;
    Clock::time_point submitted;
    std::optional<Clock::time_point> last_output;
    std::uint64_t request_id = 0;
    bool active = true;
  };

  // Takes the report by value so that each exit of the polling loop can hand its report over and
  // get it back with the elapsed time and the closing note. The submission failures return earlier
  // and skip this step, so their report has no elapsed time set here.
  static WorkloadReport finalize_report(WorkloadReport report, Clock::time_point start, std::size_t submitted,
                                        Clock::time_point long_submitted) {
    const Clock::time_point now = Clock::now();
    report.elapsed_us = micros_between(start, now);
    report.note("long_prefill_request submit_to_now_us=" + std::to_string(micros_between(long_submitted, now)) +
                ", short_decode_request_count=" + std::to_string(submitted));
    return report;
  }

  WorkloadOutcome run(const WorkloadContext& ctx) override {
    if (!ctx.artifacts_dir) return skip_without_directory("long_prefill_vs_decode");
    auto built = build_workload_session(model_id, *ctx.artifacts_dir);
    if (!built.ok()) {
      return WorkloadFailed{"build_inference_session failed for long_prefill_vs_decode: " + built.error(),
                            std::nullopt};
    }
    WorkloadSession& ws = *built;
    sdk::EngineSession& session = ws.session;
    const std::string seed = std::to_string(ctx.seed);
    WorkloadReport report = WorkloadReport::create("long_prefill_vs_decode");
    report.note("config: model_id=" + model_id + ", prefill_tokens=" + std::to_string(prefill_tokens) +
                ", decode_tokens=" + std::to_string(decode_tokens) +
                ", concurrent_short_requests=" + std::to_string(concurrent_short_requests) +
                ", short_prefix_tokens=" + std::to_string(short_prefix_tokens) + ", seed=" + seed);
    const Clock::time_point start = Clock::now();

    // The last argument asks for only 4 output tokens, so the request's work is almost wholly
    // prefill: 4096 prompt tokens by default.
    sdk::GenerateRequest long_request =
        ws.request(model_id, label_tokens("long_prefill_vs_decode/long/seed=" + seed, prefill_tokens),
                   "long_prefill_vs_decode/long_prefill/seed=" + seed, 4);
    const Clock::time_point long_submitted = Clock::now();
    auto long_opened = session.stream_generate_state_with_request_id(1, std::move(long_request));
    if (!long_opened.ok()) {
      return WorkloadFailed{"submit long_prefill stream state failed: " + long_opened.error().message(), report};
    }
    sdk::GenerateStream long_stream(session, std::move(long_opened).value());
    bool long_active = true;

    std::vector<sdk::GenerateRequest> short_requests;
    for (std::uint32_t i = 0; i < concurrent_short_requests; ++i) {
      const std::string label = "long_prefill_vs_decode/short_" + std::to_string(i) + "/seed=" + seed;
      short_requests.push_back(ws.request(model_id, label_tokens(label, short_prefix_tokens, i),
                                          "long_prefill_vs_decode/short_decode_" + std::to_string(i) + "/seed=" + seed,
                                          decode_tokens));
    }
    std::vector<ShortStream> shorts(short_requests.size());
    for (std::size_t i = 0; i < short_requests.size(); ++i) {
      ShortStream& s = shorts[i];
      // Id 1 belongs to the long request, so short request i gets i + 2: four short requests use
      // ids 2 to 5.
      s.request_id = i + 2;
      s.submitted = Clock::now();
      auto opened = session.stream_generate_state_with_request_id(s.request_id, std::move(short_requests[i]));
      if (!opened.ok()) {
        return WorkloadFailed{
            "submit short_decode_" + std::to_string(i) + " stream state failed: " + opened.error().message(), report};
      }
      s.stream.emplace(session, std::move(opened).value());
    }

    std::uint64_t rounds = 0;
    while (true) {
      bool any_short = false;
      for (const ShortStream& s : shorts) any_short = any_short || s.active;
      // Completion is tested before the time budget and the round cap, so a run whose last stream
      // ended in the previous round counts as completed even past 600 seconds. With zero short
      // requests the loop waits for the long one alone.
      if (!long_active && !any_short) {
        return WorkloadCompleted{finalize_report(std::move(report), start, shorts.size(), long_submitted)};
      }
      if (Clock::now() - start > std::chrono::seconds(600)) {
        report.note("aborted after " + duration_secs_text(Clock::now() - start) + ": exceeded FIXTURE_TIME_BUDGET");
        return WorkloadFailed{"long_prefill_vs_decode exceeded wall-clock budget",
                              finalize_report(std::move(report), start, shorts.size(), long_submitted)};
      }
      rounds = base::sat_add(rounds, 1);
      if (rounds > 50000000) {
        report.note("aborted after " + std::to_string(rounds) + " iterations: exceeded POLL_ITERATION_CAP");
        return WorkloadFailed{"long_prefill_vs_decode exceeded poll iteration cap",
                              finalize_report(std::move(report), start, shorts.size(), long_submitted)};
      }
      // Each round takes at most one event from the long stream and one from each active short
      // stream, so no stream is drained ahead of the others. The gap samples thus include time
      // spent advancing the other streams.
      if (long_active) {
        auto next = session.next_stream_event(long_stream.state());
        if (!next.ok()) {
          return WorkloadFailed{"long_prefill stream advance failed: " + next.error().message(),
                                finalize_report(std::move(report), start, shorts.size(), long_submitted)};
        }
        if (!next->has_value()) {
          long_active = false;
        } else if (is_response_event(**next)) {
          capture_route_decisions(report, **next, "long_prefill");
          long_active = false;
        }
      }
      for (ShortStream& s : shorts) {
        if (!s.active) continue;
        auto next = session.next_stream_event(s.stream->state());
        if (!next.ok()) {
          return WorkloadFailed{"short_decode (request_id=" + std::to_string(s.request_id) +
                                    ") stream advance failed: " + next.error().message(),
                                finalize_report(std::move(report), start, shorts.size(), long_submitted)};
        }
        const Clock::time_point now = Clock::now();
        if (!next->has_value()) {
          s.active = false;
        } else if (is_response_event(**next)) {
          s.active = false;
          // Named by request id, not by index: the first short request appears as short_decode_2,
          // since its id is 2.
          capture_route_decisions(report, **next, "short_decode_" + std::to_string(s.request_id));
        } else if (is_output_event(**next)) {
          // The first output is measured from submission, later ones from the output before:
          // submitted at 0, outputs at 50, 60 and 75 us give a first-token sample of 50 and gaps
          // of 10 and 15. Updating last_output ahead of this test would lose the first-token
          // sample.
          if (!s.last_output) {
            report.foreground_ttft.samples.push_back(micros_between(s.submitted, now));
          } else {
            report.foreground_itl.samples.push_back(micros_between(*s.last_output, now));
          }
          s.last_output = now;
        }
      }
    }
  }
};

// ---- tool_output_repetition -----------------------------------------------------------------

class ToolOutputRepetition : public Workload {
 public:
  std::string model_id = "qwen3";
  std::uint32_t prompt_tokens = 128;
  std::uint32_t decode_tokens = 32;
  std::uint32_t iterations = 4;

  WorkloadOutcome run(const WorkloadContext& ctx) override {
    if (!ctx.artifacts_dir) return skip_without_directory("tool_output_repetition");
    auto built = build_workload_session(model_id, *ctx.artifacts_dir);
    if (!built.ok()) return WorkloadFailed{"build_inference_session failed: " + built.error(), std::nullopt};
    WorkloadSession& ws = *built;
    const std::string seed = std::to_string(ctx.seed);
    WorkloadReport report = WorkloadReport::create("tool_output_repetition");
    report.note("config: model_id=" + model_id + ", prompt_tokens=" + std::to_string(prompt_tokens) +
                ", decode_tokens=" + std::to_string(decode_tokens) + ", iterations=" + std::to_string(iterations) +
                ", seed=" + seed);
    const Clock::time_point start = Clock::now();
    std::uint64_t draft_attempts = 0;
    std::uint64_t accepted = 0;

    for (std::uint32_t w = 0; w < iterations; ++w) {
      // The budget is tested between iterations only, so an iteration in progress runs on until
      // its stream ends or fails, or the poll cap is hit.
      if (Clock::now() - start > std::chrono::seconds(300)) {
        return WorkloadFailed{"tool_output_repetition exceeded wall-clock budget at iteration " + std::to_string(w),
                              std::nullopt};
      }
      // The token label leaves out the iteration, so each prompt is the same, while the request
      // label carries it. Adding w to the token label would remove the repetition the workload is
      // about.
      sdk::GenerateRequest request =
          ws.request(model_id, label_tokens("tool_output_repetition/seed=" + seed, prompt_tokens),
                     "tool_output_repetition/iter=" + std::to_string(w) + "/seed=" + seed, decode_tokens);
      const Clock::time_point submitted = Clock::now();
      auto opened = ws.session.stream_generate_state_with_request_id(w + 1, std::move(request));
      if (!opened.ok()) {
        return WorkloadFailed{"submit iteration " + std::to_string(w) + " failed: " + opened.error().message(),
                              std::nullopt};
      }
      sdk::GenerateStream stream(ws.session, std::move(opened).value());
      std::optional<Clock::time_point> last_output;
      bool ended = false;
      for (std::uint64_t poll = 0; poll < 5000000 && !ended; ++poll) {
        auto next = ws.session.next_stream_event(stream.state());
        if (!next.ok()) {
          return WorkloadFailed{"iteration " + std::to_string(w) + " stream advance failed: " + next.error().message(),
                                std::nullopt};
        }
        const Clock::time_point now = Clock::now();
        // An end without a response event closes the iteration normally but adds nothing to the
        // draft totals.
        if (!next->has_value()) {
          ended = true;
        } else if (is_response_event(**next)) {
          // Totals run over all iterations, a missing decision counting as 0: attempts of 3, none,
          // 5 and 4 give 12.
          draft_attempts = base::sat_add(draft_attempts, route_decision(**next, "zo_ngram_draft_attempts").value_or(0));
          accepted = base::sat_add(accepted, route_decision(**next, "zo_ngram_accepted_tokens").value_or(0));
          ended = true;
        } else if (is_output_event(**next)) {
          if (!last_output) {
            report.foreground_ttft.samples.push_back(micros_between(submitted, now));
          } else {
            report.foreground_itl.samples.push_back(micros_between(*last_output, now));
          }
          last_output = now;
        }
      }
      if (!ended) return WorkloadFailed{"iteration " + std::to_string(w) + " exceeded poll cap", std::nullopt};
    }
    report.decide("tool_output_repetition_ngram_draft_attempts_total", draft_attempts);
    report.decide("tool_output_repetition_ngram_accepted_tokens_total", accepted);
    report.elapsed_us = micros_between(start, Clock::now());
    return WorkloadCompleted{std::move(report)};
  }
};

}  // namespace

// Flags that are unset keep the class defaults; other flags, such as prefill_tokens, have no
// effect here.
std::unique_ptr<Workload> make_partial_prefix_hit(const WorkloadFlags& flags) {
  auto w = std::make_unique<PartialPrefixHit>();
  if (flags.model_id) w->model_id = *flags.model_id;
  if (flags.decode_tokens) w->decode_tokens = *flags.decode_tokens;
  return w;
}

std::unique_ptr<Workload> make_long_prefill_vs_decode(const WorkloadFlags& flags) {
  auto w = std::make_unique<LongPrefillVsDecode>();
  if (flags.model_id) w->model_id = *flags.model_id;
  if (flags.prefill_tokens) w->prefill_tokens = *flags.prefill_tokens;
  if (flags.decode_tokens) w->decode_tokens = *flags.decode_tokens;
  if (flags.concurrent_short_requests) w->concurrent_short_requests = *flags.concurrent_short_requests;
  if (flags.short_prefix_tokens) w->short_prefix_tokens = *flags.short_prefix_tokens;
  return w;
}

// prompt_tokens and iterations are not taken from flags, so a workload made here runs 4 iterations
// over a 128-token prompt.
std::unique_ptr<Workload> make_tool_output_repetition(const WorkloadFlags& flags) {
  auto w = std::make_unique<ToolOutputRepetition>();
  if (flags.model_id) w->model_id = *flags.model_id;
  if (flags.decode_tokens) w->decode_tokens = *flags.decode_tokens;
  return w;
}

}  // namespace zo::bench::workload_detail
