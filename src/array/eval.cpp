#include "array/eval.h"

#include <mutex>

#include "array/primitive.h"
#include "base/check.h"

namespace zo::array {

class EvalAccess {
 public:
  static const std::shared_ptr<ArrayDesc>& desc(const Array& a) { return a.desc_; }
  static Array wrap(std::shared_ptr<ArrayDesc> d) { return Array(std::move(d)); }
};

namespace {

std::recursive_mutex& eval_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

// Outputs of `node` as handles; an output nobody holds any more gets a temporary array so the
// kernel can still write all its outputs.
std::vector<Array> node_outputs(Node& node) {
  std::vector<Array> outs;
  outs.reserve(node.outputs.size());
  for (size_t i = 0; i < node.outputs.size(); ++i) {
    if (auto d = node.outputs[i].lock()) {
      outs.push_back(EvalAccess::wrap(std::move(d)));
    } else {
      ZO_CHECK(i < node.output_shapes.size());  // single outputs are alive: they led here
      auto t = std::make_shared<ArrayDesc>();
      t->shape = node.output_shapes[i];
      t->dtype = node.output_dtypes[i];
      t->size = element_count(t->shape);
      t->position = static_cast<int>(i);
      outs.push_back(EvalAccess::wrap(std::move(t)));
    }
  }
  return outs;
}

}  // namespace

void eval(std::vector<Array> arrays) {
  std::lock_guard<std::recursive_mutex> lock(eval_mutex());
  // Iterative post-order DFS over pending nodes.
  static uint64_t epoch = 0;  // GUARDED_BY(eval_mutex())
  ++epoch;
  std::vector<std::shared_ptr<Node>> tape;
  std::vector<std::pair<Node*, size_t>> stack;
  // Marks a node as seen in this traversal; false when it already was.
  auto visit = [](Node* n) {
    if (n->visit_epoch == epoch) return false;
    n->visit_epoch = epoch;
    return true;
  };
  for (const auto& a : arrays) {
    if (a.is_null()) continue;
    const auto& n = a.node();
    if (!n || !visit(n.get())) continue;
    // Keep the roots' nodes alive through the tape even if `arrays` is the only holder.
    stack.emplace_back(n.get(), 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next < node->inputs.size()) {
        const auto& in = node->inputs[next++].node();
        if (in && visit(in.get())) stack.emplace_back(in.get(), 0);
        continue;
      }
      // Every pending node is owned by at least one of its outputs' descs, reachable from here.
      Node* done = node;
      stack.pop_back();
      std::shared_ptr<Node> owner;
      for (auto& w : done->outputs) {
        if (auto d = w.lock()) {
          owner = d->node;
          break;
        }
      }
      tape.push_back(std::move(owner));
    }
  }
  // The caller's handles of the roots stay alive in `arrays`; drop nothing else early.
  for (size_t i = 0; i < tape.size(); ++i) {
    std::shared_ptr<Node> node = std::move(tape[i]);
    if (!node) continue;
    std::vector<Array> outs = node_outputs(*node);
    node->primitive->eval_cpu(node->inputs, outs);
    for (auto& o : outs) o.detach();
    node->inputs.clear();
  }
}

void async_eval(std::vector<Array> arrays) { eval(std::move(arrays)); }

}  // namespace zo::array
