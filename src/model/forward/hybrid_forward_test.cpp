// The hybrid (gated-delta + full attention) family through the chunk forward, checked against
// the double-precision reference: prefill logits, greedy decoding, chunked prefill against
// token-by-token decoding, and the KV blob round trip of the recurrent states.
#include <gtest/gtest.h>

#include <algorithm>

#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/layer_dispatch.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/layer_scopes.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// Relative logits errors against the reference. The float32 pack computes the recurrence in
// float32 throughout and lands within about 1e-5 over 70 tokens; bfloat16 activations (convolution tail, q/k/v and
// the step size rounded to bfloat16) and 4-bit products move a recurrent model's logits by a
// few percent, where a wrong gate, state or convolution tap gives O(1).
//
// The 4-bit pack decoded one token per step sits nearest its bound: 20 such steps land at 0.131
// on the eight-lane f32 kernels and at 0.153 on the bf16 dot-product kernels of AVX-512 BF16
// CPUs. Both sum exact products in f32 (within 1e-7 of the double sum, relative to the sum of
// |w x|) and give the same bits for most steps; once a last-bit difference tips a value rounded
// to bfloat16 the other way, the recurrence carries it (0.024 between the two at step 20).
// Hence 0.16; the mildest fault tried, a decay rate off by a factor of two, gives 0.29 over the
// same prompt.
struct PackTolerance {
  double reference;  // engine logits against the reference
  double route;      // two engine routes (row grouping of the products) against each other
};
PackTolerance tolerance_of(const LoadedPack& p) {
  if (p.options.bits == 16 && p.options.float_dtype == tools::TestPackFloat::F32) return {1e-4, 1e-5};
  if (p.options.bits == 16) return {0.06, 0.01};
  return {0.16, 0.03};  // 4-bit products of one row and of several round differently
}

tools::TestPackOptions hybrid_pack_options(uint32_t bits, tools::TestPackFloat dtype = tools::TestPackFloat::Bf16) {
  tools::TestPackOptions o;
  o.float_dtype = dtype;
  o.family = tools::TestPackFamily::Qwen35;
  o.layers = 4;  // three gated-delta layers, full attention at layer 3
  o.bits = bits;
  return o;
}

class HybridForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    packs_.push_back(testing::load_pack("qwen3_5 q4", hybrid_pack_options(4)));
    packs_.push_back(testing::load_pack("qwen3_5 bf16", hybrid_pack_options(16)));
    packs_.push_back(testing::load_pack("qwen3_5 f32", hybrid_pack_options(16, tools::TestPackFloat::F32)));
    // The full-attention layer rotates only the first quarter of each head, as Qwen3.5 does.
    tools::TestPackOptions partial = hybrid_pack_options(16, tools::TestPackFloat::F32);
    partial.partial_rotary_factor = 0.25f;
    packs_.push_back(testing::load_pack("qwen3_5 f32 partial rotary 0.25", partial));
    // The other hybrid families of the registry over the same layers.
    packs_.push_back(
        testing::load_pack("qwen3_next f32", hybrid_pack_options(16, tools::TestPackFloat::F32), "qwen3_next"));
    packs_.push_back(testing::load_pack("minicpmv4_6 f32 text only", hybrid_pack_options(16, tools::TestPackFloat::F32),
                                        "minicpmv4_6"));
  }
  static void TearDownTestSuite() { packs_.clear(); }
  static std::vector<std::unique_ptr<LoadedPack>> packs_;
};
std::vector<std::unique_ptr<LoadedPack>> HybridForwardTest::packs_;

uint32_t hybrid_argmax(const std::vector<double>& l) {
  return static_cast<uint32_t>(std::max_element(l.begin(), l.end()) - l.begin());
}

std::vector<double> hybrid_prefill_in_chunks(const LoadedPack& p, MlxKVCache& cache,
                                             const std::vector<uint32_t>& prompt, size_t chunk) {
  return testing::prefill_in_chunks(p.config, *p.weights, cache, prompt, chunk);
}

TEST_F(HybridForwardTest, PrefillMatchesReferenceAcrossLengthsAndChunks) {
  struct Case {
    size_t length, chunk;
  };
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    for (const Case& c : {Case{1, 1}, Case{7, 7}, Case{33, 33}, Case{33, 8}, Case{20, 1}}) {
      const std::vector<uint32_t> prompt = prompt_ids(c.length, static_cast<uint32_t>(c.length));
      tools::ReferenceCache ref_cache(p->reference);
      const auto ref = tools::reference_forward(p->reference, ref_cache, prompt);
      MlxKVCache cache(p->weights->layers.size());
      const std::vector<double> got = hybrid_prefill_in_chunks(*p, cache, prompt, c.chunk);
      EXPECT_LT(relative_error(got, ref.back()), tolerance_of(*p).reference)
          << p->name << " length " << c.length << " chunk " << c.chunk;
      EXPECT_EQ(cache.seq_len(), c.length);
      for (size_t il = 0; il < 3; ++il) {
        EXPECT_TRUE(cache.linear_state(il).conv && cache.linear_state(il).recurrent) << p->name << " layer " << il;
      }
      EXPECT_FALSE(cache.linear_state(3).conv) << "the full-attention layer keeps no recurrent state";
    }
  }
}

// Gated-delta layers 0 and 1 (each followed by another gated-delta layer) leave their dense
// feed-forward output to the next layer when the inter-layer add + norm is on, and layer 2
// (followed by full attention) adds its own; with the switch off no layer leaves anything, and
// one-row steps and the hybrid families outside the Qwen pair never do. The logits stay the
// reference's either way (the tests of this fixture run under both settings).
TEST_F(HybridForwardTest, InterlayerFeedForwardDeferral) {
  const bool on = fastpath::qwen_prefill_interlayer_add_rms_enabled();
  int deferring = 0;
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    if (!p->config.linear_attention || p->config.linear_attention->full_attention_interval != 4) continue;
    const int32_t hidden_size = static_cast<int32_t>(p->config.hidden_size);
    for (int32_t rows : {5, 1}) {
      std::vector<float> values(static_cast<size_t>(rows * hidden_size));
      for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(static_cast<int>(i * 37 % 17) - 8) / 8.0f;
      MlxArray hidden =
          mlx_sys::ops::astype(mlx_sys::ops::reshape(MlxArray::from_f32_slice(values), {1, rows, hidden_size}),
                               p->weights->layers[0].attn_norm.dtype());
      MlxKVCache cache(p->weights->layers.size());
      layers::clear_pending_prefill_ffn();
      const families::FamilyModuleTable& families = families::family_modules_of(*p->weights);
      for (size_t il = 0; il < 3; ++il) {
        hidden = layer_forward(families, p->config, p->weights->layers[il], hidden, cache, il, 0, nullptr, nullptr,
                               QmmRows::kAlone);
        const bool defers = fastpath::should_qwen_prefill_interlayer_add_rms(p->config.traits_ignoring_case(), rows);
        if (defers) ++deferring;
        EXPECT_EQ(layers::pending_prefill_ffn_held(), defers && il < 2)
            << p->name << " rows " << rows << " layer " << il;
      }
      layers::clear_pending_prefill_ffn();
    }
  }
  EXPECT_EQ(deferring > 0, on) << "the Qwen packs defer exactly when the switch is on";
}

// Chunked prefill with several chunk sizes leaves the same convolution and recurrent states
// and gives the same logits as feeding the prompt one token at a time.
TEST_F(HybridForwardTest, ChunkedPrefillEqualsTokenByTokenDecode) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    const std::vector<uint32_t> prompt = prompt_ids(24, 5);
    MlxKVCache stepwise(p->weights->layers.size());
    const std::vector<double> want = hybrid_prefill_in_chunks(*p, stepwise, prompt, 1);
    for (size_t chunk : {2, 5, 8, 24}) {
      MlxKVCache cache(p->weights->layers.size());
      const std::vector<double> got = hybrid_prefill_in_chunks(*p, cache, prompt, chunk);
      EXPECT_LT(relative_error(got, want), tolerance_of(*p).route) << p->name << " chunk " << chunk;
      for (size_t il = 0; il < 3; ++il) {
        EXPECT_LT(relative_error(to_doubles(*cache.linear_state(il).conv), to_doubles(*stepwise.linear_state(il).conv)),
                  tolerance_of(*p).route)
            << p->name << " chunk " << chunk << " conv " << il;
        EXPECT_LT(relative_error(to_doubles(*cache.linear_state(il).recurrent),
                                 to_doubles(*stepwise.linear_state(il).recurrent)),
                  tolerance_of(*p).route)
            << p->name << " chunk " << chunk << " state " << il;
      }
    }
  }
}

// Verify windows of 2, 4 and 6 rows (the bound, and past it) after a cache-only prefix, through
// the gated-delta layers' window route as well as the full-attention layer: every row's logits
// and post-norm hidden row of the float32 packs follow the reference over prefix and window;
// the rounded packs' rows (whose distance to the reference grows along the recurrence) follow
// decoding the window token by token.
TEST_F(HybridForwardTest, VerifyWindowRowsMatchReference) {
  int exact_packs = 0;
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    const bool exact = tolerance_of(*p).reference < 1e-3;
    exact_packs += exact ? 1 : 0;
    const std::vector<uint32_t> prefix = prompt_ids(13, 6);
    for (size_t n : {size_t{2}, size_t{4}, size_t{6}}) {
      const std::vector<uint32_t> window = prompt_ids(n, 17);
      std::vector<uint32_t> all = prefix;
      all.insert(all.end(), window.begin(), window.end());
      tools::ReferenceCache ref_cache(p->reference);
      std::vector<std::vector<double>> ref_hidden;
      const auto ref = tools::reference_forward(p->reference, ref_cache, all, &ref_hidden);
      MlxKVCache cache(p->weights->layers.size());
      (void)forward_and_logits_mode(p->config, *p->weights, prefix, cache, 0, kLogitsModeCacheOnly);
      cache.advance(prefix.size());
      MlxKVCache stepwise = cache.clone();
      const WindowForward w =
          forward_all_positions_with_post_norm(p->config, *p->weights, window, cache, prefix.size());
      EXPECT_EQ(cache.seq_len(), prefix.size());
      const std::vector<double> logits = to_doubles(w.logits), hidden = to_doubles(w.post_norm);
      const size_t vocab = p->options.vocab, width = p->config.hidden_size;
      ASSERT_EQ(logits.size(), n * vocab) << p->name;
      ASSERT_EQ(hidden.size(), n * width) << p->name;
      for (size_t r = 0; r < n; ++r) {
        const std::vector<double> row(logits.begin() + static_cast<std::ptrdiff_t>(r * vocab),
                                      logits.begin() + static_cast<std::ptrdiff_t>((r + 1) * vocab));
        const std::vector<double> hrow(hidden.begin() + static_cast<std::ptrdiff_t>(r * width),
                                       hidden.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
        const std::vector<double> decoded =
            to_doubles(forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&window[r], 1),
                                               stepwise, stepwise.seq_len(), kLogitsModeSampling));
        stepwise.advance(1);
        if (exact) {
          EXPECT_LT(relative_error(row, ref[prefix.size() + r]), tolerance_of(*p).reference)
              << p->name << " window " << n << " row " << r;
          EXPECT_LT(relative_error(hrow, ref_hidden[prefix.size() + r]), tolerance_of(*p).reference)
              << p->name << " window " << n << " hidden row " << r;
        } else {
          EXPECT_LT(relative_error(row, decoded), tolerance_of(*p).route) << p->name << " window " << n << " row " << r;
        }
      }
    }
  }
  EXPECT_GE(exact_packs, 4);
}

// 64 greedy steps of the float32 pack pick the reference's tokens with the reference's logits.
// The rounded packs' decode steps end where one prefill over the whole sequence ends (their
// distance to the reference grows with the rounding the recurrence accumulates).
TEST_F(HybridForwardTest, GreedyDecodeMatchesReferenceFor64Steps) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    const bool exact = tolerance_of(*p).reference < 1e-3;
    std::vector<uint32_t> seq = prompt_ids(9, 11);
    MlxKVCache cache(p->weights->layers.size());
    uint32_t next = hybrid_argmax(hybrid_prefill_in_chunks(*p, cache, seq, seq.size()));
    tools::ReferenceCache ref_cache(p->reference);
    std::vector<double> ref = tools::reference_forward(p->reference, ref_cache, seq).back();
    std::vector<double> got;
    for (int step = 0; step < 64; ++step) {
      if (exact) {
        EXPECT_EQ(next, hybrid_argmax(ref)) << p->name << " step " << step;
      }
      seq.push_back(next);
      got = to_doubles(forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&next, 1), cache,
                                               cache.seq_len(), kLogitsModeGreedy));
      cache.advance(1);
      if (exact) {
        ref = tools::reference_forward(p->reference, ref_cache, std::span<const uint32_t>(&next, 1)).back();
        EXPECT_LT(relative_error(got, ref), tolerance_of(*p).reference) << p->name << " step " << step;
      }
      next = hybrid_argmax(got);
    }
    MlxKVCache whole(p->weights->layers.size());
    EXPECT_LT(relative_error(got, hybrid_prefill_in_chunks(*p, whole, seq, 16)), tolerance_of(*p).route) << p->name;
  }
}

// A hybrid request written into a KV blob and read back continues exactly like the original:
// the convolution and recurrent states travel with the keys and values.
TEST_F(HybridForwardTest, RecurrentStatesSurviveTheKvBlob) {
  const LoadedPack& p = *packs_.at(0);
  MlxKVCache original(p.weights->layers.size());
  uint32_t next = hybrid_argmax(hybrid_prefill_in_chunks(p, original, prompt_ids(13, 2), 13));
  const std::vector<uint8_t> blob = original.serialize_to_bytes();
  kv_blob::SliceSource in(blob);
  auto restored = MlxKVCache::try_deserialize_from_reader(in);
  ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  for (size_t il = 0; il < 3; ++il) {
    EXPECT_EQ(to_doubles(*restored->linear_state(il).recurrent), to_doubles(*original.linear_state(il).recurrent));
    EXPECT_EQ(to_doubles(*restored->linear_state(il).conv), to_doubles(*original.linear_state(il).conv));
  }
  uint32_t a = next, b = next;
  for (int step = 0; step < 8; ++step) {
    const std::vector<double> want = to_doubles(forward_and_logits_mode(
        p.config, *p.weights, std::span<const uint32_t>(&a, 1), original, original.seq_len(), kLogitsModeGreedy));
    original.advance(1);
    const std::vector<double> got = to_doubles(forward_and_logits_mode(
        p.config, *p.weights, std::span<const uint32_t>(&b, 1), *restored, restored->seq_len(), kLogitsModeGreedy));
    restored->advance(1);
    ASSERT_EQ(got, want) << "step " << step;
    a = hybrid_argmax(want);
    b = hybrid_argmax(got);
  }
}

}  // namespace
}  // namespace zo::model::forward
