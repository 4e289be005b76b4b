// moe_config: the mixture-of-experts block, per family group (declared in family_blocks.h).
#include "core/convert/conversion_traits.h"
#include "core/convert/family_blocks.h"

namespace zo::core {
namespace {

namespace json = base::json;

using MoeGroup = MoeRows;

// The family's group, and whether its block exists without "enable_moe_block": some families
// have one only with a non-zero expert count.
std::pair<MoeGroup, bool> moe_group(std::string_view t, std::optional<std::uint64_t> experts) {
  // The group is returned even when the block does not exist, because moe_config needs it if
  // "enable_moe_block" turns the block on after all.
  const ConversionTraits& traits = conversion_traits_or_plain(t);
  // A missing expert count is treated as zero, so a family that needs experts has no block in
  // either case.
  const bool exists = traits.moe != MoeGroup::None && !(traits.moe_needs_experts && experts.value_or(0) == 0);
  return {traits.moe, exists};
}

// MiniMax M3 "moe_layer_freq": the leading zeros of a per-layer list, or a plain count.
std::optional<std::uint32_t> minimax_first_dense_layers(const json::Value& doc) {
  const json::Value* v = doc.is_object() ? doc.find("moe_layer_freq") : nullptr;
  // The top-level key wins; text_config is consulted when that key is absent.
  if (v == nullptr) v = member_path(doc, "text_config", "moe_layer_freq");
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_array()) {
    // Stops at the first entry that is not the number 0, so [0, 0, 0, 1, 0, 1] gives 3 and later
    // zeros do not count. An empty list gives 0, not none.
    for (const json::Value& e : v->items()) {
      if (e.as_u64() != std::optional<std::uint64_t>(0)) break;
      ++n;
    }
  } else if (auto u = v->as_u64()) {
    n = *u;
  } else {
    return std::nullopt;
  }
  // A count beyond 32 bits becomes none instead of being cut down to a wrong small number.
  return n <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(n)) : std::nullopt;
}

}  // namespace

// Finds the expert count, settles whether there is a block, reads the keys common to all groups
// and then lets the group's case add to them or replace them. Without a block the result keeps its
// defaults.
NativeMoeConfig moe_config(const json::Value& doc, std::string_view t) {
  NativeMoeConfig c;
  std::optional<std::uint64_t> experts;
  for (std::string_view key : {"num_experts", "num_local_experts", "n_routed_experts"}) {
    // Tests for presence, not for a non-zero value: "num_experts": 0 ends the search and the other
    // keys are not read.
    if ((experts = arch_u64(doc, t, key))) break;
  }
  auto [group, exists] = moe_group(t, experts);
  if (!exists) {
    if (!arch_bool(doc, t, "enable_moe_block").value_or(false)) return c;
    // The switch only decides that the block exists: a family keeps its own row.
    if (group == MoeGroup::None) group = MoeGroup::Plain;
  }
  auto u32 = [&](std::string_view key) { return arch_u32_lenient(doc, t, key); };
  auto u32_else = [&](std::string_view key, std::string_view fallback) {
    // The fallback is used when the first key gives no value; a zero there is kept.
    auto v = u32(key);
    return v ? v : u32(fallback);
  };
  auto factor = [&](std::string_view key) { return arch_f32(doc, t, key); };
  // An expert count over 32 bits is left unset, but the block still exists and the rest is read.
  if (experts && *experts <= UINT32_MAX) c.expert_count = static_cast<std::uint32_t>(*experts);
  for (std::string_view key : {"top_k_experts", "num_experts_per_tok", "experts_per_token"}) {
    if (auto v = arch_u64(doc, t, key)) {
      if (*v <= UINT32_MAX) c.experts_per_token = static_cast<std::uint32_t>(*v);
      // The first key present decides, even if its value is too large to store.
      break;
    }
  }
  // The common reading; groups whose configs may name the width "intermediate_size" overwrite it
  // below.
  c.expert_intermediate_size = u32("moe_intermediate_size");
  switch (group) {
    case MoeGroup::DeepseekV3:
      // An absent frequency means 1, so it skips no layer.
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
      // Sigmoid routing stays untouched in this group: the model contract refuses a deepseek_v4
      // manifest that enables it.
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
      // This group spells two keys differently: "num_shared_experts" and "router_scaling_factor".
      c.shared_expert_count = u32("num_shared_experts");
      c.sigmoid_routing = true;
      c.routed_scaling_factor = factor("router_scaling_factor");
      break;
    case MoeGroup::Llama4:
      c.layer_freq = u32("interleave_moe_layer_step");
      // Fixed at one, not read from the config.
      c.shared_expert_count = 1;
      c.expert_intermediate_size = u32_else("moe_intermediate_size", "intermediate_size");
      break;
    case MoeGroup::GptOss: c.expert_intermediate_size = u32_else("moe_intermediate_size", "intermediate_size"); break;
    case MoeGroup::Qwen:
      c.shared_expert_count = u32("n_shared_experts");
      // A config may state the shared expert by its width alone; any non-zero width then counts as
      // one expert. An explicit "n_shared_experts", even 0, takes precedence.
      if (!c.shared_expert_count && arch_u64(doc, t, "shared_expert_intermediate_size").value_or(0) != 0) {
        c.shared_expert_count = 1;
      }
      break;
    case MoeGroup::Plain:
      // Mixtral checkpoints give the expert width only as "intermediate_size" (they have no dense
      // feed-forward); without it the manifest could not describe their experts and no Mixtral
      // checkpoint would load.
      if (t == "mixtral") c.expert_intermediate_size = u32_else("moe_intermediate_size", "intermediate_size");
      break;
    case MoeGroup::None: break;
  }
  return c;
}

}  // namespace zo::core
