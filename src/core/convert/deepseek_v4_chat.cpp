/*
 * Decides whether a checkpoint directory holds a deepseek_v4 model and, if so, makes sure it has a
 * non-blank chat template. Nothing here renders the template: the raw string is written out
 * verbatim. The template first folds the messages into ns.prepared, then drops developer turns
 * where that applies, and only then computes last_user and tools_at. Those two are positions in
 * the final list that the rendering loop compares with its own index, so a pass that adds or
 * removes turns must come before them. ensure_deepseek_v4_chat_template reports three outcomes: no
 * path, a path, or an error.
 */
#include "core/convert/deepseek_v4_chat.h"

#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace zo::core {

namespace fs = std::filesystem;

namespace {

// The member of a JSON file's top-level object, when the file reads and parses.
bool dsv4_file_names(const fs::path& file, std::string_view key) {
  // A file that is absent or can't be read counts as not naming the model, and the cause is not
  // passed on. A directory with only one of the two JSON files therefore still works, since the
  // caller simply asks about the other one.
  auto text = base::read_file(file.string());
  if (!text.ok()) return false;
  // Text that does not parse is treated the same way as an unreadable file: the answer is false
  // and the conversion goes on without an error from here.
  auto doc = base::json::parse(*text);
  // The order of the two tests matters: the parsed value may be looked at only once parsing has
  // succeeded. A top level that is an array or a bare string, such as ["deepseek_v4"], ends here,
  // so the lookup below runs on an object.
  if (!doc.ok() || !doc->is_object()) return false;
  // Looks at the top level only. With {"inner": {"model_type": "deepseek_v4"}} and the key
  // model_type, nothing is found and the result is false. The document stays in scope until the
  // function returns, so the pointer is used while its source is alive.
  const base::json::Value* v = doc->find(key);
  // The null test guards the two calls after it, and the type test comes before the value is taken
  // as a string, so a number or null under the key gives false. The match is exact and
  // case-sensitive: "deepseek_v4" passes, while "DeepSeek_V4" and "deepseek_v4_base" do not.
  return v != nullptr && v->is_string() && v->as_string() == "deepseek_v4";
}

}  // namespace

// clang-format off
const std::string_view kDeepseekV4ChatTemplate = R"zo_tpl({#- DeepSeek V4 chat format with DSML tool calls.
    Variables: messages, tools, thinking_mode ("thinking" by default; anything else is chat mode),
    drop_thinking (true by default: earlier turns lose their reasoning unless tools are present),
    reasoning_effort ("max" adds the maximum-effort instruction), add_generation_prompt. -#}
{%- set bos = "<｜begin▁of▁sentence｜>" -%}
{%- set eos = "<｜end▁of▁sentence｜>" -%}
{%- set user_tag = "<｜User｜>" -%}
{%- set assistant_tag = "<｜Assistant｜>" -%}
{%- set dsml = "｜DSML｜" -%}
{%- set mode = thinking_mode if thinking_mode is defined and thinking_mode is not none else "thinking" -%}
{%- set thinking = mode == "thinking" -%}
{%- set effort = reasoning_effort if reasoning_effort is defined else none -%}
{%- set add_prompt = add_generation_prompt if add_generation_prompt is defined else false -%}
{%- set task_tokens = {"action": "<｜action｜>", "query": "<｜query｜>", "authority": "<｜authority｜>",
                       "domain": "<｜domain｜>", "title": "<｜title｜>", "read_url": "<｜read_url｜>"} -%}

{#- Tools: the top-level list, or any message's own. -#}
{%- set ns = namespace(tools=[], prepared=[], has_system=false, last_turn=-1, last_user=-1, tools_at=-1, dropped=[]) -%}
{%- if tools is defined and tools -%}{%- set ns.tools = ns.tools + tools -%}{%- endif -%}
{%- for m in messages -%}
  {%- if m.tools is defined and m.tools -%}{%- set ns.tools = ns.tools + m.tools -%}{%- endif -%}
{%- endfor -%}
{%- set has_tools = ns.tools | length > 0 -%}
{%- set drop = (drop_thinking if drop_thinking is defined and drop_thinking is not none else true) and not has_tools -%}

{#- Message preparation: tool results join the user turn before them (or open one), consecutive
    user turns merge their blocks unless the earlier one carries a task. -#}
{%- for m in messages -%}
  {%- if m.role == "tool" -%}
    {%- set block = {"type": "tool_result", "content": m.content} -%}
    {%- if ns.prepared and ns.prepared[-1].role == "user" -%}
      {%- set last = ns.prepared[-1] -%}
      {%- set ns.prepared = ns.prepared[:-1] + [{"role": "user", "blocks": last.blocks + [block], "task": last.task,
                                                  "wo_eos": last.wo_eos}] -%}
    {%- else -%}
      {%- set ns.prepared = ns.prepared + [{"role": "user", "blocks": [block], "task": none, "wo_eos": false}] -%}
    {%- endif -%}
  {%- elif m.role == "user" -%}
    {%- if m.content is string -%}
      {%- set blocks = [{"type": "text", "text": m.content}] -%}
    {%- elif m.content is none -%}
      {%- set blocks = [] -%}
    {%- else -%}
      {%- set blocks = m.content -%}
    {%- endif -%}
    {%- set task = m.task if m.task is defined else none -%}
    {%- set wo_eos = m.wo_eos if m.wo_eos is defined else false -%}
    {%- if ns.prepared and ns.prepared[-1].role == "user" and ns.prepared[-1].task is none -%}
      {%- set last = ns.prepared[-1] -%}
      {%- set ns.prepared = ns.prepared[:-1] + [{"role": "user", "blocks": last.blocks + blocks, "task": task,
                                                  "wo_eos": wo_eos}] -%}
    {%- else -%}
      {%- set ns.prepared = ns.prepared + [{"role": "user", "blocks": blocks, "task": task, "wo_eos": wo_eos}] -%}
    {%- endif -%}
  {%- else -%}
    {%- set ns.prepared = ns.prepared + [m] -%}
  {%- endif -%}
{%- endfor -%}
{%- for m in ns.prepared -%}
  {%- if m.role in ["system", "developer"] -%}{%- set ns.has_system = true -%}{%- endif -%}
{%- endfor -%}
{%- if has_tools and not ns.has_system -%}
  {%- set ns.prepared = [{"role": "system", "content": ""}] + ns.prepared -%}
{%- endif -%}
{%- for m in ns.prepared -%}
  {%- if m.role in ["user", "developer"] -%}{%- set ns.last_turn = loop.index0 -%}{%- endif -%}
{%- endfor -%}
{#- In thinking mode with dropping, developer turns before the last user or developer turn go. -#}
{%- if thinking and drop -%}
  {%- set ns.dropped = [] -%}
  {%- for m in ns.prepared -%}
    {%- if not (m.role == "developer" and loop.index0 < ns.last_turn) -%}
      {%- set ns.dropped = ns.dropped + [m] -%}
    {%- endif -%}
  {%- endfor -%}
  {%- set ns.prepared = ns.dropped -%}
{%- endif -%}
{#- Earlier turns lose their reasoning up to the last user turn. -#}
{%- for m in ns.prepared -%}
  {%- if m.role == "user" -%}{%- set ns.last_user = loop.index0 -%}{%- endif -%}
{%- endfor -%}
{#- The tools block goes to the first developer message, else the first system message. -#}
{%- for m in ns.prepared -%}
  {%- if ns.tools_at < 0 and m.role == "developer" -%}{%- set ns.tools_at = loop.index0 -%}{%- endif -%}
{%- endfor -%}
{%- for m in ns.prepared -%}
  {%- if ns.tools_at < 0 and m.role == "system" -%}{%- set ns.tools_at = loop.index0 -%}{%- endif -%}
{%- endfor -%}

{{- bos -}}
{%- if thinking and effort == "max" -%}
{{- "Reasoning Effort: Absolute maximum with no shortcuts permitted.\nYou MUST be very thorough in your thinking and comprehensively decompose the problem to resolve the root cause, rigorously stress-testing your logic against all potential paths, edge cases, and adversarial scenarios.\nExplicitly write out your entire deliberation process, documenting every intermediate step, considered alternative, and rejected hypothesis to ensure absolutely no assumption is left unchecked.\n\n" -}}
{%- endif -%}
{%- for m in ns.prepared -%}
  {%- set i = loop.index0 -%}
  {#- The message's content as text: a list of parts gives its texts, other parts as unsupported. -#}
  {%- set content_text -%}
    {%- if m.content is string -%}{{ m.content }}
      {%- elif m.content is defined and m.content is not none -%}
        {%- for part in m.content -%}
          {%- if part.type == "text" -%}{{ part.text }}{%- else -%}[Unsupported {{ part.type }}]{%- endif -%}
          {%- if not loop.last -%}{{ "\n\n" }}{%- endif -%}
        {%- endfor -%}
      {%- endif -%}
  {%- endset -%}
  {%- if m.role == "system" or m.role == "developer" -%}
    {%- if m.role == "developer" -%}{{ user_tag }}{%- endif -%}
    {{- content_text -}}
    {%- if i == ns.tools_at and has_tools -%}
      {%- if content_text -%}{{ "\n\n" }}{%- endif -%}
{{ "## Tools\n\nYou have access to a set of tools to help answer the user's question. You can invoke tools by writing a \"<" ~ dsml ~ "tool_calls>\" block like the following:\n\n<" ~ dsml ~ "tool_calls>\n<" ~ dsml ~ "invoke name=\"$TOOL_NAME\">\n<" ~ dsml ~ "parameter name=\"$PARAMETER_NAME\" string=\"true|false\">$PARAMETER_VALUE</" ~ dsml ~ "parameter>\n...\n</" ~ dsml ~ "invoke>\n<" ~ dsml ~ "invoke name=\"$TOOL_NAME2\">\n...\n</" ~ dsml ~ "invoke>\n</" ~ dsml ~ "tool_calls>\n\nString parameters should be specified as is and set `string=\"true\"`. For all other types (numbers, booleans, arrays, objects), pass the value in JSON format and set `string=\"false\"`.\n\nIf thinking_mode is enabled (triggered by <think>), you MUST output your complete reasoning inside <think>...</think> BEFORE any tool calls or final response.\n\nOtherwise, output directly after </think> with tool calls or final response.\n\n### Available Tool Schemas\n\n" }}
  {%- for tool in ns.tools -%}
    {{ (tool.function if tool.function is defined else tool) | tojson }}{%- if not loop.last -%}{{ "\n" }}{%- endif -%}
  {%- endfor -%}
    {%- endif -%}
    {%- if m.response_format is defined and m.response_format -%}
      {{- "\n\n## Response Format:\n\n" ~ (m.response_format | tojson) -}}
    {%- endif -%}
  {%- elif m.role == "user" -%}
    {{- user_tag -}}
    {%- for block in m.blocks -%}
      {%- if block.type == "text" -%}{{ block.text }}
      {%- elif block.type == "tool_result" -%}<tool_result>
      {%- if block.content is string -%}{{ block.content }}
      {%- elif block.content is defined and block.content is not none -%}
        {%- for part in block.content -%}
          {%- if part.type == "text" -%}{{ part.text }}{%- else -%}[Unsupported {{ part.type }}]{%- endif -%}
          {%- if not loop.last -%}{{ "\n\n" }}{%- endif -%}
        {%- endfor -%}
      {%- endif -%}</tool_result>
      {%- else -%}[Unsupported {{ block.type }}]
      {%- endif -%}
      {%- if not loop.last -%}{{ "\n\n" }}{%- endif -%}
    {%- endfor -%}
  {%- elif m.role == "latest_reminder" -%}
    {{- "<｜latest_reminder｜>" ~ content_text -}}
  {%- elif m.role == "assistant" -%}
    {%- set after_task = i > 0 and ns.prepared[i - 1].role == "user" and ns.prepared[i - 1].task is not none -%}
    {%- if thinking and not after_task and (not drop or i > ns.last_user) -%}
      {{- (m.reasoning_content if m.reasoning_content is defined and m.reasoning_content is not none else "") ~ "</think>" -}}
    {%- endif -%}
    {{- content_text -}}
    {#- Tool calls: one invoke per call, one parameter per argument; arguments that are not a
        mapping become one text parameter named arguments. -#}
    {%- if m.tool_calls is defined and m.tool_calls -%}
{{ "\n\n<" ~ dsml ~ "tool_calls>" }}
      {%- for call in m.tool_calls -%}
        {%- set fn = call.function if call.function is defined else call -%}
        {%- set args = fn.arguments if fn.arguments is defined else {} -%}
        {%- if args is not mapping -%}{%- set args = {"arguments": args if args is string else args | tojson} -%}{%- endif -%}
{{ "\n<" ~ dsml ~ "invoke name=\"" ~ fn.name ~ "\">" }}
        {%- for key, value in args.items() -%}
{{ "\n<" ~ dsml ~ "parameter name=\"" ~ key ~ "\" string=\"" ~ ("true" if value is string else "false") ~ "\">" }}{{ value if value is string else value | tojson }}{{ "</" ~ dsml ~ "parameter>" }}
        {%- endfor -%}
{{ "\n</" ~ dsml ~ "invoke>" }}
      {%- endfor -%}
{{ "\n</" ~ dsml ~ "tool_calls>" }}
    {%- endif -%}
    {%- if not (m.wo_eos is defined and m.wo_eos) -%}{{ eos }}{%- endif -%}
  {%- else -%}
    {{- raise_exception("Unknown role: " ~ m.role) -}}
  {%- endif -%}
  {%- set is_last = loop.last -%}
  {%- set next_role = ns.prepared[i + 1].role if not is_last else none -%}
  {%- if is_last or next_role in ["assistant", "latest_reminder"] -%}
    {%- if m.role == "user" and m.task is not none -%}
      {%- if m.task not in task_tokens -%}{{- raise_exception("Invalid task: " ~ m.task) -}}{%- endif -%}
      {%- if m.task == "action" -%}{{- assistant_tag ~ ("<think>" if thinking else "</think>") -}}{%- endif -%}
      {{- task_tokens[m.task] -}}
    {%- elif m.role in ["user", "developer"] and (not is_last or add_prompt) -%}
      {{- assistant_tag -}}
      {%- if thinking -%}{{- "</think>" if drop and i < ns.last_user else "<think>" -}}{%- else -%}{{- "</think>" -}}{%- endif -%}
    {%- endif -%}
  {%- endif -%}
{%- endfor -%}
)zo_tpl";
// clang-format on

base::Result<std::optional<fs::path>, ConvertError> ensure_deepseek_v4_chat_template(const fs::path& dir) {
  // Either file is enough, and each is asked for its own key. If the manifest has model_family
  // "deepseek_v4", the && stops there and config.json is not opened. If the manifest is missing or
  // names another family but config.json has model_type "deepseek_v4", the first test is true, the
  // second is false, and the function carries on. A disagreement between the two files is thus
  // settled in favour of writing the template.
  if (!dsv4_file_names(dir / "model-manifest.json", "model_family") &&
      !dsv4_file_names(dir / "config.json", "model_type")) {
    // An ok result around an empty optional means the template does not apply to this directory.
    // It is not an error, so callers must test the optional as well as the result before using the
    // path. At this point chat_template.jinja has been neither looked at nor changed.
    return std::optional<fs::path>();
  }
  const fs::path path = dir / "chat_template.jinja";
  std::error_code ec;
  // The error_code overload returns false instead of throwing when the path does not exist or its
  // status can't be obtained, and control then goes to the write below. Symbolic links are
  // followed, so a link to a regular file counts as an existing template.
  if (fs::is_regular_file(path, ec)) {
    auto text = base::read_file(path.string());
    // A template that exists but can't be read ends the call, so control does not reach the write
    // and a file whose content is unknown is not replaced by the built-in text.
    if (!text.ok()) return base::err(ConvertError::read_file(path, text.error().message));
    // Tested before the trim, which works on Unicode white space and so needs text that decodes. A
    // file in another encoding is reported and left as it is, not taken for blank. An empty file
    // has no invalid sequence and goes on to the next test.
    if (!base::is_valid_utf8(*text)) {
      return base::err(ConvertError::read_file(path, std::string("stream did not contain valid UTF-8")));
    }
    // Any text beyond white space is kept untouched and is not compared with
    // kDeepseekV4ChatTemplate. A file holding "{{ x }}" returns here, while one holding "" or "
    // \n" trims to nothing and falls through to be overwritten. A later change to the built-in
    // template therefore does not reach directories that already have one, unless their file is
    // deleted or blanked first.
    if (!base::trim_unicode_white_space(*text).empty()) return std::optional<fs::path>(path);
  }
  // Through a temporary name and a rename: a write cut short (a full disk, the process killed)
  // must not leave a partial template, which the next run would keep as a non-blank one.
  if (auto w = base::write_file_atomic(path.string(), kDeepseekV4ChatTemplate); !w.ok()) {
    return base::err(ConvertError::read_file(path, w.error().message));
  }
  // Reached only after the write succeeded. The value is the same as for a kept template, so the
  // caller can't tell the two cases apart. The text written is not blank, so a second run on the
  // same directory takes the early return above and leaves the file alone.
  return std::optional<fs::path>(path);
}

}  // namespace zo::core
