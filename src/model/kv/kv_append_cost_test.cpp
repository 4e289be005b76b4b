// Appends write the cache in place, measured with the array runtime's allocator counters: each
// decode step allocates only token-sized temporaries, whatever the capacity, and a prefill
// reserved for its length allocates each layer once instead of growing it chunk by chunk.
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
  size_t peak_above_start = 0;      // highest active bytes during the prefill, above those before it
  uint64_t system_allocations = 0;  // blocks the prefill took from the system, not from freed ones
  kv_test::Tokens k, v;             // layer 1's logical contents afterwards
};

// Prefills `cached` tokens first (a restored prefix), then `tokens` more in chunks of `chunk`
// into a two-layer cache, as the chunked prefill does: every chunk appends to each layer, is
// evaluated with the cache and committed. `reserve` announces the prefill's end beforehand.
PrefillRun run_chunked_prefill(uint64_t cached, uint64_t tokens, uint64_t chunk, bool reserve) {
  std::mt19937 rng(11);
  kv_test::Tokens scratch;
  array::Allocator& alloc = array::allocator();
  MlxKVCache cache(2);
  auto append_chunk = [&](uint64_t n) {
    for (size_t layer = 0; layer < 2; ++layer) {
      cache.append_with_retained_window(layer, kv_test::random_tokens(kAppendHeads, kAppendDim, n, rng, &scratch),
                                        kv_test::random_tokens(kAppendHeads, kAppendDim, n, rng, &scratch), false, 0);
    }
    mlx_sys::eval(cache.collect_eval_refs());
    cache.advance(n);
  };
  if (cached != 0) append_chunk(cached);
  PrefillRun run;
  const uint64_t growths_before = cache.growth_count();
  // Whatever an earlier run freed is kept mapped for this one (as between two requests).
  mlx_sys::transforms::clear_cache();
  const size_t active_before = alloc.active_memory();
  const uint64_t system_before = alloc.num_system_allocations();
  alloc.reset_peak_memory();
  {
    std::optional<ScopedDenseKvReservation> reservation;
    if (reserve) reservation.emplace(cache, cache.seq_len() + tokens);
    for (uint64_t done = 0; done < tokens; done += chunk) {
      append_chunk(std::min(chunk, tokens - done));
      if (done == 0) run.first_chunk_capacity = cache.contiguous_layer(1)->capacity;
    }
  }
  EXPECT_EQ(cache.reserved_dense_tokens(), 0u) << "the reservation ends with its scope";
  run.peak_above_start = alloc.peak_memory() - active_before;
  run.system_allocations = alloc.num_system_allocations() - system_before;
  run.growths = cache.growth_count() - growths_before;
  run.capacity = cache.contiguous_layer(1)->capacity;
  std::optional<KvPair> logical = cache.logical_layer_kv(1);
  run.k = kv_test::host_tokens(logical->k);
  run.v = kv_test::host_tokens(logical->v);
  return run;
}

// A prefill reserved for its length allocates each layer once, at its final capacity: no chunk
// copies the layer into a larger buffer, so the old and new buffers are never alive together,
// and a second prefill of the same length finds every buffer it needs among those the first one
// left (no new memory from the system, none to fault in). The contents, the final capacity and
// the growth counter are those of the growing prefill.
TEST(KvAppendCostTest, ReservedPrefillAllocatesEachLayerOnce) {
  const struct Case {
    const char* name;
    uint64_t cached, tokens, chunk;
    uint64_t capacity;
  } cases[] = {
      {"four whole chunks", 0, 2048, 512, 2048},
      {"ragged last chunk", 0, 1500, 512, 1536},
      {"after a restored prefix", 300, 1000, 256, 1536},
      {"a single chunk stays exact", 0, 700, 1024, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrefillRun growing = run_chunked_prefill(c.cached, c.tokens, c.chunk, false);
    (void)run_chunked_prefill(c.cached, c.tokens, c.chunk, true);
    const PrefillRun reserved = run_chunked_prefill(c.cached, c.tokens, c.chunk, true);
    EXPECT_EQ(reserved.first_chunk_capacity, c.capacity);
    EXPECT_EQ(reserved.capacity, c.capacity);
    EXPECT_EQ(growing.capacity, c.capacity) << "the reservation changes no final capacity";
    EXPECT_EQ(reserved.growths, growing.growths);
    EXPECT_EQ(reserved.k, growing.k);
    EXPECT_EQ(reserved.v, growing.v);
    const uint64_t layer_bytes = 2 * c.capacity * kAppendHeads * kAppendDim * sizeof(float);  // K and V
    const uint64_t chunk_bytes = 2 * c.chunk * kAppendHeads * kAppendDim * sizeof(float);
    // The two layers and one chunk's inputs in flight: nothing beside them.
    EXPECT_LE(reserved.peak_above_start, 2 * layer_bytes + 2 * chunk_bytes);
    if (c.tokens > c.chunk) EXPECT_LT(growing.first_chunk_capacity, c.capacity);
    // Same-size buffers, freed and kept mapped by the previous run, serve the whole prefill.
    EXPECT_EQ(reserved.system_allocations, 0u);
  }
}

}  // namespace
}  // namespace zo::model
