#include "server/openai/gemma4_tool_syntax.h"

#include "base/text.h"

namespace zo::server::openai {
namespace {

using base::json::Value;

// Lists and objects nested inside an argument list, at most. The parser recurses once per level,
// so without a bound a model output of a few tens of kilobytes of "[" would exhaust the thread's
// stack; deeper lists are "no arguments", as JSON texts nested deeper than the JSON reader's limit
// are no JSON.
constexpr size_t kMaxGemma4Nesting = 128;

// A cursor over one argument list. Every step that fails answers nothing; the position is then
// unspecified and the caller gives up on the whole list.
class Gemma4DslParser {
 public:
  explicit Gemma4DslParser(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  void skip_ws() { pos_ = base::skip_unicode_white_space(text_, pos_); }
  bool consume_char(char c) {
    skip_ws();
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool peek(char c) const { return !at_end() && text_[pos_] == c; }

  std::optional<std::string> parse_quoted_string() {
    if (!text_.substr(pos_).starts_with(kGemma4Quote)) return std::nullopt;
    const size_t begin = pos_ + kGemma4Quote.size();
    const size_t end = text_.find(kGemma4Quote, begin);
    if (end == std::string_view::npos) return std::nullopt;
    pos_ = end + kGemma4Quote.size();
    return std::string(text_.substr(begin, end - begin));
  }

  // A quoted string, or the run of characters up to a space, ",", ":", "]", "}", other white
  // space or the end.
  std::optional<std::string> parse_key() {
    skip_ws();
    if (text_.substr(pos_).starts_with(kGemma4Quote)) return parse_quoted_string();
    const size_t begin = pos_;
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == ',' || c == ':' || c == ']' || c == '}') break;
      if (base::skip_unicode_white_space(text_, pos_) != pos_) break;
      ++pos_;
    }
    if (pos_ == begin) return std::nullopt;
    return std::string(text_.substr(begin, pos_ - begin));
  }

  std::optional<Value> parse_value() {
    skip_ws();
    if (at_end()) return std::nullopt;
    if (text_.substr(pos_).starts_with(kGemma4Quote)) {
      auto s = parse_quoted_string();
      if (!s) return std::nullopt;
      return Value(std::move(*s));
    }
    if (text_[pos_] == '[' || text_[pos_] == '{') {
      if (nesting_ == kMaxGemma4Nesting) return std::nullopt;
      const bool array = text_[pos_] == '[';
      ++pos_;
      ++nesting_;
      std::optional<Value> nested = array ? parse_array() : parse_object();
      --nesting_;
      return nested;
    }
    return parse_bare_scalar();
  }

  // The key-value pairs of a top-level list, where commas between pairs may be left out.
  std::optional<Value> parse_top_level() {
    Value object = Value::object();
    while (true) {
      skip_ws();
      if (at_end()) return object;
      auto key = parse_key();
      if (!key || !consume_char(':')) return std::nullopt;
      auto value = parse_value();
      if (!value) return std::nullopt;
      object.set(*key, std::move(*value));
      consume_char(',');
    }
  }

 private:
  std::optional<Value> parse_array() {
    Value array = Value::array();
    while (true) {
      skip_ws();
      if (peek(']')) {
        ++pos_;
        return array;
      }
      auto value = parse_value();
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
      skip_ws();
      if (peek(',')) {
        ++pos_;
      } else if (peek(']')) {
        ++pos_;
        return array;
      } else {
        return std::nullopt;
      }
    }
  }

  std::optional<Value> parse_object() {
    Value object = Value::object();
    while (true) {
      skip_ws();
      if (peek('}')) {
        ++pos_;
        return object;
      }
      auto key = parse_key();
      if (!key || !consume_char(':')) return std::nullopt;
      auto value = parse_value();
      if (!value) return std::nullopt;
      object.set(*key, std::move(*value));
      skip_ws();
      if (peek(',')) {
        ++pos_;
      } else if (peek('}')) {
        ++pos_;
        return object;
      } else {
        return std::nullopt;
      }
    }
  }

  // Up to the next ",", "]" or "}", trimmed: true/false/null, a JSON text, or the text itself.
  std::optional<Value> parse_bare_scalar() {
    const size_t end = std::min(text_.find_first_of(",]}", pos_), text_.size());
    const std::string_view raw = base::trim_unicode_white_space(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (raw.empty()) return std::nullopt;
    if (raw == "true") return Value(true);
    if (raw == "false") return Value(false);
    if (raw == "null") return Value(nullptr);
    auto parsed = base::json::parse(raw);
    if (parsed.ok()) return std::move(parsed).value();
    return Value(std::string(raw));
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t nesting_ = 0;  // lists and objects open around the current position
};

// Name and argument list of a call whose "call:" prefix ends at `after_prefix`: the name before
// the first "{", and the list up to its closing brace.
struct Gemma4CallBody {
  std::string name;
  size_t open_brace = 0;
  size_t closing_brace = 0;
};

std::optional<Gemma4CallBody> scan_call_body(std::string_view text, size_t after_prefix) {
  const size_t brace = text.find('{', after_prefix);
  if (brace == std::string_view::npos) return std::nullopt;
  const std::string_view name = base::trim_unicode_white_space(text.substr(after_prefix, brace - after_prefix));
  if (!is_valid_tool_name(name)) return std::nullopt;
  const Gemma4ScanResult scan = scan_gemma4_object_body(text, brace + 1, 1);
  if (!scan.complete) return std::nullopt;
  return Gemma4CallBody{std::string(name), brace, scan.index};
}

std::optional<std::string> call_arguments(std::string_view text, const Gemma4CallBody& body) {
  return parse_gemma4_arguments(text.substr(body.open_brace + 1, body.closing_brace - body.open_brace - 1));
}

}  // namespace

Gemma4ScanResult scan_gemma4_object_body(std::string_view text, size_t start, size_t depth) {
  size_t i = start;
  while (i < text.size()) {
    if (text.substr(i).starts_with(kGemma4Quote)) {
      const size_t close = text.find(kGemma4Quote, i + kGemma4Quote.size());
      if (close == std::string_view::npos) return {false, i, depth};
      i = close + kGemma4Quote.size();
      continue;
    }
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (depth < 2) return {true, i, depth};
      --depth;
    }
    ++i;
  }
  return {false, text.size(), depth};
}

std::optional<std::string> parse_gemma4_arguments(std::string_view body) {
  Gemma4DslParser parser(body);
  auto object = parser.parse_top_level();
  if (!object) return std::nullopt;
  return write_canonical_json(*object);
}

std::optional<ExtractedToolCall> extract_gemma4_tool_call_payload_at(std::string_view text, size_t pos) {
  const std::string_view rest = text.substr(pos);
  if (!rest.starts_with(kGemma4ToolCallOpen) || !rest.substr(kGemma4ToolCallOpen.size()).starts_with(kGemma4CallPrefix))
    return std::nullopt;
  auto body = scan_call_body(text, pos + kGemma4ToolCallOpen.size() + kGemma4CallPrefix.size());
  if (!body) return std::nullopt;
  const size_t after = body->closing_brace + 1;
  if (!text.substr(after).starts_with(kGemma4ToolCallClose)) return std::nullopt;
  auto arguments = call_arguments(text, *body);
  if (!arguments) return std::nullopt;
  std::string remaining(text.substr(0, pos));
  remaining.append(text.substr(after + kGemma4ToolCallClose.size()));
  return ExtractedToolCall{std::move(body->name), std::move(*arguments), std::move(remaining)};
}

std::optional<ExtractedToolCall> extract_bare_gemma4_tool_call_payload_at(std::string_view text, size_t pos) {
  if (text.find(kGemma4CallPrefix) != pos) return std::nullopt;
  if (base::skip_unicode_white_space(text, 0) < pos) return std::nullopt;
  auto body = scan_call_body(text, pos + kGemma4CallPrefix.size());
  if (!body) return std::nullopt;
  auto arguments = call_arguments(text, *body);
  if (!arguments) return std::nullopt;
  std::string remaining(text.substr(0, pos));
  remaining.append(text.substr(body->closing_brace + 1));
  return ExtractedToolCall{std::move(body->name), std::move(*arguments), std::move(remaining)};
}

}  // namespace zo::server::openai
