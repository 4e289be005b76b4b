/*
 * Pins down how the chat, completion and embedding readers turn a request body into a record, and
 * the exact text of their refusals. Small helpers fold each parse into one string, a success
 * marker or the error, so accepted and refused bodies are compared the same way. Bodies are given
 * as JSON text, and for chat also as a ready-made Value, whose errors read differently. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "server/openai/chat_request.h"
#include "server/openai/completion_request.h"
#include "server/openai/request_test_util.h"

namespace zo::server::openai {
namespace {

// Success becomes the text "ok", so a body that is accepted by mistake fails the comparison and
// shows it.
std::string chat_error(std::string_view body) {
  auto r = parse_chat_request_body(body);
  return r.ok() ? "ok" : r.error().to_string();
}

// The error text without its position (positions belong to the JSON reader).
std::string without_position(std::string text) {
  size_t at = text.rfind(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST(ChatRequestSchema, RefusalTexts) {
  struct Case {
    const char* body;
    const char* want;
  };
  // Null is not treated alike across fields: stream, logprobs, messages, input_tokens and
  // stream_options refuse it, while others read it as absent. Field names are case-sensitive, so
  // "Messages" leaves messages missing. A repeated known field is refused even when both values
  // are null. A bad content part is reported against the whole content, without the index of the
  // part.
  const Case cases[] = {
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({"Messages":[]})", "missing field `messages`"},
      {R"({"messages":[{"role":"user"},{"content":"x"}]})", "messages[1]: missing field `role`"},
      {R"({"messages":[],"temperature":null,"temperature":null})", "duplicate field `temperature`"},
      {R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})",
       "messages[0].content: data did not match any variant of untagged enum OpenAiChatContent"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})",
       "messages[0].content: data did not match any variant of untagged enum OpenAiChatContent"},
      {R"({"messages":[],"stop":["a",1]})", "stop: data did not match any variant of untagged enum OpenAiStopInput"},
      {R"({"messages":[],"stream":null})", "stream: invalid type: null, expected a boolean"},
      {R"({"messages":[],"stream_options":{"include_usage":null}})",
       "stream_options.include_usage: invalid type: null, expected a boolean"},
      {R"({"messages":[],"stream_options":null})",
       "stream_options: invalid type: null, expected struct OpenAiStreamOptions"},
      {R"({"messages":[],"multimodal_inputs":null})",
       "multimodal_inputs: invalid type: null, expected struct RequestMultimodalInputs"},
      {R"({"messages":null})", "messages: invalid type: null, expected a sequence"},
      {R"({"messages":[],"input_tokens":null})", "input_tokens: invalid type: null, expected a sequence"},
      {R"({"messages":[],"max_tokens":10.0})", "max_tokens: invalid type: floating point `10.0`, expected u32"},
      {R"({"messages":[],"seed":-1})", "seed: invalid value: integer `-1`, expected u64"},
      {R"({"messages":[],"metadata":{}})", "metadata: invalid type: map, expected a string"},
      {R"({"messages":[],"chat_template_kwargs":{"enable_thinking":true,"x":1}})",
       "chat_template_kwargs: unknown field `x`, expected `enable_thinking` or `preserve_thinking`"},
      {R"(["m"])", "invalid length 1, expected struct OpenAiChatCompletionHttpRequest with 34 elements"},
      {R"({"messages":[[]]})", "messages[0]: invalid length 0, expected struct OpenAiChatMessage with 6 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct OpenAiChatCompletionHttpRequest"},
      {R"({"messages":[)", "messages: EOF while parsing a list"},
      // Numbers out of a field's range, and wrong kinds for switches and texts.
      {R"({"messages":[],"max_completion_tokens":4294967296})",
       "max_completion_tokens: invalid value: integer `4294967296`, expected u32"},
      {R"({"messages":[],"n":-1})", "n: invalid value: integer `-1`, expected u32"},
      {R"({"messages":[],"top_logprobs":1.5})", "top_logprobs: invalid type: floating point `1.5`, expected u32"},
      {R"({"messages":[],"temperature":"hot"})", "temperature: invalid type: string \"hot\", expected f32"},
      {R"({"messages":[],"seed":1.0})", "seed: invalid type: floating point `1.0`, expected u64"},
      {R"({"messages":[],"logprobs":1})", "logprobs: invalid type: integer `1`, expected a boolean"},
      {R"({"messages":[],"logprobs":null})", "logprobs: invalid type: null, expected a boolean"},
      {R"({"messages":[],"parallel_tool_calls":"no"})",
       "parallel_tool_calls: invalid type: string \"no\", expected a boolean"},
      {R"({"messages":[],"model":5})", "model: invalid type: integer `5`, expected a string"},
      {R"({"messages":[],"stop":5})", "stop: data did not match any variant of untagged enum OpenAiStopInput"},
      {R"({"messages":[],"stop":{"a":1}})", "stop: data did not match any variant of untagged enum OpenAiStopInput"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed body
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(without_position(chat_error(c.body)), c.want) << c.body;
  // The one row checked with its position: the body is 13 characters long, and column 13 is the
  // closing brace, where the reader can first know that messages is missing.
  EXPECT_EQ(chat_error("{\"model\":\"m\"}"), "missing field `messages` at line 1 column 13");
}

TEST(ChatRequestSchema, ReadsShapesAndDefaults) {
  // Unknown fields are skipped, so "unknown" may appear twice and stream_options may hold "other".
  // This contrasts with chat_template_kwargs, which refuses a key it does not know.
  auto r = parse_chat_request_body(R"({"model":"m","messages":[
      {"role":"user","content":null},{"role":"user"},{"role":"user","content":""},{"role":"user","content":[]},
      {"role":"assistant","content":[{"type":"image_url","image_url":{"url":"u"}}],"tool_calls":"x"}],
    "temperature":1,"stop":"END","tools":5,"tool_choice":"auto","chat_template_kwargs":null,
    "stream_options":{"include_usage":true,"other":1},"unknown":1,"unknown":2})");
  // ASSERT stops the test here, because the lines below dereference the result.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r->model, "m");
  ASSERT_EQ(r->messages.size(), 5u);
  // Null and absent content both read as no content, while an empty string stays a text and an
  // empty list stays a list of parts. Code that tests for content must keep these apart.
  EXPECT_FALSE(r->messages[0].content);
  EXPECT_FALSE(r->messages[1].content);
  EXPECT_TRUE(r->messages[2].content->is_text());
  EXPECT_EQ(r->messages[2].content->text(), "");
  EXPECT_TRUE(r->messages[3].content->parts().empty());
  EXPECT_EQ(r->messages[4].content->parts()[0].type, "image_url");
  // tool_calls, like tools below, is kept as the raw JSON value, so a string or a number is
  // accepted at this stage.
  EXPECT_EQ(*r->messages[4].tool_calls, Value("x"));
  EXPECT_EQ(*r->sampling.temperature, 1.0f);
  // A single stop string becomes a list of one. The conversion consumes the stored value, hence
  // the move.
  EXPECT_EQ(std::move(*r->stop).into_vec(), std::vector<std::string>{"END"});
  EXPECT_EQ(*r->tools, Value(5));
  // Null reads as absent here, whereas the empty object at the end of this test is present with
  // enable_thinking unset.
  EXPECT_FALSE(r->chat_template_kwargs);
  EXPECT_TRUE(r->stream_options.include_usage);
  EXPECT_FALSE(r->stream);
  EXPECT_TRUE(r->multimodal_inputs.is_empty());
  EXPECT_FALSE(r->clamp_output_to_context);

  // An empty stop list is still present, so dereferencing it is valid, but it yields no stop
  // strings.
  auto list = parse_chat_request_body(R"({"messages":[],"stop":[]})");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(std::move(*list->stop).into_vec().empty());

  // In the array form elements fill the fields by position, model first and messages second. Two
  // elements are enough and the rest take their defaults; the one-element array in the refusal
  // table fails because messages is required.
  auto positional = parse_chat_request_body(R"(["m",[{"role":"user","content":"hi"}]])");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(*positional->model, "m");
  EXPECT_EQ(positional->messages[0].content->text(), "hi");

  // The two adjacent literals join into one body. The seed is 2^64 - 1 and top_k is 2^32 - 1, the
  // largest values their types hold; one more than the latter is refused for max_completion_tokens
  // in the refusal table.
  auto raw = parse_chat_request_body(
      R"({"messages":[],"tools":"t","tool_choice":3,"response_format":"json_object","reasoning":1,)"
      R"("reasoning_effort":[],"logit_bias":false,"vllm_xargs":"x","seed":18446744073709551615,"top_k":4294967295})");
  ASSERT_TRUE(raw.ok()) << raw.error().to_string();
  EXPECT_EQ(*raw->tool_choice, Value(3));
  EXPECT_EQ(*raw->response_format, Value("json_object"));
  EXPECT_EQ(*raw->sampling.seed, UINT64_MAX);
  EXPECT_EQ(*raw->sampling.top_k, UINT32_MAX);
  // For these optional fields null leaves the member empty instead of storing a null value.
  auto nulls = parse_chat_request_body(R"({"messages":[],"tools":null,"response_format":null,"max_tokens":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->tools);
  EXPECT_FALSE(nulls->response_format);
  EXPECT_FALSE(nulls->max_tokens);

  auto kwargs = parse_chat_request_body(R"({"messages":[],"chat_template_kwargs":{}})");
  ASSERT_TRUE(kwargs.ok());
  EXPECT_FALSE(kwargs->chat_template_kwargs->enable_thinking);
}

TEST(ChatRequestSchema, NestingLimitAndValuePath) {
  // Writes depth - 1 bracket pairs, which with the body's object make depth levels: nested(3)
  // gives tools the value [[]]. The depth must be at least 2, or tools has no value and the body
  // is not JSON.
  auto nested = [](int depth) {
    std::string inner;
    for (int i = 1; i < depth; ++i) inner += "[";
    for (int i = 1; i < depth; ++i) inner += "]";
    return "{\"messages\":[],\"tools\":" + inner.substr(0, inner.size()) + "}";
  };
  // The body's own object is the first level; "tools" holds levels 2..depth.
  EXPECT_EQ(chat_error(nested(127)), "ok");
  // Level 127 is the last one accepted. The message begins with a long path of list indexes, so
  // only its end is compared.
  EXPECT_TRUE(without_position(chat_error(nested(128))).ends_with("]: recursion limit exceeded"));

  // Reading from a Value gives errors with neither position nor field path: a null stream reports
  // just "invalid type: null, expected a boolean", where the text reader puts "stream: " in front.
  Value v = Value::array();
  v.push_back(Value("m"));
  auto short_list = parse_chat_request_value(v);
  ASSERT_FALSE(short_list.ok());
  EXPECT_EQ(short_list.error(), "invalid length 1, expected struct OpenAiChatCompletionHttpRequest with 34 elements");
  Value obj = Value::object();
  obj.set("messages", Value::array());
  obj.set("stream", Value());
  auto bad = parse_chat_request_value(obj);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: null, expected a boolean");

  // The positional form with all 34 fields (null where the field is optional) reads; one more
  // element is refused.
  std::string fields = "[null,[],[]";
  // The counter is the field's 1-based position. The prefix supplies 3 elements and the loop adds
  // 31, making 34. Positions 16 and 22 need a boolean and 17 and 30 an object, since they refuse
  // null; adding or reordering fields in the record means updating these numbers.
  for (int i = 4; i <= 34; ++i) fields += (i == 16 || i == 22) ? ",false" : (i == 17 || i == 30) ? ",{}" : ",null";
  EXPECT_EQ(chat_error(fields + "]"), "ok");
  // The same 35 elements fail differently by route: the text reader stops after the 34th and
  // reports what follows, while the Value reader knows the full length and names it.
  EXPECT_EQ(without_position(chat_error(fields + ",null]")), "trailing characters");
  Value too_long = json(fields + ",null]");
  auto long_value = parse_chat_request_value(too_long);
  ASSERT_FALSE(long_value.ok());
  EXPECT_EQ(long_value.error(), "invalid length 35, expected fewer elements in array");
}

TEST(CompletionRequestSchema, PromptAndEmbeddingInputs) {
  // Returns the index of the variant alternative that was chosen, so the expected digits depend on
  // the order in which the alternatives are declared.
  auto prompt_kind = [](std::string_view body) -> std::string {
    auto r = parse_completion_request_body(body);
    if (!r.ok()) return without_position(r.error().to_string());
    return std::to_string(r->prompt.value.index());
  };
  EXPECT_EQ(prompt_kind(R"({"prompt":"x"})"), "0");
  EXPECT_EQ(prompt_kind(R"({"prompt":["a","b"]})"), "1");
  // An empty list would fit strings or numbers alike; it resolves to the string list, index 1, as
  // it does for embedding input below.
  EXPECT_EQ(prompt_kind(R"({"prompt":[]})"), "1");
  EXPECT_EQ(prompt_kind(R"({"prompt":[1,2]})"), "2");
  EXPECT_EQ(prompt_kind(R"({"prompt":["a",1]})"),
            "prompt: data did not match any variant of untagged enum OpenAiPromptInput");
  EXPECT_EQ(prompt_kind(R"({"prompt":null})"),
            "prompt: data did not match any variant of untagged enum OpenAiPromptInput");
  EXPECT_EQ(prompt_kind(R"({"prompt":[-1]})"),
            "prompt: data did not match any variant of untagged enum OpenAiPromptInput");
  EXPECT_EQ(prompt_kind(R"({"model":"m"})"), "missing field `prompt`");
  // Here logprobs is a count, unlike the boolean of the same name in chat requests.
  EXPECT_EQ(prompt_kind(R"({"prompt":"x","logprobs":true})"), "logprobs: invalid type: boolean `true`, expected u32");
  EXPECT_EQ(prompt_kind(R"({"prompt":"x","n":2,"best_of":2,"suffix":"s"})"), "0");
  EXPECT_EQ(prompt_kind(R"(["m"])"), "invalid length 1, expected struct OpenAiCompletionHttpRequest with 26 elements");

  auto only = parse_completion_request_body(R"({"prompt":"x","logprobs":0})");
  ASSERT_TRUE(only.ok());
  // Zero is kept as a present value, distinct from a request that leaves logprobs out.
  EXPECT_EQ(*only->logprobs, 0u);
  EXPECT_FALSE(only->stream);
  EXPECT_FALSE(only->stream_options.include_usage);

  // Works like prompt_kind, with index 3 added for a list of token lists. [[]] lands there because
  // its one element is itself a list, and mixing a list with a string matches no alternative.
  auto input_kind = [](std::string_view body) -> std::string {
    auto r = parse_embedding_request_body(body);
    if (!r.ok()) return without_position(r.error().to_string());
    return std::to_string(r->input.value.index());
  };
  EXPECT_EQ(input_kind(R"({"input":"x"})"), "0");
  EXPECT_EQ(input_kind(R"({"input":[]})"), "1");
  EXPECT_EQ(input_kind(R"({"input":[1]})"), "2");
  EXPECT_EQ(input_kind(R"({"input":[[1],[2,3]]})"), "3");
  EXPECT_EQ(input_kind(R"({"input":[[]]})"), "3");
  EXPECT_EQ(input_kind(R"({"input":[[1],"x"]})"),
            "input: data did not match any variant of untagged enum EmbeddingInput");
  EXPECT_EQ(input_kind(R"({"model":"m"})"), "missing field `input`");
  EXPECT_EQ(input_kind(R"(["m"])"), "invalid length 1, expected struct OpenAiEmbeddingRequest with 6 elements");
}

}  // namespace
}  // namespace zo::server::openai
