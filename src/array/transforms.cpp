#include "array/transforms.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "array/fused.h"
#include "array/primitive.h"
#include "array/trace.h"
#include "base/mutex.h"

namespace zo::array {
namespace detail {

struct Trace {
  std::unordered_set<const void*> inputs;  // ids of the closure's inputs
  std::unordered_set<const Node*> nodes;   // nodes made while the trace ran
  bool value_access = false;
  Trace* outer = nullptr;
};

thread_local Trace* t_trace = nullptr;

void trace_note_node_slow(const Node* node) { t_trace->nodes.insert(node); }

bool trace_sees_slow(const Array& a) {
  const Trace& t = *t_trace;
  if (t.inputs.count(a.id()) != 0) return false;
  // A computed array that is not an input (a weight, a constant) keeps its layout.
  if (a.is_evaluated()) return true;
  return a.has_primitive() && t.nodes.count(a.node().get()) != 0;
}

void trace_note_value_access_slow() {
  for (Trace* t = t_trace; t != nullptr; t = t->outer) t->value_access = true;
}

}  // namespace detail

namespace {

std::atomic<bool> g_compile_enabled{true};

// A recorded graph: its nodes in an order where every node comes after its inputs.
struct Tape {
  // Where a node input or a closure output comes from: an input of the closure (node == -1,
  // index = input slot), a constant held by the tape (node == -2), or output `index` of node
  // `node` of the tape.
  struct Ref {
    int32_t node;
    int32_t index;
  };
  struct Step {
    std::shared_ptr<Primitive> primitive;
    std::vector<Ref> inputs;
    std::vector<Shape> shapes;
    std::vector<Dtype> dtypes;
    bool multi = false;  // made with make_arrays (several outputs)
  };
  std::vector<Step> steps;
  std::vector<Array> constants;
  std::vector<Ref> outputs;
};

// Replaces each chain of element-wise steps (unary, binary, dtype casts) whose intermediate
// results are used only inside the chain by one FusedElementwise step at the chain's last
// step: one pass over the elements instead of a node, a pool job and an array per operation.
// A step whose result is a closure output or is read outside the chain ends a chain.
void fuse_elementwise(Tape& tape, const std::vector<Array>& inputs) {
  const int32_t ns = int32_t(tape.steps.size());
  auto dtype_of = [&](const Tape::Ref& r) {
    if (r.node == -1) return inputs[size_t(r.index)].dtype();
    if (r.node == -2) return tape.constants[size_t(r.index)].dtype();
    return tape.steps[size_t(r.node)].dtypes[size_t(r.index)];
  };
  std::vector<std::vector<int32_t>> consumers(static_cast<size_t>(ns));
  std::vector<char> is_output(static_cast<size_t>(ns), 0);
  for (int32_t s = 0; s < ns; ++s) {
    for (const Tape::Ref& r : tape.steps[size_t(s)].inputs) {
      if (r.node >= 0) consumers[size_t(r.node)].push_back(s);
    }
  }
  for (const Tape::Ref& r : tape.outputs) {
    if (r.node >= 0) is_output[size_t(r.node)] = 1;
  }
  auto fusible = [&](int32_t s) {
    const Tape::Step& step = tape.steps[size_t(s)];
    return !step.multi && FusedElementwise::fusible(*step.primitive);
  };

  // Chains grow from their last step back through producers whose every consumer is already
  // in the chain. kNone: not in a chain (yet); kAlone: an element-wise step left as it is.
  constexpr int32_t kNone = -1, kAlone = -2;
  std::vector<int32_t> chain_of(static_cast<size_t>(ns), kNone);
  std::vector<std::vector<int32_t>> chains;
  for (int32_t s = ns - 1; s >= 0; --s) {
    if (chain_of[size_t(s)] != kNone || !fusible(s)) continue;
    const int32_t c = int32_t(chains.size());
    chain_of[size_t(s)] = c;
    std::vector<int32_t> members = {s};
    for (bool grown = true; grown;) {
      grown = false;
      for (size_t i = 0; i < members.size(); ++i) {
        for (const Tape::Ref& r : tape.steps[size_t(members[i])].inputs) {
          const int32_t p = r.node;
          if (p < 0 || chain_of[size_t(p)] != kNone || !fusible(p) || is_output[size_t(p)] != 0 ||
              tape.steps[size_t(p)].shapes[0] != tape.steps[size_t(s)].shapes[0])
            continue;
          const auto& uses = consumers[size_t(p)];
          if (!std::all_of(uses.begin(), uses.end(), [&](int32_t u) { return chain_of[size_t(u)] == c; })) continue;
          chain_of[size_t(p)] = c;
          members.push_back(p);
          grown = true;
        }
      }
    }
    if (members.size() < 2) {
      chain_of[size_t(s)] = kAlone;
      continue;
    }
    std::sort(members.begin(), members.end());
    chains.push_back(std::move(members));
  }
  if (chains.empty()) return;

  std::vector<int32_t> new_index(static_cast<size_t>(ns), -1);
  auto remap = [&](Tape::Ref r) {
    if (r.node >= 0) r.node = new_index[size_t(r.node)];
    return r;
  };
  std::vector<Tape::Step> steps;
  for (int32_t s = 0; s < ns; ++s) {
    const Tape::Step& old = tape.steps[size_t(s)];
    const int32_t c = chain_of[size_t(s)];
    if (c < 0) {
      Tape::Step step = old;
      for (Tape::Ref& r : step.inputs) r = remap(r);
      new_index[size_t(s)] = int32_t(steps.size());
      steps.push_back(std::move(step));
      continue;
    }
    const std::vector<int32_t>& members = chains[size_t(c)];
    if (members.back() != s) continue;  // made inside the fused step at the chain's end
    std::vector<Tape::Ref> external;
    std::vector<FusedElementwise::Op> ops;
    for (int32_t m : members) {
      const Tape::Step& step = tape.steps[size_t(m)];
      FusedElementwise::Op op{step.primitive, {}, dtype_of(step.inputs[0]), step.dtypes[0]};
      for (const Tape::Ref& r : step.inputs) {
        if (r.node >= 0 && chain_of[size_t(r.node)] == c) {
          const auto at = std::lower_bound(members.begin(), members.end(), r.node) - members.begin();
          op.operands.push_back({false, int32_t(at)});
          continue;
        }
        auto it = std::find_if(external.begin(), external.end(),
                               [&](const Tape::Ref& e) { return e.node == r.node && e.index == r.index; });
        if (it == external.end()) it = external.insert(external.end(), r);
        op.operands.push_back({true, int32_t(it - external.begin())});
      }
      ops.push_back(std::move(op));
    }
    Tape::Step fused;
    fused.primitive = std::make_shared<FusedElementwise>(std::move(ops));
    for (const Tape::Ref& r : external) fused.inputs.push_back(remap(r));
    fused.shapes = old.shapes;
    fused.dtypes = old.dtypes;
    new_index[size_t(s)] = int32_t(steps.size());
    steps.push_back(std::move(fused));
  }
  for (Tape::Ref& r : tape.outputs) r = remap(r);
  tape.steps = std::move(steps);
}

// Walks the graph from the body's outputs back to the closure's inputs and to the arrays the
// trace did not make (constants), in post-order. Returns null when the graph cannot be replayed.
std::shared_ptr<Tape> record(const detail::Trace& trace, const std::vector<Array>& inputs,
                             const std::vector<Array>& outputs) {
  auto tape = std::make_shared<Tape>();
  std::unordered_map<const void*, int32_t> input_slot;
  for (size_t i = 0; i < inputs.size(); ++i) input_slot.emplace(inputs[i].id(), int32_t(i));
  std::unordered_map<const Node*, int32_t> step_of;
  std::unordered_map<const void*, int32_t> constant_of;

  // Refers to `a` when it is not a node of the trace; nullopt when it is one.
  auto leaf_ref = [&](const Array& a) -> std::optional<Tape::Ref> {
    if (auto it = input_slot.find(a.id()); it != input_slot.end()) return Tape::Ref{-1, it->second};
    if (a.has_primitive() && trace.nodes.count(a.node().get()) != 0) return std::nullopt;
    auto [it, added] = constant_of.emplace(a.id(), int32_t(tape->constants.size()));
    if (added) tape->constants.push_back(a);
    return Tape::Ref{-2, it->second};
  };

  struct Frame {
    std::shared_ptr<Node> node;
    size_t next = 0;
  };
  auto visit = [&](const Array& root) -> bool {
    std::vector<Frame> stack;
    stack.push_back({root.node(), 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (step_of.count(f.node.get()) != 0) {
        stack.pop_back();
        continue;
      }
      if (f.next < f.node->inputs.size()) {
        const Array& in = f.node->inputs[f.next++];
        if (!leaf_ref(in)) stack.push_back({in.node(), 0});
        continue;
      }
      Tape::Step step;
      step.primitive = f.node->primitive;
      for (const Array& in : f.node->inputs) {
        if (auto ref = leaf_ref(in)) {
          step.inputs.push_back(*ref);
        } else {
          step.inputs.push_back({step_of.at(in.node().get()), in.output_index()});
        }
      }
      step.multi = !f.node->output_shapes.empty();
      if (step.multi) {
        step.shapes = f.node->output_shapes;
        step.dtypes = f.node->output_dtypes;
      } else {
        std::shared_ptr<ArrayDesc> out = f.node->outputs.empty() ? nullptr : f.node->outputs[0].lock();
        if (out == nullptr) return false;
        step.shapes = {out->shape};
        step.dtypes = {out->dtype};
      }
      step_of.emplace(f.node.get(), int32_t(tape->steps.size()));
      tape->steps.push_back(std::move(step));
      stack.pop_back();
    }
    return true;
  };

  for (const Array& out : outputs) {
    if (out.is_null()) return nullptr;
    if (auto ref = leaf_ref(out)) {
      tape->outputs.push_back(*ref);
      continue;
    }
    if (!visit(out)) return nullptr;
    tape->outputs.push_back({step_of.at(out.node().get()), out.output_index()});
  }
  fuse_elementwise(*tape, inputs);
  return tape;
}

std::vector<Array> replay(const Tape& tape, const std::vector<Array>& inputs) {
  std::vector<std::vector<Array>> made(tape.steps.size());
  auto get = [&](const Tape::Ref& r) -> const Array& {
    if (r.node == -1) return inputs[size_t(r.index)];
    if (r.node == -2) return tape.constants[size_t(r.index)];
    return made[size_t(r.node)][size_t(r.index)];
  };
  for (size_t s = 0; s < tape.steps.size(); ++s) {
    const Tape::Step& step = tape.steps[s];
    std::vector<Array> in;
    in.reserve(step.inputs.size());
    for (const Tape::Ref& r : step.inputs) in.push_back(get(r));
    if (step.multi) {
      made[s] = Array::make_arrays(step.shapes, step.dtypes, step.primitive, std::move(in));
    } else {
      made[s].push_back(Array(step.shapes[0], step.dtypes[0], step.primitive, std::move(in)));
    }
  }
  std::vector<Array> out;
  out.reserve(tape.outputs.size());
  for (const Tape::Ref& r : tape.outputs) out.push_back(get(r));
  return out;
}

// What a recorded graph depends on besides the body: the inputs' shapes and dtypes and which
// inputs are the same array. A quantised product holds its rows' relation in its node, which
// the record replays as it is.
struct Signature {
  std::vector<Shape> shapes;
  std::vector<Dtype> dtypes;
  std::vector<int32_t> aliases;
  bool operator<(const Signature& o) const {
    return std::tie(shapes, dtypes, aliases) < std::tie(o.shapes, o.dtypes, o.aliases);
  }
};

Signature signature_of(const std::vector<Array>& inputs) {
  Signature s;
  for (size_t i = 0; i < inputs.size(); ++i) {
    s.shapes.push_back(inputs[i].shape());
    s.dtypes.push_back(inputs[i].dtype());
    int32_t first = int32_t(i);
    for (size_t j = 0; j < i; ++j) {
      if (inputs[j].id() == inputs[i].id()) {
        first = int32_t(j);
        break;
      }
    }
    s.aliases.push_back(first);
  }
  return s;
}

// Signatures recorded per closure at most; further ones run the body.
constexpr size_t kMaxRecords = 64;

class Compiled {
 public:
  explicit Compiled(Closure fun) : fun_(std::move(fun)) {}

  std::vector<Array> operator()(const std::vector<Array>& inputs) {
    if (!compile_enabled()) return fun_(inputs);
    for (const Array& a : inputs) {
      if (a.is_null()) return fun_(inputs);
    }
    Signature sig = signature_of(inputs);
    bool recorded = false, full = false;
    std::shared_ptr<const Tape> tape;
    {
      base::MutexLock lock(mu_);
      auto it = records_.find(sig);
      recorded = it != records_.end();
      if (recorded) tape = it->second;
      full = records_.size() >= kMaxRecords;
    }
    if (tape) return replay(*tape, inputs);
    // A body that depends on values, or one signature too many: the body runs.
    if (recorded || full) return fun_(inputs);
    return trace(inputs, std::move(sig));
  }

 private:
  std::vector<Array> trace(const std::vector<Array>& inputs, Signature sig) {
    detail::Trace t;
    for (const Array& a : inputs) t.inputs.insert(a.id());
    t.outer = detail::t_trace;
    detail::t_trace = &t;
    std::vector<Array> out;
    try {
      out = fun_(inputs);
    } catch (...) {
      detail::t_trace = t.outer;
      throw;
    }
    detail::t_trace = t.outer;
    // The nodes of an inner trace belong to the outer one too.
    if (t.outer != nullptr) t.outer->nodes.insert(t.nodes.begin(), t.nodes.end());
    std::shared_ptr<const Tape> tape = t.value_access ? nullptr : record(t, inputs, out);
    base::MutexLock lock(mu_);
    records_.emplace(std::move(sig), std::move(tape));
    return out;
  }

  Closure fun_;
  base::Mutex mu_;
  std::map<Signature, std::shared_ptr<const Tape>> records_ ZO_GUARDED_BY(mu_);  // null: re-run the body
};

}  // namespace

Closure compile(Closure fun, bool /*shapeless*/) {
  if (!fun) throw std::invalid_argument("[compile] Cannot compile an empty function.");
  auto compiled = std::make_shared<Compiled>(std::move(fun));
  return [compiled](const std::vector<Array>& inputs) { return (*compiled)(inputs); };
}

void enable_compile() { g_compile_enabled = true; }
void disable_compile() { g_compile_enabled = false; }
bool compile_enabled() { return g_compile_enabled; }

}  // namespace zo::array
