#include "base/json_bind.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zo::base::json {
namespace {

enum class Role { kSystem, kUser, kAssistant };

struct Message {
  Role role = Role::kUser;
  std::optional<std::string> content;
};

struct Kwargs {
  std::optional<bool> enable_thinking;
  std::optional<bool> preserve_thinking;
};

// A string or a list of strings, told apart by trying each in turn.
struct StopInput {
  std::variant<std::string, std::vector<std::string>> v;
};

// A message record or a bare name, told apart by trying each in turn.
struct MessageOrName {
  std::variant<Message, std::string> v;
};

struct Request {
  std::string model = "default";
  std::vector<Message> messages;
  std::optional<uint32_t> max_tokens;
  bool stream = false;
  std::optional<float> temperature;
  std::optional<uint64_t> seed;
  std::optional<Kwargs> chat_template_kwargs;
  std::optional<StopInput> stop;
};

}  // namespace

template <>
struct EnumSpec<Role> {
  static constexpr std::string_view kName = "Role";
  static constexpr std::array<std::pair<std::string_view, Role>, 3> kVariants = {{
      {"system", Role::kSystem},
      {"user", Role::kUser},
      {"assistant", Role::kAssistant},
  }};
};

template <>
struct RecordSpec<Message> {
  static constexpr std::string_view kName = "OpenAiChatMessage";
  static constexpr auto kFields = std::tuple{
      field("role", &Message::role),
      field("content", &Message::content, kDefault),
  };
};

template <>
struct RecordSpec<Kwargs> {
  static constexpr std::string_view kName = "OpenAiChatTemplateKwargs";
  static constexpr auto kFields = std::tuple{
      field("enable_thinking", &Kwargs::enable_thinking, kDefault),
      field("preserve_thinking", &Kwargs::preserve_thinking, kDefault),
  };
  static constexpr bool kDenyUnknown = true;
};

template <>
struct Binder<StopInput> {
  static BindStatus read(const Cursor& c, StopInput& out) {
    if (std::string s; try_read(c, s)) {
      out.v = std::move(s);
      return {};
    }
    if (std::vector<std::string> list; try_read(c, list)) {
      out.v = std::move(list);
      return {};
    }
    return err(c.untagged_mismatch("OpenAiStopInput"));
  }
};

template <>
struct Binder<MessageOrName> {
  static BindStatus read(const Cursor& c, MessageOrName& out) {
    if (Message m; try_read(c, m)) {
      out.v = std::move(m);
      return {};
    }
    if (std::string s; try_read(c, s)) {
      out.v = std::move(s);
      return {};
    }
    return err(c.untagged_mismatch("MessageOrName"));
  }
};

template <>
struct RecordSpec<Request> {
  static constexpr std::string_view kName = "Request";
  static constexpr auto kFields = std::tuple{
      field("model", &Request::model, kDefault),
      field("messages", &Request::messages),
      field("max_tokens", &Request::max_tokens, kDefault).with_alias("max_completion_tokens"),
      field("stream", &Request::stream, kDefault),
      field("temperature", &Request::temperature, kDefault),
      field("seed", &Request::seed, kDefault),
      field("chat_template_kwargs", &Request::chat_template_kwargs, kDefault),
      field("stop", &Request::stop, kDefault),
  };
};

namespace {

struct BindCase {
  std::string text;
  std::string error;  // BindError::to_string()
};

TEST(JsonBind, ErrorsCarryPathMessageAndPosition) {
  const BindCase cases[] = {
      {R"({"model":"m"})", "missing field `messages` at line 1 column 13"},
      {R"({"messages":[{"content":"x"}]})", "messages[0]: missing field `role` at line 1 column 28"},
      {R"({"messages":[{"role":"user"},{}]})", "messages[1]: missing field `role` at line 1 column 31"},
      {R"({"messages":[],"stream":null})", "stream: invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"messages":[],"max_tokens":10.0})",
       "max_tokens: invalid type: floating point `10.0`, expected u32 at line 1 column 32"},
      {R"({"messages":[],"max_tokens":4294967296})",
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"messages":[],"max_tokens":true})",
       "max_tokens: invalid type: boolean `true`, expected u32 at line 1 column 32"},
      {R"({"messages":[],"seed":-1})", "seed: invalid value: integer `-1`, expected u64 at line 1 column 24"},
      {R"({"messages":[],"model":5})", "model: invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"messages":[],"stream":"a\"b"})",
       R"(stream: invalid type: string "a\"b", expected a boolean at line 1 column 30)"},
      {R"({"messages":[],"temperature":1e400})", "temperature: number out of range at line 1 column 34"},
      {R"({"messages":{}})", "messages: invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"messages":null})", "messages: invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"messages":[],"messages":[]})", "duplicate field `messages` at line 1 column 25"},
      {R"({"messages":[],"stream":null, "stream" :null})",
       "stream: invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"messages":[],"max_tokens":1,"max_completion_tokens":2})",
       "duplicate field `max_tokens` at line 1 column 53"},
      {R"({"messages":[],"chat_template_kwargs":{"enable_thinking":true,"x":1}})",
       "chat_template_kwargs: unknown field `x`, expected `enable_thinking` or `preserve_thinking` "
       "at line 1 column 65"},
      {R"({"messages":[],"chat_template_kwargs":5})",
       "chat_template_kwargs: invalid type: integer `5`, expected struct OpenAiChatTemplateKwargs "
       "at line 1 column 39"},
      {R"({"messages":[],"stop":["a",1]})",
       "stop: data did not match any variant of untagged enum OpenAiStopInput at line 1 column 29"},
      {R"({"messages":[],"stop":{} })",
       "stop: data did not match any variant of untagged enum OpenAiStopInput at line 1 column 25"},
      {R"({"messages":[{"role":5}]})", "messages[0].role: expected value at line 1 column 22"},
      {R"({"messages":[{"role":"bot"}]})",
       "messages[0].role: unknown variant `bot`, expected one of `system`, `user`, `assistant` at "
       "line 1 column 26"},
      {R"({"messages":[[]]})",
       "messages[0]: invalid length 0, expected struct OpenAiChatMessage with 2 elements at line 1 "
       "column 15"},
      {R"(["m"])", "invalid length 1, expected struct Request with 8 elements at line 1 column 5"},
      {R"(["m",[],1,true,1.5,2,null,null,7])", "trailing characters at line 1 column 32"},
      {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Request at line 1 column 3"},
      {"null", "invalid type: null, expected struct Request at line 1 column 4"},
      {"{\n  \"messages\": [],\n  \"stream\": 1\n}",
       "stream: invalid type: integer `1`, expected a boolean at line 3 column 13"},
      // Syntax errors carry the path of the value being read.
      {R"({"messages":[{"role":tru}]})", "messages[0].role: expected ident at line 1 column 25"},
      {R"({"messages":[{"role" 1}]})", "messages[0].role: expected `:` at line 1 column 22"},
      {R"({"messages":[{"role":"user",}]})", "messages[0]: trailing comma at line 1 column 29"},
      {R"({"messages":[],})", "trailing comma at line 1 column 16"},
      {R"({"messages":[]} x)", "trailing characters at line 1 column 17"},
      // Errors in the well-formed part before a syntax error come first.
      {R"({"model":5,"messages":[)", "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"messages":[],"stream":1} x)", "stream: invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {R"({"messages":[],"stream":[1,)", "stream: invalid type: sequence, expected a boolean at line 1 column 24"},
      {R"({"messages":[],"messages" 5})", "duplicate field `messages` at line 1 column 26"},
      {R"({"messages":[{"role":"bot"},{"role":)",
       "messages[0].role: unknown variant `bot`, expected one of `system`, `user`, `assistant` at "
       "line 1 column 26"},
      {R"({"messages":[{"role":"user"},{"role":)", "messages[1].role: EOF while parsing a value at line 1 column 37"},
      {R"({"messages":[],"stop":["a",1)", "stop: EOF while parsing a list at line 1 column 28"},
      {R"({"messages":[{"role":"user"}])", "EOF while parsing an object at line 1 column 29"},
      {R"(["m",[],1,tru])", "[3]: expected ident at line 1 column 14"},
      {R"(["m",[],1,true)", "EOF while parsing a list at line 1 column 14"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Request>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // The two kinds of failure are told apart.
  EXPECT_TRUE(from_text<Request>(R"({"messages":[)").error().syntax);
  EXPECT_TRUE(from_text<Request>(R"({"messages":[]} x)").error().syntax);
  EXPECT_TRUE(from_text<Request>(R"({"messages":[],"temperature":1e400})").error().syntax);
  EXPECT_FALSE(from_text<Request>(R"({"model":5,"messages":[)").error().syntax);
  EXPECT_FALSE(from_text<Request>(R"({})").error().syntax);
  // A broken value under a skipped key fails the read too.
  auto skipped = from_text<Request>(R"({"messages":[{"role":"user"}],"zz":{"a":[}})");
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().error().to_string(), "expected value at line 1 column 42");
}

TEST(JsonBind, ReadsObjectsAndPositionalArrays) {
  auto r = from_text<Request>(
      R"({"messages":[{"role":"system","content":"be brief"},["user"],{"role":{"assistant":null},"content":null}],
          "max_completion_tokens":7,"temperature":1,"stop":"END","unknown":[1,{"x":2}],"unknown":3,
          "chat_template_kwargs":{"enable_thinking":false}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->model, "default");
  ASSERT_EQ(r->messages.size(), 3u);
  EXPECT_EQ(r->messages[0].role, Role::kSystem);
  EXPECT_EQ(r->messages[0].content, "be brief");
  EXPECT_EQ(r->messages[1].role, Role::kUser);
  EXPECT_FALSE(r->messages[1].content.has_value());
  EXPECT_EQ(r->messages[2].role, Role::kAssistant);
  EXPECT_EQ(r->max_tokens, 7u);
  EXPECT_EQ(r->temperature, 1.0f);
  EXPECT_FALSE(r->stream);
  EXPECT_EQ(std::get<std::string>(r->stop->v), "END");
  EXPECT_EQ(r->chat_template_kwargs->enable_thinking, false);
  EXPECT_FALSE(r->chat_template_kwargs->preserve_thinking.has_value());

  auto p = from_text<Request>(R"(["m",[],null,true])");
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->model, "m");
  EXPECT_TRUE(p->stream);
  auto list = from_text<Request>(R"({"messages":[],"stop":["a","b"]})");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(std::get<std::vector<std::string>>(list->stop->v).size(), 2u);
}

TEST(JsonBind, ValuePathDiffers) {
  // A tree behaves as a map: the last duplicate wins; no positions; surplus elements counted.
  auto v = parse(R"({"messages":[],"messages":[{"role":"user"}],"stream":"x"})");
  ASSERT_TRUE(v.ok());
  auto r = from_value<Request>(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "stream: invalid type: string \"x\", expected a boolean");
  v->erase("stream");
  auto ok = from_value<Request>(*v);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->messages.size(), 1u);
  auto surplus = from_value<Request>(*parse(R"(["m",[],1,true,1.5,2,null,null,7])"));
  EXPECT_EQ(surplus.error().to_string(), "invalid length 9, expected fewer elements in array");
  auto role = from_value<Message>(*parse(R"({"role":5})"));
  EXPECT_EQ(role.error().to_string(), "role: invalid type: integer `5`, expected string or map");
  // An untagged mismatch at the top has no position.
  auto stop = from_text<StopInput>("5");
  EXPECT_EQ(stop.error().to_string(), "data did not match any variant of untagged enum OpenAiStopInput");
  // Inside an untagged alternative, duplicate keys still fail the alternative.
  EXPECT_FALSE(from_text<StopInput>(R"({"a":1,"a":2})").ok());
  // Also a record's duplicate key deep in the document: the alternative's cursor holds no text,
  // and placing the duplicate once read the document through it, out of bounds.
  auto dup = from_text<std::vector<MessageOrName>>(R"(  ["a", {"role":"user","content":"x","content":"y"}])");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(),
            "[1]: data did not match any variant of untagged enum MessageOrName at line 1 column 51");
  auto from_tree = from_value<std::vector<MessageOrName>>(*parse(R"(["a", {"role":"user","role":"user"}])"));
  EXPECT_TRUE(from_tree.ok());
}

TEST(JsonBind, ScalarsAndMaps) {
  struct ScalarCase {
    std::string text;
    std::string error;  // empty: reads
  };
  const ScalarCase u8_cases[] = {
      {"255", ""},
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 20"},
      {"[1]", "invalid type: sequence, expected u8 at line 1 column 0"},
  };
  for (const auto& c : u8_cases) {
    auto r = from_text<uint8_t>(c.text);
    EXPECT_EQ(r.ok() ? "" : r.error().to_string(), c.error) << c.text;
  }
  EXPECT_EQ(from_text<int8_t>("-129").error().to_string(),
            "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(*from_text<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*from_text<double>("-5"), -5.0);
  EXPECT_EQ(*from_text<float>("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(from_text<bool>("1e400").error().to_string(), "number out of range at line 1 column 5");
  EXPECT_EQ(from_text<std::string>("\"\\u0001\\n\"").value(), "\x01\n");

  auto m = from_text<std::map<std::string, uint32_t>>(R"({"2":1,"10":2,"2":3})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("2"), 3u);
  EXPECT_EQ(m->size(), 2u);
  using Map = std::map<std::string, uint32_t>;
  EXPECT_EQ(from_text<Map>("[]").error().to_string(), "invalid type: sequence, expected a map at line 1 column 0");
  using IntMap = std::map<uint32_t, uint32_t>;
  auto im = from_text<IntMap>(R"({"10": 1, "+2": 2, "10": 3})");
  ASSERT_TRUE(im.ok()) << im.error().to_string();
  EXPECT_EQ(*im, (IntMap{{2, 2}, {10, 3}}));
  EXPECT_EQ(from_text<IntMap>(R"({"1": 1, "-1" : 2})").error().to_string(),
            "invalid type: string \"-1\", expected u32 at line 1 column 14");
  EXPECT_EQ(from_text<IntMap>(R"({"4294967296": 1})").error().message,
            "invalid type: string \"4294967296\", expected u32");
  EXPECT_EQ((*from_text<std::map<int8_t, int>>(R"({"-128": 1})")).begin()->first, -128);
  auto any = from_text<std::vector<Value>>(R"([1.50, {"a": null}])");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(write((*any)[0]), "1.50");
  EXPECT_EQ(enum_name(Role::kAssistant), "assistant");
  EXPECT_EQ(one_of(std::array<std::string_view, 1>{"a"}), "`a`");
}

}  // namespace
}  // namespace zo::base::json

// Records holding a group of their keys in a member record (NestedField).
namespace zo::base::json {
namespace {

struct Knobs {
  std::optional<float> temperature;
  std::optional<uint64_t> seed;
};
struct Tuned {
  std::string model;
  Knobs knobs;
  bool stream = false;
};

}  // namespace

template <>
struct RecordSpec<Tuned> {
  static constexpr std::string_view kName = "Tuned";
  static constexpr auto kFields = std::tuple{
      field("model", &Tuned::model),
      field("temperature", &Tuned::knobs, &Knobs::temperature, kDefault),
      field("stream", &Tuned::stream, kDefault),
      field("seed", &Tuned::knobs, &Knobs::seed, kDefault).with_alias("random_seed"),
  };
};

namespace {

TEST(JsonBind, NestedFieldsReadAsKeysOfTheRecordItself) {
  auto r = from_text<Tuned>(R"({"model":"m","random_seed":5,"temperature":0.5})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->knobs.temperature, 0.5f);
  EXPECT_EQ(r->knobs.seed, 5u);
  auto positional = from_text<Tuned>(R"(["m",0.25,true])");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(positional->knobs.temperature, 0.25f);
  EXPECT_TRUE(positional->stream);
  EXPECT_FALSE(positional->knobs.seed);
  auto twice = from_text<Tuned>(R"({"model":"m","seed":1,"seed":2})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().to_string(), "duplicate field `seed` at line 1 column 28");
  auto wrong = from_text<Tuned>(R"({"model":"m","temperature":"hot"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "temperature: invalid type: string \"hot\", expected f32 at line 1 column 32");
}

}  // namespace
}  // namespace zo::base::json
