// Asynchronous evaluation: async_eval returns before the graph is computed, reads of arrays in
// flight (and of arrays built on them) wait for them, failures reach the waiting thread, and
// graphs handed over from several threads, or dropped while in flight, come out right. Run
// under the sanitizers too (the evaluator thread shares arrays with the building thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "array/allocator.h"
#include "array/eval.h"
#include "array/ops.h"
#include "array/primitive.h"
#include "array/test_util.h"
#include "base/env.h"

namespace zo::array {
namespace {

using testing::values;

// Copies its input once the test opens the gate: holds the evaluator inside a job so the test
// can look at arrays while they are in flight, without any timing.
class GateCopy : public Primitive {
 public:
  explicit GateCopy(std::shared_future<void> open) : open_(std::move(open)) {}
  const char* name() const override { return "GateCopy"; }
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    open_.wait();
    out[0].set_data_new();
    const float* src = in[0].data<float>();
    for (size_t i = 0; i < out[0].size(); ++i) out[0].data<float>()[i] = src[i];
  }

 private:
  std::shared_future<void> open_;
};

// Fails every time it runs, counting the runs.
class Failing : public Primitive {
 public:
  explicit Failing(std::atomic<int>* runs) : runs_(runs) {}
  const char* name() const override { return "Failing"; }
  void eval_cpu(const std::vector<Array>&, std::vector<Array>&) override {
    runs_->fetch_add(1);
    throw std::runtime_error("kernel refused its input");
  }

 private:
  std::atomic<int>* runs_;
};

// Opens the gate when it goes out of scope, so a failing expectation never leaves the
// evaluator waiting.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  bool opened = false;
  void open() {
    if (!opened) promise.set_value();
    opened = true;
  }
  ~Gate() { open(); }
};

Array gated(const Array& x, Gate& gate) {
  return Array(x.shape(), x.dtype(), std::make_shared<GateCopy>(gate.future), {x});
}

TEST(AsyncEval, ReturnsAtOnceAndReadsWaitForTheArrayAndWhatIsBuiltOnIt) {
  Gate gate;
  Array x = gated(Array::from_vector<float>({1, 2, 3}, {3}), gate);
  Array doubled = add(x, x);
  async_eval({doubled});
  // The evaluator is held inside the gate: nothing is computed yet, and the building thread
  // sees the arrays as in flight (no node to look into), yet may build on them.
  EXPECT_TRUE(doubled.is_in_flight());
  EXPECT_TRUE(x.is_in_flight());
  EXPECT_FALSE(doubled.is_evaluated());
  EXPECT_FALSE(doubled.has_primitive());
  Array next = multiply(doubled, Array::scalar<float>(10));
  Array flat = reshape(doubled, {1, 3});  // a view node: the buffer is not known yet
  EXPECT_TRUE(next.has_primitive());
  gate.open();
  EXPECT_EQ(values(next), (std::vector<double>{20, 40, 60}));
  EXPECT_EQ(values(flat), (std::vector<double>{2, 4, 6}));
  eval({doubled});
  EXPECT_TRUE(doubled.is_evaluated());
  EXPECT_FALSE(doubled.is_in_flight());
}

TEST(AsyncEval, ChainedStepsLikeADecodeLoopGiveTheSynchronousResults) {
  // Each step builds on the previous step's result while that result is in flight, and a
  // cache-like buffer is updated in place one row per step; the figures must equal the same
  // loop evaluated synchronously.
  auto run = [](bool asynchronous) {
    std::mt19937 rng(11);
    Array cache = contiguous(zeros({16, 8}, Dtype::Float32));
    cache.eval();
    Array state = testing::random_array({8}, Dtype::Float32, rng);
    Array pending;
    std::vector<double> read;
    for (int step = 0; step < 16; ++step) {
      Array row = reshape(multiply(state, Array::scalar<float>(0.5f)), {1, 8});
      cache = slice_update(cache, row, {step, 0}, {step + 1, 8});
      Array next = add(sum(cache, 0), state);
      if (asynchronous) {
        async_eval({next, cache});
        if (!pending.is_null()) read.push_back(pending.item<float>());
        pending = sum(next);  // read one step later, as the pipeline does
      } else {
        eval({next, cache});
        read.push_back(sum(next).item<float>());
      }
      state = next;
    }
    if (asynchronous) read.push_back(pending.item<float>());
    for (double v : values(cache)) read.push_back(v);
    return read;
  };
  EXPECT_EQ(run(true), run(false));
}

// Copies its input, counting the runs (a node run again after it ran has no inputs left: that
// run is counted, and refused).
class CountedCopy : public Primitive {
 public:
  explicit CountedCopy(std::atomic<int>* runs) : runs_(runs) {}
  const char* name() const override { return "CountedCopy"; }
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    runs_->fetch_add(1);
    if (in.empty()) throw std::runtime_error("ran twice");
    out[0].set_data_new();
    const float* src = in[0].data<float>();
    for (size_t i = 0; i < out[0].size(); ++i) out[0].data<float>()[i] = src[i];
  }

 private:
  std::atomic<int>* runs_;
};

// An eval() of a graph built on one that still waits for the evaluator computes what it needs
// of it on the calling thread; the evaluator then runs only what is left of the waiting graph,
// every node once. The eval below races the evaluator for the shared nodes, so it is run many
// times (the eval wins most rounds).
TEST(AsyncEval, EvalOfAGraphBuiltOnAWaitingOneSharesItsWork) {
  std::atomic<int> runs{0};
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Array x = multiply(Array::from_vector<float>({1, 2, 3}, {3}), Array::scalar<float>(float(round)));
    x.eval();
    Array y(x.shape(), x.dtype(), std::make_shared<CountedCopy>(&runs), {x});
    Array z = add(y, Array::scalar<float>(1));
    Array kept = negative(z);
    Array w = add(z, y);  // built first, so that the eval below races the evaluator for y and z
    async_eval({kept});
    eval({w});
    const float r = float(round);
    ASSERT_EQ(values(w), (std::vector<double>{2 * r + 1, 4 * r + 1, 6 * r + 1})) << "round " << round;
    ASSERT_EQ(values(kept), (std::vector<double>{-(r + 1), -(2 * r + 1), -(3 * r + 1)})) << "round " << round;
  }
  EXPECT_EQ(runs.load(), kRounds);
}

TEST(AsyncEval, FailureReachesEveryWaiterAndLeavesTheEvaluatorWorking) {
  std::atomic<int> runs{0};
  Array in = Array::from_vector<float>({1, 2}, {2});
  Array bad = Array(in.shape(), in.dtype(), std::make_shared<Failing>(&runs), {in});
  Array built_on = add(bad, in);
  async_eval({built_on});
  // A graph on the failing one's arrays, handed over while they are in flight, sees the
  // failure too instead of reading what never came.
  Array chained = multiply(built_on, in);
  async_eval({chained});
  Array later = add(in, in);  // an independent graph handed over after the failing one
  async_eval({later});
  EXPECT_EQ(values(later), (std::vector<double>{2, 4}));
  for (const Array& a : {chained, built_on, bad, add(built_on, in)}) {
    try {
      eval({a});
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "kernel refused its input");
    }
  }
  EXPECT_EQ(runs.load(), 1);  // raised again from the node, not recomputed
  EXPECT_FALSE(bad.is_evaluated());
  EXPECT_EQ(sum(add(in, in)).item<float>(), 6.0f);
}

TEST(AsyncEval, ManyGraphsFromSeveralThreads) {
  constexpr int kThreads = 4, kGraphs = 40;
  std::vector<std::vector<Array>> made(kThreads);
  std::vector<std::vector<double>> expected(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int g = 0; g < kGraphs; ++g) {
        const float a = float(rng() % 100), b = float(rng() % 100);
        Array x = add(full({64}, a, Dtype::Float32), full({64}, b, Dtype::Float32));
        Array y = sum(multiply(x, x));
        async_eval({y});
        made[t].push_back(y);
        expected[t].push_back(64.0 * (a + b) * (a + b));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int g = kGraphs; g-- > 0;) EXPECT_EQ(made[t][g].item<float>(), expected[t][g]) << t << " " << g;
}

TEST(AsyncEval, ArraysDroppedWhileInFlightAreComputedAndReleased) {
  Allocator& al = allocator();
  const size_t before = al.active_memory();
  std::atomic<int> released{0};
  {
    Gate gate;
    static float host[256];
    for (int i = 0; i < 256; ++i) host[i] = float(i);
    Array ext = Array::from_external(host, {256}, Dtype::Float32, [&] { released.fetch_add(1); });
    Array x = add(gated(ext, gate), ext);
    async_eval({x});
    x = Array();
    ext = Array();
    EXPECT_EQ(released.load(), 0);  // the job still holds the graph
    gate.open();
    // A later graph runs after the dropped one: once it is read, the dropped one is done.
    Array probe = add(Array::scalar<float>(1), Array::scalar<float>(2));
    async_eval({probe});
    EXPECT_EQ(probe.item<float>(), 3.0f);
  }
  EXPECT_EQ(released.load(), 1);
  // The evaluator thread lets go of its handles of the probe's graph just after the probe can be
  // read: wait for that (ten seconds at most) before comparing.
  for (int i = 0; i < 10000 && al.active_memory() != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(al.active_memory(), before);
}

TEST(AsyncEval, SynchronousSwitchComputesAtOnce) {
  base::ScopedEnvOverride sync("ZO_ARRAY_SYNC_EVAL", "1");
  Array x = add(Array::from_vector<float>({1, 2}, {2}), Array::from_vector<float>({3, 4}, {2}));
  async_eval({x});
  EXPECT_TRUE(x.is_evaluated());
  EXPECT_EQ(values(x), (std::vector<double>{4, 6}));
}

}  // namespace
}  // namespace zo::array
