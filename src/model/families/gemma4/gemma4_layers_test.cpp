// Gemma 4 packs built like the small checkpoints (per-layer input embeddings, trailing
// query-only layers that reuse an earlier layer's keys and values, full-attention heads wider
// than the sliding ones) through the chunk forward and the verify-window forward, checked
// against the double-precision reference forward of tools/test_pack and against decoding token
// by token.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/verify_window.h"
#include "model/layers/embedding.h"

namespace zo::model::forward {
namespace {

using mlx_sys::MlxArray;
using testing::LoadedPack;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// bf16 activations through six layers (see chunk_forward_test.cpp for two).
constexpr double kGemmaLayersTolerance = 0.04;
// A greedy token may differ from the reference's arg-max only when the two are this close,
// relative to the spread of the reference logits.
constexpr double kGemmaNearTie = 1e-2;
// Chunked prefill against one-token decode: the same products on other row counts.
constexpr double kChunkTolerance = 0.02;

struct GemmaLayersVariant {
  const char* name;
  tools::TestPackOptions options;
};

// Six layers, sliding and full alternating: 0-3 keep their keys and values, 4 (sliding) reads
// those of 2 and 5 (full) those of 3, with feed-forwards twice as wide; full-attention heads of
// 32 beside sliding heads of 16.
std::vector<GemmaLayersVariant> gemma_layers_variants() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Gemma4;
  o.layers = 6;
  o.per_layer_input = 64;
  o.kv_shared_layers = 2;
  o.global_head_dim = 32;
  o.double_wide_mlp = true;
  std::vector<GemmaLayersVariant> out;
  out.push_back({"gemma4 q4 per-layer inputs, shared KV, wide full heads", o});
  o.bits = 16;
  o.per_layer_input = 16;
  out.push_back({"gemma4 bf16 per-layer inputs, shared KV, wide full heads", o});
  // Each feature alone, so that a failure names the one that broke.
  tools::TestPackOptions one;
  one.family = tools::TestPackFamily::Gemma4;
  one.layers = 4;
  one.per_layer_input = 64;
  out.push_back({"gemma4 q4 per-layer inputs only", one});
  one.per_layer_input = 0;
  one.kv_shared_layers = 2;
  out.push_back({"gemma4 q4 shared KV only", one});
  one.kv_shared_layers = 0;
  one.global_head_dim = 32;
  out.push_back({"gemma4 q4 wide full heads only", one});
  return out;
}

class GemmaLayersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const GemmaLayersVariant& v : gemma_layers_variants()) packs_.push_back(testing::load_pack(v.name, v.options));
  }
  static void TearDownTestSuite() { packs_.clear(); }
  static std::vector<std::unique_ptr<LoadedPack>> packs_;
};
std::vector<std::unique_ptr<LoadedPack>> GemmaLayersTest::packs_;

std::size_t gemma_argmax(const std::vector<double>& v) {
  return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The packs load with what the features need: the model-level per-layer tables, the per-layer
// gates, query-only shared layers and the full layers' wider projections.
TEST_F(GemmaLayersTest, WeightsAndConfigurationCarryTheFeatures) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    SCOPED_TRACE(p->name);
    const tools::TestPackOptions& o = p->options;
    const ModelWeights& w = *p->weights;
    EXPECT_EQ(p->config.hidden_size_per_layer_input, o.per_layer_input);
    EXPECT_EQ(w.per_layer_embed.has_value(), o.per_layer_input != 0);
    EXPECT_EQ(w.per_layer_model_proj.has_value(), o.per_layer_input != 0);
    ASSERT_EQ(p->config.layers.size(), o.layers);
    for (std::uint32_t l = 0; l < o.layers; ++l) {
      const LayerConfig& row = p->config.layers[l];
      const LayerWeights& lw = w.layers[l];
      const bool full = l % 2 == 1;
      const bool shared = o.kv_shared_layers != 0 && l >= o.layers - o.kv_shared_layers;
      EXPECT_EQ(row.head_dim, full && o.global_head_dim != 0 ? o.global_head_dim : o.head_dim) << "layer " << l;
      EXPECT_EQ(row.kv_shared_source.has_value(), shared) << "layer " << l;
      if (shared) {
        EXPECT_EQ(*row.kv_shared_source, o.layers - o.kv_shared_layers - 2 + (full ? 1 : 0));
      }
      EXPECT_EQ(lw.k_proj.has_value(), !shared) << "layer " << l;
      EXPECT_EQ(lw.per_layer_gate.has_value(), o.per_layer_input != 0) << "layer " << l;
    }
  }
}

// Prefill of a fixed prompt, then 48 greedy decode steps: the first step's logits agree with the
// reference's and every engine token is the reference's arg-max over the same history (or a
// near-tie of it). The prompt and the steps run well past the sliding window of 8.
TEST_F(GemmaLayersTest, GreedyDecodeFollowsTheReference) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    SCOPED_TRACE(p->name);
    const std::vector<uint32_t> prompt = prompt_ids(19, 11);
    tools::ReferenceCache ref_cache(p->reference);
    std::vector<double> ref = tools::reference_forward(p->reference, ref_cache, prompt).back();
    MlxKVCache cache(p->weights->layers.size());
    std::vector<double> got =
        to_doubles(forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, kLogitsModeSampling));
    cache.advance(prompt.size());
    EXPECT_LT(relative_error(got, ref), kGemmaLayersTolerance) << "first step";
    int exact = 0;
    double worst = 0;
    for (int step = 0; step < 48; ++step) {
      const auto tok = static_cast<uint32_t>(gemma_argmax(got));
      const std::size_t best = gemma_argmax(ref);
      if (tok == best) {
        ++exact;
      } else {
        const auto [lo, hi] = std::minmax_element(ref.begin(), ref.end());
        EXPECT_LT(ref[best] - ref[tok], kGemmaNearTie * (*hi - *lo))
            << "step " << step << ": token " << tok << " is not a near-tie of " << best;
      }
      ref = tools::reference_forward(p->reference, ref_cache, std::span<const uint32_t>(&tok, 1)).back();
      got = to_doubles(forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&tok, 1), cache,
                                               cache.seq_len(), kLogitsModeSampling));
      cache.advance(1);
      worst = std::max(worst, relative_error(got, ref));
      ASSERT_LT(worst, 2 * kGemmaLayersTolerance) << "step " << step;
    }
    // The soft cap at 30 leaves near-ties among the top logits of these random packs; 42 to 47
    // of 48 measured, the others near-ties within 0.055 worst relative error.
    EXPECT_GE(exact, 40);
    EXPECT_LT(worst, 2 * kGemmaLayersTolerance);
  }
}

// A prompt prefilled in chunks (cache-only but the last, as the runner does; chunks shorter and
// longer than the window) gives the last logits of decoding it one token at a time, and the
// caches then decode alike; so too with the sliding layers in ring layout.
TEST_F(GemmaLayersTest, ChunkedPrefillEqualsTokenByTokenDecode) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    for (std::optional<uint64_t> ring_slack : {std::optional<uint64_t>(), std::optional<uint64_t>(16)}) {
      SCOPED_TRACE(p->name + (ring_slack ? ", ring layout" : ""));
      auto fresh = [&] {
        MlxKVCache c(p->weights->layers.size());
        if (ring_slack) c.set_rotating(true, *ring_slack);
        return c;
      };
      const std::vector<uint32_t> prompt = prompt_ids(23, 3);
      MlxKVCache one = fresh();
      const std::vector<double> want = testing::prefill_in_chunks(p->config, *p->weights, one, prompt, 1);
      const auto next = static_cast<uint32_t>(gemma_argmax(want));
      const std::vector<double> want_next = to_doubles(forward_and_logits_mode(
          p->config, *p->weights, std::span<const uint32_t>(&next, 1), one, one.seq_len(), kLogitsModeGreedy));
      for (size_t chunk : {size_t{2}, size_t{5}, size_t{12}, size_t{23}}) {
        MlxKVCache cache = fresh();
        const std::vector<double> got = testing::prefill_in_chunks(p->config, *p->weights, cache, prompt, chunk);
        EXPECT_EQ(cache.seq_len(), prompt.size());
        EXPECT_LT(relative_error(got, want), kChunkTolerance) << "chunk " << chunk;
        const std::vector<double> got_next = to_doubles(forward_and_logits_mode(
            p->config, *p->weights, std::span<const uint32_t>(&next, 1), cache, cache.seq_len(), kLogitsModeGreedy));
        EXPECT_LT(relative_error(got_next, want_next), kChunkTolerance) << "chunk " << chunk << ", next step";
      }
    }
  }
}

// A verify window's rows are the logits of decoding its tokens one by one, and every row agrees
// with the reference.
TEST_F(GemmaLayersTest, VerifyWindowRowsEqualTokenByTokenDecode) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    SCOPED_TRACE(p->name);
    const std::vector<uint32_t> prefix = prompt_ids(14, 8);
    const std::vector<uint32_t> window = prompt_ids(4, 9);
    std::vector<uint32_t> all = prefix;
    all.insert(all.end(), window.begin(), window.end());
    tools::ReferenceCache ref_cache(p->reference);
    const auto ref = tools::reference_forward(p->reference, ref_cache, all);
    MlxKVCache cache(p->weights->layers.size());
    (void)forward_and_logits_mode(p->config, *p->weights, prefix, cache, 0, kLogitsModeCacheOnly);
    cache.advance(prefix.size());
    MlxKVCache alone = cache.clone();
    const WindowForward w = forward_all_positions_with_post_norm(p->config, *p->weights, window, cache, prefix.size());
    EXPECT_EQ(cache.seq_len(), prefix.size()) << "the forward never advances the cache";
    const std::vector<double> got = to_doubles(w.logits);
    const size_t vocab = p->options.vocab;
    ASSERT_EQ(got.size(), window.size() * vocab);
    for (size_t r = 0; r < window.size(); ++r) {
      const std::vector<double> row(got.begin() + static_cast<std::ptrdiff_t>(r * vocab),
                                    got.begin() + static_cast<std::ptrdiff_t>((r + 1) * vocab));
      const std::vector<double> one =
          to_doubles(forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&window[r], 1), alone,
                                             alone.seq_len(), kLogitsModeSampling));
      alone.advance(1);
      EXPECT_LT(relative_error(row, one), kChunkTolerance) << "row " << r;
      // As a decode step after the prefix (GreedyDecodeFollowsTheReference).
      EXPECT_LT(relative_error(row, ref[prefix.size() + r]), 2 * kGemmaLayersTolerance) << "row " << r;
    }
  }
}

// A KV-shared last layer in cache-only mode computes nothing: the chunk's keys and values live
// in its source layer, and the layer itself holds none.
// A media prompt's per-layer inputs look up token 0 at every position of a media range: its
// placeholder ids there change nothing, while the same ids outside a range do.
TEST_F(GemmaLayersTest, MediaPositionsTakePerLayerInputsOfTokenZero) {
  struct Case {
    size_t length;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  const Case cases[] = {
      {9, {{2, 5}}},
      {9, {{1, 1}, {4, 6}}},
      {9, {{6, 8}}},
      {1, {{0, 0}}},  // one token: the plain masks, still a media position
  };
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    if (p->config.hidden_size_per_layer_input == 0) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(p->name + ", length " + std::to_string(c.length) + ", first range " +
                   std::to_string(c.ranges.front().first));
      std::vector<uint32_t> placeholders = prompt_ids(c.length, 7);
      std::vector<uint32_t> zeroed = placeholders;
      for (const auto& [start, end] : c.ranges) {
        for (uint64_t pos = start; pos <= end; ++pos) {
          placeholders[pos] = static_cast<uint32_t>(3 + pos);  // never token 0
          zeroed[pos] = 0;
        }
      }
      // Both prompts enter the layers with the same rows: those of the placeholder ids.
      auto embedded = [&] {
        const MlxArray ids = token_ids_array(placeholders);
        return prepare_embedded(p->config, embed_tokens_arr(ids, p->weights->embedding, p->config.hidden_size),
                                placeholders.size());
      };
      auto forward = [&](const std::vector<uint32_t>& ids, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
        MlxKVCache cache(p->weights->layers.size());
        return to_doubles(
            forward_with_initial_hidden_and_media_ranges(p->config, *p->weights, ids, embedded(), ranges, cache));
      };
      EXPECT_EQ(forward(placeholders, c.ranges), forward(zeroed, c.ranges));
      // Without the ranges the ids at those positions are text and their own per-layer inputs count.
      EXPECT_GT(relative_error(forward(placeholders, {}), forward(zeroed, {})), 1e-4);
    }
  }
}

TEST_F(GemmaLayersTest, SharedLayersHoldNoKeysOfTheirOwn) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    if (p->options.kv_shared_layers == 0) continue;
    SCOPED_TRACE(p->name);
    const std::vector<uint32_t> prompt = prompt_ids(6, 2);
    MlxKVCache cache(p->weights->layers.size());
    (void)forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, kLogitsModeCacheOnly);
    cache.advance(prompt.size());
    for (std::uint32_t l = 0; l < p->options.layers; ++l) {
      const bool shared = l >= p->options.layers - p->options.kv_shared_layers;
      EXPECT_EQ(cache.logical_layer_kv(l).has_value(), !shared) << "layer " << l;
    }
  }
}

}  // namespace
}  // namespace zo::model::forward
