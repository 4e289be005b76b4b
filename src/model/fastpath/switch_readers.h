// Readers of the switches whose value is not a plain on/off flag. Each takes the variable's raw
// value (nullopt when unset or not valid UTF-8) and returns the switch's value; none fails.
// The host-dependent ones (activation type, prefill dequant) ask the GPU architecture query of
// fastpath/gpu_architecture.h only when the value does not settle the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/fastpath/switch_types.h"

namespace zo::model::fastpath {

using RawValue = std::optional<std::string_view>;

// Flag: unset gives `fallback`, a set value the truthy test.
bool read_flag(RawValue raw, bool fallback);
// Optional flag: unset gives no preference; a set value the truthy test.
std::optional<bool> read_optional_flag(RawValue raw);
// Optional count (parse_positive_usize): nothing when unset, invalid or 0.
std::optional<std::uint64_t> read_optional_count(RawValue raw);
// Count with default 0: parse_positive_usize, or 0.
std::uint64_t read_count_or_zero(RawValue raw);
// Optional number (parse_nonnegative_f32).
std::optional<float> read_optional_number(RawValue raw);
// Text: Unicode white space stripped and Unicode lower case; the empty text counts as set.
std::optional<std::string> read_lowered_text(RawValue raw);
// Path: Unicode white space stripped; empty counts as unset.
std::optional<std::string> read_path(RawValue raw);

// Presence: on when the variable is set to any text ("0" and "false" included), off when unset.
bool read_presence(RawValue raw);
// On only for exactly "1", or exactly four bytes equal to "true" ignoring case; no stripping.
bool read_gemma4_moe_long_mt(RawValue raw);
// Signed 32-bit without stripping; kept only when 4, 8, 16 or 32, else 4.
std::int32_t read_gated_delta_verify_threadgroup_y(RawValue raw);
// Stripped signed 32-bit; 0 to 8 kept, everything else gives 6.
std::int32_t read_dense_wide_gemv_vec8_max_leading(RawValue raw);
// Stripped signed 32-bit; a value >= 0 kept, a negative or invalid one gives 16384.
std::int32_t read_mtp_verify_qmm_min_n(RawValue raw);
// Stripped signed 32-bit; 2, 4, 8 or 16 kept, everything else gives 8.
std::int32_t read_mtp_verify_qmm_msg_simdgroups(RawValue raw);
// Stripped unsigned 32-bit, 0 accepted; unset or invalid give 8.
std::uint32_t read_batched_prefill_max_rows(RawValue raw);
// Stripped unsigned 32-bit, 0 accepted; unset or invalid give nothing.
std::optional<std::uint32_t> read_batched_prefill_token_budget_override(RawValue raw);
// Unstripped unsigned 64-bit, 0 accepted; unset or invalid give 512.
std::uint64_t read_embed_mean_compile_threshold(RawValue raw);
// parse_positive_usize, else 512.
std::uint64_t read_long_prompt_prefill_chunk(RawValue raw);
PipelineEvalGranularity read_pipeline_eval_granularity(RawValue raw);
PipelineGranularity read_pipeline_granularity(RawValue raw);
// Stripped unsigned 64-bit, 0 included; "off", empty and invalid texts give 0.
std::uint64_t read_pipeline_eval_tail_layers(RawValue raw);
// A positive value up to 2^31 - 1, else the GPU default (512 below generation 15, else 1024).
std::int32_t read_qwen_prefill_dequant_dense_min_seq(RawValue raw);
// "transient", "auto" (GPU default), else the truthy test (On/Off); GPU default: Transient below
// generation 15, else Off.
PrefillDequantDenseMode read_qwen_prefill_dequant_dense_mode(RawValue raw);
// Stripped, lower-cased: "1"/"on"/"true" on, "0"/"off"/"false" off, anything else no preference.
std::optional<bool> read_sibling_prefill_rotation(RawValue raw);
// Stripped integer rule; 1 to 7 kept, everything else gives 3.
std::uint64_t read_qwen_linear_throughput_mtp_depth(RawValue raw);
// Stripped integer rule, 0 included; unset or invalid give 256.
std::uint64_t read_mtp_warmup_cap(RawValue raw);
// Stripped; exactly "4" gives 4, everything else 3.
std::int32_t read_mtp_dense_head_draft_bits(RawValue raw);
// Stripped integer rule, 0 included; unset or invalid give 0.
std::uint64_t read_mtp_verify_submit_layer_interval(RawValue raw);
// Unset off; exactly "0" off; any other value (even "", "false", " 0") on.
bool read_mtp_linear_exact_replay(RawValue raw);
// Exactly "reset" gives false (reset); anything else, and unset, true (preserve).
bool read_mtp_ngram_cache_preserved(RawValue raw);
// Unset reads as "on"; stripped, ASCII lower-cased: "0"/"no"/"off"/"false" Off, "force" Forced,
// anything else Gemma4Only.
Gemma4LoopDetectionMode read_gemma4_loop_detection_mode(RawValue raw);
// Unset or "auto": by GPU generation (Float16 below 15, else Bfloat16; Bfloat16 when the query
// fails); stripped empty text Bfloat16; "f16"/"fp16"/"half"/"float16" Float16; else Bfloat16.
mlx_sys::MlxDtype read_activation_dtype(RawValue raw);

}  // namespace zo::model::fastpath
