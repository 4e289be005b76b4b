/*
 * Most tests here run a whole conversion: they write config.json and safetensors files into a
 * temporary directory, call convert_hf_model_dir on it, and check either the manifest or the error
 * text. The helpers at the top build lists of tensor names, and write_tiny_llama puts a complete
 * one-layer checkpoint on disk for tests that vary one thing about it. Several tests lean on the
 * order of the conversion's checks: the config's geometry comes before the search for safetensors
 * files, and for deepseek_v4 the check of quantised triplets comes before the strict policy on
 * dropped tensors. Strict mode and the report are steered by environment variables, which the
 * tests override for a scope.
 */
#include "core/convert/convert.h"
#include "core/convert/qwen4_exp_layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "base/env.h"
#include "core/convert/convert_test_util.h"

namespace zo::core {
namespace {

namespace fs = std::filesystem;
using convert_testing::StTensor;
using convert_testing::TempDir;
using convert_testing::write_raw_safetensors;
using convert_testing::write_safetensors;
using R = NativeTensorRole;

// Hub tensor names of a dense decoder layer ("model.layers.<k>.").
void add_dense_layer(std::vector<StTensor>& out, std::uint32_t k, bool qk_norm, bool gemma_norms) {
  // Adds six tensors, two more with qk_norm and two more with gemma_norms, so a layer with both
  // has ten. Feed-forward tensors are not among them; a caller that wants them adds add_mlp or
  // add_switch_experts for the same k.
  const std::string p = "model.layers." + std::to_string(k) + ".";
  for (const char* s : {"input_layernorm.weight", "self_attn.q_proj.weight", "self_attn.k_proj.weight",
                        "self_attn.v_proj.weight", "self_attn.o_proj.weight", "post_attention_layernorm.weight"}) {
    out.push_back({p + s});
  }
  if (qk_norm) out.insert(out.end(), {{p + "self_attn.q_norm.weight"}, {p + "self_attn.k_norm.weight"}});
  if (gemma_norms) {
    out.insert(out.end(), {{p + "pre_feedforward_layernorm.weight"}, {p + "post_feedforward_layernorm.weight"}});
  }
}

// Adds the three dense feed-forward tensors of layer k. They are apart from add_dense_layer
// because layers with experts have other tensors in their place. The deepseek_v3 row uses both
// kinds: layers 0 to 2 dense, layers 3 to 60 with experts.
void add_mlp(std::vector<StTensor>& out, std::uint32_t k) {
  const std::string p = "model.layers." + std::to_string(k) + ".mlp.";
  out.insert(out.end(), {{p + "gate_proj.weight"}, {p + "up_proj.weight"}, {p + "down_proj.weight"}});
}

// Names a layer whose experts are stacked: one tensor per projection covers all experts, so the
// list does not grow with their number. A layer gets four tensors, five with the correction bias,
// and eight with the shared experts as well.
void add_switch_experts(std::vector<StTensor>& out, std::uint32_t k, bool correction_bias, bool shared) {
  const std::string p = "model.layers." + std::to_string(k) + ".mlp.";
  out.insert(out.end(), {{p + "gate.weight"},
                         {p + "switch_mlp.gate_proj.weight"},
                         {p + "switch_mlp.up_proj.weight"},
                         {p + "switch_mlp.down_proj.weight"}});
  if (correction_bias) out.push_back({p + "gate.e_score_correction_bias", "F32"});
  if (shared) {
    out.insert(out.end(), {{p + "shared_experts.gate_proj.weight"},
                           {p + "shared_experts.up_proj.weight"},
                           {p + "shared_experts.down_proj.weight"}});
  }
}

// Tensors outside the layers. Without lm_head the list starts from two tensors instead of three,
// as for the rows with tied embeddings.
std::vector<StTensor> globals(bool lm_head) {
  std::vector<StTensor> out = {{"model.embed_tokens.weight"}, {"model.norm.weight"}};
  if (lm_head) out.push_back({"lm_head.weight"});
  return out;
}

// One row of the real-world table: a config.json written from a public model card's keys, the
// checkpoint's tensor names, and what the conversion must make of them.
struct RealWorldCase {
  std::string label;
  std::string config;
  // Called twice for a row, once to write the file and once to count its tensors, so it has to
  // return the same list each time.
  std::function<std::vector<StTensor>()> tensors;
  std::string family;
  // Rows fill these by position, seven numbers of one type side by side, so a swapped pair would
  // still compile. head_dim is the expected result: the config's own value where it has one,
  // otherwise a value worked out from other keys.
  std::uint32_t layers, hidden, intermediate, heads, head_dim, kv_heads, vocab;
  bool tied;
  // From here to experts, an empty optional says that the manifest must leave the field unset, not
  // that the row skips the check.
  std::optional<std::uint32_t> rope_theta;
  std::optional<std::string> rope_type;
  std::optional<float> rope_factor;
  std::optional<std::uint32_t> rope_original_context;
  std::optional<std::uint32_t> experts;
  // Rows may stop before these last two members. Nothing dropped is then expected, and the default
  // for more checks nothing, so the loop can call it without testing for an empty function.
  std::uint64_t dropped = 0;
  std::function<void(const NativeModelManifest&)> more = [](const NativeModelManifest&) {};
};

std::vector<RealWorldCase> real_world_cases() {
  std::vector<RealWorldCase> cases;
  // This config has no head_dim, so the expected 128 comes from hidden_size / num_attention_heads
  // = 4096 / 32. The model_type is llama, while the manifest's family is llama3. The tensor list
  // comes to 3 + 32 * 9 = 291.
  cases.push_back(RealWorldCase{
      "Llama 3.1 8B",
      R"({"architectures": ["LlamaForCausalLM"], "attention_bias": false, "attention_dropout": 0.0, "bos_token_id": 128000,
          "eos_token_id": [128001, 128008, 128009], "hidden_act": "silu", "hidden_size": 4096, "initializer_range": 0.02,
          "intermediate_size": 14336, "max_position_embeddings": 131072, "mlp_bias": false, "model_type": "llama",
          "num_attention_heads": 32, "num_hidden_layers": 32, "num_key_value_heads": 8, "pretraining_tp": 1,
          "rms_norm_eps": 1e-05, "rope_scaling": {"factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
          "original_max_position_embeddings": 8192, "rope_type": "llama3"}, "rope_theta": 500000.0,
          "tie_word_embeddings": false, "torch_dtype": "bfloat16", "transformers_version": "4.43.0.dev0",
          "use_cache": true, "vocab_size": 128256})",
      [] {
        auto t = globals(true);
        // The comma operator makes both calls the loop's single body, so each layer gets its
        // attention and norm tensors and then its feed-forward tensors.
        for (std::uint32_t k = 0; k < 32; ++k) add_dense_layer(t, k, false, false), add_mlp(t, k);
        return t;
      },
      "llama3", 32, 4096, 14336, 32, 128, 8, 128256, false, 500000u, "llama3", 8.0f, 8192u, std::nullopt, 0,
      [](const NativeModelManifest& m) {
        EXPECT_EQ(m.rope_low_freq_factor, 1.0f);
        EXPECT_EQ(m.rope_high_freq_factor, 4.0f);
        EXPECT_EQ(m.rms_norm_eps, 1e-5f);
        // The config has neither a sliding window nor layer kinds, and the list then stays empty
        // instead of getting one entry per layer.
        EXPECT_TRUE(m.layer_types.empty());
      }});
  // Embeddings are tied here, so the checkpoint has no lm_head.weight and the flag must come out
  // true. The stated head_dim agrees with the quotient 2048 / 32 = 64.
  cases.push_back(RealWorldCase{
      "Llama 3.2 1B (tied, head_dim 64)",
      R"({"architectures": ["LlamaForCausalLM"], "bos_token_id": 128000, "eos_token_id": [128001, 128008, 128009],
          "head_dim": 64, "hidden_act": "silu", "hidden_size": 2048, "intermediate_size": 8192,
          "max_position_embeddings": 131072, "model_type": "llama", "num_attention_heads": 32, "num_hidden_layers": 16,
          "num_key_value_heads": 8, "rms_norm_eps": 1e-05, "rope_scaling": {"factor": 32.0, "high_freq_factor": 4.0,
          "low_freq_factor": 1.0, "original_max_position_embeddings": 8192, "rope_type": "llama3"},
          "rope_theta": 500000.0, "tie_word_embeddings": true, "torch_dtype": "bfloat16", "vocab_size": 128256})",
      [] {
        auto t = globals(false);
        for (std::uint32_t k = 0; k < 16; ++k) add_dense_layer(t, k, false, false), add_mlp(t, k);
        return t;
      },
      "llama3", 16, 2048, 8192, 32, 64, 8, 128256, true, 500000u, "llama3", 32.0f, 8192u, std::nullopt});
  // The stated head_dim of 128 has to win over the quotient 1024 / 16 = 64. rope_scaling is null,
  // which must read as no scaling: type, factor and context length all stay unset. rope_theta is
  // written as an integer here and as 500000.0 in the rows above, and both forms are accepted.
  cases.push_back(RealWorldCase{
      "Qwen3 0.6B",
      R"({"architectures": ["Qwen3ForCausalLM"], "attention_bias": false, "attention_dropout": 0.0, "bos_token_id": 151643,
          "eos_token_id": 151645, "head_dim": 128, "hidden_act": "silu", "hidden_size": 1024, "initializer_range": 0.02,
          "intermediate_size": 3072, "max_position_embeddings": 40960, "max_window_layers": 28, "model_type": "qwen3",
          "num_attention_heads": 16, "num_hidden_layers": 28, "num_key_value_heads": 8, "rms_norm_eps": 1e-06,
          "rope_scaling": null, "rope_theta": 1000000, "sliding_window": null, "tie_word_embeddings": true,
          "torch_dtype": "bfloat16", "use_cache": true, "use_sliding_window": false, "vocab_size": 151936})",
      [] {
        auto t = globals(false);
        for (std::uint32_t k = 0; k < 28; ++k) add_dense_layer(t, k, true, false), add_mlp(t, k);
        return t;
      },
      "qwen3", 28, 1024, 3072, 16, 128, 8, 151936, true, 1000000u, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, 0,
      [](const NativeModelManifest& m) {
        EXPECT_EQ(m.sliding_window_size, std::nullopt);
        EXPECT_FALSE(m.attn_output_gate);
        EXPECT_EQ(m.rms_norm_eps, 1e-6f);
      }});
  // qwen3_moe shares the family name qwen3 with the dense row above, and the expert fields tell
  // the two apart. intermediate_size 6144 and moe_intermediate_size 768 go to separate manifest
  // fields; mixing them up would give experts of the wrong width. The list has 3 + 48 * 12 = 579
  // tensors.
  cases.push_back(RealWorldCase{
      "Qwen3 30B-A3B (MoE, MLX expert stacks)",
      R"({"architectures": ["Qwen3MoeForCausalLM"], "attention_bias": false, "bos_token_id": 151643, "decoder_sparse_step": 1,
          "eos_token_id": 151645, "head_dim": 128, "hidden_act": "silu", "hidden_size": 2048, "intermediate_size": 6144,
          "max_position_embeddings": 40960, "max_window_layers": 48, "mlp_only_layers": [], "model_type": "qwen3_moe",
          "moe_intermediate_size": 768, "norm_topk_prob": true, "num_attention_heads": 32, "num_experts": 128,
          "num_experts_per_tok": 8, "num_hidden_layers": 48, "num_key_value_heads": 4, "output_router_logits": false,
          "rms_norm_eps": 1e-06, "rope_scaling": null, "rope_theta": 1000000.0, "router_aux_loss_coef": 0.001,
          "sliding_window": null, "tie_word_embeddings": false, "torch_dtype": "bfloat16", "use_sliding_window": false,
          "vocab_size": 151936})",
      [] {
        auto t = globals(true);
        for (std::uint32_t k = 0; k < 48; ++k)
          add_dense_layer(t, k, true, false), add_switch_experts(t, k, false, false);
        return t;
      },
      "qwen3", 48, 2048, 6144, 32, 128, 4, 151936, false, 1000000u, std::nullopt, std::nullopt, std::nullopt, 128u, 0,
      [](const NativeModelManifest& m) {
        EXPECT_EQ(m.moe.experts_per_token, 8u);
        EXPECT_EQ(m.moe.expert_intermediate_size, 768u);
        EXPECT_TRUE(m.moe_norm_topk_prob);
        EXPECT_FALSE(m.moe.sigmoid_routing);
      }});
  // The config leaves out tie_word_embeddings, and the row expects false although the checkpoint
  // has no lm_head.weight: the flag follows the config, not the tensor list. The stated head_dim
  // 256 again differs from the quotient, 1152 / 4 = 288.
  cases.push_back(RealWorldCase{
      "Gemma 3 1B (gemma3_text)",
      R"({"architectures": ["Gemma3ForCausalLM"], "attention_bias": false, "attn_logit_softcapping": null, "bos_token_id": 2,
          "cache_implementation": "hybrid", "eos_token_id": [1, 106], "final_logit_softcapping": null, "head_dim": 256,
          "hidden_activation": "gelu_pytorch_tanh", "hidden_size": 1152, "intermediate_size": 6912,
          "max_position_embeddings": 32768, "model_type": "gemma3_text", "num_attention_heads": 4, "num_hidden_layers": 26,
          "num_key_value_heads": 1, "pad_token_id": 0, "query_pre_attn_scalar": 256, "rms_norm_eps": 1e-06,
          "rope_local_base_freq": 10000, "rope_scaling": null, "rope_theta": 1000000, "sliding_window": 512,
          "sliding_window_pattern": 6, "torch_dtype": "bfloat16", "use_cache": true, "vocab_size": 262144})",
      [] {
        auto t = globals(false);
        for (std::uint32_t k = 0; k < 26; ++k) add_dense_layer(t, k, true, true), add_mlp(t, k);
        return t;
      },
      "embeddinggemma", 26, 1152, 6912, 4, 256, 1, 262144, false, 1000000u, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt, 0,
      [](const NativeModelManifest& m) {
        EXPECT_EQ(m.rope_theta_swa, 10000u);
        EXPECT_EQ(m.query_pre_attn_scalar, 256u);
        EXPECT_EQ(m.sliding_window_size, 512u);
        // An ASSERT, because the next two lines index the vector. With sliding_window_pattern 6
        // the sixth layer, index 5, attends fully, and index 6 starts the next group with a
        // sliding layer.
        ASSERT_EQ(m.layer_types.size(), 26u);
        EXPECT_EQ(m.layer_types[5], "full_attention");
        EXPECT_EQ(m.layer_types[6], "sliding_attention");
        // The scale is the square root of hidden_size, about 33.94 for 1152. The comparison is
        // exact, so the conversion has to arrive at the same single-precision value.
        EXPECT_EQ(m.hidden_states_scale, std::sqrt(1152.0f));
        EXPECT_EQ(m.weight_sanitize, WeightSanitize::HfNormOnly);
        EXPECT_EQ(m.attention_logit_softcap, std::nullopt);
      }});
  // The model_type mistral is filed under the family mistral3. The row ends at the expert count,
  // so no dropped tensors are expected and more stays the no-op.
  cases.push_back(RealWorldCase{
      "Mistral 7B v0.3",
      R"({"architectures": ["MistralForCausalLM"], "attention_dropout": 0.0, "bos_token_id": 1, "eos_token_id": 2,
          "hidden_act": "silu", "hidden_size": 4096, "initializer_range": 0.02, "intermediate_size": 14336,
          "max_position_embeddings": 32768, "model_type": "mistral", "num_attention_heads": 32, "num_hidden_layers": 32,
          "num_key_value_heads": 8, "rms_norm_eps": 1e-05, "rope_theta": 1000000.0, "sliding_window": null,
          "tie_word_embeddings": false, "torch_dtype": "bfloat16", "use_cache": true, "vocab_size": 32768})",
      [] {
        auto t = globals(true);
        for (std::uint32_t k = 0; k < 32; ++k) add_dense_layer(t, k, false, false), add_mlp(t, k);
        return t;
      },
      "mistral3", 32, 4096, 14336, 32, 128, 8, 32768, false, 1000000u, std::nullopt, std::nullopt, std::nullopt,
      std::nullopt});
  // The expert count comes from num_local_experts. Each layer has 6 + 8 = 14 tensors, which makes
  // 339 with the three globals. Two per layer are expected to go unmapped, 24 * 2 = 48, and that
  // leaves 291 in the manifest.
  cases.push_back(RealWorldCase{
      "GPT-OSS 20B (MXFP4 experts, YaRN)",
      R"({"architectures": ["GptOssForCausalLM"], "attention_bias": true, "attention_dropout": 0.0, "eos_token_id": 200002,
          "experts_per_token": 4, "head_dim": 64, "hidden_act": "silu", "hidden_size": 2880, "initial_context_length": 4096,
          "initializer_range": 0.02, "intermediate_size": 2880, "max_position_embeddings": 131072, "model_type": "gpt_oss",
          "num_attention_heads": 64, "num_experts_per_tok": 4, "num_hidden_layers": 24, "num_key_value_heads": 8,
          "num_local_experts": 32, "output_router_logits": false, "pad_token_id": 199999,
          "quantization_config": {"modules_to_not_convert": ["model.layers.*.self_attn", "model.layers.*.mlp.router",
          "model.embed_tokens", "lm_head"], "quant_method": "mxfp4"}, "rms_norm_eps": 1e-05,
          "rope_scaling": {"beta_fast": 32.0, "beta_slow": 1.0, "factor": 32.0, "original_max_position_embeddings": 4096,
          "rope_type": "yarn", "truncate": false}, "rope_theta": 150000, "router_aux_loss_coef": 0.9,
          "sliding_window": 128, "swiglu_limit": 7.0, "tie_word_embeddings": false, "use_cache": true,
          "vocab_size": 201088})",
      [] {
        auto t = globals(true);
        for (std::uint32_t k = 0; k < 24; ++k) {
          add_dense_layer(t, k, false, false);
          const std::string p = "model.layers." + std::to_string(k) + ".";
          // The experts come as pairs of blocks and scales with gate and up joined in one, not as
          // three matrices, so neither add_mlp nor add_switch_experts describes this layer.
          t.insert(t.end(), {{p + "self_attn.sinks", "BF16"},
                             {p + "mlp.router.weight"},
                             {p + "mlp.experts.gate_up_proj_blocks", "U8"},
                             {p + "mlp.experts.gate_up_proj_scales", "U8"},
                             {p + "mlp.experts.down_proj_blocks", "U8"},
                             {p + "mlp.experts.down_proj_scales", "U8"},
                             {p + "self_attn.q_proj.bias"},
                             {p + "mlp.router.bias"}});
        }
        return t;
      },
      "gpt_oss", 24, 2880, 2880, 64, 64, 8, 201088, false, 150000u, "yarn", 32.0f, 4096u, 32u, 48,
      [](const NativeModelManifest& m) {
        EXPECT_EQ(m.rope_beta_fast, 32.0f);
        EXPECT_EQ(m.rope_beta_slow, 1.0f);
        EXPECT_EQ(m.moe.experts_per_token, 4u);
        // The config has no moe_intermediate_size, so the experts' width is intermediate_size
        // itself.
        EXPECT_EQ(m.moe.expert_intermediate_size, 2880u);
        // The config has no layer_types either, so the kinds are derived: layer 0 slides and layer
        // 1 attends fully. The size check guards the indexing below.
        ASSERT_EQ(m.layer_types.size(), 24u);
        EXPECT_EQ(m.layer_types[0], "sliding_attention");
        EXPECT_EQ(m.layer_types[1], "full_attention");
        EXPECT_EQ(m.sliding_window_size, 128u);
      }});
  // The expected head_dim of 192 is the sum of qk_nope_head_dim 128 and qk_rope_head_dim 64, not
  // the quotient 7168 / 128 = 56. The scaling kind is given under type here and under rope_type in
  // the rows above, and both spellings must be read. num_nextn_predict_layers is 1, yet
  // layer_count stays at 61.
  cases.push_back(RealWorldCase{
      "DeepSeek V3 (MLA, YaRN, shared experts)",
      R"({"architectures": ["DeepseekV3ForCausalLM"], "attention_bias": false, "aux_loss_alpha": 0.001, "bos_token_id": 0,
          "eos_token_id": 1, "ep_size": 1, "first_k_dense_replace": 3, "hidden_act": "silu", "hidden_size": 7168,
          "initializer_range": 0.02, "intermediate_size": 18432, "kv_lora_rank": 512, "max_position_embeddings": 163840,
          "model_type": "deepseek_v3", "moe_intermediate_size": 2048, "moe_layer_freq": 1, "n_group": 8,
          "n_routed_experts": 256, "n_shared_experts": 1, "norm_topk_prob": true, "num_attention_heads": 128,
          "num_experts_per_tok": 8, "num_hidden_layers": 61, "num_key_value_heads": 128, "num_nextn_predict_layers": 1,
          "q_lora_rank": 1536, "qk_nope_head_dim": 128, "qk_rope_head_dim": 64, "rms_norm_eps": 1e-06,
          "rope_scaling": {"beta_fast": 32, "beta_slow": 1, "factor": 40, "mscale": 1.0, "mscale_all_dim": 1.0,
          "original_max_position_embeddings": 4096, "type": "yarn"}, "rope_theta": 10000, "routed_scaling_factor": 2.5,
          "scoring_func": "sigmoid", "seq_aux": true, "tie_word_embeddings": false, "topk_group": 4,
          "topk_method": "noaux_tc", "torch_dtype": "bfloat16", "v_head_dim": 128, "vocab_size": 129280})",
      [] {
        auto t = globals(true);
        for (std::uint32_t k = 0; k < 61; ++k) {
          const std::string p = "model.layers." + std::to_string(k) + ".";
          for (const char* s :
               {"input_layernorm.weight", "self_attn.q_a_proj.weight", "self_attn.q_a_layernorm.weight",
                "self_attn.q_b_proj.weight", "self_attn.kv_a_proj_with_mqa.weight", "self_attn.kv_a_layernorm.weight",
                "self_attn.kv_b_proj.weight", "self_attn.o_proj.weight", "post_attention_layernorm.weight"}) {
            t.push_back({p + s});
          }
          // Follows first_k_dense_replace = 3: layers 0 to 2 have a dense block, and the other 58
          // have experts with a correction bias and shared experts. In total that is 3 + 61 * 9 +
          // 3 * 3 + 58 * 8 = 1025 tensors.
          if (k < 3) {
            add_mlp(t, k);
          } else {
            add_switch_experts(t, k, true, true);
          }
        }
        return t;
      },
      "deepseek_v3", 61, 7168, 18432, 128, 192, 128, 129280, false, 10000u, "yarn", 40.0f, 4096u, 256u, 0,
      [](const NativeModelManifest& m) {
        // Compares the whole block by position: 1536 is q_lora_rank, 512 is kv_lora_rank and 64 is
        // qk_rope_head_dim.
        EXPECT_EQ(m.mla_attention, (NativeMlaAttentionConfig{1536u, 512u, 128u, 64u, 128u}));
        EXPECT_EQ(m.moe.first_dense_layers, 3u);
        EXPECT_EQ(m.moe.layer_freq, 1u);
        EXPECT_EQ(m.moe.shared_expert_count, 1u);
        EXPECT_TRUE(m.moe.sigmoid_routing);
        EXPECT_EQ(m.moe.routed_scaling_factor, 2.5f);
        EXPECT_EQ(m.moe.n_group, 8u);
        EXPECT_EQ(m.moe.topk_group, 4u);
        EXPECT_EQ(m.rope_beta_fast, 32.0f);
        // glm_router has to stay at its defaults, although this config fills n_group and
        // topk_group in moe.
        EXPECT_EQ(m.glm_router, NativeGlmRouterConfig{});
      }});
  return cases;
}

TEST(ConvertHfModelDir, RealWorldConfigShapes) {
  // The gpt_oss row drops 48 tensors, so the variable of the dropped-tensor report is set for the
  // whole loop. The report plays no part in what is compared below.
  base::ScopedEnvOverride quiet(kConvertDroppedTensorReportVariable, "0");
  for (const RealWorldCase& c : real_world_cases()) {
    SCOPED_TRACE(c.label);
    // A new directory for each row, so no file of one row can reach the conversion of the next.
    TempDir dir;
    dir.write("config.json", c.config);
    write_safetensors(dir.path() / "model.safetensors", c.tensors());
    auto converted = convert_hf_model_dir(dir.path());
    // A failed ASSERT leaves the whole test function, so later rows do not run, while the EXPECT
    // checks below carry on. The text after << is evaluated only on failure, so a successful
    // result is not asked for its error.
    ASSERT_TRUE(converted.ok()) << converted.error().message();
    // Refers into converted, which therefore has to live until the end of the row.
    const NativeModelManifest& m = *converted;
    EXPECT_EQ(m.schema_version, "zo.native_model.v1");
    EXPECT_EQ(m.model_family, c.family);
    EXPECT_EQ(m.layer_count, c.layers);
    EXPECT_EQ(m.hidden_size, c.hidden);
    EXPECT_EQ(m.intermediate_size, c.intermediate);
    EXPECT_EQ(m.attention_head_count, c.heads);
    EXPECT_EQ(m.attention_head_dim, c.head_dim);
    EXPECT_EQ(m.kv_head_count, c.kv_heads);
    EXPECT_EQ(m.vocab_size, c.vocab);
    EXPECT_EQ(m.tie_word_embeddings, c.tied);
    EXPECT_EQ(m.rope_theta, c.rope_theta);
    EXPECT_EQ(m.rope_scaling_type, c.rope_type);
    EXPECT_EQ(m.rope_scaling_factor, c.rope_factor);
    EXPECT_EQ(m.rope_original_context_len, c.rope_original_context);
    EXPECT_EQ(m.moe.expert_count, c.experts);
    EXPECT_EQ(m.dropped_tensors.count, c.dropped);
    // Accounts for each written tensor: it is either in the manifest or counted as dropped, as in
    // 291 + 48 = 339 for gpt_oss. The sum would not hold for a checkpoint with quantisation
    // sidecars, which are neither; see MlxQuantisedCheckpointDropsNothing.
    EXPECT_EQ(m.tensors.size() + c.dropped, c.tensors().size());
    EXPECT_TRUE(m.runtime_status.is_default());
    c.more(m);
  }
}

struct ErrorCase {
  std::string label;
  std::string config;
  std::string message;  // "{dir}" stands for the model directory
};

// Rows cannot know the path of their temporary directory, so it is filled in here. The search
// starts over after each replacement, so it ends only if the path does not itself contain "{dir}".
// The 5 is the length of that placeholder.
std::string expand(std::string text, const fs::path& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
  return text;
}

// The messages also pin the order of the checks. The MLA rows have no layer count and no
// vocabulary, yet the error names a qk_ key, so the head dimension is settled first. No row writes
// a safetensors file, so a config that passes the geometry checks ends with "no safetensors files
// found". That is how the rows with 65536 layers and with zero whisper heads show that their
// values are accepted.
TEST(ConvertHfModelDir, MalformedConfigsNameTheKey) {
  // Members without the surrounding braces, so that a row can add one more key before it closes
  // the object. The required geometry is complete, which leaves the added key as the cause of the
  // error.
  const std::string llama =
      R"("model_type": "llama", "hidden_size": 64, "num_attention_heads": 4, "num_hidden_layers": 1, "vocab_size": 32)";
  // Several numbers sit on a limit. 4294967296 is one more than 32 unsigned bits can hold.
  // 4294967295 and 1 each fit, and only their sum overflows, so that message names both MLA keys.
  // 65537 layers is one above the largest accepted count. A head count of 4.0 is refused although
  // it is whole, while ConfigTextDetails has 256.0 accepted for query_pre_attn_scalar.
  const ErrorCase cases[] = {
      {"no model_type", R"({"hidden_size": 64})", "missing config field: model_type"},
      {"model_type nested only", R"({"text_config": {"model_type": "llama"}})", "missing config field: model_type"},
      {"model_type not text", R"({"model_type": 3})", "missing config field: model_type"},
      {"llama3 is not a model type", R"({"model_type": "llama3"})", "unsupported model type llama3; supported: "},
      {"empty model type", R"({"model_type": ""})", "unsupported model type ; supported: "},
      {"missing hidden_size", R"({"model_type": "llama"})", "missing config field: hidden_size"},
      {"text hidden_size", R"({"model_type": "llama", "hidden_size": "4096"})", "missing config field: hidden_size"},
      {"float head count", R"({"model_type": "qwen3", "hidden_size": 64, "num_attention_heads": 4.0})",
       "missing config field: num_attention_heads"},
      {"kv heads beyond 32 bits", "{" + llama + R"(, "num_key_value_heads": 4294967296})",
       "missing config field: num_key_value_heads"},
      {"head_dim beyond 32 bits", "{" + llama + R"(, "head_dim": 4294967296})", "missing config field: head_dim"},
      {"missing layer count",
       R"({"model_type": "llama", "hidden_size": 64, "num_attention_heads": 4, "vocab_size": 32})",
       "missing config field: num_hidden_layers"},
      {"negative vocab", R"({"model_type": "llama", "hidden_size": 64, "num_attention_heads": 4, "num_hidden_layers": 1,
                             "vocab_size": -1})",
       "missing config field: vocab_size"},
      {"intermediate beyond 32 bits", "{" + llama + R"(, "intermediate_size": 4294967296})",
       "missing config field: intermediate_size"},
      {"MLA without nope dim", R"({"model_type": "deepseek_v3", "hidden_size": 64, "num_attention_heads": 4,
                                   "qk_rope_head_dim": 64})",
       "missing config field: qk_nope_head_dim"},
      {"MLA head dim overflow", R"({"model_type": "glm4_moe_lite", "hidden_size": 64, "num_attention_heads": 4,
                                    "qk_nope_head_dim": 4294967295, "qk_rope_head_dim": 1})",
       "missing config field: qk_nope_head_dim + qk_rope_head_dim"},
      {"whisper vocabulary", R"({"model_type": "whisper", "n_audio_state": 8, "n_audio_head": 2, "n_audio_layer": 1})",
       "missing config field: n_vocab"},
      {"not JSON", R"({"model_type": "llama",})", "failed to parse {dir}/config.json: "},
      {"no safetensors", "{" + llama + "}", "no safetensors files found in {dir}"},
      {"deepseek_v4 geometry", R"({"model_type": "deepseek_v4"})", "missing config field: hidden_size"},
      // Layer counts no checkpoint has are refused before any per-layer list is built.
      {"absurd layer count", R"({"model_type": "gpt_oss", "hidden_size": 64, "num_attention_heads": 4,
                                 "num_hidden_layers": 4294967295, "vocab_size": 32})",
       "missing config field: num_hidden_layers"},
      {"absurd gemma layer count", R"({"model_type": "gemma3_text", "hidden_size": 64, "num_attention_heads": 4,
                                       "num_hidden_layers": 65537, "vocab_size": 32})",
       "missing config field: num_hidden_layers"},
      {"largest layer count", R"({"model_type": "gpt_oss", "hidden_size": 64, "num_attention_heads": 4,
                                  "num_hidden_layers": 65536, "vocab_size": 32})",
       "no safetensors files found in {dir}"},
      // Whisper dimensions are named as the checkpoint spells them (a hub checkpoint's d_model is
      // n_audio_state); a count of 0 is taken as given.
      {"absurd whisper layer count", R"({"model_type": "whisper", "n_audio_state": 8, "n_audio_head": 2,
                                         "n_audio_layer": 4000000000, "n_vocab": 32})",
       "missing config field: n_audio_layer"},
      {"whisper width beyond 32 bits", R"({"model_type": "whisper", "d_model": 4294967296,
                                           "encoder_attention_heads": 2, "encoder_layers": 1, "vocab_size": 32})",
       "missing config field: d_model"},
      {"negative whisper width", R"({"model_type": "whisper", "n_audio_state": -384, "n_audio_head": 6,
                                     "n_audio_layer": 4, "n_vocab": 51865})",
       "missing config field: n_audio_state"},
      {"zero whisper heads", R"({"model_type": "whisper", "d_model": 384, "encoder_attention_heads": 0,
                                 "encoder_layers": 4, "vocab_size": 51865})",
       "no safetensors files found in {dir}"},
      {"fractional whisper layers", R"({"model_type": "whisper", "d_model": 384, "encoder_attention_heads": 6,
                                        "encoder_layers": 4.5, "vocab_size": 51865})",
       "missing config field: encoder_layers"},
      {"hub whisper without its vocabulary", R"({"model_type": "whisper", "d_model": 384,
                                                 "encoder_attention_heads": 6, "encoder_layers": 4})",
       "missing config field: vocab_size"},
  };
  for (const ErrorCase& c : cases) {
    TempDir dir;
    dir.write("config.json", c.config);
    auto r = convert_hf_model_dir(dir.path());
    ASSERT_FALSE(r.ok()) << c.label;
    // Compared by prefix: the rows for unsupported types stop before the list of supported names,
    // and the row that is not JSON stops before the reader's own text.
    EXPECT_TRUE(r.error().message().starts_with(expand(c.message, dir.path())))
        << c.label << ": " << r.error().message();
  }
  // Without a config.json the conversion ends at its first read. Here the whole message is
  // compared, including the system's text and error number.
  TempDir empty;
  EXPECT_EQ(convert_hf_model_dir(empty.path()).error().message(),
            "failed to read " + (empty.path() / "config.json").string() + ": No such file or directory (os error 2)");
}

// A checkpoint whose layer count is absurd is refused at the geometry, before the layer kinds
// (one per layer) and the other per-layer lists would be built.
TEST(ConvertHfModelDir, AbsurdLayerCountsBuildNoPerLayerLists) {
  // Each of these model types has layer kinds, and so a list with one entry per layer. 4294967295
  // still fits 32 bits, so it is the limit on the count that has to stop it; a list of that many
  // strings would take many gigabytes.
  for (const char* model_type : {"gpt_oss", "gemma3_text", "gemma4"}) {
    SCOPED_TRACE(model_type);
    TempDir dir;
    dir.write("config.json", std::string(R"({"model_type": ")") + model_type +
                                 R"(", "hidden_size": 64, "num_attention_heads": 4, "num_hidden_layers": 4294967295,
                                 "vocab_size": 32})");
    // A readable file with real tensors is present, so the conversion would have something to work
    // on if the layer count were let through.
    std::vector<StTensor> t = globals(true);
    add_dense_layer(t, 0, false, false);
    write_safetensors(dir.path() / "model.safetensors", t);
    auto r = convert_hf_model_dir(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "missing config field: num_hidden_layers");
  }
}

// A tiny llama checkpoint: one layer, every tensor a [4] bf16 vector.
void write_tiny_llama(const TempDir& dir, const std::string& extra_config = "") {
  // extra_config goes in behind the last member, so text that adds keys has to start with a comma.
  // The config states neither head_dim nor num_key_value_heads; they come out as 64 / 4 = 16 and
  // as the head count, 4.
  dir.write("config.json", R"({"model_type": "llama", "hidden_size": 64, "num_attention_heads": 4,
      "num_hidden_layers": 1, "vocab_size": 32)" +
                               extra_config + "}");
  // 3 + 6 + 3 = 12 tensors, all with a known role, so the plain checkpoint converts even in strict
  // mode.
  std::vector<StTensor> t = globals(true);
  add_dense_layer(t, 0, false, false);
  add_mlp(t, 0);
  write_safetensors(dir.path() / "model.safetensors", t);
}

// Rotary scalings the runtime does not apply are refused rather than converted into a manifest
// that would rotate positions unscaled; the ones it applies, and scalings that scale nothing,
// convert.
TEST(ConvertHfModelDir, RotaryScalingsTheRuntimeCannotApplyAreRefused) {
  base::ScopedEnvOverride quiet(kConvertDroppedTensorReportVariable, "0");
  struct Case {
    const char* scaling;
    const char* error;  // empty: converts
  };
  // The outcome turns on whether a scaling would change anything and can be applied. linear with
  // factor 1.0 and dynamic without a factor scale nothing and convert. dynamic with factor 2 needs
  // a context length, which original_max_position_embeddings supplies in the third row. The kind
  // may be given as type or as rope_type.
  const Case cases[] = {
      {R"({"type": "linear", "factor": 4.0})", ""},
      // Without max_position_embeddings a dynamic scaling has no context to stretch past.
      {R"({"rope_type": "dynamic", "factor": 2})",
       "invalid llama conversion contract: rope_scaling type dynamic is not supported yet; the runtime applies "
       "linear, dynamic, yarn and llama3 scaling only"},
      {R"({"rope_type": "dynamic", "factor": 2, "original_max_position_embeddings": 4096})", ""},
      {R"({"rope_type": "longrope", "factor": 8, "short_factor": [1.0], "long_factor": [1.0]})",
       "invalid llama conversion contract: rope_scaling type longrope is not supported yet; the runtime applies "
       "linear, dynamic, yarn and llama3 scaling only"},
      {R"({"type": "su", "factor": 8})",
       "invalid llama conversion contract: rope_scaling type su is not supported yet; the runtime applies "
       "linear, dynamic, yarn and llama3 scaling only"},
      {R"({"type": "linear", "factor": 1.0})", ""},
      {R"({"rope_type": "dynamic"})", ""},
      {R"({"rope_type": "yarn", "factor": 4.0, "original_max_position_embeddings": 4096})", ""},
      {R"({"rope_type": "llama3", "factor": 8.0, "low_freq_factor": 1.0, "high_freq_factor": 4.0,
           "original_max_position_embeddings": 8192})",
       ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scaling);
    TempDir dir;
    // The scaling is put in as raw JSON text behind its key, which lets a row pass null as well as
    // an object.
    write_tiny_llama(dir, std::string(R"(, "rope_scaling": )") + c.scaling);
    auto m = convert_hf_model_dir(dir.path());
    if (*c.error == '\0') {
      EXPECT_TRUE(m.ok()) << m.error().message();
    } else {
      // Checked with ASSERT because the next line reads the error, which a successful result does
      // not have.
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
}

// Gemma 4 targets keep their scaling factor (their proportional rotary reads it), whatever the
// scaling type says.
TEST(ConvertHfModelDir, Gemma4RotaryScalingIsNotRefused) {
  base::ScopedEnvOverride quiet(kConvertDroppedTensorReportVariable, "0");
  TempDir dir;
  // For this model type the geometry is read from text_config. model_type itself has to stay at
  // the top level: MalformedConfigsNameTheKey has a row where it is only nested, and that is
  // refused.
  dir.write("config.json", R"({"model_type": "gemma4", "text_config": {"hidden_size": 64, "num_attention_heads": 4,
      "num_key_value_heads": 2, "head_dim": 16, "num_hidden_layers": 2, "vocab_size": 128,
      "layer_types": ["sliding_attention", "full_attention"], "rope_scaling": {"rope_type": "linear", "factor": 8.0}}})");
  std::vector<StTensor> tensors = globals(false);
  for (std::uint32_t k = 0; k < 2; ++k) {
    add_dense_layer(tensors, k, true, true);
    add_mlp(tensors, k);
  }
  write_safetensors(dir.path() / "model.safetensors", tensors);
  auto m = convert_hf_model_dir(dir.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Type and factor both arrive as the config states them, neither cleared nor turned into another
  // kind.
  EXPECT_EQ(m->rope_scaling_type, "linear");
  EXPECT_EQ(m->rope_scaling_factor, 8.0f);
}

// The steps share one directory, so their order matters: an index names an absent shard, the shard
// is added, the index is removed and a broken file put in, and the broken file is removed again. A
// file left over from one step would change the result of the next.
TEST(ConvertHfModelDir, ShardsAndHeaders) {
  TempDir dir;
  write_tiny_llama(dir);
  // It is the file names in weight_map that count here. lm_head.weight is listed under the second
  // shard but lies in the first, and the conversion succeeds once a second shard exists, although
  // that one holds a different tensor.
  dir.write("model.safetensors.index.json",
            R"({"metadata": {}, "weight_map": {"model.norm.weight": "model.safetensors",
                "lm_head.weight": "model-00002-of-00002.safetensors"}})");
  EXPECT_EQ(convert_hf_model_dir(dir.path()).error().message(),
            "failed to read " + (dir.path() / "model-00002-of-00002.safetensors").string() +
                ": No such file or directory (os error 2)");
  write_safetensors(dir.path() / "model-00002-of-00002.safetensors", {{"extra.weight"}});
  ASSERT_TRUE(convert_hf_model_dir(dir.path()).ok());
  // A shard the index does not name still counts.
  fs::remove(dir.path() / "model.safetensors.index.json");
  // With the index gone, a file is read just because it lies in the directory. This one ends a
  // tensor at offset 4 and starts it at 8, so its header is refused, and the message names both
  // the file and the tensor.
  write_raw_safetensors(dir.path() / "stray.safetensors",
                        R"({"model.layers.0.x": {"dtype": "F32", "shape": [1], "data_offsets": [8, 4]}})");
  EXPECT_EQ(convert_hf_model_dir(dir.path()).error().message(),
            "failed to parse safetensors header in " + (dir.path() / "stray.safetensors").string() +
                ": invalid data_offsets for tensor model.layers.0.x: end (4) < start (8)");
  fs::remove(dir.path() / "stray.safetensors");

  // Files in path order; tensors by layer then role.
  auto m = convert_hf_model_dir(dir.path());
  ASSERT_TRUE(m.ok());
  // Tensors without a layer come first, in the order of their roles, and layer 0 follows with
  // FfnUp as the last of its roles.
  EXPECT_EQ(m->tensors.front().role, R::FinalNorm);  // FinalNorm < LmHead < TokenEmbedding
  EXPECT_EQ(m->tensors.back().role, R::FfnUp);
  // extra.weight has no role, so it is counted and sampled and the conversion still succeeds;
  // strict mode is what turns such a tensor into an error.
  EXPECT_EQ(m->dropped_tensors.count, 1u);
  EXPECT_EQ(m->dropped_tensors.names_sample, std::vector<std::string>{"extra.weight"});
}

// Converts the same directory under five settings of the strict variable, so the setting is the
// only thing that changes. Recognised words turn strict mode on, with case and surrounding spaces
// ignored, as " YES " shows. A value of 2 leaves it off, and so does an unset variable.
TEST(ConvertHfModelDir, DroppedTensorSwitches) {
  TempDir dir;
  write_tiny_llama(dir);
  // None of the three has a role. b.scales is named like a quantisation sidecar, but no b.weight
  // lies beside it, so it counts as a dropped tensor in its own right.
  write_safetensors(dir.path() / "more.safetensors", {{"vision_tower.a"}, {"b.scales"}, {"c"}});
  struct Case {
    std::optional<std::string> strict;
    bool fails;
  };
  for (const Case& c :
       {Case{std::nullopt, false}, Case{" YES ", true}, Case{"2", false}, Case{"", false}, Case{"true", true}}) {
    base::ScopedEnvOverride strict(kConvertStrictTensorsVariable, c.strict);
    auto r = convert_hf_model_dir(dir.path());
    EXPECT_EQ(!r.ok(), c.fails) << c.strict.value_or("<unset>");
    if (r.ok()) {
      EXPECT_EQ(r->dropped_tensors.count, 3u);
      EXPECT_EQ(r->dropped_tensors.media_role_hits, 1u);
    } else {
      // The sample is in name order, not in the order the tensors were written, so the text stays
      // the same however the file is laid out.
      EXPECT_EQ(r.error().message(),
                "convert dropped 3 unrecognised tensor(s) (1 media-role); set ZO_CONVERT_STRICT_TENSORS=0 to allow, or "
                "map the tensors (sample: b.scales, c, vision_tower.a)");
    }
  }
  {
    // The enclosing block ends this override before the loop below sets the same variable again.
    base::ScopedEnvOverride report(kConvertDroppedTensorReportVariable, "Off");
    EXPECT_FALSE(convert_report_enabled());
  }
  // The report is on unless a word for off is given, the reverse of strict mode: an unknown word
  // such as maybe leaves the report on, while 2 above leaves strict mode off.
  for (const char* on : {"", "1", "maybe"}) {
    base::ScopedEnvOverride report(kConvertDroppedTensorReportVariable, on);
    EXPECT_TRUE(convert_report_enabled()) << on;
  }
  // Removing the file brings back the plain tiny checkpoint. Left in place, its three tensors
  // would make the strict conversion below fail.
  fs::remove(dir.path() / "more.safetensors");
  base::ScopedEnvOverride strict(kConvertStrictTensorsVariable, "1");
  EXPECT_TRUE(convert_hf_model_dir(dir.path()).ok());  // strict with nothing dropped
}

// An MLX-quantised checkpoint: every projection packed in "U32" words with its ".scales" and
// ".biases" beside it. Strict mode converts it, and the manifest reports nothing dropped.
TEST(ConvertHfModelDir, MlxQuantisedCheckpointDropsNothing) {
  base::ScopedEnvOverride strict(kConvertStrictTensorsVariable, "1");
  TempDir dir;
  dir.write("config.json", R"({"model_type": "llama", "hidden_size": 64, "num_attention_heads": 4,
      "num_hidden_layers": 1, "vocab_size": 32, "quantization": {"group_size": 64, "bits": 4}})");
  std::vector<StTensor> plain = globals(true);
  add_dense_layer(plain, 0, false, false);
  add_mlp(plain, 0);
  std::vector<StTensor> quantised;
  // Three of the 12 names end in norm.weight and stay as they are. The other nine, embedding and
  // lm_head included, become triplets, so the file holds 3 + 9 * 3 = 30 tensors.
  for (const StTensor& t : plain) {
    if (t.name.ends_with("norm.weight")) {
      quantised.push_back(t);
      continue;
    }
    // Cuts off the ending .weight, so that lm_head.weight leads to lm_head.scales and
    // lm_head.biases. This shared base name is what ties the sidecars to their weight.
    const std::string base = t.name.substr(0, t.name.size() - std::string_view(".weight").size());
    quantised.insert(quantised.end(), {{base + ".weight", "U32", {4, 1}}, {base + ".scales"}, {base + ".biases"}});
  }
  write_safetensors(dir.path() / "model.safetensors", quantised);
  auto m = convert_hf_model_dir(dir.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->dropped_tensors.count, 0u);
  EXPECT_TRUE(m->dropped_tensors.names_sample.empty());
  // 30 tensors were written and 12 are expected back: a sidecar is neither an entry of its own nor
  // a dropped tensor. The weight carries source_quantized instead, which the loop below expects to
  // be false for the three norms and true for the rest.
  EXPECT_EQ(m->tensors.size(), plain.size());
  for (const NativeTensorSpec& t : m->tensors) {
    EXPECT_EQ(t.source_quantized, !t.name.ends_with("norm.weight")) << t.name;
  }
}

// The DeepSeek V4 checks come before the dropped-tensor policy: a quantised projection without
// its affine scales and biases is what the conversion reports, also under strict mode with
// unmapped tensors present; only once the triplets are sound does strict mode refuse.
TEST(ConvertHfModelDir, DeepseekV4TripletsAreCheckedBeforeStrictMode) {
  base::ScopedEnvOverride quiet(kConvertDroppedTensorReportVariable, "0");
  base::ScopedEnvOverride strict(kConvertStrictTensorsVariable, "1");
  TempDir dir;
  dir.write("config.json", R"({"model_type": "deepseek_v4", "hidden_size": 64, "num_attention_heads": 4,
      "num_hidden_layers": 1, "vocab_size": 32})");
  // Two problems at once: a U32 weight without its scales, and a name without a role, which strict
  // mode refuses. The error that comes back shows which check runs first.
  write_safetensors(dir.path() / "model.safetensors",
                    {{"layers.0.attn.wq_a.weight", "U32", {4, 2}}, {"unmapped.thing"}});
  auto r = convert_hf_model_dir(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid deepseek_v4 conversion contract: quantized tensor layers.0.attn.wq_a.weight is missing its MLX "
            "affine sidecar layers.0.attn.wq_a.scales");
  // Replaces the file under the same name. With .scales and .biases beside the weight the triplet
  // check passes, and strict mode gets to report what is left.
  write_safetensors(dir.path() / "model.safetensors", {{"layers.0.attn.wq_a.weight", "U32", {4, 2}},
                                                       {"layers.0.attn.wq_a.scales"},
                                                       {"layers.0.attn.wq_a.biases"},
                                                       {"unmapped.thing"}});
  r = convert_hf_model_dir(dir.path());
  ASSERT_FALSE(r.ok());
  // The sidecars go with their weight; only the unmapped tensor counts.
  EXPECT_EQ(r.error().message(),
            "convert dropped 1 unrecognised tensor(s) (0 media-role); set ZO_CONVERT_STRICT_TENSORS=0 to allow, or map "
            "the tensors (sample: unmapped.thing)");
}

TEST(ConvertHfModelDir, ConfigTextDetails) {
  // Bare NaN and Infinity are not valid JSON, so they become null before the text can be parsed,
  // and a minus sign goes with its word. The replacement looks at whole words without regard to
  // quotes: "x NaN y" changes too, while "NaNa" stays.
  EXPECT_EQ(
      sanitize_non_standard_numbers(R"({"a": NaN, "b": -Infinity, "c": [Infinity], "d": "x NaN y", "e": "NaNa"})"),
      R"({"a": null, "b": null, "c": [null], "d": "x null y", "e": "NaNa"})");
  // Bytes outside ASCII have to pass through untouched; C3 A9 is the UTF-8 form of a single
  // accented letter.
  EXPECT_EQ(sanitize_non_standard_numbers("caf\xC3\xA9 NaN"), "caf\xC3\xA9 null");
  // Some spellings are mapped to an internal name. Others, such as Llama, come back as they are,
  // without a change of case.
  EXPECT_EQ(normalize_model_type("qwen3.8-flash-next"), "qwen4_exp");
  EXPECT_EQ(normalize_model_type("NemotronH_Nano_Omni_Reasoning_V3"), "nemotron_h_nano_omni");
  EXPECT_EQ(normalize_model_type("Llama"), "Llama");

  TempDir dir;
  // Optional values that cannot be used leave their field unset and do not stop the conversion.
  // NaN and Infinity turn into null first, 256.5 is not whole, and -1 is negative. 256.0 is whole
  // and is kept as 256.
  write_tiny_llama(dir, R"(, "rms_norm_eps": NaN, "rope_theta": Infinity, "query_pre_attn_scalar": 256.0,
      "attn_logit_softcapping": 256.5, "floor_scale": -1, "description": "caf\u00e9 \u00fcber",
      "text_config": {"tie_word_embeddings": true})");
  auto m = convert_hf_model_dir(dir.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->rms_norm_eps, std::nullopt);
  EXPECT_EQ(m->rope_theta, std::nullopt);
  EXPECT_EQ(m->query_pre_attn_scalar, 256u);
  EXPECT_EQ(m->attention_logit_softcap, std::nullopt);
  EXPECT_EQ(m->attn_temperature_floor, std::nullopt);
  // For llama the nested text_config has no say here: it sets tie_word_embeddings to true, but the
  // top level does not, and the manifest has false.
  EXPECT_FALSE(m->tie_word_embeddings);
  EXPECT_EQ(m->attention_head_dim, 16u);
  EXPECT_EQ(m->kv_head_count, 4u);
}

TEST(ConvertHfModelDir, ThinkTokens) {
  TempDir dir;
  // Each call overwrites tokenizer.json in the same directory, so an expectation sees only its own
  // added_tokens.
  auto ids = [&](const std::string& added) {
    dir.write("tokenizer.json", R"({"version": "1.0", "added_tokens": )" + added + "}");
    return parse_think_token_ids(dir.path());
  };
  using Ids = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
  EXPECT_EQ(ids(R"([{"id": 5, "content": "<think>"}, {"id": 6, "content": "</think>"}])"), (Ids{5u, 6u}));
  // The two ids come as a pair or not at all: without a closing token the opening id 5 is given up
  // too.
  EXPECT_EQ(ids(R"([{"id": 5, "content": "<think>"}])"), Ids{});
  // An entry that is not an object is passed over, and of two entries for the same token the later
  // one counts, so the result has 9 and not 5.
  EXPECT_EQ(
      ids(R"([{"id": 5, "content": "<think>"}, 3, {"id": 9, "content": "<think>"}, {"id": 6, "content": "</think>"}])"),
      (Ids{9u, 6u}));
  // A negative number is not accepted as an id, so the closing token counts as not found and the
  // pair is empty. An added_tokens value that is an object instead of a list, in the next check,
  // gives the same result.
  EXPECT_EQ(ids(R"([{"id": 5, "content": "<think>"}, {"id": -6, "content": "</think>"}])"), Ids{});
  EXPECT_EQ(ids(R"({"a": 1})"), Ids{});
  // A directory without tokenizer.json also gives the empty pair, not an error.
  fs::remove(dir.path() / "tokenizer.json");
  EXPECT_EQ(parse_think_token_ids(dir.path()), Ids{});
}

TEST(ConvertHfModelDir, Gemma4KvSharedLayersLoseTheirProjections) {
  TempDir dir;
  dir.write("config.json", R"({"model_type": "gemma4", "text_config": {"hidden_size": 64, "num_attention_heads": 4,
      "num_key_value_heads": 2, "head_dim": 16, "num_hidden_layers": 4, "vocab_size": 32, "num_kv_shared_layers": 2,
      "layer_types": ["sliding_attention", "full_attention", "sliding_attention", "full_attention"],
      "rope_parameters": {"full_attention": {"rope_theta": 1000000, "partial_rotary_factor": 0.25},
      "sliding_attention": {"rope_theta": 10000}}}})");
  std::vector<StTensor> t;
  for (const char* g : {"model.language_model.embed_tokens.weight", "model.language_model.norm.weight"})
    t.push_back({g});
  // Writes key and value projections for all four layers, including the two that share, so that
  // the test can see them being left out.
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::string p = "model.language_model.layers." + std::to_string(k) + ".";
    for (const char* s : {"input_layernorm.weight", "self_attn.q_proj.weight", "self_attn.k_proj.weight",
                          "self_attn.v_proj.weight", "self_attn.o_proj.weight", "mlp.up_proj.weight"}) {
      t.push_back({p + s});
    }
  }
  write_safetensors(dir.path() / "model.safetensors", t);
  auto m = convert_hf_model_dir(dir.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->model_family, "gemma4");
  // With 4 layers and num_kv_shared_layers 2, the last two borrow their keys and values from an
  // earlier layer of the same kind: layer 2 slides and takes from 0, layer 3 attends fully and
  // takes from 1. The value-norm list names just the layers that keep values of their own.
  EXPECT_EQ(m->kv_shared_source_layers, (std::map<std::uint32_t, std::uint32_t>{{2, 0}, {3, 1}}));
  EXPECT_EQ(m->attention_v_norm_no_scale_layers, (std::vector<std::uint32_t>{0, 1}));
  for (const NativeTensorSpec& s : m->tensors) {
    // layer_index can be empty for tensors outside the layers. An empty optional compares less
    // than any number, so those tensors do not enter the branch.
    if (s.layer_index >= 2u) {
      EXPECT_TRUE(s.role != R::AttentionK && s.role != R::AttentionV) << s.name;
    }
  }
  // 2 globals and 4 * 6 layer tensors, less the key and value projections of layers 2 and 3, make
  // 22.
  EXPECT_EQ(m->tensors.size(), 2u + 4 * 6 - 4);
  // rope_parameters has one entry per layer kind: full_attention gives the main base and the
  // partial rotary factor, sliding_attention the local base. The scale of 8 is the square root of
  // hidden_size 64.
  EXPECT_EQ(m->rope_theta, 1000000u);
  EXPECT_EQ(m->rope_theta_swa, 10000u);
  EXPECT_EQ(m->partial_rotary_factor, 0.25f);
  EXPECT_EQ(m->hidden_states_scale, 8.0f);
}

// A checkpoint with one rotary base and sliding-window layers (GPT-OSS) states that base for its
// sliding layers too; without sliding layers, or with a family that has its own local base, the
// local base is what the configuration says.
TEST(ConvertHfModelDir, SingleRotaryBaseCoversSlidingLayers) {
  base::ScopedEnvOverride quiet(kConvertDroppedTensorReportVariable, "0");
  struct Case {
    const char* config;
    std::optional<std::uint32_t> local_base;
  };
  // The main base is taken over only where there are sliding layers and a base to copy: the second
  // row has no sliding layer, and the third has no rope_theta. The gemma3_text row has a local
  // base of its own, but 10000.5 is not whole, so the field stays unset and 1000000 is not put in
  // its place.
  const Case cases[] = {
      {R"("model_type": "gpt_oss", "rope_theta": 150000, "sliding_window": 128,
          "layer_types": ["sliding_attention", "full_attention"])",
       150000u},
      {R"("model_type": "gpt_oss", "rope_theta": 150000, "layer_types": ["full_attention", "full_attention"])",
       std::nullopt},
      {R"("model_type": "gpt_oss", "layer_types": ["sliding_attention", "full_attention"])", std::nullopt},
      {R"("model_type": "gemma3_text", "rope_theta": 1000000, "rope_local_base_freq": 10000.5,
          "layer_types": ["sliding_attention", "full_attention"])",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    TempDir dir;
    // The row's members come first and the shared geometry follows with a leading comma, so a row
    // must neither close the object nor end in a comma.
    dir.write("config.json", std::string("{") + c.config +
                                 R"(, "hidden_size": 64, "num_attention_heads": 4, "num_key_value_heads": 2,
                                 "head_dim": 16, "num_hidden_layers": 2, "vocab_size": 128})");
    std::vector<StTensor> tensors = globals(true);
    for (std::uint32_t k = 0; k < 2; ++k) {
      add_dense_layer(tensors, k, false, false);
      add_mlp(tensors, k);
    }
    write_safetensors(dir.path() / "model.safetensors", tensors);
    auto m = convert_hf_model_dir(dir.path());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->rope_theta_swa, c.local_base);
  }
}

// The single-family configuration blocks reach the manifest through the driver: the diffusion
// block of a block-diffusion checkpoint, and the Deraz Ariz block, whose bad member ends the
// conversion naming its key (a sound Deraz Ariz checkpoint is still refused for its expert
// layout audit, which is not built).
TEST(ConvertHfModelDir, SingleFamilyBlocks) {
  base::ScopedEnvOverride quiet(kConvertDroppedTensorReportVariable, "0");
  {
    TempDir dir;
    // The diffusion settings come from three objects beside text_config: canvas length and
    // self-conditioning from diffusion_config, the step limit from generation_config, and the
    // temperatures from sampler_config, where t_max is the start and t_min the end.
    dir.write("config.json", R"({"model_type": "diffusion_gemma", "text_config": {"hidden_size": 64,
        "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "num_hidden_layers": 2, "vocab_size": 32,
        "layer_types": ["sliding_attention", "full_attention"]},
        "diffusion_config": {"canvas_length": 32, "self_conditioning": true},
        "generation_config": {"max_denoising_steps": 12}, "sampler_config": {"t_max": 1.0, "t_min": 0.25}})");
    std::vector<StTensor> t;
    for (const char* g : {"model.language_model.embed_tokens.weight", "model.language_model.norm.weight"})
      t.push_back({g});
    for (std::uint32_t k = 0; k < 2; ++k) {
      const std::string p = "model.language_model.layers." + std::to_string(k) + ".";
      for (const char* s : {"input_layernorm.weight", "self_attn.q_proj.weight", "self_attn.k_proj.weight",
                            "self_attn.v_proj.weight", "self_attn.o_proj.weight", "mlp.up_proj.weight"}) {
        t.push_back({p + s});
      }
    }
    write_safetensors(dir.path() / "model.safetensors", t);
    auto m = convert_hf_model_dir(dir.path());
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->model_family, "diffusion_gemma");
    // Starts from the defaults, so comparing the whole struct also checks that settings the config
    // does not give keep their default values.
    NativeDiffusionConfig want;
    want.canvas_size = 32;
    want.max_denoise_steps = 12;
    want.self_conditioning = true;
    want.temperature_start = 1.0f;
    want.temperature_end = 0.25f;
    EXPECT_EQ(m->diffusion, want);
    // The other single-family block must stay disabled for this checkpoint.
    EXPECT_TRUE(m->qwen4_exp.is_disabled());
  }
  // Members without braces again, so that the loops below can add a key or just close the object.
  const std::string deraz = R"("model_type": "qwen4_exp", "hidden_size": 64, "num_attention_heads": 4,
      "num_hidden_layers": 1, "vocab_size": 32)";
  // One bad key is at the top level and the other inside text_config, so both places are read. The
  // message gives the bare key in either case.
  for (const auto& [extra, message] : std::vector<std::pair<std::string, std::string>>{
           {R"(, "seed": -1)", "invalid qwen4_exp conversion contract: invalid qwen4_exp field seed"},
           {R"(, "text_config": {"ple_layer_ids": [0]})",
            "invalid qwen4_exp conversion contract: invalid qwen4_exp field ple_layer_ids"}}) {
    TempDir dir;
    dir.write("config.json", "{" + deraz + extra + "}");
    std::vector<StTensor> t = globals(true);
    add_dense_layer(t, 0, true, false);
    write_safetensors(dir.path() / "model.safetensors", t);
    auto m = convert_hf_model_dir(dir.path());
    ASSERT_FALSE(m.ok()) << extra;
    EXPECT_EQ(m.error().message(), message) << extra;
  }
  // The layout audit: without the export's side file the manifest is marked not ready; the
  // audited export sets hf_norm_only; a mismatched exporter commit fails the conversion.
  struct Audit {
    // When empty, no zoquant_manifest.json is written. That is a case of its own and not an error:
    // the conversion succeeds, but its manifest is not ready.
    std::optional<std::string> side_file;
    std::optional<WeightSanitize> sanitize;  // none: the conversion fails
    std::vector<std::string> blockers;
  };
  // Left without its closing brace, so that a row can close it at once or add software_versions
  // first. The revision comes from the layout header's constant, so this text follows that
  // constant if it changes.
  const std::string audited =
      std::string(R"({"schema_version": "zoquant.artifact.v2", "zoquant_version": "1.9.0", "quantizer": "zoquant",
      "format": "mlx", "source_model": {"architecture": "Qwen4ExpForConditionalGeneration",
      "model_id": "Qwen/Qwen3.8-Flash-Next", "revision": ")") +
      qwen4_exp_layout::kAuditedSourceRevision +
      R"("}, "runtime": {"primary_runtime": {"name": "mlx-vlm", "standard_mlx_weights": true}})";
  // Three outcomes: no side file converts with one blocker, the audited file converts with
  // HfNormOnly and no blocker, and the same file with another mlx_vlm_commit fails. The commit may
  // be left out, since the second row passes without it.
  for (const Audit& a : std::vector<Audit>{
           {std::nullopt, WeightSanitize::None, {"qwen4_exp_weight_layout_unknown"}},
           {audited + "}", WeightSanitize::HfNormOnly, {}},
           {audited + R"(, "software_versions": {"mlx_vlm_commit": "0"}})", std::nullopt, {}},
       }) {
    TempDir dir;
    dir.write("config.json", "{" + deraz + "}");
    if (a.side_file) dir.write("zoquant_manifest.json", *a.side_file);
    std::vector<StTensor> t = globals(true);
    add_dense_layer(t, 0, true, false);
    write_safetensors(dir.path() / "model.safetensors", t);
    auto m = convert_hf_model_dir(dir.path());
    if (!a.sanitize) {
      ASSERT_FALSE(m.ok());
      // rfind with position 0 can match only at the very start, so this is a prefix test, and the
      // rest of the message is left open.
      EXPECT_EQ(m.error().message().rfind(
                    "invalid qwen4_exp conversion contract: zoquant_manifest.json software_versions.mlx_vlm_commit", 0),
                0u)
          << m.error().message();
      // The checks below read the manifest and the expected sanitize value, and a failing row has
      // neither.
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->weight_sanitize, *a.sanitize);
    EXPECT_EQ(m->runtime_status.blockers, a.blockers);
    // ready has to agree with the list: true exactly when there are no blockers.
    EXPECT_EQ(m->runtime_status.ready, a.blockers.empty());
  }
}

TEST(ConvertHfModelDir, KvCachePlanIsLifted) {
  TempDir dir;
  write_tiny_llama(dir);
  // The cache plan lies in a file of its own beside config.json, with one entry in each list for
  // the model's single layer.
  dir.write("zoquant_runtime.json", R"({"kv_cache": {"layer_bits": [8], "layer_group_sizes": [64]}})");
  auto m = convert_hf_model_dir(dir.path());
  ASSERT_TRUE(m.ok());
  // The file gives only bits and group sizes. The third member has no key there and comes out as
  // "unknown".
  EXPECT_EQ(m->kv_cache_quantization, (KvCacheQuantizationManifest{{8}, {64}, "unknown"}));
}

}  // namespace
}  // namespace zo::core
