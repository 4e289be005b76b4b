// Family contracts: mixture-of-experts layers, GPT-OSS blocks, latent attention, the hybrid and
// DeepSeek V4 layer contracts, raro_viderev and Whisper.

#include <gtest/gtest.h>

#include <tuple>

#include "core/manifest/validate.h"
#include "core/manifest/validate_test_util.h"

namespace zo::core {
namespace {

using namespace validate_testing;  // NOLINT(google-build-using-namespace): test fixtures

using Rows = std::vector<std::tuple<std::string, R, Shape>>;

// Appends the rows to what the manifest already holds and replaces nothing. A name that is already
// present would fail as a duplicate tensor name before the family contract is reached, so a test
// that swaps a tensor erases the old one first.
void add_layer_tensors(NativeModelManifest& m, std::uint32_t layer, const Rows& rows) {
  for (const auto& [name, role, shape] : rows) m.tensors.push_back(tensor(name, role, layer, shape));
}

// Each test gets its own directory, because gtest builds a new fixture object per test; the
// config.json that the Whisper test writes is not seen by the others. The family tests share one
// path: build a valid manifest, change one thing, and compare the single message that check()
// returns.
class FamilyTest : public ::testing::Test {
 protected:
  // Entry validation looks at the file's metadata only: it must exist, be a regular file and be
  // long enough for offset plus length. A sparse file meets that without real weights.
  void SetUp() override { dir_.sparse("model.safetensors", kFileSize); }
  // Returns "ok" or the text of the first failed check. Lengths are fitted at this point, after a
  // case has changed shapes or dtypes, so that a wrong shape is reported by the family contract
  // and not as a byte range problem.
  std::string check(const NativeModelManifest& m) const {
    return validate_message(dir_.path(), with_fitted_lengths(m));
  }
  TempDir dir_;
};

// Layer 0 routed over E = 4 experts of width I = 32 (k = 2); layer 1 stays dense.
NativeModelManifest moe_manifest(const char* family) {
  // The base model has hidden size 64 and 4 query heads of 16. The shapes below follow from that:
  // the router is [E, 64], gate and up are [E, I, 64], and down is [E, 64, I].
  NativeModelManifest m = base_manifest();
  m.model_family = family;
  m.moe.expert_count = 4;
  m.moe.experts_per_token = 2;
  m.moe.expert_intermediate_size = 32;
  // The dense feed-forward tensors of layer 0 go, so that the expert tensors are its only
  // feed-forward path. Layer 1 keeps its own, which also tests that one model may hold both kinds
  // of layer.
  erase(m, "l0.gate");
  erase(m, "l0.up");
  erase(m, "l0.down");
  add_layer_tensors(m, 0,
                    {{"l0.router", R::FfnGateInp, {4, 64}},
                     {"l0.gate_exps", R::FfnGateExps, {4, 32, 64}},
                     {"l0.up_exps", R::FfnUpExps, {4, 32, 64}},
                     {"l0.down_exps", R::FfnDownExps, {4, 64, 32}}});
  return m;
}

// The shared expert has the same width as a routed one here, 32, but no leading expert dimension.
// The gate input is a single row over the hidden size, and it is optional because llama4 passes
// without it.
void add_shared_expert(NativeModelManifest& m, bool with_gate_inp) {
  if (with_gate_inp) {
    add_layer_tensors(m, 0, {{"l0.sh_inp", R::FfnSharedExpertGateInp, {1, 64}}});
  }
  add_layer_tensors(m, 0,
                    {{"l0.sh_gate", R::FfnSharedExpertGate, {32, 64}},
                     {"l0.sh_up", R::FfnSharedExpertUp, {32, 64}},
                     {"l0.sh_down", R::FfnSharedExpertDown, {64, 32}}});
}

TEST_F(FamilyTest, MixtureOfExperts) {
  EXPECT_EQ(check(moe_manifest("qwen3")), "ok");
  // These families always need the shared expert, with its gate input unless exempt.
  NativeModelManifest qwen35 = moe_manifest("qwen3_5");
  // All the shared expert tensors are absent at this point. Only the first failed check is
  // reported, so the expected text names the gate input alone.
  EXPECT_EQ(check(qwen35), "layer 0 is missing required tensor role ffn_shared_expert_gate_inp");
  add_shared_expert(qwen35, true);
  EXPECT_EQ(check(qwen35), "ok");
  NativeModelManifest llama4 = moe_manifest("llama4");
  add_shared_expert(llama4, false);
  EXPECT_EQ(check(llama4), "ok");

  const std::vector<Mutation> cases = {
      {"packed and split",
       [](auto& m) {
         // The split gate and up tensors are still present. The packed one is well formed, with 64
         // = 2 * 32 rows for gate and up together, so it is the mix that is refused and not a
         // shape.
         add_layer_tensors(m, 0, {{"l0.gu", R::FfnGateUpExpsPacked, {4, 64, 64}}});
       },
       "layer 0 must not mix ffn_gate_up_exps_packed with ffn_gate_exps/ffn_up_exps"},
      {"only gate", [](auto& m) { erase(m, "l0.up_exps"); },
       "layer 0 must provide ffn_gate_up_exps_packed or ffn_gate_exps/ffn_up_exps"},
      {"down shape",
       [](auto& m) {
         // Swaps the last two dimensions, which gives the layout of gate and up. The element count
         // stays the same, so only a check of the dimensions in order can tell.
         named(m, "l0.down_exps").shape = {4, 32, 64};
       },
       "tensor ffn_down_exps must have shape [4, 64, 32], got [4, 32, 64]"},
      {"router shape",
       [](auto& m) {
         named(m, "l0.router").shape = {8, 64};
       },
       "tensor ffn_gate_inp must have shape [4, 64], got [8, 64]"},
      {"packed experts",
       [](auto& m) {
         erase(m, "l0.gate_exps");
         erase(m, "l0.up_exps");
         // Packed experts replace the split pair: 4 experts, 2 * 32 = 64 rows, hidden size 64.
         // Both split tensors have to be erased first, or the case would fail as a mix of layouts.
         add_layer_tensors(m, 0, {{"l0.gu", R::FfnGateUpExpsPacked, {4, 64, 64}}});
         quantize(named(m, "l0.gu"));
       },
       "ok"},
      {"packed experts rank",
       [](auto& m) {
         erase(m, "l0.gate_exps");
         erase(m, "l0.up_exps");
         // The expert dimension is missing. The expected message shows [4, 8] and not [4, 64]
         // because quantize() changes the shape to the stored one, where the last dimension is
         // counted in packed words.
         add_layer_tensors(m, 0, {{"l0.gu", R::FfnGateUpExpsPacked, {4, 64}}});
         quantize(named(m, "l0.gu"));
       },
       "tensor ffn_gate_up_exps_packed must have rank 3 for quantized shape, got [4, 8]"},
      {"gemma4 norms", [](auto& m) { m.model_family = "gemma4"; },
       "layer 0 is missing required tensor role attention_post_norm"},
      {"shared width",
       [](auto& m) {
         // The qwen3 family passes without a shared expert, as the first check of this test shows.
         // Once one is present its shapes are still held to the contract.
         add_shared_expert(m, true);
         named(m, "l0.sh_down").shape = {64, 16};
       },
       "tensor ffn_shared_expert_down must have shape [64, 32], got [64, 16]"},
  };
  for (const Mutation& c : cases) {
    // A new manifest for each case, so that one mutation cannot hide or cause the failure of the
    // next. The other case loops in this file work the same way.
    NativeModelManifest m = moe_manifest("qwen3");
    c.apply(m);
    EXPECT_EQ(check(m), c.expected) << c.what;
  }
}

// GPT-OSS layer 0 with native MXFP4 expert blocks: E = 2, I = H = 64.
NativeModelManifest gpt_oss_manifest() {
  // Shapes of the blocks: gate and up are packed together, so they have 2 * I = 128 rows, and down
  // has H = 64. Each row of 64 values is split into 64 / 32 = 2 groups, and a group of 32 values
  // at 4 bits takes 16 bytes. The scales have one entry per group, hence the same shape without
  // the last dimension.
  NativeModelManifest m = base_manifest();
  m.model_family = "gpt_oss";
  m.moe = {};
  m.moe.expert_count = 2;
  m.moe.experts_per_token = 1;
  m.moe.expert_intermediate_size = 64;
  erase(m, "l0.gate");
  erase(m, "l0.up");
  erase(m, "l0.down");
  add_layer_tensors(m, 0,
                    {{"l0.router", R::FfnGateInp, {2, 64}},
                     {"l0.sink", R::AttnSink, {4}},
                     {"l0.gu_blocks", R::FfnGateUpExpsMxfp4Blocks, {2, 128, 2, 16}},
                     {"l0.gu_scales", R::FfnGateUpExpsMxfp4Scales, {2, 128, 2}},
                     {"l0.d_blocks", R::FfnDownExpsMxfp4Blocks, {2, 64, 2, 16}},
                     {"l0.d_scales", R::FfnDownExpsMxfp4Scales, {2, 64, 2}}});
  // Blocks and scales are raw bytes that carry no quantisation descriptor. The entry check accepts
  // u8 without one as long as source_quantized is false; the family contract is what demands u8,
  // as the dtype case below shows.
  for (const char* name : {"l0.gu_blocks", "l0.gu_scales", "l0.d_blocks", "l0.d_scales"}) {
    named(m, name).dtype = NativeTensorDataType::U8;
  }
  return m;
}

TEST_F(FamilyTest, GptOssMxfp4Blocks) {
  EXPECT_EQ(check(gpt_oss_manifest()), "ok");
  const std::vector<Mutation> cases = {
      {"missing sink", [](auto& m) { erase(m, "l0.sink"); }, "layer 0 is missing required tensor role attn_sink"},
      {"three of four", [](auto& m) { erase(m, "l0.d_scales"); },
       "layer 0 must provide dense FFN tensors or MoE expert tensors"},
      {"three of four with dense",
       [](auto& m) {
         // With one block tensor gone, the layer would count as having no feed-forward path at
         // all, which is the message of the case before. The dense tensors added here satisfy that
         // earlier check, so that the rule about the incomplete set of four is reached.
         erase(m, "l0.d_scales");
         add_layer_tensors(
             m, 0,
             {{"l0.gate", R::FfnGate, {128, 64}}, {"l0.up", R::FfnUp, {128, 64}}, {"l0.down", R::FfnDown, {64, 128}}});
       },
       "layer 0 must provide all four GPT-OSS MXFP4 block/scale tensors"},
      {"mixed",
       [](auto& m) {
         // The shape is right for this model, [2, 64, 64], so the case fails only because both
         // expert layouts are present.
         add_layer_tensors(m, 0, {{"l0.down_exps", R::FfnDownExps, {2, 64, 64}}});
       },
       "layer 0 must not mix GPT-OSS MXFP4 blocks with sanitized expert tensors"},
      {"dtype", [](auto& m) { named(m, "l0.gu_scales").dtype = NativeTensorDataType::Bf16; },
       "layer 0 ffn_gate_up_exps_mxfp4 blocks and scales must use u8"},
      {"block shape",
       [](auto& m) {
         // Halves the bytes per group from 16 to 8. The message prints blocks and scales together,
         // so the unchanged scale shape appears in it as well.
         named(m, "l0.d_blocks").shape = {2, 64, 2, 8};
       },
       "layer 0 ffn_down_exps_mxfp4 must have block shape [2, 64, 2, 16] and scale shape "
       "[2, 64, 2], got [2, 64, 2, 8] and [2, 64, 2]"},
      {"group of 32", [](auto& m) { m.moe.expert_intermediate_size = 48; },
       "layer 0 GPT-OSS MXFP4 dimensions must be divisible by group size 32"},
  };
  for (const Mutation& c : cases) {
    NativeModelManifest m = gpt_oss_manifest();
    c.apply(m);
    EXPECT_EQ(check(m), c.expected) << c.what;
  }
}

// GLM latent attention on layer 0: ranks 8, nope 8 + rope 8 = head dim 16, value 8.
NativeModelManifest mla_manifest() {
  // Derivation of the shapes, with 4 heads: qb has 4 * 16 = 64 rows, kv_a has rank 8 + rope 8 =
  // 16, and its norm covers the rank part only, 8. kv_b has 4 * (nope 8 + value 8) = 64 rows, and
  // the output reads 4 * value 8 = 32 columns.
  NativeModelManifest m = base_manifest();
  m.model_family = "glm4_moe_lite";
  // All five values are equal, so this fixture would not notice two of them being swapped. A test
  // of their order needs distinct numbers.
  m.mla_attention = {8, 8, 8, 8, 8};
  // The standard projections must go, since a layer that has them next to the latent ones is
  // refused; the "mixed with q" case puts one back to show it.
  for (const char* name : {"l0.q", "l0.k", "l0.v"}) erase(m, name);
  named(m, "l0.o").shape = {64, 32};
  add_layer_tensors(m, 0,
                    {{"l0.qa", R::AttentionQa, {8, 64}},
                     {"l0.qa_norm", R::AttentionQaNorm, {8}},
                     {"l0.qb", R::AttentionQb, {64, 8}},
                     {"l0.kv_a", R::AttentionKvA, {16, 64}},
                     {"l0.kv_a_norm", R::AttentionKvANorm, {8}},
                     {"l0.kv_b", R::AttentionKvB, {64, 8}}});
  return m;
}

TEST_F(FamilyTest, LatentAttention) {
  EXPECT_EQ(check(mla_manifest()), "ok");
  const std::vector<Mutation> cases = {
      {"two layouts",
       [](auto& m) {
         // The split pair is valid in itself, with one [8, 8] matrix per head. It fails because
         // kv_b is still there and exactly one of the two layouts may be given.
         add_layer_tensors(m, 0,
                           {{"l0.eq", R::AttentionEmbedQ, {4, 8, 8}}, {"l0.uo", R::AttentionUnembedOut, {4, 8, 8}}});
       },
       "layer 0 must provide exactly one MLA KV-B layout: attention_kv_b or attention_embed_q "
       "plus attention_unembed_out"},
      {"split layout",
       [](auto& m) {
         // Here kv_b is erased, so the choice of layout passes and the check goes on to the shapes
         // of the pair. The 9 in the second tensor is the only fault.
         erase(m, "l0.kv_b");
         add_layer_tensors(m, 0,
                           {{"l0.eq", R::AttentionEmbedQ, {4, 8, 8}}, {"l0.uo", R::AttentionUnembedOut, {4, 8, 9}}});
       },
       "tensor attention_unembed_out must have shape [4, 8, 8], got [4, 8, 9]"},
      {"mixed with q",
       [](auto& m) {
         add_layer_tensors(m, 0, {{"l0.q", R::AttentionQ, {64, 64}}});
       },
       "layer 0 must not mix MLA attention with standard Q/K/V tensors"},
      {"qb rows",
       [](auto& m) {
         named(m, "l0.qb").shape = {32, 8};
       },
       "tensor attention_qb must have shape [64, 8], got [32, 8]"},
      {"output width",
       [](auto& m) {
         // A width of 64 = 4 * 16 would fit standard attention, where values are as wide as the
         // head. Latent attention sizes it by the value dimension, 4 * 8 = 32.
         named(m, "l0.o").shape = {64, 64};
       },
       "tensor attention_o must have shape [64, 32], got [64, 64]"},
  };
  for (const Mutation& c : cases) {
    NativeModelManifest m = mla_manifest();
    c.apply(m);
    EXPECT_EQ(check(m), c.expected) << c.what;
  }
}

TEST_F(FamilyTest, QueryOnlyLayers) {
  // Layer 1 reuses layer 0's keys and values: it carries only its query and output.
  NativeModelManifest m = base_manifest();
  // Maps layer 1 to layer 0 as the source of its keys and values. With this entry the missing key
  // and value tensors of layer 1 are accepted.
  m.kv_shared_source_layers = {{1, 0}};
  erase(m, "l1.k");
  erase(m, "l1.v");
  EXPECT_EQ(check(m), "ok");
  // The head count is worked out from the rows of the query: 48 / 16 = 3, while the manifest says
  // 4. There is no key or value tensor in this layer to compare with.
  named(m, "l1.q").shape = {48, 64};
  EXPECT_EQ(check(m),
            "layer 1 Q-only attention head count must match manifest q_heads=4, resolved "
            "q_heads=3");
  // With the output gate the query rows are doubled and must split evenly.
  m.attn_output_gate = true;
  // The flag holds for the whole manifest, so layer 0 needs the doubled query too: 2 * 4 * 16 =
  // 128 rows. If only layer 1 were changed, layer 0 would fail first.
  named(m, "l0.q").shape = {128, 64};
  named(m, "l1.q").shape = {128, 64};
  EXPECT_EQ(check(m), "ok");
  // An odd row count cannot be halved into query and gate, and it is reported before any head
  // count is derived from it.
  named(m, "l1.q").shape = {127, 64};
  EXPECT_EQ(check(m), "layer 1 attention_q rows 127 must be even when attn_output_gate is enabled");
}

// Nemotron-H: layer 0 a Mamba-2 mixer, layer 1 attention.
NativeModelManifest nemotron_manifest() {
  NativeModelManifest m = base_manifest();
  m.model_family = "nemotron_h";
  m.layer_types = {"M", "*"};
  m.linear_attention = {1, 1, 1, 1, 1, 4};
  // Only the attention norm of layer 0 is kept. Global tensors have no layer index, and an empty
  // optional does not compare equal to 0, so they survive the erase.
  std::erase_if(m.tensors, [](const NativeTensorSpec& t) { return t.layer_index == 0u && t.role != R::AttentionNorm; });
  add_layer_tensors(m, 0,
                    {{"l0.qkvz", R::LinearAttentionInProjQkvz, {4, 64}},
                     {"l0.conv", R::LinearAttentionConv1d, {3, 4}},
                     {"l0.dt", R::LinearAttentionDtBias, {1}},
                     {"l0.alog", R::LinearAttentionALog, {1}},
                     {"l0.lnorm", R::LinearAttentionNorm, {1}},
                     {"l0.out", R::LinearAttentionOutProj, {64, 1}}});
  return m;
}

TEST_F(FamilyTest, NemotronHybridLayers) {
  EXPECT_EQ(check(nemotron_manifest()), "ok");
  const std::vector<Mutation> cases = {
      {"no linear block", [](auto& m) { m.linear_attention = {}; },
       "nemotron_h layer 0 is mamba but linear_attention is not configured"},
      {"incomplete mamba", [](auto& m) { erase(m, "l0.dt"); },
       "nemotron_h layer 0 is mamba but missing Mamba-2 mixer tensors"},
      {"attention", [](auto& m) { erase(m, "l1.v"); },
       "nemotron_h layer 1 is attention but missing Q/K/V/O projections"},
      {"mlp",
       [](auto& m) {
         // Layer 1 still has its attention tensors here. The "-" entry makes the validator look
         // for the up and down projections, so the missing up tensor is what counts.
         m.layer_types = {"M", "-"};
         erase(m, "l1.up");
       },
       "nemotron_h layer 1 is mlp but missing up/down projections"},
      {"unknown",
       [](auto& m) {
         // This value is a valid layer type in general, so it gets past the common check and is
         // refused by the Nemotron contract, whose own markers are "M", "*" and "-".
         m.layer_types = {"M", "sliding_attention"};
       },
       "nemotron_h layer 1 has unknown layer_types entry \"sliding_attention\""},
      {"lower case",
       [](auto& m) {
         // The markers are case-sensitive. A lower case "m" is refused by the common layer_types
         // check, whose message does not mention the family.
         m.layer_types = {"m", "*"};
       },
       "layer_types[0] must be sliding_attention or full_attention, got \"m\""},
      {"attention shape",
       [](auto& m) {
         // Keys need 2 key/value heads * 16 = 32 rows, so attention layers of a hybrid model still
         // go through the ordinary shape checks.
         named(m, "l1.k").shape = {16, 64};
       },
       "tensor attention_k must have shape [32, 64], got [16, 64]"},
  };
  for (const Mutation& c : cases) {
    NativeModelManifest m = nemotron_manifest();
    c.apply(m);
    EXPECT_EQ(check(m), c.expected) << c.what;
  }
}

// DeepSeek V4, one layer: 4 heads of 16 (W = 64), q rank 8, o rank 4 in 2 groups, E = 4, I = 32.
NativeModelManifest deepseek_manifest() {
  NativeModelManifest m = base_manifest();
  m.model_family = "deepseek_v4";
  m.layer_count = 1;
  // Layer 1 is dropped entirely to match layer_count 1, and layer 0 keeps just its two norms. The
  // global tensors stay because they have no layer index.
  std::erase_if(m.tensors, [](const NativeTensorSpec& t) {
    return t.layer_index == 1u || (t.layer_index == 0u && t.role != R::AttentionNorm && t.role != R::FfnNorm);
  });
  m.moe.expert_count = 4;
  m.moe.experts_per_token = 2;
  m.moe.expert_intermediate_size = 32;
  // One entry per layer. Ratio 128 passes with the compressor tensors alone; the cases below show
  // that ratio 4 also asks for indexer tensors and that ratio 0 forbids the compressor ones.
  m.deepseek_v4.compress_ratios = {128};
  m.deepseek_v4.attention.head_dim = 16;
  m.deepseek_v4.attention.q_lora_rank = 8;
  m.deepseek_v4.attention.o_lora_rank = 4;
  m.deepseek_v4.attention.o_groups = 2;
  // The head tensors belong to the model and not to a layer, so they are added with an empty layer
  // index instead of through add_layer_tensors().
  for (auto [name, role] : std::vector<std::pair<const char*, R>>{
           {"hc_fn", R::HcHeadFn}, {"hc_base", R::HcHeadBase}, {"hc_scale", R::HcHeadScale}}) {
    m.tensors.push_back(tensor(name, role, std::nullopt, {4}));
  }
  // The output projection is split by group: out_a is [groups 2, rank 4, 64 / 2 = 32], and out_b
  // takes the 2 * 4 = 8 joined values back to 64. Keys and values share one projection of a single
  // head width, 16, and its norm has the same size. The correction bias has one value per expert.
  add_layer_tensors(m, 0,
                    {{"qa", R::AttentionQa, {8, 64}},
                     {"qa_norm", R::AttentionQaNorm, {8}},
                     {"qb", R::AttentionQb, {64, 8}},
                     {"kv", R::AttentionKv, {16, 64}},
                     {"kv_norm", R::AttentionKvNorm, {16}},
                     {"out_a", R::AttentionOutA, {2, 4, 32}},
                     {"out_b", R::AttentionOutB, {64, 8}},
                     {"hc_attn_fn", R::HcAttnFn, {4}},
                     {"hc_attn_base", R::HcAttnBase, {4}},
                     {"hc_attn_scale", R::HcAttnScale, {4}},
                     {"hc_ffn_fn", R::HcFfnFn, {4}},
                     {"hc_ffn_base", R::HcFfnBase, {4}},
                     {"hc_ffn_scale", R::HcFfnScale, {4}},
                     {"router", R::FfnGateInp, {4, 64}},
                     {"bias", R::FfnGateInpCorrectionBias, {4}},
                     {"gate_exps", R::FfnGateExps, {4, 32, 64}},
                     {"up_exps", R::FfnUpExps, {4, 32, 64}},
                     {"down_exps", R::FfnDownExps, {4, 64, 32}},
                     {"ckv", R::CompressorKv, {4}},
                     {"cgate", R::CompressorGate, {4}},
                     {"cape", R::CompressorApe, {4}},
                     {"cnorm", R::CompressorNorm, {4}}});
  return m;
}

TEST_F(FamilyTest, DeepseekV4Layers) {
  EXPECT_EQ(check(deepseek_manifest()), "ok");
  const std::vector<Mutation> cases = {
      {"head roles", [](auto& m) { erase(m, "hc_scale"); },
       "manifest is missing required global tensor role hc_head_scale"},
      {"ratio count", [](auto& m) { m.deepseek_v4.compress_ratios = {}; },
       "deepseek_v4.compress_ratios must contain one entry per layer, got 0 for layer_count 1"},
      {"ratio value", [](auto& m) { m.deepseek_v4.compress_ratios = {5}; },
       "deepseek_v4.compress_ratios[0] must be 0, 4, or 128, got 5"},
      {"missing role", [](auto& m) { erase(m, "kv_norm"); },
       "deepseek_v4 layer 0 is missing required tensor role attention_kv_norm"},
      {"expert layout",
       [](auto& m) {
         // The split gate and up tensors are still there, so two layouts are present. The same
         // rule as for other families is reported here with a message of this family's own.
         add_layer_tensors(m, 0, {{"gu", R::FfnGateUpExpsPacked, {4, 64, 64}}});
       },
       "deepseek_v4 layer 0 must provide exactly one routed-expert layout: "
       "ffn_gate_up_exps_packed or ffn_gate_exps plus ffn_up_exps"},
      {"compressor on ratio 0", [](auto& m) { m.deepseek_v4.compress_ratios = {0}; },
       "deepseek_v4 layer 0 must not provide compressor role CompressorKv with compress_ratio 0"},
      {"indexer on ratio 4", [](auto& m) { m.deepseek_v4.compress_ratios = {4}; },
       "deepseek_v4 layer 0 is missing required tensor role indexer_proj"},
      {"hash layer", [](auto& m) { m.deepseek_v4.num_hash_layers = 1; },
       "deepseek_v4 layer 0 must provide ffn_gate_tid2eid on hash layers (index < "
       "num_hash_layers) or ffn_gate_inp_correction_bias otherwise, exactly one"},
      {"groups", [](auto& m) { m.deepseek_v4.attention.o_groups = 3; },
       "deepseek_v4 num_heads * head_dim (64) must be divisible by o_groups (3)"},
      {"out_a",
       [](auto& m) {
         // The group and rank dimensions are right; only the input width per group is wrong, 16 in
         // place of 64 / 2 = 32.
         named(m, "out_a").shape = {2, 4, 16};
       },
       "tensor attention_out_a must have shape [2, 4, 32], got [2, 4, 16]"},
      {"out_a as matrix",
       [](auto& m) {
         // The groups may also be folded into the rows, 2 * 4 = 8, with the width per group
         // unchanged. This is an accepted form and not an error case.
         named(m, "out_a").shape = {8, 32};
       },
       "ok"},
      {"unconfigured", [](auto& m) { m.deepseek_v4.attention.o_lora_rank.reset(); },
       "deepseek_v4.attention.o_lora_rank must be configured"},
  };
  for (const Mutation& c : cases) {
    NativeModelManifest m = deepseek_manifest();
    c.apply(m);
    EXPECT_EQ(check(m), c.expected) << c.what;
  }
}

// The optional scalars are filled in because this contract asks for fields by name, as the
// rope_theta_swa case shows. Both layers also get a separate output gate and the two post norms,
// and the layer types must alternate between sliding and full attention.
NativeModelManifest raro_manifest() {
  NativeModelManifest m = base_manifest();
  m.model_family = "raro_viderev";
  m.rms_norm_eps = 1e-6f;
  m.post_norm_eps = 1e-6f;
  m.attention_scale_multiplier = 1.0f;
  m.final_logits_scale = 1.0f;
  m.final_logit_softcapping = 30.0f;
  m.rope_theta = 10000;
  m.rope_theta_swa = 10000;
  m.sliding_window_size = 512;
  m.layer_types = {"sliding_attention", "full_attention"};
  for (std::uint32_t l = 0; l < 2; ++l) {
    const std::string p = "l" + std::to_string(l) + ".";
    add_layer_tensors(m, l,
                      {{p + "gate_out", R::AttentionOutputGate, {64, 64}},
                       {p + "post_norm", R::AttentionPostNorm, {64}},
                       {p + "ffn_post_norm", R::FfnPostNorm, {64}}});
  }
  return m;
}

TEST_F(FamilyTest, RaroViderevContract) {
  EXPECT_EQ(check(raro_manifest()), "ok");
  const std::vector<Mutation> cases = {
      {"field", [](auto& m) { m.rope_theta_swa.reset(); }, "raro_viderev requires rope_theta_swa"},
      {"layer types",
       [](auto& m) {
         // Both entries are valid layer types and the count is right, but there is no sliding
         // layer, so the two kinds do not interleave.
         m.layer_types = {"full_attention", "full_attention"};
       },
       "raro_viderev requires one interleaved sliding_attention/full_attention layer_type per "
       "layer"},
      {"output gate flag", [](auto& m) { m.attn_output_gate = true; },
       "raro_viderev uses AttentionOutputGate tensors and must not set attn_output_gate"},
      {"hidden scale", [](auto& m) { m.hidden_states_scale = 2.0f; }, "raro_viderev must not set hidden_states_scale"},
      {"moe", [](auto& m) { m.moe.expert_count = 4; },
       "raro_viderev does not support linear attention, MLA, MoE, or shared/value-from-key KV "
       "layouts"},
      {"gate tensor", [](auto& m) { erase(m, "l1.gate_out"); },
       "layer 1 is missing required tensor role attn_out_gate"},
      {"gate shape",
       [](auto& m) {
         // A gate has to be square over 4 * 16 = 64 here. The failure names the tensor by its
         // role, as in the other shape messages, and not by its name l0.gate_out.
         named(m, "l0.gate_out").shape = {64, 32};
       },
       "tensor attn_out_gate must have shape [64, 64], got [64, 32]"},
  };
  for (const Mutation& c : cases) {
    NativeModelManifest m = raro_manifest();
    c.apply(m);
    EXPECT_EQ(check(m), c.expected) << c.what;
  }
}

// Whisper: S = 8 over 2 heads, one audio and one text block, 2 mel bins.
constexpr const char* kWhisperConfig =
    R"({"model_type": "whisper", "n_mels": 2, "n_audio_ctx": 1500, "n_audio_state": 8,
        "n_audio_head": 2, "n_audio_layer": 1, "n_vocab": 51865, "n_text_ctx": 4,
        "n_text_state": 8, "n_text_head": 2, "n_text_layer": 1})";

// Built from nothing instead of from base_manifest(), since Whisper tensors are known by their
// checkpoint names: each has role Other and no layer index. The sizes must agree with
// kWhisperConfig: conv1 is [state 8, 3, mel bins 2], mlp1 widens 8 to 4 * 8 = 32, and the position
// table has n_text_ctx = 4 rows.
NativeModelManifest whisper_manifest() {
  NativeModelManifest m;
  m.schema_version = kNativeManifestSchemaVersion;
  m.model_family = "whisper";
  m.layer_count = 1;
  m.hidden_size = 8;
  m.attention_head_count = 2;
  m.attention_head_dim = 4;
  m.kv_head_count = 2;
  m.vocab_size = 51865;
  const std::vector<std::pair<const char*, Shape>> rows = {
      {"encoder.conv1.weight", {8, 3, 2}},
      {"encoder.conv2.weight", {8, 3, 8}},
      {"encoder.ln_post.weight", {8}},
      {"decoder.token_embedding.weight", {51865, 8}},
      {"decoder.positional_embedding", {4, 8}},
      {"decoder.ln.weight", {8}},
      {"encoder.blocks.0.attn.query.weight", {8, 8}},
      {"encoder.blocks.0.mlp1.weight", {32, 8}},
      {"encoder.blocks.0.mlp2.weight", {8, 32}},
      {"decoder.blocks.0.attn.query.weight", {8, 8}},
      {"decoder.blocks.0.cross_attn.query.weight", {8, 8}},
      {"decoder.blocks.0.cross_attn.key.weight", {8, 8}},
      {"decoder.blocks.0.cross_attn.value.weight", {8, 8}},
  };
  for (const auto& [name, shape] : rows) m.tensors.push_back(tensor(name, R::Other, std::nullopt, shape));
  return m;
}

// Replaces the first match only, so the pattern must be specific enough: "n_text_state": 8 is
// given with its key because other fields hold an 8 too. The pattern must occur in the text;
// otherwise find() returns npos and replace() throws std::out_of_range.
std::string with(std::string config, const std::string& from, const std::string& to) {
  return config.replace(config.find(from), from.size(), to);
}

TEST_F(FamilyTest, WhisperContract) {
  const NativeModelManifest m = whisper_manifest();
  const std::string config_path = (dir_.path() / "config.json").string();
  // The tensor file exists but config.json has not been written yet, so this is the read failure
  // of the second file. The path in the message is the one built above.
  EXPECT_EQ(check(m),
            "failed to read native model manifest " + config_path + ": No such file or directory (os error 2)");
  dir_.write("config.json", "{\"model_type\": ");
  // rfind() with position 0 can match only at the start, so this tests the prefix. The parser's
  // own description after it is left open.
  EXPECT_EQ(check(m).rfind("failed to parse native model manifest " + config_path + ": ", 0), 0u);
  dir_.write("config.json", kWhisperConfig);
  EXPECT_EQ(check(m), "ok");

  // Each config differs from the valid one in one respect, while the manifest stays the same. The
  // "[]" entry is valid JSON without an object to hold model_type, and gets the same message as a
  // wrong type. The 4000000000 layers must fail at the first block that is missing, number 1,
  // without work in proportion to the count.
  const std::vector<std::pair<std::string, std::string>> configs = {
      {with(kWhisperConfig, "\"whisper\"", "\"llama\""), "Whisper manifest requires config.json model_type=whisper"},
      {"[]", "Whisper manifest requires config.json model_type=whisper"},
      {with(kWhisperConfig, "\"n_text_head\": 2", "\"n_text_head\": 0"),
       "Whisper config requires positive n_text_head"},
      {with(kWhisperConfig, "\"n_text_state\": 8", "\"n_text_state\": 16"),
       "Whisper audio/text state widths must match, got 8/16"},
      {with(kWhisperConfig, "51865", "51864"),
       "Whisper native tokenizer supports multilingual vocabularies 51865/51866, got 51864"},
      {with(kWhisperConfig, "\"n_audio_head\": 2", "\"n_audio_head\": 4"),
       "Whisper manifest architecture does not match config.json"},
      {with(kWhisperConfig, "\"n_mels\": 2", "\"n_mels\": 80"),
       "Whisper tensor encoder.conv1.weight shape [8, 3, 2], expected [8, 3, 80]"},
      {with(kWhisperConfig, "\"n_text_layer\": 1", "\"n_text_layer\": 4000000000"),
       "Whisper manifest is missing tensor decoder.blocks.1.attn.query.weight"},
      {with(kWhisperConfig, "1500", "3000"),
       "Whisper runtime expects n_audio_ctx=1500 and n_text_ctx<=448, got 3000/4"},
  };
  for (const auto& [config, expected] : configs) {
    dir_.write("config.json", config);
    EXPECT_EQ(check(m), expected) << config;
  }

  // The loop leaves its last bad config on disk. The valid one is put back so that the two checks
  // below can fail only through the manifest.
  dir_.write("config.json", kWhisperConfig);
  NativeModelManifest role = m;
  // The index follows the row order in whisper_manifest(): 2 is encoder.ln_post.weight, and 4
  // below is decoder.positional_embedding. Inserting a row before them would change which tensor
  // is altered.
  role.tensors[2].role = R::FinalNorm;
  EXPECT_EQ(check(role), "Whisper tensors must preserve exact checkpoint names with role=other");
  NativeModelManifest quantised = m;
  quantize(quantised.tensors[4]);
  EXPECT_EQ(check(quantised), "Whisper native runtime currently requires floating-point weights");
}

}  // namespace
}  // namespace zo::core
