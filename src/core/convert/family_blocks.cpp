/*
 * Builds the optional per-family blocks of a native model configuration from a parsed JSON
 * document. Every function here starts from a default block and looks up the traits of the model
 * type; a type whose traits lack the block gets that default back, whatever keys the document
 * holds. The functions share no state and can be called in any order.
 */
#include "core/convert/family_blocks.h"

#include "core/convert/conversion_traits.h"
#include "core/convert/rope_config.h"

namespace zo::core {

namespace json = base::json;

// The traits pick one of two key sets for the same six members; with neither, the block stays
// default.
NativeLinearAttentionConfig linear_attention_config(const json::Value& doc, std::string_view t) {
  NativeLinearAttentionConfig c;
  auto u32 = [&](std::string_view key) { return arch_u32_lenient(doc, t, key); };
  const LinearAttentionKeys keys = conversion_traits_or_plain(t).linear_attention;
  if (keys == LinearAttentionKeys::Mamba) {
    // A constant rather than a key, so this branch yields a non-default block even from an empty
    // document.
    c.full_attention_interval = 1;
    c.num_value_heads = u32("mamba_num_heads");
    c.num_key_heads = u32("n_groups");
    c.key_head_dim = u32("ssm_state_size");
    c.value_head_dim = u32("mamba_head_dim");
    c.conv_kernel_dim = u32("conv_kernel");
  } else if (keys == LinearAttentionKeys::GatedDelta) {
    c.full_attention_interval = u32("full_attention_interval");
    c.num_value_heads = u32("linear_num_value_heads");
    c.num_key_heads = u32("linear_num_key_heads");
    c.key_head_dim = u32("linear_key_head_dim");
    c.value_head_dim = u32("linear_value_head_dim");
    c.conv_kernel_dim = u32("linear_conv_kernel_dim");
  }
  return c;
}

NativeMlaAttentionConfig mla_attention_config(const json::Value& doc, std::string_view t) {
  NativeMlaAttentionConfig c;
  if (!conversion_traits_or_plain(t).mla_attention) return c;
  c.q_lora_rank = arch_u32_lenient(doc, t, "q_lora_rank");
  c.kv_lora_rank = arch_u32_lenient(doc, t, "kv_lora_rank");
  c.qk_nope_head_dim = arch_u32_lenient(doc, t, "qk_nope_head_dim");
  c.qk_rope_head_dim = arch_u32_lenient(doc, t, "qk_rope_head_dim");
  c.value_head_dim = arch_u32_lenient(doc, t, "v_head_dim");
  return c;
}

NativeGlmRouterConfig glm_router_config(const json::Value& doc, std::string_view t) {
  NativeGlmRouterConfig c;
  if (!conversion_traits_or_plain(t).glm_router) return c;
  c.first_dense_layer_count = arch_u32_lenient(doc, t, "first_k_dense_replace");
  c.routed_scaling_factor = arch_f32(doc, t, "routed_scaling_factor");
  // The fallback to 1 comes after the traits check, so other families keep the default block.
  c.n_group = arch_u32_lenient(doc, t, "n_group").value_or(1);
  c.topk_group = arch_u32_lenient(doc, t, "topk_group").value_or(1);
  c.has_shared_experts = arch_u64(doc, t, "n_shared_experts").value_or(0) != 0;
  return c;
}

NativeDeepseekV4Config deepseek_v4_config(const json::Value& doc, std::string_view t) {
  NativeDeepseekV4Config c;
  if (!conversion_traits_or_plain(t).deepseek_v4_blocks) return c;
  if (const json::Value* ratios = doc.find("compress_ratios"); ratios != nullptr && ratios->is_array()) {
    for (const json::Value& e : ratios->items()) {
      // Entries that are no unsigned integer or exceed 32 bits are dropped and later ones move up:
      // [4, "x", 128, -1, 4] becomes [4, 128, 4].
      if (auto n = e.as_u64(); n && *n <= UINT32_MAX) c.compress_ratios.push_back(static_cast<std::uint32_t>(*n));
    }
    // Runs after the filtering, so it counts kept entries: with two layers, [4, 128, 4] becomes
    // [4, 128]. A shorter list is not padded.
    if (auto layers = arch_u32_lenient(doc, t, "num_hidden_layers"); layers && *layers < c.compress_ratios.size()) {
      c.compress_ratios.resize(*layers);
    }
  }
  auto u32 = [&](std::string_view key) { return arch_u32_lenient(doc, t, key); };
  NativeDeepseekV4AttentionConfig& a = c.attention;
  a.head_dim = u32("head_dim");
  a.qk_rope_head_dim = u32("qk_rope_head_dim");
  a.q_lora_rank = u32("q_lora_rank");
  a.o_lora_rank = u32("o_lora_rank");
  a.o_groups = u32("o_groups");
  a.index_topk = u32("index_topk");
  a.index_n_heads = u32("index_n_heads");
  a.index_head_dim = u32("index_head_dim");
  // Read as floating point because configurations may write 160000.0; a fractional value such as
  // 1.5 ends up absent.
  a.compress_rope_theta = whole_number_u32(arch_f64(doc, t, "compress_rope_theta"));
  // Set for the whole family without consulting the document.
  a.has_attn_sinks = true;
  c.hc_mult = u32("hc_mult");
  c.hc_sinkhorn_iters = u32("hc_sinkhorn_iters");
  c.num_hash_layers = u32("num_hash_layers");
  c.num_nextn_predict_layers = u32("num_nextn_predict_layers");
  c.hc_eps = arch_f32(doc, t, "hc_eps");
  c.swiglu_limit = arch_f32(doc, t, "swiglu_limit");
  if (const json::Value* f = doc.find("scoring_func"); f != nullptr && f->is_string()) c.scoring_func = f->as_string();
  return c;
}

}  // namespace zo::core
