// The DeepSeek V4 chat template the conversion writes beside a checkpoint, rendered by the
// engine over conversations: where tool results go, which turns keep their reasoning, and how
// tool-call arguments are written.

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "core/convert/deepseek_v4_chat.h"
#include "server/templates/jinja.h"

namespace zo::server {
namespace {

// Every case runs through one parsed template and is compared as whole text, so a stray newline or
// a misplaced marker fails it.
TEST(DeepseekV4BuiltInTemplate, RendersConversations) {
  auto tpl = jinja::Template::parse(core::kDeepseekV4ChatTemplate);
  ASSERT_TRUE(tpl.ok()) << tpl.error();
  const std::string bos = "<｜begin▁of▁sentence｜>";
  // A std::string, not a char pointer, so that the cases can join it to string literals with `+`.
  const std::string eos = "<｜end▁of▁sentence｜>";
  struct Case {
    const char* name;
    const char* messages;  // JSON
    // With true, the expected text ends in an opened assistant turn with `<think>`; with false it
    // stops after the last message's own closing marker.
    bool add_generation_prompt;
    std::string want;  // after the begin-of-sentence token
  };
  // The two reasoning cases differ in the last role alone: a later user turn drops "r" and leaves
  // a bare `</think>`, while a later developer turn, also written with the user marker, keeps
  // `<think>r</think>`. In the tool-call case a mapping gives one parameter per member, with
  // string="true" for "Paris" and "false" for 3. Arguments of another kind become one parameter
  // named "arguments", marked as a string.
  const Case cases[] = {
      {"a tool result joins the user message before it",
       R"([{"role": "user", "content": "u"}, {"role": "tool", "content": "r"}])", true,
       "<｜User｜>u\n\n<tool_result>r</tool_result><｜Assistant｜><think>"},
      {"a tool result joins a user message that carries a task",
       R"([{"role": "user", "content": "u", "task": "query"}, {"role": "tool", "content": "r"}])", false,
       "<｜User｜>u\n\n<tool_result>r</tool_result><｜query｜>"},
      {"a tool result after an assistant opens a user message",
       R"([{"role": "user", "content": "u"}, {"role": "assistant", "content": "a"},
           {"role": "tool", "content": [{"type": "text", "text": "r"}, {"type": "image"}]}])",
       true,
       "<｜User｜>u<｜Assistant｜></think>a" + eos +
           "<｜User｜><tool_result>r\n\n[Unsupported image]</tool_result><｜Assistant｜><think>"},
      {"reasoning before the last user turn is dropped",
       R"([{"role": "user", "content": "u"}, {"role": "assistant", "content": "a", "reasoning_content": "r"},
           {"role": "user", "content": "v"}])",
       true, "<｜User｜>u<｜Assistant｜></think>a" + eos + "<｜User｜>v<｜Assistant｜><think>"},
      {"reasoning after the last user turn is kept though a developer turn follows",
       R"([{"role": "user", "content": "u"}, {"role": "assistant", "content": "a", "reasoning_content": "r"},
           {"role": "developer", "content": "d"}])",
       true, "<｜User｜>u<｜Assistant｜><think>r</think>a" + eos + "<｜User｜>d<｜Assistant｜><think>"},
      {"tool-call arguments: a mapping, a text, a list and a number",
       R"([{"role": "user", "content": "u"}, {"role": "assistant", "content": "", "tool_calls": [
             {"function": {"name": "f", "arguments": {"city": "Paris", "days": 3}}},
             {"function": {"name": "g", "arguments": "{\"a\": 1}"}},
             {"function": {"name": "h", "arguments": [1, "x"]}},
             {"function": {"name": "k", "arguments": 7}}]}])",
       false,
       "<｜User｜>u<｜Assistant｜><think></think>\n\n<｜DSML｜tool_calls>"
       "\n<｜DSML｜invoke name=\"f\">"
       "\n<｜DSML｜parameter name=\"city\" string=\"true\">Paris</｜DSML｜parameter>"
       "\n<｜DSML｜parameter name=\"days\" string=\"false\">3</｜DSML｜parameter>"
       "\n</｜DSML｜invoke>"
       "\n<｜DSML｜invoke name=\"g\">"
       "\n<｜DSML｜parameter name=\"arguments\" string=\"true\">{\"a\": 1}</｜DSML｜parameter>"
       "\n</｜DSML｜invoke>"
       "\n<｜DSML｜invoke name=\"h\">"
       "\n<｜DSML｜parameter name=\"arguments\" string=\"true\">[1, \"x\"]</｜DSML｜parameter>"
       "\n</｜DSML｜invoke>"
       "\n<｜DSML｜invoke name=\"k\">"
       "\n<｜DSML｜parameter name=\"arguments\" string=\"true\">7</｜DSML｜parameter>"
       "\n</｜DSML｜invoke>"
       "\n</｜DSML｜tool_calls>" +
           eos},
  };
  for (const Case& c : cases) {
    auto messages = base::json::parse(c.messages);
    // An ASSERT, since the next statement dereferences the result; the EXPECT at the end of the
    // loop lets later cases run after a mismatch.
    ASSERT_TRUE(messages.ok()) << c.name;
    // The flag after each value marks its strings as literal text. The comparison below reads the
    // rendered text and leaves the literal ranges unchecked.
    auto r = tpl->render(
        {{"messages", *messages, true}, {"add_generation_prompt", base::json::Value(c.add_generation_prompt), false}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->text, bos + c.want) << c.name;
  }
}

}  // namespace
}  // namespace zo::server
