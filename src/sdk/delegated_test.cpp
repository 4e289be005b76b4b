/*
 * Covers the blocking side of delegated generation and the parts it shares with streaming: the
 * mapping of finish reasons, the JSON sent to and read from llama.cpp and mlx-lm servers, and the
 * HTTP client with its single retry, timeouts and kept connections. A generation test passes a
 * config and a request through the checks, a post to a local server and the parser, and compares
 * the response or the full error message. The servers give their scripted answers in order and
 * record what they received, so the order of the calls in a test has to match its script. The
 * retry tests share one counter and one process-wide hook, which HookGuard installs and removes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "sdk/delegated_generate.h"
#include "sdk/delegated_http.h"
#include "sdk/delegated_stream.h"
#include "sdk/delegated_test_server.h"
#include "sdk/finish_reason.h"

namespace zo::sdk {
namespace {

using testing::FakeServer;
using testing::http_response;
using testing::sse_response;
using FR = GenerateFinishReason;

GenerateRequest text_request(std::string text) {
  GenerateRequest r;
  r.model_id = "m";
  r.input_text = std::move(text);
  r.max_output_tokens = 8;
  // 0.7 has no exact binary form; the request bodies below must still show it as 0.7 and not as
  // the longer decimal value of the float.
  r.sampling.temperature = 0.7f;
  return r;
}

RuntimeReport runtime_for(SelectedBackend b) {
  RuntimeReport r;
  // The other fields keep their defaults. Generation compares this one with the config and refuses
  // to run when they differ.
  r.selected_backend = b;
  return r;
}

// Fills the session config by hand instead of going through from_preview_request, because the
// functions under test take one that has already been checked.
EngineSessionConfig llama_server_config(const std::string& url) {
  EngineSessionConfig c;
  c.selected_backend = SelectedBackend::LlamaCpp;
  c.llama_backend = LlamaCppServerConfig{url, {}};
  return c;
}

EngineSessionConfig mlx_lm_config(const std::string& url) {
  EngineSessionConfig c;
  c.selected_backend = SelectedBackend::MlxLmDelegated;
  c.mlx_lm_backend = MlxLmConfig{url, {}};
  return c;
}

TEST(FinishReason, StopTypeTable) {
  struct Case {
    bool stop;
    std::optional<std::string_view> type;
    std::optional<FR> want;
  };
  // With stop false even "eos" gives no reason. With stop true a missing type counts as a plain
  // Stop, while an unknown one is an Error. "limit" and "length" are two names for reaching the
  // token limit.
  const Case cases[] = {
      {false, "eos", std::nullopt},
      {true, std::nullopt, FR::Stop},
      {true, "eos", FR::Stop},
      {true, "word", FR::Stop},
      {true, "stop", FR::Stop},
      {true, "limit", FR::MaxOutputTokens},
      {true, "length", FR::MaxOutputTokens},
      {true, "content_filter", FR::ContentFilter},
      {true, "weird", FR::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(finish_reason_from_stop_type(c.stop, c.type), c.want) << c.type.value_or("-");
}

TEST(FinishReason, OpenAiTableAndStatus) {
  // The OpenAI form has no stop flag, so a missing reason means that none was given. A call to a
  // tool or function is an ordinary stop, and an unknown name is an Error.
  const std::pair<std::optional<std::string_view>, std::optional<FR>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"stop", FR::Stop},
      {"tool_calls", FR::Stop},
      {"function_call", FR::Stop},
      {"length", FR::MaxOutputTokens},
      {"content_filter", FR::ContentFilter},
      {"other", FR::Error},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(finish_reason_from_openai_reason(in, "llama.cpp server"), want);
  // No reason at all counts as success, and so does running into the token limit. A content filter
  // is a failure although it has a reason of its own.
  EXPECT_EQ(status_from_finish_reason(std::nullopt), GenerateStatus::Finished);
  EXPECT_EQ(status_from_finish_reason(FR::MaxOutputTokens), GenerateStatus::Finished);
  EXPECT_EQ(status_from_finish_reason(FR::ContentFilter), GenerateStatus::Failed);
  EXPECT_EQ(status_from_finish_reason(FR::Error), GenerateStatus::Failed);
  EXPECT_EQ(status_from_finish_reason(FR::Cancelled), GenerateStatus::Cancelled);
}

TEST(DelegatedRecords, RequestBodies) {
  GenerateRequest r = text_request("hi");
  // The whole text is compared, so the order of the keys is checked as well. Options that are not
  // set are left out: min_p, repeat_last_n and stop are missing here and appear once they are set
  // below.
  EXPECT_EQ(base::json::write(llama_cpp_completion_request(std::string("hi"), r, false)),
            R"({"prompt":"hi","temperature":0.7,"top_p":1.0,"top_k":0,"repeat_penalty":1.0,"seed":0,)"
            R"("n_predict":8,"stream":false,"return_tokens":true,"return_progress":false})");
  r.sampling.min_p = 0.05f;
  r.sampling.repetition_context_size = 64;
  // JSON has no way to write NaN, so the value goes out as null; the bodies below must stay valid
  // JSON.
  r.sampling.top_p = NAN;
  r.stop_sequences = {"</s>"};
  // Token ids take the place of the prompt string as an array. return_progress follows the stream
  // flag, as progress is of use only while an answer is being streamed.
  EXPECT_EQ(base::json::write(llama_cpp_completion_request(std::vector<std::uint32_t>{1, 2, 3}, r, true)),
            R"({"prompt":[1,2,3],"temperature":0.7,"top_p":null,"top_k":0,"min_p":0.05,"repeat_penalty":1.0,)"
            R"("repeat_last_n":64,"seed":0,"n_predict":8,"stream":true,"return_tokens":true,"return_progress":true,)"
            R"("stop":["</s>"]})");
  // The same request under the names mlx-lm uses: max_tokens for n_predict, repetition_penalty for
  // repeat_penalty, repetition_context_size for repeat_last_n. Streaming adds stream_options,
  // which asks for the usage counts; the blocking form below goes without it.
  EXPECT_EQ(base::json::write(mlx_lm_completion_request(r, true)),
            R"({"prompt":"hi","max_tokens":8,"temperature":0.7,"top_p":null,"top_k":0,"min_p":0.05,)"
            R"("repetition_penalty":1.0,"repetition_context_size":64,"seed":0,"stream":true,"stop":["</s>"],)"
            R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(base::json::write(mlx_lm_completion_request(text_request("x"), false)),
            R"({"prompt":"x","max_tokens":8,"temperature":0.7,"top_p":1.0,"top_k":0,"repetition_penalty":1.0,)"
            R"("seed":0,"stream":false})");

  DelegatedChatGenerateRequest chat;
  chat.model_id = "m";
  chat.messages = {{"user", "hello"}};
  chat.max_tokens = 4;
  chat.metadata = "meta";
  chat.chat_template_kwargs = *base::json::parse(R"({"enable_thinking":false})");
  // The two chat bodies differ in more than names: the llama.cpp one carries the model and leaves
  // out chat_template_kwargs, while the mlx-lm one does the reverse. Both pass metadata on.
  EXPECT_EQ(base::json::write(llama_cpp_chat_request(chat, false)),
            R"({"model":"m","messages":[{"role":"user","content":"hello"}],"max_tokens":4,"temperature":0.0,)"
            R"("top_p":1.0,"top_k":0,"repeat_penalty":1.0,"seed":0,"stream":false,"metadata":"meta"})");
  EXPECT_EQ(base::json::write(mlx_lm_chat_request(chat, false)),
            R"({"messages":[{"role":"user","content":"hello"}],"max_tokens":4,"temperature":0.0,"top_p":1.0,)"
            R"("top_k":0,"repetition_penalty":1.0,"seed":0,"stream":false,"metadata":"meta",)"
            R"("chat_template_kwargs":{"enable_thinking":false}})");
}

TEST(DelegatedRecords, AnswersRejectDuplicatesAndBadUsage) {
  // A repeated key is refused instead of letting the last one win.
  EXPECT_EQ(parse_llama_cpp_completion(R"({"content":"a","content":"b"})").error(), "duplicate field `content`");
  EXPECT_EQ(parse_mlx_lm_completion(R"({"choices":[],"usage":{"prompt_tokens":1}})").error(),
            "missing field `completion_tokens`");
  // The llama.cpp chat parser is milder about usage than the mlx-lm parser above: an empty object
  // is accepted with its counts at 0, while null means no usage at all.
  auto llama_usage = parse_llama_cpp_chat(R"({"choices":[{"message":{}}],"usage":{}})");
  ASSERT_TRUE(llama_usage.ok()) << llama_usage.error();
  EXPECT_EQ(llama_usage->usage->prompt_tokens, 0u);
  EXPECT_FALSE(parse_llama_cpp_chat(R"({"choices":[{"message":{}}],"usage":null})")->usage);
  // A choice without a message is an error for llama.cpp chat, but mlx-lm chat accepts it.
  EXPECT_EQ(parse_llama_cpp_chat(R"({"choices":[{"finish_reason":"stop"}]})").error(), "missing field `message`");
  EXPECT_EQ(parse_mlx_lm_chat(R"({"choices":[{"finish_reason":"stop"}]})")->choices.at(0).text, "");
  // Counts and ids are unsigned 32-bit numbers. -2 lies below that range and 4294967296 is 2^32,
  // one more than the largest value; both are refused instead of wrapping around.
  EXPECT_FALSE(parse_llama_cpp_completion(R"({"tokens":[1,-2]})").ok());
  EXPECT_FALSE(parse_llama_cpp_completion(R"({"tokens_cached":4294967296})").ok());
}

// Null stands for "absent" only where an answer may carry it ("usage", "finish_reason"); a null
// in place of the choices list or of a choice's text is a broken answer, while leaving those keys
// out means no choices and empty text.
TEST(DelegatedRecords, NullOnlyWhereAnswersMayCarryIt) {
  using Parser = base::Result<OpenAiCompletionResponse> (*)(std::string_view);
  // One table drives three parsers, as they share a signature. A row with an error must be refused
  // with exactly that text; a row with neither error nor text must be accepted without any choice.
  const struct {
    const char* name;
    Parser parse;
    const char* body;
    const char* error;  // nullptr: accepted
    const char* text;   // the first choice's text when accepted with a choice
  } cases[] = {
      {"mlx completion", parse_mlx_lm_completion, R"({"choices":null})",
       "invalid type: null, expected an array for `choices`", nullptr},
      {"mlx completion", parse_mlx_lm_completion, R"({})", nullptr, nullptr},
      {"mlx completion", parse_mlx_lm_completion, R"({"choices":[{"text":null}]})",
       "invalid type: null, expected a string for `text`", nullptr},
      {"mlx completion", parse_mlx_lm_completion, R"({"choices":[{}]})", nullptr, ""},
      {"mlx completion", parse_mlx_lm_completion, R"({"choices":[{"text":"a","finish_reason":null}],"usage":null})",
       nullptr, "a"},
      {"mlx chat", parse_mlx_lm_chat, R"({"choices":null})", "invalid type: null, expected an array for `choices`",
       nullptr},
      {"mlx chat", parse_mlx_lm_chat, R"({"choices":[{"message":{"content":null}}]})",
       "invalid type: null, expected a string for `content`", nullptr},
      {"mlx chat", parse_mlx_lm_chat, R"({"choices":[{"message":{}}]})", nullptr, ""},
      {"mlx chat", parse_mlx_lm_chat, R"({"choices":[{"message":{"content":"b"},"finish_reason":null}],"usage":null})",
       nullptr, "b"},
      {"llama chat", parse_llama_cpp_chat, R"({"choices":null})", "invalid type: null, expected an array for `choices`",
       nullptr},
      {"llama chat", parse_llama_cpp_chat, R"({"choices":[{"message":{"content":null}}]})",
       "invalid type: null, expected a string for `content`", nullptr},
      {"llama chat", parse_llama_cpp_chat, R"({"choices":[{"message":{"content":"c"}}],"usage":null})", nullptr, "c"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.body);
    // A refused row ends here, since there is no value to look at.
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name << " " << c.body;
      EXPECT_EQ(r.error(), c.error) << c.name << " " << c.body;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << " " << c.body << ": " << r.error();
    // The absent finish_reason and usage are what show that a null was read as "not given"; the
    // text alone would not tell.
    if (c.text) {
      ASSERT_EQ(r->choices.size(), 1u) << c.name << " " << c.body;
      EXPECT_EQ(r->choices[0].text, c.text) << c.name << " " << c.body;
      EXPECT_FALSE(r->choices[0].finish_reason) << c.name << " " << c.body;
      EXPECT_FALSE(r->usage) << c.name << " " << c.body;
    } else {
      EXPECT_TRUE(r->choices.empty()) << c.name << " " << c.body;
    }
  }
}

// The "/completion" answer: its text may be left out (empty text) but is never null, while a
// null "stop_type" stands for none.
TEST(DelegatedRecords, CompletionAnswerTextIsAStringWhenPresent) {
  // The completion parser has a table of its own because its answer holds content and stop_type
  // directly instead of a list of choices.
  const struct {
    const char* body;
    const char* error;  // nullptr: accepted
    const char* content;
  } cases[] = {
      {R"({"content":null})", "invalid type: null, expected a string for `content`", nullptr},
      {R"({"content":7})", "invalid type: a number, expected a string for `content`", nullptr},
      {R"({})", nullptr, ""},
      {R"({"content":"x","stop_type":null})", nullptr, "x"},
  };
  for (const auto& c : cases) {
    auto r = parse_llama_cpp_completion(c.body);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
    EXPECT_EQ(r->content, c.content) << c.body;
    // Holds for the row that leaves stop_type out and for the one that sets it to null, so both
    // read the same.
    EXPECT_FALSE(r->stop_type) << c.body;
  }
}

// ---- the HTTP client -------------------------------------------------------------------

std::atomic<int> g_retries{0};
// The hook is a plain function pointer and cannot capture anything, so the server it has to start
// is handed over through this global. It must be set before a post that may be retried.
FakeServer* g_late_server = nullptr;
void count_retry() { ++g_retries; }
// Runs between the two attempts: the first is refused, then the server starts to listen, and the
// second gets through. This fixes the order without any sleeping or guessing at times.
void count_and_listen() {
  ++g_retries;
  g_late_server->listen();
}

// Installs a retry hook for one scope and starts the count at zero. The destructor also runs when
// an ASSERT leaves the test early, so the hook cannot leak into a later test. The count is not
// cleared at the end; the next guard does that.
struct HookGuard {
  explicit HookGuard(void (*hook)()) {
    g_retries = 0;
    delegated_http_before_retry_hook = hook;
  }
  ~HookGuard() { delegated_http_before_retry_hook = nullptr; }
};

TEST(DelegatedHttp, RetriesOnceOnlyWhenTheConnectionWasRefused) {
  {
    // The server has a URL but does not listen yet, so a connection to it is refused.
    FakeServer refusing({}, /*listen_now=*/false);
    HookGuard hook(count_retry);
    auto r = post_with_retry(refusing.url() + "/x", "{}", std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DelegatedHttpFailure::Kind::HttpRequest);
    // Only the beginning is compared, as the port changes from run to run and the cause follows
    // it.
    EXPECT_TRUE(r.error().source.starts_with("failed to connect to 127.0.0.1:")) << r.error().source;
    EXPECT_EQ(g_retries.load(), 1);  // two attempts, never a third
  }
  {
    FakeServer late({http_response(200, "{}")}, /*listen_now=*/false);
    // Comes before the post, because the hook reads this pointer during it.
    g_late_server = &late;
    HookGuard hook(count_and_listen);
    auto r = post_with_retry(late.url() + "/x", "{}", std::nullopt, {});
    ASSERT_TRUE(r.ok()) << r.error().source;
    EXPECT_EQ(g_retries.load(), 1);
    // The scripted body proves that the second attempt reached the server and gave a response that
    // can be used.
    EXPECT_EQ(*r->read_to_end(), "{}");
  }
}

TEST(DelegatedHttp, StatusErrorsAndTimeoutsAreNotRetried) {
  HookGuard hook(count_retry);
  // The second answer announces 100 bytes but sends the 5 of "short" and closes, so reading its
  // error body must fail.
  FakeServer server(
      {http_response(500, "  boom \n"), "HTTP/1.1 404 X\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort"});
  auto r = send_json_post_request<LlamaCppBackendError>(server.url() + "/completion", base::json::Value::object(),
                                                        std::nullopt, {});
  ASSERT_FALSE(r.ok());
  // The body "  boom \n" is trimmed before it goes into the message.
  EXPECT_EQ(r.error().message(),
            "llama.cpp backend HTTP request to " + server.url() + "/completion returned status 500: boom");
  auto unreadable = send_json_post_request<MlxLmBackendError>(server.url() + "/v1/completions",
                                                              base::json::Value::object(), std::nullopt, {});
  ASSERT_FALSE(unreadable.ok());
  // The status is still reported when the body cannot be read; a fixed text stands in for the
  // body, and the read failure does not replace the status error.
  EXPECT_EQ(unreadable.error().message(), "mlx-lm backend HTTP response from " + server.url() +
                                              "/v1/completions returned status 404: <failed to read response body>");
  // Two posts and two requests: an answer with an error status is final and not sent again.
  EXPECT_EQ(server.requests().size(), 2u);

  FakeServer silent({});
  // The server takes the request but does not answer, so the client can only run into its read
  // timeout, cut to 100 ms to keep the test short.
  silent.set_silent(true);
  DelegatedHttpTimeouts quick;
  quick.read = std::chrono::milliseconds(100);
  auto timed_out = post_with_retry(silent.url() + "/x", "{}", "text/event-stream", quick);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().source, "read timed out");
  // The request did arrive, so a retry would have handed the server the same work a second time. A
  // refused connection is different, as nothing was delivered.
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(g_retries.load(), 0);
}

TEST(DelegatedHttp, StatusBodiesAreTrimmedText) {
  // The error body is read as text: surrounding Unicode white space goes, and a body that is not
  // UTF-8 is replaced like one that cannot be read.
  const std::pair<std::string, std::string> cases[] = {
      {"\u00a0\u3000 boom \u2003\n", "boom"},
      {"  two words\r\n", "two words"},
      {"bad\xff bytes", "<failed to read response body>"},
      {"", ""},
  };
  // White space goes from the two ends only: "two words" keeps its inner space. The status stays
  // in the message even when the body is replaced.
  for (const auto& [body, want] : cases) {
    FakeServer server({http_response(503, body, "text/plain")});
    auto r = send_json_post_request<LlamaCppBackendError>(server.url() + "/completion", base::json::Value::object(),
                                                          std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "llama.cpp backend HTTP request to " + server.url() + "/completion returned status 503: " + want)
        << body;
  }
}

TEST(DelegatedHttp, AgentsAreSharedPerTimeoutsAndAccept) {
  DelegatedHttpTimeouts t;
  // An agent is found by the values of its timeouts and its Accept text, not by the object passed
  // in: t and a fresh default give the same agent, while adding an Accept gives another.
  EXPECT_EQ(delegated_http_agent(t, std::nullopt), delegated_http_agent(DelegatedHttpTimeouts{}, std::nullopt));
  EXPECT_NE(delegated_http_agent(t, std::nullopt), delegated_http_agent(t, "text/event-stream"));
  // Blocking calls raise the read limit to at least an hour, because no byte may come until the
  // whole answer is ready: 300 s becomes 3600 s, while 5000 s is already longer and stays. The
  // connect limit keeps its 30 s.
  t.read = std::chrono::seconds(300);
  EXPECT_EQ(blocking_timeouts(t).read, std::chrono::seconds(3600));
  t.read = std::chrono::seconds(5000);
  EXPECT_EQ(blocking_timeouts(t).read, std::chrono::seconds(5000));
  EXPECT_EQ(blocking_timeouts(t).connect, std::chrono::seconds(30));
}

TEST(DelegatedHttp, AgentsReuseTheirConnectionsPerServer) {
  // Unlike FakeServer's scripted answers, which end with the connection, this server keeps
  // connections open and counts the ones it accepts, so reuse can be seen from outside.
  testing::KeepAliveServer server("{}");
  const std::string endpoint = server.url() + "/completion";
  DelegatedHttpTimeouts t;
  t.connect = std::chrono::seconds(7);  // a key of this test's own
  // With read false the response is destroyed at the end of the lambda with its body unread. An
  // ASSERT inside a lambda leaves just the lambda, so the loop below would go on to its own check.
  auto post = [&](std::optional<std::string_view> accept, bool read) {
    auto r = post_with_retry(endpoint, "{}", accept, t);
    ASSERT_TRUE(r.ok()) << r.error().source;
    if (read) EXPECT_EQ(*r->read_to_end(), "{}");
  };
  struct Step {
    const char* what;
    std::optional<std::string_view> accept;
    bool read_body;
    bool server_closes_idle_first;
    int connections;  // accepted by the server after the step
  };
  // The first request opens connection 1 and the second reuses it; the streaming agent has its own
  // pool and opens 2. The dropped request goes over connection 1 again, but its unread body makes
  // that connection unfit for another request, so the next one opens 3. After the server closes
  // what is open, the last request needs 4.
  const Step steps[] = {
      {"first blocking request", std::nullopt, true, false, 1},
      {"second blocking request, same agent", std::nullopt, true, false, 1},
      {"streaming request: another agent", "text/event-stream", true, false, 2},
      {"blocking request dropped before its end", std::nullopt, false, false, 2},
      {"the dropped one's connection is gone", std::nullopt, true, false, 3},
      {"the server closed the idle connection", std::nullopt, true, true, 4},
  };
  for (const Step& step : steps) {
    // Closed before the post, so the agent still holds an idle connection that is already dead.
    // The request must succeed all the same, over a new connection.
    if (step.server_closes_idle_first) server.close_open_connections();
    post(step.accept, step.read_body);
    EXPECT_EQ(server.connections(), step.connections) << step.what;
  }
  // Six steps and six requests: replacing the dead connection did not deliver a request twice.
  EXPECT_EQ(server.requests(), 6);
  // One connection is left for this agent, the one from the last step; the dropped and the closed
  // ones are no longer kept.
  EXPECT_EQ(delegated_http_agent(t, std::nullopt)->idle_connections(), 1u);
}

// ---- blocking generation ---------------------------------------------------------------

TEST(DelegatedGenerate, LlamaCppServerCompletion) {
  // The first answer is for the text prompt and the second for the token prompt. The unknown key
  // "extra" must not make the parser fail.
  FakeServer server({http_response(200, R"({"content":"  hi","tokens":[5,6],"stop":true,"stop_type":"limit",)"
                                        R"("tokens_cached":5,"tokens_evaluated":12,"extra":1})"),
                     http_response(200, R"({"content":"x","stop":false})")});
  auto cfg = llama_server_config(server.url());
  auto rt = runtime_for(SelectedBackend::LlamaCpp);
  auto r = run_delegated_generate_prevalidated(cfg, rt, 3, text_request("hello"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->request_id, 3u);
  // One leading space is removed from a completion, as in streaming: "  hi" becomes " hi".
  EXPECT_EQ(r->output_text, " hi");
  EXPECT_EQ(r->output_tokens, (std::vector<std::uint32_t>{5, 6}));
  // The server sent no log-probabilities, yet the list is as long as the token list, so the two
  // can be walked together.
  EXPECT_EQ(r->output_token_logprobs.size(), 2u);
  // The prompt count is tokens_evaluated, 12. The 5 cached tokens do not change it and show up in
  // the route instead.
  EXPECT_EQ(r->prompt_token_count, 12u);
  EXPECT_EQ(r->prompt_text, "hello");
  EXPECT_EQ(r->finish_reason, FR::MaxOutputTokens);
  EXPECT_EQ(r->status, GenerateStatus::Finished);
  EXPECT_EQ(r->route.execution_plan, "llama_cpp.server_completion");
  EXPECT_EQ(r->route.prefix_cache_path, "delegated_prompt_cache");
  EXPECT_EQ(r->route.crossover_decisions.at("delegated_cached_tokens"), 5u);
  // The recorded head is in lower case, so header names can be searched for without regard to how
  // the client writes them.
  auto req = server.requests().at(0);
  EXPECT_TRUE(req.head.starts_with("post /completion http/1.1")) << req.head;
  EXPECT_NE(req.head.find("content-type: application/json"), std::string::npos);
  // A blocking request sends no Accept header; the streaming requests do.
  EXPECT_EQ(req.head.find("accept:"), std::string::npos);
  EXPECT_NE(req.body.find(R"("stream":false,"return_tokens":true,"return_progress":false)"), std::string::npos);

  // Text and token ids may not be given together, so the text is removed before the ids are set.
  GenerateRequest tokens = text_request("");
  tokens.input_text.reset();
  tokens.input_tokens = {1, 2, 3};
  auto t = run_delegated_generate_prevalidated(cfg, rt, 4, tokens);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->prompt_tokens, tokens.input_tokens);
  // The second answer has no tokens_evaluated, and the count stays empty instead of being taken
  // from the three ids sent.
  EXPECT_FALSE(t->prompt_token_count);
  // With stop false there is no finish reason, and a response without one still counts as
  // Finished.
  EXPECT_FALSE(t->finish_reason);
  EXPECT_EQ(t->status, GenerateStatus::Finished);
  // Without a cached-token figure the route gets neither a cache path nor a decision entry.
  EXPECT_FALSE(t->route.prefix_cache_path);
  EXPECT_TRUE(t->route.crossover_decisions.empty());
  EXPECT_NE(server.requests().at(1).body.find(R"("prompt":[1,2,3])"), std::string::npos);
}

TEST(DelegatedGenerate, ChecksComeBeforeTraffic) {
  // No server is set up for this address. An attempt to connect would give a connection error, so
  // getting the text of a check shows that the check came first.
  const std::string url = "http://127.0.0.1:1";
  auto rt = runtime_for(SelectedBackend::LlamaCpp);
  // Turns a result into one string, so a call that succeeds by mistake shows up as "ok" in the
  // comparison.
  auto msg = [](auto r) { return r.ok() ? std::string("ok") : r.error().message(); };
  GenerateRequest both = text_request("x");
  both.input_tokens = {1};
  GenerateRequest neither = text_request("x");
  neither.input_text.reset();
  EXPECT_EQ(msg(run_delegated_generate_prevalidated(llama_server_config(url), rt, 1, both)),
            "llama.cpp backend LlamaCpp received both input_tokens and input_text, but this preview request shape "
            "cannot preserve mixed prompt ordering");
  EXPECT_EQ(msg(run_delegated_generate_prevalidated(llama_server_config(url), rt, 1, neither)),
            "llama.cpp backend LlamaCpp requires input_tokens or input_text");
  // The backend in the config has to match the one the session resolved; a difference stops the
  // call before the prompt goes anywhere.
  EXPECT_EQ(msg(run_delegated_generate_prevalidated(llama_server_config(url), runtime_for(SelectedBackend::Mlx), 1,
                                                    text_request("x"))),
            "llama.cpp backend config targets LlamaCpp, but session resolved Mlx");
  // The same two requests against mlx-lm, which takes text only: token ids are refused even with
  // text beside them, while llama.cpp takes either form and refuses the mix.
  auto mlx_rt = runtime_for(SelectedBackend::MlxLmDelegated);
  EXPECT_EQ(msg(run_delegated_generate_prevalidated(mlx_lm_config(url), mlx_rt, 1, both)),
            "mlx-lm delegated backend does not accept input_tokens in this preview contract");
  EXPECT_EQ(msg(run_delegated_generate_prevalidated(mlx_lm_config(url), mlx_rt, 1, neither)),
            "mlx-lm delegated backend requires input_text; token-array prompts need ZO MLX mode");
  EXPECT_EQ(msg(run_delegated_generate_prevalidated(mlx_lm_config(url), rt, 1, text_request("x"))),
            "mlx-lm backend expected MlxLmDelegated, got LlamaCpp");
  // The selected backend still names mlx-lm, but its settings are gone, so the choice alone must
  // not be enough to run.
  EngineSessionConfig no_mlx = mlx_lm_config(url);
  no_mlx.mlx_lm_backend.reset();
  EXPECT_EQ(msg(run_delegated_generate_prevalidated(no_mlx, mlx_rt, 1, text_request("x"))),
            "mlx-lm delegated backend requires mlx_lm_backend config");
}

TEST(DelegatedGenerate, BadAnswersGiveBackendErrors) {
  // The answers are used up in order: the first two by the llama calls below, the other three by
  // the mlx calls. Swapping two checks would pair them with the wrong answers.
  FakeServer server({http_response(200, "not json"), http_response(200, R"({"content":1})"),
                     http_response(200, R"({"choices":[]})"), http_response(200, R"({"choices":null})"),
                     http_response(200, R"({"choices":[{"text":"a"}],)"
                                        R"("usage":{"prompt_tokens":1}})")});
  const std::string url = server.url();
  auto msg = [](auto r) { return r.ok() ? std::string("ok") : r.error().message(); };
  auto llama = [&] {
    return msg(run_delegated_generate_prevalidated(llama_server_config(url), runtime_for(SelectedBackend::LlamaCpp), 1,
                                                   text_request("x")));
  };
  auto mlx = [&] {
    return msg(run_delegated_generate_prevalidated(mlx_lm_config(url), runtime_for(SelectedBackend::MlxLmDelegated), 1,
                                                   text_request("x")));
  };
  // In "not json" the n could begin null, so the parser fails at the second character, the o,
  // which gives column 2.
  EXPECT_EQ(llama(), "llama.cpp backend HTTP response from " + url +
                         "/completion was not valid JSON: expected ident at line 1 column 2");
  // Valid JSON with a wrong type is reported in the same form as broken JSON, but without a
  // position.
  EXPECT_EQ(llama(), "llama.cpp backend HTTP response from " + url +
                         "/completion was not valid JSON: invalid type: a number, expected a string for `content`");
  // An empty list is a well-formed answer, so the parser accepts it and generation refuses it with
  // an error of its own. The null list in the next check already fails in the parser.
  EXPECT_EQ(mlx(), "mlx-lm backend HTTP response from " + url + "/v1/completions did not include a completion choice");
  EXPECT_EQ(mlx(), "mlx-lm backend HTTP response from " + url +
                       "/v1/completions was not valid JSON: invalid type: null, expected an array for `choices`");
  EXPECT_EQ(mlx(), "mlx-lm backend HTTP response from " + url +
                       "/v1/completions was not valid JSON: missing field `completion_tokens`");
}

TEST(DelegatedGenerate, MlxLmCompletionAndChats) {
  // In order: the text completion, the llama.cpp chat and the mlx-lm chat.
  FakeServer server({http_response(200, R"({"choices":[{"text":" out","finish_reason":"stop"}]})"),
                     http_response(200, R"({"choices":[{"message":{"content":"c"},"finish_reason":"tool_calls"}],)"
                                        R"("usage":{"prompt_tokens":3,"completion_tokens":1}})"),
                     http_response(200, R"({"choices":[{"finish_reason":"length"}]})")});
  auto r = run_delegated_generate_prevalidated(mlx_lm_config(server.url()),
                                               runtime_for(SelectedBackend::MlxLmDelegated), 9, text_request("p"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // mlx-lm text keeps its leading space; the removal of one space belongs to llama.cpp
  // completions.
  EXPECT_EQ(r->output_text, " out");
  EXPECT_EQ(r->prompt_text, "p");
  // The answer has no usage, so the prompt count stays empty instead of reading 0.
  EXPECT_FALSE(r->prompt_token_count);
  EXPECT_EQ(r->status, GenerateStatus::Finished);
  EXPECT_EQ(r->route.execution_plan, "mlx_lm_delegated.server_completion");
  EXPECT_EQ(server.requests().at(0).body,
            R"({"prompt":"p","max_tokens":8,"temperature":0.7,"top_p":1.0,"top_k":0,"repetition_penalty":1.0,)"
            R"("seed":0,"stream":false})");

  DelegatedChatGenerateRequest chat;
  chat.model_id = "chat-model";
  chat.messages = {{"user", "hi"}};
  LlamaCppConfig llama = LlamaCppServerConfig{server.url(), {}};
  auto c = llama_cpp::run_blocking_chat_generate(5, runtime_for(SelectedBackend::LlamaCpp), llama, chat);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->output_text, "c");
  EXPECT_EQ(c->model_id, "chat-model");
  // tool_calls is an ordinary stop in a blocking chat as well, and usage supplies the prompt count
  // checked next.
  EXPECT_EQ(c->finish_reason, FR::Stop);
  EXPECT_EQ(c->prompt_token_count, 3u);
  EXPECT_EQ(c->route.execution_plan, "llama_cpp.server_chat_completion");
  EXPECT_TRUE(server.requests().at(1).head.starts_with("post /v1/chat/completions "));

  // The last scripted answer has a choice without a message. mlx-lm chat accepts it and still
  // takes its reason, "length", which becomes MaxOutputTokens.
  auto m = mlx_lm::run_blocking_chat_generate(6, runtime_for(SelectedBackend::MlxLmDelegated),
                                              MlxLmConfig{server.url(), {}}, chat);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->output_text, "");
  EXPECT_EQ(m->finish_reason, FR::MaxOutputTokens);
  EXPECT_EQ(m->route.execution_plan, "mlx_lm_delegated.server_chat_completion");

  // The command-line form has no chat support and gives the same message as when it is asked to
  // stream.
  LlamaCppConfig cli = LlamaCppCliConfig{};
  EXPECT_EQ(
      llama_cpp::run_blocking_chat_generate(5, runtime_for(SelectedBackend::LlamaCpp), cli, chat).error().message(),
      "llama.cpp backend LlamaCpp does not support streaming generate in this preview contract");
}

TEST(DelegatedGenerate, StreamsAndChatsSendTheirBodies) {
  FakeServer server({sse_response("data: [DONE]\n\n"), sse_response("data: [DONE]\n\n"),
                     http_response(200, R"({"choices":[{"message":{"content":"c"}}]})")});
  GenerateRequest r = text_request("hi");
  r.stop_sequences = {"a", "b"};
  r.sampling.min_p = 0.1f;
  // The largest unsigned 64-bit number, 2^64 - 1. Passing it through a double would round it up to
  // 18446744073709551616, so the body shows whether it was written as an integer.
  r.sampling.seed = 18446744073709551615u;
  // Starting a stream already sends the request, so its head and body can be checked without
  // reading a single chunk.
  auto llama =
      start_llama_cpp_stream_prevalidated(llama_server_config(server.url()), runtime_for(SelectedBackend::LlamaCpp), r);
  ASSERT_TRUE(llama.ok()) << llama.error().message();
  auto mlx = mlx_lm::start_streaming_generate(SelectedBackend::MlxLmDelegated, MlxLmConfig{server.url(), {}}, r);
  ASSERT_TRUE(mlx.ok()) << mlx.error().message();
  DelegatedChatGenerateRequest chat;
  chat.model_id = "cm";
  chat.max_tokens = 3;
  LlamaCppConfig llama_cfg = LlamaCppServerConfig{server.url(), {}};
  ASSERT_TRUE(llama_cpp::run_blocking_chat_generate(1, runtime_for(SelectedBackend::LlamaCpp), llama_cfg, chat).ok());

  // Taken once, after the three calls, and indexed in the order in which they were sent.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].head.starts_with("post /completion http/1.1")) << requests[0].head;
  // The line break in front ties the match to the start of a header line, so a longer header name
  // that ends in "accept" cannot satisfy it.
  EXPECT_NE(requests[0].head.find("\r\naccept: text/event-stream"), std::string::npos) << requests[0].head;
  EXPECT_EQ(requests[0].body,
            R"({"prompt":"hi","temperature":0.7,"top_p":1.0,"top_k":0,"min_p":0.1,"repeat_penalty":1.0,)"
            R"("seed":18446744073709551615,"n_predict":8,"stream":true,"return_tokens":true,"return_progress":true,)"
            R"("stop":["a","b"]})");
  EXPECT_TRUE(requests[1].head.starts_with("post /v1/completions http/1.1")) << requests[1].head;
  EXPECT_NE(requests[1].head.find("\r\naccept: text/event-stream"), std::string::npos) << requests[1].head;
  EXPECT_EQ(requests[1].body, R"({"prompt":"hi","max_tokens":8,"temperature":0.7,"top_p":1.0,"top_k":0,"min_p":0.1,)"
                              R"("repetition_penalty":1.0,"seed":18446744073709551615,"stream":true,"stop":["a","b"],)"
                              R"("stream_options":{"include_usage":true}})");
  // The chat call is blocking and so sends no Accept header. Its empty message list is written as
  // [] and not left out.
  EXPECT_TRUE(requests[2].head.starts_with("post /v1/chat/completions http/1.1")) << requests[2].head;
  EXPECT_EQ(requests[2].head.find("accept:"), std::string::npos) << requests[2].head;
  EXPECT_EQ(requests[2].body, R"({"model":"cm","messages":[],"max_tokens":3,"temperature":0.0,"top_p":1.0,"top_k":0,)"
                              R"("repeat_penalty":1.0,"seed":0,"stream":false})");

  // The command-line form streams nothing: refused before any traffic.
  EngineSessionConfig cli;
  cli.selected_backend = SelectedBackend::LlamaCpp;
  cli.llama_backend = LlamaCppCliConfig{};
  auto refused = start_llama_cpp_stream_prevalidated(cli, runtime_for(SelectedBackend::LlamaCpp), r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "llama.cpp backend LlamaCpp does not support streaming generate in this preview contract");
  // Text and token ids together: the streaming start applies the same prompt check as the blocking
  // call, before it connects to the address given.
  GenerateRequest tokens = text_request("hi");
  tokens.input_tokens = {1};
  auto mlx_tokens =
      mlx_lm::start_streaming_generate(SelectedBackend::MlxLmDelegated, MlxLmConfig{"http://127.0.0.1:1", {}}, tokens);
  ASSERT_FALSE(mlx_tokens.ok());
  EXPECT_EQ(mlx_tokens.error().message(),
            "mlx-lm delegated backend does not accept input_tokens in this preview contract");
  // Still the three requests from above, so the two refused starts sent nothing to this server.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace zo::sdk
