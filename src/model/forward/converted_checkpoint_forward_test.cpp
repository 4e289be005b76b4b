// Checkpoints without a manifest, converted from config.json and the safetensors headers the way
// a session does it, then loaded and run: their logits must be those of the double-precision
// reference forward, which reads the same config.json and tensors by their checkpoint names and
// never sees the converted manifest. GPT-OSS (sliding layers on the one rotary base, over prompts
// longer than its window) and Mixtral (experts as wide as "intermediate_size") are among them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "core/convert/convert.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/validate.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"

namespace zo::model::forward {
namespace {

namespace fs = std::filesystem;
using testing::ForwardTempDir;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// bf16 activations through a few layers, as in the other pack forward tests (one token, and a
// prefill of several).
constexpr double kConvertedLogitsTolerance = 0.03;
constexpr double kConvertedPrefillTolerance = 0.05;

struct Checkpoint {
  const char* name;
  tools::TestPackOptions options;
};

std::vector<Checkpoint> checkpoints() {
  std::vector<Checkpoint> out;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Llama3;
  out.push_back({"llama3 q4", o});
  // Linear and dynamic rotary scaling, past the original context of 8 positions.
  o.linear_rope_factor = 4.0f;
  out.push_back({"llama3 q4 linear rope", o});
  o.linear_rope_factor.reset();
  o.dynamic_rope_factor = 16.0f;
  out.push_back({"llama3 q4 dynamic rope", o});
  o.dynamic_rope_factor.reset();
  o.family = tools::TestPackFamily::Qwen3;
  out.push_back({"qwen3 q4", o});
  o.experts = 4;
  o.shared_expert = true;
  out.push_back({"qwen3 moe q4 shared", o});
  o.bits = 8;
  o.experts = 16;
  o.experts_per_token = 4;
  o.norm_topk_prob = false;
  out.push_back({"qwen3 moe q8 raw expert weights", o});
  o = {};
  o.family = tools::TestPackFamily::Glm4MoeLite;
  o.layers = 3;
  o.experts = 4;
  out.push_back({"glm4_moe_lite q4", o});
  o.family = tools::TestPackFamily::DeepseekV3;
  out.push_back({"deepseek_v3 q4", o});
  o.family = tools::TestPackFamily::Glm4MoeLite;
  o.bits = 16;
  o.norm_topk_prob = false;
  out.push_back({"glm4_moe_lite bf16 raw expert weights", o});
  o = {};
  o.family = tools::TestPackFamily::GptOss;
  o.experts = 4;
  out.push_back({"gpt_oss q4", o});
  o.yarn_factor = 4.0f;
  out.push_back({"gpt_oss q4 yarn", o});
  o = {};
  o.family = tools::TestPackFamily::Mistral3;
  out.push_back({"mistral3 q4", o});
  o = {};
  o.family = tools::TestPackFamily::Mixtral;
  o.experts = 4;
  out.push_back({"mixtral q4", o});
  return out;
}

// Converts `engine_dir` (no manifest), loads it and compares its logits with the reference forward
// of `reference_dir`, which holds the same weights.
// With `decode_step`, one more token after the longer prompt is compared too (a dynamic rotary
// base grows with the sequence, and the cached keys keep the base they were rotated with).
void expect_converted_logits_follow_reference(const fs::path& engine_dir, const fs::path& reference_dir,
                                              bool decode_step = false) {
  auto converted = core::convert_hf_model_dir(engine_dir);
  ASSERT_TRUE(converted.ok()) << "conversion: " << converted.error().message();
  core::NativeModelManifest manifest = std::move(converted).value();
  auto valid = core::validate_native_model_manifest(engine_dir, manifest);
  ASSERT_TRUE(valid.ok()) << "validation: " << valid.error().to_string();
  ASSERT_TRUE(core::write_manifest(engine_dir, manifest).ok());
  auto art = core::NativeModelArtifacts::from_dir(engine_dir);
  ASSERT_TRUE(art.ok()) << art.error().to_string();
  auto config = ModelConfig::from_manifest(art.value().manifest);
  ASSERT_TRUE(config.ok()) << "config: " << config.error();
  auto loaded = load_weights_with_session_budget(art.value(), std::nullopt);
  ASSERT_TRUE(loaded.ok()) << "weights: " << loaded.error().to_string();
  const ModelWeights weights = std::move(loaded).value();
  auto ref = tools::load_reference_weights(reference_dir);
  ASSERT_TRUE(ref.ok()) << ref.error();
  std::vector<size_t> lengths = {1, 12};
  if (decode_step) lengths.push_back(48);  // far past the original context: a much larger base
  for (size_t length : lengths) {
    const std::vector<uint32_t> prompt = prompt_ids(length, static_cast<uint32_t>(length) + 11);
    tools::ReferenceCache ref_cache(ref.value());
    const auto want = tools::reference_forward(ref.value(), ref_cache, prompt);
    MlxKVCache cache(weights.layers.size());
    const std::vector<double> got =
        to_doubles(forward_and_logits_mode(config.value(), weights, prompt, cache, 0, kLogitsModeSampling));
    EXPECT_LT(relative_error(got, want.back()), length == 1 ? kConvertedLogitsTolerance : kConvertedPrefillTolerance)
        << "length " << length;
    if (!decode_step || length == 1) continue;
    cache.advance(prompt.size());
    const std::vector<uint32_t> next = {7};
    const auto want_next = tools::reference_forward(ref.value(), ref_cache, next);
    const std::vector<double> got_next =
        to_doubles(forward_and_logits_mode(config.value(), weights, next, cache, prompt.size(), kLogitsModeSampling));
    EXPECT_LT(relative_error(got_next, want_next.back()), kConvertedPrefillTolerance) << "decode after " << length;
  }
}

TEST(ConvertedCheckpointForward, LogitsFollowTheReference) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  for (const Checkpoint& c : checkpoints()) {
    SCOPED_TRACE(c.name);
    ForwardTempDir dir;
    auto written = tools::write_test_pack(dir.path(), c.options);
    ASSERT_TRUE(written.ok()) << written.error();
    fs::remove(dir.path() / core::kNativeManifestFileName);
    expect_converted_logits_follow_reference(dir.path(), dir.path(), c.options.dynamic_rope_factor.has_value());
  }
}

// A copy of a safetensors file with some tensors renamed; the data block is copied unchanged (its
// offsets are relative to it).
// Tensors named in `offsets` (bf16) are stored as w - 1, the way checkpoints whose norms compute
// x * (1 + w) keep them.
void rename_safetensors(const fs::path& from, const fs::path& to, const std::map<std::string, std::string>& names,
                        const std::set<std::string>& offsets = {}) {
  std::ifstream in(from, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  ASSERT_GE(bytes.size(), 8u);
  std::uint64_t n = 0;
  for (int b = 7; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(bytes[b]);
  auto header = base::json::parse(bytes.substr(8, n));
  ASSERT_TRUE(header.ok());
  base::json::Value out = base::json::Value::object();
  for (const auto& [name, entry] : header->members()) {
    const auto it = names.find(name);
    out.set(it == names.end() ? name : it->second, entry);
  }
  std::string data = bytes.substr(8 + n);
  for (const std::string& name : offsets) {
    const base::json::Value* entry = header->find(name);
    ASSERT_NE(entry, nullptr) << name;
    ASSERT_EQ(entry->find("dtype")->as_string(), "BF16") << name;
    const auto& range = entry->find("data_offsets")->items();
    for (std::uint64_t at = *range[0].as_u64(); at + 1 < *range[1].as_u64(); at += 2) {
      std::uint32_t bits = (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 24) |
                           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 16);
      float v;
      std::memcpy(&v, &bits, 4);
      v -= 1.0f;  // exact for bf16 values in [0.5, 2)
      std::memcpy(&bits, &v, 4);
      ASSERT_EQ(bits & 0xffffu, 0u) << name << " holds a value w - 1 does not keep in bf16";
      data[at] = static_cast<char>(bits >> 16);
      data[at + 1] = static_cast<char>(bits >> 24);
    }
  }
  const std::string text = base::json::write(out);
  std::ofstream f(to, std::ios::binary | std::ios::trunc);
  for (int b = 0; b < 8; ++b) f.put(static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * b)));
  f << text << data;
}

// `hub_dir` made from the generated pack in `pack_dir` the way the hub publishes it: tensors
// renamed (a name's ".scales"/".biases" companions follow it), config.json rewritten by `edit`,
// no manifest.
void write_hub_copy(const fs::path& pack_dir, const fs::path& hub_dir,
                    const std::map<std::string, std::string>& renames,
                    const std::function<base::json::Value(base::json::Value)>& edit,
                    const std::set<std::string>& offsets = {}) {
  std::map<std::string, std::string> names;
  for (const auto& [from, to] : renames) {
    names[from] = to;
    if (from.ends_with(".weight") && to.ends_with(".weight")) {
      const std::string f = from.substr(0, from.size() - 6), t = to.substr(0, to.size() - 6);
      names[f + "scales"] = t + "scales";
      names[f + "biases"] = t + "biases";
    }
  }
  for (const auto& entry : fs::directory_iterator(pack_dir)) {
    const fs::path& f = entry.path();
    if (f.filename() == core::kNativeManifestFileName) continue;
    if (f.extension() == ".safetensors") {
      rename_safetensors(f, hub_dir / f.filename(), names, offsets);
    } else if (f.filename() == "config.json") {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      auto config = base::json::parse(ss.str());
      ASSERT_TRUE(config.ok());
      std::ofstream(hub_dir / "config.json", std::ios::trunc) << base::json::write(edit(std::move(config).value()));
    } else {
      fs::copy_file(f, hub_dir / f.filename());
    }
  }
}

base::json::Value unchanged(base::json::Value v) { return v; }

// The generated configuration as the nested language-model section of a multimodal one.
base::json::Value nested_under(base::json::Value text, const char* model_type) {
  base::json::Value top = base::json::Value::object();
  top.set("model_type", model_type);
  if (const base::json::Value* tie = text.find("tie_word_embeddings")) top.set("tie_word_embeddings", *tie);
  top.set("text_config", std::move(text));
  return top;
}

// Nemotron-H under the hub's names (backbone.embeddings, backbone.norm_f, expert stacks as
// switch_mlp.fc1/fc2) with mamba, attention, dense MLP and expert layers.
TEST(ConvertedCheckpointForward, NemotronHubNames) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::NemotronH;
  o.layers = 4;
  o.experts = 4;
  ForwardTempDir pack_dir, hub_dir;
  ASSERT_TRUE(tools::write_test_pack(pack_dir.path(), o).ok());
  std::map<std::string, std::string> names = {{"model.embed_tokens.weight", "backbone.embeddings.weight"},
                                              {"model.norm.weight", "backbone.norm_f.weight"}};
  for (std::uint32_t k = 0; k < o.layers; ++k) {
    const std::string p = "backbone.layers." + std::to_string(k) + ".mixer.switch_mlp.";
    names[p + "up_proj.weight"] = p + "fc1.weight";
    names[p + "down_proj.weight"] = p + "fc2.weight";
  }
  write_hub_copy(pack_dir.path(), hub_dir.path(), names, unchanged);
  expect_converted_logits_follow_reference(hub_dir.path(), pack_dir.path());
}

// Muse Glimmer under its checkpoint keys: "qk_scale_factor" and "output_multiplier", the output
// gate as self_attn.gate_proj, the one rotary base of its (only rotated) sliding layers, and its
// layer norms stored as offsets from 1 (the final norm is not).
TEST(ConvertedCheckpointForward, MuseGlimmerCheckpointKeys) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::RaroViderev;
  ForwardTempDir pack_dir, hub_dir;
  ASSERT_TRUE(tools::write_test_pack(pack_dir.path(), o).ok());
  std::map<std::string, std::string> names;
  std::set<std::string> layer_norms;
  for (std::uint32_t k = 0; k < o.layers; ++k) {
    const std::string p = "model.layers." + std::to_string(k) + ".";
    names[p + "self_attn.o_gate_proj.weight"] = p + "self_attn.gate_proj.weight";
    for (const char* norm : {"input_layernorm.weight", "post_attention_layernorm.weight",
                             "pre_feedforward_layernorm.weight", "post_feedforward_layernorm.weight"}) {
      layer_norms.insert(p + norm);
    }
  }
  write_hub_copy(
      pack_dir.path(), hub_dir.path(), names,
      [](base::json::Value c) {
        for (auto [from, to] :
             {std::pair{"attention_scale_multiplier", "qk_scale_factor"},
              std::pair{"final_logits_scale", "output_multiplier"}, std::pair{"rope_theta_swa", "rope_theta"}}) {
          base::json::Value v = *c.find(from);
          c.erase(from);
          c.set(to, std::move(v));
        }
        return c;
      },
      layer_norms);
  expect_converted_logits_follow_reference(hub_dir.path(), pack_dir.path());
}

// Llama 4, Qwen 3.5 and Gemma 4 keep their language model's settings in "text_config".
TEST(ConvertedCheckpointForward, NestedTextConfigs) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  {
    SCOPED_TRACE("llama4");
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Llama4;
    o.layers = 4;
    o.experts = 4;
    o.experts_per_token = 1;
    ForwardTempDir pack_dir, hub_dir;
    ASSERT_TRUE(tools::write_test_pack(pack_dir.path(), o).ok());
    write_hub_copy(pack_dir.path(), hub_dir.path(), {},
                   [](base::json::Value c) { return nested_under(std::move(c), "llama4"); });
    expect_converted_logits_follow_reference(hub_dir.path(), pack_dir.path());
  }
  {
    // The generated hybrid layers project ungated queries, which the checkpoint then says.
    SCOPED_TRACE("qwen3_5");
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen35;
    o.layers = 4;
    ForwardTempDir pack_dir, hub_dir;
    ASSERT_TRUE(tools::write_test_pack(pack_dir.path(), o).ok());
    write_hub_copy(pack_dir.path(), hub_dir.path(), {}, [](base::json::Value c) {
      c.set("attn_output_gate", false);
      base::json::Value top = nested_under(std::move(c), "qwen3_5");
      top.set("attn_output_gate", "none");  // the wrong kind at the top level lets the nested section answer
      return top;
    });
    expect_converted_logits_follow_reference(hub_dir.path(), pack_dir.path());
  }
  for (int variant = 0; variant < 4; ++variant) {
    // Plain, with per-layer inputs, with KV-shared last layers, with wider full-attention heads.
    SCOPED_TRACE("gemma4 variant " + std::to_string(variant));
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Gemma4;
    if (variant == 1) o.per_layer_input = 64;
    if (variant == 2) {
      o.layers = 4;
      o.kv_shared_layers = 2;
    }
    if (variant == 3) o.global_head_dim = 32;
    ForwardTempDir pack_dir, hub_dir;
    ASSERT_TRUE(tools::write_test_pack(pack_dir.path(), o).ok());
    write_hub_copy(pack_dir.path(), hub_dir.path(), {}, [](base::json::Value c) {
      // The rotary bases as the halves of rope_parameters.
      base::json::Value full = base::json::Value::object(), sliding = base::json::Value::object();
      full.set("rope_theta", *c.find("rope_theta"));
      sliding.set("rope_theta", *c.find("rope_local_base_freq"));
      base::json::Value rope = base::json::Value::object();
      rope.set("full_attention", std::move(full));
      rope.set("sliding_attention", std::move(sliding));
      c.erase("rope_theta");
      c.erase("rope_local_base_freq");
      c.set("rope_parameters", std::move(rope));
      return nested_under(std::move(c), "gemma4");
    });
    expect_converted_logits_follow_reference(hub_dir.path(), pack_dir.path());
  }
}

// Expert layers under the names and keys of their checkpoints: MiniMax M3 (block_sparse_moe,
// norms stored as offsets from 1) and Hy-MT2 (router.gate, expert_bias, shared_mlp,
// router_scaling_factor, a dense first layer).
TEST(ConvertedCheckpointForward, ExpertCheckpointNames) {
  base::ScopedEnvOverride quiet(core::kConvertDroppedTensorReportVariable, "0");
  {
    SCOPED_TRACE("minimax_m3");
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    o.experts = 8;
    o.experts_per_token = 2;
    o.shared_expert = true;
    o.minimax_m3 = true;
    ForwardTempDir pack_dir, hub_dir;
    ASSERT_TRUE(tools::write_test_pack(pack_dir.path(), o).ok());
    std::map<std::string, std::string> names;
    std::set<std::string> norms = {"model.norm.weight"};
    for (std::uint32_t k = 0; k < o.layers; ++k) {
      const std::string p = "model.layers." + std::to_string(k) + ".";
      names[p + "mlp.gate.weight"] = p + "block_sparse_moe.gate.weight";
      names[p + "mlp.gate.e_score_correction_bias"] = p + "block_sparse_moe.e_score_correction_bias";
      for (const char* x : {"gate_proj.weight", "up_proj.weight", "down_proj.weight"}) {
        names[p + "mlp.switch_mlp." + x] = p + "block_sparse_moe.switch_mlp." + x;
        names[p + "mlp.shared_expert." + x] = p + "block_sparse_moe.shared_experts." + x;
      }
      for (const char* x : {"input_layernorm.weight", "post_attention_layernorm.weight", "self_attn.q_norm.weight",
                            "self_attn.k_norm.weight"}) {
        norms.insert(p + x);
      }
    }
    write_hub_copy(pack_dir.path(), hub_dir.path(), names, unchanged, norms);
    expect_converted_logits_follow_reference(hub_dir.path(), pack_dir.path());
  }
  {
    SCOPED_TRACE("hy_v3");
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen3;
    o.layers = 3;
    o.experts = 8;
    o.experts_per_token = 2;
    o.shared_expert = true;
    o.hy_v3 = true;
    ForwardTempDir pack_dir, hub_dir;
    ASSERT_TRUE(tools::write_test_pack(pack_dir.path(), o).ok());
    std::map<std::string, std::string> names;
    for (std::uint32_t k = 0; k < o.layers; ++k) {
      const std::string p = "model.layers." + std::to_string(k) + ".";
      names[p + "mlp.gate.weight"] = p + "mlp.router.gate.weight";
      names[p + "mlp.gate.e_score_correction_bias"] = p + "mlp.expert_bias";
      for (const char* x : {"gate_proj.weight", "up_proj.weight", "down_proj.weight"}) {
        names[p + "mlp.shared_expert." + x] = p + "mlp.shared_mlp." + x;
      }
    }
    write_hub_copy(pack_dir.path(), hub_dir.path(), names, [](base::json::Value c) {
      base::json::Value factor = *c.find("routed_scaling_factor");
      c.erase("routed_scaling_factor");
      c.set("router_scaling_factor", std::move(factor));
      c.set("num_shared_experts", 1);
      return c;
    });
    expect_converted_logits_follow_reference(hub_dir.path(), pack_dir.path());
  }
}

}  // namespace
}  // namespace zo::model::forward
