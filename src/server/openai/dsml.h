// DSML, the tool-call markup of DeepSeek V4 models: a "tool_calls" block of "invoke" elements
// (attribute `name`) holding "parameter" elements (attributes `name` and `string`), every tag
// spelled "<｜DSML｜NAME ...>" with the word DSML between fullwidth vertical bars. Tags are found
// tolerantly: white space or fullwidth bars ("filler") may stand between their parts. Nothing
// here fails: malformed markup yields no calls and the caller keeps its text. Stateless; byte
// offsets throughout.
//
//   if (auto parsed = parse_dsml_tool_calls(text)) {
//     for (auto& call : parsed->calls) use(call.name, call.arguments);  // compact JSON, keys sorted
//     text = parsed->content;                                            // the prose around the blocks
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/openai/tool_call_extract.h"

namespace zo::server::openai {

// A tag's span: the position of "<" and, for closed tags, the position just after ">"; for
// opening tags with attributes, the position of the ">" itself.
struct DsmlTagMatch {
  size_t begin = 0;
  size_t end = 0;
};

struct DsmlParse {
  std::vector<ParsedToolCall> calls;
  std::string content;  // trimmed prose pieces outside the blocks, joined by line feeds
};

// The first position at or after `pos` that is not filler (space, tab, LF, FF, CR, U+FF5C).
size_t skip_dsml_filler(std::string_view text, size_t pos);

// "<" [filler] ["/" filler] "DSML" [filler] NAME [filler] ">" at or after `from`.
std::optional<DsmlTagMatch> find_dsml_tag(std::string_view text, size_t from, bool closing, std::string_view name);

// "<" [filler] "DSML" [filler] NAME (filler or ">") attributes-without-"<" ">" at or after `from`.
std::optional<DsmlTagMatch> find_dsml_open_tag(std::string_view text, size_t from, std::string_view name);

// The text between `name="` and the next `"` in one tag's text, unescaped as written.
std::optional<std::string_view> dsml_attr(std::string_view tag, std::string_view name);

// Every "tool_calls" block's calls in text order, and the prose around them; nothing unless at
// least one block yields a call.
std::optional<DsmlParse> parse_dsml_tool_calls(std::string_view text);

}  // namespace zo::server::openai
