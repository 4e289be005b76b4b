/*
 * Pins the Ollama layer down by exact text: bodies go through the parse functions, the bound
 * records go on to the option checks and the translation, and the results are compared as written
 * JSON or as full error messages. The tests share no state; the session-dependent ones build their
 * configuration from one helper whose numbers the expected values depend on. Because messages and
 * key order are matched literally, rewording an error, reordering a written key or changing a
 * limit shows up here as a failure. The later tests cover keep-alive values, date formatting and
 * the NDJSON stream.
 */
#include "server/ollama/translate.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "server/ollama/keep_alive.h"
#include "server/ollama/ndjson.h"
#include "server/ollama/wire.h"

namespace zo::server::ollama {
namespace {

// Takes the value without checking the result, so it is meant for literals that are valid JSON.
Value parse(std::string_view text) { return base::json::parse(text).value(); }

std::string message_of(const state::ErrorReply& e) { return e.body.error.message; }

// Gives a capacity of 16 x 1024 = 16384 tokens, with a batch limit of 2048 well below it. The gap
// lets a test tell which of the two bounded a result. Leaving `max_output` out means that no
// output budget is advertised.
sdk::EngineSessionConfig config_16x1024(std::optional<uint32_t> max_output = std::nullopt) {
  sdk::EngineSessionConfig c;
  c.kv_config.block_size_tokens = 16;
  c.kv_config.total_blocks = 1024;
  c.max_batch_tokens = 2048;
  c.max_output_tokens = max_output;
  return c;
}

// The column in each message counts characters up to where reading stopped. In `{"model":"m"}` the
// missing `messages` is noticed at the closing brace, column 13; the duplicate is noticed once the
// second key has been read, column 38. Faults inside a nested value are prefixed with its path,
// such as `messages[0]` or `options.stop`.
TEST(OllamaWireTest, BodyRejectionsNameTheFaultAndItsPlace) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"model":"m"})",
       "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 column 13"},
      {R"({"messages":[{"content":"x"}]})",
       "Failed to deserialize the JSON body into the target type: messages[0]: missing field `role` at line 1 "
       "column 28"},
      {R"({"messages":[],"think":true,"thinking":false})",
       "Failed to deserialize the JSON body into the target type: duplicate field `think` at line 1 column 38"},
      {R"({"messages":[],"stream":null})",
       "Failed to deserialize the JSON body into the target type: stream: invalid type: null, expected a boolean "
       "at line 1 column 28"},
      {R"({"messages":[],"options":{"stop":5}})",
       "Failed to deserialize the JSON body into the target type: options.stop: data did not match any variant of "
       "untagged enum OllamaStopInput at line 1 column 34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_ollama_chat_body(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Records that keep unknown keys are read from objects only: a positional array, like any other
// non-object value, is a type error naming the record, at the top level and nested alike.
TEST(OllamaWireTest, RecordsAreReadFromObjectsOnly) {
  constexpr std::string_view kPrefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  // An array is reported at the column before its opening bracket, since it is refused without
  // being entered: `{"messages":[` is 13 characters long, so the inner array is at column 13. A
  // scalar is reported after its last character, which puts `5` at column 1 and not 0.
  const Case chat_cases[] = {
      {"[]", "invalid type: sequence, expected struct OllamaChatRequest at line 1 column 0"},
      {R"(["m",[]])", "invalid type: sequence, expected struct OllamaChatRequest at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct OllamaChatRequest at line 1 column 1"},
      {R"({"messages":[["user","hi"]]})",
       "messages[0]: invalid type: sequence, expected struct OllamaMessage at line 1 column 13"},
      {R"({"messages":[],"options":[]})",
       "options: invalid type: sequence, expected struct OllamaOptions at line 1 column 25"},
      {R"({"messages":[{"role":"u","tool_calls":[["id"]]}]})",
       "messages[0].tool_calls[0]: invalid type: sequence, expected struct OllamaToolCall at line 1 column 39"},
      {R"({"messages":[{"role":"u","tool_calls":[{"function":["f"]}]}]})",
       "messages[0].tool_calls[0].function: invalid type: sequence, expected struct OllamaFunctionCall at line 1 "
       "column 51"},
  };
  for (const Case& c : chat_cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_ollama_chat_body(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(kPrefix) + std::string(c.error));
  }
  auto generate = parse_ollama_generate_body(R"(["m","hi"])");
  ASSERT_FALSE(generate.ok());
  EXPECT_EQ(generate.error(),
            std::string(kPrefix) + "invalid type: sequence, expected struct OllamaGenerateRequest at line 1 column 0");
  auto show = parse_ollama_show_body(R"(["m"])");
  ASSERT_FALSE(show.ok());
  EXPECT_EQ(show.error(),
            std::string(kPrefix) + "invalid type: sequence, expected struct OllamaShowRequest at line 1 column 0");
  // The counterpart of the refusals above: the same record given as an object binds, here through
  // the alias `name`.
  EXPECT_TRUE(parse_ollama_show_body(R"({"name":"m"})").ok());
}

// Parsing accepts unknown keys and stores them per record; refusing them is a separate step that
// the caller takes with a prefix of its choice. The body also ends in text after the JSON value,
// which the reader ignores.
TEST(OllamaWireTest, UnknownKeysAreKeptAndTheFirstInByteOrderIsRefused) {
  auto r = parse_ollama_chat_body(
      R"({"messages":[{"role":"user","name":"x"}],"options":{"typical_p":0.9,"mirostat":1},"stream":false} trailing)");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->stream);
  EXPECT_EQ(r->messages[0].content, "");
  // `typical_p` comes first in the body but `mirostat` is named, because the stored keys are
  // ordered by their bytes. The reply thus does not depend on the order the client used.
  EXPECT_EQ(message_of(reject_unsupported_fields(r->options.extra, "options").error()),
            "Ollama-compatible field `options.mirostat` is not supported by this DE Durevo endpoint yet");
  EXPECT_EQ(message_of(reject_unsupported_fields(r->messages[0].extra, "messages[]").error()),
            "Ollama-compatible field `messages[].name` is not supported by this DE Durevo endpoint yet");
  // `think` belongs to the chat record but not to the generate record, so here it is an unknown
  // key just like `suffix`. `suffix` sorts first and is the one named. The prefix `request` stands
  // for the top level and is left out of the message.
  auto g = parse_ollama_generate_body(R"({"think":true,"suffix":"x"})");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(message_of(reject_unsupported_fields(g->extra, "request").error()),
            "Ollama-compatible field `suffix` is not supported by this DE Durevo endpoint yet");
  // An alias and its main key count as the same field, so sending both is a duplicate, reported
  // under the main name `model` even though `name` came first.
  auto show = parse_ollama_show_body(R"({"name":"m","model":"n"})");
  ASSERT_FALSE(show.ok());
  EXPECT_NE(show.error().find("duplicate field `model`"), std::string::npos) << show.error();
  EXPECT_EQ(parse_ollama_show_body(R"({"name":"m"})")->model, "m");
}

// Fields left out are the unset ones: `done_reason`, `warning` and `context` for the reply, `id`
// and `thinking` among others for the message. An empty string or a zero count is still written,
// and so is `arguments`, as null, when nothing was assigned to it.
TEST(OllamaWireTest, WrittenRecordsLeaveOutAbsentFields) {
  OllamaGenerateResponse g;
  g.model = "m";
  g.created_at = "2000-02-29T00:00:00Z";
  EXPECT_EQ(base::json::write(to_json(g)),
            R"({"model":"m","created_at":"2000-02-29T00:00:00Z","response":"","done":true,"total_duration":0,)"
            R"("load_duration":0,"prompt_eval_count":0,"prompt_eval_duration":0,"eval_count":0,"eval_duration":0})");
  OllamaMessage m;
  m.role = "assistant";
  OllamaToolCall call;
  call.function.name = "f";
  m.tool_calls = std::vector<OllamaToolCall>{call};
  EXPECT_EQ(base::json::write(to_json(m)),
            R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":null}}]})");
}

TEST(OllamaWireTest, U32OptionsAndErrorReply) {
  // A negative number means unset, not an error. The next two values sit on either side of the
  // limit: 4294967295 is the largest that fits 32 bits, and one more is refused.
  EXPECT_EQ(*ollama_u32_option(-1, "top_k"), std::nullopt);
  EXPECT_EQ(*ollama_u32_option(4294967295, "top_k"), 4294967295u);
  EXPECT_EQ(message_of(ollama_u32_option(4294967296, "top_k").error()),
            "Ollama options.top_k value 4294967296 exceeds the u32 range");
  // The Ollama error body carries the message alone; the code `model_not_found` does not reach the
  // client, while the status does.
  http::Response res = ollama_error_http_response(state::error_response(404, "model_not_found", "gone"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"gone"})");
}

TEST(OllamaTranslateTest, NumCtxAndNumPredictAgainstTheSessionGeometry) {
  const sdk::EngineSessionConfig c = config_16x1024();
  EXPECT_EQ(*validate_ollama_num_ctx(c, 16384), 16384u);
  EXPECT_EQ(*validate_ollama_num_ctx(c, -1), std::nullopt);
  // The two values just outside the accepted range 1..16384. Zero is refused and not read as "no
  // limit", which is what -1 above stands for.
  for (int64_t bad : {int64_t{0}, int64_t{16385}}) {
    auto r = validate_ollama_num_ctx(c, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().body.error.code, "context_length_exceeded");
    EXPECT_EQ(message_of(r.error()), "Ollama options.num_ctx requested " + std::to_string(bad) +
                                         " tokens, but this DE Durevo session is configured for 16384; restart ZO "
                                         "with a matching --total-blocks value or lower OpenClaw's "
                                         "contextTokens/contextWindow");
  }
  // A value that does not fit 32 bits gets another error code than one that merely exceeds the
  // capacity.
  EXPECT_EQ(validate_ollama_num_ctx(c, 4294967296).error().body.error.code, "invalid_request");

  // No output budget is advertised in this configuration, so the batch limit stands in for it:
  // min(16384, 2048) = 2048.
  auto fill = resolve_ollama_num_predict(c, -1);
  EXPECT_EQ(fill->max_tokens, 2048u);
  EXPECT_TRUE(fill->fills_context);
  // The advertised 100000 takes the place of the batch limit and is then cut to the capacity of
  // 16384.
  EXPECT_EQ(resolve_ollama_num_predict(config_16x1024(100000), -2)->max_tokens, 16384u);
  // An explicit budget is saturated to 32 bits but not lowered to the capacity, and as the next
  // check shows, it does not carry the fill mark.
  EXPECT_EQ(resolve_ollama_num_predict(c, 5000000000)->max_tokens, 4294967295u);
  EXPECT_FALSE(resolve_ollama_num_predict(c, 7)->fills_context);
  // 0 and -3 enclose the two accepted negative values, -1 and -2.
  for (int64_t bad : {int64_t{0}, int64_t{-3}}) {
    EXPECT_EQ(message_of(resolve_ollama_num_predict(c, bad).error()),
              "Ollama options.num_predict must be a positive token budget or the sentinels -1/-2 (received " +
                  std::to_string(bad) + ")");
  }
  // The limit is inclusive: ten tokens fit a `num_ctx` of 10, and eleven are refused, not cut.
  EXPECT_TRUE(enforce_ollama_num_ctx_prompt_budget(10, 10).ok());
  EXPECT_EQ(message_of(enforce_ollama_num_ctx_prompt_budget(10, 11).error()),
            "prompt has 11 tokens but options.num_ctx is 10; ZO does not truncate prompts, raise num_ctx or shorten "
            "the prompt");
}

TEST(OllamaTranslateTest, ThinkFormatAndKeepAliveValues) {
  struct ThinkCase {
    std::string_view json;
    std::optional<bool> want;  // nullopt with `fails`: refused
    bool fails = false;
  };
  // Level words are matched after trimming and without regard to case. The string "true" is not a
  // level word and is refused although the boolean is accepted. JSON null succeeds with no value,
  // which is why `fails` is needed to tell it from a refusal.
  const ThinkCase thinks[] = {
      {"true", true},
      {"false", false},
      {"\"HIGH\"", true},
      {"\" low \"", true},
      {"\"OFF\"", false},
      {"\"true\"", std::nullopt, true},
      {"1", std::nullopt, true},
      {"null", std::nullopt},
  };
  for (const ThinkCase& t : thinks) {
    SCOPED_TRACE(t.json);
    auto r = resolve_ollama_thinking(parse(t.json));
    // Asserted before the value is read, because a refused result holds none.
    ASSERT_EQ(r.ok(), !t.fails);
    if (r.ok()) {
      EXPECT_EQ(*r, t.want);
    }
  }
  EXPECT_EQ(message_of(resolve_ollama_thinking(parse("1")).error()),
            "Ollama-compatible field `think` must be a boolean or thinking level string");

  // The first dereference opens the result, the second the optional inside it.
  EXPECT_EQ(base::json::write(**ollama_format_to_openai(parse("\"JSON\""))), R"({"type":"json_object"})");
  // An empty object is still a schema, so it is wrapped and not taken for an absent format.
  EXPECT_EQ(base::json::write(**ollama_format_to_openai(parse("{}"))),
            R"({"type":"json_schema","json_schema":{"name":"ollama_format","schema":{}}})");
  EXPECT_EQ(base::json::write(**ollama_format_to_openai(parse(R"({"type":"json_object"})"))),
            R"({"type":"json_object"})");
  // Unlike `think`, the format word is not trimmed: one leading space is enough for a refusal, and
  // the message quotes the value as received.
  EXPECT_EQ(message_of(ollama_format_to_openai(parse("\" json\"")).error()),
            "Ollama-compatible field `format` must be \"json\" or a JSON Schema object (received \" json\")");

  // Numeric zero of either sign asks for an unload, as does the text 0 alone or with the unit s, m
  // or h, trimmed and in either case.
  for (std::string_view yes : {"0", "\"0\"", "\"0s\"", "\"0m\"", "\" 0H \"", "0.0", "-0.0"}) {
    EXPECT_TRUE(keep_alive_requests_unload(parse(yes))) << yes;
  }
  // Near misses: "0ms" and the text "0.0" are not recognised as zero, although the number 0.0 is.
  // Negative and positive durations keep the model, and an absent value does too.
  for (std::string_view no : {"\"0ms\"", "\"0.0\"", "-1", "\"-1\"", "\"5m\"", "300", "true", "{}"}) {
    EXPECT_FALSE(keep_alive_requests_unload(parse(no))) << no;
  }
  EXPECT_FALSE(keep_alive_requests_unload(std::nullopt));
}

TEST(OllamaTranslateTest, ChatRequestTranslation) {
  // The eight signature bytes of a PNG and four more are enough, as the image type is told from
  // the leading bytes. Twelve bytes encode to sixteen characters without padding.
  const std::string png = base::base64_encode(std::string("\x89PNG\r\n\x1a\nrest", 12));
  auto request = parse_ollama_chat_body(
      R"({"model":"m","messages":[{"role":"user","content":"describe","images":[")" + png +
      R"(","data:image/jpeg;base64,)" + png +
      R"("]},{"role":"assistant","thinking":"hm","tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]},)"
      R"({"role":"tool","tool_name":"f","content":"2"}],"options":{"top_k":-1,"seed":-1,"stop":["x"]},"format":"json"})");
  ASSERT_TRUE(request.ok()) << request.error();
  // The thinking choice and the output budget are resolved beforehand and passed in; the
  // translation copies them to `reasoning`, `max_tokens` and `clamp_output_to_context`.
  auto chat = ollama_chat_to_openai_request(std::move(request).value(), true, OllamaOutputBudget{2048, true});
  ASSERT_TRUE(chat.ok()) << message_of(chat.error());
  ASSERT_EQ(chat->messages.size(), 3u);
  const auto& parts = chat->messages[0].content->parts();
  // One part for the text, then one for each of the two images in their order.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "describe");
  // The media type comes from the bytes, never from the client's data URI.
  EXPECT_EQ(base::json::write(*parts[2].image_url), R"({"url":"data:image/png;base64,)" + png + R"("})");
  EXPECT_EQ(chat->messages[1].reasoning_content, "hm");
  EXPECT_EQ(base::json::write(*chat->messages[1].tool_calls), R"([{"function":{"name":"f","arguments":{"a":1}}}])");
  // A tool result is tied to its call by the tool's name only, so no call id is made up for it.
  EXPECT_EQ(chat->messages[2].name, "f");
  EXPECT_FALSE(chat->messages[2].tool_call_id);
  // The -1 sent for `top_k` and `seed` means unset and must not arrive as a number.
  EXPECT_FALSE(chat->sampling.top_k);
  EXPECT_FALSE(chat->sampling.seed);
  EXPECT_EQ(chat->max_tokens, 2048u);
  EXPECT_TRUE(chat->clamp_output_to_context);
  EXPECT_EQ(chat->metadata, "ollama:/api/chat");
  EXPECT_FALSE(chat->stream);
  EXPECT_EQ(base::json::write(*chat->reasoning), "true");
  EXPECT_EQ(base::json::write(*chat->response_format), R"({"type":"json_object"})");

  struct Bad {
    std::string images;
    std::string_view message;
  };
  // One case per step of the image check: no comma, no base64 mark, nothing left after trimming,
  // and well-formed base64 whose bytes carry no known image signature.
  const Bad bad[] = {
      {R"(["data:image/png;base64"])", "messages[].images data: URI is malformed (missing comma)"},
      {R"(["data:image/png,abcd"])", "messages[].images data: URI must be base64-encoded"},
      {R"(["  "])", "messages[].images contains an empty image payload"},
      {R"(["AAAA"])", "messages[].images must contain base64 PNG, JPEG, GIF, WebP, or BMP image data"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.images);
    auto r = parse_ollama_chat_body(R"({"messages":[{"role":"user","images":)" + b.images + "}]}");
    ASSERT_TRUE(r.ok());
    auto t = ollama_chat_to_openai_request(std::move(r).value(), std::nullopt, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(message_of(t.error()), b.message);
  }
  std::string many = "[";
  // Produces 41 images, one above the limit of 40. The opening bracket is closed by the first `]`
  // of the text appended in the next statement.
  for (int i = 0; i < 41; ++i) many += std::string(i ? "," : "") + "\"" + png + "\"";
  auto r = parse_ollama_chat_body(R"({"messages":[{"role":"user","images":)" + many + "]}]}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(message_of(ollama_chat_to_openai_request(std::move(r).value(), std::nullopt, {}).error()),
            "request carries more than 40 inline images; split the conversation or drop older images");
}

TEST(OllamaNdjsonTest, LinesAndDates) {
  EXPECT_EQ(rfc3339_from_unix_secs(0), "1970-01-01T00:00:00Z");
  // 29 February 2000 checks the leap rule for a century year divisible by 400: 59 days after 1
  // January.
  EXPECT_EQ(rfc3339_from_unix_secs(951782400), "2000-02-29T00:00:00Z");
  OllamaGenerateResponse record;
  record.model = "m";
  record.created_at = "t";
  record.done_reason = "length";
  record.eval_count = 3;
  // Keys are sorted so that the comparison does not depend on the order in which the chunk was
  // built.
  EXPECT_EQ(base::json::write(ollama_chat_final_chunk(record), base::json::WriteOptions{.sort_keys = true}),
            R"({"created_at":"t","done":true,"done_reason":"length","eval_count":3,"eval_duration":0,)"
            R"("load_duration":0,"message":{"content":"","role":"assistant"},"model":"m","prompt_eval_count":0,)"
            R"("prompt_eval_duration":0,"total_duration":0})");
  // With true as first argument the piece of text is written under `response`, the key of the
  // generate reply.
  http::Response res = ollama_ndjson_response({ollama_native_delta_chunk(true, "m", "Hel")});
  EXPECT_EQ(res.headers.get("content-type"), "application/x-ndjson");
  // The test does not supply the timestamp, so only the text around it is compared: 14 characters
  // up to its key's colon, and the last 30, which include the newline that ends the record.
  EXPECT_EQ(res.body.substr(0, 14), R"({"created_at":)");
  EXPECT_EQ(res.body.substr(res.body.size() - 30), R"("model":"m","response":"Hel"})"
                                                   "\n");
}

}  // namespace
}  // namespace zo::server::ollama
