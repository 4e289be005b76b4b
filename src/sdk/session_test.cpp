/*
 * Exercises request validation and the engine session: which requests are refused and with what
 * text, and what generating, streaming, cancelling and single stepping return. Validation tests
 * call the free function directly and need no engine. Each session test builds its own session, so
 * request ids and step counts start afresh. Native sessions use the arithmetic runner, so expected
 * tokens follow from the last prompt token. Many error texts are compared word for word, so
 * rewording one in the library means changing it here too.
 */
#include "sdk/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

#include "core/engine/engine_core.h"
#include "core/multimodal/minicpm_v_inputs.h"

namespace zo::sdk {
namespace {

using K = EngineSessionError::Kind;

// A native session over an engine core with the model-free runner: every decode step yields the
// previous token plus one, so outputs are easy to predict.
EngineSession native_session() {
  EngineSessionConfig cfg;
  auto core = std::make_unique<core::EngineCore>(core::KvManagerConfig{16, 256, 0});
  auto s = EngineSession::from_validated_config_and_core(std::move(cfg), std::move(core));
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
  // compile only in functions returning void.
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

GenerateRequest request(std::vector<std::uint32_t> prompt, std::uint32_t max_output) {
  GenerateRequest r;
  r.model_id = "test-model";
  r.input_tokens = std::move(prompt);
  r.max_output_tokens = max_output;
  return r;
}

// Folds success and failure into one string, so a comparison that fails prints the actual message
// instead of just false.
std::string error_of(const SessionResult<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }

TEST(SessionValidation, ChecksInOrder) {
  auto check = [](std::uint64_t id, GenerateRequest r, SelectedBackend b = SelectedBackend::Mlx) {
    return error_of(validate_generate_request_for_backend(b, 2048, id, r));
  };
  // This request breaks three rules at once: id 0, no prompt and an output limit of 0. Getting the
  // id message proves that the id is looked at first.
  EXPECT_EQ(check(0, request({}, 0)), "request_id must be greater than zero");
  EXPECT_EQ(check(1, request({1}, 0)), "generate request max_output_tokens must be greater than zero");
  GenerateRequest ngram = request({1}, 4);
  // A window of 3 cannot hold an n-gram of 4, so 4 against 3 is refused. Equal values pass, as 3
  // against 3 shows, and a size of 0 switches the rule off, so a window of 0 is then accepted.
  ngram.sampling.no_repeat_ngram_size = 4;
  ngram.sampling.ngram_window = 3;
  EXPECT_EQ(check(1, ngram), "no_repeat_ngram_size=4 requires ngram_window to be positive and at least as large");
  ngram.sampling.no_repeat_ngram_size = 3;
  EXPECT_EQ(check(1, ngram), "<ok>");
  ngram.sampling.no_repeat_ngram_size = 0;
  ngram.sampling.ngram_window = 0;
  EXPECT_EQ(check(1, ngram), "<ok>");
  GenerateRequest empty_text = request({}, 4);
  empty_text.input_text = "";
  EXPECT_EQ(check(1, empty_text), "generate request requires input_tokens or input_text");
  empty_text.input_text = "hi";
  EXPECT_EQ(check(1, empty_text, SelectedBackend::LlamaCpp), "<ok>");
}

TEST(SessionValidation, NonFiniteAndOutOfRangeSamplingValuesAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* field;
    void (*set)(core::GenerateSampling&, float);
  };
  // The range table below refers to these entries by index, so reordering or inserting a row
  // shifts which setter and field name each range uses.
  const Case cases[] = {
      {"temperature", [](core::GenerateSampling& s, float v) { s.temperature = v; }},
      {"top_p", [](core::GenerateSampling& s, float v) { s.top_p = v; }},
      {"min_p", [](core::GenerateSampling& s, float v) { s.min_p = v; }},
      {"repetition_penalty", [](core::GenerateSampling& s, float v) { s.repetition_penalty = v; }},
  };
  for (const Case& c : cases) {
    // Infinities must give the finite-number message, not a range message: min_p at -inf also lies
    // below 0, yet the finiteness rule has to answer first.
    for (const float bad : {nan, inf, -inf}) {
      GenerateRequest r = request({1}, 4);
      c.set(r.sampling, bad);
      auto v = validate_generate_request_for_backend(SelectedBackend::Mlx, 2048, 1, r);
      ASSERT_FALSE(v.ok()) << c.field << " " << bad;
      EXPECT_EQ(v.error().kind, K::InvalidSamplingValue);
      EXPECT_EQ(v.error().message(), std::string("generate request ") + c.field + " must be a finite number");
      EXPECT_EQ(v.error().debug_string(),
                std::string("InvalidSamplingValue { field: \"") + c.field + "\", rule: \"a finite number\" }");
      // Delegated backends are refused the same way.
      EXPECT_FALSE(validate_generate_request_for_backend(SelectedBackend::LlamaCpp, 2048, 1, r).ok());
    }
  }
  // Finite values outside their ranges are refused, since the sampler would otherwise drop the
  // setting without a word (a negative temperature would decode greedily, as 0 does).
  const float max = std::numeric_limits<float>::max();
  // The values sit on both sides of the bounds to pin whether each is open or closed: top_p
  // refuses 0 and serves 1, while min_p serves both ends. Negative zero compares equal to 0, so
  // temperature must accept it. The largest float is finite, so it passes where there is no upper
  // bound. Each row holds a reference into cases, which therefore has to outlive this table.
  const struct {
    const Case& setting;
    std::vector<float> served;
    std::vector<float> refused;
    const char* message;
  } ranges[] = {
      {cases[0],
       {0.0f, -0.0f, 1e-6f, 3.5f, max},
       {-1.0f, -1e-6f, -max},
       "generate request temperature must be at least 0"},
      {cases[1],
       {1e-6f, 0.5f, 1.0f},
       {-1.0f, 0.0f, 1.0001f, 3.5f, max},
       "generate request top_p must be greater than 0 and at most 1"},
      {cases[2],
       {0.0f, 0.5f, 1.0f},
       {-1.0f, -1e-6f, 1.0001f, 3.5f, max},
       "generate request min_p must be between 0 and 1"},
      {cases[3],
       {1e-6f, 0.5f, 1.0f, 3.5f, max},
       {-1.0f, 0.0f, -max},
       "generate request repetition_penalty must be greater than 0"},
  };
  for (const auto& range : ranges) {
    for (const float value : range.served) {
      GenerateRequest r = request({1}, 4);
      range.setting.set(r.sampling, value);
      EXPECT_EQ(error_of(validate_generate_request_for_backend(SelectedBackend::Mlx, 2048, 1, r)), "<ok>")
          << range.setting.field << " " << value;
    }
    for (const float value : range.refused) {
      GenerateRequest r = request({1}, 4);
      range.setting.set(r.sampling, value);
      auto v = validate_generate_request_for_backend(SelectedBackend::Mlx, 2048, 1, r);
      ASSERT_FALSE(v.ok()) << range.setting.field << " " << value;
      EXPECT_EQ(v.error().kind, K::InvalidSamplingValue);
      EXPECT_EQ(v.error().message(), range.message) << value;
    }
  }
  // The earlier checks keep their order: a zero request id wins over a NaN temperature.
  GenerateRequest r = request({1}, 4);
  r.sampling.temperature = nan;
  EXPECT_EQ(error_of(validate_generate_request_for_backend(SelectedBackend::Mlx, 2048, 0, r)),
            "request_id must be greater than zero");
}

// Runs through the session instead of the free function, to show that generating applies the same
// validation and returns the same kind of error.
TEST(Session, NonFiniteTemperatureNeverRuns) {
  EngineSession s = native_session();
  GenerateRequest r = request({1, 2}, 3);
  r.sampling.temperature = std::numeric_limits<float>::quiet_NaN();
  auto out = s.generate_with_request_id(9, r);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, K::InvalidSamplingValue);
}

TEST(SessionValidation, MultimodalInputsAreCheckedAgainstThePrompt) {
  auto check = [](GenerateRequest r, SelectedBackend b = SelectedBackend::Mlx) {
    return error_of(validate_generate_request_for_backend(b, 4, 1, r));
  };
  core::MiniCpmV46ImageRuntimeInput image;
  // The single soft token sits at index 1 of a three-token prompt, and 3 tokens fit the batch
  // limit of 4, so the first check passes. The pixels fill 8 by 8 by 3, or 192 floats. Later steps
  // change the backend or the prompt length alone, so each refusal has one cause.
  image.placeholder_index = 1;
  image.soft_token_count = 1;
  image.height = image.width = 8;
  image.patch_size = 2;
  image.pixel_values.assign(8 * 8 * 3, 0.0f);
  GenerateRequest r = request({1, 2, 3}, 4);
  r.multimodal_inputs.minicpm_v46 = core::MiniCpmV46RuntimeInputs{{image}};
  EXPECT_EQ(check(r), "<ok>");
  EXPECT_EQ(check(r, SelectedBackend::LlamaCpp),
            "multimodal_inputs require native MLX backend; delegated backend LlamaCpp is text-only");
  r.input_tokens = {1, 2, 3, 4, 5};
  EXPECT_EQ(check(r),
            "multimodal prompt is 5 tokens but max_batch_tokens is 4; multimodal prefill must complete in one "
            "scheduler step \xE2\x80\x94 raise max_batch_tokens or reduce media size");
  // Index 1 equals the prompt length of 1. The valid range excludes its upper end, so the
  // placeholder is already outside.
  r.input_tokens = {1};
  EXPECT_EQ(check(r), "MiniCPM-V 4.6 image placeholder_index 1 out of prompt range [0, 1)");
  auto v = validate_generate_request_for_backend(SelectedBackend::Mlx, 4, 1, r);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().debug_string(), "InvalidMultimodalInputs(MiniCpmV46(PlaceholderOutOfRange(1, 1)))");
}

TEST(Session, GenerateRunsToTheOutputLimit) {
  EngineSession s = native_session();
  auto r = s.generate_with_request_id(5, request({10, 11, 12}, 4));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->request_id, 5u);
  EXPECT_EQ(r->model_id, "test-model");
  EXPECT_EQ(r->prompt_tokens, (std::vector<std::uint32_t>{10, 11, 12}));
  // The prompt ends in 12 and the runner adds one per step, giving 13 to 16; the limit of 4 then
  // ends the request.
  EXPECT_EQ(r->output_tokens, (std::vector<std::uint32_t>{13, 14, 15, 16}));
  EXPECT_EQ(r->output_token_logprobs.size(), 4u);
  EXPECT_EQ(r->status, GenerateStatus::Finished);
  EXPECT_EQ(r->finish_reason, GenerateFinishReason::MaxOutputTokens);
  EXPECT_FALSE(r->prompt_text);
  EXPECT_EQ(r->performance.metrics_version, 2u);
  EXPECT_TRUE(r->performance.time_to_first_token_us);
  EXPECT_EQ(r->performance.generation_token_count, 3u);  // four outputs, the first step gave one
  EXPECT_TRUE(r->ttft_step);
  // Using id 5 explicitly moves the session's own counter past it, so the next id it hands out
  // does not collide.
  EXPECT_EQ(s.next_request_id(), 6u);

  // The id stays taken after the request ended.
  auto again = s.generate_with_request_id(5, request({1}, 1));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, K::Core);
}

TEST(Session, StreamEventsMatchGeneration) {
  EngineSession s = native_session();
  auto opened = s.stream_generate_state_with_request_id(3, request({7, 8}, 3));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  GenerateStreamState st = std::move(opened).value();

  const std::uint64_t step_before = s.core().next_step_id();
  auto first = s.next_stream_event(st);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_TRUE(std::holds_alternative<GenerateStreamRequestEvent>(**first));
  EXPECT_EQ(s.core().next_step_id(), step_before);  // the request event does not step

  std::vector<std::uint32_t> streamed;
  std::optional<GenerateResponse> response;
  // The bound turns a stream that never ends into a failed test instead of a hang; three output
  // tokens need far fewer than 20 events.
  for (int i = 0; i < 20 && !response; ++i) {
    auto ev = s.next_stream_event(st);
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    ASSERT_TRUE(ev->has_value());
    if (auto* step = std::get_if<GenerateStreamStepEvent>(&**ev)) {
      EXPECT_EQ(step->delta_tokens.size(), step->delta_token_logprobs.size());
      streamed.insert(streamed.end(), step->delta_tokens.begin(), step->delta_tokens.end());
    } else {
      response = std::get<GenerateResponse>(std::move(**ev));
    }
  }
  ASSERT_TRUE(response);
  EXPECT_EQ(streamed, (std::vector<std::uint32_t>{9, 10, 11}));
  EXPECT_EQ(response->output_tokens, streamed);
  EXPECT_EQ(response->performance.total_time_us, 0u);
  EXPECT_FALSE(response->output_token_count);
  // Once the response has been handed out, another call is not an error: it succeeds with an empty
  // optional.
  auto after = s.next_stream_event(st);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST(Session, SubmitCancelAndReport) {
  EngineSession s = native_session();
  ASSERT_TRUE(s.submit_generate_with_request_id(9, request({1, 2, 3}, 8)).ok());
  auto live = s.request_report(9);
  ASSERT_TRUE(live);
  // Submitting only queues the request. No step has run yet, so it is still waiting.
  EXPECT_EQ(live->state, SessionRequestState::Waiting);
  EXPECT_FALSE(live->finish_reason);

  ASSERT_TRUE(s.cancel_request(9).ok());
  auto cancelled = s.request_report(9);
  ASSERT_TRUE(cancelled);
  // Nothing of this request was in flight, so the cancel takes effect at once, without a further
  // step.
  EXPECT_EQ(cancelled->state, SessionRequestState::Cancelled);
  EXPECT_EQ(cancelled->terminal_stop_reason, core::StopReason::Cancelled);
  EXPECT_EQ(cancelled->finish_reason, GenerateFinishReason::Cancelled);
  EXPECT_FALSE(s.request_report(77));

  auto unknown = s.cancel_request(77);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, K::Core);

  GenerateRequest text = request({}, 4);
  text.input_text = "hello";
  auto refused = s.submit_generate_with_request_id(10, text);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "MLX preview session only accepts pre-tokenized input_tokens; input_text requires a llama.cpp backend");
  EXPECT_FALSE(s.request_report(10));
}

TEST(Session, DroppedStreamCancelsItsLiveRequest) {
  EngineSession s = native_session();
  // The limit of 50 keeps the request far from finishing, so it is still live when the stream is
  // dropped.
  ASSERT_TRUE(s.submit_generate_with_request_id(4, request({5}, 50)).ok());
  {
    auto st = s.stream_state(4);
    ASSERT_TRUE(st.ok());
    GenerateStream stream(s, std::move(st).value());
    // The first event is the request event and runs no step; the second call steps the engine, so
    // the request is under way when the scope ends and the stream is destroyed.
    ASSERT_TRUE(s.next_stream_event(stream.state()).ok());
    ASSERT_TRUE(s.next_stream_event(stream.state()).ok());
  }
  auto report = s.request_report(4);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->cancel_requested);
  EXPECT_TRUE(is_terminal(report->state) || report->cancel_requested);
}

TEST(Session, StepReportsServeScheduledRequests) {
  EngineSession s = native_session();
  ASSERT_TRUE(s.submit_generate_with_request_id(1, request({1, 2}, 2)).ok());
  ASSERT_TRUE(s.submit_generate_with_request_id(2, request({3}, 2)).ok());
  auto step = s.step_report_with_request_ids();
  ASSERT_TRUE(step.ok()) << step.error().message();
  EXPECT_TRUE(step->first.step_id);
  // One step serves both requests, in the order they were submitted. Their prompts hold 2 and 1
  // tokens, hence at least 3 scheduled tokens.
  EXPECT_EQ(step->second, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_GE(step->first.scheduled_tokens, 3u);
}

TEST(Session, CreateRefusesWhatIsNotBuilt) {
  auto no_dir = EngineSession::create(EngineSessionConfig{});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().kind, K::MlxRuntimeArtifactsRequired);

  PreviewSessionConfigRequest req;
  req.backend.support_tier = SupportTier::LlamaCpp;
  req.backend.llama_server_url = "http://127.0.0.1:1";
  auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
  ASSERT_TRUE(cfg.ok());
  // Creating a delegated session succeeds even with no server running, so an unreachable server
  // shows up only on the first request.
  auto delegated = EngineSession::create(std::move(cfg).value());
  ASSERT_TRUE(delegated.ok()) << delegated.error().message();
  auto gen = delegated->generate_with_request_id(1, request({1}, 1));
  ASSERT_FALSE(gen.ok());
  // Nothing listens on port 1: the delegated request is made and fails to connect.
  EXPECT_EQ(gen.error().kind, K::LlamaCpp);
  EXPECT_TRUE(
      gen.error().message().starts_with("llama.cpp backend HTTP request to http://127.0.0.1:1/completion failed: "))
      << gen.error().message();
  // The failed request still used up id 1.
  EXPECT_EQ(delegated->next_request_id(), 2u);
}

}  // namespace
}  // namespace zo::sdk
