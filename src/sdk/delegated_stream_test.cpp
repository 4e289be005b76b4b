/*
 * Runs streamed answers of llama.cpp and mlx-lm servers through the chunk readers and then through
 * the session's stream states. A scripted FakeServer sends a fixed body, open_body posts to it,
 * and a stream handle cuts the response into chunks. The first tests pull from a handle directly;
 * the later ones wrap it in a state, or go through a whole session, and pull events: one for the
 * request, then the steps, then the response. In both layers a pull gives a failure, an item, or
 * success with nothing in it, which means the end. The endpoint text given to a handle is a label
 * for its errors, while the connection goes to the fake server's own URL.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "sdk/delegated_http.h"
#include "sdk/delegated_stream.h"
#include "sdk/delegated_stream_state.h"
#include "sdk/delegated_test_server.h"
#include "sdk/session.h"

namespace zo::sdk {
namespace {

using testing::FakeServer;
using testing::http_response;
using testing::sse_response;
using LK = LlamaCppBackendError::Kind;
using MK = MlxLmBackendError::Kind;
using SK = EngineSessionError::Kind;

// The read timeout bounds each read of the body; it is long enough that a busy machine never
// hits it except where a test stalls the stream on purpose.
DelegatedHttpTimeouts test_timeouts(std::chrono::milliseconds read) {
  // Connect and write stay at five seconds, so the read limit is the one thing a test varies.
  DelegatedHttpTimeouts t;
  t.connect = std::chrono::seconds(5);
  t.read = read;
  t.write = std::chrono::seconds(5);
  return t;
}

// Posts an empty JSON object and returns the response with its body unread, so that the handle
// under test does the reading. The server answers from its script, whatever is posted.
DelegatedHttpResponse open_body(FakeServer& server, std::chrono::milliseconds read = std::chrono::seconds(10)) {
  auto r = post_with_retry(server.url() + "/s", "{}", "text/event-stream", test_timeouts(read));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// What a llama.cpp handle yields over a whole body, one line per read: the chunk's content and
// flags, "<end>", or the error kind.
std::vector<std::string> llama_reads(const std::string& body, bool chat, int reads) {
  // Declared before the handle, so it is destroyed after it and can serve the body for as long as
  // the handle reads.
  FakeServer server({sse_response(body)});
  LlamaCppStreamHandle h("http://x/completion", open_body(server), chat);
  std::vector<std::string> out;
  // The number of reads is given by the caller instead of stopping at the end, so a case can read
  // past the end and check that the end is reported again.
  for (int i = 0; i < reads; ++i) {
    auto c = h.next_chunk();
    // The result has two layers: a failure, or success holding an optional that is empty at the
    // end of the stream. ok() has to be tested before the optional is looked at.
    if (!c.ok()) {
      out.push_back("error " + std::to_string(static_cast<int>(c.error().kind)));
    } else if (!*c) {
      out.push_back("<end>");
    } else {
      std::string s = "[" + (*c)->content + "]";
      // A stop without a stop_type prints as "-", which keeps it apart from a named one.
      if ((*c)->stop) s += " stop=" + (*c)->stop_type.value_or("-");
      if (!(*c)->tokens.empty()) s += " tokens=" + std::to_string((*c)->tokens.size());
      out.push_back(s);
    }
  }
  return out;
}

TEST(DelegatedStream, LlamaCppFramingAndNormalisation) {
  struct Case {
    const char* name;
    std::string body;
    bool chat;
    std::vector<std::string> want;
  };
  // Built the way llama_reads prints an error, so the table follows the enum if its numbers
  // change.
  const std::string bad_json = "error " + std::to_string(static_cast<int>(LK::InvalidResponseJson));
  // The end marker is recognised per line: with {"content":"x"} pending, a following "data:
  // [DONE]" is not joined to it but releases the chunk, and the end comes on the next read. Other
  // data lines of one event are joined before parsing. Outside chat the first content loses one
  // leading space, so "  a" gives " a", while a later " b" is left alone. In chat the finish
  // reason tool_calls comes out as the stop type "stop".
  const Case cases[] = {
      {"end marker without a space", "data:[DONE]\n", false, {"<end>", "<end>"}},
      {"end marker with a trailing space is JSON", "data: [DONE] \n", false, {bad_json}},
      {"crlf lines and comments",
       ": hi\r\nevent: x\r\ndata: {\"content\":\"a\"}\r\n\r\ndata: [DONE]\r\n",
       false,
       {"[a]", "<end>"}},
      {"object split over two data lines", "data: {\"content\":\ndata: \"ab\"}\n\n", false, {"[ab]", "<end>"}},
      {"pending event at the end of the body", "data: {\"content\":\"x\"}\n", false, {"[x]", "<end>", "<end>"}},
      {"pending event before the end marker", "data: {\"content\":\"x\"}\ndata: [DONE]\n", false, {"[x]", "<end>"}},
      {"first content loses one leading space",
       "data: {\"content\":\"  a\"}\n\ndata: {\"content\":\" b\"}\n\n",
       false,
       {"[ a]", "[ b]", "<end>"}},
      {"first content without a space",
       "data: {\"content\":\"a\"}\n\ndata: {\"content\":\" b\"}\n\n",
       false,
       {"[a]", "[ b]"}},
      {"tokens and stop",
       "data: {\"tokens\":[1,2],\"stop\":true,\"stop_type\":\"limit\"}\n\n",
       false,
       {"[] stop=limit tokens=2", "<end>"}},
      {"chat keeps the leading space; tool calls stop",
       "data: {\"choices\":[{\"delta\":{\"content\":\" Hi\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n",
       true,
       {"[ Hi]", "[] stop=stop", "<end>"}},
      {"chat chunk without choices is empty", "data: {\"choices\":[]}\n\n", true, {"[]", "<end>"}},
  };
  // The length of the wanted list sets the number of reads, so a case checks just as far as it
  // lists: "first content without a space" stops after two chunks and says nothing about the end.
  for (const Case& c : cases) EXPECT_EQ(llama_reads(c.body, c.chat, static_cast<int>(c.want.size())), c.want) << c.name;
}

TEST(DelegatedStream, LlamaCppErrorObjectsAndBadPayloads) {
  struct Case {
    std::string payload;
    LK kind;
    std::string text;  // StreamErrorObject: its message; otherwise a piece of the source
  };
  // The text of an error object is the error itself when it is a string, its message when it is an
  // object with one, and otherwise the whole object as JSON, as with {"code":500}. The duplicate
  // in the fourth case comes from two names of one field: tokens_evaluated and prompt_token_count
  // may not both be given.
  const Case cases[] = {
      {R"({"error":"boom"})", LK::StreamErrorObject, "boom"},
      {R"({"error":{"message":"bad prompt","code":400}})", LK::StreamErrorObject, "bad prompt"},
      {R"({"error":{"code":500}})", LK::StreamErrorObject, R"({"code":500})"},
      {R"({"tokens_evaluated":3,"prompt_token_count":3})", LK::InvalidResponseJson, "duplicate field"},
      {R"({"content":"a"} x)", LK::InvalidResponseJson, "trailing characters"},
  };
  for (const Case& c : cases) {
    FakeServer server({sse_response("data: " + c.payload + "\n\n")});
    LlamaCppStreamHandle h("http://x/completion", open_body(server), false);
    auto r = h.next_chunk();
    // ASSERT leaves the test here, because the lines below read the error, which a successful
    // result does not have.
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().kind, c.kind) << c.payload;
    // An error object is reported with the endpoint label given to the handle, not with the URL
    // that was posted to. The JSON failures are matched on a piece of their source, so the rest of
    // that text may change.
    if (c.kind == LK::StreamErrorObject) {
      EXPECT_EQ(r.error().text, c.text);
      EXPECT_EQ(r.error().endpoint, "http://x/completion");
    } else {
      EXPECT_NE(r.error().source.find(c.text), std::string::npos) << r.error().source;
    }
  }
  // A null error member, or content next to an error member, is an ordinary chunk.
  EXPECT_EQ(llama_reads("data: {\"error\":null}\n\ndata: {\"content\":\"a\",\"error\":\"e\"}\n\n", false, 2),
            (std::vector<std::string>{"[]", "[a]"}));
}

TEST(DelegatedStream, ReadFailuresAreErrorsNotHangs) {
  // Invalid UTF-8 in a line.
  FakeServer bad_utf8({sse_response("data: {\"content\":\"\xff\"}\n\n")});
  LlamaCppStreamHandle h("http://x/completion", open_body(bad_utf8), false);
  auto r = h.next_chunk();
  ASSERT_FALSE(r.ok());
  // The byte 0xff cannot occur in UTF-8. The line is refused while it is being read, before any
  // JSON parsing, hence a read error and not InvalidResponseJson.
  EXPECT_EQ(r.error().kind, LK::HttpResponseRead);
  EXPECT_NE(r.error().source.find("UTF-8"), std::string::npos);

  // A stream that stalls after one event ends with the read timeout.
  FakeServer stalled({sse_response("data: {\"choices\":[{\"text\":\"a\"}]}\n\n")});
  // The connection stays open after the scripted event, so the client sees neither more data nor
  // an end, and the read timeout is what finishes the second pull.
  stalled.set_hold_open(true);
  // The limit holds for the read of the first event too, so it must leave time for that event to
  // arrive; a much shorter one could fail the test on a busy machine.
  MlxLmStreamHandle m("http://x/v1/completions", open_body(stalled, std::chrono::milliseconds(1000)));
  auto first = m.next_chunk();
  // An event that came in before the stall is still delivered; the timeout shows on the next pull.
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ((*first)->text, "a");
  auto second = m.next_chunk();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, MK::SseRead);
  // Only the fixed beginning is compared, since the cause of the failure follows it.
  EXPECT_TRUE(second.error().message().starts_with("mlx-lm backend SSE read from http://x/v1/completions failed: "))
      << second.error().message();
}

TEST(DelegatedStream, MlxLmUpdates) {
  // For mlx-lm each data line is an event of its own: these lines have no blank line between them
  // and still give four updates, where the llama.cpp reader would join them into one event. A
  // string in delta.content wins over text, giving "d"; a null there falls back to text, giving
  // "t".
  FakeServer server(
      {sse_response("data: {\"choices\":[{\"text\":\"t\",\"delta\":{\"content\":\"d\"}}]}\n"
                    "data: {\"choices\":[{\"text\":\"t\",\"delta\":{\"content\":null}}]}\n"
                    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":2}}\n"
                    "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n"
                    "data: [DONE]\n")});
  MlxLmStreamHandle h("http://x/v1/completions", open_body(server));
  std::vector<MlxLmStreamUpdate> got;
  while (true) {
    auto u = h.next_chunk();
    ASSERT_TRUE(u.ok()) << u.error().message();
    // The [DONE] line arrives as success without an update, which is the normal way out of this
    // loop.
    if (!*u) break;
    got.push_back(**u);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, "d");
  EXPECT_EQ(got[1].text, "t");
  // An empty choices list is accepted when the chunk carries usage, and the update then holds the
  // counts: 4 prompt and 2 completion tokens. A chunk with neither member, like {} below, is
  // MissingStreamChoice.
  EXPECT_EQ(got[2], (MlxLmStreamUpdate{"", std::nullopt, 4u, 2u}));
  EXPECT_EQ(got[3].finish_reason, "stop");

  struct Bad {
    std::string line;
    MK kind;
    std::string piece;
  };
  // A data line with nothing after the colon is a failed parse, not a line to skip. A null text is
  // refused, although a null delta.content was accepted above, and usage without prompt_tokens is
  // refused too.
  const Bad bad[] = {
      {"data:", MK::InvalidStreamChunk, ""},
      {"data: {}", MK::MissingStreamChoice, ""},
      {"data: {\"choices\":[{\"text\":null}]}", MK::InvalidStreamChunk, "null"},
      {"data: {\"usage\":{\"completion_tokens\":1}}", MK::InvalidStreamChunk, "missing field `prompt_tokens`"},
  };
  for (const Bad& b : bad) {
    FakeServer s({sse_response(b.line + "\n")});
    MlxLmStreamHandle m("http://x/v1/completions", open_body(s));
    auto u = m.next_chunk();
    ASSERT_FALSE(u.ok()) << b.line;
    EXPECT_EQ(u.error().kind, b.kind) << b.line;
    EXPECT_NE(u.error().source.find(b.piece), std::string::npos) << u.error().source;
  }
}

// ---- stream states -------------------------------------------------------------------------

GenerateRequest request_for(std::string text) {
  GenerateRequest r;
  r.model_id = "m";
  r.input_text = std::move(text);
  r.max_output_tokens = 8;
  return r;
}

// Fixes the request id at 7 and the prompt at "hi"; the response event has to carry both back.
LlamaCppGenerateStreamState llama_state(FakeServer& server) {
  RuntimeReport runtime;
  runtime.selected_backend = SelectedBackend::LlamaCpp;
  return build_llama_cpp_stream_state(7, request_for("hi"), runtime,
                                      LlamaCppStreamHandle("http://x/completion", open_body(server), false));
}

// Collects events until the empty one. A failure is recorded and also ends the loop, so the caller
// gets the events so far and the helper cannot spin on a failing stream. ASSERT_TRUE cannot be
// used here, because it returns without a value and this function has one.
std::vector<GenerateStreamEvent> drain_llama(LlamaCppGenerateStreamState& s) {
  std::vector<GenerateStreamEvent> out;
  while (true) {
    auto e = next_llama_cpp_stream_event(s, SelectedBackend::LlamaCpp);
    EXPECT_TRUE(e.ok()) << e.error().message();
    if (!e.ok() || !*e) return out;
    // The first star opens the result and the second the optional inside it; the event is moved
    // out, as the local is dropped right after.
    out.push_back(std::move(**e));
  }
}

TEST(DelegatedStreamState, LlamaCppEventsAndReport) {
  // Six chunks, so six step events. There is no [DONE] line: the end of the body is enough once a
  // stop chunk has been seen.
  FakeServer server({sse_response(
      "data: {\"prompt_progress\":{\"total\":5,\"cache\":3,\"processed\":5}}\n\n"
      "data: {\"content\":\" Hel\",\"tokens\":[10,11,12]}\n\n"
      "data: {\"prompt_progress\":{\"total\":5,\"cache\":1,\"processed\":5},\"content\":\"lo\",\"tokens\":[13]}\n\n"
      "data: {\"tokens_predicted\":10}\n\n"
      "data: {\"stop\":true,\"stop_type\":\"limit\",\"tokens_evaluated\":5}\n\n"
      "data: {\"content\":\"!\"}\n\n")});
  auto s = llama_state(server);
  auto events = drain_llama(s);
  ASSERT_EQ(events.size(), 8u);  // request, 6 steps, response
  ASSERT_TRUE(std::holds_alternative<GenerateStreamRequestEvent>(events[0]));
  EXPECT_EQ(std::get<GenerateStreamRequestEvent>(events[0]).request.route.execution_plan,
            "llama_cpp.server_completion_stream");

  // Progress alone moves the request to Running and records a prefix hit, since 3 prompt tokens
  // came from the cache. It is not output, so it does not count as the first token.
  const auto& progress = std::get<GenerateStreamStepEvent>(events[1]);
  EXPECT_EQ(progress.step.prefix_hits, 1u);
  EXPECT_EQ(progress.step.ttft_events, 0u);
  EXPECT_EQ(progress.request.route.prefix_cache_path, "delegated_prompt_cache");
  EXPECT_EQ(progress.request.route.crossover_decisions.at("delegated_cached_tokens"), 3u);
  EXPECT_EQ(progress.request.state, SessionRequestState::Running);

  // Three ids in one chunk are three scheduled tokens, and each gets a log-probability entry
  // although the server sent none. This chunk has the first output, so the first-token event is
  // counted here. The leading space of " Hel" is gone, as the handle strips it.
  const auto& first = std::get<GenerateStreamStepEvent>(events[2]);
  EXPECT_EQ(first.delta_tokens, (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(first.delta_token_logprobs.size(), 3u);
  EXPECT_EQ(first.delta_text, "Hel");
  EXPECT_EQ(first.step.scheduled_tokens, 3u);
  EXPECT_EQ(first.step.ttft_events, 1u);
  EXPECT_EQ(first.step.prefix_hits, 0u);

  // A smaller cache figure keeps the larger one and records no second hit.
  const auto& second = std::get<GenerateStreamStepEvent>(events[3]);
  EXPECT_EQ(second.request.route.crossover_decisions.at("delegated_cached_tokens"), 3u);
  EXPECT_EQ(second.step.prefix_hits, 0u);

  // A bare tokens_predicted raises output_len to 10 while the id list keeps the 4 ids received, so
  // the two may differ. The figure is taken as reported, even above the request's limit of 8. With
  // no new text or ids, the step schedules no request.
  const auto& count_only = std::get<GenerateStreamStepEvent>(events[4]);
  EXPECT_EQ(count_only.request.output_len, 10u);
  EXPECT_EQ(count_only.request.output_tokens.size(), 4u);
  EXPECT_EQ(count_only.step.scheduled_requests, 0u);

  // The stop type "limit" is an ordinary end: the request is Finished with MaxOutputTokens and
  // carries no error.
  const auto& stop = std::get<GenerateStreamStepEvent>(events[5]);
  EXPECT_EQ(stop.request.state, SessionRequestState::Finished);
  EXPECT_EQ(stop.request.finish_reason, GenerateFinishReason::MaxOutputTokens);
  EXPECT_EQ(stop.request.terminal_stop_reason, core::StopReason::MaxOutputTokens);
  EXPECT_FALSE(stop.request.last_error);

  // A chunk after the terminal one is one more step event.
  EXPECT_EQ(std::get<GenerateStreamStepEvent>(events[6]).delta_text, "!");

  // The text joins the deltas "Hel", "lo" and "!", so what came after the stop chunk is included.
  // The output count is the server's 10, not the 4 ids in the list.
  const auto& response = std::get<GenerateResponse>(events[7]);
  EXPECT_EQ(response.request_id, 7u);
  EXPECT_EQ(response.output_text, "Hello!");
  EXPECT_EQ(response.prompt_text, "hi");
  EXPECT_EQ(response.output_tokens, (std::vector<std::uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(response.prompt_token_count, 5u);
  EXPECT_EQ(response.output_token_count, 10u);
  EXPECT_EQ(response.status, GenerateStatus::Finished);
  EXPECT_EQ(response.step_count, 6u);
  // Steps are numbered from 1; the first output came in the second one, after the step that had
  // progress alone.
  EXPECT_EQ(response.ttft_step, 2u);
  EXPECT_EQ(response.performance.metrics_version, 2u);
  EXPECT_FALSE(response.performance.time_to_first_token_us);
  // Once the response has been handed out, a further pull succeeds with no event, so a caller may
  // read past the end.
  auto after = next_llama_cpp_stream_event(s, SelectedBackend::LlamaCpp);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(*after);
}

TEST(DelegatedStreamState, LlamaCppFailuresAndEarlyEnd) {
  // An unknown stop_type fails the request but not the stream: the step and the response still
  // arrive. The value on the wire decodes to weird"x, and last_error shows it quoted with the
  // inner quote escaped again.
  FakeServer failed({sse_response("data: {\"stop\":true,\"stop_type\":\"weird\\\"x\"}\n\n")});
  auto s = llama_state(failed);
  auto events = drain_llama(s);
  ASSERT_EQ(events.size(), 3u);
  const auto& stop = std::get<GenerateStreamStepEvent>(events[1]);
  EXPECT_EQ(stop.request.state, SessionRequestState::Failed);
  EXPECT_EQ(stop.request.finish_reason, GenerateFinishReason::Error);
  EXPECT_EQ(stop.request.last_error, "delegated generation failed: llama.cpp terminal chunk stop_type \"weird\\\"x\"");
  EXPECT_EQ(std::get<GenerateResponse>(events[2]).status, GenerateStatus::Failed);

  // This body ends without a stop chunk. The events are pulled by hand, because drain_llama would
  // record the expected failure as a test failure.
  FakeServer early({sse_response("data: {\"content\":\"a\"}\n\n")});
  auto e = llama_state(early);
  ASSERT_TRUE(next_llama_cpp_stream_event(e, SelectedBackend::LlamaCpp).ok());  // request event
  ASSERT_TRUE(next_llama_cpp_stream_event(e, SelectedBackend::LlamaCpp).ok());  // the chunk
  // Pulled twice on purpose: the early end must be reported again, so that a repeated pull cannot
  // be taken for a normal end.
  for (int i = 0; i < 2; ++i) {
    auto ended = next_llama_cpp_stream_event(e, SelectedBackend::LlamaCpp);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, SK::LlamaCppStreamEndedBeforeStop);
  }
}

TEST(DelegatedStreamState, SessionStreamsOnBothBackends) {
  // The first chunk loses its leading space, so " a" and "b" give "ab". The stop chunk has text of
  // its own, which must not be lost.
  FakeServer llama(
      {sse_response("data: {\"content\":\" a\",\"tokens\":[5]}\n\n"
                    "data: {\"content\":\"b\",\"stop\":true,\"stop_type\":\"eos\"}\n\ndata: [DONE]\n\n")});
  FakeServer mlx(
      {sse_response("data: {\"choices\":[{\"text\":\"\"}]}\n"
                    "data: {\"choices\":[{\"text\":\"x\"}]}\n"
                    "data: {\"choices\":[{\"text\":\"y\",\"finish_reason\":\"length\"}]}\n")});
  struct Case {
    SupportTier tier;
    std::string url;
    std::string text;
    GenerateFinishReason reason;
  };
  // The same loop runs for both backends. The mlx-lm body has no [DONE], and its reason "length"
  // becomes MaxOutputTokens, while "eos" from llama.cpp becomes Stop.
  const Case cases[] = {{SupportTier::LlamaCpp, llama.url(), "ab", GenerateFinishReason::Stop},
                        {SupportTier::MlxLmDelegated, mlx.url(), "xy", GenerateFinishReason::MaxOutputTokens}};
  for (const Case& c : cases) {
    PreviewSessionConfigRequest req;
    req.backend.support_tier = c.tier;
    if (c.tier == SupportTier::LlamaCpp) {
      req.backend.llama_server_url = c.url;
    } else {
      req.backend.mlx_lm_server_url = c.url;
    }
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    auto session = EngineSession::create(std::move(cfg).value());
    ASSERT_TRUE(session.ok()) << session.error().message();
    auto state = session->stream_generate_state_with_request_id(3, request_for("p"));
    ASSERT_TRUE(state.ok()) << state.error().message();
    // An id given by the caller moves the session's own counter past it: after 3 the next
    // automatic id is 4, so the two cannot collide.
    EXPECT_EQ(session->next_request_id(), 4u);
    std::string streamed;
    std::optional<GenerateResponse> response;
    std::size_t steps = 0;
    while (true) {
      auto e = session->next_stream_event(*state);
      ASSERT_TRUE(e.ok()) << e.error().message();
      if (!*e) break;
      if (auto* step = std::get_if<GenerateStreamStepEvent>(&**e)) {
        ++steps;
        // A step may carry no text at all, so the delta is optional.
        streamed += step->delta_text.value_or("");
      }
      if (auto* r = std::get_if<GenerateResponse>(&**e)) response = *r;
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(streamed, c.text);
    EXPECT_EQ(response->output_text, c.text);
    EXPECT_EQ(response->finish_reason, c.reason);
    // The response must count exactly the step events delivered; the request and response events
    // are not steps.
    EXPECT_EQ(response->step_count, steps);
  }
}

TEST(DelegatedStreamState, MlxLmStepsAndEnds) {
  FakeServer server(
      {sse_response("data: {\"choices\":[{\"text\":\"\"}]}\n"
                    "data: {\"choices\":[{\"text\":\"\",\"finish_reason\":\"\"}]}\n")});
  RuntimeReport runtime;
  runtime.selected_backend = SelectedBackend::MlxLmDelegated;
  auto s = build_mlx_lm_stream_state(9, request_for("p"), runtime,
                                     MlxLmStreamHandle("http://x/v1/completions", open_body(server)));
  ASSERT_TRUE(next_mlx_lm_stream_event(s).ok());
  auto empty = next_mlx_lm_stream_event(s);
  ASSERT_TRUE(empty.ok() && *empty);
  const auto& step = std::get<GenerateStreamStepEvent>(**empty);
  // This chunk still gives a step event, but one that schedules nothing, has no delta and leaves
  // the request Waiting instead of Running.
  EXPECT_EQ(step.step.scheduled_requests, 0u);
  EXPECT_FALSE(step.delta_text);
  EXPECT_EQ(step.request.state, SessionRequestState::Waiting);
  auto terminal = next_mlx_lm_stream_event(s);
  ASSERT_TRUE(terminal.ok() && *terminal);
  // A finish_reason in the chunk is what ends the request, even here where no reason comes out of
  // it.
  EXPECT_EQ(std::get<GenerateStreamStepEvent>(**terminal).request.state, SessionRequestState::Finished);
  EXPECT_FALSE(std::get<GenerateStreamStepEvent>(**terminal).request.finish_reason);
  auto response = next_mlx_lm_stream_event(s);  // the body ends without [DONE]
  ASSERT_TRUE(response.ok() && *response);
  EXPECT_EQ(std::get<GenerateResponse>(**response).status, GenerateStatus::Finished);
  EXPECT_FALSE(std::get<GenerateResponse>(**response).ttft_step);

  // The same kind of ending, but with no finish_reason seen before it: now the end of the body is
  // an error, not a response.
  FakeServer early({sse_response("data: {\"choices\":[{\"text\":\"a\"}]}\n")});
  auto e = build_mlx_lm_stream_state(10, request_for("p"), runtime,
                                     MlxLmStreamHandle("http://x/v1/completions", open_body(early)));
  // These two pulls take the request event and the chunk, so the third one meets the end of the
  // body.
  ASSERT_TRUE(next_mlx_lm_stream_event(e).ok());
  ASSERT_TRUE(next_mlx_lm_stream_event(e).ok());
  auto ended = next_mlx_lm_stream_event(e);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind, SK::MlxLmStreamEndedBeforeStop);
}

}  // namespace
}  // namespace zo::sdk
