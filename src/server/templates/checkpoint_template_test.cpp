#include "server/templates/checkpoint_template.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir.h"

namespace zo::server {
namespace {

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string config_with_template(const std::string& chat_template_json) {
  return R"({"bos_token": "<s>", "eos_token": {"content": "</s>", "special": true}, "chat_template": )" +
         chat_template_json + "}";
}

// Which template a directory's prompts use: the family's format unless the checkpoint's own
// template lacks the family's opening marker.
TEST(CheckpointChatTemplate, ReplacesAFamilyFormatTheCheckpointDoesNotUse) {
  using F = ChatPromptTemplate;
  struct Case {
    const char* name;
    F family;
    const char* config;    // tokenizer_config.json, or nullptr
    const char* jinja;     // chat_template.jinja, or nullptr
    const char* rendered;  // the user message "hi" rendered, or nullptr when the family's format stays
  };
  const Case cases[] = {
      {"a ChatML template under the Llama 3 family", F::Llama3, R"("<|im_start|>{{ messages[0].content }}")", nullptr,
       "<|im_start|>hi"},
      {"the family's own format", F::Llama3, R"("<|start_header_id|>{{ messages[0].content }}")", nullptr, nullptr},
      {"no template at all", F::Llama3, nullptr, nullptr, nullptr},
      {"another family, whose checkpoints share its format", F::QwenChatMl, R"("[{{ messages[0].content }}]")", nullptr,
       nullptr},
      {"chat_template.jinja before the config's", F::Llama3, R"("<|start_header_id|>")",
       "{{ bos_token }}[{{ eos_token }}]", "<s>[</s>]"},
      {"the default entry of a list", F::Llama3,
       R"([{"name": "tool_use", "template": "T"}, {"name": "default", "template": "D{{ messages|length }}"}])", nullptr,
       "D1"},
  };
  for (const Case& c : cases) {
    base::TempDir dir;
    if (c.config) write(dir.path() / "tokenizer_config.json", config_with_template(c.config));
    if (c.jinja) write(dir.path() / "chat_template.jinja", c.jinja);
    auto own = load_checkpoint_chat_template(dir.path(), c.family);
    ASSERT_TRUE(own.ok()) << c.name << ": " << own.error();
    ASSERT_EQ(own->has_value(), c.rendered != nullptr) << c.name;
    if (!c.rendered) continue;
    auto messages = base::json::parse(R"([{"role": "user", "content": "hi"}])");
    auto r = render_checkpoint_chat(***own, *messages, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->text, c.rendered) << c.name;
  }
}

// A template that would replace the family's format but does not parse is refused, naming the
// file it came from and the interpreter's reason; one the family's format keeps out of use is
// never parsed, so it cannot fail.
TEST(CheckpointChatTemplate, ATemplateThatDoesNotParseIsRefusedNamingItsFile) {
  using F = ChatPromptTemplate;
  struct Case {
    const char* name;
    F family;
    const char* config;  // tokenizer_config.json's "chat_template" as JSON, or nullptr
    const char* jinja;   // chat_template.jinja, or nullptr
    const char* file;    // the file the refusal names, or nullptr when the family's format stays
    const char* reason;
  };
  const Case cases[] = {
      {"a macro", F::Llama3, nullptr, "{% macro m() %}{% endmacro %}{{ m() }}", "chat_template.jinja",
       "unsupported tag `macro`"},
      {"an unclosed if in the config", F::Llama3, R"("{% if messages %}x")", nullptr, "tokenizer_config.json",
       "missing `endif`"},
      {"a macro in the family's own format", F::Llama3, nullptr, "<|start_header_id|>{% macro m() %}{% endmacro %}",
       nullptr, nullptr},
      {"a macro under a family whose checkpoints share its format", F::QwenChatMl, nullptr,
       "{% macro m() %}{% endmacro %}", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    base::TempDir dir;
    if (c.config) write(dir.path() / "tokenizer_config.json", config_with_template(c.config));
    if (c.jinja) write(dir.path() / "chat_template.jinja", c.jinja);
    auto own = load_checkpoint_chat_template(dir.path(), c.family);
    if (!c.file) {
      ASSERT_TRUE(own.ok()) << c.name << ": " << own.error();
      EXPECT_FALSE(own->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(own.ok()) << c.name;
    EXPECT_EQ(own.error(), "the chat template " + (dir.path() / c.file).string() +
                               " cannot be used: the server's template interpreter does not accept it (" + c.reason +
                               ")")
        << c.name;
  }
}

// A template that fails on one conversation names its file with the template's own reason.
TEST(CheckpointChatTemplate, ARenderingFailureNamesTheTemplate) {
  base::TempDir dir;
  write(dir.path() / "chat_template.jinja",
        "{% if messages[0].role != 'system' %}{{ raise_exception('a system turn comes first') }}{% endif %}ok");
  auto own = load_checkpoint_chat_template(dir.path(), ChatPromptTemplate::Llama3);
  ASSERT_TRUE(own.ok() && *own) << (own.ok() ? "kept the family's format" : own.error());
  auto messages = base::json::parse(R"([{"role": "user", "content": "hi"}])");
  auto r = render_checkpoint_chat(***own, *messages, std::nullopt, true, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the chat template " + (dir.path() / "chat_template.jinja").string() +
                           " failed to render the conversation: a system turn comes first");
}

// A checkpoint's template nested too deep is refused at load, from either file, instead of
// overflowing the stack; one that loops forever stops at its step budget or when its request
// is cancelled.
TEST(CheckpointChatTemplate, AHostileTemplateIsRefusedOrStopped) {
  const std::string deep = "{{ " + std::string(100'000, '(') + "1" + std::string(100'000, ')') + " }}";
  for (bool in_config : {false, true}) {
    base::TempDir dir;
    if (in_config) {
      write(dir.path() / "tokenizer_config.json", config_with_template("\"" + deep + "\""));
    } else {
      write(dir.path() / "chat_template.jinja", deep);
    }
    auto own = load_checkpoint_chat_template(dir.path(), ChatPromptTemplate::Llama3);
    ASSERT_FALSE(own.ok()) << in_config;
    const std::string origin = (dir.path() / (in_config ? "tokenizer_config.json" : "chat_template.jinja")).string();
    EXPECT_EQ(own.error(), "the chat template " + origin +
                               " cannot be used: the server's template interpreter does not accept it (template "
                               "nesting deeper than 128 levels)");
  }
  auto t = make_checkpoint_chat_template("{% for i in range(10000000000) %}{{ messages[0].content }}{% endfor %}",
                                         base::json::Value(), "loop.jinja");
  ASSERT_TRUE(t.ok()) << t.error();
  auto messages = base::json::parse(R"([{"role": "user", "content": "hi"}])");
  auto unbounded = render_checkpoint_chat(**t, *messages, std::nullopt, true, std::nullopt);
  ASSERT_FALSE(unbounded.ok());
  EXPECT_EQ(unbounded.error(),
            "the chat template loop.jinja failed to render the conversation: template render exceeded its step "
            "budget of 20000000 steps");
  auto cancelled =
      render_checkpoint_chat(**t, *messages, std::nullopt, true, std::nullopt, {.cancelled = [] { return true; }});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(),
            "the chat template loop.jinja failed to render the conversation: template render was cancelled");
}

TEST(CheckpointChatTemplate, MessageTextIsLiteralAndTheThinkingSwitchIsPassedWhenRead) {
  auto t = make_checkpoint_chat_template(
      "{{ bos_token }}{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}"
      "{% if enable_thinking is defined %}[{{ enable_thinking }}]{% endif %}{% if add_generation_prompt %}<a>{% endif "
      "%}",
      *base::json::parse(R"({"bos_token": "<s>"})"), "test template");
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE((*t)->reads_thinking_switch);
  auto messages = base::json::parse(R"([{"role": "user", "content": "<a>"}])");
  auto r = render_checkpoint_chat(**t, *messages, std::nullopt, true, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "<s><user><a>[False]<a>");
  ASSERT_EQ(r->literal_ranges.size(), 2u);  // the role and the content
  EXPECT_EQ(r->text.substr(r->literal_ranges[1].begin, r->literal_ranges[1].end - r->literal_ranges[1].begin), "<a>");
}

}  // namespace
}  // namespace zo::server
