// The checked constructors of the Deraz Ariz trunk records: the shared projection and gain
// checks, the configurations, the n-gram hashing layout and the per-layer-embedding operator,
// each refusal with its text.
#include "model/families/qwen4_exp/trunk_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/env.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "model/families/qwen4_exp/trunk_internal.h"

namespace zo::model {
namespace {

using mlx_sys::MlxDtype;

// The fill value is 0.5, not zero, and the cast to an integer dtype truncates it to 0. The
// constructor checks exercised with these arrays look at shape and dtype, so the values do not
// matter to them.
MlxArray zero_array(const std::vector<int32_t>& shape, MlxDtype dtype = MlxDtype::Float32) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n, 0.5f);
  return mlx_sys::ops::astype(mlx_sys::ops::reshape(MlxArray::from_f32_slice(v), shape), dtype);
}

// Folds success into the word "ok", so one string comparison covers both outcomes and a failed
// expectation prints the refusal text.
std::string status_text(const Qwen4ExpStatus& s) { return s.ok() ? "ok" : s.error(); }

// The helpers take the expected row count before the column count, and the caller's name for the
// array goes into the refusal text unchanged.
TEST(Qwen4ExpChecks, ProjectionsAndGains) {
  QuantizedWeight dense = QuantizedWeight::dense(zero_array({8, 64}));
  EXPECT_EQ(status_text(validate_projection(dense, "read_down", 8, 64)), "ok");
  EXPECT_EQ(status_text(validate_projection(dense, "read_down", 8, 32)),
            "qwen4_exp read_down shape [8, 64] does not match [8, 32]");
  // The weight still has the right shape and dtype here, so the bias alone causes the refusal,
  // even though its length of 8 fits the rows.
  QuantizedWeight biased = dense;
  biased.bias = zero_array({8});
  EXPECT_EQ(status_text(validate_projection(biased, "read_down", 8, 64)),
            "qwen4_exp read_down must not carry a linear bias");
  QuantizedWeight ints = QuantizedWeight::dense(zero_array({8, 64}, MlxDtype::Int32));
  EXPECT_EQ(status_text(validate_projection(ints, "o_proj", 8, 64)),
            "qwen4_exp o_proj dtype Int32 is not a floating dtype");

  // At 4 bits, a row of 64 values packs into 64 * 4 / 32 = 8 words, so the packed array is [8, 8].
  // One group of 64 per row leaves scales and biases with a single column. The record's default
  // group size and bit count already fit these numbers, so only the arrays are set.
  std::vector<MlxArray> q = mlx_sys::ops::quantize(zero_array({8, 64}), 64, 4);
  QuantizedWeight affine = QuantizedWeight::dense(q[0]);
  affine.scales = q[1];
  affine.biases = q[2];
  EXPECT_EQ(status_text(validate_projection(affine, "q_proj", 8, 64)), "ok");
  // The width is judged after unpacking: 8 words of 32 bits at 4 bits each hold 64 columns, not
  // 128. The text prints the packed shape, which is why it says [8, 8].
  EXPECT_EQ(status_text(validate_projection(affine, "q_proj", 8, 128)),
            "qwen4_exp q_proj shape [8, 8] does not match [8, 128]");
  QuantizedWeight odd_bits = affine;
  odd_bits.bits = 7;
  EXPECT_EQ(status_text(validate_projection(odd_bits, "q_proj", 8, 64)),
            "qwen4_exp q_proj quantization is invalid: group_size=64, bits=7");
  // The copy keeps its affine biases, which the mxfp4 mode has no place for. The text prints just
  // group size and bits, so the mode and the leftover arrays have to be looked up in the record
  // when this refusal appears.
  QuantizedWeight mx_with_biases = affine;
  mx_with_biases.mode = "mxfp4";
  mx_with_biases.group_size = 32;
  EXPECT_EQ(status_text(validate_projection(mx_with_biases, "q_proj", 8, 64)),
            "qwen4_exp q_proj quantization is invalid: group_size=32, bits=4");

  // A gain must have exactly one axis. [1, 16] holds the same 16 elements and would broadcast, yet
  // it is refused.
  EXPECT_EQ(status_text(validate_gain(zero_array({16}), "norm gain", 16)), "ok");
  EXPECT_EQ(status_text(validate_gain(zero_array({1, 16}), "norm gain", 16)),
            "qwen4_exp norm gain shape [1, 16] does not match [16]");
  EXPECT_EQ(status_text(validate_gain(zero_array({16}, MlxDtype::Int64), "norm gain", 16)),
            "qwen4_exp norm gain dtype Int64 is not a floating dtype");
  // 4 * 2^29 = 2^31 is one past the largest int32, so the product of streams and hidden is what
  // fails here, while each factor fits on its own.
  EXPECT_EQ(status_text(qwen4_exp_check_stream_layout(4, int64_t{1} << 29)),
            "qwen4_exp stream layout is invalid: streams=4, hidden=536870912");
  EXPECT_EQ(status_text(qwen4_exp_check_stream_layout(0, 64)),
            "qwen4_exp stream layout is invalid: streams=0, hidden=64");
  // The lower bound is strictly above zero with no minimum size, so the smallest subnormal float
  // still passes.
  EXPECT_EQ(status_text(qwen4_exp_check_eps(std::numeric_limits<float>::denorm_min())), "ok");
  EXPECT_EQ(status_text(qwen4_exp_check_eps(0.0f)), "qwen4_exp residual norm eps 0 must be finite and positive");
}

// An expert stack holds one matrix per expert in each of its arrays; expert 0 is then checked
// like any projection.
TEST(Qwen4ExpChecks, ExpertStacks) {
  QuantizedWeight dense = QuantizedWeight::dense(zero_array({4, 8, 64}));
  EXPECT_EQ(status_text(validate_expert(dense, "MoE expert gate", 4, 8, 64)), "ok");
  // The expert count is compared first and the text shows the whole stacked shape.
  EXPECT_EQ(status_text(validate_expert(dense, "MoE expert gate", 3, 8, 64)),
            "qwen4_exp MoE expert gate: expected 3 expert matrices, got [4, 8, 64]");
  // A plain matrix has no expert axis, so its 8 rows cannot stand in for a count of 4.
  EXPECT_EQ(status_text(validate_expert(QuantizedWeight::dense(zero_array({8, 64})), "MoE expert up", 4, 8, 64)),
            "qwen4_exp MoE expert up: expected 4 expert matrices, got [8, 64]");
  // With the count right, the refusal comes from the projection check on expert 0, so the text
  // shows [8, 64] without the leading expert axis.
  EXPECT_EQ(status_text(validate_expert(dense, "MoE expert down", 4, 64, 8)),
            "qwen4_exp MoE expert down shape [8, 64] does not match [64, 8]");
  // Quantizing works along the last axis, so the stack packs to [4, 8, 8] with scales of [4, 8,
  // 1], and the expert axis stays in front in all three arrays.
  std::vector<MlxArray> q = mlx_sys::ops::quantize(zero_array({4, 8, 64}), 64, 4);
  QuantizedWeight affine = QuantizedWeight::dense(q[0]);
  affine.scales = q[1];
  affine.biases = q[2];
  EXPECT_EQ(status_text(validate_expert(affine, "streamed MoE expert gate", 4, 8, 64)), "ok");
  EXPECT_EQ(status_text(validate_expert(affine, "streamed MoE expert gate", 4, 8, 128)),
            "qwen4_exp streamed MoE expert gate shape [8, 8] does not match [8, 128]");
  // The packed weight still has 4 experts and the scales now have 3. The shape in the text is that
  // of the scales, which shows that the count is checked on the companion arrays as well as on the
  // weight.
  QuantizedWeight short_scales = affine;
  short_scales.scales = mlx_sys::ops::slice(*affine.scales, {0, 0, 0}, {3, 8, 1}, {1, 1, 1});
  EXPECT_EQ(status_text(validate_expert(short_scales, "MoE expert gate", 4, 8, 64)),
            "qwen4_exp MoE expert gate: expected 4 expert matrices, got [3, 8, 1]");
  // The bias has the right expert count, so it gets past the stack check and is refused by the
  // projection rule instead.
  QuantizedWeight biased = dense;
  biased.bias = zero_array({4, 8});
  EXPECT_EQ(status_text(validate_expert(biased, "MoE expert gate", 4, 8, 64)),
            "qwen4_exp MoE expert gate must not carry a linear bias");
}

// The width is streams * hidden = 2 * 64 = 128. The down projection maps it to the low rank of 8
// and the up projection maps it back, so their shapes mirror each other.
TEST(Qwen4ExpChecks, GatedResidualOrder) {
  Qwen4ExpGatedResidual tap;
  tap.read_down = QuantizedWeight::dense(zero_array({8, 128}));
  tap.read_up = QuantizedWeight::dense(zero_array({128, 8}));
  tap.norm = zero_array({128});
  tap.streams = 2;
  tap.hidden = 64;
  tap.width = 128;
  tap.eps = 1e-6f;
  EXPECT_EQ(status_text(qwen4_exp_check_gated_residual(tap, 8)), "ok");
  // A rank of 0 would also disagree with both projections. The text names the rank, so the rank is
  // checked before any shape.
  EXPECT_EQ(status_text(qwen4_exp_check_gated_residual(tap, 0)), "qwen4_exp residual low rank 0 is invalid");
  // This projection is optional: the record passed above without it. Once set, it needs one row
  // per stream, [2, 128], so 3 rows are refused.
  tap.write_inject = QuantizedWeight::dense(zero_array({3, 128}));
  EXPECT_EQ(status_text(qwen4_exp_check_gated_residual(tap, 8)),
            "qwen4_exp write_inject shape [3, 128] does not match [2, 128]");
}

TEST(Qwen4ExpChecks, Configurations) {
  // The arguments run in the order the refusal text lists them, followed by eps and rope base. A
  // budget of 8 at a ratio of 4 gives 8 / 4 = 2 blocks.
  auto qsa = QsaConfig::create(2, 1, 16, 8, 4, 8, 64, 1e-6f, 10000.0f);
  ASSERT_TRUE(qsa.ok());
  EXPECT_EQ(qsa->budget_blocks, 2);
  // Two key heads divide two query heads evenly and are still refused, so the rule is stricter
  // than divisibility.
  EXPECT_EQ(QsaConfig::create(2, 2, 16, 8, 4, 8, 64, 1e-6f, 1.0f).error(),
            "qwen4_exp QSA geometry is invalid: query_heads=2, key_heads=2, head_dim=16, rotary_dim=8, ratio=4, "
            "budget=8, hidden=64");
  EXPECT_EQ(QsaConfig::create(2, 1, 16, 8, 4, 8, 64, 0.0f, 1.0f).error(),
            "qwen4_exp QSA rms_eps must be finite and positive");
  // Shape rules, then eps and rope base, then the 32-bit size bounds.
  struct QsaCase {
    // The sizes are 64-bit so that a case can go past the 32-bit range without being cut before
    // the call. The last field holds just the start of the expected text, without the common lead.
    uint64_t heads, kv, dim, rotary, ratio, budget, hidden;
    float eps, base;
    const char* want;
  };
  const std::string geo = "qwen4_exp QSA geometry is invalid: ";
  // 2^31 is one past the largest int32. Pairing it with a bad eps or rope base below shows that
  // those two are reported before the size bound.
  const uint32_t big = 1u << 31;
  // In turn: an odd rotary size, a rotary size above the head size of 16, and a budget of 6 that
  // is no multiple of the ratio 4. The later case of 2^20 heads of 2^12 has factors that fit, but
  // their product is 2^32.
  for (const QsaCase& c : std::vector<QsaCase>{
           {2, 1, 16, 7, 4, 8, 64, 1e-6f, 1.0f, "query_heads=2, key_heads=1, head_dim=16, rotary_dim=7"},
           {2, 1, 16, 18, 4, 8, 64, 1e-6f, 1.0f, "query_heads=2, key_heads=1, head_dim=16, rotary_dim=18"},
           {2, 1, 16, 8, 4, 6, 64, 1e-6f, 1.0f,
            "query_heads=2, key_heads=1, head_dim=16, rotary_dim=8, ratio=4, budget=6"},
           {big, 1, 16, 8, 4, 8, 64, 0.0f, 1.0f, "rms_eps"},
           {big, 1, 16, 8, 4, 8, 64, 1e-6f, std::numeric_limits<float>::quiet_NaN(), "rope_base"},
           {big, 1, 16, 8, 4, 8, 64, 1e-6f, 1.0f, "query_heads=2147483648, key_heads=1"},
           {2, 1, 16, 8, 4, 8, big, 1e-6f, 1.0f, "query_heads=2, key_heads=1"},
           {1u << 20, 1, 1u << 12, 8, 4, 8, 64, 1e-6f, 1.0f, "query_heads=1048576, key_heads=1, head_dim=4096"},
           // Sizes are taken whole: one past the 32-bit range is refused, not read as 1.
           {2, 1, 16, 8, 4, 8, (1ull << 32) + 1, 1e-6f, 1.0f,
            "query_heads=2, key_heads=1, head_dim=16, rotary_dim=8, "
            "ratio=4, budget=8, hidden=4294967297"},
       }) {
    auto got = QsaConfig::create(c.heads, c.kv, c.dim, c.rotary, c.ratio, c.budget, c.hidden, c.eps, c.base);
    // An accepted configuration has no error to read, so the test must stop here instead of going
    // on to the comparison.
    ASSERT_FALSE(got.ok()) << c.want;
    // The leading letter picks the wording: "rms_eps" and "rope_base" start with r and get the
    // finite-and-positive sentence, while geometry cases start with "query_heads". A new case
    // whose text starts with r would fall into the first form.
    const std::string want = std::string(c.want).rfind("r", 0) == 0
                                 ? "qwen4_exp QSA " + std::string(c.want) + " must be finite and positive"
                                 : geo + c.want;
    // Comparing only as many characters as the case gives lets a geometry case end at the field it
    // is about.
    EXPECT_EQ(got.error().substr(0, want.size()), want);
  }

  auto attention = Qwen4ExpAttentionConfig::create(64, 4, 2, 16, 8, 10000.0f, 1e-6f);
  ASSERT_TRUE(attention.ok());

  // The layer's own gains are checked under its name, after its projections.
  {
    auto layer_config = Qwen4ExpAttentionConfig::create(64, 4, 2, 16, 8, 10000.0f, 1e-6f);
    ASSERT_TRUE(layer_config.ok());
    auto indexer_config = QsaConfig::create(2, 1, 16, 8, 4, 8, 64, 1e-6f, 10000.0f);
    ASSERT_TRUE(indexer_config.ok());
    // The row counts follow from 4 query heads, 2 key-value heads and a head size of 16: 2 * 4 *
    // 16 = 128 for the query, 2 * 16 = 32 for key and value, and 64 for the output. The two
    // parameters vary the query gain's shape and the key gain's dtype. The weights are built anew
    // in each call because they are moved into the layer.
    auto build = [&](std::vector<int32_t> q_norm, MlxDtype k_dtype) {
      Qwen4ExpAttentionWeights w{QuantizedWeight::dense(zero_array({128, 64})),
                                 QuantizedWeight::dense(zero_array({32, 64})),
                                 QuantizedWeight::dense(zero_array({32, 64})),
                                 QuantizedWeight::dense(zero_array({64, 64})),
                                 zero_array(q_norm),
                                 zero_array({16}, k_dtype)};
      // The indexer's projection needs (2 + 1) * 16 = 48 rows, for its two query heads and one key
      // head.
      QsaIndexer indexer{
          QsaIndexerWeights{QuantizedWeight::dense(zero_array({48, 64})), zero_array({16}), zero_array({16})},
          *indexer_config};
      auto made = Qwen4ExpAttention::create(*layer_config, std::move(w), std::move(indexer));
      return made.ok() ? std::string("ok") : made.error();
    };
    EXPECT_EQ(build({16}, MlxDtype::Float32), "ok");
    // The gains cover one head, so their length is the head size of 16, not the full projection
    // width.
    EXPECT_EQ(build({8}, MlxDtype::Float32), "qwen4_exp attention q_norm shape [8] does not match [16]");
    EXPECT_EQ(build({16}, MlxDtype::Int32), "qwen4_exp attention k_norm dtype Int32 is not a floating dtype");
  }
  // The query projection is twice as wide as 4 heads of 16 need: 2 * 64 = 128. The key-value width
  // has no such doubling: 2 * 16 = 32. The scale is 1 / sqrt(16) = 0.25.
  EXPECT_EQ(attention->q_gate_dim, 128);
  EXPECT_EQ(attention->kv_dim, 32);
  EXPECT_FLOAT_EQ(attention->scale, 0.25f);
  EXPECT_EQ(Qwen4ExpAttentionConfig::create(64, 4, 3, 16, 8, 1.0f, 1e-6f).error(),
            "qwen4_exp attention geometry is invalid: hidden=64, query_heads=4, kv_heads=3, head_dim=16, rotary_dim=8");
  // Rope base and eps are both zero here, and the text names eps, which fixes the order of those
  // two checks.
  EXPECT_EQ(Qwen4ExpAttentionConfig::create(64, 4, 2, 16, 8, 0.0f, 0.0f).error(),
            "qwen4_exp attention rms_eps must be finite and positive");
  // The head layout is checked first (zero sizes included), then the epsilons, then the widths.
  struct AttentionCase {
    uint32_t hidden, query_heads, kv_heads, head_dim, rotary_dim;
    float rope_base, eps;
    std::string error;
  };
  const std::string geometry = "qwen4_exp attention geometry is invalid: ";
  // The width bound applies to the doubled query width: 2^20 heads of 2^10 make 2^30, which fits
  // int32, but twice that is 2^31 and does not. The same sizes with an eps of 0 report the eps, so
  // widths come last. A rotary size of 18 with both floats zero reports the geometry, so the head
  // layout comes first.
  const AttentionCase attention_cases[] = {
      {64, 4, 0, 16, 8, 1.0f, 1e-6f, geometry + "hidden=64, query_heads=4, kv_heads=0, head_dim=16, rotary_dim=8"},
      {0, 4, 2, 16, 8, 1.0f, 1e-6f, geometry + "hidden=0, query_heads=4, kv_heads=2, head_dim=16, rotary_dim=8"},
      {64, 4, 2, 16, 0, 1.0f, 1e-6f, geometry + "hidden=64, query_heads=4, kv_heads=2, head_dim=16, rotary_dim=0"},
      {64, 4, 2, 16, 18, 0.0f, 0.0f, geometry + "hidden=64, query_heads=4, kv_heads=2, head_dim=16, rotary_dim=18"},
      {64, 4, 2, 16, 8, 0.0f, 1e-6f, "qwen4_exp attention rope_base must be finite and positive"},
      {64, 1u << 20, 1u << 20, 1024, 8, 1.0f, 0.0f, "qwen4_exp attention rms_eps must be finite and positive"},
      {64, 1u << 20, 1u << 20, 1024, 8, 1.0f, 1e-6f,
       geometry + "hidden=64, query_heads=1048576, kv_heads=1048576, head_dim=1024, rotary_dim=8"},
      {64, 1u << 15, 1u << 15, 1u << 15, 8, 1.0f, 1e-6f,
       geometry + "hidden=64, query_heads=32768, kv_heads=32768, head_dim=32768, rotary_dim=8"},
      {2147483648u, 4, 2, 16, 8, 1.0f, 1e-6f,
       geometry + "hidden=2147483648, query_heads=4, kv_heads=2, head_dim=16, rotary_dim=8"},
  };
  for (const AttentionCase& c : attention_cases) {
    auto r = Qwen4ExpAttentionConfig::create(c.hidden, c.query_heads, c.kv_heads, c.head_dim, c.rotary_dim, c.rope_base,
                                             c.eps);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Just inside the bound: 2^25 - 1 heads of 32 make 2^30 - 32, and the doubled width of 2^31 - 64
  // still fits int32.
  EXPECT_TRUE(Qwen4ExpAttentionConfig::create(64, (1u << 30) / 32 - 1, 1, 32, 8, 1.0f, 1e-6f).ok());

  // A missing name selects silu, while a name that is present must match exactly, letter case
  // included.
  EXPECT_EQ(*GdnGateActivation::from_name(std::nullopt), GdnGateActivation::Silu);
  EXPECT_EQ(*GdnGateActivation::from_name("sigmoid"), GdnGateActivation::Sigmoid);
  EXPECT_EQ(GdnGateActivation::from_name("SiLU").error(),
            "qwen4_exp output_gate_type must be \"sigmoid\" or \"silu\", got \"SiLU\"");

  // Empty weights are enough because the dimensions are refused before any array is looked at. The
  // cases are a size of 2^31, a fifth argument of 5 above the fourth of 4, and a zero size.
  Qwen4ExpMoeWeights none;
  EXPECT_EQ(Qwen4ExpMoe::create(64, uint64_t{1} << 31, 64, 4, 2, true, none).error(),
            "invalid qwen4_exp MoE dimensions");
  EXPECT_EQ(Qwen4ExpMoe::create(64, 64, 64, 4, 5, true, none).error(), "invalid qwen4_exp MoE dimensions");
  EXPECT_EQ(Qwen4ExpMoe::create(64, 64, 0, 4, 2, true, none).error(), "invalid qwen4_exp MoE dimensions");
}

// A gated-delta geometry of Hv = 2, Hk = 1, Dk = Dv = 4, K = 4 (C = 2*4 + 2*4 = 16), and all-zero
// weights of that geometry over a width of 8.
Qwen4ExpGdnGeometry small_gdn_geometry() {
  Qwen4ExpGdnGeometry g;
  g.value_heads = 2;
  g.key_heads = 1;
  g.key_head_dim = 4;
  g.value_head_dim = 4;
  g.conv_kernel = 4;
  return g;
}

Qwen4ExpGdnWeights zero_gdn_weights() {
  Qwen4ExpGdnWeights w;
  // The rows follow the geometry: C = 16 for the joint projection, Hv * Dv = 8 for the gate, and
  // one row per value head for the decay and beta projections. The columns are the layer width of
  // 8.
  w.in_proj_qkv = QuantizedWeight::dense(zero_array({16, 8}));
  w.in_proj_z = QuantizedWeight::dense(zero_array({8, 8}));
  w.in_proj_a = QuantizedWeight::dense(zero_array({2, 8}));
  w.in_proj_b = QuantizedWeight::dense(zero_array({2, 8}));
  w.out_proj = QuantizedWeight::dense(zero_array({8, 8}));
  // One kernel of K = 4 taps for each of the C = 16 channels, with a last axis of 1 because the
  // channels are not mixed.
  w.conv1d = zero_array({16, 4, 1});
  w.a_log = zero_array({2});
  w.dt_bias = zero_array({2});
  w.norm = zero_array({4});
  return w;
}

// The gated-delta layer's constructor: geometry and epsilon first, then the width, the five
// projections and the four plain arrays, each refusal with its text.
TEST(Qwen4ExpChecks, GdnConstruction) {
  const Qwen4ExpGdnGeometry g = small_gdn_geometry();
  // The weights are taken by value and moved on, so each case has to pass a fresh set.
  auto make = [&](const Qwen4ExpGdnGeometry& geo, uint32_t hidden, Qwen4ExpGdnWeights w, float eps) {
    auto r = Qwen4ExpGdn::create(geo, hidden, GdnGateActivation::Silu, std::move(w), eps);
    return r.ok() ? std::string("ok") : r.error();
  };
  EXPECT_EQ(make(g, 8, zero_gdn_weights(), 1e-6f), "ok");
  EXPECT_EQ(make(g, 8, zero_gdn_weights(), std::numeric_limits<float>::denorm_min()), "ok");
  const std::string bad = "invalid qwen4_exp GDN geometry or epsilon";
  // NaN compares false with everything, so it would slip past a plain "eps <= 0" test; the
  // finiteness check has to catch it.
  for (float eps : {0.0f, -1e-6f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(make(g, 8, zero_gdn_weights(), eps), bad) << eps;
  }
  EXPECT_EQ(make(g, 0, zero_gdn_weights(), 1e-6f), bad);
  // 32 value heads over 12 key heads leave a remainder of 8. The weights do not fit this geometry
  // either, but the geometry is judged before them.
  Qwen4ExpGdnGeometry odd = g;
  odd.value_heads = 32;
  odd.key_heads = 12;
  EXPECT_EQ(make(odd, 8, zero_gdn_weights(), 1e-6f), bad);
  Qwen4ExpGdnGeometry no_keys = g;
  no_keys.key_heads = 0;
  EXPECT_EQ(make(no_keys, 8, zero_gdn_weights(), 1e-6f), bad);
  Qwen4ExpGdnGeometry no_kernel = g;
  no_kernel.conv_kernel = 0;
  EXPECT_EQ(make(no_kernel, 8, zero_gdn_weights(), 1e-6f), bad);
  // The head counts divide and no size is zero, so the first check passes. The product 2^16 * 2^15
  // = 2^31 then leaves the int32 range and gets a text of its own.
  Qwen4ExpGdnGeometry wide = g;
  wide.value_heads = 1u << 16;
  wide.key_heads = 1;
  wide.value_head_dim = 1u << 15;
  EXPECT_EQ(make(wide, 8, zero_gdn_weights(), 1e-6f), "qwen4_exp GDN width overflow");

  // Each case changes one field of an otherwise accepted set, so the refusal can only come from
  // that field.
  auto with = [&](auto edit) {
    Qwen4ExpGdnWeights w = zero_gdn_weights();
    edit(w);
    return make(g, 8, std::move(w), 1e-6f);
  };
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) {
              w.in_proj_qkv = QuantizedWeight::dense(zero_array({15, 8}));
            }),
            "qwen4_exp GDN qkv shape [15, 8] does not match [16, 8]");
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) {
              w.in_proj_z = QuantizedWeight::dense(zero_array({8, 7}));
            }),
            "qwen4_exp GDN gate shape [8, 7] does not match [8, 8]");
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) {
              w.in_proj_a = QuantizedWeight::dense(zero_array({3, 8}));
            }),
            "qwen4_exp GDN decay shape [3, 8] does not match [2, 8]");
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) {
              w.in_proj_b = QuantizedWeight::dense(zero_array({2, 8}, MlxDtype::Int32));
            }),
            "qwen4_exp GDN beta dtype Int32 is not a floating dtype");
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) {
              w.out_proj = QuantizedWeight::dense(zero_array({8, 16}));
            }),
            "qwen4_exp GDN output shape [8, 16] does not match [8, 8]");
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) {
              // Plain arrays report shape and dtype in a single text, unlike projections, which
              // have one text for each. A wrong dtype alone therefore prints two equal shapes, as
              // in the norm case below.
              w.conv1d = zero_array({16, 3, 1});
            }),
            "qwen4_exp GDN convolution: expected floating [16, 4, 1], got [16, 3, 1] Float32");
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) { w.norm = zero_array({4}, MlxDtype::Int32); }),
            "qwen4_exp GDN norm: expected floating [4], got [4] Int32");
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) {
              w.a_log = zero_array({1, 2});
            }),
            "qwen4_exp GDN A_log: expected floating [2], got [1, 2] Float32");
  // Any difference in floating type between this array and the float32 projections is allowed
  // here; being floating and having the right shape is what counts.
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) { w.dt_bias = zero_array({2}, MlxDtype::Bfloat16); }), "ok");
  EXPECT_EQ(with([](Qwen4ExpGdnWeights& w) { w.dt_bias = zero_array({3}, MlxDtype::Bfloat16); }),
            "qwen4_exp GDN dt_bias: expected floating [2], got [3] Bfloat16");
}

// Element i is scale * (((7 i) mod 11) - 5) / 5, in the given element type.
MlxArray pattern_array(const std::vector<int32_t>& shape, float scale, MlxDtype dtype) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  // With a scale of 1, the first elements are -1, 0.4 and -0.4, from 0, 7 and 14 mod 11 = 3. As 7
  // and 11 share no factor, each run of 11 elements takes all eleven levels. The cast to int must
  // come before subtracting 5, or the unsigned value would wrap below zero.
  for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(static_cast<int>((7 * i) % 11) - 5) / 5.0f;
  return mlx_sys::ops::astype(mlx_sys::ops::reshape(MlxArray::from_f32_slice(v), shape), dtype);
}

std::vector<float> host_values(const MlxArray& a) {
  // MLX arrays are lazy and may be strided views, so the values are made contiguous and evaluated
  // before the raw data is read. The result is copied out because the span points into a local
  // array.
  MlxArray f = mlx_sys::ops::contiguous(mlx_sys::ops::astype(a, MlxDtype::Float32));
  // A fatal assertion cannot be used in a function that returns a value, so this one records the
  // failure and carries on.
  EXPECT_TRUE(mlx_sys::try_eval({&f}).ok());
  const std::span<const float> v = f.data_f32();
  return {v.begin(), v.end()};
}

// The convolution takes its weight as stored: a float32 convolution weight with entries beyond
// the float16 range, over float16 activations, gives the float32 layer's output up to float16
// rounding, and the carried convolution tail keeps the activation type for the next chunk.
TEST(Qwen4ExpChecks, GdnConvolutionWeightEntersAsStored) {
  const Qwen4ExpGdnGeometry g = small_gdn_geometry();
  auto layer = [&](MlxDtype projections) {
    auto proj = [&](const std::vector<int32_t>& shape, float scale) {
      // Rounded to float16 first, so both layers hold the same projection values.
      return QuantizedWeight::dense(mlx_sys::ops::astype(pattern_array(shape, scale, MlxDtype::Float16), projections));
    };
    Qwen4ExpGdnWeights w;
    // The small scale offsets the huge convolution weight. With inputs of at most 1, the
    // projection stays within 8 * 2e-4 = 0.0016, and four taps of 70000 give at most about 448,
    // well inside float16. An overflow in the output would thus point to the weight having been
    // cast.
    w.in_proj_qkv = proj({16, 8}, 2e-4f);
    w.in_proj_z = proj({8, 8}, 0.1f);
    w.in_proj_a = proj({2, 8}, 0.1f);
    w.in_proj_b = proj({2, 8}, 0.1f);
    w.out_proj = proj({8, 8}, 0.1f);
    w.conv1d = pattern_array({16, 4, 1}, 7e4f, MlxDtype::Float32);  // +-70000 lies beyond float16
    w.a_log = pattern_array({2}, 0.5f, MlxDtype::Float32);
    w.dt_bias = pattern_array({2}, 0.5f, MlxDtype::Float32);
    w.norm = pattern_array({4}, 1.0f, MlxDtype::Float32);
    auto r = Qwen4ExpGdn::create(g, 8, GdnGateActivation::Silu, std::move(w), 1e-6f);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
  };
  const Qwen4ExpGdn half = layer(MlxDtype::Float16), full = layer(MlxDtype::Float32);
  const MlxArray x = pattern_array({1, 3, 8}, 1.0f, MlxDtype::Float16);
  // Both states start out empty and are filled by the first call. Each layer needs its own, since
  // the carried tail has that layer's activation type.
  Qwen4ExpGdnState half_state, full_state;
  auto y_half = gdn_mixer(half, x, half_state, false, false);
  auto y_full = gdn_mixer(full, mlx_sys::ops::astype(x, MlxDtype::Float32), full_state, false, false);
  ASSERT_TRUE(y_half.ok()) << y_half.error();
  ASSERT_TRUE(y_full.ok()) << y_full.error();
  EXPECT_EQ(y_half->dtype(), MlxDtype::Float16);
  const std::vector<float> a = host_values(*y_half), b = host_values(*y_full);
  ASSERT_EQ(a.size(), b.size());
  double diff = 0, norm = 0;
  // The finiteness check comes first so that an overflow is reported with its index instead of
  // ending up as a NaN in the sums.
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_TRUE(std::isfinite(a[i])) << i;
    diff += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    norm += double(b[i]) * b[i];
  }
  // An all-zero reference would make the relative error below meaningless.
  ASSERT_GT(norm, 0.0);
  EXPECT_LT(std::sqrt(diff / norm), 2e-2);
  // The carried arrays may be read only once the state is marked present, so a failure must end
  // the test here.
  ASSERT_TRUE(half_state.present);
  EXPECT_EQ(half_state.conv->dtype(), MlxDtype::Float16);
  // The tail holds the last K - 1 = 3 steps of all C = 16 channels for the one batch row.
  EXPECT_EQ(half_state.conv->shape(), (std::vector<int32_t>{1, 3, 16}));
  // A chunk of one step continues from the carried state: the 3 kept steps and the new one fill
  // the kernel of 4.
  auto next = gdn_mixer(half, pattern_array({1, 1, 8}, 0.5f, MlxDtype::Float16), half_state, false, false);
  ASSERT_TRUE(next.ok()) << next.error();
  for (float v : host_values(*next)) EXPECT_TRUE(std::isfinite(v));
}

// A present gated-delta state against the layer (C = 16, K - 1 = 3, Hv = 2, Dv = Dk = 4).
TEST(Qwen4ExpChecks, GdnStateChecks) {
  const Qwen4ExpGdnGeometry g = small_gdn_geometry();
  auto gdn = Qwen4ExpGdn::create(g, 8, GdnGateActivation::Silu, zero_gdn_weights(), 1e-6f);
  ASSERT_TRUE(gdn.ok()) << gdn.error();
  // The batch and input type are what the caller is about to run, and the two arrays are the state
  // it brings along.
  struct Case {
    std::vector<int32_t> conv;
    MlxDtype conv_dtype;
    std::vector<int32_t> recurrent;
    MlxDtype recurrent_dtype;
    uint64_t batch;
    MlxDtype input;
    std::string want;
  };
  const MlxDtype f32 = MlxDtype::Float32, bf16 = MlxDtype::Bfloat16, f16 = MlxDtype::Float16;
  // The convolution state must have the input's dtype, while the recurrent state stays float32
  // even beside a bfloat16 input. Batches of 0 and 2^31 do not match the arrays either, but their
  // own texts show that the batch is checked before the shapes.
  const std::vector<Case> cases = {
      {{1, 3, 16}, bf16, {1, 2, 4, 4}, f32, 1, bf16, "ok"},
      {{2, 3, 16}, f32, {2, 2, 4, 4}, f32, 2, f32, "ok"},
      {{1, 3, 16}, f32, {1, 2, 4, 4}, f32, 0, f32, "qwen4_exp GDN state batch must be positive"},
      {{1, 3, 16}, f32, {1, 2, 4, 4}, f32, uint64_t{1} << 31, f32, "qwen4_exp GDN state batch exceeds i32"},
      {{1, 4, 16},
       f32,
       {1, 2, 4, 4},
       f32,
       1,
       f32,
       "qwen4_exp GDN conv state: expected floating [1, 3, 16], got [1, 4, 16] Float32"},
      {{1, 3, 16},
       f32,
       {1, 2, 4, 4},
       MlxDtype::Int32,
       1,
       f32,
       "qwen4_exp GDN recurrent state: expected floating [1, 2, 4, 4], got [1, 2, 4, 4] Int32"},
      {{1, 3, 16}, bf16, {1, 2, 4, 4}, f32, 1, f16, "qwen4_exp GDN state dtype mismatch"},
      {{1, 3, 16}, f32, {1, 2, 4, 4}, bf16, 1, f32, "qwen4_exp GDN state dtype mismatch"},
  };
  for (const Case& c : cases) {
    const auto r = gdn->validate_state(zero_array(c.conv, c.conv_dtype), zero_array(c.recurrent, c.recurrent_dtype),
                                       c.batch, c.input);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), c.want) << c.want;
  }
}

TEST(Qwen4ExpChecks, NgramLayoutRefusals) {
  auto make = [](uint64_t vocab, uint32_t eos, std::vector<uint64_t> mult, uint64_t heads_per_ngram,
                 std::vector<uint64_t> sizes, std::vector<uint64_t> offsets, uint64_t rows) {
    auto r =
        NgramLayout::create(vocab, eos, std::move(mult), heads_per_ngram, std::move(sizes), std::move(offsets), rows);
    return r.ok() ? std::string("ok") : r.error();
  };
  // Three multipliers make orders 2 and 3, and two heads for each need four ranges. Four sizes of
  // 4 starting at 0, 4, 8 and 12 fill the 16 rows exactly.
  EXPECT_EQ(make(100, 5, {1, 7, 9}, 2, {4, 4, 4, 4}, {0, 4, 8, 12}, 16), "ok");
  // The end-of-sequence token must be below the vocabulary size, so 100 of 100 is refused.
  EXPECT_EQ(make(100, 100, {1, 7}, 1, {4}, {0}, 16), "invalid Deraz Ariz n-gram vocabulary, EOS or order");
  EXPECT_EQ(make(100, 5, {1, 7, 9}, 2, {4, 4, 4}, {0, 4, 8}, 16),
            "n-gram head buffers do not match orders and heads_per_ngram");
  // A zero multiplier gets the same text as one that is too large.
  EXPECT_EQ(make(100, 5, {1, 0}, 1, {4}, {0}, 16), "n-gram multiplier exceeds the signed hash domain");
  // Token ids go up to 99, and a token of 2 times 2^62 already reaches 2^63, one past the signed
  // 64-bit range.
  EXPECT_EQ(make(100, 5, {1, uint64_t{1} << 62}, 1, {4}, {0}, 16), "n-gram multiplier exceeds the signed hash domain");
  // The first head ends at row 4, so a second one starting at 5 leaves a gap.
  EXPECT_EQ(make(100, 5, {1, 7}, 2, {4, 4}, {0, 5}, 16), "n-gram head ranges must be nonempty and contiguous");
  EXPECT_EQ(make(100, 5, {1, 7}, 2, {4, 0}, {0, 4}, 16), "n-gram head ranges must be nonempty and contiguous");
  // The ranges are contiguous, but 8 + 9 = 17 rows do not fit a table of 16. Ending short of the
  // table is allowed.
  EXPECT_EQ(make(100, 5, {1, 7}, 2, {8, 9}, {0, 8}, 16), "n-gram head range exceeds table rows");
}

// Rows of one token: per order k + 1 the hash of the token and the k tokens before it, taken
// modulo each head's size inside the head's range; an end-of-sequence token resets the history.
TEST(Qwen4ExpChecks, NgramLookupRowsAndHistory) {
  auto layout = NgramLayout::create(100, 5, {3, 7}, 1, {11}, {0}, 16);
  ASSERT_TRUE(layout.ok());
  // An order of 2 looks back one token, so the starting history is a single end-of-sequence token.
  EXPECT_EQ(NgramLayout::initial_history(2, 5), (std::vector<uint32_t>{5}));
  const std::vector<uint32_t> tokens{9, 5, 42};
  auto rows = layout->lookup_rows({5}, tokens);
  ASSERT_TRUE(rows.ok()) << rows.error();
  // Worked through: 27 ^ 35 = 56 gives row 1, 15 ^ 63 = 48 gives row 4, and 126 ^ 35 = 93 gives
  // row 5. The end-of-sequence token itself still sees the 9 before it; the reset takes effect
  // from the next token.
  const std::vector<uint64_t> want{((9 * 3) ^ (5 * 7)) % 11, ((5 * 3) ^ (9 * 7)) % 11, ((42 * 3) ^ (5 * 7)) % 11};
  EXPECT_EQ(rows->first, want);
  EXPECT_EQ(rows->second, (std::vector<uint32_t>{42}));
  // Three positions, two heads per order: token-major rows and a newest-first history.
  auto wide = NgramLayout::create(100, 5, {1, 2, 4}, 2, {4, 4, 4, 4}, {0, 4, 8, 12}, 16);
  ASSERT_TRUE(wide.ok());
  // The history is newest first, so 7 directly precedes the token 1 and 8 comes before that.
  auto more = wide->lookup_rows({7, 8}, std::vector<uint32_t>{1, 2});
  ASSERT_TRUE(more.ok());
  // Two tokens with four heads each give 8 rows, and the first four belong to the first token.
  EXPECT_EQ(more->first.size(), 8u);
  EXPECT_EQ(more->first[0], (1u ^ 14u) % 4);
  // Order 3 extends the hash of order 2 by one more XOR: 1 ^ 14 = 15, then 15 ^ 32 = 47. 47 mod 4
  // = 3 inside the range that starts at 8 gives row 11.
  EXPECT_EQ(more->first[2], 8 + ((1u ^ 14u) ^ 32u) % 4);
  // Two new tokens fill the whole look-back, so 7 and 8 drop out.
  EXPECT_EQ(more->second, (std::vector<uint32_t>{2, 1}));
  // In turn: a history shorter than the order needs, a token equal to the vocabulary size, and a
  // history entry equal to it.
  for (const auto& [history, token] :
       {std::pair{std::vector<uint32_t>{}, 1u}, std::pair{std::vector<uint32_t>{5}, 100u},
        std::pair{std::vector<uint32_t>{100}, 1u}}) {
    EXPECT_EQ(layout->lookup_rows(history, std::vector<uint32_t>{token}).error(),
              "invalid n-gram history or input token");
  }
}

TEST(Qwen4ExpChecks, PleGeometry) {
  Qwen4ExpPleWeights w;
  // Keys span all streams, 2 * 64 = 128 rows, while values have the width of one stream, 64. Both
  // read the embedding of 32.
  w.key_proj = QuantizedWeight::dense(zero_array({128, 32}));
  w.value_proj = QuantizedWeight::dense(zero_array({64, 32}));
  w.norm_key = w.norm_query = w.norm_conv = zero_array({128});
  w.conv1d = zero_array({128, 3, 1});
  auto ple = Qwen4ExpPle::create(2, 64, 32, 3, 3, w, 1e-6f);
  ASSERT_TRUE(ple.ok()) << ple.error();
  // The dilated kernel reaches back (3 - 1) * 3 = 6 rows, which is what has to be kept between
  // calls.
  EXPECT_EQ(ple->history_rows, 6);
  EXPECT_EQ(Qwen4ExpPle::create(2, 64, 0, 3, 3, w, 1e-6f).error(), "qwen4_exp ple embedding dim 0 is invalid");
  EXPECT_EQ(Qwen4ExpPle::create(2, 64, 32, 0, 3, w, 1e-6f).error(),
            "qwen4_exp ple convolution geometry is invalid: kernel=0, dilation=3");
  // A kernel of 4 is a valid geometry in itself; it fails against the stored weight, which has 3
  // taps.
  EXPECT_EQ(Qwen4ExpPle::create(2, 64, 32, 4, 3, w, 1e-6f).error(),
            "qwen4_exp conv_weight shape [128, 3, 1] does not match [128, 4, 1]");
  Qwen4ExpPleWeights wide = w;
  wide.value_proj = QuantizedWeight::dense(zero_array({128, 32}));
  EXPECT_EQ(Qwen4ExpPle::create(2, 64, 32, 3, 3, wide, 1e-6f).error(),
            "qwen4_exp value_proj shape [128, 32] does not match [64, 32]");
}

// The element-wise gated-delta step switch follows the boolean rule of the switches: blanks
// around the word are trimmed, any letter case counts, and every other text is off.
TEST(Qwen4ExpChecks, GdnSingleStepSwitchReading) {
  // An empty optional stands for an unset variable, which is kept apart from one set to the empty
  // text.
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, false}, {"1", true},  {" 1", true}, {"TRUE\t", true}, {" on ", true},    {"Yes", true},
      {"", false},           {"0", false}, {"2", false}, {"off", false},   {"enable", false},
  };
  for (const auto& c : cases) {
    // The override lasts for one pass of the loop. The switch must read the environment on each
    // call: a value remembered from the first case would fail the later ones.
    base::ScopedEnvOverride sw("ZO_MLX_FLASH_NEXT_GDN_METAL", c.value);
    // The quotes in the message make leading and trailing blanks visible.
    EXPECT_EQ(gdn_single_step_switch_on(), c.on) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

}  // namespace
}  // namespace zo::model
