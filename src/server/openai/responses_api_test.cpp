/*
 * These tests pin the observable behaviour of the Responses translation as a pipeline: JSON text
 * is read into a request record, checked against the stateless contract, turned into a chat
 * request, and a finished chat completion is turned back into a Responses object. Cases start from
 * literal JSON and compare exact error messages or exact serialized output, so a change of
 * wording, member order or number format shows up here. The stages are called separately, so a
 * translation test may use a request that has not been through the contract check. No state is
 * shared between tests.
 */
#include "server/openai/responses_api.h"

#include <gtest/gtest.h>

#include <cmath>

#include "server/openai/request_test_util.h"

namespace zo::server::openai {
namespace {

// Keeps the result unopened, so the reader tests can inspect the error themselves.
base::Result<OpenAiResponsesRequest, base::json::BindError> read(std::string_view body) {
  return parse_responses_request_body(body);
}

// For bodies that must parse. A reader error is recorded as a non-fatal failure together with the
// body, and a default record is returned, so the calling test goes on with that record instead of
// stopping here.
OpenAiResponsesRequest request(std::string_view body) {
  auto r = read(body);
  EXPECT_TRUE(r.ok()) << body << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : OpenAiResponsesRequest{};
}

// Covers what the reader itself refuses, before contract or translation rules apply: missing,
// duplicate, unknown and wrongly typed members.
TEST(ResponsesRequest, ReaderRefusals) {
  struct Case {
    const char* body;
    std::string want;  // path: message (position left out)
  };
  // Wants that end in a colon pin just the path of the failing member, such as include[1] for the
  // second array element, and leave the reason open. The unknown-member case spells out the whole
  // list, so adding, renaming or reordering a field of the record must be matched here.
  const Case cases[] = {
      {R"({"model":"m"})", "missing field `input`"},
      {R"({"input":"x","stream":null})", "stream: invalid type: null, expected a boolean"},
      {R"({"input":"x","max_output_tokens":1.5})", "max_output_tokens:"},
      {R"({"input":"x","max_output_tokens":-1})", "max_output_tokens:"},
      {R"({"input":"x","include":["a",1]})", "include[1]:"},
      {R"({"input":"x","input":"x"})", "duplicate field `input`"},
      {R"({"input":"x","seed":1})",
       "seed: unknown field `seed`, expected one of `model`, `input`, `instructions`, `max_output_tokens`, "
       "`max_tool_calls`, `temperature`, `top_p`, `top_logprobs`, `tools`, `tool_choice`, `text`, `reasoning`, "
       "`metadata`, `parallel_tool_calls`, `truncation`, `user`, `safety_identifier`, `service_tier`, "
       "`prompt_cache_key`, `prompt_cache_retention`, `stream`, `store`, `previous_response_id`, `conversation`, "
       "`background`, `prompt`, `include`, `stream_options`"},
  };
  for (const auto& c : cases) {
    auto r = read(c.body);
    // A fatal check, because the next line reads error(), which has meaning only on a failed
    // result.
    ASSERT_FALSE(r.ok()) << c.body;
    // A prefix comparison, since the error text goes on after the wanted part, for instance with
    // the position.
    EXPECT_TRUE(r.error().to_string().starts_with(c.want)) << c.body << " -> " << r.error().to_string();
  }
  // Null free-form members read as absent; null input is read (and refused later).
  auto r = request(R"({"input":null,"tools":null,"metadata":null,"temperature":1})");
  EXPECT_TRUE(r.input.is_null());
  EXPECT_FALSE(r.tools.has_value());
  // The JSON integer 1 is accepted for a float member and reads as 1.0f.
  EXPECT_EQ(r.temperature, std::optional<float>(1.0f));
}

TEST(ResponsesRequest, StatelessContract) {
  struct Case {
    const char* extra;
    std::string want;
  };
  // The refused cases carry one offending member apiece, because the check reports the first one
  // it meets. Some members are refused for being present, others for their value: max_tool_calls
  // is refused even at 0 and service_tier even when empty, while an empty previous_response_id,
  // prompt, include or conversation passes, as the last case shows.
  const Case cases[] = {
      {R"("stream":true)", "stream is not supported by the stateless /v1/responses subset"},
      {R"("store":true)", "store=true requires persisted Responses state, which DE Durevo does not implement"},
      {R"("previous_response_id":"r")",
       "previous_response_id requires persisted Responses state, which DE Durevo does not implement"},
      {R"("conversation":{"id":"c"})",
       "conversation requires persisted Responses state, which DE Durevo does not implement"},
      {R"("background":true)", "background responses are not supported by DE Durevo"},
      {R"("max_tool_calls":0)", "max_tool_calls is not supported by the stateless /v1/responses subset"},
      {R"("parallel_tool_calls":false)",
       "parallel_tool_calls=false is not supported by the stateless /v1/responses subset"},
      {R"("service_tier":"")", "service_tier supports only auto/default on local DE Durevo"},
      {R"("prompt_cache_key":"k")", "explicit prompt-cache routing is not supported by DE Durevo"},
      {R"("stream_options":{"a":1})",
       "stream_options requires streaming Responses events, which DE Durevo does not implement"},
      {R"("prompt":"p")", "hosted prompt references are not supported by DE Durevo"},
      {R"("include":["x"])", "include expansions are not supported by the stateless /v1/responses subset"},
      {R"("truncation":"auto")", "only truncation=disabled is supported by DE Durevo"},
      // Accepted: the harmless forms.
      {R"("store":false,"background":false,"parallel_tool_calls":true,"previous_response_id":"","include":[],)"
       R"("truncation":"disabled","service_tier":"auto","conversation":{},"prompt":"")",
       ""},
  };
  for (const auto& c : cases) {
    // Splices the case into a minimal valid body: "stream":true becomes
    // {"input":"x","stream":true}. The input member is needed because the reader refuses a body
    // without it.
    auto r = request(std::string(R"({"input":"x",)") + c.extra + "}");
    auto v = validate_stateless_contract(r);
    // An empty want stands for acceptance, so one comparison serves both outcomes.
    EXPECT_EQ(v.ok() ? "" : v.error().message, c.want) << c.extra;
    if (!v.ok()) {
      EXPECT_EQ(v.error().code, "unsupported_parameter");
    }
  }
}

TEST(ResponsesRequest, BuildsTheChatRequest) {
  // The input mixes the accepted spellings: parts with and without a type, a call with call_id and
  // one with just id, arguments as an object or left out, an item with no type that is known by
  // its role, and a flat as well as a nested tool.
  auto r = request(R"({"model":"m","instructions":"Be brief.","input":[
      {"type":"message","role":"user","content":[{"type":"input_text","text":"a"},{"text":"b"}]},
      {"type":"function_call","call_id":"c1","name":"f","arguments":{"x":1}},
      {"type":"function_call","id":"c2","name":"g"},
      {"type":"function_call_output","call_id":"c1","output":"r1"},
      {"role":"assistant","content":"done"}],
    "tools":[{"type":"function","name":"f","parameters":{"type":"object"},"extra":1},
             {"type":"function","function":{"name":"g"}}],
    "tool_choice":{"type":"function","name":"f"},
    "text":{"format":{"type":"json_object"}},
    "max_output_tokens":9,"temperature":0.5,"user":"u"})");
  auto chat = build_chat_request(r);
  ASSERT_TRUE(chat.ok()) << chat.error().message;
  EXPECT_EQ(chat->model, std::optional<std::string>("m"));
  EXPECT_EQ(chat->max_completion_tokens, std::optional<uint32_t>(9));
  EXPECT_EQ(chat->sampling.temperature, std::optional<float>(0.5f));
  // The user member travels inside the chat metadata, which is a string holding serialized JSON
  // and not an object.
  EXPECT_EQ(chat->metadata, std::optional<std::string>(R"({"user":"u"})"));
  // One system message from the instructions plus five input items, less one because the two
  // adjacent calls share an assistant message: 1 + 5 - 1 = 5. The check is fatal since the lines
  // below index up to messages[4].
  ASSERT_EQ(chat->messages.size(), 5u);
  EXPECT_EQ(chat->messages[0].role, "system");
  // Text parts are joined with no separator, so "a" and "b" give "ab".
  EXPECT_EQ(chat->messages[1].content->text(), "ab");
  EXPECT_EQ(chat->messages[2].role, "assistant");
  // The chat form wants arguments as a string, so the object {"x":1} is written out as JSON text
  // and absent arguments become "{}". The second call has no call_id and takes its id member
  // instead.
  EXPECT_EQ(base::json::write(*chat->messages[2].tool_calls),
            R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}])");
  EXPECT_EQ(chat->messages[3].role, "tool");
  // The output is tied to its call by call_id. The call has to come earlier in the input; the
  // refusal cases below show an unmatched output being rejected.
  EXPECT_EQ(chat->messages[3].tool_call_id, std::optional<std::string>("c1"));
  EXPECT_EQ(chat->messages[4].content->text(), "done");
  // The flat tool is wrapped in a function object and its unknown member "extra" is dropped; the
  // tool that is already nested comes out unchanged.
  EXPECT_EQ(base::json::write(*chat->tools),
            R"([{"type":"function","function":{"name":"f","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"g"}}])");
  EXPECT_EQ(base::json::write(*chat->tool_choice), R"({"type":"function","function":{"name":"f"}})");
  EXPECT_EQ(base::json::write(*chat->response_format), R"({"type":"json_object"})");
  EXPECT_FALSE(chat->stream);
}

// Floats beyond the 32-bit range reach the chat request as the infinities they read as, for the
// session to refuse as it refuses them on chat completions; they never fall back to defaults.
TEST(ResponsesRequest, OutOfRangeSamplingFloatsAreForwardedNotDropped) {
  // The largest finite 32-bit float is about 3.4028e38, so 1e39 reads as plus infinity and -3.5e38
  // as minus infinity.
  auto chat = build_chat_request(request(R"({"input":"hi","temperature":1e39,"top_p":-3.5e38})"));
  ASSERT_TRUE(chat.ok()) << chat.error().message;
  ASSERT_TRUE(chat->sampling.temperature.has_value());
  EXPECT_TRUE(std::isinf(*chat->sampling.temperature) && *chat->sampling.temperature > 0);
  ASSERT_TRUE(chat->sampling.top_p.has_value());
  EXPECT_TRUE(std::isinf(*chat->sampling.top_p) && *chat->sampling.top_p < 0);
  // The counterpart just inside the range: 3.4e38 must stay finite and arrive unchanged.
  auto plain = build_chat_request(request(R"({"input":"hi","temperature":3.4e38})"));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(plain->sampling.temperature, std::optional<float>(3.4e38f));
}

TEST(ResponsesRequest, TranslationRefusals) {
  struct Case {
    const char* body;
    std::string want;
    std::string code;
  };
  // Messages name the offending element by index, as in input[1].output. Several cases fix
  // precedence: a call_id of the wrong type is an error even when a usable id is present, and an
  // explicit unsupported type is refused even when the item has a role. A nested function object
  // is accepted in tools but not in tool_choice, which takes the flat name.
  const Case cases[] = {
      {R"({"input":[]})", "input must not be empty", "invalid_request"},
      {R"({"input":7})", "input must be a string or an array of Responses input items", "invalid_request"},
      {R"({"input":[1]})", "input[0] must be an object", "invalid_request"},
      {R"({"input":[{"type":"function_call","call_id":"c"}]})", "input[0].name must be a string", "invalid_request"},
      {R"({"input":[{"type":"function_call","name":"f","call_id":1,"id":"x"}]})", "input[0].call_id must be a string",
       "invalid_request"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":"o"}]})",
       "No tool call found for function call output with call_id 'c'", "invalid_request"},
      {R"({"input":[{"type":"function_call","name":"f","call_id":"c"},{"type":"function_call_output","call_id":"c"}]})",
       "input[1].output is required", "invalid_request"},
      {R"({"input":[{"type":"function_call","name":"f","call_id":"c"},)"
       R"({"type":"function_call_output","call_id":"c","output":5}]})",
       "input[1].output must be a string or text-part array", "invalid_request"},
      {R"({"input":[{"type":"reasoning","role":"user"}]})",
       "input[0] type 'reasoning' is not supported by the stateless /v1/responses subset", "unsupported_parameter"},
      {R"({"input":[{"content":"x"}]})", "input[0].role must be a string", "invalid_request"},
      {R"({"input":[{"role":"user","content":[1]}]})", "input[0].content[0] must be a text object", "invalid_request"},
      {R"({"input":[{"role":"user","content":[{"type":"input_image"}]}]})",
       "input[0].content[0] type 'input_image' is not supported by /v1/responses", "unsupported_parameter"},
      {R"({"input":[{"role":"user","content":[{"type":"text"}]}]})", "input[0].content[0].text must be a string",
       "invalid_request"},
      {R"({"input":[{"role":"user","content":{}}]})", "input[0].content must be a string or text-part array",
       "invalid_request"},
      {R"({"input":"x","tools":{}})", "tools must be an array", "invalid_request"},
      {R"({"input":"x","tools":[1]})", "tools[0] must be an object", "invalid_request"},
      {R"({"input":"x","tools":[{"type":"web_search"}]})",
       "tools[0] type 'web_search' is not supported; only function tools are available", "unsupported_parameter"},
      {R"({"input":"x","tools":[{}]})", "tools[0] type 'unknown' is not supported; only function tools are available",
       "unsupported_parameter"},
      {R"({"input":"x","tools":[{"type":"function"}]})", "tools[0].name must be a string", "invalid_request"},
      {R"({"input":"x","tool_choice":{}})", "object tool_choice only supports type=function", "unsupported_parameter"},
      {R"({"input":"x","tool_choice":{"type":"function","function":{"name":"f"}}})",
       "tool_choice.name must be a string", "invalid_request"},
      {R"({"input":"x","text":{"format":{"type":"xml"}}})", "text.format.type 'xml' is not supported",
       "unsupported_parameter"},
  };
  for (const auto& c : cases) {
    // The bodies must get through the reader, so the refusals seen here come from the translation
    // step alone.
    auto chat = build_chat_request(request(c.body));
    ASSERT_FALSE(chat.ok()) << c.body;
    EXPECT_EQ(chat.error().message, c.want) << c.body;
    EXPECT_EQ(chat.error().code, c.code) << c.body;
    // Refusals caused by the client's input are 400; a 500 here would mean the assembled chat
    // object was itself rejected.
    EXPECT_EQ(chat.error().status, 400);
  }
}

TEST(ResponsesOutput, FromTheChatCompletion) {
  auto r = request(R"({"input":"x","temperature":0.7})");
  // The prefix "chatcmpl-" is cut from the id and the rest, 42, is reused: resp_42 for the
  // response, rs_42 for the reasoning item, and fc_42_0 and fc_42_1 for the calls, numbered by
  // position.
  auto out = build_responses_output(
      r,
      json(
          R"({"id":"chatcmpl-42","created":5,"model":"m","choices":[{"message":{"content":null,)"
          R"("reasoning_content":"think","tool_calls":[{"id":"call_0","function":{"name":"f","arguments":{"a":1}}},)"
          R"({"id":"call_1","function":{"name":"g"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10}})"));
  ASSERT_TRUE(out.ok()) << out.error().message;
  // Compared as text, so members are expected in alphabetical order. Null content beside tool
  // calls yields no message item. The temperature prints as 0.699999988079071 because 0.7 was
  // stored as a 32-bit float. With completion_tokens absent, output_tokens is null but the total
  // is still 10.
  EXPECT_EQ(base::json::write(*out),
            R"({"created_at":5,"error":null,"id":"resp_42","incomplete_details":null,"instructions":null,)"
            R"("max_output_tokens":null,"metadata":{},"model":"m","object":"response","output":[)"
            R"({"id":"rs_42","summary":[{"text":"think","type":"summary_text"}],"type":"reasoning"},)"
            R"({"arguments":"{\"a\":1}","call_id":"call_0","id":"fc_42_0","name":"f","status":"completed",)"
            R"("type":"function_call"},{"arguments":"{}","call_id":"call_1","id":"fc_42_1","name":"g",)"
            R"("status":"completed","type":"function_call"}],"parallel_tool_calls":true,"previous_response_id":null,)"
            R"("reasoning":{},"service_tier":"default","status":"completed","store":false,)"
            R"("temperature":0.699999988079071,"text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[],)"
            R"("top_p":null,"truncation":"disabled","usage":{"input_tokens":10,"input_tokens_details":)"
            R"({"cached_tokens":null},"output_tokens":null,"output_tokens_details":{"reasoning_tokens":null},)"
            R"("total_tokens":10},"user":null})");
  // Empty content without calls still gives a message item; "length" is incomplete.
  out = build_responses_output(
      r,
      json(R"({"id":"x7","created":0,"model":"m","choices":[{"message":{"content":""},"finish_reason":"length"}]})"));
  ASSERT_TRUE(out.ok());
  // An id without the chat prefix is used whole, giving msg_x7. The item itself stays "completed"
  // although the response around it is "incomplete".
  EXPECT_EQ(base::json::write(*out->find("output")),
            R"([{"content":[{"annotations":[],"logprobs":[],"text":"","type":"output_text"}],"id":"msg_x7",)"
            R"("role":"assistant","status":"completed","type":"message"}])");
  EXPECT_EQ(out->find("status")->as_string(), "incomplete");
  EXPECT_EQ(base::json::write(*out->find("incomplete_details")), R"({"reason":"max_output_tokens"})");
  EXPECT_TRUE(out->find("usage")->is_null());

  struct Bad {
    const char* completion;
    std::string want;
  };
  // The bodies grow by about one member per case, so each gets past the earlier checks and stops
  // at the next: id, created, model, choice, message, then the tool call's id, function and
  // function name.
  const Bad bad[] = {
      {R"({"created":1})", "chat completion response did not include id"},
      {R"({"id":"i","model":"m"})", "chat completion response did not include created"},
      {R"({"id":"i","created":1})", "chat completion response did not include model"},
      {R"({"id":"i","created":1,"model":"m","choices":[]})", "chat completion response did not include a choice"},
      {R"({"id":"i","created":1,"model":"m","choices":[{}]})", "chat completion choice did not include a message"},
      {R"({"id":"i","created":1,"model":"m","choices":[{"message":{"tool_calls":[{"function":{}}]}}]})",
       "chat completion tool call did not include an id"},
      {R"({"id":"i","created":1,"model":"m","choices":[{"message":{"tool_calls":[{"id":"c"}]}}]})",
       "chat completion tool call did not include function"},
      {R"({"id":"i","created":1,"model":"m","choices":[{"message":{"tool_calls":[{"id":"c","function":{}}]}}]})",
       "chat completion tool call did not include function.name"},
  };
  for (const auto& b : bad) {
    auto o = build_responses_output(r, json(b.completion));
    ASSERT_FALSE(o.ok()) << b.completion;
    // A completion lacking a needed member is the server's own failure, not the client's, hence
    // 500 and not 400.
    EXPECT_EQ(o.error().status, 500);
    EXPECT_EQ(o.error().message, b.want);
  }
}

TEST(ResponsesOutput, Usage) {
  EXPECT_TRUE(responses_usage(nullptr).is_null());
  const auto usage = json(R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":99,)"
                          R"("prompt_tokens_details":{"cached_tokens":2}})");
  // The total is computed, not copied: 3 + 4 = 7, although the completion claims 99.
  EXPECT_EQ(base::json::write(responses_usage(&usage)),
            R"({"input_tokens":3,"input_tokens_details":{"cached_tokens":2},"output_tokens":4,)"
            R"("output_tokens_details":{"reasoning_tokens":null},"total_tokens":7})");
  // A usage value that is not an object still gives the full shape, with null counts. The total is
  // null as well, since neither count is known; one known count is enough for a total, as in the
  // completion test above.
  const auto odd = json("[1]");
  EXPECT_EQ(base::json::write(responses_usage(&odd)),
            R"({"input_tokens":null,"input_tokens_details":{"cached_tokens":null},"output_tokens":null,)"
            R"("output_tokens_details":{"reasoning_tokens":null},"total_tokens":null})");
}

}  // namespace
}  // namespace zo::server::openai
