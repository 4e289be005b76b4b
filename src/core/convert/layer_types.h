// Per-layer structure of a checkpoint: the layer kinds ("full_attention", "sliding_attention",
// "attention", "mlp", "moe", "mamba" or the checkpoint's own text), which layers reuse another
// layer's key/value cache, which layers take their attention values from the keys, and the
// no-rotary layer interval. Checkpoints state these as explicit lists, character patterns,
// periods or per-layer flags; every function here is pure and never fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/convert/hf_config.h"

namespace zo::core {

// The layer kinds of the families that have per-layer kinds (attention-pattern, hybrid
// state-space, gpt_oss, Deraz Ariz); empty for every other model type. An explicit
// "layer_types" list is taken whatever its length.
std::vector<std::string> parse_layer_types(const ConfigDoc& doc, std::string_view model_type,
                                           std::uint32_t layer_count);

// The hybrid layer pattern ("M-M*E": mamba, mlp, mamba, attention, moe) of "llm_config" or the
// top level, from "hybrid_override_pattern" or "layers_block_type".
std::vector<std::string> parse_nemotron_hybrid_pattern(const ConfigDoc& doc);

// Layer -> the earlier layer whose key/value cache it reuses (Gemma 4 targets only).
std::map<std::uint32_t, std::uint32_t> compute_kv_shared_sources(const ConfigDoc& doc, std::string_view model_type,
                                                                 const std::vector<std::string>& layer_kinds,
                                                                 std::uint32_t layer_count);

// Full-attention layers, not KV-shared, whose attention value is the key (Gemma 4 targets with
// "attention_k_eq_v").
std::vector<std::uint32_t> compute_attention_value_from_key_layers(
    const ConfigDoc& doc, std::string_view model_type, const std::vector<std::string>& layer_kinds,
    const std::map<std::uint32_t, std::uint32_t>& kv_shared, std::uint32_t layer_count);

// The period of layers without rotary embedding from "no_rope_layers" flags: 4 when the flags
// are missing or irregular, 0 when every layer has rotary embedding.
std::uint32_t llama4_no_rope_layer_interval(const ConfigDoc& doc, std::string_view model_type);

}  // namespace zo::core
