/*
 * Drives the delegated builders from JSON bodies: one test walks through the refusals and compares
 * messages, the other checks the fields of a successful build for both servers. No server is
 * involved, as the builders only return a value.
 */
#include "server/openai/delegated_chat_request.h"

#include <gtest/gtest.h>

#include "server/openai/request_test_util.h"

namespace zo::server::openai {
namespace {

// The id and the delegated flag are set before resolve_view_facts gets the model, so that whatever
// it works out can rely on them.
LiveModel delegated(std::string id) {
  LiveModel live;
  live.id = std::move(id);
  live.delegated = true;
  resolve_view_facts(live);
  return live;
}

TEST(DelegatedChatRequest, RefusesWhatTheDelegatedPathCannotHonour) {
  const std::string tools_message =
      "OpenAI chat tools require native Zo-rendered model-family tool prompts; delegated text backends do not "
      "receive tool schemas or expose structured tool-call output.";
  struct Case {
    const char* model;
    const char* body;
    std::string want;
  };
  // Two cases pad the role, one with plain spaces and one with a no-break and an ideographic
  // space, to show that the check trims Unicode white space and not just ASCII. The body without
  // messages passes the tools check, which has nothing to loop over, and fails on the missing
  // message instead.
  const Case cases[] = {
      {"qwen3", R"({"messages":[{"role":"user","content":"a"}],"input_tokens":[1]})",
       "OpenAI chat input_tokens require native MLX backend; delegated chat backends render text messages upstream"},
      {"qwen3", R"({"messages":[{"role":"user","content":"a"}],"tools":[{"type":"function","function":{"name":"f"}}]})",
       tools_message},
      {"qwen3",
       R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","tool_calls":[{"function":{"name":"f"}}]}]})",
       tools_message},
      {"qwen3", R"({"messages":[{"role":" tool ","content":"a"}]})", tools_message},
      {"qwen3", "{\"messages\":[{\"role\":\"\u00a0function\u3000\",\"content\":\"a\"}]}", tools_message},
      {"gemma-4-e4b",
       R"({"messages":[{"role":"user","content":"a"}],"tools":[{"type":"function","function":{"name":"f"}}]})",
       "unused"},  // the Gemma 4 message comes first; checked below by its code only
      {"qwen3", R"({"messages":[]})", "chat.completions requires at least one message"},
  };
  for (const auto& c : cases) {
    auto built = build_openai_mlx_lm_chat_request(delegated(c.model), chat(c.body));
    ASSERT_FALSE(built.ok()) << c.body;
    if (c.want != "unused") {
      EXPECT_EQ(built.error().message, c.want) << c.body;
    }
    // Does two jobs. For the Gemma case it proves that the general tools message did not come
    // first; for the others it compares with an empty text, which only requires that there is a
    // message.
    EXPECT_NE(built.error().message, c.want == "unused" ? tools_message : "") << c.body;
  }
  // Empty tool calls and null pass.
  EXPECT_TRUE(build_openai_mlx_lm_chat_request(
                  delegated("qwen3"),
                  chat(R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","tool_calls":[]}]})"))
                  .ok());
}

TEST(DelegatedChatRequest, BuildsThePlainRequest) {
  auto mlx = build_openai_mlx_lm_chat_request(
      delegated("Qwen3-8B"),
      chat(R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":[{"type":"text","text":"U"}]}],)"
           R"("max_tokens":5000,"stop":"END"})"));
  ASSERT_TRUE(mlx.ok()) << mlx.error().message;
  EXPECT_EQ(mlx->request.model_id, "Qwen3-8B");
  ASSERT_EQ(mlx->request.messages.size(), 2u);
  // The content was sent as a list with one text part and arrives as a plain string.
  EXPECT_EQ(mlx->request.messages[1].content, "U");
  EXPECT_EQ(mlx->request.max_tokens, 5000u);
  ASSERT_FALSE(mlx->request.stop_sequences.empty());
  // Only the front is compared, because the template's own stops for this model may follow the
  // client's.
  EXPECT_EQ(mlx->request.stop_sequences.front(), "END");
  // The body names no sampling fields, so these three are the defaults: greedy temperature, a
  // neutral repetition penalty and a fixed seed.
  EXPECT_EQ(mlx->request.sampling.temperature, 0.0f);
  EXPECT_EQ(mlx->request.sampling.repetition_penalty, 1.0f);
  EXPECT_EQ(mlx->request.sampling.seed, 0u);
  ASSERT_TRUE(mlx->request.chat_template_kwargs.has_value());
  // The switch is written out as false although the client sent no template switches at all.
  EXPECT_EQ(base::json::write(*mlx->request.chat_template_kwargs), R"({"enable_thinking":false})");
  auto llama = build_openai_llama_cpp_chat_request(delegated("Qwen3-8B"),
                                                   chat(R"({"messages":[{"role":"user","content":"U"}]})"));
  ASSERT_TRUE(llama.ok());
  EXPECT_FALSE(llama->request.chat_template_kwargs.has_value());
  // With no limit in the body the delegated default applies; the 5000 above shows that it is a
  // default and not a cap.
  EXPECT_EQ(llama->request.max_tokens, 256u);
}

}  // namespace
}  // namespace zo::server::openai
