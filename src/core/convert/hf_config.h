// Reading a checkpoint's config.json: typed accessors that know where a family keeps its
// language-model settings, and the few family questions the tests and callers ask by spelling
// (answered from the conversion traits table, conversion_traits.h).
//
// Lookup rule of the accessors: the key at the top level when it holds a value of the accepted
// kind; otherwise, only for the nested-section families (`uses_text_config`), the key inside the
// first present of "text_config", "language_config", "llm_config" (only that first one counts,
// and only when it is an object). A value of the wrong kind reads as absent, never as an error.
//
// Kinds: arch_u64 takes only an unsigned integer literal (4096.0 and -1 are not answers);
// arch_f64 takes any number; arch_bool only true/false.
//
// All functions are pure; model-type tests are exact and case-sensitive, on the spelling as
// written (legacy aliases are the conversion driver's to normalise first).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/convert/convert_error.h"
#include "core/manifest/blocks.h"

namespace zo::core {

using ConfigDoc = base::json::Value;

std::optional<std::uint64_t> arch_u64(const ConfigDoc& doc, std::string_view model_type, std::string_view key);
std::optional<double> arch_f64(const ConfigDoc& doc, std::string_view model_type, std::string_view key);
// Any JSON number as a double (a number past the double range, 1e400, is infinite); none for
// anything else.
std::optional<double> json_number_value(const base::json::Value* v);
std::optional<bool> arch_bool(const ConfigDoc& doc, std::string_view model_type, std::string_view key);

// Present and at most 4294967295, else MissingConfigField naming the key.
base::Result<std::uint32_t, ConvertError> require_arch_u32(const ConfigDoc& doc, std::string_view model_type,
                                                           std::string_view key);
// Present, else MissingConfigField naming the key.
base::Result<std::uint64_t, ConvertError> require_arch_u64(const ConfigDoc& doc, std::string_view model_type,
                                                           std::string_view key);
// Absent stays absent; a value above 4294967295 is MissingConfigField naming the key.
base::Result<std::optional<std::uint32_t>, ConvertError> optional_arch_u32(const ConfigDoc& doc,
                                                                           std::string_view model_type,
                                                                           std::string_view key);

// The arch_u64 answer when it fits 32 bits, else absent (the lenient rule of the config blocks).
std::optional<std::uint32_t> arch_u32_lenient(const ConfigDoc& doc, std::string_view model_type, std::string_view key);
// The arch_f64 answer rounded to single precision.
std::optional<float> arch_f32(const ConfigDoc& doc, std::string_view model_type, std::string_view key);

// First of "rms_norm_eps", "rms_norm_epsilon", "layer_norm_epsilon", in single precision.
std::optional<float> parse_rms_norm_eps(const ConfigDoc& doc, std::string_view model_type);

// The nested language-model section (null when there is none usable).
const ConfigDoc* nested_text_section(const ConfigDoc& doc);
// `doc`[a][b] when `doc`[a] is an object; null otherwise.
const ConfigDoc* member_path(const ConfigDoc& doc, std::string_view a, std::string_view b);

// Keys may sit in the nested language-model section.
bool uses_text_config(std::string_view model_type);
// The Qwen 3.5 spellings and MiniCPM-V 4.6.
bool is_qwen3_5_family(std::string_view model_type);
// The Qwen gated-delta (linear attention) layers.
bool is_qwen_gated_delta_family(std::string_view model_type);
// A Gemma 4 target backbone (not the assistant drafter).
bool is_gemma4_target_model_type(std::string_view model_type);
bool is_embeddinggemma_model_type(std::string_view model_type);
bool is_raro_viderev_model_type(std::string_view model_type);
// The Deraz Ariz trunk.
bool is_qwen4_exp_family(std::string_view model_type);
bool is_minimax_m3(std::string_view model_type);
bool is_nemotron_h(std::string_view model_type);
// The Nemotron embedding encoder's spelling, or a spelling that may carry its config (a document
// that declares itself non-causal with average pooling).
bool is_nemotron_embed_config(const ConfigDoc& doc, std::string_view model_type);

bool defaults_attn_output_gate(std::string_view model_type);
bool default_moe_norm_topk_prob(std::string_view model_type);
NativeRuntimeStatus runtime_status_for_model_type(std::string_view model_type);

}  // namespace zo::core
