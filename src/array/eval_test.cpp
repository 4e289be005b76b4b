// Lazy evaluation, buffer sharing and donation, allocator counters, thread-count invariance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "array/allocator.h"
#include "array/device.h"
#include "array/eval.h"
#include "array/ops.h"
#include "array/primitive.h"
#include "array/test_util.h"
#include "array/thread_pool.h"
#include "base/memory_release.h"

namespace zo::array {
namespace {

using testing::values;

TEST(Eval, LazyUntilEvaluatedAndEachNodeOnce) {
  Array a = Array::from_vector<float>({1, 2}, {2});
  Array b = add(a, a);
  Array c = multiply(b, b);
  EXPECT_FALSE(b.is_evaluated());
  EXPECT_FALSE(c.is_evaluated());
  eval({c, b});
  EXPECT_TRUE(b.is_evaluated());
  EXPECT_TRUE(c.is_evaluated());
  EXPECT_TRUE(c.inputs().empty());  // detached after evaluation
  EXPECT_EQ(values(c), (std::vector<double>{4, 16}));
  EXPECT_EQ(values(b), (std::vector<double>{2, 4}));
  eval({});
  async_eval({c});
  EXPECT_EQ(sum(c).item<float>(), 20.0f);
}

// An installed operation profile counts every node of the evaluations that run meanwhile under
// its primitive's name, within their wall time; nothing once it is removed.
TEST(Eval, OpProfileCountsEveryNodePerKind) {
  OpProfile p;
  set_op_profile(&p);
  const Array a = Array::from_vector<float>({1, 2}, {2});
  const Array c = multiply(add(a, a), add(a, a));
  eval({c});
  const Array d = multiply(c, c);
  async_eval({d});  // on the evaluator thread
  eval({d});
  set_op_profile(nullptr);
  // Not counted; and it takes the evaluation lock only once the evaluator thread has finished
  // d's evaluation, its profile entries included, so the profile is complete when read below.
  eval({add(d, c)});
  std::map<std::string, int64_t> calls;
  double seconds = 0;
  for (const auto& [name, e] : p.ops) {
    calls[name] = e.calls;
    seconds += e.seconds;
  }
  EXPECT_EQ(calls, (std::map<std::string, int64_t>{{"Add", 2}, {"Multiply", 2}}));
  EXPECT_EQ(p.evals, 2);
  EXPECT_GE(p.seconds, seconds);
}

// A two-output primitive (sum and difference), the pattern a new op follows.
class SumDiff : public Primitive {
 public:
  const char* name() const override { return "SumDiff"; }
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    for (auto& o : out) o.set_data_new();
    const float* a = in[0].data<float>();
    const float* b = in[1].data<float>();
    for (size_t i = 0; i < out[0].size(); ++i) {
      out[0].data<float>()[i] = a[i] + b[i];
      out[1].data<float>()[i] = a[i] - b[i];
    }
  }
};

TEST(Eval, MultiOutputNodeRunsOnceEvenWhenAnOutputIsDropped) {
  Array a = Array::from_vector<float>({5, 7}, {2});
  Array b = Array::from_vector<float>({1, 2}, {2});
  auto outs = Array::make_arrays({{2}, {2}}, {Dtype::Float32, Dtype::Float32}, std::make_shared<SumDiff>(), {a, b});
  Array diff = outs[1];
  outs.clear();  // the sum output is gone before evaluation
  EXPECT_EQ(values(diff), (std::vector<double>{4, 5}));
  auto both = Array::make_arrays({{2}, {2}}, {Dtype::Float32, Dtype::Float32}, std::make_shared<SumDiff>(), {a, b});
  eval({both[0], both[1]});
  EXPECT_EQ(values(both[0]), (std::vector<double>{6, 9}));
  EXPECT_EQ(values(both[1]), (std::vector<double>{4, 5}));
}

// Output i of a node of any number of outputs holds i + 1 in each of its two elements.
class CountOutputs : public Primitive {
 public:
  const char* name() const override { return "CountOutputs"; }
  void eval_cpu(const std::vector<Array>&, std::vector<Array>& out) override {
    for (size_t i = 0; i < out.size(); ++i) {
      out[i].set_data_new();
      for (size_t j = 0; j < out[i].size(); ++j) out[i].data<float>()[j] = float(i + 1);
    }
  }
};

// A node lists its outputs in order (the first is kept apart from the others), by index and
// by iteration alike, and every output is computed whichever of them are still held.
TEST(Eval, NodeListsItsOutputsInOrder) {
  const Array in = Array::from_vector<float>({0}, {1});
  for (size_t n : {1, 2, 3, 5}) {
    SCOPED_TRACE(n);
    std::vector<Array> outs = Array::make_arrays(std::vector<Shape>(n, Shape{2}), std::vector<Dtype>(n, Dtype::Float32),
                                                 std::make_shared<CountOutputs>(), {in});
    const NodeOutputs& listed = outs[0].node()->outputs;
    ASSERT_EQ(listed.size(), n);
    EXPECT_FALSE(listed.empty());
    size_t i = 0;
    for (const auto& w : listed) {
      EXPECT_EQ(w.lock().get(), outs[i].id());
      EXPECT_EQ(listed[i].lock().get(), outs[i].id());
      EXPECT_EQ(outs[i].output_index(), int(i));
      ++i;
    }
    EXPECT_EQ(i, n);
    // Only the last output is kept: the others still get buffers when the node runs.
    const Array last = outs.back();
    outs.clear();
    EXPECT_EQ(values(last), (std::vector<double>(2, double(n))));
  }
}

TEST(Eval, DeepChainEvaluatesAndReleasesWithoutRecursion) {
  Array x = zeros({4}, Dtype::Float32);
  Array one = ones({4}, Dtype::Float32);
  one.eval();
  for (int i = 0; i < 50000; ++i) x = add(x, one);
  eval({x});
  EXPECT_EQ(values(x), (std::vector<double>(4, 50000)));
  // An unevaluated deep chain is released without recursing either.
  Array y = one;
  for (int i = 0; i < 50000; ++i) y = add(y, one);
  y = Array();
}

TEST(Eval, ExternalBufferReleasedExactlyOnceAndNeverDonated) {
  int released = 0;
  std::vector<float> mem = {1, 2, 3};
  {
    Array e = Array::from_external(mem.data(), {3}, Dtype::Float32, [&] { ++released; });
    Array v = slice(e, {1}, {3});
    Array s = add(e, Array::scalar(1.0f));
    e = Array();
    eval({s, v});
    EXPECT_EQ(values(s), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(mem[0], 1.0f);  // the sole user was not written in place
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  // A refused creation leaves the memory with the caller: no release.
  EXPECT_THROW(Array::from_external(nullptr, {3}, Dtype::Float32, [&] { ++released; }), std::invalid_argument);
  EXPECT_EQ(released, 1);
}

TEST(Eval, BoolDataNormalisedAndViewsShareBuffers) {
  uint8_t raw[] = {0, 1, 7};
  Array b = Array::from_data(raw, {3}, Dtype::Bool);
  EXPECT_EQ(values(b), (std::vector<double>{0, 1, 1}));
  EXPECT_EQ(b.data<uint8_t>()[2], 1);

  Array a = arange(0, 12, 1, Dtype::Float32);
  Array r = reshape(a, {3, 4});
  Array t = transpose(r);
  Array s = slice(t, {1, 0}, {3, 3});
  eval({s});
  EXPECT_EQ(s.buffer(), a.buffer());
  EXPECT_FALSE(t.flags().row_contiguous);
  EXPECT_TRUE(t.flags().col_contiguous);
  EXPECT_EQ(s.offset(), 1u);
  // A reshape that the strides cannot express copies.
  Array f = reshape(t, {12});
  eval({f});
  EXPECT_NE(f.buffer(), a.buffer());
  EXPECT_EQ(values(f), (std::vector<double>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
}

TEST(Eval, ElementwiseDonatesSoleInput) {
  Array a = add(arange(0, 1024, 1, Dtype::Float32), Array::scalar(0.0f));
  a.eval();
  const void* buf = a.raw_data();
  Array b = exp(a);
  a = Array();  // b's node is now the only user of a's buffer
  b.eval();
  EXPECT_EQ(b.raw_data(), buf);
  // With another user alive the input is not overwritten.
  Array c = add(b, b);
  Array keep = b;
  b = Array();
  c.eval();
  EXPECT_NE(c.raw_data(), keep.raw_data());
}

TEST(Eval, SliceUpdateDonationKeepsMemoryFlat) {
  // A KV-cache shaped buffer updated one row at a time: every update must write in place.
  const Shape shape = {1, 8, 4096, 128};
  Array cache = contiguous(zeros(shape, Dtype::Bfloat16));
  cache.eval();
  const void* buf = cache.raw_data();
  std::mt19937 rng(5);
  Array row = testing::random_array({1, 8, 1, 128}, Dtype::Bfloat16, rng);
  row.eval();
  Allocator& al = allocator();
  size_t active0 = al.active_memory();
  al.reset_peak_memory();
  uint64_t sys0 = al.num_system_allocations();
  for (int i = 0; i < 1000; ++i) {
    cache = slice_update(cache, row, {0, 0, i, 0}, {1, 8, i + 1, 128});
    cache.eval();
  }
  EXPECT_EQ(cache.raw_data(), buf);
  EXPECT_EQ(al.active_memory(), active0);
  EXPECT_LT(al.peak_memory() - active0, size_t{1} << 16);  // never a second cache-sized block
  EXPECT_LE(al.num_system_allocations() - sys0, 4u);
  auto rv = values(row);
  auto got = values(slice(cache, {0, 0, 999, 0}, {1, 8, 1000, 128}));
  EXPECT_EQ(got, rv);
  EXPECT_EQ(values(slice(cache, {0, 0, 1000, 0}, {1, 1, 1001, 4})), (std::vector<double>(4, 0)));
}

TEST(Eval, RefusedLargeBufferFailsTheEvaluationOnly) {
  Allocator& al = allocator();
  al.clear_cache();
  const size_t before = al.active_memory();
  Array x = add(full({512, 1024}, 1.0, Dtype::Float32), full({512, 1024}, 2.0, Dtype::Float32));
  Array small = add(Array::from_vector<float>({1, 2}, {2}), Array::from_vector<float>({3, 4}, {2}));
  // Buffers of 1 MiB and more are refused as a system out of memory would: the evaluation that
  // needs one throws, gives back what it took, and leaves the runtime working.
  const size_t prev = al.set_failing_allocation_size(size_t{1} << 20);
  EXPECT_THROW(eval({x}), std::bad_alloc);
  EXPECT_EQ(values(small), (std::vector<double>{4, 6}));
  EXPECT_EQ(al.set_failing_allocation_size(prev), size_t{1} << 20);
  Array again = add(full({512, 1024}, 1.0, Dtype::Float32), full({512, 1024}, 2.0, Dtype::Float32));
  EXPECT_EQ(sum(again).item<float>(), 3.0f * 512 * 1024);
  x = Array();
  again = Array();
  small = Array();
  EXPECT_EQ(al.active_memory(), before);
}

TEST(Eval, AllocatorCountersLimitsAndCache) {
  Allocator& al = allocator();
  al.clear_cache();
  size_t before = al.active_memory();
  void* p = al.malloc(1000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(al.active_memory(), before + Allocator::size_class(1000));
  al.free(p, 1000);
  EXPECT_EQ(al.cache_memory(), Allocator::size_class(1000));
  uint64_t sys = al.num_system_allocations();
  void* q = al.malloc(990);  // same size class: reused
  EXPECT_EQ(al.num_system_allocations(), sys);
  al.free(q, 990);
  al.clear_cache();
  EXPECT_EQ(al.cache_memory(), 0u);
  size_t prev = al.set_cache_limit(12345);
  EXPECT_EQ(al.set_cache_limit(prev), 12345u);
  prev = al.set_memory_limit(1 << 20);
  EXPECT_EQ(al.set_memory_limit(prev), size_t{1} << 20);
  EXPECT_EQ(al.set_wired_limit(7), 0u);
  EXPECT_EQ(al.set_wired_limit(0), 7u);

  // Trimming frees the oldest blocks first, across size classes; reuse takes the most
  // recently freed block of the class.
  void* a = al.malloc(64);
  void* b = al.malloc(128);
  void* c = al.malloc(64);
  al.free(a, 64);
  al.free(b, 128);
  al.free(c, 64);
  EXPECT_EQ(al.cache_memory(), 256u);
  prev = al.set_cache_limit(192);  // drops a only
  EXPECT_EQ(al.cache_memory(), 192u);
  sys = al.num_system_allocations();
  EXPECT_EQ(al.malloc(64), c);
  EXPECT_EQ(al.num_system_allocations(), sys);
  void* d = al.malloc(64);  // the class is empty now
  EXPECT_EQ(al.num_system_allocations(), sys + 1);
  EXPECT_EQ(al.malloc(128), b);
  al.free(c, 64);
  al.free(d, 64);
  al.free(b, 128);
  al.set_cache_limit(prev);
  al.clear_cache();
  EXPECT_EQ(al.cache_memory(), 0u);

  // Blocks of 64 MB and more come from the system directly; they are cached and reused like
  // the others, and released by a trim or when larger than the cache limit.
  const size_t big = (size_t{80} << 20) + 3;
  auto* h = static_cast<unsigned char*>(al.malloc(big));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 64, 0u);
  h[0] = 1;
  h[big - 1] = 2;
  al.free(h, big);
  EXPECT_EQ(al.cache_memory(), Allocator::size_class(big));
  sys = al.num_system_allocations();
  EXPECT_EQ(al.malloc(big), h);
  EXPECT_EQ(al.num_system_allocations(), sys);
  EXPECT_EQ(h[big - 1], 2);
  al.free(h, big);
  al.clear_cache();
  EXPECT_EQ(al.cache_memory(), 0u);
  prev = al.set_cache_limit(1 << 20);
  void* e = al.malloc(big);
  al.free(e, big);  // over the cache limit: released at once
  EXPECT_EQ(al.cache_memory(), 0u);
  al.set_cache_limit(prev);
}

// A buffer marked to be handed back skips the reuse cache when its last user lets go, whether
// it was marked before or after it was computed and whichever array held it last; unmarked
// buffers are cached as before.
TEST(Eval, HandedBackBuffersSkipTheCache) {
  Allocator& al = allocator();
  al.clear_cache();
  const size_t before = al.active_memory();
  const size_t block = Allocator::size_class(size_t{3} << 20);
  void* p = al.malloc(size_t{3} << 20);
  al.release(p, size_t{3} << 20);
  EXPECT_EQ(al.active_memory(), before);
  EXPECT_EQ(al.cache_memory(), 0u);

  // Small temporaries (the scalars of full, the sum's) may be cached: only the 3 MB block counts.
  for (const bool mark_pending : {true, false}) {
    Array a = add(full({768, 1024}, 1.0, Dtype::Float32), full({768, 1024}, 2.0, Dtype::Float32));
    if (mark_pending) a.hand_back_buffer_when_freed();
    eval({a});
    Array view = slice(a, {0, 0}, {8, 1024});  // shares the buffer and outlives a
    eval({view});
    if (!mark_pending) a.hand_back_buffer_when_freed();
    a = Array();
    EXPECT_EQ(values(sum(view)).front(), 3.0 * 8 * 1024);
    const size_t cached = al.cache_memory();
    view = Array();
    EXPECT_LT(al.cache_memory(), cached + block) << mark_pending;
    EXPECT_EQ(al.active_memory(), before) << mark_pending;
  }
  Array plain = add(full({768, 1024}, 1.0, Dtype::Float32), full({768, 1024}, 2.0, Dtype::Float32));
  eval({plain});
  const size_t cached = al.cache_memory();
  plain = Array();
  EXPECT_GE(al.cache_memory(), cached + block);
  al.clear_cache();
}

TEST(Eval, LargeBlocksStartOnHugePageBoundaries) {
  // Blocks of 2 MB and more (a layer's weight matrices, its large activations) are mapped on
  // 2 MB boundaries, so huge pages can back them whole; every byte is usable, the block is
  // reused from the cache like any other, and trimming hands it back.
  Allocator& al = allocator();
  al.clear_cache();
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  for (const size_t size : {size_t{2} << 20, (size_t{5} << 20) + 17, (size_t{9} << 20) - 3, size_t{70} << 20}) {
    auto* p = static_cast<unsigned char*>(al.malloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u) << size;
    std::memset(p, 0x5a, size);
    EXPECT_EQ(p[0], 0x5a);
    EXPECT_EQ(p[size - 1], 0x5a);
    al.free(p, size);
    const uint64_t sys = al.num_system_allocations();
    EXPECT_EQ(al.malloc(size), p);
    EXPECT_EQ(al.num_system_allocations(), sys);
    EXPECT_EQ(p[size / 2], 0x5a);
    al.free(p, size);
  }
  // Just under the threshold: on ordinary pages, 64-byte aligned.
  void* small = al.malloc((size_t{2} << 20) - (size_t{1} << 18));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 64, 0u);
  al.free(small, (size_t{2} << 20) - (size_t{1} << 18));
  al.clear_cache();
  EXPECT_EQ(al.cache_memory(), 0u);
}

TEST(Eval, BlocksHandedBackLeaveTheResidentSet) {
  // A block the runtime gives back to the system (release(), or a release of the free blocks) stops counting
  // in the process's resident set at once, whatever its size: the KV of a long prompt grows
  // through buffers of a few hundred KB to a few MB, each given back when a longer one replaces
  // it, and a heap that kept their pages held them through the prompt's peak.
  Allocator& al = allocator();
  al.clear_cache();
  constexpr size_t kTotal = size_t{48} << 20;
  struct Case {
    size_t size;
    bool trim;  // handed back by a cache trim rather than by release()
  };
  for (const Case c : {Case{size_t{256} << 10, false}, Case{size_t{1} << 20, false},
                       Case{(size_t{3} << 19) + 100, true}, Case{size_t{3} << 20, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.trim ? " bytes, trimmed" : " bytes, released"));
    std::vector<void*> blocks;
    for (size_t n = 0; n < kTotal / c.size; ++n) {
      blocks.push_back(al.malloc(c.size));
      ASSERT_NE(blocks.back(), nullptr);
      std::memset(blocks.back(), 0x33, c.size);
    }
    const size_t touched = base::resident_bytes();
    for (void* p : blocks) {
      if (c.trim) {
        al.free(p, c.size);
      } else {
        al.release(p, c.size);
      }
    }
    if (c.trim) al.release_free_blocks();
    const size_t after = base::resident_bytes();
    ASSERT_GT(touched, after);
    EXPECT_GE(touched - after, kTotal / 4 * 3) << "resident before " << touched << ", after " << after;
  }
}

// Blocks a cache clear empties out stay mapped: the next request of their class takes them back
// without asking the system, and their pages need no fault; they leave the resident set only
// when the free blocks are released.
TEST(Eval, ClearedBlocksStayMappedForTheNextRequest) {
  Allocator& al = allocator();
  al.release_free_blocks();
  for (const size_t size : {size_t{100} << 10, size_t{600} << 10, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    constexpr int kBlocks = 16;
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(al.malloc(size));
      std::memset(blocks.back(), 0x44, size);
    }
    for (void* p : blocks) al.free(p, size);
    const size_t resident = base::resident_bytes();
    al.clear_cache();
    EXPECT_EQ(al.cache_memory(), 0u);
    EXPECT_EQ(al.retained_memory(), kBlocks * Allocator::size_class(size));
    EXPECT_GE(base::resident_bytes() + Allocator::size_class(size), resident);
    const uint64_t sys = al.num_system_allocations();
    std::vector<void*> again;
    for (int i = 0; i < kBlocks; ++i) again.push_back(al.malloc(size));
    EXPECT_EQ(al.num_system_allocations(), sys);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), std::set<void*>(blocks.begin(), blocks.end()));
    EXPECT_EQ(al.retained_memory(), 0u);
    for (void* p : again) al.free(p, size);
    al.clear_cache();
    al.release_free_blocks();
    EXPECT_EQ(al.retained_memory(), 0u);
    EXPECT_EQ(al.cache_memory(), 0u);
  }
}

// A request of a class mapped on ordinary pages takes a retained block of another such class,
// remapped to its size with its pages (and their bytes) kept: the smallest larger one when there
// is one, else the largest smaller one. Classes outside that range are not remapped. That is
// what a request does beyond the retention headroom, which the test sets to nothing.
TEST(Eval, RetainedMappedBlocksServeOtherClasses) {
  Allocator& al = allocator();
  al.release_free_blocks();
  al.set_retention_headroom_for_testing(0);
  const size_t kib = 1024;
  struct Case {
    std::vector<size_t> retained;  // classes freed and retained, in this order
    size_t request;
    size_t want_from;  // the class remapped; 0: none
  };
  for (const Case& c : std::vector<Case>{
           {{512 * kib}, 1024 * kib, 512 * kib},                        // grown
           {{1536 * kib}, 640 * kib, 1536 * kib},                       // shrunk
           {{320 * kib, 1536 * kib, 768 * kib}, 640 * kib, 768 * kib},  // the smallest larger one
           {{320 * kib, 384 * kib}, 1024 * kib, 384 * kib},             // else the largest smaller
           {{128 * kib}, 512 * kib, 0},                                 // from malloc's heap: not remapped
           {{512 * kib}, 4096 * kib, 0},                                // huge-page blocks are not
       }) {
    al.release_free_blocks();
    std::vector<void*> blocks;
    for (size_t cls : c.retained) {
      auto* p = static_cast<unsigned char*>(al.malloc(cls));
      std::memset(p, static_cast<int>(cls / kib % 251), cls);
      blocks.push_back(p);
    }
    for (size_t i = 0; i < blocks.size(); ++i) al.free(blocks[i], c.retained[i]);
    al.clear_cache();
    const uint64_t resized = al.num_resized_blocks(), system = al.num_system_allocations();
    auto* p = static_cast<unsigned char*>(al.malloc(c.request));
    if (c.want_from == 0) {
      EXPECT_EQ(al.num_resized_blocks(), resized) << c.request;
    } else {
      EXPECT_EQ(al.num_resized_blocks(), resized + 1) << c.request;
      EXPECT_EQ(al.num_system_allocations(), system) << c.request;
      // The kept pages still hold what was written into them.
      const size_t kept = std::min(c.want_from, c.request);
      const auto want = static_cast<unsigned char>(c.want_from / kib % 251);
      EXPECT_EQ(p[0], want) << c.request;
      EXPECT_EQ(p[kept - 1], want) << c.request;
    }
    std::memset(p, 1, c.request);  // every byte of the class is writable
    al.free(p, c.request);
  }
  al.set_retention_headroom_for_testing(std::nullopt);
  al.release_free_blocks();
}

// Retention grows the process by at most a sixteenth of its highest demand since the free blocks
// last went back: a request that needs new memory keeps the retained blocks while the process
// stays within that (the sets of requests of two shapes taking turns stay mapped), and beyond it
// (for a class no retained block can be remapped to) hands back retained blocks of other classes,
// oldest first, as far as it goes over; the cache
// limit bounds the cache and the retained blocks together.
TEST(Eval, RetainedBlocksMakeRoomForNewMemory) {
  Allocator& al = allocator();
  al.release_free_blocks();
  const size_t base = al.active_memory();
  const size_t small = Allocator::size_class(size_t{1} << 20);
  constexpr size_t kBlocks = 16;
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) blocks.push_back(al.malloc(small));
  for (void* p : blocks) al.free(p, small);
  al.clear_cache();
  ASSERT_EQ(al.retained_memory(), kBlocks * small);
  const size_t bound = base + kBlocks * small + Allocator::retention_headroom(base + kBlocks * small);
  ASSERT_GE(bound - base - kBlocks * small, small);  // the headroom holds at least one of the blocks
  // Within the headroom (768 KB, another class): nothing goes back. Beyond it (5 MB): as many
  // whole 1 MB blocks as the process would hold over the bound.
  const size_t mid = Allocator::size_class(size_t{768} << 10), large = Allocator::size_class(size_t{5} << 20);
  void* a = al.malloc(mid);
  EXPECT_EQ(al.retained_memory(), kBlocks * small);
  void* b = al.malloc(large);
  const size_t over = base + mid + kBlocks * small + large - bound;
  EXPECT_EQ(al.retained_memory(), kBlocks * small - (over + small - 1) / small * small);
  EXPECT_LE(al.active_memory() + al.retained_memory(), bound);
  al.free(a, mid);
  al.free(b, large);
  const size_t prev = al.set_cache_limit(al.cache_memory() + small);
  EXPECT_LE(al.cache_memory() + al.retained_memory(), al.cache_limit());
  al.set_cache_limit(prev);
  al.release_free_blocks();
}

TEST(Eval, CacheLimitAndWorkingSetAreSharesOfTheHost) {
  struct Case {
    size_t host;
    size_t working_set;
    size_t cache_bound;
  };
  for (const Case c : {Case{size_t{24} << 30, size_t{18} << 30, size_t{6} << 30},
                       Case{size_t{1} << 30, size_t{768} << 20, size_t{256} << 20}, Case{0, 0, 0}}) {
    EXPECT_EQ(recommended_working_set_for(c.host), c.working_set) << c.host;
    EXPECT_EQ(Allocator::host_cache_bound(c.host), c.cache_bound) << c.host;
    EXPECT_LE(c.working_set, c.host);
  }
  // The host is short of memory below a tenth of it free.
  struct Short {
    size_t available, total;
    bool is_short;
  };
  for (const Short c :
       {Short{99, 1000, true}, Short{100, 1000, false}, Short{0, 1000, true}, Short{1000, 1000, false}}) {
    EXPECT_EQ(Allocator::host_short_of_memory(c.available, c.total), c.is_short) << c.available << "/" << c.total;
  }
  // A limit above the host's bound (the library's 1.5x the working set) is applied as the bound.
  Allocator& al = allocator();
  al.set_host_memory_for_testing(size_t{1} << 30);
  const size_t prev = al.set_cache_limit(size_t{3} << 30);
  EXPECT_EQ(al.cache_limit(), size_t{256} << 20);
  al.set_cache_limit(size_t{100} << 20);
  EXPECT_EQ(al.cache_limit(), size_t{100} << 20);
  al.set_host_memory_for_testing(host_memory_bytes());
  al.set_cache_limit(prev);
  // The device reports the working set of its host's memory, never more than the host has.
  const auto info = device_info(Device{});
  EXPECT_EQ(std::get<size_t>(info.at("max_recommended_working_set_size")),
            recommended_working_set_for(std::get<size_t>(info.at("memory_size"))));
}

// Once the runtime has gone without an allocation for the idle period, its free blocks (cached
// and retained) go back to the system on their own.
TEST(Eval, IdleRuntimeHandsItsFreeBlocksBack) {
  Allocator& al = allocator();
  const double prev = al.set_idle_release_seconds(0.3);
  const uint64_t releases = al.free_block_releases();
  void* a = al.malloc(size_t{3} << 20);
  void* b = al.malloc(size_t{700} << 10);
  al.free(a, size_t{3} << 20);
  al.clear_cache();
  al.free(b, size_t{700} << 10);
  EXPECT_GT(al.retained_memory(), 0u);
  EXPECT_GT(al.cache_memory(), 0u);
  bool released = false;
  for (int i = 0; i < 200 && !released; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = al.retained_memory() == 0 && al.cache_memory() == 0;
  }
  EXPECT_TRUE(released);
  EXPECT_GT(al.free_block_releases(), releases);
  al.set_idle_release_seconds(prev);
}

TEST(Eval, ResultsIndependentOfThreadCount) {
  std::mt19937 rng(9);
  Array x = testing::random_array({257, 1031}, Dtype::Bfloat16, rng);
  Array y = testing::random_array({1031}, Dtype::Float32, rng);
  auto graph = [&] {
    Array z = multiply(add(x, y), sigmoid(x));
    return std::vector<Array>{sum(z, 1), softmax(z, -1, true), cumsum(z, 0), mean(z, 0), argmax(z, 1), transpose(z)};
  };
  int prev = set_num_threads(1);
  auto one = graph();
  std::vector<std::vector<uint8_t>> b1;
  for (auto& a : one) b1.push_back(testing::bytes(a));
  set_num_threads(available_cpus());
  auto all = graph();
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(testing::bytes(all[i]), b1[i]) << i;
  set_num_threads(prev);
}

}  // namespace
}  // namespace zo::array
