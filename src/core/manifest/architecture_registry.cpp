#include "core/manifest/architecture_registry.h"

#include <array>

namespace zo::core {
namespace {

constexpr std::array<ArchitectureEntry, 30> kRegistry = {{
    {"qwen3",
     "dense full-attention AR; batched decode when certified",
     LayerForwardRoute::Standard, 0, 0, false},
    {"qwen3_5",
     "hybrid linear+full; structural rejections include linear_attention",
     LayerForwardRoute::Standard, 0, 0, false},
    {"qwen4_exp",
     "Qwen 3.8 Deraz Ariz experimental graph (M2 development evidence); checkpoint "
     "qualification pending; MTP Tier 2 pending; greedy-identity-until-tie MTP contract; "
     "n-gram table must not eval at load_weights",
     LayerForwardRoute::Qwen4Exp, 2, 0, false},
    {"qwen3_next",
     "hybrid gated-delta / MoE; capability-gated, not name-allowlisted",
     LayerForwardRoute::Standard, 0, 0, false},
    {"minicpmv4_6",
     "Qwen3.5 hybrid text backbone with MiniCPM-V vision prefill",
     LayerForwardRoute::Standard, 1, 0, false},
    {"llama3",
     "dense full-attention AR when structurally dense",
     LayerForwardRoute::Standard, 1, 1, false},
    {"gemma3",
     "Gemma3 SWA text backbone; standard path",
     LayerForwardRoute::Standard, 1, 14, false},
    {"gemma4",
     "interleaved SWA / optional MoE; dense pilot rejects SWA+MoE; SWA text may use gemma_swa "
     "structural helper + multi_token_window_views",
     LayerForwardRoute::Standard, 0, 3, false},
    {"gemma4_assistant",
     "assistant MTP drafter; not dense-batch candidate",
     LayerForwardRoute::Standard, 1, 15, true},
    {"gemma4_unified",
     "multimodal prefill adapters feed AR generation",
     LayerForwardRoute::Standard, 1, 3, false},
    {"gemma4_vl",
     "Gemma 4 E2B/E4B ViT+Conformer towers into gemma4 AR backbone (WS-V1)",
     LayerForwardRoute::Standard, 0, 3, false},
    {"qwen3_vl",
     "Qwen3-VL dense: text path rides certified qwen3 batched decode when text-only",
     LayerForwardRoute::Standard, 0, 0, false},
    {"qwen3_vl_moe",
     "Qwen3-VL-MoE; text decode shares qwen3-MoE graphs; batch cert separate",
     LayerForwardRoute::Standard, 1, 0, false},
    {"raro_viderev",
     "Muse-Glimmer iRoPE dense SWA + gated attention; dedicated raro_viderev route (sandwich "
     "norms, weightless QK norms, softcapped scaled logits)",
     LayerForwardRoute::MuseGlimmer, 2, 8, false},
    {"diffusion_gemma",
     "block diffusion; generation kind BlockDiffusion",
     LayerForwardRoute::Standard, 2, 3, false},
    {"embeddinggemma",
     "encoder embed strategy; not a decode path",
     LayerForwardRoute::Standard, 1, 15, false},
    {"nemotron_embed",
     "Nemotron 3 Embed: bidirectional Ministral encoder + mean pool",
     LayerForwardRoute::Standard, 1, 15, false},
    {"glm4_moe_lite",
     "MLA + MoE; structural rejections",
     LayerForwardRoute::GlmMla, 0, 4, false},
    {"deepseek_v3",
     "MLA + MoE",
     LayerForwardRoute::DeepseekMla, 0, 9, false},
    {"deepseek_v32",
     "MLA + MoE",
     LayerForwardRoute::DeepseekMla, 0, 9, false},
    {"deepseek_v4",
     "sparse attention + hash-routed MoE; repo-owned graph with limited smoke evidence; no "
     "certification evidence",
     LayerForwardRoute::DeepseekV4, 2, 10, false},
    {"mistral3",
     "uniform SWA; sliding_window rejection",
     LayerForwardRoute::Mistral3, 1, 15, false},
    {"mixtral",
     "MoE",
     LayerForwardRoute::Mixtral, 1, 14, false},
    {"llama4",
     "iRoPE / MoE hybrid",
     LayerForwardRoute::Llama4, 1, 2, false},
    {"gpt_oss",
     "MXFP4 MoE",
     LayerForwardRoute::GptOss, 0, 7, false},
    {"nemotron_h",
     "hybrid Mamba-2 + GQA + ReLU2 MoE; pattern-driven mixers",
     LayerForwardRoute::NemotronH, 1, 0, false},
    {"unlimited_ocr",
     "Unlimited-OCR multimodal: dual vision + SWA MoE language tower",
     LayerForwardRoute::Standard, 1, 13, false},
    {"minimax_m3",
     "MiniMax M3 language MoE: GQA + sigmoid top-k + shared expert + SwiGLU-OAI; MSA indexer "
     "ignored for seq ≤ sparse block",
     LayerForwardRoute::Standard, 2, 11, false},
    {"hy_v3",
     "Hy-MT2 hy_v3: QK-norm GQA, sigmoid router plus expert_bias, route_norm, "
     "router_scaling_factor, one shared expert, first layer dense. Development graph; chat is "
     "rendered non-thinking (reasoning_effort:no_think) to match the upstream "
     "chat_template.jinja",
     LayerForwardRoute::Standard, 2, 12, false},
    {"whisper",
     "Whisper large-v3-turbo ASR: dedicated encoder-decoder; audio endpoints only",
     LayerForwardRoute::Standard, 1, 15, false},
}};

}  // namespace

std::string_view support_tier_label(std::uint8_t tier) {
  switch (tier) {
    case kSupportTierCertified:
      return "certified";
    case kSupportTierCompatible:
      return "compatible";
    case kSupportTierExperimental:
      return "experimental";
    default:
      return "";
  }
}

std::uint8_t reported_route_code(LayerForwardRoute route) {
  switch (route) {
    case LayerForwardRoute::DeepseekV4:
      return 8;
    case LayerForwardRoute::Mistral3:
      return 4;
    case LayerForwardRoute::Mixtral:
      return 5;
    case LayerForwardRoute::GptOss:
      return 6;
    case LayerForwardRoute::NemotronH:
      return 7;
    default:
      return static_cast<std::uint8_t>(route);
  }
}

std::span<const ArchitectureEntry> architecture_registry() { return kRegistry; }

std::optional<ArchitectureEntry> architecture_entry_for_family(std::string_view family) {
  for (const ArchitectureEntry& entry : kRegistry) {
    if (entry.model_family == family) return entry;
  }
  return std::nullopt;
}

std::uint8_t resolve_layer_forward_route(std::string_view family) {
  auto entry = architecture_entry_for_family(family);
  return entry ? static_cast<std::uint8_t>(entry->layer_forward_route) : kUnknownLayerForwardRoute;
}

std::uint8_t support_tier_for_family(std::string_view family) {
  auto entry = architecture_entry_for_family(family);
  return entry ? entry->support_tier : kSupportTierCompatible;
}

}  // namespace zo::core
