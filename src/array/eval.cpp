#include "array/eval.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "array/primitive.h"
#include "array/primitives.h"
#include "array/switches.h"
#include "array/thread_pool.h"
#include "array/trace.h"
#include "base/check.h"
#include "base/mutex.h"
#include "base/thread_name.h"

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

// Set on the evaluator thread while it runs a job: a kernel failure is then kept on its node.
thread_local bool t_async_job = false;
// Depth of eval() calls on this thread (a kernel may evaluate a graph of its own).
thread_local int t_eval_depth = 0;

// Keeps a failure of an asynchronous evaluation on the node that raised it, so the thread
// that later waits for the node (or for anything built on it) receives it.
void keep_async_error(Node& node) {
  if (t_async_job) node.async_error = std::current_exception();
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
      t->state.store(ArrayState::Pending, std::memory_order_relaxed);
      outs.push_back(EvalAccess::wrap(std::move(t)));
    }
  }
  return outs;
}

// Nodes after the current one that may join its pool job: at most this far down the tape
// (a decode step's gate and up products sit three nodes apart; unpacked query, key and value
// projections further, with their norms and rotations between) and this many in all.
constexpr size_t kGroupWindow = 16;
constexpr size_t kMaxGroup = 4;

bool inputs_ready(const Node& node) {
  for (const Array& in : node.inputs)
    if (!in.is_evaluated()) return false;
  return true;
}

// Runs a node of the tape and drops it from the tape. A node that fails stays on it, its
// failure kept (see keep_async_error).
void run_node(std::vector<std::shared_ptr<Node>>& tape, size_t k) {
  Node& node = *tape[k];
  if (node.async_error) std::rethrow_exception(node.async_error);
  std::vector<Array> outs = node_outputs(node);
  try {
    node.primitive->eval_cpu(node.inputs, outs);
  } catch (...) {
    keep_async_error(node);
    throw;
  }
  for (auto& o : outs) o.detach();
  node.inputs.clear();
  tape[k] = nullptr;
}

// Tape positions of the pending nodes in a window after the current one.
using Positions = std::vector<std::pair<const Node*, size_t>>;

// The small steps a product's inputs pass through on their way to it: the reshapes, broadcasts,
// casts and contiguous copies of its rows and indices, and the arange of a gathered product's
// batch indices. Each call of a product builds its own, so two products of the same rows (an
// expert block's gate and up) each wait on steps the other does not have.
constexpr size_t kMaxEarlyBytes = 64 * 1024;
constexpr int kMaxEarlyDepth = 8;

bool runs_early(const Node& node, const Array& out) {
  const Primitive& p = *node.primitive;
  const bool small_step = dynamic_cast<const Reshape*>(&p) != nullptr ||
                          dynamic_cast<const Contiguous*>(&p) != nullptr ||
                          dynamic_cast<const Broadcast*>(&p) != nullptr || dynamic_cast<const AsType*>(&p) != nullptr ||
                          dynamic_cast<const Arange*>(&p) != nullptr;
  return small_step && node.outputs.size() == 1 && out.size() * out.itemsize() <= kMaxEarlyBytes;
}

// Adds to `early` (in an order where inputs come first) the tape positions of the pending
// nodes `node` needs, when each of them is such a small step placed after position `i` and its
// own pending inputs are too; false (and `early` partly filled) otherwise.
bool collect_early(const Node& node, size_t i, const Positions& position, std::vector<size_t>& early, int depth) {
  for (const Array& in : node.inputs) {
    if (in.is_evaluated()) continue;
    const auto it =
        std::find_if(position.begin(), position.end(), [&](const auto& p) { return p.first == in.node().get(); });
    if (it == position.end() || it->second <= i || depth >= kMaxEarlyDepth || in.node()->async_error) return false;
    if (std::find(early.begin(), early.end(), it->second) != early.end()) continue;
    if (!runs_early(*in.node(), in) || !collect_early(*in.node(), i, position, early, depth + 1)) return false;
    early.push_back(it->second);
  }
  return true;
}

// Runs tape[i] and the nodes just after it that split into items and whose inputs are all
// computed (products that read the same x, such as an MLP's gate and up projections) as one
// pool job: one hand-off and one join instead of one per node. Every item computes exactly
// what it would alone. Returns false, having run nothing, when tape[i] has no such partner.
bool eval_group(std::vector<std::shared_ptr<Node>>& tape, size_t i) {
  if (num_threads() < 2 || !tape[i]->primitive->has_item_work() || tape[i]->async_error) return false;
  std::vector<size_t> members = {i};
  Positions position;
  for (size_t j = i + 1; j < tape.size() && j <= i + kGroupWindow; ++j)
    if (tape[j]) position.emplace_back(tape[j].get(), j);
  for (size_t j = i + 1; j < tape.size() && j <= i + kGroupWindow && members.size() < kMaxGroup; ++j) {
    if (!tape[j] || tape[j]->async_error || !tape[j]->primitive->has_item_work()) continue;
    // A product whose inputs wait only on small steps between the two runs those steps now
    // (every node computes the same whenever it runs, once its inputs are computed).
    std::vector<size_t> early;
    if (!inputs_ready(*tape[j]) && !collect_early(*tape[j], i, position, early, 0)) continue;
    std::sort(early.begin(), early.end());
    try {
      for (size_t k : early) run_node(tape, k);
    } catch (...) {
      continue;  // the failing step reports its error when its turn comes
    }
    members.push_back(j);
  }
  if (members.size() < 2) return false;
  struct Member {
    size_t index;  // on the tape
    std::shared_ptr<Node> node;
    std::vector<Array> outs;
    std::unique_ptr<ItemWork> work;
    int64_t first = 0;  // the member's first item in the job
  };
  std::vector<Member> group;
  int64_t items = 0, bytes = 0;
  for (size_t j : members) {
    Member m{j, tape[j], node_outputs(*tape[j]), nullptr, items};
    // A later node whose work cannot be set up stays on the tape and reports its error when
    // its turn comes; the current node's error is its own.
    if (j == i) {
      try {
        m.work = m.node->primitive->item_work(m.node->inputs, m.outs);
      } catch (...) {
        keep_async_error(*m.node);
        throw;
      }
    } else {
      try {
        m.work = m.node->primitive->item_work(m.node->inputs, m.outs);
      } catch (...) {
        continue;
      }
    }
    ZO_CHECK(m.work != nullptr);
    items += m.work->items;
    bytes += m.work->items * m.work->cost_per_item;
    group.push_back(std::move(m));
  }
  if (items > 0) {
    try {
      parallel_for(items, std::max<int64_t>(1, bytes / items), [&](int64_t lo, int64_t hi) {
        for (Member& m : group) {
          const int64_t mb = std::max(lo, m.first), me = std::min(hi, m.first + m.work->items);
          if (mb < me) m.work->run(mb - m.first, me - m.first);
        }
      });
    } catch (...) {
      // The members ran as one job and failed as one.
      for (Member& m : group) keep_async_error(*m.node);
      throw;
    }
  }
  for (Member& m : group) {
    m.work.reset();
    for (auto& o : m.outs) o.detach();
    m.node->inputs.clear();
    tape[m.index] = nullptr;
  }
  return true;
}

std::atomic<OpProfile*> g_op_profile{nullptr};

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs tape[i] (with its group, if it has one) and adds the time since `last` to its kind.
void run_profiled(OpProfile& profile, std::vector<std::shared_ptr<Node>>& tape, size_t i, double& last) {
  // Kept before the node runs: running it drops it from the tape. Products (the nodes that
  // split into items) are told apart by their first input's and output's shapes: a decode
  // step's small and large matrices run at different fractions of the memory bandwidth.
  const Node& node = *tape[i];
  std::string name = node.primitive->name();
  if (node.primitive->has_item_work() && !node.inputs.empty() && !node.outputs.empty()) {
    if (const auto out = node.outputs[0].lock())
      name += " " + shape_text(node.inputs[0].shape()) + " -> " + shape_text(out->shape);
  }
  if (eval_group(tape, i)) {
    name += " (grouped)";
  } else {
    run_node(tape, i);
  }
  const double now = seconds_now();
  OpProfile::Entry& e = profile.ops[name];
  e.seconds += now - last;
  ++e.calls;
  last = now;
}

// Computes the arrays on the calling thread, which holds the evaluation lock.
void eval_locked(const std::vector<Array>& arrays) {
  // Iterative post-order DFS over pending nodes.
  static uint64_t epoch = 0;  // only touched with eval_mutex() held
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
  // A graph with work for the pool (a decode step: its products come after a few small
  // nodes) first wakes the workers that slept while it was being built, so that they are
  // spinning when its first job comes instead of waking for it: the first product of a 1.1B
  // model's decode step took 150-250 us instead of 60-90.
  if (std::any_of(tape.begin(), tape.end(), [](const auto& n) { return n && n->primitive->has_item_work(); }))
    wake_workers();
  // Evaluations nested in a kernel are inside the time of the node that runs them.
  OpProfile* const profile = tape.empty() || t_eval_depth != 1 ? nullptr : g_op_profile.load(std::memory_order_acquire);
  const double start = profile != nullptr ? seconds_now() : 0.0;
  double last = start;
  // The caller's handles of the roots stay alive in `arrays`; drop nothing else early.
  for (size_t i = 0; i < tape.size(); ++i) {
    if (!tape[i]) continue;
    if (profile != nullptr) {
      run_profiled(*profile, tape, i, last);
    } else if (!eval_group(tape, i)) {
      run_node(tape, i);
    }
  }
  if (profile != nullptr) {
    ++profile->evals;
    profile->seconds += seconds_now() - start;
  }
}

// The evaluator thread: computes the graphs async_eval hands over, one at a time and in the
// order they were handed over, under the evaluation lock like any eval(). A failure stays on
// the failing node (see keep_async_error) and is raised to whoever waits for it.
class AsyncEvaluator {
 public:
  static AsyncEvaluator& get() {
    // Never destroyed, like the worker pool and the allocator it uses: a thread that is still
    // generating while the process exits keeps handing graphs over, and joining the evaluator
    // at exit would wait for it forever.
    static AsyncEvaluator* evaluator = new AsyncEvaluator();
    return *evaluator;
  }

  static bool started() { return started_.load(std::memory_order_acquire); }

  void submit(std::vector<Array> roots) {
    {
      base::MutexLock lock(mu_);
      queue_.push_back(std::move(roots));
    }
    work_cv_.notify_one();
  }

  // Returns when none of `arrays` is in flight any more, or when the evaluator has nothing
  // left to run (an array whose evaluation failed stays in flight; the caller's evaluation
  // then raises the failure).
  void wait_for(const std::vector<Array>& arrays) {
    base::MutexLock lock(mu_);
    lock.wait(done_cv_, [&]() ZO_REQUIRES(mu_) {
      if (queue_.empty() && !running_) return true;
      for (const Array& a : arrays)
        if (!a.is_null() && a.is_in_flight()) return false;
      return true;
    });
  }

  bool on_evaluator_thread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  AsyncEvaluator() {
    std::thread worker([this] { run(); });
    thread_id_ = worker.get_id();
    worker.detach();
    started_.store(true, std::memory_order_release);
  }

  [[noreturn]] void run() {
    base::set_current_thread_name("zo-async-eval");
    base::MutexLock lock(mu_);
    for (;;) {
      lock.wait(work_cv_, [&]() ZO_REQUIRES(mu_) { return !queue_.empty(); });
      std::vector<Array> roots = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      lock.unlock();
      {
        std::lock_guard<std::recursive_mutex> eval_lock(eval_mutex());
        t_async_job = true;
        ++t_eval_depth;
        try {
          eval_locked(roots);
        } catch (...) {
          // Kept on the failing node; raised to the thread that waits for it.
        }
        --t_eval_depth;
        t_async_job = false;
      }
      roots.clear();
      lock.lock();
      running_ = false;
      done_cv_.notify_all();
    }
  }

  static inline std::atomic<bool> started_{false};
  base::Mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::vector<Array>> queue_ ZO_GUARDED_BY(mu_);
  bool running_ ZO_GUARDED_BY(mu_) = false;
  std::thread::id thread_id_;
};

// Marks every pending array `arrays` depend on as in flight (the outputs of each node, so a
// node reached twice is handed over once) and returns the roots that were pending. Only the
// building thread changes pending arrays, so the walk needs no lock; arrays already in flight
// or computed are not entered.
std::vector<Array> mark_in_flight(const std::vector<Array>& arrays) {
  auto pending = [](const Array& a) { return !a.is_null() && a.has_primitive(); };
  auto mark = [](Node& n) {
    for (auto& w : n.outputs)
      if (auto d = w.lock()) d->state.store(ArrayState::InFlight, std::memory_order_release);
  };
  std::vector<Array> roots;
  std::vector<Node*> stack;
  for (const Array& a : arrays) {
    if (!pending(a)) continue;
    roots.push_back(a);
    Node* root = a.node().get();
    mark(*root);
    stack.push_back(root);
    while (!stack.empty()) {
      Node* n = stack.back();
      stack.pop_back();
      for (const Array& in : n->inputs) {
        if (!pending(in)) continue;
        Node* next = in.node().get();
        mark(*next);
        stack.push_back(next);
      }
    }
  }
  return roots;
}

}  // namespace

void set_op_profile(OpProfile* profile) { g_op_profile.store(profile, std::memory_order_release); }

void eval(std::vector<Array> arrays) {
  detail::trace_note_value_access();
  // Arrays in flight are waited for without the evaluation lock, so the evaluator can go on
  // with later graphs once they are done. A nested evaluation (from inside a kernel) holds
  // the lock already and computes what it needs itself.
  if (t_eval_depth == 0 && AsyncEvaluator::started() && !AsyncEvaluator::get().on_evaluator_thread()) {
    bool in_flight = false;
    for (const Array& a : arrays) in_flight = in_flight || (!a.is_null() && a.is_in_flight());
    if (in_flight) AsyncEvaluator::get().wait_for(arrays);
  }
  // Computed arrays need no lock: a thread reading the previous graph's result while the
  // evaluator runs the next one does not wait for it.
  bool all_evaluated = true;
  for (const Array& a : arrays) all_evaluated = all_evaluated && (a.is_null() || a.is_evaluated());
  if (all_evaluated) return;
  std::lock_guard<std::recursive_mutex> lock(eval_mutex());
  ++t_eval_depth;
  try {
    eval_locked(arrays);
  } catch (...) {
    --t_eval_depth;
    throw;
  }
  --t_eval_depth;
}

void async_eval(std::vector<Array> arrays) {
  detail::trace_note_value_access();
  if (!async_evaluation_enabled() || t_eval_depth > 0) {
    eval(std::move(arrays));
    return;
  }
  std::vector<Array> roots = mark_in_flight(arrays);
  if (!roots.empty()) AsyncEvaluator::get().submit(std::move(roots));
}

}  // namespace zo::array
