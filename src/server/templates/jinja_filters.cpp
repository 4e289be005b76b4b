// The renderer of the chat-template engine, its built-ins: the global functions, the methods of
// strings and dicts, the filters with their keyword arguments, and the tests.
#include "server/templates/jinja.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "server/templates/jinja_internal.h"

namespace zo::server::jinja {
namespace internal {

// One argument is the stop, two are start and stop, and a third is the step; no arguments give an
// empty range. The numbers are only described here, not made, so a huge range costs nothing until
// a caller walks or stores it.
Range range_of(const std::vector<Val>& args) {
  int64_t start = 0, stop = 0, step = 1;
  if (args.size() == 1) {
    stop = to_int(args[0], "range's argument");
  } else if (args.size() >= 2) {
    start = to_int(args[0], "range's argument");
    stop = to_int(args[1], "range's argument");
    if (args.size() > 2) step = to_int(args[2], "range's step");
  }
  if (step == 0) fail("range step cannot be zero");
  // In unsigned arithmetic, which cannot overflow here.
  const uint64_t span = step > 0 ? (start < stop ? static_cast<uint64_t>(stop) - static_cast<uint64_t>(start) : 0)
                                 : (start > stop ? static_cast<uint64_t>(start) - static_cast<uint64_t>(stop) : 0);
  // Subtracting from 0 in unsigned arithmetic gives the size of a negative step even for
  // INT64_MIN, whose signed negation would overflow.
  const uint64_t stride = step > 0 ? static_cast<uint64_t>(step) : 0 - static_cast<uint64_t>(step);
  // Rounds span / stride up without an addition that could overflow. range(0, 10, 3) has span 10,
  // so 9 / 3 + 1 = 4 numbers: 0, 3, 6, 9. range(5, 0, -2) has span 5 and stride 2, so 4 / 2 + 1 =
  // 3: 5, 3, 1. The zero span is handled apart because span - 1 would wrap.
  return Range{.start = start, .step = step, .count = span == 0 ? 0 : (span - 1) / stride + 1};
}

// `n` must be below `count`. The result then lies between start and stop, so the unsigned sum,
// though it may wrap on the way, converts back to the right number: 5 with step -2 at n = 2 gives
// 1.
int64_t Range::at(uint64_t n) const {
  return static_cast<int64_t>(static_cast<uint64_t>(start) + n * static_cast<uint64_t>(step));
}

// `args` are the positional arguments, already evaluated; `e` is passed along for its keyword
// arguments, which `namespace` and `dict` evaluate here in the order written.
Val Renderer::builtin(const std::string& name, const std::vector<Val>& args, const Expr& e) {
  if (name == "raise_exception") fail(args.empty() ? "template raised an exception" : to_text(args[0]));
  if (name == "namespace" || name == "dict") {
    Members out;
    for (const auto& [key, value] : e.kwargs) out.emplace_back(key, eval(*value));
    return Val::of_dict(std::move(out));
  }
  if (name == "range") {
    const Range range = range_of(args);
    // The whole list is checked and charged before the reserve, so an oversized range fails
    // without allocating. The division keeps count * sizeof(Val) from wrapping to a small number.
    check_room(range.count > SIZE_MAX / sizeof(Val) ? SIZE_MAX : range.count * sizeof(Val));
    spend_steps(range.count);
    Items out;
    out.reserve(range.count);
    for (uint64_t n = 0; n < range.count; ++n) out.push_back(Val::integer(range.at(n)));
    return Val::of_list(std::move(out));
  }
  if (name == "strftime_now") {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[256];
    const std::string format = args.empty() ? "" : to_text(args[0]);
    // strftime returns 0 when the text does not fit the buffer, whose content is then unspecified.
    // Building the string from `n` bytes gives an empty string in that case.
    const size_t n = std::strftime(buf, sizeof buf, format.c_str(), &local);
    return Val::str(std::string(buf, n));
  }
  fail("unknown function `" + name + "`");
}

// The argument is a set of characters, not a prefix or suffix: stripping "ab" from "abba!" leaves
// "!". None or no argument means ASCII whitespace.
std::string Renderer::strip_chars(const std::vector<Val>& args) {
  return args.empty() || args[0].k == Val::K::None ? std::string(" \t\n\r\f\v") : to_text(args[0]);
}

// A string with `begin` bytes cut from the front and kept to `len` bytes, its ranges clipped.
Val Renderer::substring(const Val& v, size_t begin, size_t len) {
  spend_bytes(std::min(len, v.s.size() - std::min(begin, v.s.size())));
  Val out = Val::str(v.s.substr(begin, len));
  for (const TextRange& r : v.lit) {
    // Each literal range is cut to the kept window and then shifted to its start. With begin 3 and
    // len 2, a range 2 to 5 is cut to 3 to 5 and stored as 0 to 2; ranges wholly outside give b >=
    // e and are dropped.
    const size_t b = std::max(r.begin, begin), e = std::min(r.end, begin + len);
    if (b < e) out.lit.push_back({b - begin, e - begin});
  }
  return out;
}

Val Renderer::strip(const Val& v, const std::string& chars, bool left, bool right) {
  spend_scan(v.s.size() + chars.size());
  // One table lookup per byte replaces a search through `chars`, so the cost is the sum of the two
  // lengths, as charged above. The unsigned casts keep bytes from 0x80 up from becoming negative
  // indexes.
  bool strips[256] = {};
  for (char c : chars) strips[static_cast<unsigned char>(c)] = true;
  size_t b = 0, e = v.s.size();
  if (left) {
    while (b < e && strips[static_cast<unsigned char>(v.s[b])]) ++b;
  }
  // The right end stops at `b`, so a text made up of stripped characters gives an empty result
  // instead of a negative length.
  if (right) {
    while (e > b && strips[static_cast<unsigned char>(v.s[e - 1])]) --e;
  }
  return substring(v, b, e - b);
}

// Methods of strings and dicts; nullopt when `self` has no method of that name.
std::optional<Val> Renderer::method(const Val& self, const std::string& name, const std::vector<Val>& args) {
  if (self.is_str()) {
    if (name == "strip") return strip(self, strip_chars(args), true, true);
    if (name == "lstrip") return strip(self, strip_chars(args), true, false);
    if (name == "rstrip") return strip(self, strip_chars(args), false, true);
    if (name == "upper" || name == "lower") {
      std::string s = self.s;
      for (char& c : s)
        c = static_cast<char>(name == "upper" ? std::toupper(static_cast<unsigned char>(c))
                                              : std::tolower(static_cast<unsigned char>(c)));
      // derived() marks the whole result literal if the source holds any literal text, instead of
      // carrying the ranges over one by one. substring() is the path that keeps them exact.
      return derived(std::move(s), {&self});
    }
    if (name == "startswith" || name == "endswith") {
      // A list of candidates matches if one of them does, the role a tuple has in Python. Without
      // an argument the answer is false.
      Items prefixes = args.empty() ? Items{} : args[0].k == Val::K::List ? *args[0].list : Items{args[0]};
      for (const Val& p : prefixes) {
        spend_steps(1);
        const std::string t = to_text(p);
        if (name == "startswith" ? self.s.starts_with(t) : self.s.ends_with(t)) return Val::boolean(true);
      }
      return Val::boolean(false);
    }
    if (name == "replace") {
      if (args.size() < 2) fail("replace needs two arguments");
      const std::string from = to_text(args[0]), to = to_text(args[1]);
      std::string out;
      // An empty search text returns the string unchanged; in the loop below it would match at
      // every position without moving `p` forward.
      if (from.empty()) return self;
      size_t p = 0;
      // The search resumes after each hit in the original text, so hits do not overlap and
      // inserted text is not searched again: replacing "aa" by "b" in "aaa" gives "ba".
      for (size_t hit; (hit = find_text(self.s, from, p)) != std::string::npos; p = hit + from.size()) {
        // The replacement can be much longer than what it replaces, so the size is checked before
        // every growth instead of after the result is complete.
        check_room(out.size() + (hit - p) + to.size());
        out.append(self.s, p, hit - p);
        out += to;
      }
      check_room(out.size() + (self.s.size() - p));
      out.append(self.s, p);
      // The replacement is a source as well: literal text in it marks the result, even if `self`
      // holds none.
      return derived(std::move(out), {&self, &args[1]});
    }
    if (name == "split") {
      Items out;
      const bool whitespace = args.empty() || args[0].k == Val::K::None;
      // A negative count means no limit and is never counted down; 0 means no more splits. Both
      // modes below lower a positive count by one per split.
      int64_t max_split = args.size() > 1 ? to_int(args[1], "maxsplit") : -1;
      if (whitespace) {
        size_t p = 0;
        // In whitespace mode a run of spaces separates once and the ends yield no empty items: "
        // a  b " gives "a" and "b".
        while (p < self.s.size()) {
          while (p < self.s.size() && is_space(self.s[p])) ++p;
          if (p >= self.s.size()) break;
          size_t e = p;
          // Once the splits are used up the rest becomes one item, trailing whitespace included:
          // "a b c " with maxsplit 1 gives "a" and "b c ".
          if (max_split == 0) {
            e = self.s.size();
          } else {
            while (e < self.s.size() && !is_space(self.s[e])) ++e;
          }
          // The item itself is charged besides its text, so splitting into very many tiny pieces
          // still counts against the bytes built.
          spend_bytes(sizeof(Val));
          out.push_back(substring(self, p, e - p));
          if (max_split > 0) --max_split;
          p = e;
        }
        return Val::of_list(std::move(out));
      }
      const std::string sep = to_text(args[0]);
      if (sep.empty()) fail("empty separator");
      size_t p = 0;
      // With a separator, empty pieces are kept: "a,,b" split at "," gives "a", "" and "b". The
      // push after the loop adds the remainder, so the result has at least one item, even for an
      // empty string.
      for (size_t hit; max_split != 0 && (hit = find_text(self.s, sep, p)) != std::string::npos; p = hit + sep.size()) {
        spend_bytes(sizeof(Val));
        out.push_back(substring(self, p, hit - p));
        if (max_split > 0) --max_split;
      }
      out.push_back(substring(self, p, self.s.size() - p));
      return Val::of_list(std::move(out));
    }
    if (name == "find") {
      const size_t hit = find_text(self.s, args.empty() ? "" : to_text(args[0]));
      return Val::integer(hit == std::string::npos ? -1 : static_cast<int64_t>(hit));
    }
    return std::nullopt;
  }
  if (self.k == Val::K::Dict) {
    if (name == "items" || name == "keys" || name == "values") {
      Items out;
      for (const auto& [key, v] : *self.dict) {
        spend_steps(1);
        if (name == "items") out.push_back(Val::of_list({Val::str(key), v}));
        if (name == "keys") out.push_back(Val::str(key));
        if (name == "values") out.push_back(v);
      }
      return Val::of_list(std::move(out));
    }
    if (name == "get") {
      if (args.empty()) fail("get needs a key");
      if (const Val* m = self.member(to_text(args[0]))) return *m;
      // Without a default a missing key gives None here, unlike index() and attribute(), which
      // give Undefined.
      return args.size() > 1 ? args[1] : Val::none();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A keyword wins over the positional argument, and its expression is evaluated at each lookup.
// Callers that pass position 99 in effect accept the option by keyword alone, since argument lists
// do not normally reach that far.
Val Renderer::kwarg(const Expr& e, std::string_view key, size_t position, std::vector<Val>& args, Val fallback) {
  for (const auto& [name, value] : e.kwargs) {
    if (name == key) return eval(*value);
  }
  return position < args.size() ? args[position] : std::move(fallback);
}

// `args[0]` of the node is the filtered value and the rest are positional arguments, evaluated
// before the name is looked at. Keyword arguments wait until a filter asks for them through
// kwarg().
Val Renderer::filter(const Expr& e) {
  Val v = eval(*e.args[0]);
  std::vector<Val> args;
  for (size_t n = 1; n < e.args.size(); ++n) args.push_back(eval(*e.args[n]));
  const std::string& name = e.name;
  if (name == "trim") {
    if (!v.is_str()) v = as_text_val(v);
    return strip(v, strip_chars(args), true, true);
  }
  if (name == "length" || name == "count") {
    if (v.is_str()) return Val::integer(static_cast<int64_t>(char_count(v.s)));
    if (v.k == Val::K::List) return Val::integer(static_cast<int64_t>(v.list->size()));
    if (v.k == Val::K::Dict) return Val::integer(static_cast<int64_t>(v.dict->size()));
    if (v.k == Val::K::Undefined) return Val::integer(0);
    fail("the length of " + kind_name(v));
  }
  if (name == "tojson") {
    const Val indent = kwarg(e, "indent", 0, args, Val::none());
    std::string out;
    json_into(out, v, indent.k == Val::K::None ? -1 : to_int(indent, "indent"), 0);
    return derived(std::move(out), {&v});
  }
  if (name == "string") return as_text_val(v);
  // The escaping filters hand the value back unchanged, so no HTML escaping takes place. `list`
  // leaves a list as it is and turns other iterables into their items.
  if (name == "safe" || name == "e" || name == "escape" || name == "list") {
    if (name == "list" && v.k != Val::K::List) return Val::of_list(items_of(v));
    return v;
  }
  if (name == "upper" || name == "lower" || name == "capitalize" || name == "title") {
    std::string s = to_text(v);
    bool word_start = true;
    for (size_t n = 0; n < s.size(); ++n) {
      const unsigned char c = static_cast<unsigned char>(s[n]);
      // From "hELLO wORLD", `capitalize` makes "Hello world" and `title` makes "Hello World". A
      // word starts after any byte that is not alphanumeric.
      bool up = name == "upper" || (name == "capitalize" && n == 0) || (name == "title" && word_start);
      s[n] = static_cast<char>(up ? std::toupper(c) : std::tolower(c));
      word_start = !std::isalnum(c);
    }
    return derived(std::move(s), {&v});
  }
  if ((name == "first" || name == "last") && v.k == Val::K::List) {
    if (v.list->empty()) return Val{};
    return name == "first" ? v.list->front() : v.list->back();
  }
  if ((name == "first" || name == "last") && v.is_str()) {
    if (v.s.empty()) return Val{};
    const std::vector<size_t> starts = char_starts(v.s);
    // `starts` ends with the text's length, so the last character begins at the entry before it:
    // "ab" gives {0, 1, 2}, and 3 - 2 = 1. The empty text must return earlier, as its single entry
    // would make this subtraction wrap.
    const size_t at = name == "first" ? 0 : starts.size() - 2;
    return derived(v.s.substr(starts[at], starts[at + 1] - starts[at]), {&v});
  }
  if (name == "first" || name == "last") {
    Items items = items_of(v);
    if (items.empty()) return Val{};
    return name == "first" ? items.front() : items.back();
  }
  if (name == "reverse") {
    Items items = items_of(v);
    std::reverse(items.begin(), items.end());
    // items_of() yields a string's characters, so the reversal moves whole characters rather than
    // bytes, and they are joined into a string again. Other inputs stay a list.
    if (!v.is_str()) return Val::of_list(std::move(items));
    std::string s;
    for (const Val& c : items) s += c.s;
    return derived(std::move(s), {&v});
  }
  if (name == "join") {
    const Val sep = as_text_val(kwarg(e, "d", 0, args, Val::str("")));
    Val out = Val::str("");
    Items items = items_of(v);
    for (size_t n = 0; n < items.size(); ++n) {
      if (n) append(out, sep);
      append(out, as_text_val(items[n]));
    }
    return out;
  }
  if (name == "default" || name == "d") {
    const bool boolean = truthy(kwarg(e, "boolean", 1, args, Val::boolean(false)));
    // Without `boolean` just Undefined is replaced, so `'' | default('x')` stays ''. With it,
    // every falsy value is: `'' | default('x', true)` gives 'x'.
    if (v.k == Val::K::Undefined || (boolean && !truthy(v))) return args.empty() ? Val::str("") : args[0];
    return v;
  }
  if (name == "items") {
    if (v.k != Val::K::Dict) fail("items of " + kind_name(v));
    return *method(v, "items", {});
  }
  if (name == "int") {
    if (v.is_str()) {
      try {
        // stoll reads a leading number and ignores what follows, so "12abc" gives 12. It throws
        // when there are no digits or the number does not fit, and both cases become 0.
        return Val::integer(std::stoll(v.s));
      } catch (...) {
        return Val::integer(0);
      }
    }
    // As Python's int() fails on them, infinities and NaN give the default.
    if (v.k == Val::K::Float && !std::isfinite(v.f)) return Val::integer(0);
    // A finite float outside the int64_t range is not given the default: to_int() fails on it.
    return v.is_num() ? Val::integer(to_int(v, "int's argument")) : Val::integer(0);
  }
  if (name == "float") return Val::number(v.is_num() ? v.num() : v.is_str() ? std::atof(v.s.c_str()) : 0.0);
  // The absolute value of INT64_MIN does not fit an int64_t, so it must be caught before llabs.
  if (name == "abs" && v.k == Val::K::Int && v.i == INT64_MIN) fail("integer overflow in `abs`");
  if (name == "abs") return v.k == Val::K::Int ? Val::integer(std::llabs(v.i)) : Val::number(std::fabs(v.num()));
  if (name == "replace") {
    // method() knows `replace` for strings alone and returns nullopt otherwise, so the conversion
    // has to come before its result is dereferenced.
    if (!v.is_str()) v = as_text_val(v);
    return *method(v, "replace", args);
  }
  if (name == "map") {
    const Val attr = kwarg(e, "attribute", 99, args, Val{});
    Items out;
    for (const Val& item : items_of(v)) {
      spend_steps(1);
      if (attr.k != Val::K::Undefined) {
        const Val* m = item.member(to_text(attr));
        // A missing attribute takes the `default` keyword, or Undefined without one. The keyword
        // is evaluated anew for each item that lacks the attribute.
        out.push_back(m ? *m : kwarg(e, "default", 99, args, Val{}));
      } else {
        if (args.empty()) fail("map needs a filter or an attribute");
        // Without `attribute`, the first argument names a filter. A small Filter node is built
        // around the item as a literal and run through filter(), so it behaves as if written `item
        // | name`.
        Expr applied{.t = Expr::T::Filter, .name = to_text(args[0])};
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
      spend_steps(1);
      const Val* m = item.member(attr);
      const Val value = m ? *m : Val{};
      // With one argument the attribute's own truth decides; with more, the second names a test
      // and the rest are its arguments, as in `selectattr('role', 'equalto', 'user')`. An item
      // without the attribute is tested as Undefined, so `defined` works here too.
      bool keep = args.size() < 2 ? truthy(value) : named_test(to_text(args[1]), value, {args.begin() + 2, args.end()});
      if (name == "rejectattr") keep = !keep;
      if (keep) out.push_back(item);
    }
    return Val::of_list(std::move(out));
  }
  if (name == "unique") {
    Items out;
    for (const Val& item : items_of(v)) {
      // Keeps the first of equal items in their original order: 1, 2, 1, 3 gives 1, 2, 3. Each
      // item is compared with those kept so far, so the work grows with the square of the number
      // of distinct items.
      if (std::none_of(out.begin(), out.end(), [&](const Val& o) { return equal(o, item); })) out.push_back(item);
    }
    return Val::of_list(std::move(out));
  }
  fail("unknown filter `" + name + "`");
}

bool Renderer::test(const Expr& e) {
  Val v;
  if (e.args[0]->t == Expr::T::Name || e.args[0]->t == Expr::T::Attr || e.args[0]->t == Expr::T::Index) {
    // `x.y is defined` must not fail on an undefined x.
    try {
      v = eval(*e.args[0]);
    } catch (const Failure& f) {
      // After a swallowed failure `v` is still Undefined, which is what the two tests need. A
      // passed bound or a cancellation is thrown on; swallowing it would let the template continue
      // past its limits.
      if (f.bound || (e.name != "defined" && e.name != "undefined")) throw;
    }
  } else {
    v = eval(*e.args[0]);
  }
  std::vector<Val> args;
  for (size_t n = 1; n < e.args.size(); ++n) args.push_back(eval(*e.args[n]));
  return named_test(e.name, v, args);
}

// Shared by `is` expressions and by selectattr and rejectattr, which pass the test's name as a
// value. An unknown name fails.
bool Renderer::named_test(const std::string& name, const Val& v, const std::vector<Val>& args) {
  using K = Val::K;
  if (name == "defined") return v.k != K::Undefined;
  if (name == "undefined") return v.k == K::Undefined;
  if (name == "none") return v.k == K::None;
  // Tests the kind as well as the value: 1 is truthy but not `true`.
  if (name == "true") return v.k == K::Bool && v.b;
  if (name == "false") return v.k == K::Bool && !v.b;
  if (name == "boolean") return v.k == K::Bool;
  if (name == "string") return v.k == K::Str;
  // Bools are not numbers to these tests, although arithmetic accepts them as 0 and 1.
  if (name == "number") return v.k == K::Int || v.k == K::Float;
  if (name == "integer") return v.k == K::Int;
  if (name == "float") return v.k == K::Float;
  if (name == "mapping") return v.k == K::Dict;
  if (name == "sequence") return v.k == K::List || v.k == K::Str || v.k == K::Dict;
  if (name == "iterable") return v.k == K::List || v.k == K::Str || v.k == K::Dict;
  if (name == "callable") return v.k == K::Func;
  if (name == "equalto" || name == "eq" || name == "sameas" || name == "==") {
    return !args.empty() && equal(v, args[0]);
  }
  // The exact opposite of the equality tests above, including the case without an argument: those
  // give false, this gives true.
  if (name == "ne" || name == "!=") return args.empty() || !equal(v, args[0]);
  if (name == "odd" || name == "even") {
    const int64_t n = to_int(v, "the tested value");
    // Compared with 0 rather than 1 because C++ gives -3 % 2 as -1, and -3 must still count as
    // odd.
    return (n % 2 != 0) == (name == "odd");
  }
  if (name == "in") return !args.empty() && contains(args[0], v);
  fail("unknown test `" + name + "`");
}

}  // namespace internal

}  // namespace zo::server::jinja
