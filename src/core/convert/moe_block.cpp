// moe_config: the mixture-of-experts block, per family group (declared in family_blocks.h).
#include <algorithm>
#include <initializer_list>

#include "core/convert/family_blocks.h"

namespace zo::core {
namespace {

namespace json = base::json;

enum class MoeGroup {
  None,
  DeepseekV3,
  DeepseekOcr,
  DeepseekV4,
  Hybrid,
  MinimaxM3,
  HyV3,
  Llama4,
  GptOss,
  Qwen,
  Plain,  // glm4_moe_lite, mixtral, diffusion_gemma, or a block enabled only by "enable_moe_block"
};

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool is_unconditional_qwen(std::string_view t) {
  return in(t, {"qwen3_moe", "qwen3_5_moe", "qwen3_5_text", "qwen3_5_moe_text", "qwen3_vl_moe", "qwen3-vl-moe",
                "qwen4_exp", "qwen4_exp_text", "qwen3_6", "qwen3.6", "qwen3_next"});
}

// The family's row; the conditional Qwen 3.5 spellings and diffusion_gemma only with experts.
MoeGroup moe_group(std::string_view t, std::optional<std::uint64_t> experts) {
  if (in(t, {"deepseek_v3", "deepseek_v32"})) return MoeGroup::DeepseekV3;
  if (in(t, {"deepseekocr", "unlimited-ocr", "unlimited_ocr"})) return MoeGroup::DeepseekOcr;
  if (t == "deepseek_v4") return MoeGroup::DeepseekV4;
  if (is_nemotron_h(t)) return MoeGroup::Hybrid;
  if (is_minimax_m3(t)) return MoeGroup::MinimaxM3;
  if (t == "hy_v3") return MoeGroup::HyV3;
  if (t == "llama4") return MoeGroup::Llama4;
  if (t == "gpt_oss") return MoeGroup::GptOss;
  if (t == "glm4_moe_lite" || t == "mixtral") return MoeGroup::Plain;
  if (is_unconditional_qwen(t)) return MoeGroup::Qwen;
  const bool has_experts = experts.value_or(0) != 0;
  if (is_qwen3_5_family(t) && has_experts) return MoeGroup::Qwen;
  if (t == "diffusion_gemma" && has_experts) return MoeGroup::Plain;
  return MoeGroup::None;
}

// MiniMax M3 "moe_layer_freq": the leading zeros of a per-layer list, or a plain count.
std::optional<std::uint32_t> minimax_first_dense_layers(const json::Value& doc) {
  const json::Value* v = doc.is_object() ? doc.find("moe_layer_freq") : nullptr;
  if (v == nullptr) v = member_path(doc, "text_config", "moe_layer_freq");
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_array()) {
    for (const json::Value& e : v->items()) {
      if (e.as_u64() != std::optional<std::uint64_t>(0)) break;
      ++n;
    }
  } else if (auto u = v->as_u64()) {
    n = *u;
  } else {
    return std::nullopt;
  }
  return n <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)) : std::nullopt;
}

}  // namespace

NativeMoeConfig moe_config(const json::Value& doc, std::string_view t) {
  NativeMoeConfig c;
  std::optional<std::uint64_t> experts;
  for (std::string_view key : {"num_experts", "num_local_experts", "n_routed_experts"}) {
    if ((experts = arch_u64(doc, t, key))) break;
  }
  MoeGroup group = moe_group(t, experts);
  if (group == MoeGroup::None) {
    if (!arch_bool(doc, t, "enable_moe_block").value_or(false)) return c;
    group = MoeGroup::Plain;
  }
  auto u32 = [&](std::string_view key) { return arch_u32_lenient(doc, t, key); };
  auto u32_else = [&](std::string_view key, std::string_view fallback) {
    auto v = u32(key);
    return v ? v : u32(fallback);
  };
  auto factor = [&](std::string_view key) { return arch_f32(doc, t, key); };
  if (experts && *experts <= UINT32_MAX) c.expert_count = static_cast<std::uint32_t>(*experts);
  for (std::string_view key : {"top_k_experts", "num_experts_per_tok", "experts_per_token"}) {
    if (auto v = arch_u64(doc, t, key)) {
      if (*v <= UINT32_MAX) c.experts_per_token = static_cast<std::uint32_t>(*v);
      break;
    }
  }
  c.expert_intermediate_size = u32("moe_intermediate_size");
  switch (group) {
    case MoeGroup::DeepseekV3:
      c.layer_freq = u32("moe_layer_freq").value_or(1);
      c.first_dense_layers = u32("first_k_dense_replace");
      c.shared_expert_count = u32("n_shared_experts");
      c.sigmoid_routing = true;
      c.routed_scaling_factor = factor("routed_scaling_factor");
      c.n_group = u32("n_group");
      c.topk_group = u32("topk_group");
      break;
    case MoeGroup::DeepseekOcr:
      c.layer_freq = u32("moe_layer_freq").value_or(1);
      c.first_dense_layers = u32("first_k_dense_replace");
      c.shared_expert_count = u32("n_shared_experts");
      break;
    case MoeGroup::DeepseekV4:
      c.shared_expert_count = u32("n_shared_experts");
      c.routed_scaling_factor = factor("routed_scaling_factor");
      c.topk_group = u32("topk_group");
      break;
    case MoeGroup::Hybrid:
      c.shared_expert_count = u32("n_shared_experts");
      c.sigmoid_routing = true;
      c.routed_scaling_factor = factor("routed_scaling_factor");
      c.n_group = u32("n_group");
      c.topk_group = u32("topk_group");
      break;
    case MoeGroup::MinimaxM3:
      c.first_dense_layers = minimax_first_dense_layers(doc);
      c.shared_expert_count = u32("n_shared_experts");
      c.expert_intermediate_size = u32_else("moe_intermediate_size", "intermediate_size");
      c.sigmoid_routing = true;
      c.routed_scaling_factor = factor("routed_scaling_factor");
      break;
    case MoeGroup::HyV3:
      c.first_dense_layers = u32("first_k_dense_replace");
      c.shared_expert_count = u32("num_shared_experts");
      c.sigmoid_routing = true;
      c.routed_scaling_factor = factor("router_scaling_factor");
      break;
    case MoeGroup::Llama4:
      c.layer_freq = u32("interleave_moe_layer_step");
      c.shared_expert_count = 1;
      c.expert_intermediate_size = u32_else("moe_intermediate_size", "intermediate_size");
      break;
    case MoeGroup::GptOss: c.expert_intermediate_size = u32_else("moe_intermediate_size", "intermediate_size"); break;
    case MoeGroup::Qwen:
      c.shared_expert_count = u32("n_shared_experts");
      if (!c.shared_expert_count && arch_u64(doc, t, "shared_expert_intermediate_size").value_or(0) != 0) {
        c.shared_expert_count = 1;
      }
      break;
    case MoeGroup::Plain:
    case MoeGroup::None: break;
  }
  return c;
}

}  // namespace zo::core
