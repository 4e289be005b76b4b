// Runner admission: the structure checks in their fixed order, each returning the first
// failing message, then the refusals of machinery that is not built yet.
#include "model/runner/manifest_checks.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/file.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "model/hooks/family_hooks.h"
#include "model/runner/family_modules.h"

namespace zo::model {
namespace {

using core::NativeModelManifest;
using R = core::NativeTensorRole;
using Check = base::Result<void, std::string>;

Check fail(std::string message) { return base::err(std::move(message)); }

std::string num_text(std::uint64_t v) { return std::to_string(v); }

// Only the tensors peculiar to latent attention count, in both of its KV-B layouts: AttentionKvB
// alone, or AttentionEmbedQ with AttentionUnembedOut. AttentionNorm and AttentionO are left out
// although validate_mla_moe_manifest requires them, so their presence alone never marks a manifest
// as latent-attention.
bool is_mla_role(R r) {
  switch (r) {
    case R::AttentionQa:
    case R::AttentionQaNorm:
    case R::AttentionQb:
    case R::AttentionKvA:
    case R::AttentionKvB:
    case R::AttentionKvANorm:
    case R::AttentionEmbedQ:
    case R::AttentionUnembedOut: return true;
    default: return false;
  }
}

// The separate linear-attention roles; the packed in_proj_qkvz and in_proj_ba roles are not
// among them, so a packed tensor alone does not ask for the linear-attention checks.
bool is_linear_attention_role(R r) {
  switch (r) {
    case R::LinearAttentionInProjQkv:
    case R::LinearAttentionInProjZ:
    case R::LinearAttentionInProjA:
    case R::LinearAttentionInProjB:
    case R::LinearAttentionConv1d:
    case R::LinearAttentionDtBias:
    case R::LinearAttentionALog:
    case R::LinearAttentionNorm:
    case R::LinearAttentionOutProj: return true;
    default: return false;
  }
}

bool manifest_has_role(const NativeModelManifest& m, bool (*pred)(R)) {
  return std::any_of(m.tensors.begin(), m.tensors.end(), [&](const auto& t) { return pred(t.role); });
}

bool layer_has(const NativeModelManifest& m, std::uint32_t layer, R role) {
  return std::any_of(m.tensors.begin(), m.tensors.end(),
                     [&](const auto& t) { return t.layer_index == layer && t.role == role; });
}

// The finiteness test is needed for infinity, which would pass v > 0; NaN fails either half.
bool finite_positive(float v) { return std::isfinite(v) && v > 0; }

// Stands in for validate_mla_moe_manifest on the DeepSeek V4 route. Metadata left over from the V3
// form (mla_attention, sigmoid routing) is refused rather than ignored.
Check check_deepseek_v4(const NativeModelManifest& m) {
  const auto& v4 = m.deepseek_v4;
  if (!v4.is_enabled()) return fail("deepseek_v4 requires deepseek_v4 metadata in the manifest");
  if (m.mla_attention.is_enabled())
    return fail("deepseek_v4 must not carry mla_attention metadata (V4 drops the V3 MLA keys)");
  if (m.moe.sigmoid_routing)
    return fail("deepseek_v4 must not enable moe.sigmoid_routing (routing is scoring_func-based)");
  if (v4.compress_ratios.size() != m.layer_count) {
    return fail("deepseek_v4.compress_ratios must contain one entry per layer, got " +
                num_text(v4.compress_ratios.size()) + " for layer_count " + num_text(m.layer_count));
  }
  // Zero hash layers and a count equal to layer_count are both accepted; only an unset value or
  // one past the last layer is refused.
  if (!v4.num_hash_layers || *v4.num_hash_layers > m.layer_count) {
    return fail("deepseek_v4.num_hash_layers must be configured and <= layer_count");
  }
  return {};
}

// True only when all three fields are unset. A partly filled moe block gets past this test, and
// validate_mla_moe_manifest then names a missing expert_count or experts_per_token itself.
bool moe_absent(const core::NativeMoeConfig& moe) {
  return !moe.expert_count && !moe.experts_per_token && !moe.expert_intermediate_size;
}

// Each optional is tested before it is dereferenced, and the head counts are tested for zero
// before one is used as a divisor, so the order of these checks matters.
Check check_linear_attention(const NativeModelManifest& m, const core::FamilyTraits& traits) {
  if (!traits.linear_attention_layers) {
    return fail("linear_attention is currently supported only for qwen3_5/qwen3_next/MiniCPM-V 4.6 MLX manifests");
  }
  const auto& la = m.linear_attention;
  if (!la.key_head_dim) return fail("linear_attention.key_head_dim must be configured");
  // For example 64 passes, while 48 leaves a remainder of 16 and is refused. The kernel warm-up
  // does not catch such a size: it runs no kernel and still reports success.
  if (*la.key_head_dim % 32 != 0) {
    return fail("linear_attention.key_head_dim " + num_text(*la.key_head_dim) +
                " must be divisible by 32 for the MLX gated-delta kernel");
  }
  if (!la.num_value_heads) return fail("linear_attention.num_value_heads must be configured");
  if (!la.num_key_heads) return fail("linear_attention.num_key_heads must be configured");
  if (!la.value_head_dim) return fail("linear_attention.value_head_dim must be configured");
  if (*la.num_value_heads == 0 || *la.num_key_heads == 0) {
    return fail("linear_attention.num_value_heads and num_key_heads must be positive");
  }
  // Value heads must split evenly over key heads: 16 over 8 passes, 12 over 8 leaves 4 and is
  // refused.
  if (*la.num_value_heads % *la.num_key_heads != 0) {
    return fail("linear_attention.num_value_heads " + num_text(*la.num_value_heads) +
                " must be divisible by num_key_heads " + num_text(*la.num_key_heads));
  }
  if (!la.conv_kernel_dim) return fail("linear_attention.conv_kernel_dim must be configured");
  auto interval = la.resolved_full_attention_interval(m.model_family);
  if (!interval) return fail("linear_attention.full_attention_interval must be configured");
  if (*interval == 0) return fail("linear_attention.full_attention_interval must be greater than zero");
  return {};
}

Check check_interleaved(const NativeModelManifest& m, const core::FamilyTraits& traits) {
  if (!traits.interleaved_attention) {
    return fail("interleaved sliding/full attention is not implemented for " + m.model_family + " manifests");
  }
  // Beyond the message, this equality is what makes the indexing of layer_types in the KV-sharing
  // loop below stay in range, since that loop bounds its indices by layer_count.
  if (m.layer_types.size() != m.layer_count) {
    return fail("interleaved attention requires one layer_type per layer, got " + num_text(m.layer_types.size()) +
                " for " + num_text(m.layer_count) + " layers");
  }
  bool any_sliding = false;
  for (std::size_t i = 0; i < m.layer_types.size(); ++i) {
    const std::string& t = m.layer_types[i];
    if (t != "full_attention" && t != "sliding_attention") {
      return fail("layer " + num_text(i) + " uses unsupported layer_type " + base::debug_quote(t));
    }
    any_sliding = any_sliding || t == "sliding_attention";
  }
  // The window is demanded only when some layer slides; a manifest whose layers are all
  // full_attention may leave it unset.
  if (any_sliding) {
    if (!m.sliding_window_size) return fail("sliding_attention layers require sliding_window_size");
    if (*m.sliding_window_size == 0) return fail("sliding_window_size must be greater than zero");
  }
  // Each entry maps a sharing layer L to the layer S whose keys and values it reuses. S must come
  // earlier, so that it has already run when L needs its result. The range test must stay ahead of
  // the layer_types lookups that follow.
  for (const auto& [L, S] : m.kv_shared_source_layers) {
    if (!(S < L && L < m.layer_count && S < m.layer_count)) {
      return fail("KV-shared layer " + num_text(L) + " has invalid source layer " + num_text(S));
    }
    if (m.layer_types[L] != m.layer_types[S]) {
      return fail("KV-shared layer " + num_text(L) + " type " + base::debug_quote(m.layer_types[L]) +
                  " cannot reuse source " + num_text(S) + " type " + base::debug_quote(m.layer_types[S]));
    }
    // Sharing is one step deep: a source may not itself be a sharer. With 6 -> 4 and 4 -> 2, layer
    // 6 is refused because 4 is also a key of the map.
    if (m.kv_shared_source_layers.count(S) != 0) {
      return fail("KV-shared layer " + num_text(L) + " cannot use shared layer " + num_text(S) + " as its source");
    }
  }
  return {};
}

Check check_diffusion(const NativeModelManifest& m) {
  const auto& d = m.diffusion;
  if (m.layer_types.empty()) return fail("diffusion_gemma requires layer_types for interleaved SWA/full attention");
  if (!d.canvas_size) return fail("diffusion_gemma requires diffusion.canvas_size in the manifest");
  if (*d.canvas_size == 0) return fail("diffusion.canvas_size must be greater than zero");
  // Of the diffusion settings only canvas_size is mandatory. The optional ones in these loops are
  // checked when present, and an unset one passes.
  for (auto [name, v] : {std::pair{"max_denoise_steps", d.max_denoise_steps},
                         {"convergence_steps", d.convergence_steps},
                         {"convergence_check_interval", d.convergence_check_interval}}) {
    if (v && *v == 0) return fail(std::string("diffusion.") + name + " must be greater than zero");
  }
  for (auto [name, v] : {std::pair{"entropy_bound", d.entropy_bound}, {"entropy_threshold", d.entropy_threshold}}) {
    if (v && (!std::isfinite(*v) || *v < 0))
      return fail(std::string("diffusion.") + name + " must be finite and non-negative");
  }
  for (auto [name, v] : {std::pair{"acceptance_rate_threshold", d.acceptance_rate_threshold},
                         {"confidence_threshold", d.confidence_threshold}}) {
    // NaN compares false with both bounds, so without the isfinite test it would slip through as
    // if it were in range. Both ends, 0 and 1, are allowed.
    if (v && (!std::isfinite(*v) || *v < 0 || *v > 1))
      return fail(std::string("diffusion.") + name + " must be finite and in [0, 1]");
  }
  for (auto [name, v] : {std::pair{"temperature_start", d.temperature_start}, {"temperature_end", d.temperature_end}}) {
    if (v && !finite_positive(*v))
      return fail(std::string("diffusion.") + name + " must be finite and greater than zero");
  }
  return {};
}

// The latent-attention mixture-of-experts checks of a manifest whose family has `route` (not
// DeepSeek V4, which has its own).
Check validate_mla_moe_manifest(const NativeModelManifest& m, core::LayerForwardRoute route) {
  const std::string& f = m.model_family;
  const bool glm = route == core::LayerForwardRoute::GlmMla;
  // A GLM manifest is always checked in full. Any other family is checked only if it carries a
  // latent-attention tensor, and then it must be on the DeepSeek route; without such tensors it
  // passes here untouched, which is how ordinary families get through.
  if (!glm) {
    if (!manifest_has_role(m, is_mla_role)) return {};
    if (route != core::LayerForwardRoute::DeepseekMla) {
      return fail("MLA tensor roles are supported only for glm4_moe_lite or DeepSeek V3 manifests");
    }
  }
  if (!m.mla_attention.is_enabled()) return fail(f + " requires mla_attention metadata");
  if (glm && !m.glm_router.is_written()) return fail("glm4_moe_lite requires glm_router metadata");
  if (moe_absent(m.moe)) return fail(f + " requires moe metadata");

  // The two families keep their routing facts in different metadata blocks. Both branches below
  // bring them into these four variables, so that the later checks are shared.
  std::uint32_t first_dense = 0, n_group = 1, topk_group = 1;
  bool shared = false;
  if (glm) {
    const auto& g = m.glm_router;
    if (!g.first_dense_layer_count) return fail("glm4_moe_lite requires glm_router.first_dense_layer_count");
    if (!g.routed_scaling_factor) return fail("glm4_moe_lite requires glm_router.routed_scaling_factor");
    if (!finite_positive(*g.routed_scaling_factor)) return fail(f + " requires finite positive routed_scaling_factor");
    if (!g.n_group) return fail("glm4_moe_lite requires glm_router.n_group");
    if (!g.topk_group) return fail("glm4_moe_lite requires glm_router.topk_group");
    first_dense = *g.first_dense_layer_count;
    n_group = *g.n_group;
    topk_group = *g.topk_group;
    shared = g.has_shared_experts;
  } else {
    // Unlike the GLM branch, which insists on its fields, absent values here take defaults: no
    // leading dense layers, a single group and no shared experts.
    first_dense = m.moe.first_dense_layers.value_or(0);
    if (m.moe.routed_scaling_factor && !finite_positive(*m.moe.routed_scaling_factor)) {
      return fail(f + " requires finite positive routed_scaling_factor");
    }
    n_group = m.moe.n_group.value_or(1);
    topk_group = m.moe.topk_group.value_or(1);
    shared = m.moe.shared_expert_count.value_or(0) != 0;
  }
  // Must precede the modulus and division by n_group below.
  if (n_group == 0) return fail(f + " n_group must be greater than zero");
  if (!(topk_group > 0 && topk_group <= n_group)) {
    return fail(f + " topk_group " + num_text(topk_group) + " must satisfy 0 < topk_group <= n_group (" +
                num_text(n_group) + ")");
  }
  if (!m.moe.expert_count) return fail(f + " requires moe.expert_count");
  if (!m.moe.experts_per_token) return fail(f + " requires moe.experts_per_token");
  const std::uint32_t experts = *m.moe.expert_count;
  // With 64 experts, 8 groups hold 8 each and pass; 8 experts in 8 groups leave one per group and
  // are refused. A single group skips both tests, so the two-expert minimum does not apply to it.
  if (n_group != 1) {
    if (experts % n_group != 0) {
      return fail(f + " moe.expert_count " + num_text(experts) + " must be divisible by n_group " + num_text(n_group));
    }
    if (experts / n_group < 2) {
      return fail(f + " moe.expert_count " + num_text(experts) + " divided by n_group " + num_text(n_group) +
                  " must yield at least two experts per group");
    }
  }
  if (m.layer_count < first_dense) {
    return fail(f + " first_dense_layer_count " + num_text(first_dense) + " cannot exceed layer_count " +
                num_text(m.layer_count));
  }
  std::uint32_t freq = m.moe.layer_freq.value_or(1);
  // An unset layer_freq does not compare equal to 0, so only an explicit zero is refused. The test
  // has to come before the layer loop, where i % freq would divide by zero. GLM ignores the field
  // and uses 1.
  if (!glm && m.moe.layer_freq == 0u) return fail(f + " requires moe.layer_freq greater than zero");
  if (glm) freq = 1;
  for (std::uint32_t i = 0; i < m.layer_count; ++i) {
    for (R r : {R::AttentionNorm, R::AttentionQa, R::AttentionQaNorm, R::AttentionQb, R::AttentionKvA,
                R::AttentionKvANorm, R::AttentionO, R::AttentionPostNorm}) {
      ZO_RETURN_IF_ERROR(require_manifest_role(m, i, r));
    }
    const bool kv_b = layer_has(m, i, R::AttentionKvB);
    const bool embed_q = layer_has(m, i, R::AttentionEmbedQ), unembed = layer_has(m, i, R::AttentionUnembedOut);
    // Either the combined KvB tensor or the embed_q and unembed_out pair, never a mix: half a
    // pair, all three, or none is refused.
    if (!((kv_b && !embed_q && !unembed) || (!kv_b && embed_q && unembed))) {
      return fail(f + " layer " + num_text(i) + " must provide exactly one MLA KV-B layout");
    }
    // The frequency counts from layer 0, not from the first layer after the dense ones. With
    // first_dense 3 and freq 2, layer 3 is still dense (3 % 2 = 1) and layer 4 is the first expert
    // layer.
    const bool moe_layer = i >= first_dense && (glm || i % freq == 0);
    std::vector<R> roles{R::FfnGate, R::FfnUp, R::FfnDown};
    if (moe_layer) {
      // Replaces the dense roles instead of adding to them, so an expert layer need not carry a
      // plain gate, up or down tensor. The shared-expert tensors are required only when the
      // metadata declares shared experts.
      roles = {R::FfnGateInp, R::FfnGateInpCorrectionBias, R::FfnGateExps, R::FfnUpExps, R::FfnDownExps};
      if (shared) roles.insert(roles.end(), {R::FfnSharedExpertGate, R::FfnSharedExpertUp, R::FfnSharedExpertDown});
    }
    for (R r : roles) ZO_RETURN_IF_ERROR(require_manifest_role(m, i, r));
  }
  return {};
}

}  // namespace

// The registry lookup comes first because every later step depends on the family's traits and
// route. The first failing check decides the message, so reordering them changes which error a
// manifest with several problems reports.
Check validate_runner_structure(const NativeModelManifest& m) {
  const std::string& f = m.model_family;
  auto entry = core::architecture_entry_for_family(f);
  if (!entry) return fail("model_family " + base::debug_quote(f) + " is not supported by the MLX runner");
  if (entry->traits.auxiliary_only) {
    return fail("model_family " + base::debug_quote(f) +
                " is an auxiliary-only artifact and cannot be loaded as the primary MLX runner");
  }
  using Route = core::LayerForwardRoute;
  const Route route = entry->traits.layer_forward_route;
  const families::FamilyModule* module = families::family_module(route);
  const families::LayerHooks* layer = module != nullptr ? &module->layer : nullptr;
  if (route == Route::DeepseekV4) {
    ZO_RETURN_IF_ERROR(check_deepseek_v4(m));
  } else {
    ZO_RETURN_IF_ERROR(validate_mla_moe_manifest(m, route));
  }
  // These two routes skip the linear-attention, family-module and interleaved checks alike, so a
  // check_manifest hook on their module would not be called from here.
  if (route != Route::Qwen4Exp && route != Route::NemotronH) {
    // Either the metadata or a single separate linear-attention tensor is enough to demand the
    // whole set, so tensors without their metadata are refused.
    if (m.linear_attention.is_enabled() || manifest_has_role(m, is_linear_attention_role))
      ZO_RETURN_IF_ERROR(check_linear_attention(m, entry->traits));
    if (layer != nullptr && layer->check_manifest != nullptr) ZO_RETURN_IF_ERROR(layer->check_manifest(m));
    // Any one of these fields asks for the full interleaved check. A 12-layer manifest that sets
    // only global_head_dim is therefore refused even in a family that supports interleaving, for
    // having 0 layer types for 12 layers.
    if (!m.layer_types.empty() || !m.kv_shared_source_layers.empty() || m.global_head_dim || m.rope_theta_swa) {
      ZO_RETURN_IF_ERROR(check_interleaved(m, entry->traits));
    }
  }
  // Either the manifest's own generation kind or the family's trait is enough, so a
  // block-diffusion family cannot avoid the check by leaving its diffusion metadata out.
  if (core::generation_kind_from_manifest(m) == core::GenerationKind::BlockDiffusion || entry->traits.block_diffusion) {
    ZO_RETURN_IF_ERROR(check_diffusion(m));
  }
  return {};
}

Check refuse_unbuilt_features(const NativeModelManifest& m) {
  // A family whose layer graph this build lacks would pass every check above and then fail each
  // forward on its first layer (a model loaded only to fail every request), so it is refused
  // here as not supported yet.
  // Nemotron-H, Muse-Glimmer and the latent-attention families run their own layers, Mistral 3
  // and Mixtral the standard layer without per-layer inputs; a route a family module owns runs
  // the module's layer or trunk.
  using Route = core::LayerForwardRoute;
  const std::uint8_t code = core::resolve_layer_forward_route(m.model_family);
  const Route route = static_cast<Route>(code);
  constexpr Route kGenericLayers[] = {Route::Standard,    Route::Mistral3, Route::Mixtral,    Route::NemotronH,
                                      Route::MuseGlimmer, Route::GlmMla,   Route::DeepseekMla};
  const bool generic = std::any_of(std::begin(kGenericLayers), std::end(kGenericLayers),
                                   [&](Route r) { return static_cast<std::uint8_t>(r) == code; });
  // The message is a bare noun phrase naming what is lacking, not a full sentence like those of
  // the structure checks.
  if (!generic && families::family_module(route) == nullptr) return fail("the " + m.model_family + " layer graph");
  return {};
}

// Structure comes first, so an unknown or auxiliary-only family gets its specific message before
// the layer-graph refusal is considered.
Check check_runner_manifest(const NativeModelManifest& m) {
  ZO_RETURN_IF_ERROR(validate_runner_structure(m));
  return refuse_unbuilt_features(m);
}

// A file that cannot be read and one that does not parse give the same empty result, so
// collect_terminal_tokens skips either without an error.
std::optional<base::json::Value> read_json_file(const std::filesystem::path& path) {
  auto text = base::read_file(path.string());
  if (!text.ok()) return std::nullopt;
  auto parsed = base::json::parse(text.value());
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// Accepts a number, an object with an "id", or an array nesting these: [2, {"id": 7}] adds 2 and
// 7. Null and other kinds add nothing, so callers can pass the result of find directly.
void collect_token_ids(const base::json::Value* v, std::set<std::uint32_t>& ids) {
  if (v == nullptr) return;
  if (v->is_number()) {
    // The range test precedes the narrowing cast: 4294967298 is dropped here, where the cast alone
    // would turn it into 2. Numbers of floating-point kind are dropped too.
    if (auto n = v->as_u64(); n && v->number_kind() != base::json::NumberKind::kF64 && *n <= UINT32_MAX) {
      ids.insert(static_cast<std::uint32_t>(*n));
    }
  } else if (v->is_array()) {
    for (const auto& item : v->items()) collect_token_ids(&item, ids);
  } else if (v->is_object()) {
    collect_token_ids(v->find("id"), ids);
  }
}

// The string counterpart of collect_token_ids; here an object contributes its "content" text.
void collect_token_strings(const base::json::Value* v, std::set<std::string>& strings) {
  if (v == nullptr) return;
  if (v->is_string()) {
    strings.insert(v->as_string());
  } else if (v->is_array()) {
    for (const auto& item : v->items()) collect_token_strings(&item, strings);
  } else if (v->is_object()) {
    collect_token_strings(v->find("content"), strings);
  }
}

// Gathers ids given as numbers and token texts separately, then turns the texts into ids through
// the tokenizer's added tokens. The result is ascending and free of duplicates because it comes
// out of a set, and it is empty when nothing matches.
std::vector<std::uint32_t> collect_terminal_tokens(const std::filesystem::path& dir, std::uint64_t vocab_size,
                                                   const core::FamilyTraits& traits) {
  std::set<std::uint32_t> ids;
  std::set<std::string> strings;
  // For most families padding also ends a sequence; for block diffusion the pad keys are not read.
  // A pad token can still be collected there if it is also an end token or one of the fixed texts
  // below.
  const bool pad_keys = !traits.block_diffusion;
  // The files add to each other; neither overrides the other, so differing end tokens in the two
  // are both kept.
  for (const char* name : {"config.json", "tokenizer_config.json"}) {
    auto doc = read_json_file(dir / name);
    if (!doc || !doc->is_object()) continue;
    collect_token_ids(doc->find("eos_token_id"), ids);
    collect_token_ids(doc->find("eos_token_ids"), ids);
    collect_token_strings(doc->find("eos_token"), strings);
    if (pad_keys) {
      collect_token_ids(doc->find("pad_token_id"), ids);
      collect_token_strings(doc->find("pad_token"), strings);
    }
  }
  // Added whatever the configuration says, so that a chat end marker is found even when no
  // end-token key lists it. A text the tokenizer does not define yields no id and has no effect.
  for (const char* s : {"<|eot_id|>", "<|im_end|>", "<|end|>", "<turn|>", "<end_of_turn>", "<|endoftext|>", "<EOT>",
                        "_<EOT>", "<｜end▁of▁sentence｜>"}) {
    strings.insert(s);
  }
  if (auto tok = read_json_file(dir / "tokenizer.json"); tok && tok->is_object()) {
    if (const auto* added = tok->find("added_tokens"); added != nullptr && added->is_array()) {
      for (const auto& entry : added->items()) {
        if (!entry.is_object()) continue;
        const auto* content = entry.find("content");
        // The match is on the exact text. Without a readable tokenizer.json no text is resolved,
        // and only the ids given as numbers remain.
        if (content != nullptr && content->is_string() && strings.count(content->as_string()) != 0) {
          collect_token_ids(entry.find("id"), ids);
        }
      }
    }
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t id : ids) {
    // Ids outside the vocabulary are dropped: for a vocab_size of 32000, 31999 stays and 32000
    // goes.
    if (id < vocab_size) out.push_back(id);
  }
  return out;
}

}  // namespace zo::model
