// The renderer of the chat-template engine, its expressions: names, attributes, indexes and
// slices, calls, comparisons, membership and the binary operators.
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

// Bools count as 0 or 1 and floats drop their fraction toward zero, so 2.9 gives 2 and -2.9 gives
// -2. Strings and every other kind fail rather than being parsed. `what` serves the error message
// alone.
int64_t to_int(const Val& v, const char* what) {
  if (v.k == Val::K::Int) return v.i;
  if (v.k == Val::K::Bool) return v.b ? 1 : 0;
  // The range test is written as a negated "inside" test so that NaN, for which both comparisons
  // are false, is refused too. The cast below is undefined for a value without an int64_t.
  if (v.k == Val::K::Float) {
    // -2^63 and 2^63 are exact doubles; a float outside [-2^63, 2^63) has no int64_t.
    if (!(v.f >= -9223372036854775808.0 && v.f < 9223372036854775808.0)) {
      fail(std::string(what) + " out of the integer range: " + float_text(v.f));
    }
    return static_cast<int64_t>(v.f);
  }
  fail(std::string(what) + " must be an integer, not " + kind_name(v));
}

namespace {

[[noreturn]] void fail_overflow(std::string_view op) { fail("integer overflow in `" + std::string(op) + "`"); }

}  // namespace

// Walks the tree recursively, with operands at fixed places in `args`. The step charged per node
// bounds the work of an expression and is also the point where a cancelled render gets noticed.
Val Renderer::eval(const Expr& e) {
  spend_steps(1);
  switch (e.t) {
    case Expr::T::Lit: return spend_copy(e.lit);
    case Expr::T::Name: return lookup(e.name);
    case Expr::T::Attr: return attribute(eval(*e.args[0]), e.name);
    case Expr::T::Index: return index(eval(*e.args[0]), eval(*e.args[1]));
    case Expr::T::Slice: return slice(e);
    case Expr::T::Call: return call(e);
    case Expr::T::Filter: return filter(e);
    case Expr::T::Test: return Val::boolean(test(e) != e.negate);
    case Expr::T::Not: return Val::boolean(!truthy(eval(*e.args[0])));
    case Expr::T::Neg: {
      Val v = eval(*e.args[0]);
      if (v.k == Val::K::Int) {
        // -INT64_MIN is 2^63, one past the largest int64_t, so it is refused before the negation.
        if (v.i == INT64_MIN) fail_overflow("-");
        return Val::integer(-v.i);
      }
      if (v.k == Val::K::Float) return Val::number(-v.f);
      fail("cannot negate " + kind_name(v));
    }
    case Expr::T::Binary: return binary(e);
    // The condition is evaluated first and then just the chosen branch, so a failure in the other
    // branch cannot surface.
    case Expr::T::Cond: return truthy(eval(*e.args[0])) ? eval(*e.args[1]) : eval(*e.args[2]);
    case Expr::T::ListLit: {
      Items out;
      for (const ExprPtr& item : e.args) out.push_back(eval(*item));
      return Val::of_list(std::move(out));
    }
    case Expr::T::DictLit: {
      Members out;
      // Keys and values alternate in `args`: a key at n, its value at n + 1. Keys are stored as
      // text, and index() converts its key the same way, so an entry written with key 1 is found
      // by 1 and by "1".
      for (size_t n = 0; n + 1 < e.args.size(); n += 2) {
        Val key = eval(*e.args[n]);
        out.emplace_back(to_text(key), eval(*e.args[n + 1]));
      }
      return Val::of_dict(std::move(out));
    }
  }
  return Val{};
}

// A missing member gives Undefined, while reading a member of Undefined fails. With `a` a dict
// lacking `b`, `a.b` yields Undefined but `a.b.c` is an error.
Val Renderer::attribute(const Val& v, const std::string& name) {
  if (v.k == Val::K::Undefined) fail("'" + name + "' of an undefined value");
  if (const Val* m = v.member(name)) return spend_copy(*m);
  return Val{};
}

// Negative positions count from the end: with 3 items, -1 becomes 2, while -4 becomes -1 and gives
// Undefined. Being out of range or lacking the key is not an error; indexing Undefined is.
Val Renderer::index(const Val& v, const Val& key) {
  switch (v.k) {
    case Val::K::Dict: {
      if (const Val* m = v.member(to_text(key))) return spend_copy(*m);
      return Val{};
    }
    case Val::K::List: {
      int64_t n = to_int(key, "an index");
      const int64_t size = static_cast<int64_t>(v.list->size());
      if (n < 0) n += size;
      if (n < 0 || n >= size) return Val{};
      return spend_copy((*v.list)[static_cast<size_t>(n)]);
    }
    case Val::K::Str: {
      int64_t n = to_int(key, "an index");
      // Strings are indexed by code point. `starts` also holds the end offset, so it has one entry
      // more than there are characters: a two-byte character followed by "!" gives {0, 2, 3}, size
      // 2, and index 0 takes bytes 0 to 2.
      const std::vector<size_t> starts = char_starts(v.s);
      const int64_t size = static_cast<int64_t>(starts.size()) - 1;
      if (n < 0) n += size;
      if (n < 0 || n >= size) return Val{};
      const size_t at = starts[static_cast<size_t>(n)];
      return derived(v.s.substr(at, starts[static_cast<size_t>(n) + 1] - at), {&v});
    }
    case Val::K::Undefined: fail("index of an undefined value");
    default: return Val{};
  }
}

// `args` holds the value, start, stop and step, with a null pointer for a part left out. The step
// must be known before the bounds, since its sign decides both their defaults and how they are
// clamped.
Val Renderer::slice(const Expr& e) {
  Val v = eval(*e.args[0]);
  if (v.k != Val::K::List && v.k != Val::K::Str) fail("cannot slice " + kind_name(v));
  // Lists are sliced in place, strings over their code points.
  const std::vector<size_t> starts = v.k == Val::K::Str ? char_starts(v.s) : std::vector<size_t>{};
  const int64_t n =
      v.k == Val::K::List ? static_cast<int64_t>(v.list->size()) : static_cast<int64_t>(starts.size()) - 1;
  const int64_t step = e.args[3] ? to_int(eval(*e.args[3]), "a slice step") : 1;
  if (step == 0) fail("slice step cannot be zero");
  // A default returns before the negative shift, which matters for backward slices: the default
  // stop -1 means "before the first item", while a written -1 means the last one. With n = 5,
  // `[-2:]` starts at 3, `[10:]` clamps to 5 and is empty, and `[::-1]` runs from 4 down to 0.
  auto bound = [&](const ExprPtr& x, int64_t dflt) {
    if (!x) return dflt;
    int64_t b = to_int(eval(*x), "a slice bound");
    if (b < 0) b += n;
    return step > 0 ? std::clamp<int64_t>(b, 0, n) : std::clamp<int64_t>(b, -1, n - 1);
  };
  const int64_t start = bound(e.args[1], step > 0 ? 0 : n - 1);
  const int64_t stop = bound(e.args[2], step > 0 ? n : -1);
  // The loop stays inside [-1, n]: no step can carry `i` past the int64_t range.
  auto next = [&](int64_t i) {
    // Compares the distance left with the step before adding, and lands exactly on `stop` when the
    // step would reach or pass it. For 0 to 5 by 2, i goes 0, 2, 4, and then 5 because the 1 left
    // is less than 2.
    return step > 0 ? (stop - i <= step ? stop : i + step) : (step <= stop - i ? stop : i + step);
  };
  if (v.k == Val::K::List) {
    Items out;
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i = next(i)) {
      spend_steps(1);
      out.push_back(spend_copy((*v.list)[static_cast<size_t>(i)]));
    }
    return Val::of_list(std::move(out));
  }
  std::string text;
  for (int64_t i = start; step > 0 ? i < stop : i > stop; i = next(i)) {
    spend_steps(1);
    const size_t at = starts[static_cast<size_t>(i)];
    text.append(v.s, at, starts[static_cast<size_t>(i) + 1] - at);
  }
  return derived(std::move(text), {&v});
}

// Positional arguments are evaluated before the callee. Keyword arguments are not evaluated here;
// builtin() receives `e` and evaluates those it reads.
Val Renderer::call(const Expr& e) {
  std::vector<Val> args;
  for (size_t n = 1; n < e.args.size(); ++n) args.push_back(eval(*e.args[n]));
  const Expr& callee = *e.args[0];
  if (callee.t == Expr::T::Attr) {
    Val self = eval(*callee.args[0]);
    // Methods come before members, so `d.items()` runs the method even if the dict has a key
    // "items". A name that is no method falls back to a member, which must then hold a function.
    if (std::optional<Val> r = method(self, callee.name, args)) return *r;
    Val f = attribute(self, callee.name);
    if (f.k != Val::K::Func) fail("'" + callee.name + "' is not callable");
    return builtin(f.s, args, e);
  }
  Val f = eval(callee);
  if (f.k != Val::K::Func) fail("cannot call " + kind_name(f));
  return builtin(f.s, args, e);
}

// Text is searched for the item's text form, so `1 in "123"` holds. A dict is searched by key and
// matches string items alone, with no conversion of other kinds.
bool Renderer::contains(const Val& container, const Val& item) {
  switch (container.k) {
    case Val::K::Str: return find_text(container.s, to_text(item)) != std::string::npos;
    case Val::K::List:
      return std::any_of(container.list->begin(), container.list->end(), [&](const Val& x) { return equal(x, item); });
    case Val::K::Dict: return item.is_str() && container.member(item.s) != nullptr;
    case Val::K::Undefined: fail("`in` on an undefined value");
    default: fail("`in` on " + kind_name(container));
  }
}

int Renderer::compare(const Val& a, const Val& b, const std::string& op) {
  if (a.is_num() && b.is_num()) return a.num() < b.num() ? -1 : a.num() > b.num() ? 1 : 0;
  if (a.is_str() && b.is_str()) {
    // A comparison reads at most the length of the shorter string, so that length is what gets
    // charged. The order is by bytes, which for UTF-8 is also the order of code points.
    spend_scan(std::min(a.s.size(), b.s.size()));
    return a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
  }
  fail("cannot compare " + kind_name(a) + " and " + kind_name(b) + " with `" + op + "`");
}

Val Renderer::binary(const Expr& e) {
  const std::string& op = e.name;
  // `and` and `or` evaluate the right side only when the left does not decide, and return an
  // operand rather than a bool: `'' or 'x'` gives 'x', and `0 and y` gives 0 without reading y.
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
  // The operands swap places: the container is on the right of `in`. `negate` turns the result
  // around for `not in`.
  if (op == "in") return Val::boolean(contains(b, a) != e.negate);
  if (op == "~") {
    Val out = as_text_val(a);
    append(out, as_text_val(b));
    return out;
  }
  if (op == "+") {
    if (a.is_str() && b.is_str()) {
      // The copy of `a` is charged before it is made. A string plus a number matches neither this
      // case nor the list case and ends in the failure below.
      spend_bytes(a.s.size());
      Val out = a;
      append(out, b);
      return out;
    }
    if (a.k == Val::K::List && b.k == Val::K::List) {
      spend_steps(a.list->size() + b.list->size());
      Items out;
      out.reserve(a.list->size() + b.list->size());
      out.insert(out.end(), a.list->begin(), a.list->end());
      out.insert(out.end(), b.list->begin(), b.list->end());
      return Val::of_list(std::move(out));
    }
  }
  if (op == "*" && a.is_str() && b.k == Val::K::Int) {
    Val out = Val::str("");
    if (b.i <= 0 || a.s.empty()) return out;
    // The whole size is checked before any of it is made.
    const uint64_t copies = static_cast<uint64_t>(b.i);
    // The division tells whether the product would wrap around; if so SIZE_MAX is checked instead
    // of a wrapped, misleadingly small size. The reserve below relies on this having come first.
    check_room(copies > SIZE_MAX / a.s.size() ? SIZE_MAX : a.s.size() * copies);
    out.s.reserve(a.s.size() * copies);
    for (uint64_t n = 0; n < copies; ++n) {
      spend_scan(a.s.size());
      append(out, a);
    }
    return out;
  }
  if (!a.is_num() || !b.is_num()) fail("cannot apply `" + op + "` to " + kind_name(a) + " and " + kind_name(b));
  // Bools count as integers here, so `true + true` is 2. One float operand moves the whole
  // operation to doubles.
  const bool ints = a.k != Val::K::Float && b.k != Val::K::Float;
  // Division gives a float even for two integers: 4 / 2 is 2.0.
  if (op == "/") {
    if (b.num() == 0) fail("division by zero");
    return Val::number(a.num() / b.num());
  }
  if (ints) {
    const int64_t x = to_int(a, "an operand"), y = to_int(b, "an operand");
    int64_t r = 0;
    if (op == "+" || op == "-" || op == "*") {
      const bool overflow = op == "+"   ? __builtin_add_overflow(x, y, &r)
                            : op == "-" ? __builtin_sub_overflow(x, y, &r)
                                        : __builtin_mul_overflow(x, y, &r);
      if (overflow) fail_overflow(op);
      return Val::integer(r);
    }
    if (y == 0) fail("division by zero");
    // The one quotient out of range, which the processor traps on.
    if (x == INT64_MIN && y == -1) {
      if (op == "%") return Val::integer(0);
      fail_overflow(op);
    }
    // Python floors integer division and takes the divisor's sign for the remainder.
    int64_t q = x / y;
    r = x % y;
    // C++ truncates toward zero, so the pair is corrected when the remainder is nonzero and its
    // sign differs from the divisor's. For -7 and 2, q = -3 and r = -1 become -4 and 1; for 7 and
    // -2, q = -3 and r = 1 become -4 and -1.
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
  // Flooring the quotient gives the remainder the divisor's sign, as for integers: -7.5 % 2 floors
  // -3.75 to -4 and yields 0.5.
  return Val::number(x - std::floor(x / y) * y);
}

}  // namespace internal

}  // namespace zo::server::jinja
