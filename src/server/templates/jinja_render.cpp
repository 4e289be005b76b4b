// The renderer of the chat-template engine, its statements: the variable scopes, output, `if`,
// `for` with its loop variable, `set` and blocks; the render entry point.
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

Renderer::Renderer(const std::vector<Variable>& variables) {
  scopes_.emplace_back();
  for (const Variable& v : variables) scopes_.back()[v.name] = from_json(v.value, v.literal);
}

Renderer::~Renderer() {
  for (auto& [key, dict] : changed_dicts_) dict->clear();
}

void Renderer::run(const std::vector<Node>& body, Val& out) {
  for (const Node& node : body) exec(node, out);
}

namespace {

// Text written by the template, to the output or to a block `set`.
void write(Val& out, const Val& piece) {
  if (piece.s.size() > kMaxOutputBytes - out.s.size()) {
    fail_bound("template output exceeded " + std::to_string(kMaxOutputBytes >> 20) + " MiB");
  }
  append(out, piece);
}

}  // namespace

void Renderer::exec(const Node& node, Val& out) {
  spend_steps(1);
  switch (node.t) {
    case Node::T::Text: write(out, Val::str(node.text)); return;
    case Node::T::Output: write(out, as_text_val(eval(*node.expr))); return;
    case Node::T::If:
      for (const auto& [cond, body] : node.branches) {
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
      Val captured = Val::str("");
      run(node.branches.front().second, captured);
      assign(node, captured);
      return;
    }
    case Node::T::Block: run(node.branches.front().second, out); return;
  }
}

void Renderer::assign(const Node& node, Val value) {
  if (node.attr.empty()) {
    scopes_.back()[node.text] = std::move(value);
    return;
  }
  Val target = lookup(node.text);
  if (target.k != Val::K::Dict) fail("cannot set an attribute of " + kind_name(target));
  check_value_depth(size_t{value.depth} + 1);
  changed_dicts_.try_emplace(target.dict.get(), target.dict);
  for (auto& [key, v] : *target.dict) {
    if (key == node.attr) {
      v = std::move(value);
      return;
    }
  }
  target.dict->emplace_back(node.attr, std::move(value));
}

namespace {

// The `loop` variable of an iteration. Made out of line, as loops nest: its nine members would
// take more than a kilobyte of each nested loop's stack frame.
[[gnu::noinline]] Val loop_record(int64_t idx, int64_t n, Val previous, Val next) {
  Members loop;
  loop.reserve(9);
  loop.emplace_back("index", Val::integer(idx + 1));
  loop.emplace_back("index0", Val::integer(idx));
  loop.emplace_back("revindex", Val::integer(n - idx));
  loop.emplace_back("revindex0", Val::integer(n - idx - 1));
  loop.emplace_back("first", Val::boolean(idx == 0));
  loop.emplace_back("last", Val::boolean(idx == n - 1));
  loop.emplace_back("length", Val::integer(n));
  const uint32_t depth = std::max(previous.depth, next.depth) + 1;
  loop.emplace_back("previtem", std::move(previous));
  loop.emplace_back("nextitem", std::move(next));
  // Freed at the end of the iteration, so not charged as values built.
  check_value_depth(depth);
  return Val{.k = Val::K::Dict, .depth = depth, .dict = std::make_shared<Members>(std::move(loop))};
}

}  // namespace

void Renderer::exec_for(const Node& node, Val& out) {
  // `for i in range(n)` counts without making the list, so a loop's memory does not grow with
  // its length; a list is walked where it is (lists never change in place); other values are
  // listed first.
  std::optional<Range> range;
  Val iterable;
  const Expr& source = *node.expr;
  if (source.t == Expr::T::Call && source.args[0]->t == Expr::T::Name && source.kwargs.empty()) {
    if (const Val f = lookup(source.args[0]->name); f.k == Val::K::Func && f.s == "range") {
      std::vector<Val> args;
      for (size_t n = 1; n < source.args.size(); ++n) args.push_back(eval(*source.args[n]));
      range = range_of(args);
    }
  }
  if (!range) iterable = eval(source);
  Items listed = range || iterable.k == Val::K::List ? Items{} : items_of(iterable);
  const Items* walked = range ? nullptr : iterable.k == Val::K::List ? iterable.list.get() : &listed;
  const uint64_t all = range ? range->count : walked->size();
  auto source_item = [&](uint64_t idx) { return range ? Val::integer(range->at(idx)) : spend_copy((*walked)[idx]); };
  if (node.filter) {
    // Only the items kept are made, and counted as built.
    Items kept;
    for (uint64_t idx = 0; idx < all; ++idx) {
      spend_steps(1);
      Val item = source_item(idx);
      scopes_.emplace_back();
      bind_targets(node.targets, item);
      const bool keep = truthy(eval(*node.filter));
      scopes_.pop_back();
      if (!keep) continue;
      spend_bytes(sizeof(Val));
      kept.push_back(std::move(item));
    }
    listed = std::move(kept);
    walked = &listed;
    range.reset();
  }
  const int64_t n = range ? static_cast<int64_t>(range->count) : static_cast<int64_t>(walked->size());
  auto item = [&](int64_t idx) {
    return range ? Val::integer(range->at(static_cast<uint64_t>(idx)))
                 : spend_copy((*walked)[static_cast<size_t>(idx)]);
  };
  if (n == 0) {
    run(node.otherwise, out);
    return;
  }
  for (int64_t idx = 0; idx < n; ++idx) {
    // The scope and the loop record: a few allocations, charged as the steps they take.
    spend_steps(kLoopIterationSteps);
    scopes_.emplace_back();
    bind_targets(node.targets, item(idx));
    scopes_.back()["loop"] = loop_record(idx, n, idx > 0 ? item(idx - 1) : Val{}, idx + 1 < n ? item(idx + 1) : Val{});
    run(node.branches.front().second, out);
    scopes_.pop_back();
  }
}

void Renderer::bind_targets(const std::vector<std::string>& targets, const Val& item) {
  if (targets.size() == 1) {
    scopes_.back()[targets.front()] = item;
    return;
  }
  Items parts = items_of(item);
  if (parts.size() != targets.size()) fail("cannot unpack " + std::to_string(parts.size()) + " values");
  for (size_t n = 0; n < targets.size(); ++n) scopes_.back()[targets[n]] = parts[n];
}

Val Renderer::lookup(const std::string& name) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if (auto found = it->find(name); found != it->end()) return spend_copy(found->second);
  }
  static const char* const kGlobals[] = {"raise_exception", "namespace", "range", "strftime_now", "dict"};
  for (const char* g : kGlobals) {
    if (name == g) return Val::func(name);
  }
  return Val{};
}

}  // namespace internal

using internal::Failure;

base::Result<Rendered> Template::render(const std::vector<Variable>& variables, const RenderOptions& options) const {
  try {
    internal::Budget budget(options);
    internal::BudgetScope scope(budget);
    internal::Renderer renderer(variables);
    internal::Val out = internal::Val::str("");
    renderer.run(*body_, out);
    return Rendered{std::move(out.s), std::move(out.lit)};
  } catch (const Failure& f) {
    return base::err(f.message);
  }
}

}  // namespace zo::server::jinja
