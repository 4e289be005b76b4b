/*
 * Renders Jinja templates in two steps. Parsing cuts the source into text, output and tag pieces
 * and builds a statement tree whose expressions are parsed up front; rendering walks that tree
 * with a stack of variable scopes and appends to an output string. String values carry the byte
 * ranges that came from variables marked literal, and string operations shift, clip or widen these
 * ranges, so the caller learns which output bytes they cover. The tree is const and shared, while
 * each render builds its own Renderer, so no state passes from one render to the next.
 */
#include "server/templates/jinja.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

namespace zo::server::jinja {
namespace internal {

using tokenizer::TextRange;

// Failures inside the interpreter unwind to the public entry points, which turn them into
// error values; nothing outside this file sees the exception.
struct Failure {
  std::string message;
};
// Marked noreturn so that functions can end in a call to it without a return value. Failure does
// not derive from std::exception, so a handler for that type would not catch it.
[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

// ---------------------------------------------------------------------------------------------
// Values

struct Val;
using Items = std::vector<Val>;
using Members = std::vector<std::pair<std::string, Val>>;

// `k` decides which fields count; the rest keep their defaults, so `list` and `dict` are null for
// other kinds. Copying a Val copies its text and ranges but shares its list or dict. Code that
// needs a changed list therefore builds a new Items instead of editing the shared one.
struct Val {
  enum class K : uint8_t { Undefined, None, Bool, Int, Float, Str, List, Dict, Func };
  // A default-made Val is Undefined, which stands for a missing name, member or index. It is kept
  // apart from None, which a template or a JSON null gives explicitly.
  K k = K::Undefined;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s{};               // Str text, Func name
  std::vector<TextRange> lit{};  // Str: ranges of s written from literal variables
  std::shared_ptr<Items> list{};
  std::shared_ptr<Members> dict{};  // shared: a namespace is changed in place through any copy

  static Val none() { return Val{.k = K::None}; }
  static Val boolean(bool v) { return Val{.k = K::Bool, .b = v}; }
  static Val integer(int64_t v) { return Val{.k = K::Int, .i = v}; }
  static Val number(double v) { return Val{.k = K::Float, .f = v}; }
  static Val str(std::string v, std::vector<TextRange> ranges = {}) {
    return Val{.k = K::Str, .s = std::move(v), .lit = std::move(ranges)};
  }
  static Val of_list(Items v) { return Val{.k = K::List, .list = std::make_shared<Items>(std::move(v))}; }
  static Val of_dict(Members v) { return Val{.k = K::Dict, .dict = std::make_shared<Members>(std::move(v))}; }
  static Val func(std::string name) { return Val{.k = K::Func, .s = std::move(name)}; }

  bool is_str() const { return k == K::Str; }
  // Booleans count as numbers, as in Python, so `true + 1` is 2 and `true == 1` holds. The
  // `number` test in named_test leaves them out.
  bool is_num() const { return k == K::Int || k == K::Float || k == K::Bool; }
  double num() const { return k == K::Float ? f : k == K::Bool ? (b ? 1 : 0) : static_cast<double>(i); }
  // Searches in insertion order and gives nullptr for a value that is no dict, so callers may ask
  // without checking the kind. The pointer leads into the shared dict and holds until a member is
  // added to it.
  const Val* member(std::string_view key) const {
    if (k != K::Dict) return nullptr;
    for (const auto& [name, v] : *dict) {
      if (name == key) return &v;
    }
    return nullptr;
  }
};

// Passes `literal` down through lists and objects, so string values at any depth are marked from
// end to end. Object keys are plain strings and carry no ranges.
Val from_json(const base::json::Value& v, bool literal) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::kNull: return Val::none();
    case Kind::kBool: return Val::boolean(v.as_bool());
    case Kind::kNumber:
      // A value that is_f64() reports as floating stays a Float even where as_i64() yields a
      // number, so that it keeps printing as a float.
      if (std::optional<int64_t> n = v.as_i64(); n && !v.is_f64()) return Val::integer(*n);
      return Val::number(v.as_f64().value_or(0));
    case Kind::kString: {
      const std::string& s = v.as_string();
      std::vector<TextRange> ranges;
      // "ab" gets the range {0, 2}. An empty string gets none, since has_literal looks only at
      // whether a range exists and would otherwise count an empty text as literal.
      if (literal && !s.empty()) ranges.push_back({0, s.size()});
      return Val::str(s, std::move(ranges));
    }
    case Kind::kArray: {
      Items out;
      for (const auto& item : v.items()) out.push_back(from_json(item, literal));
      return Val::of_list(std::move(out));
    }
    case Kind::kObject: {
      Members out;
      for (const auto& member : v.members()) {
        // Named copies of the pair, not a structured binding: clang 14 lets no lambda capture one.
        const auto& key = member.first;
        const auto& item = member.second;
        // A repeated key keeps its first place and takes the last value, as a Python dict does:
        // a=1, b=2, a=3 becomes a=3, b=2. Without this, member() would find the first value.
        auto it = std::find_if(out.begin(), out.end(), [&key](const auto& m) { return m.first == key; });
        if (it != out.end()) {
          it->second = from_json(item, literal);
        } else {
          out.emplace_back(key, from_json(item, literal));
        }
      }
      return Val::of_dict(std::move(out));
    }
  }
  return Val::none();
}

// Looks through nested lists and dict values, so one literal string deep inside a message makes
// the whole structure count as literal.
bool has_literal(const Val& v) {
  switch (v.k) {
    case Val::K::Str: return !v.lit.empty();
    case Val::K::List: return std::any_of(v.list->begin(), v.list->end(), has_literal);
    case Val::K::Dict:
      return std::any_of(v.dict->begin(), v.dict->end(), [](const auto& m) { return has_literal(m.second); });
    default: return false;
  }
}

// A string computed from `sources`: literal as a whole when any of them holds literal text.
Val derived(std::string text, std::initializer_list<const Val*> sources) {
  // Once a text has been computed, it is no longer known which bytes came from which source, so
  // the marking widens. Upper-casing "abcd" with the range {2, 4} gives "ABCD" with {0, 4}.
  bool literal = false;
  for (const Val* s : sources) literal = literal || has_literal(*s);
  std::vector<TextRange> ranges;
  if (literal && !text.empty()) ranges.push_back({0, text.size()});
  return Val::str(std::move(text), std::move(ranges));
}

// Joins text and keeps exact ranges, unlike derived(). The old length is read before the text
// grows, because the ranges of `piece` count from its own start. `piece` must already be text, so
// callers pass other kinds through as_text_val first.
void append(Val& out, const Val& piece) {
  const size_t base = out.s.size();
  out.s += piece.s;
  for (const TextRange& r : piece.lit) {
    TextRange moved{r.begin + base, r.end + base};
    // Touching ranges merge: "ab" with {0, 2} followed by "cd" with {0, 2} gives {0, 4}, not two
    // ranges. Pieces arrive in order, so comparing with the last range is enough.
    if (!out.lit.empty() && out.lit.back().end == moved.begin) {
      out.lit.back().end = moved.end;
    } else {
      out.lit.push_back(moved);
    }
  }
}

// Python's truth rules. Undefined is false and does not fail, which lets a template write `if
// tools` when the caller passed no such variable.
bool truthy(const Val& v) {
  switch (v.k) {
    case Val::K::Undefined:
    case Val::K::None: return false;
    case Val::K::Bool: return v.b;
    case Val::K::Int: return v.i != 0;
    case Val::K::Float: return v.f != 0;
    case Val::K::Str: return !v.s.empty();
    case Val::K::List: return !v.list->empty();
    case Val::K::Dict: return !v.dict->empty();
    case Val::K::Func: return true;
  }
  return false;
}

// Includes the article, so that messages built from it read as a sentence, such as "cannot iterate
// over an integer".
std::string kind_name(const Val& v) {
  switch (v.k) {
    case Val::K::Undefined: return "an undefined value";
    case Val::K::None: return "none";
    case Val::K::Bool: return "a boolean";
    case Val::K::Int: return "an integer";
    case Val::K::Float: return "a float";
    case Val::K::Str: return "a string";
    case Val::K::List: return "a list";
    case Val::K::Dict: return "a dict";
    case Val::K::Func: return "a function";
  }
  return "a value";
}

// Python's repr of a float: the shortest text that reads back, with ".0" on integral values.
std::string float_text(double d) {
  // Must come before the loop, since a NaN never equals itself and no precision would pass the
  // read-back check.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[40];
  // 17 significant digits are enough to read back any double, so the loop ends with an exact text.
  // 0.25 fails at one digit and stops at two.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string out = buf;
  // Keeps a float recognisable: 3.0 prints as "3" and becomes "3.0", while a text with a point or
  // an exponent stays as it is.
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

// Chooses quotes as Python's repr does: double quotes when the text holds a single quote and no
// double one, as in "it's", and single quotes otherwise. A text with both kinds gets single quotes
// with the inner ones escaped.
void python_quote(std::string& out, const std::string& s) {
  const char q = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  out += q;
  for (char c : s) {
    if (c == q || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += q;
}

// Declared ahead because the two functions call each other: to_text hands lists and dicts over,
// and repr_into hands scalar items back.
void repr_into(std::string& out, const Val& v);

// The text `{{ v }}` writes (Python's str()).
std::string to_text(const Val& v) {
  switch (v.k) {
    // A missing variable writes nothing, whereas None writes its name. Booleans are capitalised
    // here and lower-case in json_into, so `{{ x }}` and `{{ x|tojson }}` differ.
    case Val::K::Undefined: return "";
    case Val::K::None: return "None";
    case Val::K::Bool: return v.b ? "True" : "False";
    case Val::K::Int: return std::to_string(v.i);
    case Val::K::Float: return float_text(v.f);
    case Val::K::Str: return v.s;
    default: {
      std::string out;
      repr_into(out, v);
      return out;
    }
  }
}

void repr_into(std::string& out, const Val& v) {
  switch (v.k) {
    // Strings are quoted inside a container and bare outside it: `{{ ['a'] }}` writes ['a'], while
    // `{{ 'a' }}` writes a.
    case Val::K::Str: python_quote(out, v.s); return;
    case Val::K::List:
      out += '[';
      for (size_t n = 0; n < v.list->size(); ++n) {
        if (n) out += ", ";
        repr_into(out, (*v.list)[n]);
      }
      out += ']';
      return;
    case Val::K::Dict:
      out += '{';
      for (size_t n = 0; n < v.dict->size(); ++n) {
        if (n) out += ", ";
        python_quote(out, (*v.dict)[n].first);
        out += ": ";
        repr_into(out, (*v.dict)[n].second);
      }
      out += '}';
      return;
    default: out += to_text(v); return;
  }
}

// The value as text, keeping a string's literal ranges.
Val as_text_val(const Val& v) {
  // A string passes through with its exact ranges. Another kind is written out and marked as a
  // whole if it holds literal text anywhere.
  if (v.is_str()) return v;
  return derived(to_text(v), {&v});
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Python's json.dumps(v, ensure_ascii=False, indent=indent) (negative indent: none).
void json_into(std::string& out, const Val& v, int indent, int depth) {
  // `d` is a nesting depth, not a number of spaces: with indent 2, depth 3 starts the line with
  // six spaces. Called only when indent is not negative, as a negative count would turn into a
  // huge size.
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.k) {
    // An undefined value is written as null, so a missing member does not make the surrounding
    // structure fail.
    case Val::K::Undefined:
    case Val::K::None: out += "null"; return;
    case Val::K::Bool: out += v.b ? "true" : "false"; return;
    case Val::K::Int: out += std::to_string(v.i); return;
    case Val::K::Float: out += float_text(v.f); return;
    case Val::K::Str: json_string(out, v.s); return;
    case Val::K::Func: fail("cannot serialise a function to JSON");
    case Val::K::List:
      // An empty list stays on one line even when an indent is given, and so does an empty dict
      // below.
      if (v.list->empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t n = 0; n < v.list->size(); ++n) {
        // With an indent the line break follows the comma directly, leaving no trailing space. [1,
        // "x"] without one stays on a single line; with indent 2 its items sit on lines of their
        // own, two spaces in, and the bracket returns to the depth of the list.
        if (n) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline(depth + 1);
        json_into(out, (*v.list)[n], indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    case Val::K::Dict:
      if (v.dict->empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t n = 0; n < v.dict->size(); ++n) {
        if (n) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline(depth + 1);
        json_string(out, (*v.dict)[n].first);
        out += ": ";
        json_into(out, (*v.dict)[n].second, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
  }
}

bool equal(const Val& a, const Val& b) {
  // Numbers compare by value across kinds, so 1, 1.0 and true are equal. After this line the kinds
  // must match, which makes 1 and "1" different.
  if (a.is_num() && b.is_num()) return a.num() == b.num();
  if (a.k != b.k) return false;
  switch (a.k) {
    case Val::K::Undefined:
    case Val::K::None: return true;
    case Val::K::Str: return a.s == b.s;
    case Val::K::List:
      return a.list->size() == b.list->size() && std::equal(a.list->begin(), a.list->end(), b.list->begin(), equal);
    case Val::K::Dict:
      if (a.dict->size() != b.dict->size()) return false;
      // The order of members does not matter: with equal sizes, it is enough that each key of `a`
      // is found in `b` with an equal value.
      for (const auto& [key, v] : *a.dict) {
        const Val* other = b.member(key);
        if (!other || !equal(v, *other)) return false;
      }
      return true;
    case Val::K::Func: return a.s == b.s;
    default: return false;
  }
}

// Code-point boundaries of a UTF-8 text (byte offsets, the end included).
std::vector<size_t> char_starts(const std::string& s) {
  std::vector<size_t> out;
  for (size_t n = 0; n < s.size(); ++n) {
    // Bytes of the form 10xxxxxx continue a character and are skipped. "aé" takes three bytes and
    // gives {0, 1, 3}: two characters, three offsets. Callers rely on that one extra entry, for
    // the length and for the end of the last character.
    if ((static_cast<unsigned char>(s[n]) & 0xC0) != 0x80) out.push_back(n);
  }
  out.push_back(s.size());
  return out;
}

// Items of an iterable value: list items, dict keys, string characters.
Items items_of(const Val& v) {
  // The result is a copy, so a loop body may change the dict it walks without disturbing the loop.
  // An undefined value gives no items, so a `for` over a missing variable runs zero times;
  // numbers, booleans, None and functions fail.
  switch (v.k) {
    case Val::K::List: return *v.list;
    case Val::K::Dict: {
      Items out;
      for (const auto& m : *v.dict) out.push_back(Val::str(m.first));
      return out;
    }
    case Val::K::Str: {
      Items out;
      const std::vector<size_t> starts = char_starts(v.s);
      for (size_t n = 0; n + 1 < starts.size(); ++n) {
        Val piece = v;
        piece.s = v.s.substr(starts[n], starts[n + 1] - starts[n]);
        // A string with a literal part yields characters that are each marked, including those
        // outside the original range.
        out.push_back(derived(std::move(piece.s), {&v}));
      }
      return out;
    }
    case Val::K::Undefined: return {};
    default: fail("cannot iterate over " + kind_name(v));
  }
}

// ---------------------------------------------------------------------------------------------
// Expressions

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// One node type serves all expressions, and the kind gives `args` its meaning. Attr, Call, Filter
// and Test keep the object, callee or input at index 0 and what follows after it. Cond holds
// condition, value, alternative. Slice holds the object, start, stop and step, with null for a
// part left out. DictLit alternates keys and values.
struct Expr {
  enum class T : uint8_t {
    Lit,
    Name,
    Attr,
    Index,
    Slice,
    Call,
    Filter,
    Test,
    Not,
    Neg,
    Binary,
    Cond,
    ListLit,
    DictLit
  };
  T t = T::Lit;
  // Undefined unless set, which is how an `if` without an `else` evaluates to nothing.
  Val lit{};
  std::string name{};  // Name, Attr member, Call/Filter/Test name, Binary operator
  std::vector<ExprPtr> args{};
  std::vector<std::pair<std::string, ExprPtr>> kwargs{};
  bool negate = false;  // `is not`, `not in`
};

// Nodes become const here, which is what lets renders share a tree. The parser fills arguments
// into a plain Expr first and calls this when the node is complete.
ExprPtr make(Expr e) { return std::make_shared<const Expr>(std::move(e)); }

// Numbers keep their digits as text until primary() converts them. End closes the token list and
// is what peek() gives once the input is used up.
struct Tok {
  enum class T : uint8_t { Name, Str, Int, Float, Op, End };
  T t = T::End;
  std::string text{};
};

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
          // A point belongs to the number if a digit follows and no point came before, so `1.5` is
          // one Float and `0.name` is an Int followed by a member access. Underscores are accepted
          // and dropped below: 1_000 reads as 1000.
          if (is_float || e + 1 >= src.size() || !std::isdigit(static_cast<unsigned char>(src[e + 1]))) break;
          is_float = true;
        }
        ++e;
      }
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
        if (src[e] == '\\' && e + 1 < src.size()) {
          const char x = src[++e];
          switch (x) {
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '\\': text += '\\'; break;
            case '\'': text += '\''; break;
            case '"': text += '"'; break;
            // An escape outside the list keeps its backslash, as in Python, so '\d' stays two
            // characters.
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
      // A two-character operator replaces the single character; without this `<=` would arrive as
      // `<` and `=`. The set of single characters is checked afterwards for one-character
      // operators alone, so `!` fails by itself while `!=` passes.
      for (std::string_view two : kTwo) {
        if (src.substr(p, 2) == two) op = std::string(two);
      }
      if (op.size() == 1 && std::string_view("()[]{}.,:|+-*/%~<>=").find(c) == std::string_view::npos) {
        fail(std::string("unexpected character `") + c + "`");
      }
      out.push_back({Tok::T::Op, op});
      p += op.size();
    }
  }
  // Guarantees that the token list is not empty, which the index arithmetic in peek() needs.
  out.push_back({Tok::T::End, ""});
  return out;
}

// A recursive-descent parser in which each method handles one level of precedence and calls the
// next tighter one: conditional, or, and, not, comparison, sum, concat, product, unary, then
// member access and calls, then filters and tests. `a or b and c` thus becomes or(a, and(b, c)).
// The statement parser also uses its small accept and expect methods to read tag headers.
class ExprParser {
 public:
  explicit ExprParser(std::string_view src) : toks_(lex_expression(src)) {}

  ExprPtr parse_all() {
    ExprPtr e = expression();
    // Leftover tokens are an error, so `a b` is refused where it would otherwise be read as `a`.
    if (!at_end()) fail("unexpected `" + peek().text + "` in expression");
    return e;
  }
  ExprPtr expression() { return conditional(); }
  // An expression without a trailing conditional (the `for` iterable before its `if` filter).
  ExprPtr or_expression() { return logical_or(); }

  bool at_end() const { return peek().t == Tok::T::End; }
  // Keywords are ordinary Name tokens and gain their meaning here, by text, where the grammar asks
  // for them. The position moves only on a match, so callers can try alternatives in turn.
  bool accept_name(std::string_view word) {
    if (peek().t == Tok::T::Name && peek().text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool accept_op(std::string_view op) {
    if (peek().t == Tok::T::Op && peek().text == op) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) fail("expected `" + std::string(op) + "`, found `" + peek().text + "`");
  }
  std::string expect_name() {
    if (peek().t != Tok::T::Name) fail("expected a name, found `" + peek().text + "`");
    return toks_[pos_++].text;
  }
  // Reading past the end gives the End token again, so looking one token ahead needs no bounds
  // check in the callers.
  const Tok& peek(size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }

 private:
  ExprPtr conditional() {
    ExprPtr value = logical_or();
    while (accept_name("if")) {
      ExprPtr cond = logical_or();
      // The alternative is parsed as a full conditional, so `a if x else b if y else c` nests to
      // the right. Without `else` it is an Undefined literal, which prints nothing.
      ExprPtr otherwise = accept_name("else") ? conditional() : make({.t = Expr::T::Lit});
      // The condition goes first although it is written second: `a if c else b` is stored as {c,
      // a, b}, the order eval() expects.
      value = make({.t = Expr::T::Cond, .args = {cond, value, otherwise}});
    }
    return value;
  }
  ExprPtr binary(std::string op, ExprPtr a, ExprPtr b) {
    return make({.t = Expr::T::Binary, .name = std::move(op), .args = {std::move(a), std::move(b)}});
  }
  ExprPtr logical_or() {
    ExprPtr e = logical_and();
    while (accept_name("or")) e = binary("or", e, logical_and());
    return e;
  }
  ExprPtr logical_and() {
    ExprPtr e = logical_not();
    while (accept_name("and")) e = binary("and", e, logical_not());
    return e;
  }
  ExprPtr logical_not() {
    // Takes a whole comparison as its operand, so `not a == b` means not (a == b).
    if (accept_name("not")) return make({.t = Expr::T::Not, .args = {logical_not()}});
    return comparison();
  }
  ExprPtr comparison() {
    ExprPtr e = sum();
    for (;;) {
      static constexpr std::string_view kOps[] = {"==", "!=", "<", ">", "<=", ">="};
      bool matched = false;
      for (std::string_view op : kOps) {
        if (accept_op(op)) {
          e = binary(std::string(op), e, sum());
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (accept_name("in")) {
        e = binary("in", e, sum());
      } else if (peek().t == Tok::T::Name && peek().text == "not" && peek(1).t == Tok::T::Name &&
                 peek(1).text == "in") {
        // Both words are checked before either is consumed, since a lone `not` cannot continue a
        // comparison. The node is an ordinary `in` with `negate` set, which binary() applies to
        // the result.
        pos_ += 2;
        e = make({.t = Expr::T::Binary, .name = "in", .args = {e, sum()}, .negate = true});
      } else {
        return e;
      }
    }
  }
  ExprPtr sum() {
    ExprPtr e = concat();
    for (;;) {
      if (accept_op("+")) {
        e = binary("+", e, concat());
      } else if (accept_op("-")) {
        e = binary("-", e, concat());
      } else {
        return e;
      }
    }
  }
  ExprPtr concat() {
    // Sits between sum and product, as in Jinja: `a + b ~ c` is a + (b ~ c), and `a ~ b * c`
    // multiplies first.
    ExprPtr e = product();
    while (accept_op("~")) e = binary("~", e, product());
    return e;
  }
  ExprPtr product() {
    ExprPtr e = unary();
    for (;;) {
      static constexpr std::string_view kOps[] = {"*", "//", "/", "%"};
      bool matched = false;
      for (std::string_view op : kOps) {
        if (accept_op(op)) {
          e = binary(std::string(op), e, unary());
          matched = true;
          break;
        }
      }
      if (!matched) return e;
    }
  }
  ExprPtr unary() {
    if (accept_op("-")) return make({.t = Expr::T::Neg, .args = {unary()}});
    if (accept_op("+")) return unary();
    // Member access and calls bind before filters, and filters before binary operators.
    // `m.content|trim` trims the member, and `a + b|trim` trims just `b`.
    return filtered(postfix(primary()));
  }
  // Expects the opening bracket to be consumed already and appends behind whatever `e.args` holds,
  // which keeps the callee or filter input at index 0.
  void call_arguments(Expr& e) {
    if (accept_op(")")) return;
    do {
      // A name followed by `=` is a keyword argument. `==` is a token of its own, so `f(a == b)`
      // remains a positional comparison.
      if (peek().t == Tok::T::Name && peek(1).t == Tok::T::Op && peek(1).text == "=") {
        std::string key = expect_name();
        expect_op("=");
        e.kwargs.emplace_back(std::move(key), expression());
      } else {
        e.args.push_back(expression());
      }
    } while (accept_op(","));
    expect_op(")");
  }
  ExprPtr postfix(ExprPtr e) {
    for (;;) {
      if (accept_op(".")) {
        e = make({.t = Expr::T::Attr, .name = expect_name(), .args = {e}});
      } else if (accept_op("[")) {
        // `x[i]` fills `first` alone. `x[1:]` fills `first` and sets `slice`; `x[::-1]` leaves
        // `first` and `second` null and puts -1 into `step`.
        ExprPtr first, second, step;
        bool slice = false;
        if (!(peek().t == Tok::T::Op && peek().text == ":")) first = expression();
        if (accept_op(":")) {
          slice = true;
          if (!(peek().t == Tok::T::Op && (peek().text == "]" || peek().text == ":"))) second = expression();
          if (accept_op(":") && !(peek().t == Tok::T::Op && peek().text == "]")) step = expression();
        }
        expect_op("]");
        if (slice) {
          // Parts left out stay in place as null pointers, so slice() can index its four arguments
          // without checking how many there are.
          e = make({.t = Expr::T::Slice, .args = {e, first, second, step}});
        } else {
          e = make({.t = Expr::T::Index, .args = {e, first}});
        }
      } else if (accept_op("(")) {
        Expr call{.t = Expr::T::Call, .args = {e}};
        call_arguments(call);
        e = make(std::move(call));
      } else {
        return e;
      }
    }
  }
  ExprPtr filtered(ExprPtr e) {
    for (;;) {
      if (accept_op("|")) {
        Expr f{.t = Expr::T::Filter, .name = expect_name(), .args = {e}};
        if (accept_op("(")) call_arguments(f);
        e = make(std::move(f));
      } else if (accept_name("is")) {
        Expr test{.t = Expr::T::Test, .args = {e}};
        // `is not` is recorded on the node and applied by eval(), so named_test knows the positive
        // form alone.
        test.negate = accept_name("not");
        test.name = expect_name();
        if (accept_op("(")) {
          call_arguments(test);
        } else if (peek().t == Tok::T::Str || peek().t == Tok::T::Int || peek().t == Tok::T::Float ||
                   (peek().t == Tok::T::Name && peek().text != "and" && peek().text != "or" && peek().text != "else" &&
                    peek().text != "if")) {
          // A test may take one argument without brackets, as in `x is equalto 3`. The words
          // excluded above end the test, so `x is defined and y` does not read `and` as an
          // argument. The argument is a primary with its member accesses; a filter written after
          // it applies to the test's result.
          test.args.push_back(postfix(primary()));
        }
        e = make(std::move(test));
      } else {
        return e;
      }
    }
  }
  ExprPtr primary() {
    const Tok tok = peek();
    ++pos_;
    switch (tok.t) {
      case Tok::T::Str: {
        std::string text = tok.text;
        // Adjacent literals join, as in Python.
        while (peek().t == Tok::T::Str) text += toks_[pos_++].text;
        return make({.t = Expr::T::Lit, .lit = Val::str(std::move(text))});
      }
      case Tok::T::Int: return make({.t = Expr::T::Lit, .lit = Val::integer(std::stoll(tok.text))});
      case Tok::T::Float: return make({.t = Expr::T::Lit, .lit = Val::number(std::stod(tok.text))});
      case Tok::T::Name:
        if (tok.text == "true" || tok.text == "True") return make({.t = Expr::T::Lit, .lit = Val::boolean(true)});
        if (tok.text == "false" || tok.text == "False") return make({.t = Expr::T::Lit, .lit = Val::boolean(false)});
        if (tok.text == "none" || tok.text == "None") return make({.t = Expr::T::Lit, .lit = Val::none()});
        return make({.t = Expr::T::Name, .name = tok.text});
      case Tok::T::Op:
        if (tok.text == "(") {
          ExprPtr first = expression();
          // Brackets around a single expression just group it. A comma makes a tuple, which is
          // kept as a list: `(1, 2)` has two items and `(x,)` has one.
          if (accept_op(")")) return first;
          Expr tuple{.t = Expr::T::ListLit, .args = {first}};
          while (accept_op(",")) {
            if (peek().t == Tok::T::Op && peek().text == ")") break;
            tuple.args.push_back(expression());
          }
          expect_op(")");
          return make(std::move(tuple));
        }
        if (tok.text == "[") {
          Expr list{.t = Expr::T::ListLit};
          if (!accept_op("]")) {
            do {
              // Allows a trailing comma before the closing bracket; the dict branch below does the
              // same.
              if (peek().t == Tok::T::Op && peek().text == "]") break;
              list.args.push_back(expression());
            } while (accept_op(","));
            expect_op("]");
          }
          return make(std::move(list));
        }
        if (tok.text == "{") {
          Expr dict{.t = Expr::T::DictLit};
          if (!accept_op("}")) {
            do {
              if (peek().t == Tok::T::Op && peek().text == "}") break;
              // Key and value are pushed one after the other, so entry n of the dict sits at
              // positions 2n and 2n + 1.
              dict.args.push_back(expression());
              expect_op(":");
              dict.args.push_back(expression());
            } while (accept_op(","));
            expect_op("}");
          }
          return make(std::move(dict));
        }
        break;
      case Tok::T::End: fail("unexpected end of expression");
    }
    fail("unexpected `" + tok.text + "` in expression");
  }

  std::vector<Tok> toks_;
  size_t pos_ = 0;
};

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Statements

struct Node {
  enum class T : uint8_t { Text, Output, If, For, Set, SetBlock, Block };
  // Decides which of the fields below are filled; one node type covers text, output and every tag.
  // Comments in the template leave no node.
  T t = T::Text;
  std::string text{};                  // Text; Set/SetBlock: the variable
  std::string attr{};                  // Set on a namespace member: the member
  internal::ExprPtr expr{};            // Output, Set value, For iterable
  internal::ExprPtr filter{};          // For: the `if` filter
  std::vector<std::string> targets{};  // For
  // If: (condition, body) per branch; For, SetBlock and Block: one body with no condition.
  std::vector<std::pair<internal::ExprPtr, std::vector<Node>>> branches{};
  std::vector<Node> otherwise{};  // If else, For else
};

namespace internal {

struct Piece {
  enum class T : uint8_t { Text, Output, Tag };
  T t = T::Text;
  std::string text{};  // text or the tag's inside, trimmed
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits the source into text, output and tag pieces, applying the whitespace rules.
std::vector<Piece> split_source(std::string_view src) {
  std::string source(src);
  // Jinja drops one newline at the very end of a template by default. Just one goes, with its
  // carriage return, so a source ending in two newlines keeps the first.
  if (!source.empty() && source.back() == '\n') {
    source.pop_back();
    if (!source.empty() && source.back() == '\r') source.pop_back();
  }
  std::vector<Piece> out;
  bool strip_next = false;    // the previous tag ended with "-"
  bool trim_next = false;     // the previous block or comment tag drops one newline after it
  bool line_starting = true;  // the text piece being read starts a line
  size_t p = 0;
  // The bound includes the end position, so a source that ends with a tag passes once more with an
  // empty text and leaves through the break below.
  while (p <= source.size()) {
    // Looks for a brace that opens a tag, output or comment. Other braces, such as those of JSON
    // written in the template, belong to the text, and so does a brace that is the last character.
    size_t open = source.find('{', p);
    while (open != std::string::npos && open + 1 < source.size() && source[open + 1] != '{' &&
           source[open + 1] != '%' && source[open + 1] != '#') {
      open = source.find('{', open + 1);
    }
    if (open != std::string::npos && open + 1 >= source.size()) open = std::string::npos;
    std::string text = source.substr(p, open == std::string::npos ? std::string::npos : open - p);
    // A minus on the previous tag removes all whitespace up to the next visible character, which
    // is more than the single newline of the other branch, so it is tested first.
    if (strip_next) {
      size_t n = 0;
      while (n < text.size() && is_space(text[n])) ++n;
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
    // Both flags concern the text directly after a tag, so they are cleared before the next tag
    // sets them again.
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
    // The sign must touch the delimiter: `{%- if` strips, while in `{{ -1 }}` the space makes the
    // minus part of the expression. A plus turns off the automatic trimming on its side.
    const bool left_minus = inside.starts_with('-'), left_plus = inside.starts_with('+');
    if (left_minus || left_plus) inside.erase(0, 1);
    const bool right_minus = inside.ends_with('-'), right_plus = inside.ends_with('+');
    if (right_minus || right_plus) inside.pop_back();
    if (left_minus) {
      while (!text.empty() && is_space(text.back())) text.pop_back();
    } else if (kind != '{' && !left_plus) {
      // Spaces and tabs between the start of a line and a block or comment tag are dropped.
      const size_t line = text.rfind('\n');
      const size_t from = line == std::string::npos ? 0 : line + 1;
      // "a\n  " before a block tag becomes "a\n", while "a  " keeps its spaces because the line
      // already has text. With no newline in the piece, `line_starting` decides: it is true at the
      // start of the source or after a trimmed newline, and false right after an output.
      if ((line != std::string::npos || line_starting) && text.find_first_not_of(" \t", from) == std::string::npos) {
        text.erase(from);
      }
    }
    if (!text.empty()) out.push_back({Piece::T::Text, std::move(text)});
    size_t a = 0, b = inside.size();
    while (a < b && is_space(inside[a])) ++a;
    while (b > a && is_space(inside[b - 1])) --b;
    if (kind == '{') out.push_back({Piece::T::Output, inside.substr(a, b - a)});
    // A comment produces no piece, but the flags set below still apply to the text after it.
    if (kind == '%') out.push_back({Piece::T::Tag, inside.substr(a, b - a)});
    strip_next = right_minus;
    // The newline after a block or comment tag is dropped, so tags on lines of their own leave no
    // blank lines. The newline after `{{ x }}` is part of the output and stays.
    trim_next = kind != '{' && !right_plus;
    line_starting = false;
    p = end + 2;
  }
  return out;
}

// Builds the tree by recursion: the method for an opening tag asks parse_body for its content and
// names the tags that may end it. An inner `endif` is therefore taken by the inner `if` before the
// outer one sees it. `pos_` moves forward through the pieces and is shared by all levels.
class StatementParser {
 public:
  explicit StatementParser(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  std::vector<Node> parse_all() {
    std::string end;
    std::vector<Node> body = parse_body({}, end);
    if (!end.empty()) fail("unexpected tag `" + end + "`");
    return body;
  }

 private:
  // Cuts at the first character that cannot be in a word, so `if(x)` is recognised as well as `if
  // x`. The remainder keeps its leading spaces, which the lexer skips.
  static std::string first_word(const std::string& tag) {
    size_t n = 0;
    while (n < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[n])) || tag[n] == '_')) ++n;
    return tag.substr(0, n);
  }

  // Parses nodes until one of `ends` (a tag's first word) or the end of the pieces; `end` gets
  // the ending tag (empty at the end of the source) and `tag_rest` the text after its first word.
  std::vector<Node> parse_body(const std::vector<std::string_view>& ends, std::string& end) {
    std::vector<Node> body;
    while (pos_ < pieces_.size()) {
      // The reference survives the recursive calls below, because they advance `pos_` and leave
      // `pieces_` unchanged.
      const Piece& piece = pieces_[pos_++];
      if (piece.t == Piece::T::Text) {
        body.push_back({.t = Node::T::Text, .text = piece.text});
        continue;
      }
      if (piece.t == Piece::T::Output) {
        // Expressions are parsed here and not at render time, so a syntax error in a branch that
        // would rarely run is still reported by parse().
        body.push_back({.t = Node::T::Output, .expr = ExprParser(piece.text).parse_all()});
        continue;
      }
      const std::string word = first_word(piece.text);
      const std::string rest = piece.text.substr(word.size());
      // Must precede the dispatch below, where `else`, `elif` and words starting with `end` are
      // errors: they are legal only when the caller asked for them.
      if (std::find(ends.begin(), ends.end(), word) != ends.end()) {
        end = word;
        rest_ = rest;
        return body;
      }
      if (word == "if") {
        body.push_back(parse_if(rest));
      } else if (word == "for") {
        body.push_back(parse_for(rest));
      } else if (word == "set") {
        body.push_back(parse_set(rest));
      } else if (word == "generation") {
        std::string close;
        // The body of a `generation` tag is rendered like the text around it; the node just groups
        // it.
        Node block{.t = Node::T::Block};
        block.branches.emplace_back(nullptr, parse_body({"endgeneration"}, close));
        if (close.empty()) fail("missing `endgeneration`");
        body.push_back(std::move(block));
      } else if (word.empty()) {
        fail("empty tag");
      } else if (word == "elif" || word == "else" || word.starts_with("end")) {
        fail("unexpected tag `" + word + "`");
      } else {
        fail("unsupported tag `" + word + "`");
      }
    }
    // An empty name tells the caller that the source ran out, and the caller then reports its
    // missing closing tag.
    end.clear();
    return body;
  }

  // `if a` x `elif b` y `else` z `endif` gives the branches (a, x) and (b, y) with z in
  // `otherwise`. After `else` only `endif` is accepted, so a second `else` or a late `elif` fails.
  Node parse_if(const std::string& condition) {
    Node node{.t = Node::T::If};
    ExprPtr cond = ExprParser(condition).parse_all();
    for (;;) {
      std::string end;
      std::vector<Node> body = parse_body({"elif", "else", "endif"}, end);
      node.branches.emplace_back(cond, std::move(body));
      if (end == "elif") {
        // The condition must be taken from `rest_` at once, because the next parse_body overwrites
        // it.
        cond = ExprParser(rest_).parse_all();
        continue;
      }
      if (end == "else") {
        node.otherwise = parse_body({"endif"}, end);
      }
      if (end != "endif") fail("missing `endif`");
      return node;
    }
  }

  Node parse_for(const std::string& header) {
    Node node{.t = Node::T::For};
    ExprParser p(header);
    do {
      // Collects the names in `for k, v in d.items()`; bind_targets later unpacks each item into
      // them.
      node.targets.push_back(p.expect_name());
    } while (p.accept_op(","));
    if (!p.accept_name("in")) fail("expected `in` in a for tag");
    // Stops before `if`; a full expression would read the loop's filter as the start of a
    // conditional value.
    node.expr = p.or_expression();
    if (p.accept_name("if")) node.filter = p.or_expression();
    p.accept_name("recursive");
    if (!p.at_end()) fail("unexpected `" + p.peek().text + "` in a for tag");
    std::string end;
    node.branches.emplace_back(nullptr, parse_body({"else", "endfor"}, end));
    if (end == "else") node.otherwise = parse_body({"endfor"}, end);
    if (end != "endfor") fail("missing `endfor`");
    return node;
  }

  // Handles three forms: `set x = value`, `set ns.x = value`, and `set x` with a body up to
  // `endset`. The body form takes a plain variable, so a member without `=` is an error.
  Node parse_set(const std::string& header) {
    ExprParser p(header);
    Node node{.t = Node::T::Set};
    node.text = p.expect_name();
    if (p.accept_op(".")) node.attr = p.expect_name();
    if (p.accept_op("=")) {
      node.expr = p.expression();
      if (!p.at_end()) fail("unexpected `" + p.peek().text + "` in a set tag");
      return node;
    }
    if (!p.at_end() || !node.attr.empty()) fail("expected `=` in a set tag");
    node.t = Node::T::SetBlock;
    std::string end;
    node.branches.emplace_back(nullptr, parse_body({"endset"}, end));
    if (end != "endset") fail("missing `endset`");
    return node;
  }

  std::vector<Piece> pieces_;
  size_t pos_ = 0;
  // The text after the first word of the tag that ended the last body, such as the condition of an
  // `elif`. Any nested body replaces it.
  std::string rest_;
};

// ---------------------------------------------------------------------------------------------
// Evaluation

int64_t to_int(const Val& v, const char* what) {
  if (v.k == Val::K::Int) return v.i;
  if (v.k == Val::K::Bool) return v.b ? 1 : 0;
  // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. `what` names the operand in the error
  // text.
  if (v.k == Val::K::Float) return static_cast<int64_t>(v.f);
  fail(std::string(what) + " must be an integer, not " + kind_name(v));
}

// Holds the state of one render: a stack of scopes, with the caller's variables at the bottom. A
// `for` pushes a scope per item, while `if`, `set` with a body and `generation` push none, so what
// they set lands in the surrounding scope.
class Renderer {
 public:
  explicit Renderer(const std::vector<Variable>& variables) {
    scopes_.emplace_back();
    for (const Variable& v : variables) scopes_.back()[v.name] = from_json(v.value, v.literal);
  }

  // `out` is a parameter because output does not always go to the final text: a `set` with a body
  // runs the same nodes into a value of its own.
  void run(const std::vector<Node>& body, Val& out) {
    for (const Node& node : body) exec(node, out);
  }

 private:
  void exec(const Node& node, Val& out) {
    switch (node.t) {
      // The template's own text is added without a range, so it never counts as literal. Ranges
      // already recorded are offsets from the start and stay valid.
      case Node::T::Text: out.s += node.text; return;
      case Node::T::Output: append(out, as_text_val(eval(*node.expr))); return;
      case Node::T::If:
        for (const auto& [cond, body] : node.branches) {
          // Conditions are evaluated in order up to the first that holds, so a later one may rely
          // on the earlier ones being false.
          if (truthy(eval(*cond))) {
            run(body, out);
            return;
          }
        }
        run(node.otherwise, out);
        return;
      case Node::T::For: exec_for(node, out); return;
      case Node::T::Set: assign(node, eval(*node.expr)); return;
      case Node::T::SetBlock: {
        // Capturing into a string value keeps the exact literal ranges, so they come out right
        // when the variable is printed later.
        Val captured = Val::str("");
        run(node.branches.front().second, captured);
        assign(node, captured);
        return;
      }
      case Node::T::Block: run(node.branches.front().second, out); return;
    }
  }

  void assign(const Node& node, Val value) {
    if (node.attr.empty()) {
      // Writes to the innermost scope even if an outer one has the same name. Inside a loop the
      // new value is therefore gone at the next item; a namespace member is the way to carry a
      // value out.
      scopes_.back()[node.text] = std::move(value);
      return;
    }
    // lookup() returns a copy, but the copy shares the dict, so the change reaches the original.
    // With `set ns = namespace(n=0)` outside a loop, `set ns.n = ns.n + 1` inside it counts the
    // items.
    Val target = lookup(node.text);
    if (target.k != Val::K::Dict) fail("cannot set an attribute of " + kind_name(target));
    for (auto& [key, v] : *target.dict) {
      if (key == node.attr) {
        v = std::move(value);
        return;
      }
    }
    target.dict->emplace_back(node.attr, std::move(value));
  }

  void exec_for(const Node& node, Val& out) {
    Items all = items_of(eval(*node.expr));
    Items items;
    // The filter runs over all items before the first is rendered, so `loop.length`, `loop.index`
    // and `loop.last` count kept items: a filter that keeps two of four gives a length of 2. It
    // has a temporary scope with the targets in it, and `loop` there is still that of an enclosing
    // loop, if there is one.
    for (Val& item : all) {
      if (node.filter) {
        scopes_.emplace_back();
        bind_targets(node.targets, item);
        const bool keep = truthy(eval(*node.filter));
        scopes_.pop_back();
        if (!keep) continue;
      }
      items.push_back(std::move(item));
    }
    // `else` runs when nothing was left to loop over, whether the iterable was empty or the filter
    // dropped everything.
    if (items.empty()) {
      run(node.otherwise, out);
      return;
    }
    const int64_t n = static_cast<int64_t>(items.size());
    for (int64_t idx = 0; idx < n; ++idx) {
      // Each item gets a fresh scope, which is what keeps variables set for one item from showing
      // up at the next.
      scopes_.emplace_back();
      bind_targets(node.targets, items[static_cast<size_t>(idx)]);
      // With three items, the second has index 2, index0 1, revindex 2 and revindex0 1. At either
      // end the missing neighbour is Undefined, so a template can test `loop.previtem is defined`.
      Members loop = {
          {"index", Val::integer(idx + 1)},
          {"index0", Val::integer(idx)},
          {"revindex", Val::integer(n - idx)},
          {"revindex0", Val::integer(n - idx - 1)},
          {"first", Val::boolean(idx == 0)},
          {"last", Val::boolean(idx == n - 1)},
          {"length", Val::integer(n)},
          {"previtem", idx > 0 ? items[static_cast<size_t>(idx - 1)] : Val{}},
          {"nextitem", idx + 1 < n ? items[static_cast<size_t>(idx + 1)] : Val{}},
      };
      // Set after the targets, so it replaces a target that is also named `loop`. An inner loop
      // hides the outer one's entry until its scope is popped.
      scopes_.back()["loop"] = Val::of_dict(std::move(loop));
      run(node.branches.front().second, out);
      scopes_.pop_back();
    }
  }

  void bind_targets(const std::vector<std::string>& targets, const Val& item) {
    // A single target takes the item whole, even if it is a list. Several targets need exactly as
    // many parts: each entry of `d.items()` has two and fits `k, v`.
    if (targets.size() == 1) {
      scopes_.back()[targets.front()] = item;
      return;
    }
    Items parts = items_of(item);
    if (parts.size() != targets.size()) fail("cannot unpack " + std::to_string(parts.size()) + " values");
    for (size_t n = 0; n < targets.size(); ++n) scopes_.back()[targets[n]] = parts[n];
  }

  Val lookup(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (auto found = it->find(name); found != it->end()) return found->second;
    }
    // Asked after the scopes, so a variable of the same name hides the built-in function. The
    // value holds just the name, which builtin() resolves when it is called.
    static const char* const kGlobals[] = {"raise_exception", "namespace", "range", "strftime_now", "dict"};
    for (const char* g : kGlobals) {
      if (name == g) return Val::func(name);
    }
    // An unknown name is not an error here; it fails later if the template takes a member or an
    // index of it.
    return Val{};
  }

  Val eval(const Expr& e) {
    switch (e.t) {
      case Expr::T::Lit: return e.lit;
      case Expr::T::Name: return lookup(e.name);
      case Expr::T::Attr: return attribute(eval(*e.args[0]), e.name);
      case Expr::T::Index: return index(eval(*e.args[0]), eval(*e.args[1]));
      case Expr::T::Slice: return slice(e);
      case Expr::T::Call: return call(e);
      case Expr::T::Filter: return filter(e);
      // Comparing with `negate` flips the result for `is not` and leaves it alone otherwise.
      case Expr::T::Test: return Val::boolean(test(e) != e.negate);
      case Expr::T::Not: return Val::boolean(!truthy(eval(*e.args[0])));
      case Expr::T::Neg: {
        Val v = eval(*e.args[0]);
        if (v.k == Val::K::Int) return Val::integer(-v.i);
        if (v.k == Val::K::Float) return Val::number(-v.f);
        fail("cannot negate " + kind_name(v));
      }
      case Expr::T::Binary: return binary(e);
      // Evaluates the chosen side alone, so `x.y if x else ''` does not touch `x.y` when x is
      // undefined.
      case Expr::T::Cond: return truthy(eval(*e.args[0])) ? eval(*e.args[1]) : eval(*e.args[2]);
      case Expr::T::ListLit: {
        Items out;
        for (const ExprPtr& item : e.args) out.push_back(eval(*item));
        return Val::of_list(std::move(out));
      }
      case Expr::T::DictLit: {
        Members out;
        for (size_t n = 0; n + 1 < e.args.size(); n += 2) {
          // Keys are stored as text, and index() turns its key into text too, so `{1: 'a'}[1]`
          // finds its entry.
          Val key = eval(*e.args[n]);
          out.emplace_back(to_text(key), eval(*e.args[n + 1]));
        }
        return Val::of_dict(std::move(out));
      }
    }
    return Val{};
  }

  static Val attribute(const Val& v, const std::string& name) {
    // One missing level is tolerated and a second is not: `m.a` is Undefined when m lacks it, and
    // `m.a.b` then fails. A value that is defined but no dict gives Undefined.
    if (v.k == Val::K::Undefined) fail("'" + name + "' of an undefined value");
    if (const Val* m = v.member(name)) return *m;
    return Val{};
  }

  static Val index(const Val& v, const Val& key) {
    switch (v.k) {
      case Val::K::Dict: {
        if (const Val* m = v.member(to_text(key))) return *m;
        return Val{};
      }
      case Val::K::List:
      case Val::K::Str: {
        Items items = v.k == Val::K::List ? *v.list : items_of(v);
        int64_t n = to_int(key, "an index");
        // Negative indexes count from the end: -1 on three items becomes 2. Whatever is still
        // outside the list gives Undefined instead of failing. Strings are indexed by character,
        // not by byte.
        if (n < 0) n += static_cast<int64_t>(items.size());
        if (n < 0 || n >= static_cast<int64_t>(items.size())) return Val{};
        return items[static_cast<size_t>(n)];
      }
      case Val::K::Undefined: fail("index of an undefined value");
      default: return Val{};
    }
  }

  Val slice(const Expr& e) {
    Val v = eval(*e.args[0]);
    if (v.k != Val::K::List && v.k != Val::K::Str) fail("cannot slice " + kind_name(v));
    Items items = v.k == Val::K::List ? *v.list : items_of(v);
    const int64_t n = static_cast<int64_t>(items.size());
    const int64_t step = e.args[3] ? to_int(eval(*e.args[3]), "a slice step") : 1;
    if (step == 0) fail("slice step cannot be zero");
    // Turns a written bound into a position the loop can use. Going forward it is held within 0 to
    // n; going backward within -1 to n - 1, where -1 as the stop lets item 0 be included. On three
    // items, -10 becomes -7 and then 0 with a positive step.
    auto bound = [&](const ExprPtr& x, int64_t dflt) {
      if (!x) return dflt;
      int64_t b = to_int(eval(*x), "a slice bound");
      if (b < 0) b += n;
      return step > 0 ? std::clamp<int64_t>(b, 0, n) : std::clamp<int64_t>(b, -1, n - 1);
    };
    const int64_t start = bound(e.args[1], step > 0 ? 0 : n - 1);
    // `x[::-1]` on three items runs from 2 down to the stop of -1 and gives items 2, 1, 0. `x[1:]`
    // runs from 1 up to 3 and gives items 1 and 2.
    const int64_t stop = bound(e.args[2], step > 0 ? n : -1);
    Items out;
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(items[static_cast<size_t>(i)]);
    if (v.k == Val::K::List) return Val::of_list(std::move(out));
    std::string text;
    for (const Val& c : out) text += c.s;
    // The text is rebuilt from single characters, so exact ranges are lost and it is marked as a
    // whole if the source held literal text.
    return derived(std::move(text), {&v});
  }

  // Positional arguments are evaluated here; keyword arguments stay in `e` for the built-in
  // function that wants them.
  Val call(const Expr& e) {
    std::vector<Val> args;
    for (size_t n = 1; n < e.args.size(); ++n) args.push_back(eval(*e.args[n]));
    const Expr& callee = *e.args[0];
    if (callee.t == Expr::T::Attr) {
      Val self = eval(*callee.args[0]);
      // Methods come before members, so `d.items()` lists the dict even if it has a key named
      // "items", while `d.items` without a call reads that key. If no method fits, the member may
      // itself be a function.
      if (std::optional<Val> r = method(self, callee.name, args)) return *r;
      Val f = attribute(self, callee.name);
      if (f.k != Val::K::Func) fail("'" + callee.name + "' is not callable");
      return builtin(f.s, args, e);
    }
    Val f = eval(callee);
    if (f.k != Val::K::Func) fail("cannot call " + kind_name(f));
    return builtin(f.s, args, e);
  }

  Val builtin(const std::string& name, const std::vector<Val>& args, const Expr& e) {
    // The way a template refuses a conversation: its message ends the render and becomes the error
    // that render() returns.
    if (name == "raise_exception") fail(args.empty() ? "template raised an exception" : to_text(args[0]));
    // Both build a new dict from the keyword arguments, in the order written, and `set ns.x =
    // value` works on either.
    if (name == "namespace" || name == "dict") {
      Members out;
      for (const auto& [key, value] : e.kwargs) out.emplace_back(key, eval(*value));
      return Val::of_dict(std::move(out));
    }
    if (name == "range") {
      int64_t start = 0, stop = 0, step = 1;
      if (args.size() == 1) {
        stop = to_int(args[0], "range's argument");
      } else if (args.size() >= 2) {
        start = to_int(args[0], "range's argument");
        stop = to_int(args[1], "range's argument");
        if (args.size() > 2) step = to_int(args[2], "range's step");
      }
      if (step == 0) fail("range step cannot be zero");
      Items out;
      // The stop is left out, as in Python: range(3) gives 0, 1, 2 and range(3, 0, -1) gives 3, 2,
      // 1. A step that leads away from the stop gives an empty list.
      for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(Val::integer(i));
      return Val::of_list(std::move(out));
    }
    if (name == "strftime_now") {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char buf[256];
      const std::string format = args.empty() ? "" : to_text(args[0]);
      // Uses the server's local time zone. strftime returns 0 when the text does not fit the
      // buffer and then leaves its content unspecified, so the string is built from `n` bytes and
      // not up to a terminator.
      const size_t n = std::strftime(buf, sizeof buf, format.c_str(), &local);
      return Val::str(std::string(buf, n));
    }
    fail("unknown function `" + name + "`");
  }

  static std::string strip_chars(const std::vector<Val>& args) {
    // The argument is a set of characters, not a prefix or suffix: strip('ab') also removes "ba".
    // None means the same as no argument.
    return args.empty() || args[0].k == Val::K::None ? std::string(" \t\n\r\f\v") : to_text(args[0]);
  }

  // A string with `begin` bytes cut from the front and kept to `len` bytes, its ranges clipped.
  static Val substring(const Val& v, size_t begin, size_t len) {
    Val out = Val::str(v.s.substr(begin, len));
    for (const TextRange& r : v.lit) {
      // Cutting "abcdef" with the range {1, 4} at 2 for three bytes gives "cde": the range is
      // clipped to {2, 4} and shifted to {0, 2}. A range wholly outside the cut disappears.
      // `begin` must not lie past the end of the text.
      const size_t b = std::max(r.begin, begin), e = std::min(r.end, begin + len);
      if (b < e) out.lit.push_back({b - begin, e - begin});
    }
    return out;
  }

  // The result is one unbroken part of the source, so substring() can keep the exact ranges and no
  // widening is needed.
  static Val strip(const Val& v, const std::string& chars, bool left, bool right) {
    size_t b = 0, e = v.s.size();
    if (left) {
      while (b < e && chars.find(v.s[b]) != std::string::npos) ++b;
    }
    if (right) {
      while (e > b && chars.find(v.s[e - 1]) != std::string::npos) --e;
    }
    return substring(v, b, e - b);
  }

  // Methods of strings and dicts; nullopt when `self` has no method of that name.
  std::optional<Val> method(const Val& self, const std::string& name, const std::vector<Val>& args) {
    // Returning nullopt, not an error, for an unknown name lets call() try a member of that name
    // next.
    if (self.is_str()) {
      if (name == "strip") return strip(self, strip_chars(args), true, true);
      if (name == "lstrip") return strip(self, strip_chars(args), true, false);
      if (name == "rstrip") return strip(self, strip_chars(args), false, true);
      if (name == "upper" || name == "lower") {
        std::string s = self.s;
        // Works byte by byte. The casts to unsigned char are needed because toupper and tolower
        // are undefined for negative values.
        for (char& c : s)
          c = static_cast<char>(name == "upper" ? std::toupper(static_cast<unsigned char>(c))
                                                : std::tolower(static_cast<unsigned char>(c)));
        return derived(std::move(s), {&self});
      }
      if (name == "startswith" || name == "endswith") {
        // A list means "one of these", as a tuple does in Python; the parser turns `('a', 'b')`
        // into a list, so that form works.
        Items prefixes = args.empty() ? Items{} : args[0].k == Val::K::List ? *args[0].list : Items{args[0]};
        for (const Val& p : prefixes) {
          const std::string t = to_text(p);
          if (name == "startswith" ? self.s.starts_with(t) : self.s.ends_with(t)) return Val::boolean(true);
        }
        return Val::boolean(false);
      }
      if (name == "replace") {
        if (args.size() < 2) fail("replace needs two arguments");
        const std::string from = to_text(args[0]), to = to_text(args[1]);
        std::string out;
        // An empty search text would match at the same place again and again without moving on, so
        // the string is returned unchanged.
        if (from.empty()) return self;
        size_t p = 0;
        // The search goes on behind each hit and does not look at inserted text: replacing "aa" by
        // "b" in "aaa" gives "ba".
        for (size_t hit; (hit = self.s.find(from, p)) != std::string::npos; p = hit + from.size()) {
          out += self.s.substr(p, hit - p);
          out += to;
        }
        out += self.s.substr(p);
        return derived(std::move(out), {&self, &args[1]});
      }
      if (name == "split") {
        Items out;
        const bool whitespace = args.empty() || args[0].k == Val::K::None;
        // -1 means no limit. The counter goes down with each split, and 0 means that the remainder
        // stays in one piece.
        int64_t max_split = args.size() > 1 ? to_int(args[1], "maxsplit") : -1;
        if (whitespace) {
          size_t p = 0;
          while (p < self.s.size()) {
            while (p < self.s.size() && is_space(self.s[p])) ++p;
            if (p >= self.s.size()) break;
            size_t e = p;
            // Splitting "a b c" once gives "a" and then, with the counter at 0, the remainder "b
            // c". Runs of whitespace count as one separator here, so no empty pieces arise.
            if (max_split == 0) {
              e = self.s.size();
            } else {
              while (e < self.s.size() && !is_space(self.s[e])) ++e;
            }
            out.push_back(substring(self, p, e - p));
            if (max_split > 0) --max_split;
            p = e;
          }
          return Val::of_list(std::move(out));
        }
        const std::string sep = to_text(args[0]);
        if (sep.empty()) fail("empty separator");
        size_t p = 0;
        for (size_t hit; max_split != 0 && (hit = self.s.find(sep, p)) != std::string::npos; p = hit + sep.size()) {
          out.push_back(substring(self, p, hit - p));
          if (max_split > 0) --max_split;
        }
        // The last piece is added even if it is empty: "a," split at the comma gives "a" and "",
        // and a text without the separator gives itself. Unlike the whitespace form, "a,,b" keeps
        // its empty middle.
        out.push_back(substring(self, p, self.s.size() - p));
        return Val::of_list(std::move(out));
      }
      if (name == "find") {
        const size_t hit = self.s.find(args.empty() ? "" : to_text(args[0]));
        return Val::integer(hit == std::string::npos ? -1 : static_cast<int64_t>(hit));
      }
      return std::nullopt;
    }
    if (self.k == Val::K::Dict) {
      if (name == "items" || name == "keys" || name == "values") {
        Items out;
        for (const auto& [key, v] : *self.dict) {
          // Pairs are lists of two, which a `for k, v in` loop unpacks. The list is built up
          // front, so changing the dict inside the loop does not affect it.
          if (name == "items") out.push_back(Val::of_list({Val::str(key), v}));
          if (name == "keys") out.push_back(Val::str(key));
          if (name == "values") out.push_back(v);
        }
        return Val::of_list(std::move(out));
      }
      if (name == "get") {
        if (args.empty()) fail("get needs a key");
        if (const Val* m = self.member(to_text(args[0]))) return *m;
        // The fallback is None and not Undefined, as in Python, so `d.get('x') is defined` holds
        // even when the key is missing.
        return args.size() > 1 ? args[1] : Val::none();
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  // A keyword wins over a positional argument. A position beyond the arguments given leaves the
  // keyword as the one way to pass the value, which is what the calls with 99 use.
  Val kwarg(const Expr& e, std::string_view key, size_t position, std::vector<Val>& args, Val fallback) {
    for (const auto& [name, value] : e.kwargs) {
      if (name == key) return eval(*value);
    }
    return position < args.size() ? args[position] : std::move(fallback);
  }

  // Evaluates the input, then the positional arguments, and then picks the filter by name. Keyword
  // arguments are read through kwarg() by the filters that know them.
  Val filter(const Expr& e) {
    Val v = eval(*e.args[0]);
    std::vector<Val> args;
    for (size_t n = 1; n < e.args.size(); ++n) args.push_back(eval(*e.args[n]));
    const std::string& name = e.name;
    if (name == "trim") {
      if (!v.is_str()) v = as_text_val(v);
      return strip(v, strip_chars(args), true, true);
    }
    if (name == "length" || name == "count") {
      // Counts characters, not bytes; one is taken off for the end offset that char_starts adds.
      if (v.is_str()) return Val::integer(static_cast<int64_t>(char_starts(v.s).size() - 1));
      if (v.k == Val::K::List) return Val::integer(static_cast<int64_t>(v.list->size()));
      if (v.k == Val::K::Dict) return Val::integer(static_cast<int64_t>(v.dict->size()));
      if (v.k == Val::K::Undefined) return Val::integer(0);
      fail("the length of " + kind_name(v));
    }
    if (name == "tojson") {
      const Val indent = kwarg(e, "indent", 0, args, Val::none());
      std::string out;
      // -1 selects the one-line form. The result is marked as a whole if the value holds literal
      // text at any depth, since the escaped text no longer lines up with the source ranges.
      json_into(out, v, indent.k == Val::K::None ? -1 : static_cast<int>(to_int(indent, "indent")), 0);
      return derived(std::move(out), {&v});
    }
    if (name == "string") return as_text_val(v);
    if (name == "safe" || name == "e" || name == "escape" || name == "list") {
      if (name == "list" && v.k != Val::K::List) return Val::of_list(items_of(v));
      return v;
    }
    if (name == "upper" || name == "lower" || name == "capitalize" || name == "title") {
      std::string s = to_text(v);
      bool word_start = true;
      for (size_t n = 0; n < s.size(); ++n) {
        const unsigned char c = static_cast<unsigned char>(s[n]);
        // From "hELLO wORLD", capitalize makes "Hello world" and title makes "Hello World".
        // Characters not raised are lowered, and for title a new word starts after any byte that
        // is no letter or digit.
        bool up = name == "upper" || (name == "capitalize" && n == 0) || (name == "title" && word_start);
        s[n] = static_cast<char>(up ? std::toupper(c) : std::tolower(c));
        word_start = !std::isalnum(c);
      }
      return derived(std::move(s), {&v});
    }
    if (name == "first" || name == "last") {
      Items items = items_of(v);
      // An empty input gives Undefined, so a template can test the result with `is defined` before
      // it reads a member.
      if (items.empty()) return Val{};
      return name == "first" ? items.front() : items.back();
    }
    if (name == "reverse") {
      Items items = items_of(v);
      std::reverse(items.begin(), items.end());
      // A string is turned round by whole characters and put back together, so multi-byte
      // characters survive.
      if (!v.is_str()) return Val::of_list(std::move(items));
      std::string s;
      for (const Val& c : items) s += c.s;
      return derived(std::move(s), {&v});
    }
    if (name == "join") {
      const Val sep = as_text_val(kwarg(e, "d", 0, args, Val::str("")));
      Val out = Val::str("");
      Items items = items_of(v);
      // Joins through append(), so ranges stay exact: "a" and a literal "b" joined with "-" give
      // "a-b" with the range {2, 3}.
      for (size_t n = 0; n < items.size(); ++n) {
        if (n) append(out, sep);
        append(out, as_text_val(items[n]));
      }
      return out;
    }
    if (name == "default" || name == "d") {
      const bool boolean = truthy(kwarg(e, "boolean", 1, args, Val::boolean(false)));
      // By default just an undefined value is replaced, so None and "" pass through. With the
      // second argument true, any false value is replaced as well: `''|default('x', true)` gives
      // "x".
      if (v.k == Val::K::Undefined || (boolean && !truthy(v))) return args.empty() ? Val::str("") : args[0];
      return v;
    }
    if (name == "items") {
      if (v.k != Val::K::Dict) fail("items of " + kind_name(v));
      return *method(v, "items", {});
    }
    if (name == "int") {
      if (v.is_str()) {
        // stoll reports a text without a number, or one too large, by a standard exception and not
        // by a Failure, so it is caught here and the filter gives 0.
        try {
          return Val::integer(std::stoll(v.s));
        } catch (...) {
          return Val::integer(0);
        }
      }
      return v.is_num() ? Val::integer(static_cast<int64_t>(v.num())) : Val::integer(0);
    }
    if (name == "float") return Val::number(v.is_num() ? v.num() : v.is_str() ? std::atof(v.s.c_str()) : 0.0);
    if (name == "abs") return v.k == Val::K::Int ? Val::integer(std::llabs(v.i)) : Val::number(std::fabs(v.num()));
    if (name == "replace") {
      if (!v.is_str()) v = as_text_val(v);
      return *method(v, "replace", args);
    }
    if (name == "map") {
      const Val attr = kwarg(e, "attribute", 99, args, Val{});
      Items out;
      for (const Val& item : items_of(v)) {
        // Two forms share this loop. `map(attribute='role')` reads a member of each item, with
        // `default` for items that lack it, and `map('trim')` applies a filter named by its first
        // argument.
        if (attr.k != Val::K::Undefined) {
          const Val* m = item.member(to_text(attr));
          out.push_back(m ? *m : kwarg(e, "default", 99, args, Val{}));
        } else {
          if (args.empty()) fail("map needs a filter or an attribute");
          Expr applied{.t = Expr::T::Filter, .name = to_text(args[0])};
          // The item is wrapped as a literal node, so filter() can evaluate it like any other
          // input and its ranges go along.
          Expr value{.t = Expr::T::Lit, .lit = item};
          applied.args.push_back(make(std::move(value)));
          out.push_back(filter(applied));
        }
      }
      return Val::of_list(std::move(out));
    }
    if (name == "selectattr" || name == "rejectattr") {
      if (args.empty()) fail(name + " needs an attribute");
      const std::string attr = to_text(args[0]);
      Items out;
      for (const Val& item : items_of(v)) {
        const Val* m = item.member(attr);
        const Val value = m ? *m : Val{};
        // `selectattr('role', 'equalto', 'user')` reads the member, names a test and passes the
        // remaining arguments to it; with the attribute alone the member's truth decides. An item
        // without the member is tested as Undefined, not skipped, so `rejectattr` can keep it.
        bool keep =
            args.size() < 2 ? truthy(value) : named_test(to_text(args[1]), value, {args.begin() + 2, args.end()});
        if (name == "rejectattr") keep = !keep;
        if (keep) out.push_back(item);
      }
      return Val::of_list(std::move(out));
    }
    if (name == "unique") {
      Items out;
      for (const Val& item : items_of(v)) {
        // Keeps the first of equal items in their original order. equal() compares numbers by
        // value, so 1 and 1.0 count as the same.
        if (std::none_of(out.begin(), out.end(), [&](const Val& o) { return equal(o, item); })) out.push_back(item);
      }
      return Val::of_list(std::move(out));
    }
    fail("unknown filter `" + name + "`");
  }

  bool test(const Expr& e) {
    Val v;
    if (e.args[0]->t == Expr::T::Name || e.args[0]->t == Expr::T::Attr || e.args[0]->t == Expr::T::Index) {
      // `x.y is defined` must not fail on an undefined x.
      try {
        v = eval(*e.args[0]);
      } catch (const Failure&) {
        // After the catch `v` is still Undefined, which makes `defined` false and `undefined`
        // true. Other tests pass the failure on, so `x.y is string` still reports an undefined x.
        if (e.name != "defined" && e.name != "undefined") throw;
      }
    } else {
      v = eval(*e.args[0]);
    }
    std::vector<Val> args;
    for (size_t n = 1; n < e.args.size(); ++n) args.push_back(eval(*e.args[n]));
    return named_test(e.name, v, args);
  }

  static bool named_test(const std::string& name, const Val& v, const std::vector<Val>& args) {
    using K = Val::K;
    if (name == "defined") return v.k != K::Undefined;
    if (name == "undefined") return v.k == K::Undefined;
    if (name == "none") return v.k == K::None;
    if (name == "true") return v.k == K::Bool && v.b;
    if (name == "false") return v.k == K::Bool && !v.b;
    if (name == "boolean") return v.k == K::Bool;
    if (name == "string") return v.k == K::Str;
    // Leaves booleans out, unlike Val::is_num, so `true is number` is false here although true can
    // take part in arithmetic.
    if (name == "number") return v.k == K::Int || v.k == K::Float;
    if (name == "integer") return v.k == K::Int;
    if (name == "float") return v.k == K::Float;
    if (name == "mapping") return v.k == K::Dict;
    // Text and dicts pass as well as lists, so a template that wants a list must also rule out
    // `string` and `mapping`.
    if (name == "sequence") return v.k == K::List || v.k == K::Str || v.k == K::Dict;
    if (name == "iterable") return v.k == K::List || v.k == K::Str || v.k == K::Dict;
    if (name == "callable") return v.k == K::Func;
    if (name == "equalto" || name == "eq" || name == "sameas" || name == "==") {
      // The operator spelling is reached through selectattr('role', '==', 'user'), since `is`
      // takes a name after it.
      return !args.empty() && equal(v, args[0]);
    }
    if (name == "ne" || name == "!=") return args.empty() || !equal(v, args[0]);
    if (name == "odd" || name == "even") {
      const int64_t n = to_int(v, "the tested value");
      // Compares the remainder with 0 and not with 1, because it is -1 for a negative odd number:
      // -3 % 2 gives -1 and still counts as odd.
      return (n % 2 != 0) == (name == "odd");
    }
    if (name == "in") return !args.empty() && contains(args[0], v);
    fail("unknown test `" + name + "`");
  }

  // The container decides the meaning of `in`: part of a text, an equal item of a list, or a key
  // of a dict. An undefined container fails instead of giving false, so a template must check an
  // optional list first.
  static bool contains(const Val& container, const Val& item) {
    switch (container.k) {
      case Val::K::Str: return container.s.find(to_text(item)) != std::string::npos;
      case Val::K::List:
        return std::any_of(container.list->begin(), container.list->end(),
                           [&](const Val& x) { return equal(x, item); });
      case Val::K::Dict: return item.is_str() && container.member(item.s) != nullptr;
      case Val::K::Undefined: fail("`in` on an undefined value");
      default: fail("`in` on " + kind_name(container));
    }
  }

  static int compare(const Val& a, const Val& b, const std::string& op) {
    if (a.is_num() && b.is_num()) return a.num() < b.num() ? -1 : a.num() > b.num() ? 1 : 0;
    // Compares bytes, which for UTF-8 text gives the order of the code points. A string and a
    // number have no order and fail below.
    if (a.is_str() && b.is_str()) return a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
    fail("cannot compare " + kind_name(a) + " and " + kind_name(b) + " with `" + op + "`");
  }

  Val binary(const Expr& e) {
    const std::string& op = e.name;
    // `and` and `or` must come before both operands are evaluated below: `m.a and m.a.b` relies on
    // the right side being left alone when the left is false. They return an operand and not a
    // boolean, so `name or 'x'` gives a usable text.
    if (op == "and") {
      Val a = eval(*e.args[0]);
      return truthy(a) ? eval(*e.args[1]) : a;
    }
    if (op == "or") {
      Val a = eval(*e.args[0]);
      return truthy(a) ? a : eval(*e.args[1]);
    }
    const Val a = eval(*e.args[0]);
    const Val b = eval(*e.args[1]);
    if (op == "==") return Val::boolean(equal(a, b));
    if (op == "!=") return Val::boolean(!equal(a, b));
    if (op == "<") return Val::boolean(compare(a, b, op) < 0);
    if (op == ">") return Val::boolean(compare(a, b, op) > 0);
    if (op == "<=") return Val::boolean(compare(a, b, op) <= 0);
    if (op == ">=") return Val::boolean(compare(a, b, op) >= 0);
    if (op == "in") return Val::boolean(contains(b, a) != e.negate);
    // `~` turns both sides into text first, so `1 ~ 'a'` gives "1a", whereas `+` between a number
    // and a string falls through to the error below.
    if (op == "~") {
      Val out = as_text_val(a);
      append(out, as_text_val(b));
      return out;
    }
    if (op == "+") {
      if (a.is_str() && b.is_str()) {
        Val out = a;
        append(out, b);
        return out;
      }
      if (a.k == Val::K::List && b.k == Val::K::List) {
        // Copies the left list before extending it, because its storage may be shared with a
        // variable.
        Items out = *a.list;
        out.insert(out.end(), b.list->begin(), b.list->end());
        return Val::of_list(std::move(out));
      }
    }
    if (op == "*" && a.is_str() && b.k == Val::K::Int) {
      Val out = Val::str("");
      // Appending piece by piece repeats the ranges with the text. A count of zero or less gives
      // an empty string.
      for (int64_t n = 0; n < b.i; ++n) append(out, a);
      return out;
    }
    if (!a.is_num() || !b.is_num()) fail("cannot apply `" + op + "` to " + kind_name(a) + " and " + kind_name(b));
    const bool ints = a.k != Val::K::Float && b.k != Val::K::Float;
    // Handled before the integer branch because `/` gives a float even for two integers: 4 / 2 is
    // 2.0.
    if (op == "/") {
      if (b.num() == 0) fail("division by zero");
      return Val::number(a.num() / b.num());
    }
    if (ints) {
      const int64_t x = static_cast<int64_t>(a.num()), y = static_cast<int64_t>(b.num());
      if (op == "+") return Val::integer(x + y);
      if (op == "-") return Val::integer(x - y);
      if (op == "*") return Val::integer(x * y);
      if (y == 0) fail("division by zero");
      // Python floors integer division and takes the divisor's sign for the remainder.
      int64_t q = x / y, r = x % y;
      // C++ truncates toward zero, so the result is corrected when the remainder and the divisor
      // differ in sign. -7 and 2 first give -3 and -1, then -4 and 1; 7 and -2 give -3 and 1, then
      // -4 and -1.
      if (r != 0 && ((r < 0) != (y < 0))) {
        --q;
        r += y;
      }
      return Val::integer(op == "//" ? q : r);
    }
    const double x = a.num(), y = b.num();
    if (op == "+") return Val::number(x + y);
    if (op == "-") return Val::number(x - y);
    if (op == "*") return Val::number(x * y);
    if (y == 0) fail("division by zero");
    if (op == "//") return Val::number(std::floor(x / y));
    // The remainder that belongs to the floored quotient: -7.5 % 2 floors -3.75 to -4 and gives
    // 0.5.
    return Val::number(x - std::floor(x / y) * y);
  }

  // The last entry is the innermost scope. The constructor pushes the first and the loops pop only
  // what they pushed, so back() has something to refer to throughout a render.
  std::vector<std::map<std::string, Val>> scopes_;
};

}  // namespace internal

using internal::Failure;

base::Result<Template> Template::parse(std::string_view source) {
  try {
    Template t;
    // The tree is held by a shared pointer to const, so copying a Template is cheap and the copies
    // render from the same nodes.
    t.body_ = std::make_shared<const std::vector<Node>>(
        internal::StatementParser(internal::split_source(source)).parse_all());
    return t;
  } catch (const Failure& f) {
    return base::err(f.message);
  }
}

base::Result<Rendered> Template::render(const std::vector<Variable>& variables) const {
  try {
    // A new Renderer per call keeps variables set by one render out of the next, and lets this
    // method be const.
    internal::Renderer renderer(variables);
    internal::Val out = internal::Val::str("");
    renderer.run(*body_, out);
    // The ranges are byte offsets into the text returned with them. If the run fails, the text
    // written so far is dropped and the caller gets the error alone.
    return Rendered{std::move(out.s), std::move(out.lit)};
  } catch (const Failure& f) {
    return base::err(f.message);
  }
}

}  // namespace zo::server::jinja
