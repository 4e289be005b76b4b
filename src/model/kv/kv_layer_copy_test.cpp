// Copying one cache's attention layer storages into another of the same structure: which pairs
// of caches are alike, what the copy holds, that it is a copy (later writes to either cache do
// not show in the other), and what appends over the copied rows past the length leave.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

using kv_test::host_tokens;
using kv_test::random_tokens;
using kv_test::Tokens;

constexpr int32_t kHeads = 2;
constexpr int32_t kDim = 64;  // a multiple of the quantisation group
constexpr uint64_t kCommitted = 5;
constexpr uint64_t kVerified = 3;  // rows a verify writes past the committed ones

// How a cache of the table is laid out.
struct Layout {
  size_t layers = 2;
  int32_t dim = kDim;
  MlxDtype dtype = MlxDtype::Float32;
  bool quantized = false;
  std::optional<uint64_t> ring_window;  // a rotating sliding-window ring of this window
  std::optional<SharedFaBlockPool> pool;
};

// Appends `n` random rows to every layer at the cache's length, keeping their host values.
void append_rows(MlxKVCache& cache, const Layout& l, uint64_t n, std::mt19937& rng, std::vector<Tokens>* k_rows) {
  for (size_t layer = 0; layer < l.layers; ++layer) {
    Tokens kt, vt;
    MlxArray k = mlx_sys::ops::astype(random_tokens(kHeads, l.dim, n, rng, &kt), l.dtype);
    MlxArray v = mlx_sys::ops::astype(random_tokens(kHeads, l.dim, n, rng, &vt), l.dtype);
    (void)cache.append_with_retained_window(layer, k, v, l.ring_window.has_value(), l.ring_window.value_or(0));
    if (k_rows != nullptr) (*k_rows)[layer].insert((*k_rows)[layer].end(), kt.begin(), kt.end());
  }
}

// A cache of the layout holding kCommitted committed rows.
MlxKVCache committed_cache(const Layout& l, std::mt19937& rng, std::vector<Tokens>* k_rows) {
  MlxKVCache cache = MlxKVCache::new_with_fa_pool(l.layers, l.pool);
  if (l.ring_window) cache.set_rotating(true, 8);
  if (l.quantized) cache.set_kv_quant_table(std::vector<std::optional<KvQuantSpec>>(l.layers, KvQuantSpec{8, 64}));
  append_rows(cache, l, kCommitted, rng, k_rows);
  cache.advance(kCommitted);
  return cache;
}

SharedFaBlockPool block_pool() { return SharedFaBlockPool::new_without_slab_storage({4, 64, true}).value(); }

// The keys of rows [0, n) of every layer.
std::vector<Tokens> keys_of(const MlxKVCache& cache, uint64_t n) {
  std::vector<Tokens> out;
  for (size_t layer = 0; layer < cache.layer_count(); ++layer)
    out.push_back(host_tokens(cache.layer_tokens(layer, n)->k));
  return out;
}

// Which pairs of caches count as alike, and which of those can take a copy. The source is the
// "verify" side: for alike pairs a clone of the target that holds kVerified more rows.
TEST(KvLayerCopyTest, StructureDecidesTheCopy) {
  const SharedFaBlockPool pool = block_pool();
  const SharedFaBlockPool other_pool = block_pool();
  struct Case {
    std::string name;
    Layout target;
    std::optional<Layout> source;  // none: a clone of the target
    bool shorter = false;          // the source holds a committed row less
    bool alike;
    bool copies;
  };
  const Layout paged{.pool = pool};
  const std::vector<Case> cases = {
      {"dense clone", {}, std::nullopt, false, true, true},
      {"quantised clone", {.quantized = true}, std::nullopt, false, true, true},
      {"paged clone", paged, std::nullopt, false, true, true},
      {"ring clone", {.ring_window = 4}, std::nullopt, false, true, false},
      {"shorter clone", {}, std::nullopt, true, true, false},
      {"more layers", {}, Layout{.layers = 3}, false, false, false},
      {"other head size", {}, Layout{.dim = 32}, false, false, false},
      {"other element type", {}, Layout{.dtype = MlxDtype::Bfloat16}, false, false, false},
      {"quantised against dense", {}, Layout{.quantized = true}, false, false, false},
      {"paged against dense", paged, Layout{}, false, false, false},
      {"dense against paged", {}, paged, false, false, false},
      {"another pool", paged, Layout{.pool = other_pool}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(3);
    std::vector<Tokens> target_keys(c.target.layers);
    MlxKVCache target = committed_cache(c.target, rng, &target_keys);
    const std::vector<Tokens> before = keys_of(target, kCommitted);
    std::vector<Tokens> source_keys = c.source ? std::vector<Tokens>(c.source->layers) : target_keys;
    MlxKVCache source = c.source ? committed_cache(*c.source, rng, &source_keys) : target.clone();
    if (c.shorter) ASSERT_TRUE(source.trim_to(kCommitted - 1));
    append_rows(source, c.source.value_or(c.target), kVerified, rng, &source_keys);
    EXPECT_EQ(target.has_same_layer_structure(source), c.alike);
    EXPECT_EQ(source.has_same_layer_structure(target), c.alike);
    ASSERT_EQ(target.copy_attention_layers_from(source), c.copies);
    EXPECT_EQ(target.seq_len(), kCommitted);
    if (!c.copies) {
      EXPECT_EQ(keys_of(target, kCommitted), before) << "a refused copy changes nothing";
      continue;
    }
    if (c.target.quantized) continue;  // rows read back dequantised: the copy's equality is enough below
    // The target now holds the source's verified rows too.
    for (size_t layer = 0; layer < c.target.layers; ++layer) {
      EXPECT_EQ(host_tokens(target.layer_tokens(layer, kCommitted + kVerified)->k), source_keys[layer]) << layer;
    }
  }
}

// The copy is a copy: rows the source writes afterwards do not show in the target, and rows the
// target writes over its copied rows past its length do not show in the source. The target's
// views and logical rows are its own committed rows, whatever it holds past them.
TEST(KvLayerCopyTest, CopiesAreIndependentAndAppendsOverwriteThePastRows) {
  for (const bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "dense");
    std::optional<SharedFaBlockPool> pool;
    if (paged) pool = block_pool();
    const Layout l{.pool = pool};
    {
      std::mt19937 rng(9);
      std::vector<Tokens> keys(l.layers);
      MlxKVCache target = committed_cache(l, rng, &keys);
      MlxKVCache source = target.clone();
      std::vector<Tokens> source_keys = keys;
      append_rows(source, l, kVerified, rng, &source_keys);
      ASSERT_TRUE(target.copy_attention_layers_from(source));
      mlx_sys::eval(source.collect_eval_refs());
      const std::vector<Tokens> copied = keys_of(target, kCommitted + kVerified);
      EXPECT_EQ(copied, source_keys);
      for (size_t layer = 0; layer < l.layers; ++layer) {
        EXPECT_EQ(host_tokens(target.peek_layer_kv(layer)->k), keys[layer]) << "no view of the source's rows";
        EXPECT_EQ(host_tokens(target.logical_layer_kv(layer)->k), keys[layer]);
      }

      // The source writes again at the verified positions, then past them.
      std::vector<Tokens> rewritten = keys;
      append_rows(source, l, kVerified + 2, rng, &rewritten);
      mlx_sys::eval(source.collect_eval_refs());
      EXPECT_EQ(keys_of(target, kCommitted + kVerified), copied);

      // The target writes one committed row over the first copied one and commits it.
      std::vector<Tokens> own = keys;
      append_rows(target, l, 1, rng, &own);
      target.advance(1);
      target.drop_rows_past_length();
      EXPECT_EQ(keys_of(target, kCommitted + 1), own);
      for (size_t layer = 0; layer < l.layers; ++layer) {
        EXPECT_EQ(host_tokens(target.logical_layer_kv(layer)->k), own[layer]);
        EXPECT_EQ(host_tokens(source.layer_tokens(layer, kCommitted + kVerified + 2)->k), rewritten[layer]);
      }
      if (paged) {
        // Blocks of 4 rows: the target keeps the two its 6 rows need, the source the three of
        // its 10 rows.
        for (size_t layer = 0; layer < l.layers; ++layer) {
          EXPECT_EQ(target.paged_layer(layer)->block_table.size(), 2u);
          EXPECT_EQ(source.paged_layer(layer)->block_table.size(), 3u);
        }
      }
    }
    if (paged) {
      const FaBlockPoolSnapshot s = pool->snapshot();
      EXPECT_EQ(s.blocks_used, 0u) << "every block went back once both caches were gone";
      EXPECT_EQ(s.free_blocks, s.config.max_blocks);
    }
  }
}

// A verify on a clone writes into the buffers the clone shares with the cache it was taken
// from. Once that cache holds copies of the clone's layers instead, nothing else holds those
// buffers, and the writes are made in place when evaluated; without the copy they are not.
TEST(KvLayerCopyTest, VerifyWritesInPlaceOnceTheLiveCacheHoldsTheCopy) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied" : "kept");
    std::mt19937 rng(5);
    const Layout l;
    MlxKVCache live = committed_cache(l, rng, nullptr);
    append_rows(live, l, 1, rng, nullptr);  // the first append stored exactly its rows: grow
    live.advance(1);
    mlx_sys::eval(live.collect_eval_refs());
    const float* before = live.contiguous_layer(0)->k.data_f32().data();
    MlxKVCache verify = live.clone();
    append_rows(verify, l, kVerified, rng, nullptr);
    if (copied) ASSERT_TRUE(live.copy_attention_layers_from(verify));
    mlx_sys::eval(verify.collect_eval_refs());
    EXPECT_EQ(verify.contiguous_layer(0)->k.data_f32().data() == before, copied);
  }
}

}  // namespace
}  // namespace zo::model
