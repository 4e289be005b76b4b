// Per-layer structure rules: does a layer's set of tensor roles form an attention block, a
// feed-forward block and the family's extras that one of the engine's layer graphs can run.
// Also the whole-manifest contract of the raro_viderev family.

#include <initializer_list>

#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/validate_internal.h"

namespace zo::core::validate_internal {
namespace {

using R = Role;

// Templated on the group so that the constexpr role arrays and an initializer_list can share one
// body. An empty group yields false, whereas has_all yields true for one.
template <class Group>
bool has_any(const RoleList& roles, const Group& group) {
  for (Role r : group) {
    if (has_role(roles, r)) return true;
  }
  return false;
}
// A template parameter cannot be deduced from a braced list, so calls such as has_any(roles, {A,
// B}) need this overload. The explicit template argument in the body matters: a plain call would
// prefer this non-template overload and recurse without end.
bool has_any(const RoleList& roles, std::initializer_list<Role> group) {
  return has_any<std::initializer_list<Role>>(roles, group);
}

template <class Group>
bool has_all(const RoleList& roles, const Group& group) {
  for (Role r : group) {
    if (!has_role(roles, r)) return false;
  }
  return true;
}
bool has_all(const RoleList& roles, std::initializer_list<Role> group) {
  return has_all<std::initializer_list<Role>>(roles, group);
}

// Used to detect that a layer has attention at all, not to check that it is complete. One of these
// roles is enough to make validate_general_layer apply its attention rules, so a lone attention_k
// ends in an error instead of being ignored.
constexpr Role kStandardAttention[] = {R::AttentionO, R::AttentionQ, R::AttentionK, R::AttentionV,
                                       R::AttentionQkvPacked};
// One role from this list switches the attention rules to the MLA branch. AttentionO is left out
// because both layouts need it, so its presence tells nothing about which one the layer uses.
constexpr Role kMlaAttention[] = {R::AttentionQa,  R::AttentionQaNorm,  R::AttentionQb,     R::AttentionKvA,
                                  R::AttentionKvB, R::AttentionKvANorm, R::AttentionEmbedQ, R::AttentionUnembedOut};
// Covers both the split and the packed projection roles plus the parts common to them, so that a
// fragment of either layout triggers the linear-attention rules.
constexpr Role kLinearAttention[] = {
    R::LinearAttentionInProjQkv, R::LinearAttentionInProjQkvz, R::LinearAttentionInProjZ, R::LinearAttentionInProjA,
    R::LinearAttentionInProjB,   R::LinearAttentionInProjBa,   R::LinearAttentionConv1d,  R::LinearAttentionDtBias,
    R::LinearAttentionALog,      R::LinearAttentionNorm,       R::LinearAttentionOutProj};
constexpr Role kSharedExpert[] = {R::FfnSharedExpertGateInp, R::FfnSharedExpertGate, R::FfnSharedExpertUp,
                                  R::FfnSharedExpertDown};
constexpr Role kGptOssMxfp4[] = {R::FfnGateUpExpsMxfp4Blocks, R::FfnGateUpExpsMxfp4Scales, R::FfnDownExpsMxfp4Blocks,
                                 R::FfnDownExpsMxfp4Scales};
// Detection list for the MoE rules. It repeats all of kSharedExpert and kGptOssMxfp4: the checks
// for those groups sit behind the early return that tests this list, so a role missing here would
// let a layer carrying only that role skip them.
constexpr Role kMoe[] = {R::FfnGateInp,
                         R::FfnGateInpScale,
                         R::FfnGateInpExpertScale,
                         R::FfnGateInpCorrectionBias,
                         R::FfnNorm2,
                         R::FfnPostNorm1,
                         R::FfnPostNorm2,
                         R::FfnSharedExpertGateInp,
                         R::FfnSharedExpertGate,
                         R::FfnSharedExpertUp,
                         R::FfnSharedExpertDown,
                         R::FfnGateExps,
                         R::FfnUpExps,
                         R::FfnGateUpExpsPacked,
                         R::FfnDownExps,
                         R::FfnDownExpsScale,
                         R::FfnGateUpExpsMxfp4Blocks,
                         R::FfnGateUpExpsMxfp4Scales,
                         R::FfnDownExpsMxfp4Blocks,
                         R::FfnDownExpsMxfp4Scales};

// Checks that a layer carries a role; `name` is the text the message shows (normally the role's
// manifest spelling). The general rules name the layer as "layer {layer}"; a family contract
// may name it with its own prefix.
class LayerCheck {
 public:
  // The role list is kept by reference, so it must outlive the object. Both users build the check
  // from their own parameter and keep it local.
  LayerCheck(std::uint32_t layer, const RoleList& roles, std::string prefix = "layer ")
      : layer_(layer), roles_(roles), prefix_(std::move(prefix)) {}

  // An empty name means the manifest spelling of the role. Callers pass a name only where the
  // message should show another text, such as "ffn_norm_2".
  Status require(Role role, std::string_view name = {}) const {
    const std::string_view label = name.empty() ? role_spelling(role) : name;
    if (prefix_ == "layer ") return require_layer_role(roles_, role, layer_, label);
    if (has_role(roles_, role)) return {};
    return invalid(prefix_ + num(layer_) + " is missing required tensor role " + std::string(label));
  }
  // Stops at the first absent role, so the order of the group decides which one the message names.
  Status require_all(std::initializer_list<Role> group) const {
    for (Role r : group) ZO_RETURN_IF_ERROR(require(r));
    return {};
  }
  // Uses the general "layer N" form whatever the prefix is. A contract with its own prefix has to
  // build its own message start, as validate_deepseek_v4_layer does.
  std::string at() const { return "layer " + num(layer_); }

 private:
  std::uint32_t layer_;
  const RoleList& roles_;
  std::string prefix_;
};

// One of the three fields is enough, so a partly filled block already counts as configured. The
// raro_viderev contract uses the same test to refuse MoE settings.
bool moe_configured(const NativeModelManifest& m) {
  return m.moe.expert_count || m.moe.experts_per_token || m.moe.expert_intermediate_size;
}

bool has_any_glm_mla_attention_role(const RoleList& roles) { return has_any(roles, kMlaAttention); }

// A configured `moe` block whose family always carries a gated shared expert (the family's
// traits say which: the Qwen 3.5 and Qwen3-Next checkpoints).
bool moe_requires_shared_expert(const NativeModelManifest& m) {
  return moe_configured(m) && family_traits(m.model_family).requires_shared_expert;
}

// Rules for families without a layer contract of their own. The steps run in order: family extras,
// norms, a coarse feed-forward test, attention, linear attention, then the exact MoE layout.
// Attention and linear attention are checked only when one of their roles is present, so a layer
// without either is accepted as far as those steps go.
Status validate_general_layer(const NativeModelManifest& m, std::uint32_t layer, const RoleList& roles) {
  const std::string& family = m.model_family;
  const LayerCheck c(layer, roles);
  const std::string at = c.at();
  const FamilyTraits& traits = family_traits(family);
  const bool mla_family = traits.layer_forward_route == LayerForwardRoute::GlmMla ||
                          traits.layer_forward_route == LayerForwardRoute::DeepseekMla;
  // These demands come on top of the general rules: there is no return here, and the layer goes on
  // through the checks below.
  if (traits.layer_forward_route == LayerForwardRoute::MuseGlimmer) {
    for (Role r : {R::AttentionQ, R::AttentionK, R::AttentionV, R::AttentionO}) {
      ZO_RETURN_IF_ERROR(c.require(r));
    }
    ZO_RETURN_IF_ERROR(c.require(R::AttentionOutputGate, "attn_out_gate"));
    ZO_RETURN_IF_ERROR(
        c.require_all({R::AttentionPostNorm, R::FfnNorm, R::FfnPostNorm, R::FfnGate, R::FfnUp, R::FfnDown}));
  }
  // Either norm satisfies this step. Families that need a particular one ask for it separately.
  if (!has_any(roles, {R::FfnNorm, R::AttentionPostNorm})) {
    return invalid(at + " is missing required tensor role ffn_norm or attention_post_norm");
  }

  // Feed-forward presence.
  const bool dense =
      has_role(roles, R::FfnDown) && (has_role(roles, R::FfnGateUpPacked) || has_all(roles, {R::FfnGate, R::FfnUp}));
  // This form includes the shared expert's gate input. Families with the shared_expert_mlp trait
  // may leave that role out, which the next test allows for.
  const bool all_shared = has_all(roles, kSharedExpert);
  const bool shared_mlp = traits.shared_expert_mlp &&
                          has_all(roles, {R::FfnSharedExpertGate, R::FfnSharedExpertUp, R::FfnSharedExpertDown});
  // Tied to the GPT-OSS route on purpose: in another family the same four tensors leave this
  // false, and the MXFP4 branch of the MoE rules then refuses them.
  const bool gpt_oss_blocks = traits.layer_forward_route == LayerForwardRoute::GptOss && has_all(roles, kGptOssMxfp4);
  // Deliberately loose: one of packed, gate or up is enough beside the router and ffn_down_exps. A
  // layer with ffn_gate_exps but no ffn_up_exps passes here and is refused at the end of the
  // function, where the message can name the accepted layouts.
  const bool routed = has_role(roles, R::FfnGateInp) &&
                      (gpt_oss_blocks || (has_role(roles, R::FfnDownExps) &&
                                          has_any(roles, {R::FfnGateUpExpsPacked, R::FfnGateExps, R::FfnUpExps})));
  // Passing on shared-expert roles alone does not finish the matter. Those roles are also in kMoe,
  // so the MoE rules below still ask for a router and routed experts.
  if (!routed && !dense && !all_shared && !shared_mlp) {
    return invalid(at + " must provide dense FFN tensors or MoE expert tensors");
  }

  const bool attention = has_any(roles, kStandardAttention) || has_any_glm_mla_attention_role(roles);
  // Families with this trait normalise the two feed-forward branches separately, so a routed layer
  // needs the additional norms and the router scale. The attention post-norm is asked for only if
  // the layer has attention.
  if (routed && traits.routed_dual_ffn_norms) {
    if (attention) ZO_RETURN_IF_ERROR(c.require(R::AttentionPostNorm));
    ZO_RETURN_IF_ERROR(c.require(R::FfnPostNorm));
    ZO_RETURN_IF_ERROR(c.require(R::FfnGateInpScale));
    ZO_RETURN_IF_ERROR(c.require(R::FfnNorm2, "ffn_norm_2"));
    ZO_RETURN_IF_ERROR(c.require(R::FfnPostNorm1, "ffn_post_norm_1"));
    ZO_RETURN_IF_ERROR(c.require(R::FfnPostNorm2, "ffn_post_norm_2"));
  }

  if (attention) {
    // The output projection is common to the standard and MLA layouts, so it is required before
    // the branch between them.
    ZO_RETURN_IF_ERROR(c.require(R::AttentionO));
    if (!has_any_glm_mla_attention_role(roles)) {
      // A layer that borrows keys and values, either by family trait or because it is a key of
      // kv_shared_source_layers, must bring its own query projection and no K/V of its own. This
      // is decided before attention_value_from_key_layers is looked at, so that list has no effect
      // on a borrowing layer.
      if (traits.shares_target_kv || m.kv_shared_source_layers.count(layer) != 0) {
        ZO_RETURN_IF_ERROR(c.require(R::AttentionQ));
        if (has_any(roles, {R::AttentionQkvPacked, R::AttentionK, R::AttentionV})) {
          return invalid("KV-shared layer " + num(layer) +
                         " must provide attention_q/attention_o only and reuse source K/V");
        }
      } else {
        bool value_from_key = false;
        // Reads as value_from_key |= (l == layer), since == binds tighter than |=. A layer listed
        // twice gives the same result as one listed once.
        for (std::uint32_t l : m.attention_value_from_key_layers) value_from_key |= l == layer;
        if (value_from_key && has_any(roles, {R::AttentionQkvPacked, R::AttentionV})) {
          return invalid("value-from-key layer " + num(layer) +
                         " must provide split attention_q/attention_k without attention_v or "
                         "attention_qkv_packed");
        }
        // Example: a layer with attention_q and attention_k but no attention_v passes only if it
        // is in attention_value_from_key_layers. With attention_qkv_packed, the split roles are
        // not needed.
        const bool ok = has_role(roles, R::AttentionQkvPacked) || (has_all(roles, {R::AttentionQ, R::AttentionK}) &&
                                                                   (has_role(roles, R::AttentionV) || value_from_key));
        if (!ok) {
          return invalid(at +
                         " must provide attention_qkv_packed or attention_q/attention_k plus "
                         "attention_v (or mark the layer in attention_value_from_key_layers)");
        }
      }
    } else {
      // The layer graph is chosen by family, so MLA tensors are accepted only where the family's
      // route is one of the two MLA routes.
      if (!mla_family) {
        return invalid(at + " provides MLA attention tensors but model_family is " + base::debug_quote(family));
      }
      ZO_RETURN_IF_ERROR(
          c.require_all({R::AttentionQa, R::AttentionQaNorm, R::AttentionQb, R::AttentionKvA, R::AttentionKvANorm}));
      const bool kv_b = has_role(roles, R::AttentionKvB);
      const bool split = has_all(roles, {R::AttentionEmbedQ, R::AttentionUnembedOut});
      // Equal flags mean that the layer has neither complete layout or has both, and each case is
      // an error. Only when exactly one is true does the layer pass.
      if (kv_b == split) {
        return invalid(at +
                       " must provide exactly one MLA KV-B layout: attention_kv_b or "
                       "attention_embed_q plus attention_unembed_out");
      }
      // AttentionO is absent from this list because MLA layers need it too, as required above.
      if (has_any(roles, {R::AttentionQkvPacked, R::AttentionQ, R::AttentionK, R::AttentionV})) {
        return invalid(at + " must not mix MLA attention with standard Q/K/V tensors");
      }
    }
  }

  if (has_any(roles, kLinearAttention)) {
    if (!m.linear_attention.is_enabled()) {
      return invalid(at +
                     " provides linear attention tensors but manifest.linear_attention is not "
                     "configured");
    }
    // The two layouts divide the same projections differently: qkv, z, a and b as four tensors, or
    // qkvz and ba as two. A mix such as qkvz with separate a and b completes neither and is
    // refused.
    const bool split = has_all(roles, {R::LinearAttentionInProjQkv, R::LinearAttentionInProjZ,
                                       R::LinearAttentionInProjA, R::LinearAttentionInProjB});
    const bool packed = has_all(roles, {R::LinearAttentionInProjQkvz, R::LinearAttentionInProjBa});
    if (!split && !packed) {
      return invalid(at +
                     " must provide linear_attention split qkv/z/a/b or packed qkvz/ba "
                     "projections");
    }
    // These parts do not depend on how the projections were split, so they are required after
    // either layout has been accepted.
    ZO_RETURN_IF_ERROR(c.require_all({R::LinearAttentionConv1d, R::LinearAttentionDtBias, R::LinearAttentionALog,
                                      R::LinearAttentionNorm, R::LinearAttentionOutProj}));
  }

  // A layer without MoE roles is finished here, even in a model with a configured moe block. That
  // lets dense and routed layers stand side by side in one model, and it also means the family's
  // shared-expert requirement applies only to layers that carry some MoE role.
  if (!has_any(roles, kMoe)) return {};
  if (!moe_configured(m)) {
    return invalid(at + " provides MoE tensors but manifest.moe is not configured");
  }
  // Required whichever MoE role brought the layer here, so a lone ffn_norm_2 or shared-expert
  // tensor also needs a router.
  ZO_RETURN_IF_ERROR(c.require(R::FfnGateInp));
  if (traits.layer_forward_route == LayerForwardRoute::GptOss) ZO_RETURN_IF_ERROR(c.require(R::AttnSink));
  // One shared-expert role commits the layer to the full set, and a family that always carries a
  // shared expert needs the set even when no such role is present. Only the gate input depends on
  // the ungated_shared_expert trait.
  if (has_any(roles, kSharedExpert) || moe_requires_shared_expert(m)) {
    if (!traits.ungated_shared_expert) {
      ZO_RETURN_IF_ERROR(c.require(R::FfnSharedExpertGateInp));
    }
    ZO_RETURN_IF_ERROR(c.require_all({R::FfnSharedExpertGate, R::FfnSharedExpertUp, R::FfnSharedExpertDown}));
  }
  const bool packed = has_role(roles, R::FfnGateUpExpsPacked);
  const bool gate = has_role(roles, R::FfnGateExps);
  const bool up = has_role(roles, R::FfnUpExps);
  // One of the four MXFP4 roles commits the layer to that layout. gpt_oss_blocks is true only with
  // all four on the GPT-OSS route, so an incomplete set and another family's tensors both fail
  // here.
  if (has_any(roles, kGptOssMxfp4)) {
    if (!gpt_oss_blocks) {
      return invalid(at + " must provide all four GPT-OSS MXFP4 block/scale tensors");
    }
    if (packed || gate || up || has_role(roles, R::FfnDownExps)) {
      return invalid(at + " must not mix GPT-OSS MXFP4 blocks with sanitized expert tensors");
    }
    // Returns before the ffn_down_exps demands below, because in this layout the down projection
    // is held in its own MXFP4 blocks and scales.
    return {};
  }
  // Even one half of the split pair beside the packed tensor is refused, since the gate or up
  // weights would then have two sources.
  if (packed && (gate || up)) {
    return invalid(at + " must not mix ffn_gate_up_exps_packed with ffn_gate_exps/ffn_up_exps");
  }
  // Packed together with a split tensor was refused above, so packed alone is what remains to be
  // turned away for this family.
  if (traits.layer_forward_route == LayerForwardRoute::GptOss) {
    if (packed) {
      return invalid(at + " GPT-OSS experts must use split tensors or native MXFP4 blocks");
    }
    if (gate && up) return c.require(R::FfnDownExps);
    return invalid(at +
                   " must provide ffn_gate_exps/ffn_up_exps or all four GPT-OSS MXFP4 "
                   "block/scale tensors");
  }
  // For the other families either layout will do, and both keep the down projection in a separate
  // ffn_down_exps tensor.
  if (packed || (gate && up)) return c.require(R::FfnDownExps);
  return invalid(at + " must provide ffn_gate_up_exps_packed or ffn_gate_exps/ffn_up_exps");
}

// The layer_types entry says which mixer the layer is, and only the roles of that mixer are then
// checked. Every kind has several accepted spellings, and comparison is exact, so "Mamba" is an
// unknown entry.
Status validate_nemotron_h_layer(const NativeModelManifest& m, std::uint32_t layer, const RoleList& roles) {
  // A list shorter than the layer index is not an error here. With two entries, layer 5 gets an
  // empty string and is judged by its tensors instead.
  const std::string entry = layer < m.layer_types.size() ? m.layer_types[layer] : std::string();
  const std::string at = "nemotron_h layer " + num(layer);
  const bool attention = has_all(roles, {R::AttentionQ, R::AttentionK, R::AttentionV, R::AttentionO});
  const bool mamba = has_all(roles, {R::LinearAttentionInProjQkvz, R::LinearAttentionConv1d, R::LinearAttentionDtBias,
                                     R::LinearAttentionALog, R::LinearAttentionNorm, R::LinearAttentionOutProj});
  const bool moe = has_all(roles, {R::FfnGateInp, R::FfnUpExps, R::FfnDownExps});
  // Without an entry, one complete mixer of the three kinds is enough. A plain up/down mlp is not
  // among them, so such a layer must be named by its entry.
  if (entry.empty()) {
    if (attention || mamba || moe) return {};
    return invalid(at + " has no mamba, attention, or moe mixer tensors");
  }
  if (entry == "*" || entry == "attention" || entry == "full_attention") {
    if (attention) return {};
    return invalid(at + " is attention but missing Q/K/V/O projections");
  }
  if (entry == "-" || entry == "mlp") {
    // No gate role is asked for: the mlp of this family is checked as up and down only.
    if (has_all(roles, {R::FfnUp, R::FfnDown})) return {};
    return invalid(at + " is mlp but missing up/down projections");
  }
  if (entry == "E" || entry == "e" || entry == "moe") {
    if (!moe) return invalid(at + " is moe but missing router/expert tensors");
    if (!moe_configured(m)) return invalid(at + " is moe but manifest.moe is not configured");
    // The inequality is true when exactly one of the two is present. A layer with neither is
    // accepted, as the shared expert is optional here.
    if (has_role(roles, R::FfnSharedExpertUp) != has_role(roles, R::FfnSharedExpertDown)) {
      return invalid(at + " shared expert must provide both up and down");
    }
    return {};
  }
  if (entry == "M" || entry == "m" || entry == "mamba") {
    if (!mamba) return invalid(at + " is mamba but missing Mamba-2 mixer tensors");
    if (!m.linear_attention.is_enabled()) {
      return invalid(at + " is mamba but linear_attention is not configured");
    }
    return {};
  }
  return invalid(at + " has unknown layer_types entry " + base::debug_quote(entry));
}

// Besides checking the values, this makes compress_ratios as long as the model has layers, which
// validate_deepseek_v4_layer relies on when it indexes the list without a bounds check.
Status validate_deepseek_v4_compress_ratios(const NativeModelManifest& m) {
  const std::vector<std::uint32_t>& ratios = m.deepseek_v4.compress_ratios;
  if (ratios.size() != m.layer_count) {
    return invalid("deepseek_v4.compress_ratios must contain one entry per layer, got " + num(ratios.size()) +
                   " for layer_count " + num(m.layer_count));
  }
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    if (ratios[i] != 0 && ratios[i] != 4 && ratios[i] != 128) {
      return invalid("deepseek_v4.compress_ratios[" + num(i) + "] must be 0, 4, or 128, got " + num(ratios[i]));
    }
  }
  return {};
}

// Precondition: validate_deepseek_v4_compress_ratios has passed and layer is below layer_count.
Status validate_deepseek_v4_layer(const NativeModelManifest& m, std::uint32_t layer, const RoleList& roles) {
  const LayerCheck c(layer, roles, "deepseek_v4 layer ");
  const std::string at = "deepseek_v4 layer " + num(layer);
  ZO_RETURN_IF_ERROR(
      c.require_all({R::AttentionQa, R::AttentionQaNorm, R::AttentionQb, R::AttentionKv, R::AttentionKvNorm,
                     R::AttentionOutA, R::AttentionOutB, R::HcAttnFn, R::HcAttnBase, R::HcAttnScale, R::HcFfnFn,
                     R::HcFfnBase, R::HcFfnScale, R::FfnNorm, R::FfnGateInp, R::FfnDownExps}));
  const bool packed = has_role(roles, R::FfnGateUpExpsPacked);
  const bool split = has_all(roles, {R::FfnGateExps, R::FfnUpExps});
  // As with the MLA KV-B layouts, equal flags mean none or both, so exactly one complete expert
  // layout gets through.
  if (packed == split) {
    return invalid(at +
                   " must provide exactly one routed-expert layout: ffn_gate_up_exps_packed or "
                   "ffn_gate_exps plus ffn_up_exps");
  }
  if (m.deepseek_v4.attention.has_attn_sinks) ZO_RETURN_IF_ERROR(c.require(R::AttnSink));
  // An absent count is treated as 0, meaning no shared expert is demanded. The gate input is not
  // part of the demand.
  if (m.moe.shared_expert_count.value_or(0) != 0) {
    ZO_RETURN_IF_ERROR(c.require_all({R::FfnSharedExpertGate, R::FfnSharedExpertUp, R::FfnSharedExpertDown}));
  }
  // The ratio list has one entry per layer (checked before every layer).
  const std::uint32_t ratio = m.deepseek_v4.compress_ratios[layer];
  const std::initializer_list<Role> compressor = {R::CompressorKv, R::CompressorGate, R::CompressorApe,
                                                  R::CompressorNorm};
  const std::initializer_list<Role> indexer = {R::IndexerProj,          R::IndexerQb,
                                               R::IndexerCompressorKv,  R::IndexerCompressorGate,
                                               R::IndexerCompressorApe, R::IndexerCompressorNorm};
  // Counterpart of require_all: fails on the first role of the group that is present. The ratio
  // goes into the message because it is what makes the role unwelcome.
  const auto refuse_present = [&](std::initializer_list<Role> group, const char* what) -> Status {
    for (Role r : group) {
      if (has_role(roles, r)) {
        return invalid(at + " must not provide " + what + " role " + role_display_name(r) + " with compress_ratio " +
                       num(ratio));
      }
    }
    return {};
  };
  // The ratio fixes both groups. 0 allows neither compressor nor indexer, 4 needs both, and 128
  // needs the compressor but refuses the indexer. Tensors that do not fit the ratio are errors,
  // not ignored extras.
  if (ratio == 4 || ratio == 128) {
    ZO_RETURN_IF_ERROR(c.require_all(compressor));
  } else {
    ZO_RETURN_IF_ERROR(refuse_present(compressor, "compressor"));
  }
  if (ratio == 4) {
    ZO_RETURN_IF_ERROR(c.require_all(indexer));
  } else {
    ZO_RETURN_IF_ERROR(refuse_present(indexer, "indexer"));
  }
  // Hash layers are the first num_hash_layers ones: with 3, layers 0, 1 and 2. If the field is
  // absent, no layer is a hash layer.
  const bool hash_layer = m.deepseek_v4.num_hash_layers && layer < *m.deepseek_v4.num_hash_layers;
  const bool tid2eid = has_role(roles, R::FfnGateTid2Eid);
  const bool bias = has_role(roles, R::FfnGateInpCorrectionBias);
  // Each kind needs its own tensor and refuses the other's. A hash layer with both fails on the
  // bias, and an ordinary layer with neither fails on the missing bias.
  if (hash_layer ? (!tid2eid || bias) : (tid2eid || !bias)) {
    return invalid(at +
                   " must provide ffn_gate_tid2eid on hash layers (index < num_hash_layers) or "
                   "ffn_gate_inp_correction_bias otherwise, exactly one");
  }
  return {};
}

}  // namespace

// Picks one rule set by the family's route; the nemotron_h and deepseek_v4 contracts replace the
// general rules instead of adding to them. The ratio list must be checked before the deepseek_v4
// layer rules index it, and it is checked again for every layer, so this function does not depend
// on an earlier call.
Status validate_layer_structure(const NativeModelManifest& m, std::uint32_t layer, const RoleList& roles) {
  const LayerForwardRoute route = family_traits(m.model_family).layer_forward_route;
  if (route == LayerForwardRoute::NemotronH) return validate_nemotron_h_layer(m, layer, roles);
  if (route == LayerForwardRoute::DeepseekV4) {
    ZO_RETURN_IF_ERROR(validate_deepseek_v4_compress_ratios(m));
    return validate_deepseek_v4_layer(m, layer, roles);
  }
  return validate_general_layer(m, layer, roles);
}

// Looks only at manifest fields, not at tensor roles: first the settings the family cannot do
// without, then the layer types, then the features it must not use.
Status validate_raro_viderev_manifest_contract(const NativeModelManifest& m) {
  const std::pair<const char*, bool> required[] = {
      {"rms_norm_eps", m.rms_norm_eps.has_value()},
      {"post_norm_eps", m.post_norm_eps.has_value()},
      {"attention_scale_multiplier", m.attention_scale_multiplier.has_value()},
      {"final_logits_scale", m.final_logits_scale.has_value()},
      {"final_logit_softcapping", m.final_logit_softcapping.has_value()},
      {"rope_theta", m.rope_theta.has_value()},
      {"rope_theta_swa", m.rope_theta_swa.has_value()},
      {"sliding_window_size", m.sliding_window_size.has_value()},
  };
  // Only presence is tested, not the value. The table order decides which field is named when
  // several are absent.
  for (const auto& [field, set] : required) {
    if (!set) return invalid(std::string("raro_viderev requires ") + field);
  }
  bool sliding = false;
  bool full = false;
  for (const std::string& t : m.layer_types) {
    sliding |= t == "sliding_attention";
    full |= t == "full_attention";
  }
  // Both kinds must occur at least once and the list must match layer_count, so a model with a
  // single layer cannot pass.
  if (m.layer_types.empty() || m.layer_types.size() != m.layer_count || !sliding || !full) {
    return invalid(
        "raro_viderev requires one interleaved sliding_attention/full_attention layer_type per "
        "layer");
  }
  if (m.attn_output_gate) {
    return invalid("raro_viderev uses AttentionOutputGate tensors and must not set attn_output_gate");
  }
  if (m.hidden_states_scale) return invalid("raro_viderev must not set hidden_states_scale");
  // Refuses these features at the level of configuration, including entries in the two lists that
  // would change how a layer obtains its keys and values.
  if (m.linear_attention.is_enabled() || m.mla_attention.is_enabled() || moe_configured(m) ||
      !m.kv_shared_source_layers.empty() || !m.attention_value_from_key_layers.empty()) {
    return invalid(
        "raro_viderev does not support linear attention, MLA, MoE, or shared/value-from-key KV "
        "layouts");
  }
  return {};
}

}  // namespace zo::core::validate_internal
