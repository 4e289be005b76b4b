// The Gemma text packs of the synthetic pack writer (EmbeddingGemma, the Gemma 3 text encoder,
// and DiffusionGemma, block diffusion on the same layers): their layers and sentence projections,
// config.json's family keys, the manifest's family settings and the option checks.
#include <cmath>
#include <string>

#include "test_pack/test_pack_internal.h"

namespace zo::tools::test_pack_internal {
namespace {

using R = core::NativeTensorRole;

constexpr std::uint32_t kGemmaGlobalTheta = 1000000;
constexpr std::uint32_t kGemmaLocalTheta = 10000;
constexpr std::uint32_t kGemmaWindow = 512;

// A Gemma norm as the checkpoint stores it: small offsets around 0 (the weight is 1 + w).
PlannedTensor gemma_norm(std::string name, R role, std::optional<std::uint32_t> layer, std::uint64_t n) {
  PlannedTensor t{std::move(name), role, layer, 1, n, false, true};
  t.bias = true;
  return t;
}

std::string family_label(const TestPackOptions& o) { return std::string(family_name(o.family)); }

}  // namespace

bool is_gemma_text_family(TestPackFamily family) {
  return family == TestPackFamily::EmbeddingGemma || family == TestPackFamily::DiffusionGemma;
}

bool embedding_gemma_full_layer(std::uint32_t l) { return l % 2 == 1; }

std::optional<std::uint32_t> diffusion_gemma_kv_source(const TestPackOptions& o, std::uint32_t l) {
  if (o.family != TestPackFamily::DiffusionGemma || o.kv_shared_layers == 0 || o.kv_shared_layers >= o.layers) {
    return std::nullopt;
  }
  const std::uint32_t first_shared = o.layers - o.kv_shared_layers;
  if (l < first_shared) return std::nullopt;
  for (std::uint32_t s = first_shared; s-- > 0;) {
    if (embedding_gemma_full_layer(s) == embedding_gemma_full_layer(l)) return s;
  }
  return std::nullopt;
}

void plan_embedding_gemma_layer(const TestPackOptions& o, std::uint32_t l, std::vector<PlannedTensor>& out) {
  const std::string p = "model.layers." + std::to_string(l) + ".";
  const std::uint64_t qd = std::uint64_t{o.heads} * o.head_dim, kvd = std::uint64_t{o.kv_heads} * o.head_dim;
  auto matrix = [&](const char* name, R role, std::uint64_t rows, std::uint64_t cols) {
    out.push_back({p + name, role, l, rows, cols});
  };
  // A KV-shared layer projects queries only.
  const bool shared = diffusion_gemma_kv_source(o, l).has_value();
  out.push_back(gemma_norm(p + "input_layernorm.weight", R::AttentionNorm, l, o.hidden));
  matrix("self_attn.q_proj.weight", R::AttentionQ, qd, o.hidden);
  if (!shared) {
    matrix("self_attn.k_proj.weight", R::AttentionK, kvd, o.hidden);
    matrix("self_attn.v_proj.weight", R::AttentionV, kvd, o.hidden);
  }
  matrix("self_attn.o_proj.weight", R::AttentionO, o.hidden, qd);
  out.push_back(gemma_norm(p + "self_attn.q_norm.weight", R::AttentionQNorm, l, o.head_dim));
  if (!shared) out.push_back(gemma_norm(p + "self_attn.k_norm.weight", R::AttentionKNorm, l, o.head_dim));
  out.push_back(gemma_norm(p + "post_attention_layernorm.weight", R::AttentionPostNorm, l, o.hidden));
  out.push_back(gemma_norm(p + "pre_feedforward_layernorm.weight", R::FfnNorm, l, o.hidden));
  matrix("mlp.gate_proj.weight", R::FfnGate, o.intermediate, o.hidden);
  matrix("mlp.up_proj.weight", R::FfnUp, o.intermediate, o.hidden);
  matrix("mlp.down_proj.weight", R::FfnDown, o.hidden, o.intermediate);
  out.push_back(gemma_norm(p + "post_feedforward_layernorm.weight", R::FfnPostNorm, l, o.hidden));
  if (o.per_layer_input != 0) {
    matrix("per_layer_input_gate.weight", R::PerLayerInputGate, o.per_layer_input, o.hidden);
    matrix("per_layer_projection.weight", R::PerLayerInputProjection, o.hidden, o.per_layer_input);
    out.push_back(gemma_norm(p + "post_per_layer_input_norm.weight", R::PerLayerInputPostNorm, l, o.hidden));
  }
}

void plan_embedding_gemma_globals(const TestPackOptions& o, std::vector<PlannedTensor>& out) {
  out.push_back(gemma_norm("model.norm.weight", R::FinalNorm, std::nullopt, o.hidden));
  if (o.per_layer_input != 0) {
    const std::uint64_t width = std::uint64_t{o.layers} * o.per_layer_input;
    out.push_back({"model.embed_tokens_per_layer.weight", R::PerLayerEmbedding, std::nullopt, o.vocab, width});
    out.push_back(
        {"model.per_layer_model_projection.weight", R::PerLayerModelProjection, std::nullopt, width, o.hidden});
    out.push_back(gemma_norm("model.per_layer_projection_norm.weight", R::PerLayerProjectionNorm, std::nullopt,
                             o.per_layer_input));
  }
  if (o.family == TestPackFamily::DiffusionGemma) {
    if (!o.diffusion_self_conditioning) return;
    const std::string p = "diffusion_self_conditioning.";
    out.push_back(gemma_norm(p + "pre_norm.weight", R::DiffusionSelfConditionPreNorm, std::nullopt, o.hidden));
    out.push_back({p + "gate_proj.weight", R::DiffusionSelfConditionGate, std::nullopt, o.intermediate, o.hidden});
    out.push_back({p + "up_proj.weight", R::DiffusionSelfConditionUp, std::nullopt, o.intermediate, o.hidden});
    out.push_back({p + "down_proj.weight", R::DiffusionSelfConditionDown, std::nullopt, o.hidden, o.intermediate});
    return;
  }
  const std::uint64_t wide = 4ull * o.hidden;
  out.push_back({"dense.0.weight", R::EmbeddingDense0, std::nullopt, wide, o.hidden});
  out.push_back({"dense.1.weight", R::EmbeddingDense1, std::nullopt, o.hidden, wide});
}

void set_embedding_gemma_config(const TestPackOptions& o, base::json::Value& c) {
  base::json::Value arch = base::json::Value::array();
  arch.items().push_back(base::json::Value("Gemma3TextModel"));
  c.set("architectures", std::move(arch));
  c.set("hidden_activation", "gelu_pytorch_tanh");
  c.set("rope_local_base_freq", kGemmaLocalTheta);
  if (o.family == TestPackFamily::DiffusionGemma) {
    c.set("model_type", "diffusion_gemma");
    c.set("sliding_window", kDiffusionGemmaWindow);
    if (o.per_layer_input != 0) c.set("hidden_size_per_layer_input", o.per_layer_input);
    if (o.kv_shared_layers != 0) c.set("num_kv_shared_layers", o.kv_shared_layers);
  } else {
    c.set("model_type", "gemma3_text");
    c.set("query_pre_attn_scalar", kEmbeddingGemmaQueryScalar);
    c.set("sliding_window", kGemmaWindow);
    c.set("use_bidirectional_attention", true);
  }
  base::json::Value types = base::json::Value::array();
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    types.items().push_back(base::json::Value(embedding_gemma_full_layer(l) ? "full_attention" : "sliding_attention"));
  }
  c.set("layer_types", std::move(types));
}

void set_embedding_gemma_manifest(const TestPackOptions& o, core::NativeModelManifest& m) {
  m.rope_theta = kGemmaGlobalTheta;
  m.rope_theta_swa = kGemmaLocalTheta;
  m.sliding_window_size = kGemmaWindow;
  m.query_pre_attn_scalar = kEmbeddingGemmaQueryScalar;
  if (o.family == TestPackFamily::DiffusionGemma) {
    m.sliding_window_size = kDiffusionGemmaWindow;
    m.query_pre_attn_scalar.reset();
    for (std::uint32_t l = 0; l < o.layers; ++l) m.attention_v_norm_no_scale_layers.push_back(l);
    m.diffusion.canvas_size = kDiffusionGemmaCanvas;
    m.hidden_size_per_layer_input = o.per_layer_input;
    for (std::uint32_t l = 0; l < o.layers; ++l) {
      if (auto s = diffusion_gemma_kv_source(o, l)) m.kv_shared_source_layers[l] = *s;
    }
  }
  m.hidden_states_scale = std::sqrt(static_cast<float>(o.hidden));
  m.weight_sanitize = core::WeightSanitize::HfNormOnly;
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    m.layer_types.push_back(embedding_gemma_full_layer(l) ? "full_attention" : "sliding_attention");
  }
}

base::Status check_embedding_gemma_options(const TestPackOptions& o) {
  if (o.hub_checkpoint) return base::err(family_label(o) + " packs are written as converted packs only");
  if (o.bits != 16) return base::err(family_label(o) + " packs are plain (bits 16)");
  if (o.experts > 0) return base::err(family_label(o) + " packs are dense");
  if (o.mtp != TestPackMtp::None || o.vision != TestPackVision::None) {
    return base::err(family_label(o) + " packs have no draft head or vision tower");
  }
  if (o.head_dim % 2 != 0) return base::err(family_label(o) + " head_dim must be even");
  if (!o.tied()) return base::err(family_label(o) + " packs have no LM head (tied)");
  const bool diffusion = o.family == TestPackFamily::DiffusionGemma;
  if (o.global_head_dim != 0 || o.double_wide_mlp ||
      (!diffusion && (o.per_layer_input != 0 || o.kv_shared_layers != 0))) {
    return base::err(family_label(o) + " packs take per-layer inputs and KV-shared layers only (diffusion_gemma)");
  }
  if (o.kv_shared_layers != 0 && o.layers < o.kv_shared_layers + 2) {
    return base::err(family_label(o) + " KV-shared layers need a sliding and a full layer of their own before them");
  }
  return {};
}

}  // namespace zo::tools::test_pack_internal
