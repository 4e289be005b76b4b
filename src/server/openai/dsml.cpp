/*
 * Turns model text that holds DSML markup into tool calls with canonical JSON arguments, plus the
 * prose around them. The loop in parse_dsml_tool_calls cuts out a candidate block body,
 * parse_dsml_block walks its invokes, and parse_dsml_invoke reads one name and its parameters. All
 * three locate tags through two finders whose spans end differently: find_dsml_tag ends just past
 * ">", find_dsml_open_tag on the ">" itself, hence the + 1 after opening tags. Failure travels up
 * as an empty optional, and a failed block is retried with a later closing tag.
 */
#include "server/openai/dsml.h"

#include <map>

#include "base/json.h"
#include "base/text.h"

namespace zo::server::openai {
namespace {

using base::json::Value;

constexpr std::string_view kFullwidthBar = "\xEF\xBD\x9C";  // U+FF5C

// The bound is tested first because substr throws when pos lies past the end.
bool starts_with_at(std::string_view text, size_t pos, std::string_view s) {
  return pos <= text.size() && text.substr(pos).starts_with(s);
}

// One parsed invoke, or nothing when it is malformed.
std::optional<ParsedToolCall> parse_dsml_invoke(std::string_view body, size_t& pos) {
  auto open = find_dsml_open_tag(body, pos, "invoke");
  if (!open) {
    // npos tells parse_dsml_block that no invoke is left; an empty result with any other pos means
    // a malformed invoke, which fails the block.
    pos = std::string_view::npos;
    return std::nullopt;
  }
  const std::string_view tag = body.substr(open->begin, open->end - open->begin + 1);
  auto name = dsml_attr(tag, "name");
  auto close = find_dsml_tag(body, open->end + 1, true, "invoke");
  if (!name || name->empty() || !is_valid_tool_name(*name) || !close) return std::nullopt;
  const std::string_view inner = body.substr(open->end + 1, close->begin - open->end - 1);
  pos = close->end;

  std::map<std::string, Value> args;
  for (size_t at = 0;;) {
    auto param = find_dsml_open_tag(inner, at, "parameter");
    if (!param) break;
    const std::string_view ptag = inner.substr(param->begin, param->end - param->begin + 1);
    auto key = dsml_attr(ptag, "name");
    if (!key) return std::nullopt;
    // Only the exact value "true" marks raw text; a missing attribute or another value leads to
    // the JSON attempt.
    const bool is_string = dsml_attr(ptag, "string") == std::optional<std::string_view>("true");
    auto pclose = find_dsml_tag(inner, param->end + 1, true, "parameter");
    if (!pclose) return std::nullopt;
    const std::string_view raw = inner.substr(param->end + 1, pclose->begin - param->end - 1);
    if (is_string) {
      // A repeated key overwrites the earlier value, so the last parameter wins.
      args[std::string(*key)] = Value(std::string(raw));
    } else if (auto parsed = base::json::parse(base::trim_unicode_white_space(raw)); parsed.ok()) {
      args[std::string(*key)] = std::move(parsed).value();
    } else {
      // The trim served the parse alone: " 5 " became the number 5, while "  hello world " is no
      // JSON and lands here with its spaces.
      args[std::string(*key)] = Value(std::string(raw));
    }
    at = pclose->end;
  }
  base::json::Object members;
  for (auto& [k, v] : args) members.emplace_back(k, std::move(v));
  return ParsedToolCall{std::string(*name), write_canonical_json(Value(std::move(members)))};
}

// The calls of one block body; nothing when an invoke fails or none is found.
std::optional<std::vector<ParsedToolCall>> parse_dsml_block(std::string_view body) {
  std::vector<ParsedToolCall> calls;
  size_t pos = 0;
  while (true) {
    auto call = parse_dsml_invoke(body, pos);
    // Tested before `call`, because running out of invokes also comes back as an empty call.
    if (pos == std::string_view::npos) break;
    if (!call) return std::nullopt;
    calls.push_back(std::move(*call));
  }
  if (calls.empty()) return std::nullopt;
  return calls;
}

// Blank pieces add nothing, not even a line feed, so "A ", " B " and " C" become "A\nB\nC".
void append_prose(std::string& content, std::string_view piece) {
  piece = base::trim_unicode_white_space(piece);
  if (piece.empty()) return;
  if (!content.empty()) content += '\n';
  content.append(piece);
}

}  // namespace

size_t skip_dsml_filler(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++pos;
    } else if (starts_with_at(text, pos, kFullwidthBar)) {
      pos += kFullwidthBar.size();
    } else {
      break;
    }
  }
  return pos;
}

// A candidate that fails at some part is dropped and the search resumes at the next "<". In
// "x<｜DSML｜tool_calls>" the span is 1 to 23, as each bar takes three bytes.
std::optional<DsmlTagMatch> find_dsml_tag(std::string_view text, size_t from, bool closing, std::string_view name) {
  for (size_t lt = text.find('<', from); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    size_t p = skip_dsml_filler(text, lt + 1);
    if (closing) {
      if (!starts_with_at(text, p, "/")) continue;
      p = skip_dsml_filler(text, p + 1);
    }
    if (!starts_with_at(text, p, "DSML")) continue;
    p = skip_dsml_filler(text, p + 4);
    if (!starts_with_at(text, p, name)) continue;
    p = skip_dsml_filler(text, p + name.size());
    if (!starts_with_at(text, p, ">")) continue;
    return DsmlTagMatch{lt, p + 1};
  }
  return std::nullopt;
}

std::optional<DsmlTagMatch> find_dsml_open_tag(std::string_view text, size_t from, std::string_view name) {
  for (size_t lt = text.find('<', from); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    size_t p = skip_dsml_filler(text, lt + 1);
    if (starts_with_at(text, p, "/")) continue;
    if (!starts_with_at(text, p, "DSML")) continue;
    p = skip_dsml_filler(text, p + 4);
    if (!starts_with_at(text, p, name)) continue;
    p += name.size();
    // The text ends with the name, so no ">" can follow and no later candidate exists.
    if (p >= text.size()) return std::nullopt;
    if (text[p] != '>' && skip_dsml_filler(text, p) == p) continue;  // a longer name
    const size_t gt = text.find('>', p);
    if (gt == std::string_view::npos) return std::nullopt;
    // Another "<" before the ">" means this tag was left open; the search goes on from there.
    if (text.substr(p, gt - p).find('<') != std::string_view::npos) continue;
    return DsmlTagMatch{lt, gt};
  }
  return std::nullopt;
}

// The result is a view into `tag` and must not outlive that text. An empty value gives an empty
// view, distinct from a missing attribute.
std::optional<std::string_view> dsml_attr(std::string_view tag, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  const size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t begin = at + needle.size();
  const size_t end = tag.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(begin, end - begin);
}

std::optional<DsmlParse> parse_dsml_tool_calls(std::string_view text) {
  auto open = find_dsml_open_tag(text, 0, "tool_calls");
  if (!open) return std::nullopt;
  DsmlParse out;
  append_prose(out.content, text.substr(0, open->begin));
  while (true) {
    const size_t body_begin = open->end + 1;
    std::optional<DsmlTagMatch> close = find_dsml_tag(text, body_begin, true, "tool_calls");
    std::optional<std::vector<ParsedToolCall>> calls;
    while (close) {
      calls = parse_dsml_block(text.substr(body_begin, close->begin - body_begin));
      if (calls) break;
      // A closing tag inside a parameter value: try the longer block.
      close = find_dsml_tag(text, close->end, true, "tool_calls");
    }
    // No closing tag gave a valid body, so the whole parse yields nothing, including calls
    // gathered from earlier blocks.
    if (!close) return std::nullopt;
    for (auto& c : *calls) out.calls.push_back(std::move(c));
    open = find_dsml_open_tag(text, close->end, "tool_calls");
    append_prose(out.content, text.substr(close->end, open ? open->begin - close->end : std::string_view::npos));
    if (!open) return out;
  }
}

}  // namespace zo::server::openai
