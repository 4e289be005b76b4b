/*
 * Turns the body of a tagged tool call into a name and an arguments string. The extract functions
 * check the tags, trim the body and pass it to parse_tool_call_body, which picks one of three
 * parsers. Arguments found in elements are collected in a sorted map, those found in JSON go
 * through serialize_tool_arguments, and write_canonical gives both the same key order. No state is
 * kept between calls, and a body that does not fit yields nullopt.
 */
#include "server/openai/tool_call_extract.h"

#include <map>

#include "base/text.h"
#include "server/openai/value_tests.h"

namespace zo::server::openai {
namespace {

using base::json::Value;

// Recurses into arrays and objects and leaves scalars to the JSON writer. Arrays keep their order,
// objects take that of sorted_members: {"b":1,"a":[true,null]} becomes {"a":[true,null],"b":1}.
void write_canonical(std::string& out, const Value& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Value& item : v.items()) {
      if (!first) out += ',';
      first = false;
      write_canonical(out, item);
    }
    out += ']';
    return;
  }
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const base::json::Member* m : sorted_members(v)) {
      if (!first) out += ',';
      first = false;
      base::json::write_string(out, m->first);
      out += ':';
      write_canonical(out, m->second);
    }
    out += '}';
    return;
  }
  out += base::json::write(v);
}

// An arguments object assembled from elements: keys sorted, the last of equal keys kept.
std::string write_object(const std::map<std::string, Value>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    base::json::write_string(out, key);
    out += ':';
    write_canonical(out, value);
  }
  out += '}';
  return out;
}

// The JSON value of an element's text, or a JSON string holding the text.
Value element_value(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (parsed.ok()) return std::move(parsed).value();
  return Value(std::string(text));
}

// A "function" object takes the place of the body, so an outer name beside it is ignored, and an
// empty one refuses the call rather than falling back to that name. A "function" of another type
// is passed over.
std::optional<ParsedToolCall> parse_json_body(const Value& body) {
  if (!body.is_object()) return std::nullopt;
  const Value* call = &body;
  if (const Value* function = body.find("function"); function && function->is_object()) {
    if (function->size() == 0) return std::nullopt;
    call = function;
  }
  const Value* name = call->find("name");
  if (!name || !name->is_string() || !is_valid_tool_name(name->as_string())) return std::nullopt;
  return ParsedToolCall{name->as_string(), serialize_tool_arguments(call->find("arguments"))};
}

// Requires "<function=" in the body, since the result of the first find is used unchecked;
// parse_tool_call_body makes sure of it.
std::optional<ParsedToolCall> parse_function_element_body(std::string_view body) {
  constexpr std::string_view kFunction = "<function=";
  constexpr std::string_view kParameter = "<parameter=";
  constexpr std::string_view kParameterEnd = "</parameter>";
  constexpr std::string_view kFunctionEnd = "</function>";
  const size_t start = body.find(kFunction);
  const size_t name_start = start + kFunction.size();
  const size_t name_end = body.find('>', name_start);
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string name = unescape_xml_text(base::trim_unicode_white_space(body.substr(name_start, name_end - name_start)));
  if (!is_valid_tool_name(name)) return std::nullopt;

  std::string_view region = body.substr(name_end + 1);
  if (size_t end = region.find(kFunctionEnd); end != std::string_view::npos) region = region.substr(0, end);
  region = base::trim_unicode_white_space(region);

  std::map<std::string, Value> arguments;
  size_t read = 0;
  size_t pos = 0;
  while (true) {
    const size_t p = region.find(kParameter, pos);
    if (p == std::string_view::npos) break;
    const size_t key_start = p + kParameter.size();
    const size_t key_end = region.find('>', key_start);
    if (key_end == std::string_view::npos) break;
    std::string key = unescape_xml_text(base::trim_unicode_white_space(region.substr(key_start, key_end - key_start)));
    const size_t value_start = key_end + 1;
    if (key.empty()) {
      pos = value_start;
      continue;
    }
    size_t value_end = region.size();
    for (std::string_view stop : {kParameterEnd, kParameter, kFunctionEnd}) {
      value_end = std::min(value_end, region.find(stop, value_start));
    }
    std::string value =
        unescape_xml_text(base::trim_unicode_white_space(region.substr(value_start, value_end - value_start)));
    // The unescaped text is tried as JSON, so 42 becomes a number while /tmp/a stays a string. A
    // repeated key overwrites the earlier value.
    arguments[std::move(key)] = element_value(value);
    ++read;
    pos = value_end;
  }
  // An empty region is a call without arguments. A region with text but no named parameter must be
  // JSON as a whole, such as {"x":2}, or the call is refused.
  if (region.empty() || read > 0) return ParsedToolCall{std::move(name), write_object(arguments)};
  auto parsed = base::json::parse(region);
  if (!parsed.ok()) return std::nullopt;
  return ParsedToolCall{std::move(name), serialize_tool_arguments(&*parsed)};
}

// Stricter than the function form: once a key has begun, a missing tag refuses the whole call
// instead of ending the reading. Keys and values are not unescaped here.
std::optional<ParsedToolCall> parse_key_value_body(std::string_view body) {
  constexpr std::string_view kKey = "<arg_key>";
  constexpr std::string_view kKeyEnd = "</arg_key>";
  constexpr std::string_view kValue = "<arg_value>";
  constexpr std::string_view kValueEnd = "</arg_value>";
  const size_t first = body.find(kKey);
  std::string_view name =
      base::trim_unicode_white_space(first == std::string_view::npos ? body : body.substr(0, first));
  if (!is_valid_tool_name(name)) return std::nullopt;
  std::map<std::string, Value> arguments;
  // Without an "<arg_key>" the whole body is the name; starting at its end makes the first search
  // fail, so "ping" gets "{}".
  size_t pos = first == std::string_view::npos ? body.size() : first;
  while (true) {
    const size_t k = body.find(kKey, pos);
    if (k == std::string_view::npos) break;
    const size_t key_start = k + kKey.size();
    const size_t key_end = body.find(kKeyEnd, key_start);
    if (key_end == std::string_view::npos) return std::nullopt;
    const size_t v = body.find(kValue, key_end + kKeyEnd.size());
    if (v == std::string_view::npos) return std::nullopt;
    const size_t value_start = v + kValue.size();
    const size_t value_end = body.find(kValueEnd, value_start);
    if (value_end == std::string_view::npos) return std::nullopt;
    std::string_view key = base::trim_unicode_white_space(body.substr(key_start, key_end - key_start));
    std::string_view value = base::trim_unicode_white_space(body.substr(value_start, value_end - value_start));
    if (!key.empty()) arguments[std::string(key)] = element_value(value);
    pos = value_end + kValueEnd.size();
  }
  return ParsedToolCall{std::string(name), write_object(arguments)};
}

}  // namespace

bool is_valid_tool_name(std::string_view name) {
  if (name.empty()) return false;
  // The bytes of a multi-byte UTF-8 character fall in none of these ranges, so a name with an
  // accented letter is refused.
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string write_canonical_json(const Value& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

std::string serialize_tool_arguments(const Value* value) {
  if (!value) return "{}";
  if (value->is_string()) return value->as_string();
  return write_canonical_json(*value);
}

std::string unescape_xml_text(std::string_view text) {
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    while (true) {
      // Hits are sought in the input while the result grows separately, so replaced text is seen
      // only by the next pass.
      size_t hit = s.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    out.append(s, pos);
    return out;
  };
  std::string out = replace_all(std::string(text), "&lt;", "<");
  out = replace_all(std::move(out), "&gt;", ">");
  return replace_all(std::move(out), "&amp;", "&");
}

// JSON comes first, so a "<function=" inside a JSON string cannot select the element form. Valid
// JSON also settles the matter: the body 123 is refused as a number, though the key-value form
// would take it as a name.
std::optional<ParsedToolCall> parse_tool_call_body(std::string_view body) {
  if (auto json = base::json::parse(body); json.ok()) return parse_json_body(*json);
  if (body.find("<function=") != std::string_view::npos) return parse_function_element_body(body);
  return parse_key_value_body(body);
}

std::optional<ExtractedToolCall> extract_xml_tool_call_closed_at(std::string_view text, size_t pos, size_t close) {
  // substr throws for an offset past the end, so the bounds are tested before it, here and for
  // close.
  if (pos > text.size() || !text.substr(pos).starts_with(kXmlToolCallOpen)) return std::nullopt;
  const size_t body_start = pos + kXmlToolCallOpen.size();
  if (close < body_start || close > text.size() || !text.substr(close).starts_with(kXmlToolCallClose)) {
    return std::nullopt;
  }
  auto call = parse_tool_call_body(base::trim_unicode_white_space(text.substr(body_start, close - body_start)));
  if (!call) return std::nullopt;
  std::string remaining(text.substr(0, pos));
  remaining += text.substr(close + kXmlToolCallClose.size());
  return ExtractedToolCall{std::move(call->name), std::move(call->arguments), std::move(remaining)};
}

std::optional<ExtractedToolCall> extract_xml_tool_call_payload(std::string_view text, size_t pos,
                                                               bool allow_unterminated) {
  if (pos > text.size() || !text.substr(pos).starts_with(kXmlToolCallOpen)) return std::nullopt;
  const size_t body_start = pos + kXmlToolCallOpen.size();
  // Tries the shortest body first. When a closer stands inside a JSON string, the body up to it is
  // broken JSON and, with its braces and quotes, no valid name either, so the loop moves on to the
  // next closer.
  for (size_t close = text.find(kXmlToolCallClose, body_start); close != std::string_view::npos;
       close = text.find(kXmlToolCallClose, close + 1)) {
    if (auto call = extract_xml_tool_call_closed_at(text, pos, close)) return call;
  }
  if (!allow_unterminated) return std::nullopt;
  // Reached only when no closer gave a call. The whole rest counts as body, so just the text
  // before the opener remains.
  if (auto call = parse_tool_call_body(base::trim_unicode_white_space(text.substr(body_start)))) {
    return ExtractedToolCall{std::move(call->name), std::move(call->arguments), std::string(text.substr(0, pos))};
  }
  return std::nullopt;
}

}  // namespace zo::server::openai
