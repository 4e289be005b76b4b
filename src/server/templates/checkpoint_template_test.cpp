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

TEST(CheckpointChatTemplate, ATemplateOutsideTheSubsetIsReported) {
  base::TempDir dir;
  write(dir.path() / "chat_template.jinja", "{% macro m() %}{% endmacro %}");
  auto own = load_checkpoint_chat_template(dir.path(), ChatPromptTemplate::Llama3);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error(), "the chat template of " + dir.path().string() + " cannot be used: unsupported tag `macro`");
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
    EXPECT_EQ(own.error(), "the chat template of " + dir.path().string() +
                               " cannot be used: template nesting deeper than 128 levels");
  }
  auto t = make_checkpoint_chat_template("{% for i in range(10000000000) %}{{ messages[0].content }}{% endfor %}",
                                         base::json::Value());
  ASSERT_TRUE(t.ok()) << t.error();
  auto messages = base::json::parse(R"([{"role": "user", "content": "hi"}])");
  auto unbounded = render_checkpoint_chat(**t, *messages, std::nullopt, true, std::nullopt);
  ASSERT_FALSE(unbounded.ok());
  EXPECT_EQ(unbounded.error(), "template render exceeded its step budget of 20000000 steps");
  auto cancelled = render_checkpoint_chat(**t, *messages, std::nullopt, true, std::nullopt,
                                          {.cancelled = [] { return true; }});
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "template render was cancelled");
}

TEST(CheckpointChatTemplate, MessageTextIsLiteralAndTheThinkingSwitchIsPassedWhenRead) {
  auto t = make_checkpoint_chat_template(
      "{{ bos_token }}{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}"
      "{% if enable_thinking is defined %}[{{ enable_thinking }}]{% endif %}{% if add_generation_prompt %}<a>{% endif "
      "%}",
      *base::json::parse(R"({"bos_token": "<s>"})"));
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
