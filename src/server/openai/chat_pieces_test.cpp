/*
 * Pins the exact texts the chat pieces produce, because both the prompts and the error messages
 * are visible outside the server. Most tests feed small JSON snippets through the messages() and
 * json() helpers and compare whole strings, so a change of wording, spacing or key order fails
 * here. The tables cover refusals together with the index or field named in the message; the
 * remaining checks cover the JSON forms, argument parsing and template switches. The media_parts
 * classifiers are tested alongside, since content flattening depends on them.
 */
#include "server/openai/chat_pieces.h"

#include <gtest/gtest.h>

#include "server/openai/media_parts.h"
#include "server/openai/request_test_util.h"

namespace zo::server::openai {
namespace {

// "ok:<text>" or "<code>: <message>".
std::string content_of(std::string_view message) {
  // The helper reads a list of messages, so the single message is wrapped in brackets. Success and
  // failure are folded into one string, which lets a table row expect either.
  auto m = messages("[" + std::string(message) + "]");
  auto r = render_openai_chat_content(m.at(0).content);
  return r.ok() ? "ok:" + *r : r.error().code + ": " + r.error().message;
}

TEST(ChatPieces, ContentFlattening) {
  const std::string text_only =
      ", but this request path is text-only. Inline media requires native MLX Gemma4 chat without pre-supplied "
      "multimodal_inputs; for manual multimodal control, send preprocessed multimodal_inputs.gemma4_unified to "
      "/v1/generate";
  struct Case {
    const char* message;
    std::string want;
  };
  // The first rows are the accepted ones: absent content is empty text, a plain string is not
  // inspected even when it looks like a data URI, and two text parts join to "ab". The rest are
  // refusals. The input_audio row carries audio_url to show that the message names the field
  // present, and "Image" shows that type matching is case-sensitive.
  const Case cases[] = {
      {R"({"role":"user"})", "ok:"},
      {R"({"role":"user","content":"data:image/png;base64,AAAA"})", "ok:data:image/png;base64,AAAA"},
      {R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"input_text","text":"b"}]})", "ok:ab"},
      {R"({"role":"user","content":[{"type":"input_text"}]})",
       "invalid_request: input_text chat content parts require a text field"},
      {R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]})",
       "invalid_request: OpenAI chat content part type image_url includes image_url" + text_only},
      {R"({"role":"user","content":[{"type":"image"}]})",
       "invalid_request: OpenAI chat content part type image includes image payload" + text_only},
      {R"({"role":"user","content":[{"type":"input_audio","audio_url":"x"}]})",
       "invalid_request: OpenAI chat content part type input_audio includes audio_url" + text_only},
      {R"({"role":"user","content":[{"type":"video_url"}]})",
       "unsupported_modality: OpenAI chat content part type video_url is not supported for this model; requires "
       "gemma4_unified vision capability (data URI only, no remote URLs)"},
      {R"({"role":"user","content":[{"type":"Image"}]})",
       "invalid_request: unsupported chat content part type Image; Zo preview currently accepts text-only OpenAI chat "
       "content plus processed multimodal_inputs on /v1/generate"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_of(c.message), c.want) << c.message;
}

TEST(ChatPieces, MediaParts) {
  EXPECT_EQ(chat_content_part_kind("input_image"), ChatContentPartKind::kImage);
  EXPECT_EQ(chat_content_part_kind("audio_url"), ChatContentPartKind::kAudio);
  EXPECT_EQ(chat_content_part_kind("input_video"), ChatContentPartKind::kVideo);
  EXPECT_EQ(chat_content_part_kind("Image"), std::nullopt);
  EXPECT_TRUE(messages_contain_inline_media(messages(R"([{"role":"user","content":[{"type":"audio"}]}])")));
  // Plain text saying "image" is not media; it takes a part with a media type.
  EXPECT_FALSE(messages_contain_inline_media(
      messages(R"([{"role":"user","content":[{"type":"text","text":"x"}]},{"role":"user","content":"image"}])")));
  // The video sits in the second message, so a scan that stopped after the first would fail the
  // refusal below.
  auto video = messages(R"([{"role":"user","content":"x"},{"role":"user","content":[{"type":"input_video"}]}])");
  // The flag tells whether video is allowed: the same messages pass with true and are refused with
  // false.
  EXPECT_TRUE(reject_video_chat_content(video, true).ok());
  auto refused = reject_video_chat_content(video, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "OpenAI chat content part type input_video is not supported for this model; requires gemma4_unified vision "
            "capability (data URI only, no remote URLs)");
}

TEST(ChatPieces, ToolNames) {
  const std::string rule =
      " must be a non-empty tool identifier containing only ASCII letters, digits, '_', '-', or '.'";
  struct Case {
    const char* messages;
    const char* tools;
    const char* tool_choice;
    std::string want;
  };
  // An empty `want` means accepted. A lone tool object is reported as tools[0], and its escaped
  // letter fails because it is not ASCII. The name 5 is not a string, so it is skipped and the
  // error comes from tool_choice instead. The user's name "not checked" contains a space yet
  // passes, which makes messages[1] the first failure. In the last row the second call fails on
  // "@", hence tool_calls[1].
  const Case cases[] = {
      {"[]", R"([{"function":{"name":"get.weather-v2_x"}},{"name":"flat"}])", nullptr, ""},
      {"[]", R"([{"function":{"name":"ok"}},{"name":""}])", nullptr, "tools[1].function.name" + rule},
      {"[]", R"({"function":{"name":"wetter_\u00e9"}})", nullptr, "tools[0].function.name" + rule},
      {"[]", R"([{"function":{"name":5}}])", R"({"function":{"name":"a b"}})", "tool_choice.function.name" + rule},
      {R"([{"role":"user","name":"not checked"},{"role":"tool","name":"x y"}])", nullptr, nullptr,
       "messages[1].name" + rule},
      {R"([{"role":"assistant","tool_calls":[{"function":{"name":"ok"}},{"function":{"name":"b@d"}}]}])", nullptr,
       nullptr, "messages[0].tool_calls[1].function.name" + rule},
  };
  for (const auto& c : cases) {
    // Left empty when the row gives nullptr, which stands for a request without that field.
    std::optional<Value> tools, choice;
    if (c.tools) tools = json(c.tools);
    if (c.tool_choice) choice = json(c.tool_choice);
    auto r = validate_openai_tool_names(messages(c.messages), tools, choice);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.want) << c.messages;
  }
}

TEST(ChatPieces, ToolChoiceArgumentsAndJsonForms) {
  std::string s;
  append_tool_choice_instruction(s, json(R"({"function":{"name":"lookup"}})"));
  EXPECT_EQ(s, "\nThe current tool_choice requires calling the function `lookup`.");
  s.clear();
  append_tool_choice_instruction(s, json(R"("required")"));
  EXPECT_EQ(s, "\nThe current tool_choice requires using a tool when a matching function is available.");
  s.clear();
  // Neither "auto" nor an absent tool_choice demands a call, so both must leave the text
  // untouched.
  append_tool_choice_instruction(s, json(R"("auto")"));
  append_tool_choice_instruction(s, std::nullopt);
  EXPECT_EQ(s, "");

  Value obj = json(R"({"x": 1})");
  EXPECT_EQ(normalize_tool_arguments(nullptr), Value::object());
  Value str = Value(R"({"x": 1})");
  EXPECT_EQ(normalize_tool_arguments(&str), obj);
  Value bad = Value("x=1");
  EXPECT_EQ(normalize_tool_arguments(&bad), Value("x=1"));
  // A string holding a bare number is valid JSON, so the result is the number and not the string.
  Value seven = Value("7");
  EXPECT_EQ(normalize_tool_arguments(&seven), json("7"));

  // The keys arrive as b, a, s and must leave as a, b, s. The string covers escaping: the accented
  // letter and the slash are written as they are, the quote and the newline with a backslash.
  Value v = json(R"({"b": 1, "a": [true, null], "s": "\u00e9/\"\n"})");
  EXPECT_EQ(jinja_json(v), "{\"a\": [true, null], \"b\": 1, \"s\": \"\u00e9/\\\"\\n\"}");
  EXPECT_EQ(compact_json(v), "{\"a\":[true,null],\"b\":1,\"s\":\"\u00e9/\\\"\\n\"}");
  EXPECT_EQ(jinja_json(json("[]")), "[]");
  // Of two members with the same key the last one is kept.
  EXPECT_EQ(compact_json(json(R"({"k":1,"k":2})")), R"({"k":2})");
  // Keys are sorted inside each element while the elements keep their order, and an element that
  // is not an object still gets its line.
  EXPECT_EQ(render_json_tool_lines(json(R"([{"b":1,"a":2},3])")), (std::vector<std::string>{R"({"a":2,"b":1})", "3"}));
  EXPECT_EQ(render_json_tool_lines(json(R"({"b":1})")), std::vector<std::string>{R"({"b":1})"});
  EXPECT_EQ(escape_xml_text("a<&>\"'"), "a&lt;&amp;&gt;\"'");
  // A scalar is neither a tool nor a list of tools, so it yields no items instead of an error.
  EXPECT_EQ(openai_tool_items(json("3")).size(), 0u);
  // The returned pointer leads into the temporary made by json(), which lives until the end of the
  // comparison; storing the pointer first would leave it dangling. The numeric "function" makes
  // the flat shape apply.
  EXPECT_EQ(openai_tool_function(json(R"({"function":1,"name":"n"})"))->find("name")->as_string(), "n");
}

TEST(ChatPieces, DelegatedMessagesAndKwargs) {
  // The role comes back without its surrounding spaces, and the message's name does not reach the
  // result.
  auto list = build_mlx_lm_chat_messages(messages(R"([{"role":" user ","content":"hi","name":"x"}])"));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].role, "user");
  EXPECT_EQ((*list)[0].content, "hi");
  EXPECT_EQ(build_mlx_lm_chat_messages({}).error().message, "chat.completions requires at least one message");
  EXPECT_EQ(build_mlx_lm_chat_messages(messages(R"([{"role":"robot"}])")).error().message,
            "unsupported chat role; expected one of system, user, assistant, tool, function, principle");

  EXPECT_EQ(delegated_chat_template_kwargs("Qwen3-8B", std::nullopt), json(R"({"enable_thinking":false})"));
  // The request's true replaces the Qwen default of false. The initialiser follows the field
  // order: enable_thinking, then preserve_thinking.
  EXPECT_EQ(delegated_chat_template_kwargs("Qwen3-8B", OpenAiChatTemplateKwargs{true, true}),
            json(R"({"enable_thinking":true,"preserve_thinking":true})"));
  // A family without a default and a request without kwargs give no object at all, not an empty
  // one.
  EXPECT_EQ(delegated_chat_template_kwargs("Llama-3.1-8B", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zo::server::openai
