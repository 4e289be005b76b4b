// Single-token appends write the cache in place: measured with the array runtime's allocator
// counters, each decode step allocates only token-sized temporaries, whatever the capacity.
#include <gtest/gtest.h>

#include <functional>

#include "array/allocator.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/kv/kv_cache.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;

constexpr int32_t kAppendHeads = 8;
constexpr int32_t kAppendDim = 128;
constexpr uint64_t kSlots = 2048;

MlxArray zero_tokens(uint64_t n) {
  return ops::zeros({1, kAppendHeads, static_cast<int32_t>(n), kAppendDim}, MlxDtype::Float32);
}

struct Kind {
  const char* name;
  std::function<void(MlxKVCache&)> prepare;  // leaves layer 0 with kSlots slots
  std::function<void(MlxKVCache&)> append;   // one decode token
};

void append_plain(MlxKVCache& c) { c.append_with_retained_window(0, zero_tokens(1), zero_tokens(1), false, 0); }

TEST(KvAppendCostTest, DecodeTokensCostConstantMemoryPerToken) {
  const Kind kinds[] = {
      {"dense",
       [](MlxKVCache& c) {
         c.set_append_switches({.exact_size_first = false});
         append_plain(c);
         c.advance(1);
         ASSERT_TRUE(c.prepare_whole_verify_layer_kv(0, kSlots).has_value());
       },
       append_plain},
      {"rotating ring",
       [](MlxKVCache& c) {
         c.set_rotating(true, kSlots - 64);
         c.append_with_retained_window(0, zero_tokens(100), zero_tokens(100), true, 64);
         c.advance(100);
         c.append_with_retained_window(0, zero_tokens(1), zero_tokens(1), true, 64);
         c.advance(1);
       },
       [](MlxKVCache& c) { c.append_with_retained_window(0, zero_tokens(1), zero_tokens(1), true, 64); }},
      {"protected prefix",
       [](MlxKVCache& c) {
         c.append_with_retained_window(0, zero_tokens(1024), zero_tokens(1024), false, 0);
         c.advance(1024);
         c.append_with_protected_prefix_window_for_attention(0, zero_tokens(1), zero_tokens(1), 1024);
         c.advance(1);
       },
       [](MlxKVCache& c) {
         c.append_with_protected_prefix_window_for_attention(0, zero_tokens(1), zero_tokens(1), 1024);
       }},
      {"quantised",
       [](MlxKVCache& c) {
         c.set_kv_quant_table({KvQuantSpec{8, 32}});
         c.append_with_retained_window(0, zero_tokens(kSlots - 48), zero_tokens(kSlots - 48), false, 0);
         c.advance(kSlots - 48);
         append_plain(c);
         c.advance(1);
       },
       append_plain},
  };
  array::Allocator& alloc = array::allocator();
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    MlxKVCache cache(1);
    kind.prepare(cache);
    mlx_sys::eval(cache.collect_eval_refs());
    ASSERT_EQ(cache.layer(0).has_value(), true);
    const uint64_t capacity =
        cache.contiguous_layer(0) ? cache.contiguous_layer(0)->capacity : cache.quantized_layer(0)->kv.capacity;
    ASSERT_EQ(capacity, kSlots);
    // A copy of either buffer would allocate at least this much.
    const uint64_t buffer_bytes = cache.kv_bytes() / 2;
    const uint64_t growths = cache.growth_count();
    const size_t active_start = alloc.active_memory();
    for (int i = 0; i < 32; ++i) {
      const size_t active_before = alloc.active_memory();
      alloc.reset_peak_memory();
      kind.append(cache);
      cache.advance(1);
      mlx_sys::eval(cache.collect_eval_refs());
      const size_t step_peak = alloc.peak_memory() - active_before;
      ASSERT_LT(step_peak, buffer_bytes / 8) << "token " << i << " allocated " << step_peak << " bytes";
    }
    EXPECT_EQ(cache.growth_count(), growths);
    EXPECT_LT(alloc.active_memory(), active_start + buffer_bytes / 8);
  }
}

}  // namespace
}  // namespace zo::model
