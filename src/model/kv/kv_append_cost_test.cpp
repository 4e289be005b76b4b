// Appends write the cache in place, measured with the array runtime's allocator counters: each
// decode step allocates only token-sized temporaries, whatever the capacity; and a chunked
// prefill grows each layer step by step.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "array/allocator.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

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

struct PrefillRun {
  uint64_t growths = 0;
  uint64_t first_chunk_capacity = 0;  // layer 1's capacity once the first chunk is in
  uint64_t capacity = 0;
  kv_test::Tokens k, v;                    // layer 1's logical contents afterwards
  kv_test::Tokens appended_k, appended_v;  // the tokens appended to layer 1, in order
};

// Prefills `cached` tokens first (a restored prefix), then `tokens` more in chunks of `chunk`
// into a two-layer cache, as the chunked prefill does: every chunk appends to each layer, is
// evaluated with the cache and committed.
PrefillRun run_chunked_prefill(uint64_t cached, uint64_t tokens, uint64_t chunk) {
  std::mt19937 rng(11);
  kv_test::Tokens scratch_k, scratch_v;
  MlxKVCache cache(2);
  PrefillRun run;
  auto append_chunk = [&](uint64_t n) {
    for (size_t layer = 0; layer < 2; ++layer) {
      cache.append_with_retained_window(layer, kv_test::random_tokens(kAppendHeads, kAppendDim, n, rng, &scratch_k),
                                        kv_test::random_tokens(kAppendHeads, kAppendDim, n, rng, &scratch_v), false, 0);
      if (layer == 1) {
        run.appended_k.insert(run.appended_k.end(), scratch_k.begin(), scratch_k.end());
        run.appended_v.insert(run.appended_v.end(), scratch_v.begin(), scratch_v.end());
      }
    }
    mlx_sys::eval(cache.collect_eval_refs());
    cache.advance(n);
  };
  if (cached != 0) append_chunk(cached);
  const uint64_t growths_before = cache.growth_count();
  for (uint64_t done = 0; done < tokens; done += chunk) {
    append_chunk(std::min(chunk, tokens - done));
    if (done == 0) run.first_chunk_capacity = cache.contiguous_layer(1)->capacity;
  }
  run.growths = cache.growth_count() - growths_before;
  run.capacity = cache.contiguous_layer(1)->capacity;
  std::optional<KvPair> logical = cache.logical_layer_kv(1);
  run.k = kv_test::host_tokens(logical->k);
  run.v = kv_test::host_tokens(logical->v);
  return run;
}

// A chunked prefill grows each layer as its chunks arrive: the first chunk of an empty cache
// is stored as it is, and every chunk that ends beyond the capacity reallocates the layer to
// the next 256-token step (one growth per layer each time). The layer holds every appended
// token in order.
TEST(KvAppendCostTest, ChunkedPrefillGrowsEachLayerStepByStep) {
  const struct Case {
    const char* name;
    uint64_t cached, tokens, chunk;
    uint64_t first_chunk_capacity, capacity, growths;  // growths of both layers during the prefill
  } cases[] = {
      {"four whole chunks", 0, 2048, 512, 512, 2048, 8},
      {"ragged last chunk", 0, 1500, 512, 512, 1536, 6},
      {"after a restored prefix", 300, 1000, 256, 768, 1536, 8},
      {"a single chunk stays exact", 0, 700, 1024, 700, 700, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrefillRun run = run_chunked_prefill(c.cached, c.tokens, c.chunk);
    EXPECT_EQ(run.first_chunk_capacity, c.first_chunk_capacity);
    EXPECT_EQ(run.capacity, c.capacity);
    EXPECT_EQ(run.growths, c.growths);
    EXPECT_EQ(run.k, run.appended_k);
    EXPECT_EQ(run.v, run.appended_v);
  }
}

}  // namespace
}  // namespace zo::model
