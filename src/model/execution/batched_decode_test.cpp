// The batched decode forward over the rows of hybrid (gated-delta + full attention) requests:
// every row gets the logits and states its request gets from its own single-token forward,
// exactly, with shared projections (the 4-bit feed-forward rows run the fused kernels of a
// one-row step) and float32 activations within rounding.
#include "model/execution/batched_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "array/kernels/quantized_int8.h"

#include "model/fastpath/switch_cell.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/runner/runner_test_util.h"

namespace zo::model {
namespace {

using forward::testing::LoadedPack;
using forward::testing::prompt_ids;
using forward::testing::relative_error;
using forward::testing::to_doubles;

TEST(BatchedDecodeForward, HybridRowsStepLikeTheirRequestsAlone) {
  struct Case {
    const char* name;
    uint32_t bits;
    tools::TestPackFloat dtype;
    double tolerance;
  };
  for (const Case& c :
       {Case{"f32", 16, tools::TestPackFloat::F32, 1e-6}, Case{"bf16", 16, tools::TestPackFloat::Bf16, 0},
        Case{"q4", 4, tools::TestPackFloat::Bf16, 0}}) {
    SCOPED_TRACE(c.name);
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen35;
    o.layers = 4;
    o.bits = c.bits;
    o.float_dtype = c.dtype;
    std::unique_ptr<LoadedPack> p = forward::testing::load_pack(c.name, o);
    ASSERT_NE(p, nullptr);
    const size_t layers = p->weights->layers.size();
    std::vector<MlxKVCache> alone;
    BatchedDecodeSession session(layers, 4);
    const std::vector<size_t> lengths = {5, 12, 2};
    for (size_t r = 0; r < lengths.size(); ++r) {
      alone.emplace_back(layers);
      const std::vector<uint32_t> prompt = prompt_ids(lengths[r], static_cast<uint32_t>(r + 1));
      forward::forward_and_logits_mode(p->config, *p->weights, prompt, alone[r], 0, forward::kLogitsModeCacheOnly);
      alone[r].advance(prompt.size());
      ASSERT_TRUE(BatchedDecodeSession::can_seed(layers, alone[r]));
      session.add_with_seed_len(r + 1, alone[r], static_cast<int32_t>(100 + r));
    }
    auto share = [](const LoadedPack& pack) {
      return std::pair{std::make_shared<const ModelConfig>(pack.config), pack.weights};
    };
    auto [config, weights] = share(*p);
    const BatchedDecodeForwardFn fwd = standard_batched_decode(config, weights);
    ASSERT_TRUE(fwd);
    for (int step = 0; step < 4; ++step) {
      std::vector<int32_t> tokens = session.tokens();
      BatchedKvCache kv = session.kv();
      std::optional<BatchedLinearState> linear = session.linear_state();
      const mlx_sys::MlxArray logits = fwd(kv, &*linear, tokens);
      const std::vector<double> batched = to_doubles(logits);
      const size_t vocab = batched.size() / lengths.size();
      // One row of 32-bit logits per session row, each a one-token step: [rows, 1, vocab].
      EXPECT_EQ(logits.dtype(), mlx_sys::MlxDtype::Float32);
      EXPECT_EQ(logits.shape(), (std::vector<int32_t>{3, 1, static_cast<int32_t>(vocab)}));
      ASSERT_TRUE(session.step(fwd).ok());
      for (size_t r = 0; r < lengths.size(); ++r) {
        const auto tok = static_cast<uint32_t>(tokens[r]);
        const std::vector<double> want =
            to_doubles(forward::forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&tok, 1),
                                                        alone[r], alone[r].seq_len(), forward::kLogitsModeSampling));
        alone[r].advance(1);
        const std::vector<double> got(batched.begin() + r * vocab, batched.begin() + (r + 1) * vocab);
        EXPECT_LE(relative_error(got, want), c.tolerance) << "step " << step << " row " << r;
        auto state = session.linear_row(0, r);
        ASSERT_TRUE(state);
        EXPECT_LE(relative_error(to_doubles(state->second), to_doubles(*alone[r].linear_state(0).recurrent)),
                  c.tolerance)
            << "step " << step << " row " << r;
        const auto next = static_cast<uint32_t>(session.tokens()[r]);
        EXPECT_EQ(next, static_cast<uint32_t>(std::max_element(got.begin(), got.end()) - got.begin()));
      }
    }
  }
}

// Rows of different lengths stepped together (a row joining late and a row leaving midway
// included): every row's logits are bit for bit those of its request's own one-token forward,
// step after step, so each row's queries and keys turn at its own position, its new key and
// value land in its own slot of the store, and it attends over what its request attends over
// (on sliding-window layers its own window of 8 keys, which the longer rows outgrow). In
// batch-invariant mode on a bf16 and a 4-bit pack the feed-forward rounds where one-row decode
// rounds (the 4-bit one-row feed-forward runs fused kernels that several rows in one product
// would not); mixture-of-experts rows route and run their experts by themselves in row-exact
// mode, and with shared projections too. With every few-row product on int8 (one-row decode
// included) the rows equal their requests' own int8 steps, mixture-of-experts rows routed
// together as well.
TEST(BatchedDecodeForward, RowsEqualTheirRequestsAloneBitForBit) {
  struct Case {
    const char* name;
    tools::TestPackFamily family;
    uint32_t bits;
    uint32_t experts;
    bool batch_invariant;
    const char* moe_row_exact;  // ZO_MLX_BATCHED_MOE_ROW_EXACT, null: unset
    bool int8_decode = false;   // every few-row product on int8 (ZO_MLX_INT8_DECODE)
  };
  using F = tools::TestPackFamily;
  const Case cases[] = {
      {"qwen3 bf16", F::Qwen3, 16, 0, true, nullptr},
      {"qwen3 q4", F::Qwen3, 4, 0, true, nullptr},
      {"mistral3 sliding window q4", F::Mistral3, 4, 0, true, nullptr},
      {"gemma4 sliding and full layers bf16", F::Gemma4, 16, 0, true, nullptr},
      {"mixtral experts q4", F::Mixtral, 4, 4, true, nullptr},
      {"qwen3 experts q4, shared projections, family row-exact", F::Qwen3, 4, 4, false, nullptr},
      {"mixtral experts bf16, shared projections, row-exact on", F::Mixtral, 16, 4, false, " TRUE "},
      {"qwen3 q4 on int8 decode, shared projections", F::Qwen3, 4, 0, false, nullptr, true},
      {"mistral3 q4 on int8 decode, shared projections", F::Mistral3, 4, 0, false, nullptr, true},
      {"mixtral experts q4 on int8 decode, shared rows routed together", F::Mixtral, 4, 4, false, "off", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ScopedProcessEnv> row_exact;
    if (c.moe_row_exact) row_exact.emplace("ZO_MLX_BATCHED_MOE_ROW_EXACT", c.moe_row_exact);
    array::kernels::qmm_int8_decode_for_test(c.int8_decode);
    tools::TestPackOptions o;
    o.family = c.family;
    o.layers = 3;
    o.bits = c.bits;
    o.experts = c.experts;
    o.float_dtype = tools::TestPackFloat::Bf16;
    std::unique_ptr<LoadedPack> p = forward::testing::load_pack(c.name, o);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(batched_decode_forward_capable(p->config, *p->weights));
    const size_t layers = p->weights->layers.size();
    const std::vector<size_t> lengths = {7, 3, 12, 5};
    std::vector<MlxKVCache> alone;
    std::vector<uint64_t> ids;  // the request of each session row, in row order
    BatchedDecodeSession session(layers, 6);
    auto join = [&](size_t r) {
      const std::vector<uint32_t> prompt = prompt_ids(lengths[r], static_cast<uint32_t>(r + 21));
      forward::forward_and_logits_mode(p->config, *p->weights, prompt, alone[r], 0, forward::kLogitsModeCacheOnly);
      alone[r].advance(prompt.size());
      ASSERT_TRUE(BatchedDecodeSession::can_seed(layers, alone[r]));
      session.add_with_seed_len(r + 1, alone[r], static_cast<int32_t>(300 + r));
      ids.push_back(r);
    };
    const auto forward = [&](BatchedKvCache& k, const std::vector<int32_t>& t) {
      return decode_batched_forward(p->config, *p->weights, k, nullptr, t, c.batch_invariant);
    };
    for (size_t r = 0; r < lengths.size(); ++r) alone.emplace_back(layers);
    for (size_t r = 0; r + 1 < lengths.size(); ++r) join(r);
    for (int step = 0; step < 5; ++step) {
      if (step == 1) join(lengths.size() - 1);
      if (step == 3) {
        // The request of row 1 leaves: the last row moves into its slot.
        session.remove(ids[1] + 1);
        ids[1] = ids.back();
        ids.pop_back();
      }
      BatchedKvCache kv = session.kv();
      const std::vector<int32_t> tokens = session.tokens();
      const std::vector<double> batched = to_doubles(forward(kv, tokens));
      const size_t vocab = batched.size() / ids.size();
      for (size_t row = 0; row < ids.size(); ++row) {
        MlxKVCache& cache = alone[ids[row]];
        const auto tok = static_cast<uint32_t>(tokens[row]);
        const std::vector<double> want =
            to_doubles(forward::forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&tok, 1),
                                                        cache, cache.seq_len(), forward::kLogitsModeSampling));
        cache.advance(1);
        const std::vector<double> got(batched.begin() + row * vocab, batched.begin() + (row + 1) * vocab);
        EXPECT_EQ(got, want) << "step " << step << " row " << row;
      }
      ASSERT_TRUE(session
                      .step([&](BatchedKvCache& k, BatchedLinearState*, const std::vector<int32_t>& t) {
                        return forward(k, t);
                      })
                      .ok());
    }
    array::kernels::qmm_int8_decode_for_test(std::nullopt);
  }
}

// The forward runs the structures named by its gap, and the gap names what it does not run in
// the session's capability terms: Gemma 4's dual-path experts, per-layer inputs and KV-shared
// layers, latent attention, and families whose layers have a graph of their own.
TEST(BatchedDecodeForward, GapNamesTheFirstStructureItDoesNotRun) {
  using F = tools::TestPackFamily;
  using Gap = BatchedForwardGap;
  struct Case {
    const char* name;
    F family;
    uint32_t experts;
    uint32_t per_layer_input;
    uint32_t kv_shared_layers;
    Gap want;
  };
  const Case cases[] = {
      {"qwen3", F::Qwen3, 0, 0, 0, Gap::None},
      {"qwen3 experts", F::Qwen3, 4, 0, 0, Gap::None},
      {"mistral3", F::Mistral3, 0, 0, 0, Gap::None},
      {"mixtral", F::Mixtral, 4, 0, 0, Gap::None},
      {"qwen3_5", F::Qwen35, 0, 0, 0, Gap::None},
      {"gemma4", F::Gemma4, 0, 0, 0, Gap::None},
      {"gemma4 experts", F::Gemma4, 4, 0, 0, Gap::Moe},
      {"gemma4 per-layer inputs", F::Gemma4, 0, 64, 0, Gap::LayerGating},
      {"gemma4 KV-shared layers", F::Gemma4, 0, 0, 2, Gap::KvSharedLayers},
      {"glm4_moe_lite", F::Glm4MoeLite, 4, 0, 0, Gap::Mla},
      {"llama4", F::Llama4, 0, 0, 0, Gap::NoAttention},
      {"nemotron_h", F::NemotronH, 0, 0, 0, Gap::NoAttention},
      {"raro_viderev", F::RaroViderev, 0, 0, 0, Gap::NoAttention},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::TestPackOptions o;
    o.family = c.family;
    o.layers = 4;
    o.experts = c.experts;
    o.per_layer_input = c.per_layer_input;
    o.kv_shared_layers = c.kv_shared_layers;
    std::unique_ptr<LoadedPack> p = forward::testing::load_pack(c.name, o);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(batched_decode_forward_gap(p->config, *p->weights), c.want);
    EXPECT_EQ(static_cast<bool>(standard_batched_decode(std::make_shared<const ModelConfig>(p->config), p->weights)),
              c.want == Gap::None);
  }
}

// ZO_MLX_BATCHED_PROFILE times the four stages of every full-attention layer of a step (read
// once; the test reads it again under each value); off, nothing is timed.
TEST(BatchedDecodeForward, ProfileTimesEveryLayersStages) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 2;
  std::unique_ptr<LoadedPack> p = forward::testing::load_pack("profile", o);
  ASSERT_NE(p, nullptr);
  MlxKVCache cache(p->weights->layers.size());
  const std::vector<uint32_t> prompt = prompt_ids(5, 3);
  forward::forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, forward::kLogitsModeCacheOnly);
  cache.advance(prompt.size());
  for (const char* value : {"off", "YES"}) {
    SCOPED_TRACE(value);
    testing::ScopedProcessEnv profile("ZO_MLX_BATCHED_PROFILE", value);
    fastpath::reset_switch_cells_for_testing();
    reset_batched_profile_totals();
    BatchedDecodeSession session(p->weights->layers.size(), 2);
    session.add_with_seed_len(1, cache, 7);
    session.add_with_seed_len(2, cache, 9);
    BatchedKvCache kv = session.kv();
    (void)decode_batched_forward(p->config, *p->weights, kv, nullptr, session.tokens(), false);
    const BatchedProfileTotals totals = batched_profile_totals();
    const uint64_t want = std::string(value) == "off" ? 0 : 2;
    for (uint64_t stages : totals.stages) EXPECT_EQ(stages, want);
  }
  fastpath::reset_switch_cells_for_testing();
}

// The step takes exactly one token per active row of the store, and at least one row.
TEST(BatchedDecodeForward, RefusesTokenCountsOtherThanTheActiveRows) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  std::unique_ptr<LoadedPack> p = forward::testing::load_pack("rows", o);
  ASSERT_NE(p, nullptr);
  struct Case {
    std::vector<int32_t> tokens;
    const char* want;
  };
  for (const Case& c : {Case{{}, "batched decode embed requires at least one token"},
                        Case{{5}, "decode_batched_forward: one token per cache row"},
                        Case{{5, 6}, "decode_batched_forward: one token per cache row"}}) {
    BatchedKvCache kv(p->weights->layers.size(), 2);
    try {
      (void)decode_batched_forward(p->config, *p->weights, kv, nullptr, c.tokens, true);
      ADD_FAILURE() << "no failure for " << c.tokens.size() << " tokens";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.tokens.size() << " tokens";
    }
  }
}

// A family whose layers run only inside its trunk, and a full-attention layer without its output
// projection, stop the step with their fixed texts.
TEST(BatchedDecodeForward, RefusesLayersItCannotRun) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 1;
  std::unique_ptr<LoadedPack> p = forward::testing::load_pack("refusals", o);
  ASSERT_NE(p, nullptr);
  MlxKVCache cache(p->weights->layers.size());
  const std::vector<uint32_t> prompt = prompt_ids(5, 3);
  forward::forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, forward::kLogitsModeCacheOnly);
  cache.advance(prompt.size());
  ModelConfig trunk_family = p->config;
  trunk_family.model_family = "qwen4_exp";
  ModelWeights no_o_proj = *p->weights;
  no_o_proj.layers[0].o_proj.reset();
  struct Case {
    const char* name;
    const ModelConfig& config;
    const ModelWeights& weights;
    const char* want;
  };
  const Case cases[] = {
      {"trunk family", trunk_family, *p->weights,
       "qwen4_exp layers must run through the dedicated Deraz Ariz trunk (n-gram table must not eval at "
       "load_weights)"},
      {"no o_proj", p->config, no_o_proj, "full-attention layer must have o_proj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchedDecodeSession session(p->weights->layers.size(), 1);
    session.add_with_seed_len(1, cache, 7);
    BatchedKvCache kv = session.kv();
    try {
      (void)decode_batched_forward(c.config, c.weights, kv, nullptr, session.tokens(), false);
      ADD_FAILURE() << "no failure";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// Int8 activations under the two switches of the runtime (kernels/quantized_int8.h) in the
// batched forward of a 4-bit pack, against the exact products: batch-invariant projections
// stay exact whatever the shared-rows switch says; shared projections take int8 rows when it
// is set, as every projection does with int8 decode, within the rounding of x to int8.
TEST(BatchedDecodeForward, SharedRowsTakeInt8OnlyOutsideBatchInvariantProjections) {
  struct Case {
    const char* name;
    std::optional<int64_t> shared_rows;
    bool int8_decode;
    bool batch_invariant;
    bool int8;  // rows differ from the exact products (within the int8 rounding)
  };
  const Case cases[] = {
      {"shared rows, batch-invariant projections", 2, false, true, false},
      {"shared rows below their threshold", 5, false, false, false},
      {"shared rows on int8", 2, false, false, true},
      {"int8 decode, batch-invariant projections", std::nullopt, true, true, true},
  };
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.layers = 3;
  o.bits = 4;
  std::unique_ptr<LoadedPack> p = forward::testing::load_pack("q4", o);
  ASSERT_NE(p, nullptr);
  const size_t layers = p->weights->layers.size();
  const std::vector<size_t> lengths = {7, 3, 12, 5};
  BatchedDecodeSession session(layers, lengths.size());
  for (size_t r = 0; r < lengths.size(); ++r) {
    MlxKVCache cache(layers);
    const std::vector<uint32_t> prompt = prompt_ids(lengths[r], static_cast<uint32_t>(r + 11));
    forward::forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, forward::kLogitsModeCacheOnly);
    cache.advance(prompt.size());
    session.add_with_seed_len(r + 1, cache, static_cast<int32_t>(200 + r));
  }
  auto logits = [&](bool batch_invariant) {
    BatchedKvCache kv = session.kv();
    return to_doubles(decode_batched_forward(p->config, *p->weights, kv, nullptr, session.tokens(), batch_invariant));
  };
  // The exact products of each mode (batch-invariant rows keep the one-row feed-forward's
  // rounding, so the two modes need not agree bit for bit).
  const std::vector<double> exact_shared = logits(false);
  const std::vector<double> exact_invariant = logits(true);
  ASSERT_LE(relative_error(exact_invariant, exact_shared), 0.02);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    array::kernels::qmm_int8_shared_min_rows_for_test(c.shared_rows);
    array::kernels::qmm_int8_decode_for_test(c.int8_decode);
    const std::vector<double> got = logits(c.batch_invariant);
    array::kernels::qmm_int8_shared_min_rows_for_test(std::nullopt);
    array::kernels::qmm_int8_decode_for_test(std::nullopt);
    const std::vector<double>& exact = c.batch_invariant ? exact_invariant : exact_shared;
    if (c.int8) {
      const double err = relative_error(got, exact);
      EXPECT_GT(err, 0.0);
      EXPECT_LE(err, 0.05);  // x rounded to int8 per group of 64 in every projection: 0.025 measured
    } else {
      EXPECT_EQ(got, exact);
    }
  }
}

}  // namespace
}  // namespace zo::model
