// The lexers of the chat-template engine: the source split into text, output and tag pieces
// (with whitespace control), and an expression's text into tokens.
#include "server/templates/jinja.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "server/templates/jinja_internal.h"

namespace zo::server::jinja {
namespace internal {

// Turns template source into the material the parser works on. split_source cuts the whole source
// at `{{`, `{%` and `{#` and settles the whitespace around those tags, carrying three flags from
// one tag to the text that follows it. lex_expression is run later, on the inside of a single
// output or tag piece, and gives tokens closed by one End token. Both walk left to right with an
// index and report bad input through fail. Escapes, digit separators and newlines next to tags are
// resolved here, so the parser sees finished text.
std::vector<Tok> lex_expression(std::string_view src) {
  std::vector<Tok> out;
  size_t p = 0;
  while (p < src.size()) {
    const char c = src[p];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t e = p;
      while (e < src.size() && (std::isalnum(static_cast<unsigned char>(src[e])) || src[e] == '_')) ++e;
      out.push_back({Tok::T::Name, std::string(src.substr(p, e - p))});
      p = e;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t e = p;
      bool is_float = false;
      while (e < src.size() && (std::isdigit(static_cast<unsigned char>(src[e])) || src[e] == '.' || src[e] == '_')) {
        if (src[e] == '.') {
          // A dot joins the number once at most, and only before a digit: `1.2.3` gives Float
          // `1.2`, the operator `.` and Int `3`, while `1.x` gives Int `1` and leaves the dot as
          // an operator.
          if (is_float || e + 1 >= src.size() || !std::isdigit(static_cast<unsigned char>(src[e + 1]))) break;
          is_float = true;
        }
        ++e;
      }
      // `1_000` becomes `1000`, as the parser's number conversion must be able to read the text to
      // its end.
      std::string digits;
      for (char d : src.substr(p, e - p)) {
        if (d != '_') digits += d;
      }
      out.push_back({is_float ? Tok::T::Float : Tok::T::Int, digits});
      p = e;
    } else if (c == '\'' || c == '"') {
      std::string text;
      size_t e = p + 1;
      while (e < src.size() && src[e] != c) {
        // The escaped character is consumed together with its backslash, so an escaped quote does
        // not end the literal.
        if (src[e] == '\\' && e + 1 < src.size()) {
          const char x = src[++e];
          switch (x) {
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '\\': text += '\\'; break;
            case '\'': text += '\''; break;
            case '"': text += '"'; break;
            // An unknown escape keeps its backslash: `\d` stays two characters.
            default: text += '\\'; text += x;
          }
          ++e;
        } else {
          text += src[e++];
        }
      }
      if (e >= src.size()) fail("unterminated string literal");
      out.push_back({Tok::T::Str, std::move(text)});
      p = e + 1;
    } else {
      static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "//", "**"};
      std::string op(1, c);
      // At the end of the text substr gives a single character, which matches no pair, so the
      // operator stays one character long.
      for (std::string_view two : kTwo) {
        if (src.substr(p, 2) == two) op = std::string(two);
      }
      // `!` is missing from this set, so it is accepted only as part of `!=`.
      if (op.size() == 1 && std::string_view("()[]{}.,:|+-*/%~<>=").find(c) == std::string_view::npos) {
        fail(std::string("unexpected character `") + c + "`");
      }
      out.push_back({Tok::T::Op, op});
      p += op.size();
    }
  }
  // ExprParser::peek clamps to the last token, so the list must never be empty and End must stay
  // last.
  out.push_back({Tok::T::End, ""});
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits the source into text, output and tag pieces, applying the whitespace rules.
std::vector<Piece> split_source(std::string_view src) {
  std::string source(src);
  // One final line break is dropped, either `\n` or `\r\n`; a source ending in two keeps the
  // first.
  if (!source.empty() && source.back() == '\n') {
    source.pop_back();
    if (!source.empty() && source.back() == '\r') source.pop_back();
  }
  std::vector<Piece> out;
  bool strip_next = false;    // the previous tag ended with "-"
  bool trim_next = false;     // the previous block or comment tag drops one newline after it
  bool line_starting = true;  // the text piece being read starts a line
  size_t p = 0;
  // `<=` allows a last round with p at the end, after a closing tag or for an empty source; the
  // text is then empty and the loop breaks.
  while (p <= source.size()) {
    size_t open = source.find('{', p);
    // A brace not followed by `{`, `%` or `#` is plain text, so the search moves on to the next
    // one.
    while (open != std::string::npos && open + 1 < source.size() && source[open + 1] != '{' &&
           source[open + 1] != '%' && source[open + 1] != '#') {
      open = source.find('{', open + 1);
    }
    if (open != std::string::npos && open + 1 >= source.size()) open = std::string::npos;
    std::string text = source.substr(p, open == std::string::npos ? std::string::npos : open - p);
    if (strip_next) {
      size_t n = 0;
      while (n < text.size() && is_space(text[n])) ++n;
      // Only what was stripped tells whether the remaining text begins a line: after `  \n` it
      // does, after two spaces it does not.
      line_starting = n > 0 && text[n - 1] == '\n';
      text.erase(0, n);
    } else if (trim_next) {
      if (text.starts_with("\r\n")) {
        text.erase(0, 2);
        line_starting = true;
      } else if (text.starts_with("\n")) {
        text.erase(0, 1);
        line_starting = true;
      }
    }
    strip_next = trim_next = false;
    if (open == std::string::npos) {
      if (!text.empty()) out.push_back({Piece::T::Text, std::move(text)});
      break;
    }
    const char kind = source[open + 1];
    const std::string_view close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    const size_t end = source.find(close, open + 2);
    if (end == std::string::npos) fail(std::string("unclosed `{") + kind + "`");
    std::string inside = source.substr(open + 2, end - open - 2);
    const bool left_minus = inside.starts_with('-'), left_plus = inside.starts_with('+');
    // The left mark is removed before the right one is looked for, so in `{%-%}` the single `-`
    // counts as a left mark only.
    if (left_minus || left_plus) inside.erase(0, 1);
    const bool right_minus = inside.ends_with('-'), right_plus = inside.ends_with('+');
    if (right_minus || right_plus) inside.pop_back();
    if (left_minus) {
      while (!text.empty() && is_space(text.back())) text.pop_back();
    } else if (kind != '{' && !left_plus) {
      // Spaces and tabs between the start of a line and a block or comment tag are dropped.
      const size_t line = text.rfind('\n');
      const size_t from = line == std::string::npos ? 0 : line + 1;
      // For `a\n  ` before a tag, from is 2 and the text becomes `a\n`. Without a newline the text
      // must itself start a line, so the space in `{{ x }} {% if y %}` is kept.
      if ((line != std::string::npos || line_starting) && text.find_first_not_of(" \t", from) == std::string::npos) {
        text.erase(from);
      }
    }
    if (!text.empty()) out.push_back({Piece::T::Text, std::move(text)});
    size_t a = 0, b = inside.size();
    while (a < b && is_space(inside[a])) ++a;
    while (b > a && is_space(inside[b - 1])) --b;
    // A comment tag adds no piece, but its marks still act on the text at both sides.
    if (kind == '{') out.push_back({Piece::T::Output, inside.substr(a, b - a)});
    if (kind == '%') out.push_back({Piece::T::Tag, inside.substr(a, b - a)});
    strip_next = right_minus;
    trim_next = kind != '{' && !right_plus;
    line_starting = false;
    p = end + 2;
  }
  return out;
}

}  // namespace internal

}  // namespace zo::server::jinja
