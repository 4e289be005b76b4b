/*
 * Answers questions about a model family by scanning one compile-time table and turning the
 * matching row into traits, a single code or a copy of the row. Exact searches go through
 * find_entry, and the functions built on it decide what a miss means; the case-insensitive search
 * runs its own loop over the same rows. The overloads that take traits work on what the caller
 * already holds and skip the search. Other functions translate route codes, tier codes and tower
 * kinds without a family name. The rows are constant and the lookup counter is atomic, so callers
 * need no setup call and no lock.
 */
#include "core/manifest/architecture_registry.h"

#include <array>
#include <atomic>

namespace zo::core {
namespace {

// The length is written by hand and must change together with the rows. Too many rows fail to
// compile, but too few leave value-initialised rows at the end, whose empty model_family would
// match a search for an empty name. Designated initialisers must follow the field order of
// FamilyTraits, and a field left out keeps its default there: llama3 names no think_tokens, so it
// has ThinkTokens::None. A row with ChatFamily::ByFamilyName must also set chat_template_by_name,
// as gemma3 and mixtral do, or the template stays None.
constexpr std::array<ArchitectureEntry, 30> kRegistry = {{
    {"qwen3",
     "dense full-attention AR; batched decode when certified",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::QwenChatMl,
      .think_tokens = ThinkTokens::Qwen,
      .qwen_ffn_graphs = true,
      .whole_prompt_prefill = true,
      .nax_attention = true,
      .rotating_decode_cache = true,
      .row_exact_batching = true,
      .batched_moe_row_exact = BatchedMoeRowExact::WithRoutedExperts,
      .small_rms_norm_eps = true,
      .qk_norm_rope_route = QkNormRopeRoute::Qwen}},
    {"qwen3_5",
     "hybrid linear+full; structural rejections include linear_attention",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::QwenChatMl,
      .prefill_tuning = PrefillTuning::QwenHybrid,
      .f32_sdpa_skip = F32SdpaSkip::Qwen,
      .think_tokens = ThinkTokens::Qwen,
      .linear_hybrid_tuning = true,
      .qwen_ffn_graphs = true,
      .fused_prefill_attention = true,
      .whole_prompt_prefill = true,
      .fixed_prefill_chunk = true,
      .nax_attention = true,
      .rotating_decode_cache = true,
      .row_exact_batching = true,
      .batched_moe_row_exact = BatchedMoeRowExact::On,
      .moe_norm_topk = true,
      .small_rms_norm_eps = true,
      .linear_attention_layers = true,
      .requires_shared_expert = true,
      .hybrid_attention_interval = true,
      .qk_norm_rope_route = QkNormRopeRoute::Qwen,
      .qwen_linear_direct = true,
      .qwen_visual_prompt = true,
      .vision_tower = VisionTower::Qwen,
      .doctor_advice = DoctorAdvice::QwenGatedDelta,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"qwen4_exp",
     "Qwen 3.8 Deraz Ariz experimental graph (M2 development evidence); checkpoint "
     "qualification pending; MTP Tier 2 pending; greedy-identity-until-tie MTP contract; "
     "n-gram table must not eval at load_weights",
     {.layer_forward_route = LayerForwardRoute::Qwen4Exp,
      .support_tier = SupportTier::Experimental,
      .chat_family = ChatFamily::QwenChatMl,
      .think_tokens = ThinkTokens::Qwen,
      .qwen_ffn_graphs = true,
      .moe_norm_topk = true,
      .small_rms_norm_eps = true,
      .hybrid_attention_interval = true,
      .qk_norm_rope_route = QkNormRopeRoute::Qwen}},
    {"qwen3_next",
     "hybrid gated-delta / MoE; capability-gated, not name-allowlisted",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::QwenChatMl,
      .prefill_tuning = PrefillTuning::QwenHybrid,
      .f32_sdpa_skip = F32SdpaSkip::Qwen,
      .think_tokens = ThinkTokens::Qwen,
      .qwen_ffn_graphs = true,
      .fused_prefill_attention = true,
      .whole_prompt_prefill = true,
      .nax_attention = true,
      .rotating_decode_cache = true,
      .row_exact_batching = true,
      .batched_moe_row_exact = BatchedMoeRowExact::On,
      .moe_norm_topk = true,
      .small_rms_norm_eps = true,
      .linear_attention_layers = true,
      .requires_shared_expert = true,
      .hybrid_attention_interval = true,
      .qk_norm_rope_route = QkNormRopeRoute::Qwen,
      .qwen_linear_direct = true,
      .qwen_visual_prompt = true,
      .doctor_advice = DoctorAdvice::Qwen36Quantization,
      .device_buffer_caps = DeviceBufferCaps::RaiseWithAccelerator}},
    {"minicpmv4_6",
     "Qwen3.5 hybrid text backbone with MiniCPM-V vision prefill",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::QwenChatMl,
      .think_tokens = ThinkTokens::Qwen,
      .nax_attention = true,
      .small_rms_norm_eps = true,
      .linear_attention_layers = true,
      .hybrid_attention_interval = true,
      .vision_tower = VisionTower::MiniCpmV}},
    {"llama3",
     "dense full-attention AR when structurally dense",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::Llama3,
      .nax_attention = true,
      .rotating_decode_cache = true}},
    {"gemma3",
     "Gemma3 SWA text backbone; standard path",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::ByFamilyName,
      .chat_template_by_name = NamedChatTemplate::Gemma3,
      .fused_prefill_attention = true,
      .rotating_decode_cache = true,
      .row_exact_batching = true,
      .gemma_backbone = true,
      .small_rms_norm_eps = true,
      .interleaved_attention = true,
      .qk_norm_rope_route = QkNormRopeRoute::Gemma,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"gemma4",
     "interleaved SWA / optional MoE; dense pilot rejects SWA+MoE; SWA text may use gemma_swa "
     "structural helper + multi_token_window_views",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::Gemma4,
      .prefill_tuning = PrefillTuning::Gemma4Pair,
      .f32_sdpa_skip = F32SdpaSkip::Gemma4,
      .fused_prefill_attention = true,
      .whole_prompt_prefill = true,
      .sublayer_attention_eval = true,
      .loop_detection_by_default = true,
      .rotating_decode_cache = true,
      .row_exact_batching = true,
      .unit_attention_scale = true,
      .gemma_backbone = true,
      .small_rms_norm_eps = true,
      .interleaved_attention = true,
      .expert_router_scale = true,
      .routed_dual_ffn_norms = true,
      .qk_norm_rope_route = QkNormRopeRoute::Gemma,
      .assistant_draft_target = true,
      .single_token_mtp_drafts = true,
      .gemma4_media_prompt = true,
      .vision_tower = VisionTower::Gemma4,
      .doctor_advice = DoctorAdvice::Gemma4Quantization,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"gemma4_assistant",
     "assistant MTP drafter; not dense-batch candidate",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::FromModelId,
      .auxiliary_only = true,
      .loop_detection_by_default = true,
      .unit_attention_scale = true,
      .gemma_backbone = true,
      .small_rms_norm_eps = true,
      .shares_target_kv = true,
      .expert_router_scale = true,
      .qk_norm_rope_route = QkNormRopeRoute::Gemma,
      .gemma4_media_prompt = true,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"gemma4_unified",
     "multimodal prefill adapters feed AR generation",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::Gemma4,
      .prefill_tuning = PrefillTuning::Gemma4Pair,
      .f32_sdpa_skip = F32SdpaSkip::Gemma4,
      .loop_detection_by_default = true,
      .unit_attention_scale = true,
      .gemma_backbone = true,
      .small_rms_norm_eps = true,
      .interleaved_attention = true,
      .qk_norm_rope_route = QkNormRopeRoute::Gemma,
      .assistant_draft_target = true,
      .gemma4_media_prompt = true,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"gemma4_vl",
     "Gemma 4 E2B/E4B ViT+Conformer towers into gemma4 AR backbone (WS-V1)",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::Gemma4,
      .fused_prefill_attention = true,
      .loop_detection_by_default = true,
      .rotating_decode_cache = true,
      .unit_attention_scale = true,
      .gemma_backbone = true,
      .small_rms_norm_eps = true,
      .interleaved_attention = true,
      .expert_router_scale = true,
      .routed_dual_ffn_norms = true,
      .qk_norm_rope_route = QkNormRopeRoute::Gemma,
      .gemma4_media_prompt = true,
      .vision_tower = VisionTower::Gemma4,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"qwen3_vl",
     "Qwen3-VL dense: text path rides certified qwen3 batched decode when text-only",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::QwenChatMl,
      .f32_sdpa_skip = F32SdpaSkip::Qwen,
      .qwen_ffn_graphs = true,
      .whole_prompt_prefill = true,
      .fixed_prefill_chunk = true,
      .nax_attention = true,
      .small_rms_norm_eps = true,
      .qk_norm_rope_route = QkNormRopeRoute::Qwen,
      .qwen_visual_prompt = true,
      .vision_tower = VisionTower::Qwen}},
    {"qwen3_vl_moe",
     "Qwen3-VL-MoE; text decode shares qwen3-MoE graphs; batch cert separate",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::QwenChatMl,
      .f32_sdpa_skip = F32SdpaSkip::Qwen,
      .qwen_ffn_graphs = true,
      .whole_prompt_prefill = true,
      .fixed_prefill_chunk = true,
      .nax_attention = true,
      .small_rms_norm_eps = true,
      .qk_norm_rope_route = QkNormRopeRoute::Qwen,
      .qwen_visual_prompt = true,
      .vision_tower = VisionTower::Qwen}},
    {"raro_viderev",
     "Muse-Glimmer iRoPE dense SWA + gated attention; dedicated raro_viderev route (sandwich "
     "norms, weightless QK norms, softcapped scaled logits)",
     {.layer_forward_route = LayerForwardRoute::MuseGlimmer,
      .support_tier = SupportTier::Experimental,
      .chat_family = ChatFamily::MuseGlimmer,
      .whole_prompt_prefill = true,
      .fixed_prefill_chunk = true,
      .nax_attention = true,
      .embedding_rms_norm = true,
      .small_rms_norm_eps = true,
      .interleaved_attention = true}},
    {"diffusion_gemma",
     "block diffusion; generation kind BlockDiffusion",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Experimental,
      .chat_family = ChatFamily::Gemma4,
      .unit_attention_scale = true,
      .gemma_backbone = true,
      .small_rms_norm_eps = true,
      .interleaved_attention = true,
      .block_diffusion = true,
      .expert_router_scale = true,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"embeddinggemma",
     "encoder embed strategy; not a decode path",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::FromModelId,
      .embedding_model = true,
      .embedding_graph = EmbeddingGraph::Gemma3Encoder,
      .embedding_always_mean_pools = true,
      .gemma_backbone = true,
      .small_rms_norm_eps = true,
      .interleaved_attention = true,
      .embedding_dense_projections = true,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"nemotron_embed",
     "Nemotron 3 Embed: bidirectional Ministral encoder + mean pool",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::FromModelId,
      .embedding_model = true,
      .embedding_graph = EmbeddingGraph::BidirectionalDecoder,
      .embedding_always_mean_pools = true}},
    {"glm4_moe_lite",
     "MLA + MoE; structural rejections",
     {.layer_forward_route = LayerForwardRoute::GlmMla,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::Glm,
      .whole_prompt_prefill = true,
      .nax_attention = true,
      .shared_expert_mlp = true,
      .ungated_shared_expert = true}},
    {"deepseek_v3",
     "MLA + MoE",
     {.layer_forward_route = LayerForwardRoute::DeepseekMla,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::DeepSeekV3,
      .think_tokens = ThinkTokens::DeepseekV3,
      .small_rms_norm_eps = true,
      .shared_expert_mlp = true,
      .ungated_shared_expert = true}},
    {"deepseek_v32",
     "MLA + MoE",
     {.layer_forward_route = LayerForwardRoute::DeepseekMla,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::DeepSeekV3,
      .think_tokens = ThinkTokens::DeepseekV3,
      .small_rms_norm_eps = true,
      .shared_expert_mlp = true,
      .ungated_shared_expert = true}},
    {"deepseek_v4",
     "sparse attention + hash-routed MoE; repo-owned graph with limited smoke evidence; no "
     "certification evidence",
     {.layer_forward_route = LayerForwardRoute::DeepseekV4,
      .support_tier = SupportTier::Experimental,
      .chat_family = ChatFamily::DeepSeekV4,
      .think_tokens = ThinkTokens::DeepseekV4,
      .small_rms_norm_eps = true,
      .packed_gate_up_experts = true}},
    {"mistral3",
     "uniform SWA; sliding_window rejection",
     {.layer_forward_route = LayerForwardRoute::Mistral3,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::FromModelId,
      .nax_attention = true}},
    {"mixtral",
     "MoE",
     {.layer_forward_route = LayerForwardRoute::Mixtral,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::ByFamilyName,
      .chat_template_by_name = NamedChatTemplate::Mixtral,
      .nax_attention = true}},
    {"llama4",
     "iRoPE / MoE hybrid",
     {.layer_forward_route = LayerForwardRoute::Llama4,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::Llama4,
      .nax_attention = true,
      .ungated_shared_expert = true}},
    {"gpt_oss",
     "MXFP4 MoE",
     {.layer_forward_route = LayerForwardRoute::GptOss,
      .support_tier = SupportTier::Certified,
      .chat_family = ChatFamily::GptOssHarmony,
      .whole_prompt_prefill = true,
      .nax_attention = true,
      .interleaved_attention = true}},
    {"nemotron_h",
     "hybrid Mamba-2 + GQA + ReLU2 MoE; pattern-driven mixers",
     {.layer_forward_route = LayerForwardRoute::NemotronH,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::QwenChatMl,
      .nax_attention = true}},
    {"unlimited_ocr",
     "Unlimited-OCR multimodal: dual vision + SWA MoE language tower",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::Plain,
      .ocr_sliding_window = true,
      .small_rms_norm_eps = true,
      .shared_expert_mlp = true,
      .ungated_shared_expert = true,
      .client_prepared_media = true,
      .device_buffer_caps = DeviceBufferCaps::KeepDefault}},
    {"minimax_m3",
     "MiniMax M3 language MoE: GQA + sigmoid top-k + shared expert + SwiGLU-OAI; MSA indexer "
     "ignored for seq ≤ sparse block",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Experimental,
      .chat_family = ChatFamily::MiniMaxM3,
      .ffn_activation = FfnActivation::SwigluOai,
      .nax_attention = true,
      .ungated_shared_expert = true,
      .f32_expert_router = true,
      .clamped_expert_activation = true}},
    {"hy_v3",
     "Hy-MT2 hy_v3: QK-norm GQA, sigmoid router plus expert_bias, route_norm, "
     "router_scaling_factor, one shared expert, first layer dense. Development graph; chat is "
     "rendered non-thinking (reasoning_effort:no_think) to match the upstream "
     "chat_template.jinja",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Experimental,
      .chat_family = ChatFamily::HyV3,
      .f32_sdpa_skip = F32SdpaSkip::HyV3,
      .fixed_prefill_chunk = true,
      .ungated_shared_expert = true}},
    {"whisper",
     "Whisper large-v3-turbo ASR: dedicated encoder-decoder; audio endpoints only",
     {.layer_forward_route = LayerForwardRoute::Standard,
      .support_tier = SupportTier::Compatible,
      .chat_family = ChatFamily::FromModelId,
      .speech_model = true}},
}};

// The shared answer for a name without a row. It has static storage, so the functions below can
// return references to it that stay valid for the whole process. Its values come from the field
// defaults, so changing a default in FamilyTraits changes unregistered families as well as the
// rows that omit the field.
constexpr FamilyTraits kUnregistered{};

// The only mutable state here. It counts searches, not distinct names, and is never reset, so a
// reader should compare two readings instead of expecting an absolute value.
std::atomic<std::uint64_t> g_lookups{0};

// The row named `family` byte for byte, or null; every search by name counts once.
const ArchitectureEntry* find_entry(std::string_view family) {
  // Counting comes before the scan, so a miss counts as much as a hit. Relaxed order is enough
  // because the number publishes no other data; the increment only has to be atomic so that
  // concurrent searches lose no count.
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  for (const ArchitectureEntry& entry : kRegistry) {
    // The comparison covers length and bytes, so "gemma" does not match "gemma4". The first match
    // wins, which means a second row with the same name could never be reached by a search. The
    // returned pointer refers into the static table and needs no release.
    if (entry.model_family == family) return &entry;
  }
  // Null keeps a miss distinct from a row whose traits happen to equal the defaults. Each caller
  // picks its own fallback: default traits, null, an empty optional, 255 or the compatible tier.
  return nullptr;
}

// The arrays must keep static storage, because vision_tower_prefixes hands out spans over them
// instead of copies. The trailing dot ends a name component: "vision_tower." is a prefix of
// "vision_tower.x" but not of "vision_tower_x". Spellings with a leading "model." need entries of
// their own, since a prefix is anchored at the start of the name.
constexpr std::string_view kGemma4Tower[] = {"vision_tower.", "model.vision_tower."};
constexpr std::string_view kGemma4Projector[] = {"embed_vision.", "model.embed_vision."};
constexpr std::string_view kQwenTower[] = {"vision_tower.", "visual.", "model.visual."};
constexpr std::string_view kMiniCpmVTower[] = {"vision_tower.", "model.vision_tower.", "model.vpm."};
// "merger." does not cover "vit_merger.", because the longer name does not start with it, so both
// are listed, each with and without the leading "model.".
constexpr std::string_view kMiniCpmVProjector[] = {"vit_merger.", "merger.", "model.vit_merger.", "model.merger."};

}  // namespace

// Takes the raw code instead of the enum, so a stored number can be passed without a check first.
// The returned views refer to string literals and never expire.
std::string_view support_tier_label(std::uint8_t tier) {
  switch (tier) {
    case kSupportTierCertified: return "certified";
    case kSupportTierCompatible: return "compatible";
    case kSupportTierExperimental: return "experimental";
    // A code outside 0 to 2 gives an empty label instead of an error, so a caller that prints the
    // label has to handle the empty case itself.
    default: return "";
  }
}

// Only the stored values 4 to 8 are renumbered. DeepseekV4 moves from 4 to 8 and the four after it
// each step down by one, for example GptOss from 7 to 6. The codes 0 to 10 therefore stay
// distinct, but a stored value and a reported code must not be compared directly: 4 is DeepseekV4
// when stored and Mistral3 when reported.
std::uint8_t reported_route_code(LayerForwardRoute route) {
  switch (route) {
    case LayerForwardRoute::DeepseekV4: return 8;
    case LayerForwardRoute::Mistral3: return 4;
    case LayerForwardRoute::Mixtral: return 5;
    case LayerForwardRoute::GptOss: return 6;
    case LayerForwardRoute::NemotronH: return 7;
    // Standard, Llama4, GlmMla and DeepseekMla keep 0 to 3, and MuseGlimmer and Qwen4Exp keep 9
    // and 10. A route added to the enum also lands here and reports its stored value, so that
    // value must not collide with a code returned above.
    default: return static_cast<std::uint8_t>(route);
  }
}

// Returns two non-owning spans over the constant arrays above, so the result is cheap to copy and
// stays valid after the call.
VisionTowerPrefixes vision_tower_prefixes(VisionTower tower) {
  switch (tower) {
    case VisionTower::Gemma4: return {kGemma4Tower, kGemma4Projector};
    // The empty second span is a real answer, not a failed lookup: this kind has tower prefixes
    // but no separate projector list.
    case VisionTower::Qwen: return {kQwenTower, {}};
    case VisionTower::MiniCpmV: return {kMiniCpmVTower, kMiniCpmVProjector};
    // None breaks out instead of using a default label, so compilers that check enum switches can
    // point out a tower kind added without a case.
    case VisionTower::None: break;
  }
  // Both spans are empty, so a loop over either list simply runs zero times and the caller needs
  // no special case for a family without a tower.
  return {};
}

// The span views the table itself, in row order. Walking it does not touch the lookup counter, so
// a search a caller writes over this span goes uncounted.
std::span<const ArchitectureEntry> architecture_registry() { return kRegistry; }

// A caller cannot tell a miss from a row with default values here; registered_traits makes that
// difference visible.
const FamilyTraits& family_traits(std::string_view family) {
  const ArchitectureEntry* entry = find_entry(family);
  // Both branches are const FamilyTraits objects with static storage, so the expression yields a
  // reference to one of them. If one branch had another type or were built in place, the result
  // would be a temporary and the returned reference would dangle.
  return entry ? entry->traits : kUnregistered;
}

// Use this when an unknown family must be treated differently from a known one. The pointer refers
// into the static table, so it may be kept but never freed.
const FamilyTraits* registered_traits(std::string_view family) {
  const ArchitectureEntry* entry = find_entry(family);
  return entry ? &entry->traits : nullptr;
}

// Returns the same object that family_traits falls back to, without a search and without raising
// the lookup count.
const FamilyTraits& default_traits() { return kUnregistered; }

// The value is a snapshot: searches on other threads may raise it at once. One call to
// embedding_family with only a name adds one through family_traits, while the overload that takes
// traits adds nothing.
std::uint64_t family_lookup_count() { return g_lookups.load(std::memory_order_relaxed); }

// Returns a reference with the same lifetime and the same fallback as family_traits; only the
// comparison differs.
const FamilyTraits& family_traits_ignoring_case(std::string_view family) {
  // This search does not go through find_entry, so it has to count itself. Calling find_entry
  // first as a shortcut would count one request twice.
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  // Folds only A to Z and ignores the locale: 'G' becomes 'g', while digits, underscores and
  // non-ASCII bytes pass through unchanged.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const ArchitectureEntry& entry : kRegistry) {
    const std::string_view name = entry.model_family;  // registered names are lower case
    // Equal length is what keeps family[i] in range in the loop below, since the loop is bounded
    // by the row's name. It also stops a prefix from matching.
    if (name.size() != family.size()) continue;
    bool same = true;
    // Only the requested name is folded, so a row registered with a capital letter could never
    // match here. The loop ends at the first difference: "Gemma4" passes five letters of gemma3,
    // fails on the digit, and then matches gemma4 in full.
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(family[i]) == name[i];
    if (same) return entry.traits;
  }
  return kUnregistered;
}

// Searches the table once for the traits and leaves the decision to the overload. Code that
// already holds the traits should call the overload directly to avoid another search.
bool embedding_family(std::string_view family) { return embedding_family(family, family_traits(family)); }

bool embedding_family(std::string_view family, const FamilyTraits& traits) {
  // "gemma3_text" has no row, so its traits are the defaults with embedding_model false, and the
  // name has to be tested by itself. That test is exact, so a spelling with other letter case does
  // not pass it.
  return family == "gemma3_text" || traits.embedding_model;
}

bool may_carry_offset_norms(std::string_view family) { return may_carry_offset_norms(family, family_traits(family)); }

// The traits should belong to the same family as the name, because either one alone can make the
// answer true.
bool may_carry_offset_norms(std::string_view family, const FamilyTraits& traits) {
  // The substring test reaches names without a row, such as "gemma3_text", whose default traits
  // have gemma_backbone false. It is case-sensitive and matches anywhere in the name, so
  // "diffusion_gemma" passes it too. The flag covers a Gemma backbone whose name lacks the word.
  return traits.gemma_backbone || family.find("gemma") != std::string_view::npos;
}

// Returns a copy of the whole row, so changing it does not affect the table. The name and
// description in the copy still view string literals and remain valid.
std::optional<ArchitectureEntry> architecture_entry_for_family(std::string_view family) {
  const ArchitectureEntry* entry = find_entry(family);
  return entry ? std::optional<ArchitectureEntry>(*entry) : std::nullopt;
}

// Gives the stored value, not the reported one: "gpt_oss" yields 7 here, while reported_route_code
// turns the same route into 6.
std::uint8_t resolve_layer_forward_route(std::string_view family) {
  const ArchitectureEntry* entry = find_entry(family);
  // A miss gives 255 instead of Standard, unlike the route in the default traits, which is 0.
  // Callers can therefore tell an unknown family from one that runs the standard route.
  return entry ? static_cast<std::uint8_t>(entry->traits.layer_forward_route) : kUnknownLayerForwardRoute;
}

std::uint8_t support_tier_for_family(std::string_view family) {
  const ArchitectureEntry* entry = find_entry(family);
  // A miss gives 1, the same tier as the default in FamilyTraits. The result therefore does not
  // show whether the family is registered; a compatible row such as llama3 gives the same number.
  return entry ? static_cast<std::uint8_t>(entry->traits.support_tier) : kSupportTierCompatible;
}

}  // namespace zo::core
