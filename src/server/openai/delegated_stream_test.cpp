/*
 * Plays scripted chunks and errors through the real drive and compares everything sent as one
 * compact string. The number of reads is compared too, since stopping too late would block on a
 * live server and stopping too early would lose the usage. The source keeps the default final
 * chunk, so finish reasons pass through unchanged.
 */
#include "server/openai/delegated_stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"

namespace zo::server::openai {
namespace {

using Step = std::variant<DelegatedStreamChunk, ApiError>;

class ScriptedChunks final : public DelegatedChunkSource {
 public:
  explicit ScriptedChunks(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  base::Result<std::optional<DelegatedStreamChunk>, ApiError> next() override {
    // Counts the reads that return an error or the end as well, so a script of one chunk that runs
    // to its end makes 2.
    ++reads;
    if (steps_.empty()) return std::optional<DelegatedStreamChunk>();
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (auto* e = std::get_if<ApiError>(&s)) return base::err(std::move(*e));
    return std::optional<DelegatedStreamChunk>(std::get<DelegatedStreamChunk>(std::move(s)));
  }
  int reads = 0;

 private:
  std::deque<Step> steps_;
};

// Events reduced to their deltas, finish reasons, usage and error messages.
class ShapeSink final : public SseEventSink {
 public:
  // Always reports success, so these scripts do not reach the paths where the client has gone.
  bool send(std::string_view name, std::string data) override {
    // Only error events carry a name here; chat chunks and "[DONE]" come with an empty one.
    if (!name.empty()) {
      auto v = base::json::parse(data);
      out += std::string(name) + "(" + v->find("error")->find("message")->as_string() + ");";
      return true;
    }
    if (data == "[DONE]") {
      out += "[DONE]";
      return true;
    }
    auto v = base::json::parse(data);
    // The id is built from the request id 3 that the tests pass to the drive.
    EXPECT_EQ(v->find("id")->as_string(), "chatcmpl-3");
    const auto& choices = v->find("choices")->items();
    // The usage chunk is recognised by its empty list of choices, so this test must come before
    // anything reads the first choice.
    if (choices.empty()) {
      out += "usage" + base::json::write(*v->find("usage")) + ";";
      return true;
    }
    out += base::json::write(*choices[0].find("delta"));
    // A null finish reason prints nothing, which lets "{};" stand for a final chunk without a
    // reason and "{}/stop;" for one with it.
    if (!choices[0].find("finish_reason")->is_null()) out += "/" + choices[0].find("finish_reason")->as_string();
    out += ";";
    return true;
  }
  std::string out;
};

DelegatedStreamChunk text(std::string t) {
  DelegatedStreamChunk k;
  k.content = std::move(t);
  return k;
}
DelegatedStreamChunk finish(std::optional<std::string> reason, std::optional<uint32_t> p = std::nullopt,
                            std::optional<uint32_t> c = std::nullopt, std::string t = "") {
  DelegatedStreamChunk k;
  k.content = std::move(t);
  k.ends = true;
  k.finish_reason = std::move(reason);
  k.prompt_tokens = p;
  k.completion_tokens = c;
  return k;
}
DelegatedStreamChunk counts(uint32_t p, uint32_t c) {
  DelegatedStreamChunk k;
  // Marker text that must not show up in the output: it arrives after the final chunk, when only
  // the counts are still used.
  k.content = "dropped";
  k.prompt_tokens = p;
  k.completion_tokens = c;
  return k;
}

TEST(DelegatedChatStream, ChunksBecomeTheOpenAiStream) {
  const std::string usage = R"(usage{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7};)";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool include_usage;
    std::string want;
    int reads;
  };
  // Where a finish brings no counts and usage was asked for, the drive reads once more: it finds
  // the counts, the end or an error. At the end without counts the usage chunk is left out but
  // "[DONE]" is still sent. The "[DONE]" after an error comes from send_stream_error, as the drive
  // returns right after calling it.
  const Case cases[] = {
      {"two texts, finish with usage",
       {text("Hello"), text(" world"), finish("stop", 5, 2)},
       true,
       R"({"role":"assistant","content":"Hello"};{"content":" world"};{}/stop;)" + usage + "[DONE]",
       3},
      {"without include_usage the drive stops after the final chunk",
       {text("Hello"), finish("stop", 5, 2), text("more")},
       false,
       R"({"role":"assistant","content":"Hello"};{}/stop;[DONE])",
       2},
      {"usage after the finishing chunk; later content dropped",
       {finish("length", std::nullopt, std::nullopt, "a"), counts(5, 2)},
       true,
       R"({"role":"assistant","content":"a"};{}/length;)" + usage + "[DONE]",
       2},
      {"no content ever: the final chunk carries the role",
       {finish("stop")},
       true,
       R"({"role":"assistant"}/stop;[DONE])",
       2},
      {"the server closes without a finish", {text("x")}, true, R"({"role":"assistant","content":"x"};{};[DONE])", 2},
      {"an error after the final chunk",
       {finish("stop"), api_error(502, "backend_error", "read failed")},
       true,
       R"({"role":"assistant"}/stop;error(read failed);[DONE])",
       2},
      {"an error mid-stream",
       {text("x"), api_error(502, "backend_error", "bad event")},
       false,
       R"({"role":"assistant","content":"x"};error(bad event);[DONE])",
       2},
  };
  for (const auto& c : cases) {
    // A new source, sink and flag per case, because the read count and the output text accumulate.
    ScriptedChunks source(c.steps);
    ShapeSink sink;
    std::atomic<bool> cancelled{false};
    drive_delegated_chat_stream(source, sink, cancelled, 3, "m", c.include_usage);
    EXPECT_EQ(sink.out, c.want) << c.what;
    EXPECT_EQ(source.reads, c.reads) << c.what;
  }
  // A raised cancellation flag ends the drive before its next read, without a word.
  ScriptedChunks source({text("x")});
  ShapeSink sink;
  std::atomic<bool> cancelled{true};
  drive_delegated_chat_stream(source, sink, cancelled, 3, "m", true);
  EXPECT_EQ(sink.out, "");
  // Zero reads shows that the flag is tested before the source is touched, even though a chunk was
  // waiting.
  EXPECT_EQ(source.reads, 0);
}

}  // namespace
}  // namespace zo::server::openai
