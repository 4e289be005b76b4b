/*
 * Drives sessions against a fake server that plays back canned event streams, then tests the slot
 * store and the report folding by themselves, without a server. A submission sends its HTTP
 * request at once; a step then takes the next chunk of each live request, and after a stop the
 * rest of that stream, and turns it into state, tokens and counters that the tests read back
 * through request_report. The order of chunks in a body therefore decides what successive steps
 * see. Ended requests keep their report and their id until the terminal cap pushes out the oldest.
 */
#include "sdk/llama_cpp_lifecycle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <variant>
#include <vector>

#include "sdk/delegated_test_server.h"
#include "sdk/session.h"

namespace zo::sdk {
namespace {

using testing::FakeServer;
using testing::http_response;
using testing::sse_response;
using SK = EngineSessionError::Kind;

// The budget of 8 is larger than the output of the canned streams, so a request ends by what the
// server sends and not by a local count.
GenerateRequest prompt(std::string text) {
  GenerateRequest r;
  r.model_id = "m";
  r.input_text = std::move(text);
  r.max_output_tokens = 8;
  return r;
}

class LlamaLifecycle : public ::testing::Test {
 protected:
  // Returns a value, so it cannot use the ASSERT macros. The streamed message is evaluated only
  // when the expectation fails, so error() is not touched on a good result.
  static EngineSession session_on(const std::string& url) {
    PreviewSessionConfigRequest req;
    req.backend.support_tier = SupportTier::LlamaCpp;
    req.backend.llama_server_url = url;
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    auto s = EngineSession::create(std::move(cfg).value());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(s).value();
  }
  using Stepped = std::pair<EngineStepReport, std::vector<std::uint64_t>>;
  // A failed step is recorded as a test failure and yields an empty pair, which lets the test run
  // on. Tests that expect a step to fail call step_report_with_request_ids themselves.
  static Stepped step(EngineSession& s) {
    auto r = s.step_report_with_request_ids();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : Stepped{};
  }
};

TEST_F(LlamaLifecycle, SubmitStepToTheEndThenKeepTheReport) {
  FakeServer server(
      {sse_response("data: {\"prompt_progress\":{\"total\":4,\"cache\":2,\"processed\":4}}\n\n"
                    "data: {\"content\":\"a\",\"tokens\":[7]}\n\n"
                    "data: {\"content\":\"b\",\"tokens\":[8,9],\"stop\":true,\"stop_type\":\"eos\"}\n\n"
                    "data: {\"prompt_progress\":{\"total\":4,\"cache\":3,\"processed\":4}}\n\n"
                    "data: [DONE]\n\n")});
  EngineSession s = session_on(server.url());
  GenerateRequest req = prompt("hi");
  // The request carries tokens in place of text, so the report below can show the prompt and its
  // length of 3 before the server has answered anything.
  req.input_text.reset();
  req.input_tokens = {1, 2, 3};
  auto id = s.submit_generate_with_request_id(5, req);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 5u);
  // An explicit id raises the watermark: after 5 the next free id is 6.
  EXPECT_EQ(s.next_request_id(), 6u);
  // The POST has gone out during the submission, before any step has run.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].head.find("post /completion"), std::string::npos);

  auto waiting = s.request_report(5);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->state, SessionRequestState::Waiting);
  EXPECT_EQ(waiting->prompt_tokens, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(waiting->prompt_len, 3u);
  EXPECT_EQ(waiting->max_output_tokens, 8u);
  EXPECT_EQ(waiting->route.execution_plan, "llama_cpp.server_completion_stream");
  EXPECT_FALSE(waiting->execution_plan_ref);
  EXPECT_FALSE(waiting->finish_reason);

  const Stepped progress = step(s);
  EXPECT_EQ(progress.second, (std::vector<std::uint64_t>{5}));
  // The progress chunk reports 2 cached prompt tokens, which counts as one prefix hit for the
  // request, not as two.
  EXPECT_EQ(progress.first.prefix_hits, 1u);
  EXPECT_EQ(s.request_report(5)->state, SessionRequestState::Running);
  // The count is the server's own 4, not the 3 tokens that were submitted.
  EXPECT_EQ(s.request_report(5)->processed_prompt_tokens, 4u);

  const Stepped first = step(s);
  // The chunk carries the single token 7 and is the first output of the request, hence one token
  // and one first-token event.
  EXPECT_EQ(first.first.scheduled_tokens, 1u);
  EXPECT_EQ(first.first.ttft_events, 1u);
  EXPECT_EQ(s.request_report(5)->output_tokens, (std::vector<std::uint32_t>{7}));

  // The terminal chunk ends the request; the rest of the stream only refines the prompt cache.
  const Stepped last = step(s);
  EXPECT_EQ(last.second, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(last.first.scheduled_tokens, 2u);
  auto done = s.request_report(5);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, SessionRequestState::Finished);
  EXPECT_EQ(done->finish_reason, GenerateFinishReason::Stop);
  EXPECT_EQ(done->output_tokens, (std::vector<std::uint32_t>{7, 8, 9}));
  // The value 3 stands only in the progress chunk after the stop; the earlier one said 2. The step
  // that met the stop must therefore have read the stream on to its end.
  EXPECT_EQ(done->route.crossover_decisions.at("delegated_cached_tokens"), 3u);

  // Nothing is live any more: the empty report, step id null in JSON.
  const Stepped idle = step(s);
  EXPECT_TRUE(idle.second.empty());
  EXPECT_FALSE(idle.first.step_id);
  // The 15 characters compared are exactly the opening brace, the key and null.
  EXPECT_EQ(base::json::write(to_json(idle.first)).substr(0, 15), "{\"step_id\":null");

  // The id stays taken after the request ended; cancelling an ended request changes nothing.
  auto again = s.submit_generate_with_request_id(5, req);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "request id 5 is already in use by a live or terminal request");
  // The streaming entry point makes the same duplicate check as the plain submission.
  auto stream_again = s.stream_generate_state_with_request_id(5, req);
  ASSERT_FALSE(stream_again.ok());
  EXPECT_EQ(stream_again.error().kind, SK::DuplicateRequestId);
  ASSERT_TRUE(s.cancel_request(5).ok());
  EXPECT_EQ(s.request_report(5)->state, SessionRequestState::Finished);
  EXPECT_EQ(server.requests().size(), 1u);  // duplicates never reach the server
}

// Bodies are handed out in the order the requests arrive: id 9 is submitted first and gets x, id 4
// gets y.
TEST_F(LlamaLifecycle, LiveRequestsStepTogetherInIdOrder) {
  FakeServer server({sse_response("data: {\"content\":\"x\",\"tokens\":[1,2]}\n\n"
                                  "data: {\"stop\":true,\"stop_type\":\"limit\"}\n\n"),
                     sse_response("data: {\"content\":\"y\",\"tokens\":[3]}\n\n"
                                  "data: {\"tokens_predicted\":1}\n\n"
                                  "data: {\"stop\":true}\n\n")});
  EngineSession s = session_on(server.url());
  ASSERT_TRUE(s.submit_generate_with_request_id(9, prompt("first")).ok());  // gets the first body
  ASSERT_TRUE(s.submit_generate_with_request_id(4, prompt("second")).ok());
  // The watermark follows the highest id, not the latest one: after 9 and then 4 it stays at 10.
  EXPECT_EQ(s.next_request_id(), 10u);

  const Stepped one = step(s);
  // The ids come out ascending although 9 was submitted before 4.
  EXPECT_EQ(one.second, (std::vector<std::uint64_t>{4, 9}));
  EXPECT_EQ(one.first.scheduled_requests, 2u);
  // Two tokens from the chunk of id 9 and one from that of id 4.
  EXPECT_EQ(one.first.scheduled_tokens, 3u);
  EXPECT_EQ(one.first.ttft_events, 2u);
  ASSERT_TRUE(one.first.route);
  EXPECT_EQ(one.first.route->execution_plan, "llama_cpp.server_completion_stream");

  // A chunk with only a count does not advance its request; the other one ends.
  const Stepped two = step(s);
  EXPECT_EQ(two.second, (std::vector<std::uint64_t>{9}));
  // The stop type "limit" maps to MaxOutputTokens.
  EXPECT_EQ(s.request_report(9)->finish_reason, GenerateFinishReason::MaxOutputTokens);
  EXPECT_EQ(s.request_report(4)->state, SessionRequestState::Running);

  const Stepped three = step(s);
  // Id 9 has ended, so this step reads id 4 alone and meets its stop.
  EXPECT_EQ(three.second, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(s.request_report(4)->state, SessionRequestState::Finished);
  EXPECT_TRUE(step(s).second.empty());
}

// The second pass of the loop repeats the cancellation and expects the same report, so cancelling
// twice is no error.
TEST_F(LlamaLifecycle, CancelEndsALiveRequestOnce) {
  FakeServer server({sse_response("data: {\"content\":\"x\"}\n\n")});
  EngineSession s = session_on(server.url());
  ASSERT_TRUE(s.submit_generate_with_request_id(2, prompt("p")).ok());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.cancel_request(2).ok());
    auto r = s.request_report(2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, SessionRequestState::Cancelled);
    EXPECT_TRUE(r->cancel_requested);
    EXPECT_EQ(r->finish_reason, GenerateFinishReason::Cancelled);
    EXPECT_EQ(r->terminal_stop_reason, core::StopReason::Cancelled);
  }
  // The content chunk is still unread here; had the step read it, id 2 would be in the list.
  EXPECT_TRUE(step(s).second.empty());  // a cancelled request is not read any more
  // An id that was never submitted is an error, unlike one that has already ended.
  auto unknown = s.cancel_request(99);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "request 99 is missing from session state");
  EXPECT_FALSE(s.request_report(99));
}

TEST_F(LlamaLifecycle, PeerFailuresAreStepErrors) {
  struct Case {
    const char* name;
    std::string response;
    std::string message;
    // The state the request must still be in after the failed step.
    SessionRequestState left;
  };
  // In the first case a content chunk has moved the request to Running before the stream breaks
  // off. In the second the error is the first chunk, so the request is still Waiting.
  const Case cases[] = {
      {"stream ends without a stop", sse_response("data: {\"content\":\"a\"}\n\n"),
       "llama.cpp stream for request 3 on backend LlamaCpp ended before a terminal stop marker",
       SessionRequestState::Running},
      {"error object", sse_response("data: {\"error\":{\"message\":\"slot unavailable\"}}\n\n"), "slot unavailable",
       SessionRequestState::Waiting},
  };
  for (const Case& c : cases) {
    FakeServer server({c.response});
    EngineSession s = session_on(server.url());
    ASSERT_TRUE(s.submit_generate_with_request_id(3, prompt("p")).ok()) << c.name;
    std::optional<EngineSessionError> failure;
    // The first case needs two steps, a good one for the content and a failing one at the end of
    // the stream; the second fails at once. The bound of 3 keeps a missing failure from looping
    // forever.
    for (int i = 0; i < 3 && !failure; ++i) {
      auto r = s.step_report_with_request_ids();
      if (!r.ok()) failure = r.error();
    }
    ASSERT_TRUE(failure) << c.name;
    EXPECT_NE(failure->message().find(c.message), std::string::npos) << c.name << ": " << failure->message();
    // The request stays live for the caller to cancel.
    EXPECT_EQ(s.request_report(3)->state, c.left) << c.name;
    EXPECT_TRUE(s.cancel_request(3).ok());
  }

  // A server that refuses the completion leaves no slot, but the id watermark stays raised.
  FakeServer refusing({http_response(500, "{\"error\":\"busy\"}")});
  // The refusal comes back from the submission itself, so there is no report for id 12, yet the
  // next id is 13 and 12 is not handed out again.
  EngineSession s = session_on(refusing.url());
  auto submitted = s.submit_generate_with_request_id(12, prompt("p"));
  ASSERT_FALSE(submitted.ok());
  EXPECT_EQ(submitted.error().kind, SK::LlamaCpp);
  EXPECT_FALSE(s.request_report(12));
  EXPECT_EQ(s.next_request_id(), 13u);
}

TEST_F(LlamaLifecycle, SubmittedRequestFollowsAsAStream) {
  FakeServer server(
      {sse_response("data: {\"content\":\"a\",\"tokens\":[4]}\n\n"
                    "data: {\"content\":\"b\",\"tokens\":[5],\"stop\":true,\"stop_type\":\"word\"}\n\n")});
  EngineSession s = session_on(server.url());
  ASSERT_TRUE(s.submit_generate_with_request_id(1, prompt("p")).ok());
  // Attaches to the request already submitted under id 1, whose chunks have not been read yet.
  auto state = s.stream_state(1);
  ASSERT_TRUE(state.ok()) << state.error().message();
  std::vector<std::uint32_t> streamed;
  std::optional<GenerateResponse> response;
  // The bound turns a stream that does not end into a failed test instead of a hang.
  for (int i = 0; i < 10; ++i) {
    auto e = s.next_stream_event(*state);
    ASSERT_TRUE(e.ok()) << e.error().message();
    // An empty event marks the end of the stream. Below, the first star unwraps the result and the
    // second the optional.
    if (!*e) break;
    if (auto* st = std::get_if<GenerateStreamStepEvent>(&**e)) {
      streamed.insert(streamed.end(), st->delta_tokens.begin(), st->delta_tokens.end());
    }
    if (auto* r = std::get_if<GenerateResponse>(&**e)) response = *r;
  }
  ASSERT_TRUE(response);
  EXPECT_EQ(streamed, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(response->output_tokens, streamed);
  EXPECT_EQ(response->status, GenerateStatus::Finished);
  // The stop type "word" gives Stop, just as "eos" does in the first test.
  EXPECT_EQ(response->finish_reason, GenerateFinishReason::Stop);
}

SessionRequestReport ended(std::uint64_t id) {
  SessionRequestReport r;
  r.request_id = id;
  r.state = SessionRequestState::Finished;
  return r;
}

TEST(LlamaLifecycleSlots, OldestTerminalSlotsAreDroppedBeyondTheCap) {
  LlamaCppLifecycle slots;
  // Stores one report more than the cap, so exactly id 1 has to go.
  for (std::uint64_t id = 1; id <= kMaxLlamaCppTerminalSlots + 1; ++id) slots.store_terminal(id, ended(id));
  EXPECT_EQ(slots.terminal_count(), kMaxLlamaCppTerminalSlots);
  EXPECT_FALSE(slots.report(1));
  EXPECT_FALSE(slots.contains(1));
  EXPECT_TRUE(slots.report(2));
  EXPECT_TRUE(slots.report(kMaxLlamaCppTerminalSlots + 1));

  // Replacing a terminal report keeps its place in the order: id 2 is still the oldest.
  SessionRequestReport replaced = ended(2);
  replaced.state = SessionRequestState::Failed;
  slots.store_terminal(2, replaced);
  EXPECT_EQ(slots.terminal_count(), kMaxLlamaCppTerminalSlots);
  EXPECT_EQ(slots.report(2)->state, SessionRequestState::Failed);
  // The id must lie above the range filled by the loop; an id already stored would be replaced and
  // push nothing out.
  slots.store_terminal(5000, ended(5000));
  EXPECT_FALSE(slots.report(2));
  EXPECT_TRUE(slots.report(3));
  EXPECT_TRUE(slots.report(5000));
  EXPECT_EQ(slots.live_count(), 0u);
}

TEST(LlamaLifecycleSlots, ChunkReportsFoldIntoTheStepReport) {
  EngineStepReport a;
  a.scheduled_requests = 1;
  a.scheduled_tokens = 2;
  a.cpu_time_us = 10;
  a.kv_usage_blocks = 7;
  a.kv.free_blocks = 100;
  a.route = GenerateRouteReport{};
  a.route->execution_plan = "first";
  EngineStepReport b;
  b.step_id = 3;
  b.scheduled_requests = 1;
  // A plain 32-bit sum with the 2 of the first report would wrap round to 1.
  b.scheduled_tokens = UINT32_MAX;
  b.cpu_time_us = 5;
  // Smaller than the 7 before it, so neither the latest value (4) nor a sum (11) would pass for
  // the largest.
  b.kv_usage_blocks = 4;
  b.kv.free_blocks = 90;
  b.route = GenerateRouteReport{};
  b.route->execution_plan = "second";
  // Folding starts from an empty report: the route comes from the first chunk, while the step id
  // stays unset until the second chunk brings 3.
  EngineStepReport folded;
  fold_llama_cpp_chunk_report(folded, a);
  fold_llama_cpp_chunk_report(folded, b);
  EXPECT_EQ(folded.step_id, 3u);                     // the first chunk that has one
  EXPECT_EQ(folded.route->execution_plan, "first");  // likewise
  EXPECT_EQ(folded.scheduled_requests, 2u);          // sums
  EXPECT_EQ(folded.scheduled_tokens, UINT32_MAX);    // saturating
  EXPECT_EQ(folded.cpu_time_us, 15u);
  EXPECT_EQ(folded.kv_usage_blocks, 7u);  // the largest
  EXPECT_EQ(folded.kv.free_blocks, 90u);  // the latest
}

}  // namespace
}  // namespace zo::sdk
