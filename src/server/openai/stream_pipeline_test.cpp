#include "server/openai/stream_pipeline.h"

#include <deque>

#include <gtest/gtest.h>

#include "server/openai/test_tokenizers.h"

namespace zo::server::openai {
namespace {

class ListSource final : public StreamEventSource {
 public:
  explicit ListSource(std::vector<StreamEvent> events) : events_(events.begin(), events.end()) {}
  std::optional<StreamEvent> next() override {
    if (events_.empty()) return std::nullopt;
    StreamEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::deque<StreamEvent> events_;
};

// Records each event as a compact summary: chat deltas as "role:", "c:", "r:", "tool:",
// finishes as "finish:", usage as "usage:", "[DONE]", errors as "error:" + message.
class RecordingSink final : public SseEventSink {
 public:
  explicit RecordingSink(size_t accept = SIZE_MAX) : accept_(accept) {}
  bool send(std::string_view name, std::string data) override {
    if (sent_ == accept_) return false;
    ++sent_;
    raw.push_back(data);
    if (name == "error") {
      auto v = base::json::parse(data);
      log.push_back("error:" + v->find("error")->find("message")->as_string());
      return true;
    }
    if (data == "[DONE]") {
      log.push_back("[DONE]");
      return true;
    }
    auto v = *base::json::parse(data);
    const auto& choices = v.find("choices")->items();
    if (choices.empty()) {
      const auto* usage = v.find("usage");
      std::string s = "usage:" + usage->find("total_tokens")->number_text();
      if (const auto* d = usage->find("prompt_tokens_details")) s += "/" + d->find("cached_tokens")->number_text();
      log.push_back(s);
      return true;
    }
    const auto& choice = choices[0];
    if (const auto* text = choice.find("text")) {
      if (!choice.find("finish_reason")->is_null()) {
        log.push_back("finish:" + choice.find("finish_reason")->as_string());
      } else {
        log.push_back("c:" + text->as_string());
      }
      return true;
    }
    const auto* delta = choice.find("delta");
    if (const auto* role = delta->find("role")) log.push_back("role:" + role->as_string());
    if (const auto* c = delta->find("content")) log.push_back("c:" + c->as_string());
    if (const auto* r = delta->find("reasoning_content")) log.push_back("r:" + r->as_string());
    if (const auto* t = delta->find("tool_calls")) {
      for (const auto& call : t->items()) {
        log.push_back("tool:" + call.find("index")->number_text() + ":" + call.find("id")->as_string() + ":" +
                      call.find("function")->find("name")->as_string());
      }
    }
    const auto* finish = choice.find("finish_reason");
    if (!finish->is_null()) log.push_back("finish:" + finish->as_string());
    else if (delta->size() == 0) log.push_back("finish:null");
    return true;
  }

  std::vector<std::string> log;
  std::vector<std::string> raw;

 private:
  size_t accept_;
  size_t sent_ = 0;
};

StreamStepEvent text_step(std::string text) {
  StreamStepEvent s;
  s.request_id = 9;
  s.model_id = "m";
  s.counts = {3, 1, std::nullopt};
  s.delta_text = std::move(text);
  return s;
}

StreamStepEvent token_step(std::vector<uint32_t> ids) {
  StreamStepEvent s;
  s.request_id = 9;
  s.model_id = "m";
  s.counts = {3, 1, 2};
  s.delta_tokens = std::move(ids);
  return s;
}

StreamResponseEvent response_event(GenerateFinishReason finish = GenerateFinishReason::kStop) {
  StreamResponseEvent r;
  r.request_id = 9;
  r.response.model_id = "m";
  r.response.prompt_tokens = {1, 2, 3};
  r.response.output_tokens = {4, 5};
  r.response.finish_reason = finish;
  return r;
}

std::vector<std::string> run(std::vector<StreamEvent> events, OpenAiStreamPipeline pipeline = {},
                             StreamOptions options = {}, size_t accept = SIZE_MAX) {
  ListSource source(std::move(events));
  RecordingSink sink(accept);
  stream_openai_request(std::move(options), std::move(pipeline), source, sink);
  return sink.log;
}

using Log = std::vector<std::string>;

TEST(StreamOpenAiRequest, QwenThinkTagSplitWithAndWithoutTheOpeningTag) {
  StreamOptions options;
  options.reasoning_mode = StreamReasoningMode::kThinkTagSplit;
  const Log want = {"role:assistant", "r:\nplan", "c:\n\nanswer", "finish:stop", "[DONE]"};
  EXPECT_EQ(run({text_step("<think>\nplan</think>\n\nanswer"), response_event()}, {}, options), want);
  EXPECT_EQ(run({text_step("\nplan</think>\n\nanswer"), response_event()}, {}, options), want);
  // A partial opening tag waits; a closing tag split over two steps is never sent as reasoning.
  EXPECT_EQ(run({text_step("<th"), text_step("ink>a</thi"), text_step("nk>b"), response_event()}, {}, options),
            (Log{"role:assistant", "r:a", "c:b", "finish:stop", "[DONE]"}));
  // White space before the opening tag, Unicode spaces included, is answer text.
  EXPECT_EQ(run({text_step("\xE3\x80\x80\n<think>a</think>b"), response_event()}, {}, options),
            (Log{"role:assistant", "r:a", "c:\xE3\x80\x80\nb", "finish:stop", "[DONE]"}));
}

TEST(StreamOpenAiRequest, DeepSeekModes) {
  StreamOptions options;
  options.reasoning_mode = StreamReasoningMode::kDeepSeekNonThinking;
  EXPECT_EQ(run({text_step("answer</think> more"), text_step("later"), response_event()}, {}, options),
            (Log{"role:assistant", "c:answer", "finish:stop", "[DONE]"}));
  options.reasoning_mode = StreamReasoningMode::kDeepSeekReasoningSplit;
  EXPECT_EQ(run({text_step("why</th"), response_event()}, {}, options),
            (Log{"role:assistant", "r:why", "r:</th", "finish:stop", "[DONE]"}));
}

TEST(StreamOpenAiRequest, ToolCallsEndWithToolCallsAndDropStops) {
  OpenAiStreamPipeline pipeline;
  pipeline.tool_scanner.emplace();
  pipeline.stop_scanner.emplace(std::vector<std::string>{"STOP"});
  EXPECT_EQ(run({text_step("ok <tool_call>{\"name\":\"a\"}</tool_call>"), text_step("x STOP y"),
                 text_step("<tool_call>{\"name\":\"b\"}</tool_call>"), response_event()},
                std::move(pipeline)),
            (Log{"role:assistant", "c:ok ", "tool:0:call_0:a", "c:x STOP y", "tool:1:call_1:b", "finish:tool_calls",
                 "[DONE]"}));
}

TEST(StreamOpenAiRequest, StopSequenceEndsTheStreamWithUsage) {
  OpenAiStreamPipeline pipeline;
  pipeline.stop_scanner.emplace(std::vector<std::string>{"END"});
  pipeline.include_usage = true;
  EXPECT_EQ(run({text_step("abc E"), text_step("ND never"), response_event()}, std::move(pipeline)),
            (Log{"role:assistant", "c:abc ", "finish:stop", "usage:4", "[DONE]"}));

  // A completion stream: text chunks, no role.
  OpenAiStreamPipeline completion;
  completion.stop_scanner.emplace(std::vector<std::string>{"END"});
  StreamOptions options;
  options.is_chat = false;
  options.reasoning_mode = StreamReasoningMode::kThinkTagSplit;  // ignored for completions
  EXPECT_EQ(run({text_step("<think>x E"), text_step("ND")}, std::move(completion), options),
            (Log{"c:<think>x ", "finish:stop", "[DONE]"}));
}

// Clients build the message from the first chunk of a choice and refuse one without a role, so
// a stream that sends no content (stopped at once, or empty) still opens with the role.
TEST(StreamOpenAiRequest, TheFirstChunkCarriesTheRoleEvenWithoutContent) {
  OpenAiStreamPipeline stopped_at_once;
  stopped_at_once.stop_scanner.emplace(std::vector<std::string>{"Hi"});
  EXPECT_EQ(run({text_step("Hi there"), response_event()}, std::move(stopped_at_once)),
            (Log{"role:assistant", "finish:stop", "[DONE]"}));
  EXPECT_EQ(run({text_step(""), response_event(GenerateFinishReason::kMaxOutputTokens)}),
            (Log{"role:assistant", "finish:length", "[DONE]"}));
  StreamOptions options;
  options.reasoning_mode = StreamReasoningMode::kDeepSeekNonThinking;
  EXPECT_EQ(run({text_step("</think>late"), response_event()}, {}, options),
            (Log{"role:assistant", "finish:stop", "[DONE]"}));
  // Once sent, the role is not repeated on the final chunk.
  EXPECT_EQ(run({text_step("a"), response_event()}), (Log{"role:assistant", "c:a", "finish:stop", "[DONE]"}));
}

TEST(StreamOpenAiRequest, TokensDecodeIncrementallyWithUsageAndCachedTokens) {
  testing::TestTokenizerDir dir(testing::MarkerSet::kNone);
  StreamOptions options;
  options.tokenizer = dir.load();
  OpenAiStreamPipeline pipeline;
  pipeline.include_usage = true;
  StreamResponseEvent response = response_event(GenerateFinishReason::kMaxOutputTokens);
  response.response.route = RouteReport{{{"zo_mlx_prefix_cache_reused_tokens", 2}}};
  EXPECT_EQ(run({StreamRequestEvent{{3, 0, std::nullopt}}, token_step({testing::kHello}), token_step({testing::kE2}),
                 token_step({testing::k82}), token_step({testing::kAC, testing::kWorld}), response},
                std::move(pipeline), options),
            (Log{"role:assistant", "c:Hello", "c:\xE2\x82\xAC world", "finish:length", "usage:5/2", "[DONE]"}));
}

TEST(StreamOpenAiRequest, ErrorsDisconnectsAndCancellation) {
  EXPECT_EQ(run({text_step("a"), StreamErrorEvent{api_error(503, "service_unavailable", "gone")}}),
            (Log{"role:assistant", "c:a", "error:gone", "[DONE]"}));
  // The source ends without a response: only the end marker.
  EXPECT_EQ(run({text_step("a")}), (Log{"role:assistant", "c:a", "[DONE]"}));
  // The client goes away after the first chunk: nothing more, no end marker.
  EXPECT_EQ(run({text_step("a"), text_step("b"), response_event()}, {}, {}, 1), (Log{"role:assistant", "c:a"}));
  std::atomic<bool> cancelled{true};
  StreamOptions options;
  options.cancelled = &cancelled;
  EXPECT_EQ(run({text_step("a"), response_event()}, {}, options), Log{});
}

// A generation that failed after some text went out ends with the failure, never with a
// finish chunk that would pass the partial text off as a complete answer.
TEST(StreamOpenAiRequest, AFailedGenerationEndsWithAnErrorEvent) {
  StreamResponseEvent failed = response_event(GenerateFinishReason::kError);
  failed.response.error = "request could not obtain KV capacity";
  OpenAiStreamPipeline pipeline;
  pipeline.include_usage = true;
  EXPECT_EQ(
      run({text_step("partial"), failed}, std::move(pipeline)),
      (Log{"role:assistant", "c:partial", "error:generation failed: request could not obtain KV capacity", "[DONE]"}));
  EXPECT_EQ(generation_failed_error(failed.response),
            api_error(500, "engine_error", "generation failed: request could not obtain KV capacity"));
}

// A stop that arrives while the tool-call scanner holds possible call text waits; the next
// content that reaches the stop scanner with nothing held ends the stream with "stop".
TEST(StreamOpenAiRequest, AStopWhileACallMayStartWaitsForTheScannerToEmpty) {
  OpenAiStreamPipeline pipeline;
  pipeline.tool_scanner.emplace();
  pipeline.stop_scanner.emplace(std::vector<std::string>{"END"});
  EXPECT_EQ(run({text_step("a END <tool_"), text_step("x"), text_step("never"), response_event()}, std::move(pipeline)),
            (Log{"role:assistant", "c:a ", "finish:stop", "[DONE]"}));
}

TEST(StreamOpenAiRequest, UsageTotalsSaturateAndAZeroCachedCountIsLeftOut) {
  auto usage_of = [](StreamResponseEvent response) {
    OpenAiStreamPipeline pipeline;
    pipeline.include_usage = true;
    return run({text_step("a"), std::move(response)}, std::move(pipeline));
  };
  StreamResponseEvent big = response_event();
  big.response.prompt_token_count = 4000000000u;
  big.response.output_token_count = 400000000u;
  EXPECT_EQ(usage_of(big), (Log{"role:assistant", "c:a", "finish:stop", "usage:4294967295", "[DONE]"}));
  StreamResponseEvent uncached = response_event();
  uncached.response.route = RouteReport{{{"zo_mlx_prefix_cache_reused_tokens", 0}}};
  EXPECT_EQ(usage_of(uncached), (Log{"role:assistant", "c:a", "finish:stop", "usage:5", "[DONE]"}));
  // No prompt ids and no reported count: no usage chunk at all.
  StreamResponseEvent no_prompt = response_event();
  no_prompt.response.prompt_tokens.clear();
  EXPECT_EQ(usage_of(no_prompt), (Log{"role:assistant", "c:a", "finish:stop", "[DONE]"}));
}

TEST(StreamOpenAiRequest, Gemma4ThoughtChannelStreamsAsReasoningOrFallsBackToContent) {
  testing::TestTokenizerDir dir(testing::MarkerSet::kGemma4);
  StreamOptions thinking;
  thinking.tokenizer = dir.load();
  thinking.reasoning_mode = StreamReasoningMode::kGemma4ThoughtChannel;
  EXPECT_EQ(run({token_step({testing::kThought, testing::kNewline, testing::kWorld}),
                 token_step({testing::kCloseG, testing::kHello}), response_event()},
                {}, thinking),
            (Log{"role:assistant", "r:thought\n world", "c:Hello", "finish:stop", "[DONE]"}));
  // Every step's thought-channel tokens go out at once as reasoning, the channel's name included.
  EXPECT_EQ(run({token_step({testing::kThought}), token_step({testing::kNewline, testing::kWorld}),
                 token_step({testing::kWorld, testing::kCloseG, testing::kHello}), response_event()},
                {}, thinking),
            (Log{"role:assistant", "r:thought", "r:\n world", "r: world", "c:Hello", "finish:stop", "[DONE]"}));
  EXPECT_EQ(run({token_step({testing::kThought}), response_event()}, {}, thinking),
            (Log{"role:assistant", "r:thought", "finish:stop", "[DONE]"}));
  // Thinking off, the whole answer inside the thought channel: nothing while it streams, then the
  // channel's text without its name line as content before the final chunk.
  StreamOptions plain;
  plain.tokenizer = dir.load();
  EXPECT_EQ(run({token_step({testing::kThought, testing::kNewline}), token_step({testing::kHello, testing::kWorld}),
                 response_event()},
                {}, plain),
            (Log{"role:assistant", "c: Hello world", "finish:stop", "[DONE]"}));
  // Text made only of white space, Unicode spaces included, is nothing visible: the channel's
  // text still follows as content.
  for (const char* blank : {"\n", "\xE3\x80\x80", "\xC2\xA0 "}) {
    EXPECT_EQ(run({token_step({testing::kThought, testing::kNewline}), token_step({testing::kHello, testing::kWorld}),
                   text_step(blank), response_event()},
                  {}, plain),
              (Log{"role:assistant", std::string("c:") + blank, "c: Hello world", "finish:stop", "[DONE]"}))
        << blank;
  }
}

TEST(StreamOpenAiRequest, ErrorEnvelopeBytes) {
  EXPECT_EQ(api_error_envelope_json(api_error(500, "engine_error", "bad \"x\"")),
            R"({"error":{"type":"server_error","code":"engine_error","param":null,"message":"bad \"x\""}})");
}

}  // namespace
}  // namespace zo::server::openai
