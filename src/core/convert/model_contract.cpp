/*
 * Checks a converted model's manifest against the rules of its model type and reports the first
 * broken rule as an error. The entry point at the end indexes the manifest's tensors by layer and
 * role, then uses the conversion traits to pick one family checker or the generic checks. Family
 * checkers test configuration values first and tensor roles afterwards, because the later steps
 * dereference optionals and index per-layer lists that the earlier steps have proved present and
 * long enough. Some rules read the checkpoint's JSON config as well as the manifest, so the two
 * must describe the same model. Nothing is modified.
 */
#include "core/convert/model_contract.h"

#include "core/convert/conversion_traits.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <set>
#include <utility>

#include "base/text.h"

namespace zo::core {
namespace {

namespace json = base::json;
using R = NativeTensorRole;
using Status = base::Result<void, ConvertError>;

base::Err<ConvertError> invalid_model_contract(std::string_view model_type, std::string message) {
  return base::err(ConvertError::invalid_model_contract(std::string(model_type), std::move(message)));
}

// Role presence per (layer, role); layerless entries under the no-layer key.
class RoleIndex {
 public:
  // Only the layer and role are kept, so duplicates collapse into one entry and a role supplied
  // twice looks the same as one supplied once.
  explicit RoleIndex(const std::vector<NativeTensorSpec>& tensors) {
    for (const NativeTensorSpec& t : tensors) present_.emplace(t.layer_index, t.role);
  }
  // The layer number becomes an engaged optional, which never equals the empty key used by
  // global(). A tensor stored on layer 0 therefore cannot satisfy a global requirement, nor the
  // reverse.
  bool layer(std::uint32_t k, R role) const { return present_.contains({k, role}); }
  bool global(R role) const { return present_.contains({std::nullopt, role}); }

 private:
  std::set<std::pair<std::optional<std::uint32_t>, R>> present_;
};

// Missing and zero count alike as not configured. Fields where zero is a legal setting must be
// tested for presence directly instead.
bool configured(const std::optional<std::uint32_t>& v) { return v && *v != 0; }
// The finite test is needed as well as the comparison, because positive infinity is greater than
// zero. NaN fails both.
bool configured_finite(const std::optional<float>& v) { return v && std::isfinite(*v) && *v > 0; }

// Once this succeeds the optional holds a nonzero value, and callers rely on that to dereference
// it without another test.
Status require_model_config(std::string_view t, const std::optional<std::uint32_t>& v, std::string_view field) {
  if (!configured(v)) return invalid_model_contract(t, std::string(field) + " must be configured and > 0");
  return {};
}

// Stops at the first absent role, so the order of the list decides which role the message names
// when several are missing.
Status require_model_role(std::string_view t, const RoleIndex& roles, std::uint32_t k,
                          std::initializer_list<R> required) {
  for (R role : required) {
    if (!roles.layer(k, role)) {
      return invalid_model_contract(
          t, "layer " + std::to_string(k) + " is missing required draft tensor role " + role_display_name(role));
    }
  }
  return {};
}

Status require_model_global_role(std::string_view t, const RoleIndex& roles, std::initializer_list<R> required) {
  for (R role : required) {
    if (!roles.global(role))
      return invalid_model_contract(t, "missing required global tensor role " + role_display_name(role));
  }
  return {};
}

// The arch_u64 value when it fits 32 bits.
std::optional<std::uint32_t> config_u32(const json::Value& doc, std::string_view t, std::string_view key) {
  return arch_u32_lenient(doc, t, key);
}
// Decided from the checkpoint's config rather than from the tensors found, so that a config
// announcing shared experts makes their tensors mandatory. A missing key counts as zero.
bool shared_experts_expected(const json::Value& doc, std::string_view t) {
  return arch_u64(doc, t, "n_shared_experts").value_or(0) != 0;
}

// An explicit list from the checkpoint is accepted at any length and with any text when it is
// parsed, so a mismatch has to be caught here: 3 entries for 30 layers fail on length, and an
// entry such as "moe" or "7" fails on its kind.
Status check_layer_types(std::string_view t, const NativeModelManifest& m) {
  if (m.layer_types.size() != m.layer_count) {
    return invalid_model_contract(t, "layer_types must contain one entry per layer, got " +
                                         std::to_string(m.layer_types.size()) + " for layer_count " +
                                         std::to_string(m.layer_count));
  }
  for (std::size_t i = 0; i < m.layer_types.size(); ++i) {
    const std::string& kind = m.layer_types[i];
    if (kind != "full_attention" && kind != "sliding_attention") {
      return invalid_model_contract(t, "layer_types[" + std::to_string(i) +
                                           "] must be sliding_attention or full_attention, got " +
                                           base::debug_quote(kind));
    }
  }
  return {};
}

Status require_gemma4_global_role(const RoleIndex& roles, std::initializer_list<R> required) {
  for (R role : required) {
    if (!roles.global(role)) {
      return invalid_model_contract(
          "gemma4", "manifest is missing required per-layer input tensor role " + role_display_name(role));
    }
  }
  return {};
}

Status require_gemma4_layer_role(const RoleIndex& roles, std::uint32_t k, std::initializer_list<R> required) {
  for (R role : required) {
    if (!roles.layer(k, role)) {
      return invalid_model_contract(
          "gemma4",
          "layer " + std::to_string(k) + " is missing required per-layer input tensor role " + role_display_name(role));
    }
  }
  return {};
}

Status check_gemma4_target(const NativeModelManifest& m, const RoleIndex& roles) {
  ZO_RETURN_IF_ERROR(check_layer_types("gemma4", m));
  // A nonzero size switches the per-layer input feature on. It then needs three global tensors and
  // three more on each layer, since a layer lacking its gate, projection or norm could not use the
  // shared embedding. With size 0 none of these roles is looked at.
  if (m.hidden_size_per_layer_input != 0) {
    ZO_RETURN_IF_ERROR(require_gemma4_global_role(
        roles, {R::PerLayerEmbedding, R::PerLayerModelProjection, R::PerLayerProjectionNorm}));
    for (std::uint32_t k = 0; k < m.layer_count; ++k) {
      ZO_RETURN_IF_ERROR(require_gemma4_layer_role(
          roles, k, {R::PerLayerInputGate, R::PerLayerInputProjection, R::PerLayerInputPostNorm}));
    }
  }
  if (m.moe.expert_count) {
    if (!configured(m.moe.expert_intermediate_size)) {
      return invalid_model_contract("gemma4", "moe.expert_intermediate_size must be > 0 for MoE models");
    }
    // Expert models need these three norms on every layer; there is no exemption for leading
    // layers as in the DeepSeek V3 and GLM checks.
    for (std::uint32_t k = 0; k < m.layer_count; ++k) {
      ZO_RETURN_IF_ERROR(require_gemma4_layer_role(roles, k, {R::FfnNorm2, R::FfnPostNorm1, R::FfnPostNorm2}));
    }
  }
  return {};
}

// Checks one layer's tensors against its compression ratio and its place relative to the hash
// layers. The caller must already have limited the ratio to 0, 4 or 128, because any other value
// would be handled here as uncompressed.
Status check_deepseek_v4_layer(std::string_view t, const RoleIndex& roles, std::uint32_t k, std::uint32_t ratio,
                               std::uint32_t hash_layers, bool shared) {
  ZO_RETURN_IF_ERROR(require_model_role(
      t, roles, k,
      {R::AttentionNorm, R::AttentionQa, R::AttentionQaNorm, R::AttentionQb, R::AttentionKv, R::AttentionKvNorm,
       R::AttentionOutA, R::AttentionOutB, R::AttnSink, R::HcAttnFn, R::HcAttnBase, R::HcAttnScale, R::HcFfnFn,
       R::HcFfnBase, R::HcFfnScale, R::FfnNorm, R::FfnGateInp, R::FfnDownExps}));
  const bool packed = roles.layer(k, R::FfnGateUpExpsPacked);
  const bool gate = roles.layer(k, R::FfnGateExps);
  const bool up = roles.layer(k, R::FfnUpExps);
  // Accepts the packed tensor alone, or gate and up together without it. Gate alone fails the
  // second test; no layout at all, or packed plus either separate tensor, makes both sides of the
  // first test equal and fails there.
  if (packed == (gate || up) || gate != up) {
    return invalid_model_contract(t, "layer " + std::to_string(k) +
                                         " must provide exactly one routed-expert layout: ffn_gate_up_exps_packed or "
                                         "ffn_gate_exps plus ffn_up_exps");
  }
  if (shared) {
    ZO_RETURN_IF_ERROR(
        require_model_role(t, roles, k, {R::FfnSharedExpertGate, R::FfnSharedExpertUp, R::FfnSharedExpertDown}));
  }
  // The inverse of require_model_role: a tensor that the layer's ratio gives no use for is an
  // error rather than being ignored. The ratio is captured only for the message.
  auto forbid = [&](std::initializer_list<R> set, std::string_view what) -> Status {
    for (R role : set) {
      if (roles.layer(k, role)) {
        return invalid_model_contract(t, "layer " + std::to_string(k) + " must not provide " + std::string(what) +
                                             " role " + role_display_name(role) + " with compress_ratio " +
                                             std::to_string(ratio));
      }
    }
    return {};
  };
  // Initialising the list directly from braces keeps its backing array alive as long as the
  // variable. Assigning a braced list to it later would leave it pointing at a destroyed array.
  const std::initializer_list<R> kCompressor = {R::CompressorKv, R::CompressorGate, R::CompressorApe,
                                                R::CompressorNorm};
  const std::initializer_list<R> kIndexer = {R::IndexerProj,          R::IndexerQb,
                                             R::IndexerCompressorKv,  R::IndexerCompressorGate,
                                             R::IndexerCompressorApe, R::IndexerCompressorNorm};
  // Ratio 4 needs both the compressor and the indexer, ratio 128 needs the compressor but must not
  // have an indexer, and ratio 0 must have neither.
  if (ratio == 4 || ratio == 128) {
    ZO_RETURN_IF_ERROR(require_model_role(t, roles, k, kCompressor));
  } else {
    ZO_RETURN_IF_ERROR(forbid(kCompressor, "compressor"));
  }
  if (ratio == 4) {
    ZO_RETURN_IF_ERROR(require_model_role(t, roles, k, kIndexer));
  } else {
    ZO_RETURN_IF_ERROR(forbid(kIndexer, "indexer"));
  }
  const bool hash = k < hash_layers;
  // Each layer carries exactly one of the two tensors, chosen by its index. With 3 hash layers,
  // layers 0 to 2 must have ffn_gate_tid2eid and no correction bias, and layer 3 onwards the
  // opposite. The first comparison uses != and the second ==, because the bias must be present
  // precisely when the layer is not a hash layer.
  if (roles.layer(k, R::FfnGateTid2Eid) != hash || roles.layer(k, R::FfnGateInpCorrectionBias) == hash) {
    return invalid_model_contract(
        t, "layer " + std::to_string(k) + " must provide ffn_gate_tid2eid on hash layers (index < num_hash_layers " +
               std::to_string(hash_layers) + ") or ffn_gate_inp_correction_bias otherwise, exactly one");
  }
  return {};
}

// Runs from scalar settings to per-layer lists to tensors. That order matters: head_dim,
// num_hash_layers and compress_ratios are used without further tests once their own checks have
// passed.
Status validate_deepseek_v4_contract(const json::Value& doc, std::string_view t, const NativeModelManifest& m,
                                     const RoleIndex& roles) {
  const NativeDeepseekV4Config& d = m.deepseek_v4;
  const NativeDeepseekV4AttentionConfig& a = d.attention;
  // The pairs hold pointers to the manifest's own optionals, so one loop can test them all and
  // name the failing field. The index settings are required even when no layer has ratio 4.
  for (const auto& [v, field] : std::initializer_list<std::pair<const std::optional<std::uint32_t>*, std::string_view>>{
           {&a.head_dim, "deepseek_v4.attention.head_dim"},
           {&a.qk_rope_head_dim, "deepseek_v4.attention.qk_rope_head_dim"},
           {&a.q_lora_rank, "deepseek_v4.attention.q_lora_rank"},
           {&a.o_lora_rank, "deepseek_v4.attention.o_lora_rank"},
           {&a.o_groups, "deepseek_v4.attention.o_groups"},
           {&a.index_topk, "deepseek_v4.attention.index_topk"},
           {&a.index_n_heads, "deepseek_v4.attention.index_n_heads"},
           {&a.index_head_dim, "deepseek_v4.attention.index_head_dim"},
           {&a.compress_rope_theta, "deepseek_v4.attention.compress_rope_theta"}}) {
    ZO_RETURN_IF_ERROR(require_model_config(t, *v, field));
  }
  if (*a.head_dim != m.attention_head_dim) {
    return invalid_model_contract(t, "deepseek_v4.attention.head_dim " + std::to_string(*a.head_dim) +
                                         " must equal attention_head_dim " + std::to_string(m.attention_head_dim));
  }
  if (m.kv_head_count != 1) {
    return invalid_model_contract(
        t, "deepseek_v4 requires num_key_value_heads == 1, got " + std::to_string(m.kv_head_count));
  }
  ZO_RETURN_IF_ERROR(require_model_config(t, d.hc_mult, "deepseek_v4.hc_mult"));
  ZO_RETURN_IF_ERROR(require_model_config(t, d.hc_sinkhorn_iters, "deepseek_v4.hc_sinkhorn_iters"));
  if (!configured_finite(d.hc_eps))
    return invalid_model_contract(t, "deepseek_v4.hc_eps must be configured, finite, and > 0");
  // Only presence is tested, because 0 is valid and means that no layer is a hash layer. The limit
  // below allows equality, which makes every layer one.
  if (!d.num_hash_layers) return invalid_model_contract(t, "deepseek_v4.num_hash_layers must be configured");
  if (*d.num_hash_layers > m.layer_count) {
    return invalid_model_contract(t, "deepseek_v4.num_hash_layers " + std::to_string(*d.num_hash_layers) +
                                         " must be <= layer_count " + std::to_string(m.layer_count));
  }
  if (!configured_finite(d.swiglu_limit)) {
    return invalid_model_contract(t, "deepseek_v4.swiglu_limit must be configured, finite, and > 0");
  }
  // Comparing with an engaged optional makes a missing value unequal too, so absence and a
  // different function share this branch; the message tells them apart as None or Some.
  if (d.scoring_func != std::optional<std::string>("sqrtsoftplus")) {
    return invalid_model_contract(
        t, "deepseek_v4.scoring_func must be \"sqrtsoftplus\", got " +
               (d.scoring_func ? "Some(" + base::debug_quote(*d.scoring_func) + ")" : std::string("None")));
  }
  if (m.moe.sigmoid_routing) {
    return invalid_model_contract(t, "deepseek_v4 must not enable moe.sigmoid_routing (routing is scoring_func-based)");
  }
  // The layer loop below indexes this list by layer number, so its length has to be settled first.
  if (d.compress_ratios.size() != m.layer_count) {
    return invalid_model_contract(t, "deepseek_v4.compress_ratios must contain one entry per layer, got " +
                                         std::to_string(d.compress_ratios.size()) + " for layer_count " +
                                         std::to_string(m.layer_count));
  }
  for (std::size_t i = 0; i < d.compress_ratios.size(); ++i) {
    const std::uint32_t r = d.compress_ratios[i];
    // Without this, a ratio such as 8 would reach the layer check and be treated like 0, demanding
    // that compressor and indexer tensors be absent.
    if (r != 0 && r != 4 && r != 128) {
      return invalid_model_contract(
          t, "deepseek_v4.compress_ratios[" + std::to_string(i) + "] must be 0, 4, or 128, got " + std::to_string(r));
    }
  }
  const bool shared = shared_experts_expected(doc, t);
  for (std::uint32_t k = 0; k < m.layer_count; ++k) {
    ZO_RETURN_IF_ERROR(check_deepseek_v4_layer(t, roles, k, d.compress_ratios[k], *d.num_hash_layers, shared));
  }
  return require_model_global_role(t, roles, {R::HcHeadFn, R::HcHeadBase, R::HcHeadScale});
}

// Proves that the five MLA sizes are present and nonzero. It must run before check_mla_head_dim,
// which dereferences two of them.
Status check_mla_geometry(std::string_view t, const NativeModelManifest& m) {
  const NativeMlaAttentionConfig& a = m.mla_attention;
  ZO_RETURN_IF_ERROR(require_model_config(t, a.q_lora_rank, "mla_attention.q_lora_rank"));
  ZO_RETURN_IF_ERROR(require_model_config(t, a.kv_lora_rank, "mla_attention.kv_lora_rank"));
  ZO_RETURN_IF_ERROR(require_model_config(t, a.qk_nope_head_dim, "mla_attention.qk_nope_head_dim"));
  ZO_RETURN_IF_ERROR(require_model_config(t, a.qk_rope_head_dim, "mla_attention.qk_rope_head_dim"));
  ZO_RETURN_IF_ERROR(require_model_config(t, a.value_head_dim, "mla_attention.value_head_dim"));
  return {};
}

Status check_mla_head_dim(std::string_view t, const NativeModelManifest& m) {
  const std::uint32_t nope = *m.mla_attention.qk_nope_head_dim, rope = *m.mla_attention.qk_rope_head_dim;
  // The two parts of a head, without and with rotary embedding, must fill it exactly: 128 + 64
  // matches an attention_head_dim of 192, but not one of 128.
  if (static_cast<std::uint32_t>(nope + rope) != m.attention_head_dim) {
    return invalid_model_contract(
        t, "mla_attention qk_nope_head_dim + qk_rope_head_dim must equal attention_head_dim " +
               std::to_string(m.attention_head_dim) + ", got " + std::to_string(nope) + " + " + std::to_string(rope));
  }
  return {};
}

// The expert-layer rule shared by the DeepSeek V3 and GLM checks. Shared-expert tensors are
// demanded when the config announces them, but finding them without that announcement is not an
// error.
Status check_expert_layer(std::string_view t, const RoleIndex& roles, std::uint32_t k, bool shared) {
  ZO_RETURN_IF_ERROR(require_model_role(
      t, roles, k, {R::FfnGateInp, R::FfnGateInpCorrectionBias, R::FfnGateExps, R::FfnUpExps, R::FfnDownExps}));
  if (shared) {
    ZO_RETURN_IF_ERROR(
        require_model_role(t, roles, k, {R::FfnSharedExpertGate, R::FfnSharedExpertUp, R::FfnSharedExpertDown}));
  }
  return {};
}

Status check_deepseek_v3(const json::Value& doc, std::string_view t, const NativeModelManifest& m,
                         const RoleIndex& roles) {
  ZO_RETURN_IF_ERROR(check_mla_geometry(t, m));
  ZO_RETURN_IF_ERROR(check_mla_head_dim(t, m));
  // Left as an optional so that a missing key means no leading dense layers. The GLM check uses a
  // different default.
  const std::optional<std::uint32_t> first_dense = config_u32(doc, t, "first_k_dense_replace");
  std::uint32_t freq = 1;
  if (auto f = config_u32(doc, t, "moe_layer_freq")) {
    // Zero has to be refused before the loop, which takes each layer index modulo this value. The
    // default of 1 divides every index, so without the key all layers after the dense prefix are
    // expert layers.
    if (*f == 0) return invalid_model_contract(t, "moe_layer_freq must be greater than zero");
    freq = *f;
  }
  const bool shared = shared_experts_expected(doc, t);
  for (std::uint32_t k = 0; k < m.layer_count; ++k) {
    ZO_RETURN_IF_ERROR(require_model_role(t, roles, k,
                                          {R::AttentionNorm, R::AttentionQa, R::AttentionQaNorm, R::AttentionQb,
                                           R::AttentionKvA, R::AttentionKvANorm, R::AttentionO, R::AttentionPostNorm}));
    const bool kv_b = roles.layer(k, R::AttentionKvB);
    const bool embed_q = roles.layer(k, R::AttentionEmbedQ);
    const bool unembed = roles.layer(k, R::AttentionUnembedOut);
    // Two layouts are accepted: AttentionKvB alone, or AttentionEmbedQ and AttentionUnembedOut
    // together. Having none, half of the pair, or a mix of both layouts fails.
    if (!(kv_b && !embed_q && !unembed) && !(!kv_b && embed_q && unembed)) {
      return invalid_model_contract(
          t, "layer " + std::to_string(k) +
                 " must provide exactly one MLA KV-B layout: AttentionKvB or AttentionEmbedQ plus "
                 "AttentionUnembedOut");
    }
    // The frequency counts from layer 0, not from the end of the dense prefix. With a prefix of 3
    // and a frequency of 2, layers 0 to 2 are dense by prefix, layer 3 is dense because 3 % 2 is
    // 1, and layer 4 is the first expert layer.
    const bool dense = (first_dense && k < std::min(m.layer_count, *first_dense)) || k % freq != 0;
    if (dense) {
      ZO_RETURN_IF_ERROR(require_model_role(t, roles, k, {R::FfnGate, R::FfnUp, R::FfnDown}));
    } else {
      ZO_RETURN_IF_ERROR(check_expert_layer(t, roles, k, shared));
    }
  }
  return {};
}

constexpr std::string_view kGlm = "glm4_moe_lite";

Status require_glm_config(const std::optional<std::uint32_t>& v, std::string_view field) {
  return require_model_config(kGlm, v, field);
}

Status require_glm_role(const RoleIndex& roles, std::uint32_t k, std::initializer_list<R> required) {
  return require_model_role(kGlm, roles, k, required);
}

// Resembles the DeepSeek V3 check, with the router settings also required. It accepts just the
// split AttentionEmbedQ plus AttentionUnembedOut layout, so a layer that has only AttentionKvB
// fails here although it passes there.
Status check_glm(const json::Value& doc, const NativeModelManifest& m, const RoleIndex& roles) {
  constexpr std::string_view t = kGlm;
  // Any non-null value is refused, whatever it contains, because it could change attention scale
  // or rotary frequencies. An explicit null is the same as leaving the key out.
  if (const json::Value* s = doc.is_object() ? doc.find("rope_scaling") : nullptr; s != nullptr && !s->is_null()) {
    return invalid_model_contract(
        t,
        "rope_scaling is not yet supported for GLM MLA; mscale_all_dim changes attention scale "
        "and scaling_config changes RoPE frequencies");
  }
  ZO_RETURN_IF_ERROR(check_mla_geometry(t, m));
  // Tested for presence alone, so a count of zero passes, unlike the group settings below.
  if (!m.glm_router.first_dense_layer_count)
    return invalid_model_contract(t, "glm_router.first_dense_layer_count must be configured");
  const auto& f = m.glm_router.routed_scaling_factor;
  if (!(f && std::isfinite(*f) && *f > 0))
    return invalid_model_contract(t, "glm_router.routed_scaling_factor must be finite and > 0");
  ZO_RETURN_IF_ERROR(require_glm_config(m.glm_router.n_group, "glm_router.n_group"));
  ZO_RETURN_IF_ERROR(require_glm_config(m.glm_router.topk_group, "glm_router.topk_group"));
  ZO_RETURN_IF_ERROR(check_mla_head_dim(t, m));
  // A missing key means one dense layer here: layer 0 needs the plain feed-forward tensors and
  // layer 1 onwards the expert ones. A value above the layer count makes every layer dense.
  const std::uint32_t dense = std::min(m.layer_count, config_u32(doc, t, "first_k_dense_replace").value_or(1));
  const bool shared = shared_experts_expected(doc, t);
  for (std::uint32_t k = 0; k < m.layer_count; ++k) {
    ZO_RETURN_IF_ERROR(require_glm_role(
        roles, k,
        {R::AttentionNorm, R::AttentionQa, R::AttentionQaNorm, R::AttentionQb, R::AttentionKvA, R::AttentionKvANorm,
         R::AttentionEmbedQ, R::AttentionUnembedOut, R::AttentionO, R::AttentionPostNorm}));
    if (k < dense) {
      ZO_RETURN_IF_ERROR(require_glm_role(roles, k, {R::FfnGate, R::FfnUp, R::FfnDown}));
    } else {
      ZO_RETURN_IF_ERROR(check_expert_layer(t, roles, k, shared));
    }
  }
  return {};
}

// Checks the assistant model, which must not carry the target's per-layer inputs or experts.
// Beyond the two global projections it asks each layer for the query and output roles only; key
// and value roles are not required.
Status check_assistant(const NativeModelManifest& m, const RoleIndex& roles) {
  constexpr std::string_view t = "gemma4_assistant";
  ZO_RETURN_IF_ERROR(check_layer_types(t, m));
  if (m.hidden_size_per_layer_input != 0 || m.vocab_size_per_layer_input) {
    return invalid_model_contract(t, "per-layer input embeddings are target-only and must be disabled");
  }
  if (m.moe.expert_count)
    return invalid_model_contract(t, "Gemma4 assistant dense backend does not support target MoE tensors");
  ZO_RETURN_IF_ERROR(require_model_global_role(t, roles, {R::AssistantPreProjection, R::AssistantPostProjection}));
  for (std::uint32_t k = 0; k < m.layer_count; ++k) {
    ZO_RETURN_IF_ERROR(require_model_role(t, roles, k, {R::AttentionQ, R::AttentionO}));
  }
  return {};
}

Status check_qwen_rope_scaling(const json::Value& doc, std::string_view t) {
  const json::Value* scaling = nullptr;
  if (doc.is_object()) {
    // For model types that nest their settings, the value inside "text_config" takes precedence,
    // and the top level is consulted only when none is found there.
    if (uses_text_config(t)) scaling = member_path(doc, "text_config", "rope_scaling");
    if (scaling == nullptr) scaling = doc.find("rope_scaling");
  }
  if (scaling == nullptr || scaling->is_null()) return {};
  if (conversion_traits_or_plain(t).mrope_scaling && scaling->is_object()) {
    const json::Value* type = scaling->find("rope_type");
    // The "type" key is consulted only if "rope_type" is absent, so when both exist "rope_type"
    // decides.
    if (type == nullptr) type = scaling->find("type");
    const json::Value* section = scaling->find("mrope_section");
    const json::Value* factor = scaling->find("factor");
    // The one accepted non-null form is type "default" with a three-entry section and no factor. A
    // section of [16, 24, 24] passes, and adding "factor": 2 makes the same object fail. The
    // section's entries are not examined, only their number.
    if (type != nullptr && type->is_string() && type->as_string() == "default" && section != nullptr &&
        section->is_array() && section->items().size() == 3 && (factor == nullptr || factor->is_null())) {
      return {};
    }
  }
  return invalid_model_contract(t,
                                "rope_scaling is not yet supported for Qwen MLX runtime; current manifest/runtime only "
                                "support absent or null rope_scaling");
}

Status check_linear_attention_interval(std::string_view t, const NativeModelManifest& m) {
  if (!is_qwen_gated_delta_family(t)) return {};
  auto interval = m.linear_attention.resolved_full_attention_interval(m.model_family);
  if (!interval) return {};
  // Has to come before the remainder below, which would otherwise divide by zero.
  if (*interval == 0) return invalid_model_contract(t, "linear_attention.full_attention_interval must be > 0");
  // The layers must form whole groups, except when there are fewer than one group. With an
  // interval of 4, 48 layers pass, 50 fail and 3 pass.
  if (m.layer_count >= *interval && m.layer_count % *interval != 0) {
    return invalid_model_contract(t, "layer_count (" + std::to_string(m.layer_count) +
                                         ") must be divisible by full_attention_interval (" +
                                         std::to_string(*interval) + ")");
  }
  return {};
}

}  // namespace

// The entry point for the whole contract. Success means that no rule selected for this model type
// was broken; on failure the error describes the first problem met, so correcting one may reveal
// another.
base::Result<void, ConvertError> validate_converted_model_contract(const json::Value& doc, std::string_view t,
                                                                   const NativeModelManifest& m) {
  const RoleIndex roles(m.tensors);
  const ConversionTraits& c = conversion_traits_or_plain(t);
  // Every family case returns its checker's result directly, so the rope scaling and interval
  // checks after the switch apply to Generic model types alone. A rule that must also hold for a
  // family has to be called from that family's checker.
  switch (c.contract) {
    case ContractCheck::Gemma4Target: return check_gemma4_target(m, roles);
    case ContractCheck::DeepseekV4: return validate_deepseek_v4_contract(doc, t, m, roles);
    case ContractCheck::DeepseekV3: return check_deepseek_v3(doc, t, m, roles);
    case ContractCheck::Glm: return check_glm(doc, m, roles);
    case ContractCheck::Gemma4Assistant: return check_assistant(m, roles);
    case ContractCheck::Generic: break;
  }
  if (c.qwen_rope_scaling_check) ZO_RETURN_IF_ERROR(check_qwen_rope_scaling(doc, t));
  return check_linear_attention_interval(t, m);
}

}  // namespace zo::core
