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

void Renderer::run(const std::vector<Node>& body, Val& out) {
  for (const Node& node : body) exec(node, out);
}

void Renderer::exec(const Node& node, Val& out) {
  switch (node.t) {
    case Node::T::Text: out.s += node.text; return;
    case Node::T::Output: append(out, as_text_val(eval(*node.expr))); return;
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
  for (auto& [key, v] : *target.dict) {
    if (key == node.attr) {
      v = std::move(value);
      return;
    }
  }
  target.dict->emplace_back(node.attr, std::move(value));
}

void Renderer::exec_for(const Node& node, Val& out) {
  Items all = items_of(eval(*node.expr));
  Items items;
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
  if (items.empty()) {
    run(node.otherwise, out);
    return;
  }
  const int64_t n = static_cast<int64_t>(items.size());
  for (int64_t idx = 0; idx < n; ++idx) {
    scopes_.emplace_back();
    bind_targets(node.targets, items[static_cast<size_t>(idx)]);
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
    scopes_.back()["loop"] = Val::of_dict(std::move(loop));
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
    if (auto found = it->find(name); found != it->end()) return found->second;
  }
  static const char* const kGlobals[] = {"raise_exception", "namespace", "range", "strftime_now", "dict"};
  for (const char* g : kGlobals) {
    if (name == g) return Val::func(name);
  }
  return Val{};
}

}  // namespace internal

using internal::Failure;

base::Result<Rendered> Template::render(const std::vector<Variable>& variables) const {
  try {
    internal::Renderer renderer(variables);
    internal::Val out = internal::Val::str("");
    renderer.run(*body_, out);
    return Rendered{std::move(out.s), std::move(out.lit)};
  } catch (const Failure& f) {
    return base::err(f.message);
  }
}

}  // namespace zo::server::jinja
