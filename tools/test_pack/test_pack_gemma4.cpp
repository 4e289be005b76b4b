// The Gemma 4 part of the synthetic pack writer: its layers (interleaved sliding and full
// attention with q/k/v norms, sandwich norms, a layer scalar, and on expert packs the dense
// feed-forward beside the routed experts; optionally per-layer inputs, query-only layers that
// reuse an earlier layer's keys and values, and wider full-attention heads), the manifest's
// family settings, config.json's keys and the option checks.
#include <cmath>
#include <optional>
#include <string>

#include "test_pack/test_pack_internal.h"

namespace zo::tools::test_pack_internal {
namespace {

using R = core::NativeTensorRole;

constexpr std::uint32_t kGemma4Window = 8;
constexpr std::uint32_t kGemma4SlidingTheta = 10000;
constexpr std::uint32_t kGemma4FullTheta = 1000000;
constexpr float kGemma4Softcap = 30.0f;
constexpr float kGemma4QkNorm = 0.5f;

}  // namespace

bool gemma4_sliding_layer(std::uint32_t l) { return l % 2 == 0; }

std::optional<std::uint32_t> gemma4_kv_source(const TestPackOptions& o, std::uint32_t l) {
  if (o.kv_shared_layers == 0 || o.kv_shared_layers >= o.layers) return std::nullopt;
  const std::uint32_t first_shared = o.layers - o.kv_shared_layers;
  if (l < first_shared) return std::nullopt;
  for (std::uint32_t s = first_shared; s-- > 0;) {
    if (gemma4_sliding_layer(s) == gemma4_sliding_layer(l)) return s;
  }
  return std::nullopt;
}

namespace {

std::uint32_t gemma4_layer_head_dim(const TestPackOptions& o, std::uint32_t l) {
  return !gemma4_sliding_layer(l) && o.global_head_dim != 0 ? o.global_head_dim : o.head_dim;
}

}  // namespace

void plan_gemma4_globals(const TestPackOptions& o, std::vector<PlannedTensor>& out) {
  if (o.per_layer_input == 0) return;
  const bool q = o.bits != 16;
  const std::uint64_t width = std::uint64_t{o.layers} * o.per_layer_input;
  out.push_back({"model.embed_tokens_per_layer.weight", R::PerLayerEmbedding, {}, o.vocab, width, q});
  out.push_back({"model.per_layer_model_projection.weight", R::PerLayerModelProjection, {}, width, o.hidden, q});
  out.push_back(
      {"model.per_layer_projection_norm.weight", R::PerLayerProjectionNorm, {}, 1, o.per_layer_input, false, true});
}

void plan_gemma4_layer(const TestPackOptions& o, std::uint32_t l, const std::string& p,
                       std::vector<PlannedTensor>& out) {
  const bool q = o.bits != 16;
  auto add = [&](std::string name, R role, std::uint64_t rows, std::uint64_t cols, std::uint64_t experts = 0) {
    out.push_back({p + name, role, l, rows, cols, q, false, false, experts});
  };
  auto norm = [&](std::string name, R role, std::uint64_t n, float scale = 1.0f) {
    PlannedTensor t{p + name, role, l, 1, n, false, true};
    t.value_scale = scale;
    out.push_back(std::move(t));
  };
  const std::uint32_t hd = gemma4_layer_head_dim(o, l);
  const bool shared = gemma4_kv_source(o, l).has_value();
  const std::uint64_t qd = std::uint64_t{o.heads} * hd, kvd = std::uint64_t{o.kv_heads} * hd;
  add("self_attn.q_proj.weight", R::AttentionQ, qd, o.hidden);
  if (!shared) {
    add("self_attn.k_proj.weight", R::AttentionK, kvd, o.hidden);
    add("self_attn.v_proj.weight", R::AttentionV, kvd, o.hidden);
  }
  add("self_attn.o_proj.weight", R::AttentionO, o.hidden, qd);
  // Attention runs at scale 1 on normed queries and keys: norms near 0.5 keep the scores of
  // random heads near unit size (near 1 they would be as sharp as sqrt(head_dim)).
  norm("self_attn.q_norm.weight", R::AttentionQNorm, hd, kGemma4QkNorm);
  if (!shared) norm("self_attn.k_norm.weight", R::AttentionKNorm, hd, kGemma4QkNorm);
  norm("post_attention_layernorm.weight", R::AttentionPostNorm, o.hidden);
  norm("pre_feedforward_layernorm.weight", R::FfnNorm, o.hidden);
  const std::uint64_t inter = std::uint64_t{o.intermediate} * (shared && o.double_wide_mlp ? 2 : 1);
  add("mlp.gate_proj.weight", R::FfnGate, inter, o.hidden);
  add("mlp.up_proj.weight", R::FfnUp, inter, o.hidden);
  add("mlp.down_proj.weight", R::FfnDown, o.hidden, inter);
  norm("post_feedforward_layernorm.weight", R::FfnPostNorm, o.hidden);
  norm("layer_scalar", R::LayerScalar, 1);
  if (o.per_layer_input != 0) {
    add("per_layer_input_gate.weight", R::PerLayerInputGate, o.per_layer_input, o.hidden);
    add("per_layer_projection.weight", R::PerLayerInputProjection, o.hidden, o.per_layer_input);
    norm("post_per_layer_input_norm.weight", R::PerLayerInputPostNorm, o.hidden);
  }
  if (o.experts == 0) return;
  const std::uint64_t e = o.experts, ei = o.expert_intermediate;
  add("router.proj.weight", R::FfnGateInp, e, o.hidden);
  norm("router.scale", R::FfnGateInpScale, o.hidden);
  norm("router.per_expert_scale", R::FfnGateInpExpertScale, e);
  add("experts.switch_glu.gate_proj.weight", R::FfnGateExps, ei, o.hidden, e);
  add("experts.switch_glu.up_proj.weight", R::FfnUpExps, ei, o.hidden, e);
  add("experts.switch_glu.down_proj.weight", R::FfnDownExps, o.hidden, ei, e);
  norm("pre_feedforward_layernorm_2.weight", R::FfnNorm2, o.hidden);
  norm("post_feedforward_layernorm_1.weight", R::FfnPostNorm1, o.hidden);
  norm("post_feedforward_layernorm_2.weight", R::FfnPostNorm2, o.hidden);
}

void set_gemma4_manifest(const TestPackOptions& o, core::NativeModelManifest& m) {
  m.sliding_window_size = kGemma4Window;
  m.rope_theta = kGemma4FullTheta;
  m.rope_theta_swa = kGemma4SlidingTheta;
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    m.layer_types.push_back(gemma4_sliding_layer(l) ? "sliding_attention" : "full_attention");
    m.attention_v_norm_no_scale_layers.push_back(l);
  }
  m.hidden_states_scale = std::sqrt(static_cast<float>(o.hidden));
  m.final_logit_softcapping = kGemma4Softcap;
  m.hidden_size_per_layer_input = o.per_layer_input;
  if (o.global_head_dim != 0) m.global_head_dim = o.global_head_dim;
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    if (auto s = gemma4_kv_source(o, l)) m.kv_shared_source_layers[l] = *s;
  }
}

void set_gemma4_config(const TestPackOptions& o, base::json::Value& c) {
  base::json::Value a = base::json::Value::array();
  a.items().push_back(base::json::Value("Gemma4ForCausalLM"));
  c.set("architectures", std::move(a));
  c.set("model_type", "gemma4_text");
  c.set("sliding_window", kGemma4Window);
  base::json::Value types = base::json::Value::array();
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    types.items().push_back(base::json::Value(gemma4_sliding_layer(l) ? "sliding_attention" : "full_attention"));
  }
  c.set("layer_types", std::move(types));
  c.set("rope_local_base_freq", kGemma4SlidingTheta);
  c.set("final_logit_softcapping", kGemma4Softcap);
  c.set("hidden_activation", "gelu_pytorch_tanh");
  c.set("enable_moe_block", o.experts > 0);
  if (o.per_layer_input != 0) {
    c.set("hidden_size_per_layer_input", o.per_layer_input);
    c.set("vocab_size_per_layer_input", o.vocab);
  }
  if (o.kv_shared_layers != 0) c.set("num_kv_shared_layers", o.kv_shared_layers);
  if (o.double_wide_mlp) c.set("use_double_wide_mlp", true);
  if (o.global_head_dim != 0) c.set("global_head_dim", o.global_head_dim);
  if (o.experts > 0) {
    c.set("num_experts", o.experts);
    c.set("top_k_experts", o.experts_per_token);
    c.set("moe_intermediate_size", o.expert_intermediate);
  }
}

base::Status check_gemma4_options(const TestPackOptions& o) {
  if (o.hub_checkpoint) return base::err("gemma4 packs are written as converted packs only");
  if (o.layers < 2) return base::err("gemma4 packs need a sliding and a full layer (layers >= 2)");
  if (o.mtp != TestPackMtp::None || o.vision != TestPackVision::None) {
    return base::err("gemma4 packs carry no MTP sidecar or vision tower");
  }
  if (o.kv_shared_layers != 0 && o.layers < o.kv_shared_layers + 2) {
    return base::err("gemma4 KV-shared layers need a sliding and a full layer of their own before them");
  }
  if (o.global_head_dim % 2 != 0) return base::err("global_head_dim must be even");
  if (o.double_wide_mlp && (o.kv_shared_layers == 0 || o.experts != 0)) {
    return base::err("double_wide_mlp widens the dense feed-forwards of KV-shared layers");
  }
  if (o.bits != 16 && (o.per_layer_input % o.group_size != 0 ||
                       (std::uint64_t{o.heads} * gemma4_layer_head_dim(o, 1)) % o.group_size != 0)) {
    return base::err("per_layer_input and heads * global_head_dim must be multiples of group_size");
  }
  return {};
}

}  // namespace zo::tools::test_pack_internal
