/*
 * Runs validate_converted_model_contract over manifests built in memory and compares the text of
 * the first violation, or "<ok>", with an expected string. The builders deepseek_v4 and mla fill
 * in the dimensions and tensor roles of a family, a test then edits the manifest, and
 * contract_error turns the result into text. Several tests keep editing one manifest from step to
 * step, so a later expectation depends on the edits before it. The order of the checks is pinned
 * too, because a manifest with two violations reports just the first.
 */
#include "core/convert/model_contract.h"

#include <gtest/gtest.h>

#include <functional>

namespace zo::core {
namespace {

using R = NativeTensorRole;

// Takes the parsed value without testing for a parse error, so the texts passed by the tests have
// to be valid JSON.
ConfigDoc contract_doc(std::string_view text) { return base::json::parse(text).value(); }

// Appends one tensor per role and sets nothing but the role and the layer, so these tests exercise
// the presence of roles and not names, shapes or types. Nothing is replaced: adding a role that is
// already there gives two entries. An empty layer makes a global tensor.
void add(NativeModelManifest& m, std::initializer_list<R> roles, std::optional<std::uint32_t> layer) {
  for (R r : roles) {
    NativeTensorSpec t;
    t.role = r;
    t.layer_index = layer;
    m.tensors.push_back(t);
  }
}

// Folds success and failure into one string. An expectation on a message therefore fails both when
// the manifest is accepted and when another check reports first.
std::string contract_error(std::string_view config, std::string_view type, const NativeModelManifest& m) {
  auto r = validate_converted_model_contract(contract_doc(config), type, m);
  return r.ok() ? "<ok>" : r.error().message();
}

// Builds a manifest the contract accepts, for the tests to break in one place. The number of
// ratios sets the layer count, and ratios[k] decides the extra tensors of layer k. With {0, 4,
// 128} and one hash layer, layer 0 has no compressor, layer 1 has compressor and indexer, and
// layer 2 has a compressor without indexer.
NativeModelManifest deepseek_v4(std::vector<std::uint32_t> ratios, std::uint32_t hash_layers) {
  NativeModelManifest m;
  m.layer_count = static_cast<std::uint32_t>(ratios.size());
  // Has to equal the head_dim of 512 set below; the contract compares the two.
  m.attention_head_dim = 512;
  m.kv_head_count = 1;
  auto& a = m.deepseek_v4.attention;
  a.head_dim = 512, a.qk_rope_head_dim = 64, a.q_lora_rank = 1, a.o_lora_rank = 1, a.o_groups = 1, a.index_topk = 1,
  a.index_n_heads = 1, a.index_head_dim = 1, a.compress_rope_theta = 160000;
  m.deepseek_v4.hc_mult = 4;
  m.deepseek_v4.hc_sinkhorn_iters = 20;
  m.deepseek_v4.hc_eps = 1e-6f;
  m.deepseek_v4.num_hash_layers = hash_layers;
  m.deepseek_v4.swiglu_limit = 10.0f;
  m.deepseek_v4.scoring_func = "sqrtsoftplus";
  m.deepseek_v4.compress_ratios = ratios;
  // The three head tensors belong to no layer, hence the empty index.
  add(m, {R::HcHeadFn, R::HcHeadBase, R::HcHeadScale}, std::nullopt);
  for (std::uint32_t k = 0; k < m.layer_count; ++k) {
    add(m,
        {R::AttentionNorm, R::AttentionQa, R::AttentionQaNorm, R::AttentionQb, R::AttentionKv, R::AttentionKvNorm,
         R::AttentionOutA, R::AttentionOutB, R::AttnSink, R::HcAttnFn, R::HcAttnBase, R::HcAttnScale, R::HcFfnFn,
         R::HcFfnBase, R::HcFfnScale, R::FfnNorm, R::FfnGateInp, R::FfnDownExps, R::FfnGateUpExpsPacked},
        k);
    // A layer carries exactly one of these two roles. With hash_layers 1, layer 0 gets
    // FfnGateTid2Eid and the later layers get FfnGateInpCorrectionBias; with 0, no layer gets the
    // first.
    add(m, {k < hash_layers ? R::FfnGateTid2Eid : R::FfnGateInpCorrectionBias}, k);
    // Ratios 4 and 128 both need the compressor roles, and ratio 0 must not have them.
    if (ratios[k] != 0) add(m, {R::CompressorKv, R::CompressorGate, R::CompressorApe, R::CompressorNorm}, k);
    // The indexer roles go with ratio 4 alone; on a layer with ratio 128 they are refused.
    if (ratios[k] == 4) {
      add(m,
          {R::IndexerProj, R::IndexerQb, R::IndexerCompressorKv, R::IndexerCompressorGate, R::IndexerCompressorApe,
           R::IndexerCompressorNorm},
          k);
    }
  }
  return m;
}

TEST(ModelContract, Gemma4Targets) {
  NativeModelManifest m;
  m.layer_count = 42;
  m.layer_types.assign(41, "sliding_attention");
  EXPECT_EQ(
      contract_error("{}", "gemma4_unified", m),
      "invalid gemma4 conversion contract: layer_types must contain one entry per layer, got 41 for layer_count 42");
  // The same manifest is used to the end of the test, each step changing what the previous one
  // left.
  m.layer_count = 4;
  m.layer_types = {"sliding_attention", "full_attention", "sliding_attention", "chunked_attention"};
  EXPECT_EQ(contract_error("{}", "gemma4", m),
            "invalid gemma4 conversion contract: layer_types[3] must be sliding_attention or full_attention, got "
            "\"chunked_attention\"");
  // There is still no tensor in the manifest, so this pass shows that no role is demanded while
  // per-layer inputs and experts stay at their defaults.
  m.layer_types[3] = "full_attention";
  EXPECT_EQ(contract_error("{}", "gemma4", m), "<ok>");
  // A non-zero width switches the per-layer inputs on, and with them the need for their tensors.
  m.hidden_size_per_layer_input = 256;
  EXPECT_EQ(contract_error("{}", "gemma4", m),
            "invalid gemma4 conversion contract: manifest is missing required per-layer input tensor role "
            "PerLayerEmbedding");
  // Zero switches the per-layer inputs off again, so the messages below come from the expert
  // checks.
  m.hidden_size_per_layer_input = 0;
  m.moe.expert_count = 8;
  EXPECT_EQ(contract_error("{}", "gemma4", m),
            "invalid gemma4 conversion contract: moe.expert_intermediate_size must be > 0 for MoE models");
  // With the width present the check goes on to the tensors and stops at layer 0, the first one
  // without them.
  m.moe.expert_intermediate_size = 64;
  EXPECT_EQ(contract_error("{}", "gemma4", m),
            "invalid gemma4 conversion contract: layer 0 is missing required per-layer input tensor role FfnNorm2");
}

TEST(ModelContract, DeepseekV4) {
  EXPECT_EQ(contract_error("{}", "deepseek_v4", deepseek_v4({0, 4, 128}, 1)), "<ok>");
  // The two ends of the hash-layer range: none at all, and then as many as there are layers, since
  // the limit is inclusive.
  EXPECT_EQ(contract_error("{}", "deepseek_v4", deepseek_v4({0, 4}, 0)), "<ok>");
  EXPECT_EQ(contract_error("{}", "deepseek_v4", deepseek_v4({0, 4}, 2)), "<ok>");
  const std::string p = "invalid deepseek_v4 conversion contract: ";
  struct Case {
    // Applied to a fresh copy of an accepted manifest, so the message can be put down to this one
    // edit.
    std::function<void(NativeModelManifest&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& m) { m.deepseek_v4.scoring_func.reset(); },
       "deepseek_v4.scoring_func must be \"sqrtsoftplus\", got None"},
      {[](auto& m) { m.deepseek_v4.scoring_func = "softplus"; },
       "deepseek_v4.scoring_func must be \"sqrtsoftplus\", got Some(\"softplus\")"},
      {[](auto& m) { m.deepseek_v4.attention.o_groups = 0; },
       "deepseek_v4.attention.o_groups must be configured and > 0"},
      {[](auto& m) { m.attention_head_dim = 128; },
       "deepseek_v4.attention.head_dim 512 must equal attention_head_dim 128"},
      {[](auto& m) { m.kv_head_count = 2; }, "deepseek_v4 requires num_key_value_heads == 1, got 2"},
      {[](auto& m) { m.deepseek_v4.num_hash_layers = 9; }, "deepseek_v4.num_hash_layers 9 must be <= layer_count 3"},
      {[](auto& m) { m.deepseek_v4.compress_ratios[2] = 64; },
       "deepseek_v4.compress_ratios[2] must be 0, 4, or 128, got 64"},
      {[](auto& m) { m.moe.sigmoid_routing = true; },
       "deepseek_v4 must not enable moe.sigmoid_routing (routing is scoring_func-based)"},
      {[](auto& m) {
         // The builder already gave layer 0 the packed tensor, so adding the split pair leaves it
         // with two complete layouts.
         add(m, {R::FfnGateExps, R::FfnUpExps}, 0);
       },
       "layer 0 must provide exactly one routed-expert layout: ffn_gate_up_exps_packed or ffn_gate_exps plus "
       "ffn_up_exps"},
      {[](auto& m) { add(m, {R::CompressorApe}, 0); },
       "layer 0 must not provide compressor role CompressorApe with compress_ratio 0"},
      {[](auto& m) { add(m, {R::IndexerQb}, 2); },
       "layer 2 must not provide indexer role IndexerQb with compress_ratio 128"},
      {[](auto& m) { add(m, {R::FfnGateTid2Eid}, 2); },
       "layer 2 must provide ffn_gate_tid2eid on hash layers (index < num_hash_layers 1) or "
       "ffn_gate_inp_correction_bias "
       "otherwise, exactly one"},
  };
  for (const Case& c : cases) {
    // Rebuilt for every case; a shared manifest would carry earlier edits along and report the
    // wrong violation.
    NativeModelManifest m = deepseek_v4({0, 4, 128}, 1);
    c.edit(m);
    EXPECT_EQ(contract_error("{}", "deepseek_v4", m), p + c.message);
  }
  // The opposite of two layouts: the packed tensor is taken out and just the gate half of the
  // split pair is added, which does not count as a layout.
  NativeModelManifest only_gate = deepseek_v4({0}, 0);
  std::erase_if(only_gate.tensors, [](const NativeTensorSpec& t) { return t.role == R::FfnGateUpExpsPacked; });
  add(only_gate, {R::FfnGateExps}, 0);
  EXPECT_NE(contract_error("{}", "deepseek_v4", only_gate).find("exactly one routed-expert layout"), std::string::npos);
  // Here the demand comes from the config text: one shared expert needs tensors that the builder
  // does not add.
  EXPECT_EQ(contract_error(R"({"n_shared_experts": 1})", "deepseek_v4", deepseek_v4({0}, 0)),
            p + "layer 0 is missing required draft tensor role FfnSharedExpertGate");
}

// Gives every layer the latent-attention roles with AttentionKvB as its KV-B layout. Feed-forward
// roles are left out, so a test with layers adds dense or expert ones itself.
NativeModelManifest mla(std::uint32_t layers) {
  NativeModelManifest m;
  m.layer_count = layers;
  // The sum of the two parts, 128 + 64, which the contract requires.
  m.attention_head_dim = 192;
  m.mla_attention = {1536, 512, 128, 64, 128};
  for (std::uint32_t k = 0; k < layers; ++k) {
    add(m,
        {R::AttentionNorm, R::AttentionQa, R::AttentionQaNorm, R::AttentionQb, R::AttentionKvA, R::AttentionKvANorm,
         R::AttentionO, R::AttentionPostNorm, R::AttentionKvB},
        k);
  }
  return m;
}

TEST(ModelContract, LatentAttentionFamilies) {
  NativeModelManifest m = mla(3);
  // Layers 0 and 1 are dense and layer 2 holds experts. That suits first_k_dense_replace 1 with
  // moe_layer_freq 2: layer 0 is below the dense limit, layer 1 is no multiple of 2, and layer 2
  // is.
  add(m, {R::FfnGate, R::FfnUp, R::FfnDown}, 0);
  add(m, {R::FfnGate, R::FfnUp, R::FfnDown}, 1);
  add(m, {R::FfnGateInp, R::FfnGateInpCorrectionBias, R::FfnGateExps, R::FfnUpExps, R::FfnDownExps}, 2);
  EXPECT_EQ(contract_error(R"({"moe_layer_freq": 2, "first_k_dense_replace": 1})", "deepseek_v3", m), "<ok>");
  EXPECT_EQ(contract_error(R"({"moe_layer_freq": 0})", "deepseek_v3", m),
            "invalid deepseek_v3 conversion contract: moe_layer_freq must be greater than zero");
  // Without moe_layer_freq, layer 1 is already expected to hold experts, and its dense tensors do
  // not satisfy that.
  EXPECT_EQ(contract_error(R"({"first_k_dense_replace": 1})", "deepseek_v32", m),
            "invalid deepseek_v32 conversion contract: layer 1 is missing required draft tensor role FfnGateInp");
  m.attention_head_dim = 128;
  EXPECT_EQ(contract_error("{}", "deepseek_v3", m),
            "invalid deepseek_v3 conversion contract: mla_attention qk_nope_head_dim + qk_rope_head_dim must equal "
            "attention_head_dim 128, got 128 + 64");
  NativeModelManifest both = mla(1);
  // AttentionKvB is present from the builder, so this adds half of the other layout beside a
  // complete one.
  add(both, {R::AttentionEmbedQ}, 0);
  EXPECT_EQ(
      contract_error("{}", "deepseek_v3", both),
      "invalid deepseek_v3 conversion contract: layer 0 must provide exactly one MLA KV-B layout: AttentionKvB or "
      "AttentionEmbedQ plus AttentionUnembedOut");
  // With no layers there is nothing to demand tensors of, which also lets the cases below look at
  // the config alone.
  EXPECT_EQ(contract_error("{}", "deepseek_v3", mla(0)), "<ok>");

  NativeModelManifest glm = mla(0);
  EXPECT_EQ(contract_error(R"({"rope_scaling": {"type": "yarn"}})", "glm4_moe_lite", glm),
            "invalid glm4_moe_lite conversion contract: rope_scaling is not yet supported for GLM MLA; mscale_all_dim "
            "changes attention scale and scaling_config changes RoPE frequencies");
  // A null rope_scaling counts as absent, so the check moves on to the router settings.
  EXPECT_EQ(contract_error(R"({"rope_scaling": null})", "glm4_moe_lite", glm),
            "invalid glm4_moe_lite conversion contract: glm_router.first_dense_layer_count must be configured");
}

TEST(ModelContract, AssistantQwenAndOthers) {
  NativeModelManifest a;
  a.layer_count = 1;
  a.layer_types = {"full_attention"};
  a.vocab_size_per_layer_input = 5;
  EXPECT_EQ(
      contract_error("{}", "gemma4_assistant", a),
      "invalid gemma4_assistant conversion contract: per-layer input embeddings are target-only and must be disabled");
  // With the per-layer vocabulary gone, the next violation is a missing global tensor.
  a.vocab_size_per_layer_input.reset();
  EXPECT_EQ(contract_error("{}", "gemma4_assistant", a),
            "invalid gemma4_assistant conversion contract: missing required global tensor role AssistantPreProjection");

  // Stays empty and unchanged, so the differences below come from the config text and the model
  // type.
  const NativeModelManifest plain;
  const char* mrope = R"({"text_config": {"rope_scaling": {"rope_type": "default", "mrope_section": [24, 20, 20]}}})";
  EXPECT_EQ(contract_error(mrope, "qwen3_vl", plain), "<ok>");
  const std::string m31 =
      " conversion contract: rope_scaling is not yet supported for Qwen MLX runtime; current "
      "manifest/runtime only support absent or null rope_scaling";
  // One key more than the accepted text above, "factor", is enough for a refusal.
  EXPECT_EQ(contract_error(R"({"text_config": {"rope_scaling": {"rope_type": "default", "mrope_section": [24, 20, 20],
                                "factor": 2.0}}})",
                           "qwen3_vl", plain),
            "invalid qwen3_vl" + m31);
  // The section accepted for qwen3_vl under text_config is refused for qwen3 at the top level.
  EXPECT_EQ(
      contract_error(R"({"rope_scaling": {"rope_type": "default", "mrope_section": [24, 20, 20]}})", "qwen3", plain),
      "invalid qwen3" + m31);
  EXPECT_EQ(contract_error(R"({"rope_scaling": null})", "qwen3_moe", plain), "<ok>");

  NativeModelManifest next;
  next.model_family = "qwen3_next";
  next.linear_attention.num_value_heads = 32;
  // 46 = 11 * 4 + 2, so the last group would be incomplete. The interval of 4 is the default, as
  // the test has not set one.
  next.layer_count = 46;
  EXPECT_EQ(
      contract_error("{}", "qwen3_next", next),
      "invalid qwen3_next conversion contract: layer_count (46) must be divisible by full_attention_interval (4)");
  // 3 is no multiple of 4 either, yet a stack shorter than one interval is accepted.
  next.layer_count = 3;
  EXPECT_EQ(contract_error("{}", "qwen3_next", next), "<ok>");
  // A zero interval has a message of its own, apart from the divisibility one.
  next.linear_attention.full_attention_interval = 0;
  EXPECT_EQ(contract_error("{}", "qwen3_next", next),
            "invalid qwen3_next conversion contract: linear_attention.full_attention_interval must be > 0");
  // The rope_scaling refusal belongs to the Qwen types; a llama config with scaling passes.
  EXPECT_EQ(contract_error(R"({"rope_scaling": {"rope_type": "llama3"}})", "llama", plain), "<ok>");
}

}  // namespace
}  // namespace zo::core
