/*
 * Decides whether a manifest may be used with its model directory, stopping at the first broken
 * rule. Control runs from schema and family through layout gate, readiness and quantised pack rule
 * to the document's own fields, then over the tensors, and last to required roles and shapes. The
 * family's traits choose which rules apply. The tensor pass also sorts roles into one global list
 * and one list per layer, which the role checks at the end search. The manifest is never changed,
 * but the outcome can also depend on environment switches and on files in the directory.
 */
#include "core/manifest/validate.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "core/convert/qwen4_exp_layout.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/validate_internal.h"

namespace zo::core {
namespace {

using namespace validate_internal;  // NOLINT(google-build-using-namespace): own internals

// ["a", "b"]: each text in its debug-quoted form.
std::string quoted_list(const std::vector<std::string>& items) {
  // An empty list gives "[]", which is what the readiness message shows for a pack that is merely
  // not ready.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_quote(items[i]);
  }
  return out + "]";
}

// Infinity passes the comparison, so the finiteness test is needed as well; NaN fails both.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// Missing and zero get separate messages. After success the value is present and non-zero, so
// callers may dereference it and divide by it without another test.
Status require_positive_field(const std::optional<std::uint32_t>& v, const std::string& name) {
  if (!v) return invalid(name + " is required when its feature is enabled");
  if (*v == 0) return invalid(name + " must be > 0");
  return {};
}

// --- Quantised pack rule --------------------------------------------------------------------

constexpr const char* kRetiredAffine =
    "Qwen 3.8 standalone affine packs are retired; use MLX ZOQ MXFP4/MXFP8 with MTP (protected "
    "affine8 companions remain valid)";

// Whether the directory's pack names the Qwen 3.8 checkpoint as its source. A missing side file
// means no; an unreadable or malformed one is an error.
base::Result<bool, NativeModelError> names_qwen38_source(const std::filesystem::path& root_dir) {
  const std::filesystem::path path = root_dir / "zoquant_manifest.json";
  auto bytes = base::read_file(path.string());
  if (!bytes.ok()) {
    // Only a file that does not exist answers "no". Other read errors are passed on, since
    // treating them as "no" would silently skip the pack rule.
    if (bytes.error().code == ENOENT) return false;
    return invalid("cannot read ZOQuant source identity: " + bytes.error().message);
  }
  auto doc = base::json::parse(*bytes);
  if (!doc.ok()) return invalid("invalid ZOQuant source identity: " + doc.error().to_string());
  // Each step tolerates a wrong shape: a document that is not an object, a missing "source_model"
  // or an id that is not a text all end in a null pointer and so in "no".
  const base::json::Value* source = doc->is_object() ? doc->find("source_model") : nullptr;
  const base::json::Value* id = source != nullptr && source->is_object() ? source->find("model_id") : nullptr;
  // The whole id must match exactly; a different case or an added suffix makes it another source.
  return id != nullptr && id->is_string() && id->as_string() == "Qwen/Qwen3.8-27B";
}

// The roles on which an affine companion is refused. Shared-expert roles are not among them, so an
// 8-bit affine FfnSharedExpertUp is still accepted.
bool is_routed_expert(Role r) {
  return r == Role::FfnGateExps || r == Role::FfnUpExps || r == Role::FfnGateUpExpsPacked || r == Role::FfnDownExps;
}

// Only MX-quantised decoder projections and protected 8-bit affine companions are admitted. The
// Deraz Ariz variant also refuses MXFP8 tensors.
Status apply_quantized_pack_rule(const NativeModelManifest& m, bool deraz_ariz) {
  // Becomes true with the first accepted MXFP4 or MXFP8 tensor. A pack made only of affine
  // companions, or with no quantised tensor at all, passes the loop and fails on this flag.
  bool any_mx = false;
  for (const NativeTensorSpec& t : m.tensors) {
    if (!t.quantization) continue;
    const NativeTensorQuantization& q = *t.quantization;
    // Mode, group size and bits must fit together. An "mxfp4" tensor with group size 64 matches
    // neither MX branch, is not affine either, and so ends in the refusal of the last branch.
    if (q.mode == "mxfp4" && q.group_size == 32 && q.bits == 4) {
      any_mx = true;
    } else if (q.mode == "mxfp8" && q.group_size == 32 && q.bits == 8) {
      if (deraz_ariz) {
        return invalid(t.name +
                       ": Deraz Ariz MXFP8 admission requires an audited ZOQ MTP pack; use the pinned MXFP4 MTP pack");
      }
      any_mx = true;
    } else if (!(q.mode == "affine" && q.bits == 8 && (q.group_size == 32 || q.group_size == 64) &&
                 !is_routed_expert(t.role))) {
      return invalid(t.name + ": " + kRetiredAffine);
    }
  }
  if (!any_mx) {
    return invalid(
        "Qwen 3.8 ZOQ requires MXFP4/MXFP8 decoder projections; standalone affine packs are "
        "retired");
  }
  return {};
}

// The Deraz Ariz layout gate for packs exported with checkpoint norms (hf_norm_only): one
// expert quantisation layout, protected projections that fit it, the two-bit layout only
// behind its switch, and the conversion's audit still reproducing the manifest.
Status apply_deraz_ariz_layout_gate(const std::filesystem::path& root_dir, const NativeModelManifest& m,
                                    bool experimental) {
  // With this blocker there is no known layout to check, so the gate steps aside. The pack is not
  // admitted by that: its blocker list is not empty, so the readiness rule of the main function
  // still has to let it through.
  for (const std::string& b : m.runtime_status.blockers) {
    if (b == "qwen4_exp_weight_layout_unknown") return {};
  }
  if (m.weight_sanitize != WeightSanitize::HfNormOnly) return {};
  // The answer has two levels. An error refuses the pack, a successful but empty answer ends the
  // gate without objection, and only a layout that is present goes on to the checks below, which
  // dereference it twice.
  auto layout = qwen4_exp_layout::inspect_expert_layout(m.tensors);
  if (!layout.ok()) return invalid(layout.error());
  if (!*layout) return {};
  if (!qwen4_exp_layout::protected_projections_match(m.tensors, **layout)) {
    return invalid("qwen4_exp protected-projection layout does not match expert format " +
                   qwen4_exp_layout::debug_string(**layout));
  }
  // Only this exact layout, 2 bits in groups of 32, depends on the switch; other layouts pass this
  // step whatever its setting.
  if (**layout == qwen4_exp_layout::ExpertLayout::affine(2, 32) && !experimental) {
    return invalid(
        "qwen4_exp 2-bit/group32 is not a product format (set ZO_ENGINE_FLASH_NEXT_EXPERIMENTAL=1; "
        "ZO_ENGINE_2BIT_EXPERIMENTAL=1 is also required)");
  }
  // Comes last, so the layout faults above are reported with their own, more precise messages.
  if (!qwen4_exp_layout::layout_apply_matches(root_dir, m)) {
    return invalid("qwen4_exp audited exporter identity or convolution layout check failed");
  }
  return {};
}

// --- Document-level rules -------------------------------------------------------------------

Status validate_kv_cache_quantization(const NativeModelManifest& m) {
  // The block is optional; without it there is nothing to check.
  if (!m.kv_cache_quantization) return {};
  const KvCacheQuantizationManifest& kv = *m.kv_cache_quantization;
  // Both lists must have exactly one entry per layer. The loop below depends on it, as it indexes
  // the two with one counter.
  if (kv.layer_bits.size() != m.layer_count) {
    return invalid("kv_cache_quantization.layer_bits length " + num(kv.layer_bits.size()) + " must equal layer_count " +
                   num(m.layer_count));
  }
  if (kv.layer_group_sizes.size() != m.layer_count) {
    return invalid("kv_cache_quantization.layer_group_sizes length " + num(kv.layer_group_sizes.size()) +
                   " must equal layer_count " + num(m.layer_count));
  }
  for (std::size_t i = 0; i < kv.layer_bits.size(); ++i) {
    const std::uint32_t bits = kv.layer_bits[i];
    if (bits != 4 && bits != 6 && bits != 8 && bits != 16) {
      return invalid("kv_cache_quantization.layer_bits[" + num(i) +
                     "] must be one of 4, 6, 8, 16 (16 = full precision), got " + num(bits));
    }
    // At 16 bits nothing is quantised, so the group size is ignored: bits 16 with group 0 passes,
    // while bits 8 with group 0 is refused.
    const std::uint32_t group = kv.layer_group_sizes[i];
    if (bits < 16 && group != 32 && group != 64 && group != 128) {
      return invalid("kv_cache_quantization.layer_group_sizes[" + num(i) +
                     "] must be one of 32, 64, 128 when bits < 16, got " + num(group));
    }
  }
  return {};
}

// An empty list passes, and neither order nor repeated entries matter. With layer_count 2 the
// valid indices are 0 and 1. The list's name is used only in the message.
Status validate_manifest_layer_index_list(const NativeModelManifest& m, const std::vector<std::uint32_t>& list,
                                          const char* list_name) {
  for (std::uint32_t index : list) {
    if (index >= m.layer_count) {
      return invalid(std::string(list_name) + " contains out-of-range layer index " + num(index) +
                     " (layer_count=" + num(m.layer_count) + ")");
    }
  }
  return {};
}

// Short codes and long names are both accepted, compared exactly.
bool is_nemotron_h_layer_type(const std::string& t) {
  for (const char* ok :
       {"*", "-", "E", "M", "moe", "mlp", "mamba", "attention", "full_attention", "sliding_attention"}) {
    if (t == ok) return true;
  }
  return false;
}

// Covers the optional fields for models whose layers differ in attention type or reuse another
// layer's keys and values. Absent fields and empty lists pass; a field that is present must make
// sense by itself and together with the others.
Status validate_interleaved_attention_metadata(const NativeModelManifest& m) {
  if (m.rope_theta_swa && *m.rope_theta_swa == 0) return invalid("rope_theta_swa must be > 0, got 0");
  if (m.global_head_dim) {
    if (*m.global_head_dim == 0) return invalid("global_head_dim must be > 0");
    if (m.global_kv_head_count) {
      const std::uint32_t g = *m.global_kv_head_count;
      if (g == 0) return invalid("global_kv_head_count must be > 0");
      // Requires the attention heads to split evenly: 8 heads with 4 global key/value heads pass,
      // with 3 they do not. The zero test has to come first, because a remainder by zero is
      // undefined.
      if (m.attention_head_count % g != 0) {
        return invalid("attention_head_count " + num(m.attention_head_count) +
                       " must be divisible by global_kv_head_count " + num(g));
      }
    }
  } else if (m.global_kv_head_count) {
    // Without global_head_dim a count is refused whatever its value; zero only gets the more
    // fitting message.
    if (*m.global_kv_head_count == 0) return invalid("global_kv_head_count must be > 0");
    return invalid("global_kv_head_count requires global_head_dim");
  }
  if (m.sliding_window_size && *m.sliding_window_size == 0) {
    return invalid("sliding_window_size must be > 0");
  }
  if (!m.layer_types.empty()) {
    if (m.layer_types.size() != m.layer_count) {
      return invalid("layer_types must contain one entry per layer, got " + num(m.layer_types.size()) +
                     " for layer_count " + num(m.layer_count));
    }
    // NemotronH packs have their own set of layer type names. For all other families just the two
    // attention types are valid.
    const bool nemotron = family_traits(m.model_family).layer_forward_route == LayerForwardRoute::NemotronH;
    for (std::size_t i = 0; i < m.layer_types.size(); ++i) {
      const std::string& t = m.layer_types[i];
      const bool ok = nemotron ? is_nemotron_h_layer_type(t) : (t == "full_attention" || t == "sliding_attention");
      if (!ok) {
        return invalid("layer_types[" + num(i) + "] must be sliding_attention or full_attention, got " +
                       base::debug_quote(t));
      }
    }
  }
  for (const auto& [layer, source] : m.kv_shared_source_layers) {
    // Both indices are checked before they are used to index layer_types further down.
    if (layer >= m.layer_count || source >= m.layer_count) {
      return invalid("kv_shared_source_layers contains out-of-range mapping " + num(layer) + " -> " + num(source) +
                     " (layer_count=" + num(m.layer_count) + ")");
    }
    // Sharing only points backwards: 5 -> 3 passes, 3 -> 3 and 3 -> 5 do not. This also rules out
    // cycles.
    if (source >= layer) {
      return invalid("kv_shared_source_layers layer " + num(layer) + " must reference an earlier source layer, got " +
                     num(source));
    }
    // layer_types, when given, has exactly layer_count entries (checked above).
    if (!m.layer_types.empty() && m.layer_types[layer] != m.layer_types[source]) {
      return invalid("kv_shared_source_layers layer " + num(layer) + " type " +
                     base::debug_quote(m.layer_types[layer]) + " cannot reuse source " + num(source) + " type " +
                     base::debug_quote(m.layer_types[source]));
    }
  }
  return {};
}

Status validate_scalar_fields(const NativeModelManifest& m) {
  const std::pair<const char*, const std::optional<std::uint32_t>*> positive[] = {
      {"rope_theta", &m.rope_theta},
      {"query_pre_attn_scalar", &m.query_pre_attn_scalar},
      {"attention_logit_softcap", &m.attention_logit_softcap},
  };
  for (const auto& [name, value] : positive) {
    // The first star reaches the optional, the second its value. A missing field passes; only an
    // explicit zero is refused.
    if (*value && **value == 0) return invalid(std::string(name) + " must be > 0, got 0");
  }
  if (m.partial_rotary_factor) {
    const float factor = *m.partial_rotary_factor;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(factor > 0.0f && factor <= 1.0f)) {
      return invalid("partial_rotary_factor must be in (0.0, 1.0], got " + base::float_display(factor));
    }
    // 32-bit float product truncated toward zero; the factor is in (0, 1], so it fits.
    const float product = factor * static_cast<float>(m.attention_head_dim);
    // A head dim of 128 with factor 0.25 gives 32. The limit is needed because converting a float
    // beyond the integer's range is undefined: a head dim near the u32 maximum rounds up to 2^32
    // as a float. The substituted UINT32_MAX is odd and is refused just below.
    const std::uint32_t rotary_dim = product >= 4294967295.0f ? UINT32_MAX : static_cast<std::uint32_t>(product);
    // Zero arises from a product below 1, such as 64 * 0.01 = 0.64. An odd result, such as 5 from
    // 10 * 0.5, is refused because rotary embedding works on pairs of dimensions.
    if (rotary_dim == 0 || rotary_dim % 2 != 0) {
      return invalid("partial_rotary_factor " + base::float_display(factor) + " yields rotary_dim " + num(rotary_dim) +
                     " which must be even and > 0");
    }
  }
  const std::pair<const char*, const std::optional<float>*> finite[] = {
      {"rms_norm_eps", &m.rms_norm_eps},
      {"final_logit_softcapping", &m.final_logit_softcapping},
      {"final_logits_scale", &m.final_logits_scale},
      {"attention_scale_multiplier", &m.attention_scale_multiplier},
      {"post_norm_eps", &m.post_norm_eps},
  };
  for (const auto& [name, value] : finite) {
    if (*value && !finite_positive(**value)) {
      return invalid(std::string(name) + " must be finite and > 0, got " + base::float_display(**value));
    }
  }
  return {};
}

// Checks each feature block only when it is in use. The two attention blocks say so through
// is_enabled(); the expert and router blocks count as used once one of their listed fields is set.
// A block that is only half filled in is therefore refused instead of being ignored.
Status validate_feature_blocks(const NativeModelManifest& m) {
  const NativeLinearAttentionConfig& la = m.linear_attention;
  if (la.is_enabled()) {
    // The interval is the one resolved for the model family, while the fields after it are checked
    // as they stand.
    ZO_RETURN_IF_ERROR(require_positive_field(la.resolved_full_attention_interval(m.model_family),
                                              "linear_attention.full_attention_interval"));
    ZO_RETURN_IF_ERROR(require_positive_field(la.num_value_heads, "linear_attention.num_value_heads"));
    ZO_RETURN_IF_ERROR(require_positive_field(la.num_key_heads, "linear_attention.num_key_heads"));
    ZO_RETURN_IF_ERROR(require_positive_field(la.key_head_dim, "linear_attention.key_head_dim"));
    ZO_RETURN_IF_ERROR(require_positive_field(la.value_head_dim, "linear_attention.value_head_dim"));
    ZO_RETURN_IF_ERROR(require_positive_field(la.conv_kernel_dim, "linear_attention.conv_kernel_dim"));
    // Both values are known to be present and non-zero here, so the dereferences and the remainder
    // are valid. 32 value heads fit 16 key heads but not 12.
    if (*la.num_value_heads % *la.num_key_heads != 0) {
      return invalid("linear_attention.num_value_heads " + num(*la.num_value_heads) +
                     " must be divisible by linear_attention.num_key_heads " + num(*la.num_key_heads));
    }
  }
  const NativeMlaAttentionConfig& mla = m.mla_attention;
  if (mla.is_enabled()) {
    ZO_RETURN_IF_ERROR(require_positive_field(mla.q_lora_rank, "mla_attention.q_lora_rank"));
    ZO_RETURN_IF_ERROR(require_positive_field(mla.kv_lora_rank, "mla_attention.kv_lora_rank"));
    ZO_RETURN_IF_ERROR(require_positive_field(mla.qk_nope_head_dim, "mla_attention.qk_nope_head_dim"));
    ZO_RETURN_IF_ERROR(require_positive_field(mla.qk_rope_head_dim, "mla_attention.qk_rope_head_dim"));
    ZO_RETURN_IF_ERROR(require_positive_field(mla.value_head_dim, "mla_attention.value_head_dim"));
    const std::uint32_t nope = *mla.qk_nope_head_dim;
    const std::uint32_t rope = *mla.qk_rope_head_dim;
    // The sum saturates instead of wrapping. Otherwise 4294967295 + 17 would wrap to 16 and
    // wrongly match an attention_head_dim of 16.
    std::uint32_t sum = 0;
    if (__builtin_add_overflow(nope, rope, &sum)) sum = UINT32_MAX;
    if (sum != m.attention_head_dim) {
      return invalid(
          "mla_attention qk_nope_head_dim + qk_rope_head_dim must equal "
          "attention_head_dim " +
          num(m.attention_head_dim) + ", got " + num(nope) + " + " + num(rope));
    }
  }
  const NativeMoeConfig& moe = m.moe;
  // Setting any one of the three makes all three required.
  if (moe.expert_count || moe.experts_per_token || moe.expert_intermediate_size) {
    ZO_RETURN_IF_ERROR(require_positive_field(moe.expert_count, "moe.expert_count"));
    ZO_RETURN_IF_ERROR(require_positive_field(moe.experts_per_token, "moe.experts_per_token"));
    ZO_RETURN_IF_ERROR(require_positive_field(moe.expert_intermediate_size, "moe.expert_intermediate_size"));
    if (*moe.experts_per_token > *moe.expert_count) {
      return invalid("moe.experts_per_token " + num(*moe.experts_per_token) + " must be <= moe.expert_count " +
                     num(*moe.expert_count));
    }
  }
  const NativeGlmRouterConfig& glm = m.glm_router;
  // The shared-expert flag is not part of this condition; the branch at the end deals with a flag
  // that stands alone.
  if (glm.first_dense_layer_count || glm.routed_scaling_factor || glm.n_group || glm.topk_group) {
    if (!glm.first_dense_layer_count) {
      return invalid("glm_router.first_dense_layer_count must be configured");
    }
    // Equality is allowed: with layer_count 4, the values 0 to 4 pass.
    if (*glm.first_dense_layer_count > m.layer_count) {
      return invalid("glm_router.first_dense_layer_count must be <= layer_count " + num(m.layer_count) + ", got " +
                     num(*glm.first_dense_layer_count));
    }
    if (!glm.routed_scaling_factor) {
      return invalid("glm_router.routed_scaling_factor must be configured");
    }
    if (!finite_positive(*glm.routed_scaling_factor)) {
      return invalid("glm_router.routed_scaling_factor must be finite and > 0, got " +
                     base::float_display(*glm.routed_scaling_factor));
    }
    ZO_RETURN_IF_ERROR(require_positive_field(glm.n_group, "glm_router.n_group"));
    ZO_RETURN_IF_ERROR(require_positive_field(glm.topk_group, "glm_router.topk_group"));
    if (*glm.topk_group > *glm.n_group) {
      return invalid("glm_router.topk_group " + num(*glm.topk_group) + " must be <= glm_router.n_group " +
                     num(*glm.n_group));
    }
    // The expert count belongs to another block and may be missing, in which case the check is
    // skipped. With 8 groups, 64 experts pass and 60 do not.
    if (moe.expert_count && *moe.expert_count % *glm.n_group != 0) {
      return invalid("moe.expert_count must divide evenly across glm_router.n_group " + num(*glm.n_group));
    }
  } else if (glm.has_shared_experts) {
    // Reached when the flag is set but none of the four router fields is. The first of them is
    // reported as missing.
    return invalid("glm_router.first_dense_layer_count must be configured");
  }
  return {};
}

// Every global role of the common rules is named by its manifest spelling.
Status require_global(const RoleList& globals, Role role) {
  return require_global_role(globals, role, role_spelling(role));
}

Status validate_global_roles(const NativeModelManifest& m, const RoleList& globals) {
  ZO_RETURN_IF_ERROR(require_global(globals, Role::TokenEmbedding));
  ZO_RETURN_IF_ERROR(require_global(globals, Role::FinalNorm));
  const FamilyTraits& traits = family_traits(m.model_family);
  // Decides on the output side. Families with dense embedding projections need both of them and no
  // LmHead, other embedding models need neither, and the rest need an LmHead unless the word
  // embeddings are tied.
  if (traits.embedding_dense_projections) {
    ZO_RETURN_IF_ERROR(require_global(globals, Role::EmbeddingDense0));
    ZO_RETURN_IF_ERROR(require_global(globals, Role::EmbeddingDense1));
  } else if (!traits.embedding_model && !m.tie_word_embeddings) {
    ZO_RETURN_IF_ERROR(require_global(globals, Role::LmHead));
  }
  if (traits.layer_forward_route == LayerForwardRoute::DeepseekV4) {
    for (Role r : {Role::HcHeadFn, Role::HcHeadBase, Role::HcHeadScale}) {
      ZO_RETURN_IF_ERROR(require_global(globals, r));
    }
  }
  if (traits.shares_target_kv) {
    ZO_RETURN_IF_ERROR(require_global(globals, Role::AssistantPreProjection));
    ZO_RETURN_IF_ERROR(require_global(globals, Role::AssistantPostProjection));
  }
  return {};
}

}  // namespace

base::Result<void, NativeModelError> validate_native_model_manifest(const std::filesystem::path& root_dir,
                                                                    const NativeModelManifest& m) {
  // The version text must match exactly; another version is refused before any further field is
  // looked at.
  if (m.schema_version != kNativeManifestSchemaVersion) {
    return invalid(std::string("schema_version must be ") + kNativeManifestSchemaVersion + ", got " + m.schema_version);
  }
  if (is_blank(m.model_family)) return invalid("model_family must not be empty");
  const FamilyTraits& traits = family_traits(m.model_family);
  // The Deraz Ariz family carries its own layout gate and manifest contract.
  const bool deraz_ariz = traits.layer_forward_route == LayerForwardRoute::Qwen4Exp;
  // Only the exact value "1" turns the switch on; "true" does not. The result goes to both the
  // layout gate and the admission below, so the two always agree.
  const bool experimental = base::env_bytes_now("ZO_ENGINE_FLASH_NEXT_EXPERIMENTAL") == "1";
  // Runs ahead of the readiness rule, so a layout fault is reported before the pack's own
  // blockers.
  if (deraz_ariz) ZO_RETURN_IF_ERROR(apply_deraz_ariz_layout_gate(root_dir, m, experimental));
  // A pack that is not ready loads only through the audited Deraz Ariz admission.
  if ((!m.runtime_status.ready || !m.runtime_status.blockers.empty()) &&
      !qwen4_exp_layout::experimental_runtime_admission(root_dir, m, experimental)) {
    // A pack that claims ready=true but still lists blockers lands here too, which is why the
    // message shows both.
    return invalid(std::string("native model manifest is not runtime ready: ready=") +
                   (m.runtime_status.ready ? "true" : "false") + " blockers=" + quoted_list(m.runtime_status.blockers));
  }
  if (traits.linear_hybrid_tuning) {
    // The side file is read only for families with this trait. A failed read or parse ends the
    // validation with that error.
    ZO_TRY(const bool qwen38, names_qwen38_source(root_dir));
    if (qwen38) ZO_RETURN_IF_ERROR(apply_quantized_pack_rule(m, false));
  }
  // This family gets the rule without a look at the side file, and with MXFP8 refused.
  if (deraz_ariz) ZO_RETURN_IF_ERROR(apply_quantized_pack_rule(m, true));
  // Later steps count on these values. A layer_count of 0, for instance, would leave the layer
  // loop at the end with nothing to check.
  if (m.layer_count == 0 || m.hidden_size == 0 || m.attention_head_count == 0 || m.attention_head_dim == 0 ||
      m.kv_head_count == 0 || m.vocab_size == 0) {
    return invalid(
        "layer_count, hidden_size, attention_head_count, attention_head_dim, kv_head_count, "
        "and vocab_size must be greater than zero");
  }
  if (m.tensors.empty()) return invalid("tensors must not be empty");
  ZO_RETURN_IF_ERROR(validate_kv_cache_quantization(m));
  ZO_RETURN_IF_ERROR(
      validate_manifest_layer_index_list(m, m.attention_value_from_key_layers, "attention_value_from_key_layers"));
  ZO_RETURN_IF_ERROR(
      validate_manifest_layer_index_list(m, m.attention_v_norm_no_scale_layers, "attention_v_norm_no_scale_layers"));
  // Skipped for Deraz Ariz, so there layer_types and the shared key/value map are not judged by
  // these rules.
  if (!deraz_ariz) ZO_RETURN_IF_ERROR(validate_interleaved_attention_metadata(m));
  ZO_RETURN_IF_ERROR(validate_scalar_fields(m));
  if (traits.layer_forward_route == LayerForwardRoute::MuseGlimmer) {
    ZO_RETURN_IF_ERROR(validate_raro_viderev_manifest_contract(m));
  }
  ZO_RETURN_IF_ERROR(validate_feature_blocks(m));

  // Read once before the loop, so all tensors are judged under the same switches.
  const ExperimentalSwitches switches = read_bit_width_switches();
  // Declared outside the loop because it is handed to every entry check and has to span the whole
  // list.
  std::set<std::string> seen_names;
  RoleList globals;
  std::map<std::uint32_t, RoleList> layers;
  for (const NativeTensorSpec& t : m.tensors) {
    ZO_RETURN_IF_ERROR(validate_tensor_entry(root_dir, t, seen_names, m.tensor_format, switches));
    // Placed after the entry check: a tensor with an unknown role must still be a valid entry. It
    // then fulfils no role requirement, and its layer_index is not examined here.
    if (t.role == Role::Other) continue;
    if (requires_layer_index(t.role)) {
      if (!t.layer_index) return invalid("tensor " + t.name + " requires layer_index");
      // A DeepSeek V4 checkpoint may carry its next-token (MTP) layer one past the trunk: the
      // weight loader loads one layer more than layer_count when an enabled deepseek_v4 block
      // comes with such a tensor, so refusing the index here would make those checkpoints
      // unloadable.
      const bool nextn_layer = *t.layer_index == m.layer_count && m.deepseek_v4.is_enabled();
      // With layer_count 32, the indices 0 to 31 pass, 32 passes only with an enabled deepseek_v4
      // block, and 33 is refused in either case.
      if (*t.layer_index >= m.layer_count && !nextn_layer) {
        return invalid("tensor " + t.name + " layer_index " + num(*t.layer_index) + " exceeds layer_count " +
                       num(m.layer_count));
      }
      // Creates the layer's list on first use, so a layer without any such tensor has no entry;
      // the final loop relies on that. A role is added once per tensor, so repeats stay visible.
      layers[*t.layer_index].push_back(t.role);
    } else {
      if (t.layer_index) return invalid("tensor " + t.name + " must not declare layer_index");
      globals.push_back(t.role);
    }
  }

  // Both special kinds leave here with the result of their own validator; the common role and
  // shape rules below do not run for them.
  if (deraz_ariz) return qwen4_exp::validate(m);
  if (traits.speech_model) return validate_whisper_manifest(root_dir, m);
  ZO_RETURN_IF_ERROR(validate_global_roles(m, globals));
  // Walks the layer numbers instead of the map, so gaps show: with three layers and tensors only
  // for 0 and 2, layer 1 is reported. A next-token layer at index layer_count was collected above
  // but is not visited.
  for (std::uint32_t layer = 0; layer < m.layer_count; ++layer) {
    auto it = layers.find(layer);
    if (it == layers.end()) return invalid("missing tensors for layer " + num(layer));
    ZO_RETURN_IF_ERROR(require_layer_role(it->second, Role::AttentionNorm, layer, "attention_norm"));
    ZO_RETURN_IF_ERROR(validate_layer_structure(m, layer, it->second));
  }
  // Shapes come last, when the required roles are known to be present.
  return validate_native_model_tensor_shapes(m);
}

}  // namespace zo::core
