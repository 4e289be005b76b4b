// The renderer of the chat-template engine, its expressions: names, attributes, indexes and
// slices, calls, comparisons, membership and the binary operators.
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

int64_t to_int(const Val& v, const char* what) {
  if (v.k == Val::K::Int) return v.i;
  if (v.k == Val::K::Bool) return v.b ? 1 : 0;
  if (v.k == Val::K::Float) return static_cast<int64_t>(v.f);
  fail(std::string(what) + " must be an integer, not " + kind_name(v));
}

Val Renderer::eval(const Expr& e) {
  switch (e.t) {
    case Expr::T::Lit: return e.lit;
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
      if (v.k == Val::K::Int) return Val::integer(-v.i);
      if (v.k == Val::K::Float) return Val::number(-v.f);
      fail("cannot negate " + kind_name(v));
    }
    case Expr::T::Binary: return binary(e);
    case Expr::T::Cond: return truthy(eval(*e.args[0])) ? eval(*e.args[1]) : eval(*e.args[2]);
    case Expr::T::ListLit: {
      Items out;
      for (const ExprPtr& item : e.args) out.push_back(eval(*item));
      return Val::of_list(std::move(out));
    }
    case Expr::T::DictLit: {
      Members out;
      for (size_t n = 0; n + 1 < e.args.size(); n += 2) {
        Val key = eval(*e.args[n]);
        out.emplace_back(to_text(key), eval(*e.args[n + 1]));
      }
      return Val::of_dict(std::move(out));
    }
  }
  return Val{};
}

Val Renderer::attribute(const Val& v, const std::string& name) {
  if (v.k == Val::K::Undefined) fail("'" + name + "' of an undefined value");
  if (const Val* m = v.member(name)) return *m;
  return Val{};
}

Val Renderer::index(const Val& v, const Val& key) {
  switch (v.k) {
    case Val::K::Dict: {
      if (const Val* m = v.member(to_text(key))) return *m;
      return Val{};
    }
    case Val::K::List:
    case Val::K::Str: {
      Items items = v.k == Val::K::List ? *v.list : items_of(v);
      int64_t n = to_int(key, "an index");
      if (n < 0) n += static_cast<int64_t>(items.size());
      if (n < 0 || n >= static_cast<int64_t>(items.size())) return Val{};
      return items[static_cast<size_t>(n)];
    }
    case Val::K::Undefined: fail("index of an undefined value");
    default: return Val{};
  }
}

Val Renderer::slice(const Expr& e) {
  Val v = eval(*e.args[0]);
  if (v.k != Val::K::List && v.k != Val::K::Str) fail("cannot slice " + kind_name(v));
  Items items = v.k == Val::K::List ? *v.list : items_of(v);
  const int64_t n = static_cast<int64_t>(items.size());
  const int64_t step = e.args[3] ? to_int(eval(*e.args[3]), "a slice step") : 1;
  if (step == 0) fail("slice step cannot be zero");
  auto bound = [&](const ExprPtr& x, int64_t dflt) {
    if (!x) return dflt;
    int64_t b = to_int(eval(*x), "a slice bound");
    if (b < 0) b += n;
    return step > 0 ? std::clamp<int64_t>(b, 0, n) : std::clamp<int64_t>(b, -1, n - 1);
  };
  const int64_t start = bound(e.args[1], step > 0 ? 0 : n - 1);
  const int64_t stop = bound(e.args[2], step > 0 ? n : -1);
  Items out;
  for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(items[static_cast<size_t>(i)]);
  if (v.k == Val::K::List) return Val::of_list(std::move(out));
  std::string text;
  for (const Val& c : out) text += c.s;
  return derived(std::move(text), {&v});
}

Val Renderer::call(const Expr& e) {
  std::vector<Val> args;
  for (size_t n = 1; n < e.args.size(); ++n) args.push_back(eval(*e.args[n]));
  const Expr& callee = *e.args[0];
  if (callee.t == Expr::T::Attr) {
    Val self = eval(*callee.args[0]);
    if (std::optional<Val> r = method(self, callee.name, args)) return *r;
    Val f = attribute(self, callee.name);
    if (f.k != Val::K::Func) fail("'" + callee.name + "' is not callable");
    return builtin(f.s, args, e);
  }
  Val f = eval(callee);
  if (f.k != Val::K::Func) fail("cannot call " + kind_name(f));
  return builtin(f.s, args, e);
}

bool Renderer::contains(const Val& container, const Val& item) {
  switch (container.k) {
    case Val::K::Str: return container.s.find(to_text(item)) != std::string::npos;
    case Val::K::List:
      return std::any_of(container.list->begin(), container.list->end(), [&](const Val& x) { return equal(x, item); });
    case Val::K::Dict: return item.is_str() && container.member(item.s) != nullptr;
    case Val::K::Undefined: fail("`in` on an undefined value");
    default: fail("`in` on " + kind_name(container));
  }
}

int Renderer::compare(const Val& a, const Val& b, const std::string& op) {
  if (a.is_num() && b.is_num()) return a.num() < b.num() ? -1 : a.num() > b.num() ? 1 : 0;
  if (a.is_str() && b.is_str()) return a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
  fail("cannot compare " + kind_name(a) + " and " + kind_name(b) + " with `" + op + "`");
}

Val Renderer::binary(const Expr& e) {
  const std::string& op = e.name;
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
      Items out = *a.list;
      out.insert(out.end(), b.list->begin(), b.list->end());
      return Val::of_list(std::move(out));
    }
  }
  if (op == "*" && a.is_str() && b.k == Val::K::Int) {
    Val out = Val::str("");
    for (int64_t n = 0; n < b.i; ++n) append(out, a);
    return out;
  }
  if (!a.is_num() || !b.is_num()) fail("cannot apply `" + op + "` to " + kind_name(a) + " and " + kind_name(b));
  const bool ints = a.k != Val::K::Float && b.k != Val::K::Float;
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
  return Val::number(x - std::floor(x / y) * y);
}

}  // namespace internal

}  // namespace zo::server::jinja
