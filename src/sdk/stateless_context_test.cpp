/*
 * Checks the stateless context from two sides: requests it must refuse, without sending anything,
 * and delegated requests it must carry through to a fake HTTP server. One helper builds a text
 * request, the other a llama.cpp context with or without the runtime report that delegated calls
 * require.
 */
#include "sdk/stateless_context.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sdk/delegated_test_server.h"

namespace zo::sdk {
namespace {

using testing::FakeServer;
using testing::http_response;
using testing::sse_response;
using K = EngineSessionError::Kind;

GenerateRequest stateless_text_request(std::string text) {
  GenerateRequest r;
  r.model_id = "m";
  r.input_text = std::move(text);
  r.max_output_tokens = 4;
  return r;
}

// Leaving the runtime out gives a context that lacks nothing but the report, so the refusal has a
// single cause.
StatelessGenerateContext llama_context(const std::string& url, bool with_runtime) {
  StatelessGenerateContext ctx;
  ctx.config.selected_backend = SelectedBackend::LlamaCpp;
  ctx.config.llama_backend = LlamaCppServerConfig{url, {}};
  if (with_runtime) {
    RuntimeReport r;
    r.selected_backend = SelectedBackend::LlamaCpp;
    ctx.runtime = r;
  }
  return ctx;
}

TEST(StatelessContext, RefusalsComeBeforeAnyTraffic) {
  StatelessGenerateContext native;
  native.config.selected_backend = SelectedBackend::Mlx;
  GenerateRequest invalid = stateless_text_request("x");
  auto stream = native.stream_state_with_request_id(0, invalid);  // id 0 is invalid, but the backend is checked first
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().kind, K::NativeBackendStatelessStreamNotSupported);
  EXPECT_NE(stream.error().message().find("Mlx"), std::string::npos) << stream.error().message();
  // A native context without a model directory cannot build its session.
  auto gen = native.generate_with_request_id(1, stateless_text_request("x"));
  ASSERT_FALSE(gen.ok());
  EXPECT_EQ(gen.error().kind, K::MlxRuntimeArtifactsRequired) << gen.error().message();

  // A reply is ready, so a request that slipped through would be answered and recorded; the empty
  // request list at the end covers both calls.
  FakeServer server({http_response(200, R"({"content":"never"})")});
  auto no_runtime = llama_context(server.url(), false);
  auto g = no_runtime.generate_with_request_id(1, stateless_text_request("x"));
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind, K::MissingDelegatedRuntime);
  EXPECT_EQ(g.error().message(), "delegated backend LlamaCpp is missing runtime report");
  auto s = no_runtime.stream_state_with_request_id(1, stateless_text_request("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, K::MissingDelegatedRuntime);
  EXPECT_TRUE(server.requests().empty());
}

TEST(StatelessContext, DelegatedGenerateAndStream) {
  // The replies are used in order: the plain one answers the generate call, the event stream
  // answers the streaming call after it.
  FakeServer server({http_response(200, R"({"content":" hi","tokens":[1,2],"stop":true,"stop_type":"eos"})"),
                     sse_response("data: {\"content\":\" a\"}\n\ndata: {\"content\":\"b\",\"stop\":true}\n\n")});
  const auto ctx = llama_context(server.url(), true);
  auto g = ctx.generate_with_request_id(5, stateless_text_request("p"));
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->request_id, 5u);
  // The server sent a space before the word, and the result comes without it. The stream below
  // behaves alike: the pieces " a" and "b" join to "ab".
  EXPECT_EQ(g->output_text, "hi");

  auto state = ctx.stream_state_with_request_id(6, stateless_text_request("p"));
  ASSERT_TRUE(state.ok()) << state.error().message();
  auto* llama = std::get_if<LlamaCppGenerateStreamState>(&*state);
  ASSERT_NE(llama, nullptr);
  std::string text;
  std::optional<GenerateResponse> response;
  // An empty optional marks the end of the stream.
  while (true) {
    auto e = next_llama_cpp_stream_event(*llama, SelectedBackend::LlamaCpp);
    ASSERT_TRUE(e.ok()) << e.error().message();
    if (!*e) break;
    if (auto* step = std::get_if<GenerateStreamStepEvent>(&**e)) text += step->delta_text.value_or("");
    if (auto* r = std::get_if<GenerateResponse>(&**e)) response = *r;
  }
  // The last chunk carries text as well as the stop flag, so its "b" has to arrive in a step and
  // not be lost when the stop is seen.
  EXPECT_EQ(text, "ab");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, 6u);
  EXPECT_EQ(response->finish_reason, GenerateFinishReason::Stop);
}

}  // namespace
}  // namespace zo::sdk
