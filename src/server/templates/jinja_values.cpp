// The values of the chat-template engine: conversion from JSON variables, the literal ranges
// that follow text through the rendering, truthiness, Python-style text and repr, JSON output,
// equality and iteration.
#include "server/templates/jinja.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "server/templates/jinja_internal.h"

namespace zo::server::jinja {
namespace internal {

// Being noreturn, it can end a switch case or a function that has to return a value, as in
// `json_into` and `items_of`.
[[noreturn]] void fail(std::string message) { throw Failure{std::move(message)}; }

// Throws the same type as `fail` but sets its second member, so a handler can tell the two apart.
[[noreturn]] void fail_bound(std::string message) { throw Failure{std::move(message), true}; }

// Charges for the list's own slots and then builds it; what the items own is not part of this
// charge. `input_list` skips the charge, and `from_json` uses it for the variables handed in.
Val Val::of_list(Items v) {
  spend_bytes(v.size() * sizeof(Val));
  return input_list(std::move(v));
}

Val Val::of_dict(Members v) {
  spend_bytes(v.size() * sizeof(Members::value_type));
  return input_dict(std::move(v));
}

// The depth is stored with the value, one more than that of the deepest item, so it is known
// without walking the tree: an empty list has depth 1 and a list holding it depth 2. The limit is
// checked before the value is made. Items sit behind a shared pointer, so copies of the Val share
// them.
Val Val::input_list(Items v) {
  uint32_t depth = 0;
  for (const Val& item : v) depth = std::max(depth, item.depth);
  check_value_depth(depth + 1);
  return Val{.k = K::List, .depth = depth + 1, .list = std::make_shared<Items>(std::move(v))};
}

// Works as `input_list` does; only member values count towards the depth, since keys are plain
// strings.
Val Val::input_dict(Members v) {
  uint32_t depth = 0;
  for (const auto& member : v) depth = std::max(depth, member.second.depth);
  check_value_depth(depth + 1);
  return Val{.k = K::Dict, .depth = depth + 1, .dict = std::make_shared<Members>(std::move(v))};
}

// `literal` is handed down unchanged, so every string value inside a literal variable gets a
// range, however deeply nested. Object keys carry no ranges.
Val from_json(const base::json::Value& v, bool literal) {
  using base::json::Kind;
  switch (v.kind()) {
    case Kind::kNull: return Val::none();
    case Kind::kBool: return Val::boolean(v.as_bool());
    case Kind::kNumber:
      // A number held as a float stays one even if its value is whole, because integers and floats
      // are written differently. One without an int64 value becomes a float as well.
      if (std::optional<int64_t> n = v.as_i64(); n && !v.is_f64()) return Val::integer(*n);
      return Val::number(v.as_f64().value_or(0));
    case Kind::kString: {
      const std::string& s = v.as_string();
      std::vector<TextRange> ranges;
      // An empty string gets no range, which keeps the rule that a non-empty `lit` means there is
      // literal text.
      if (literal && !s.empty()) ranges.push_back({0, s.size()});
      return Val::str(s, std::move(ranges));
    }
    case Kind::kArray: {
      Items out;
      for (const auto& item : v.items()) out.push_back(from_json(item, literal));
      return Val::input_list(std::move(out));
    }
    case Kind::kObject: {
      Members out;
      for (const auto& member : v.members()) {
        // Named copies of the pair, not a structured binding: clang 14 lets no lambda capture one.
        const auto& key = member.first;
        const auto& item = member.second;
        // A repeated key keeps its first position and takes the last value: a=1, b=2, a=3 gives
        // a=3, b=2. The search is linear, so the cost grows with the square of the member count.
        auto it = std::find_if(out.begin(), out.end(), [&key](const auto& m) { return m.first == key; });
        if (it != out.end()) {
          it->second = from_json(item, literal);
        } else {
          out.emplace_back(key, from_json(item, literal));
        }
      }
      return Val::input_dict(std::move(out));
    }
  }
  return Val::none();
}

// Walks nested values until the first string with a range. Every value visited costs a step, so a
// list reached by several paths is paid for each time it is walked.
bool has_literal(const Val& v, size_t depth) {
  spend_steps(1);
  switch (v.k) {
    case Val::K::Str: return !v.lit.empty();
    case Val::K::List:
      check_value_depth(depth + 1);
      return std::any_of(v.list->begin(), v.list->end(), [&](const Val& x) { return has_literal(x, depth + 1); });
    case Val::K::Dict:
      check_value_depth(depth + 1);
      return std::any_of(v.dict->begin(), v.dict->end(),
                         [&](const auto& m) { return has_literal(m.second, depth + 1); });
    default: return false;
  }
}

// A string computed from `sources`: literal as a whole when any of them holds literal text.
Val derived(std::string text, std::initializer_list<const Val*> sources) {
  spend_bytes(text.size());
  bool literal = false;
  // Once one source is literal the others are no longer searched.
  for (const Val* s : sources) literal = literal || has_literal(*s);
  std::vector<TextRange> ranges;
  if (literal && !text.empty()) ranges.push_back({0, text.size()});
  return Val::str(std::move(text), std::move(ranges));
}

// Adds `piece` at the end of `out` and keeps exact ranges, where `derived` would mark the whole
// text.
void append(Val& out, const Val& piece) {
  spend_bytes(piece.s.size() + piece.lit.size() * sizeof(TextRange));
  // Taken before the text grows, because the ranges of `piece` count from its own start.
  const size_t base = out.s.size();
  out.s += piece.s;
  for (const TextRange& r : piece.lit) {
    TextRange moved{r.begin + base, r.end + base};
    // Ranges that touch are merged: two literal pieces of 2 bytes each give one range 0 to 4. This
    // keeps the list sorted and short.
    if (!out.lit.empty() && out.lit.back().end == moved.begin) {
      out.lit.back().end = moved.end;
    } else {
      out.lit.push_back(moved);
    }
  }
}

// Follows Python: zero, empty strings and empty containers are false. An undefined value is false
// too, so a template can test a variable that was not passed.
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

// The names carry their article because they are put straight into messages such as "cannot
// iterate over an integer".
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
  // NaN has to leave first: it equals nothing, so the read-back test below could not succeed for
  // it.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[40];
  // 17 significant digits identify every finite double, so the loop ends with a text that reads
  // back exactly; 2.5 is found at precision 2.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string out = buf;
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

// Chooses quotes as Python does: double ones only if the text has a single quote and no double
// quote. `it's` becomes "it's" unescaped; with both kinds present, single quotes are used and the
// inner ones escaped.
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

// The text `{{ v }}` writes (Python's str()).
std::string to_text(const Val& v) {
  switch (v.k) {
    case Val::K::Undefined: return "";
    case Val::K::None: return "None";
    case Val::K::Bool: return v.b ? "True" : "False";
    case Val::K::Int: return std::to_string(v.i);
    case Val::K::Float: return float_text(v.f);
    case Val::K::Str: return spend_copy(v).s;
    default: {
      std::string out;
      repr_into(out, v);
      return out;
    }
  }
}

// All levels append to one buffer, so the room check sees the whole text written so far and not
// just the current item.
void repr_into(std::string& out, const Val& v, size_t depth) {
  // Shared items are written once per place, so the text can outgrow the value by far.
  check_room(out.size() + v.s.size());
  spend_steps(1);
  switch (v.k) {
    // Strings are quoted here but bare in `to_text`: 'b' alone is written as b, while a list
    // holding it is written as ['b'].
    case Val::K::Str: python_quote(out, v.s); return;
    case Val::K::List:
      check_value_depth(depth + 1);
      out += '[';
      for (size_t n = 0; n < v.list->size(); ++n) {
        if (n) out += ", ";
        repr_into(out, (*v.list)[n], depth + 1);
      }
      out += ']';
      return;
    case Val::K::Dict:
      check_value_depth(depth + 1);
      out += '{';
      for (size_t n = 0; n < v.dict->size(); ++n) {
        if (n) out += ", ";
        python_quote(out, (*v.dict)[n].first);
        out += ": ";
        repr_into(out, (*v.dict)[n].second, depth + 1);
      }
      out += '}';
      return;
    default: out += to_text(v); return;
  }
}

// The value as text, keeping a string's literal ranges.
Val as_text_val(const Val& v) {
  // A string passes through with its exact ranges. Any other kind goes through `derived`, because
  // positions inside a repr are not tracked: one literal string in a list makes the whole text
  // literal.
  if (v.is_str()) return v;
  return derived(to_text(v), {&v});
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  // The bytes must be unsigned: as a signed char, the lead byte of a UTF-8 character would be
  // negative and be taken for a control character below 0x20. Multi-byte characters are copied as
  // they are.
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
void json_into(std::string& out, const Val& v, int64_t indent, size_t depth) {
  // Called only when `indent` is zero or more, so the cast cannot wrap. Indent 2 at depth 3 writes
  // 6 spaces; indent 0 writes line breaks alone.
  auto newline = [&](size_t d) {
    // Both at most a few hundred; the product is checked before a single space is written.
    const size_t spaces = static_cast<size_t>(indent) * d;
    // Dividing back reveals an overflowed product, and asking for SIZE_MAX then stands for a size
    // no buffer can have.
    if (indent > 0 && spaces / static_cast<size_t>(indent) != d) check_room(SIZE_MAX);
    check_room(out.size() + 1 + spaces);
    out += '\n';
    out.append(spaces, ' ');
  };
  check_room(out.size() + v.s.size());
  spend_steps(1);
  if (v.k == Val::K::List || v.k == Val::K::Dict) check_value_depth(depth + 1);
  switch (v.k) {
    case Val::K::Undefined:
    case Val::K::None: out += "null"; return;
    case Val::K::Bool: out += v.b ? "true" : "false"; return;
    case Val::K::Int: out += std::to_string(v.i); return;
    case Val::K::Float: out += float_text(v.f); return;
    case Val::K::Str: json_string(out, v.s); return;
    case Val::K::Func: fail("cannot serialise a function to JSON");
    case Val::K::List:
      // Empty containers stay on one line even with an indent, as in Python.
      if (v.list->empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t n = 0; n < v.list->size(); ++n) {
        // With an indent the line break follows the comma, so the space is left out to avoid
        // trailing blanks.
        if (n) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline(depth + 1);
        json_into(out, (*v.list)[n], indent, depth + 1);
      }
      // The closing bracket lines up with the level that opened it, hence `depth` and not `depth +
      // 1`.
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

bool equal(const Val& a, const Val& b, size_t depth) {
  spend_steps(1);
  // Comes before the kind test, which would otherwise make 1 and 1.0 differ.
  if (a.is_num() && b.is_num()) return a.num() == b.num();
  if (a.k != b.k) return false;
  switch (a.k) {
    case Val::K::Undefined:
    case Val::K::None: return true;
    case Val::K::Str: spend_scan(a.s.size()); return a.s == b.s;
    case Val::K::List:
      check_value_depth(depth + 1);
      // The sizes are compared first because this form of `std::equal` has no end for the second
      // list and would read past it.
      return a.list->size() == b.list->size() &&
             std::equal(a.list->begin(), a.list->end(), b.list->begin(),
                        [&](const Val& x, const Val& y) { return equal(x, y, depth + 1); });
    case Val::K::Dict:
      check_value_depth(depth + 1);
      // With equal sizes and unique keys, finding every member of `a` in `b` is enough; the order
      // of the members does not matter.
      if (a.dict->size() != b.dict->size()) return false;
      for (const auto& [key, v] : *a.dict) {
        const Val* other = b.member(key);
        if (!other || !equal(v, *other, depth + 1)) return false;
      }
      return true;
    case Val::K::Func: return a.s == b.s;
    default: return false;
  }
}

// Code-point boundaries of a UTF-8 text (byte offsets, the end included).
std::vector<size_t> char_starts(const std::string& s) {
  // Not counted as built: the offsets are freed by the operation that asks for them.
  spend_scan(s.size());
  // Character n spans starts[n] to starts[n + 1]. `héllo` has 6 bytes and gives 0, 1, 3, 4, 5 and
  // the end 6, as the second byte of é has the form 10xxxxxx and is skipped.
  std::vector<size_t> out;
  for (size_t n = 0; n < s.size(); ++n) {
    if ((static_cast<unsigned char>(s[n]) & 0xC0) != 0x80) out.push_back(n);
  }
  out.push_back(s.size());
  return out;
}

// Equals the size of `char_starts` less one, without building the vector.
size_t char_count(const std::string& s) {
  spend_scan(s.size());
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

size_t find_text(const std::string& hay, const std::string& needle, size_t from) {
  // Also keeps the subtraction below from wrapping. Offsets are bytes from the start of `hay`, for
  // `from` and for the result.
  if (from > hay.size()) return std::string::npos;
  spend_scan(hay.size() - from + needle.size());
  // An empty needle matches at `from`, even at the very end of the text.
  if (needle.empty()) return from;
  // memmem is linear in the sizes (a two-way search) where std::string::find is not.
  const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data()) : std::string::npos;
}

// Items of an iterable value: list items, dict keys, string characters.
Items items_of(const Val& v) {
  switch (v.k) {
    case Val::K::List:
      spend_steps(v.list->size());
      spend_bytes(v.list->size() * sizeof(Val));
      // Called for its charge alone; the copy itself is made by the return. Nested lists and dicts
      // in that copy still share their contents with the original.
      for (const Val& item : *v.list) spend_copy(item);
      return *v.list;
    case Val::K::Dict: {
      spend_bytes(v.dict->size() * sizeof(Val));
      Items out;
      for (const auto& m : *v.dict) out.push_back(Val::str(m.first));
      return out;
    }
    case Val::K::Str: {
      Items out;
      const std::vector<size_t> starts = char_starts(v.s);
      // `starts` holds at least the end offset, so the subtraction cannot wrap; an empty string
      // costs nothing and yields no items.
      spend_bytes((starts.size() - 1) * sizeof(Val) + v.s.size());
      // One literal range marks every character, including those outside it.
      const bool literal = !v.lit.empty();
      for (size_t n = 0; n + 1 < starts.size(); ++n) {
        const size_t len = starts[n + 1] - starts[n];
        out.push_back(Val::str(v.s.substr(starts[n], len),
                               literal ? std::vector<TextRange>{{0, len}} : std::vector<TextRange>{}));
      }
      return out;
    }
    // Looping over a missing variable runs zero times, whereas none or a number is an error.
    case Val::K::Undefined: return {};
    default: fail("cannot iterate over " + kind_name(v));
  }
}

}  // namespace internal

}  // namespace zo::server::jinja
