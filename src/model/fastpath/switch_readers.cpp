/*
 * Turns the raw text of a variable into a typed switch value, and turns those values back into
 * display text. Each reader settles unset and unusable input itself, with a default or an empty
 * optional, so callers have no error path. The small optional readers at the top serve as building
 * blocks for some of the later ones. Three readers take their default from the GPU generation, and
 * they query it only once the text has failed to decide. Trimming, case and range rules differ
 * between readers, so check each one before sharing code.
 */
#include "model/fastpath/switch_readers.h"

#include <limits>

#include "base/text.h"
#include "model/fastpath/gpu_architecture.h"
#include "model/fastpath/parse.h"

namespace zo::model::fastpath {
namespace {

// The GPU generation is "below 15" only when it is known.
bool gpu_generation_below_15() {
  const auto generation = hardware::current_gpu_generation();
  // An unknown generation takes the same defaults as 15 and newer: 1024, Off and Bfloat16.
  return generation.has_value() && *generation < 15;
}

}  // namespace

// The fallback covers only an unset variable. Set text, even empty or unknown, is judged by
// parse_bool_value, whatever the fallback is.
bool read_flag(RawValue raw, bool fallback) { return raw ? parse_bool_value(*raw) : fallback; }

std::optional<bool> read_optional_flag(RawValue raw) {
  if (!raw) return std::nullopt;
  return parse_bool_value(*raw);
}

std::optional<std::uint64_t> read_optional_count(RawValue raw) {
  return raw ? parse_positive_usize(*raw) : std::nullopt;
}

std::uint64_t read_count_or_zero(RawValue raw) { return read_optional_count(raw).value_or(0); }

std::optional<float> read_optional_number(RawValue raw) { return raw ? parse_nonnegative_f32(*raw) : std::nullopt; }

// Text of only white space gives an engaged, empty string, whereas read_path gives nothing for the
// same input.
std::optional<std::string> read_lowered_text(RawValue raw) {
  if (!raw) return std::nullopt;
  return unicode_lower(base::trim_unicode_white_space(*raw));
}

std::optional<std::string> read_path(RawValue raw) {
  if (!raw) return std::nullopt;
  const std::string_view path = base::trim_unicode_white_space(*raw);
  if (path.empty()) return std::nullopt;
  // The copy is needed because the view points into the caller's text, which may not outlive the
  // call.
  return std::string(path);
}

bool read_gemma4_moe_long_mt(RawValue raw) {
  if (!raw) return false;
  // The length is tested before the content, so "TRUE" is on, while " true" with five bytes and
  // "yes" with three are off.
  if (raw->size() == 1) return *raw == "1";
  if (raw->size() == 4) return base::equals_ignore_ascii_case(*raw, "true");
  return false;
}

std::int32_t read_gated_delta_verify_threadgroup_y(RawValue raw) {
  if (!raw) return 4;
  const auto v = parse_i32_digits(*raw);
  // A number outside the set is not rounded to a neighbour: 12 gives 4, not 8 or 16.
  if (v && (*v == 4 || *v == 8 || *v == 16 || *v == 32)) return *v;
  return 4;
}

namespace {

// Unset and invalid text both become an empty optional, so each caller below needs only one
// default.
std::optional<std::int32_t> stripped_i32(RawValue raw) {
  if (!raw) return std::nullopt;
  return parse_i32_digits(base::trim_unicode_white_space(*raw));
}

}  // namespace

std::int32_t read_dense_wide_gemv_vec8_max_leading(RawValue raw) {
  const auto v = stripped_i32(raw);
  // Out-of-range numbers take the default instead of the nearest bound: "8" gives 8, but "9" gives
  // 6. The test of v comes first because reading an empty optional is undefined.
  return v && *v >= 0 && *v <= 8 ? *v : 6;
}

std::int32_t read_mtp_verify_qmm_min_n(RawValue raw) {
  const auto v = stripped_i32(raw);
  return v && *v >= 0 ? *v : 16384;
}

std::int32_t read_mtp_verify_qmm_msg_simdgroups(RawValue raw) {
  const auto v = stripped_i32(raw);
  // Here too an unlisted number takes the default, so "6" gives 8.
  return v && (*v == 2 || *v == 4 || *v == 8 || *v == 16) ? *v : 8;
}

std::uint32_t read_batched_prefill_max_rows(RawValue raw) {
  if (!raw) return 8;
  return parse_u32_digits(base::trim_unicode_white_space(*raw)).value_or(8);
}

std::optional<std::uint32_t> read_batched_prefill_token_budget_override(RawValue raw) {
  if (!raw) return std::nullopt;
  return parse_u32_digits(base::trim_unicode_white_space(*raw));
}

bool read_presence(RawValue raw) { return raw.has_value(); }

std::uint64_t read_embed_mean_compile_threshold(RawValue raw) {
  if (!raw) return 512;
  return parse_u64_digits(*raw).value_or(512);
}

// Zero counts as missing here and gives 512, unlike the compile threshold above, which keeps a 0.
std::uint64_t read_long_prompt_prefill_chunk(RawValue raw) { return read_optional_count(raw).value_or(512); }

// An empty brace result means Off with n at 0, and every malformed text ends there. For example, "
// Yield: 250 " is trimmed, split at the colon into "Yield" and " 250", and becomes Yield with n
// 250. "block:0" gives Off, which keeps n at 1 or more for Block and Yield. The word before the
// colon is not trimmed again, so "block :4" is also Off.
PipelineEvalGranularity read_pipeline_eval_granularity(RawValue raw) {
  using Mode = PipelineEvalGranularity::Mode;
  if (!raw) return {};
  const std::string_view text = base::trim_unicode_white_space(*raw);
  if (text.empty() || base::equals_ignore_ascii_case(text, "off")) return {};
  if (base::equals_ignore_ascii_case(text, "layer")) return {Mode::Layer, 0};
  if (base::equals_ignore_ascii_case(text, "sublayer")) return {Mode::Sublayer, 0};
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view word = text.substr(0, colon);
  const bool block = base::equals_ignore_ascii_case(word, "block");
  if (!block && !base::equals_ignore_ascii_case(word, "yield")) return {};
  const auto n = parse_u64_digits(base::trim_unicode_white_space(text.substr(colon + 1)));
  if (!n || *n == 0) return {};
  return {block ? Mode::Block : Mode::Yield, *n};
}

// The syntax resembles the reader above, but a bad count is treated differently. Once the word is
// "block" and a colon follows, the mode is Block: "block:x" and "block:" give 4, and "block:0"
// gives 1. Plain "block" without a colon is Off. The word is trimmed here, so "block :2" works.
PipelineGranularity read_pipeline_granularity(RawValue raw) {
  using Mode = PipelineGranularity::Mode;
  if (!raw) return {};
  const std::string_view text = base::trim_unicode_white_space(*raw);
  if (text.empty() || base::equals_ignore_ascii_case(text, "off")) return {};
  if (base::equals_ignore_ascii_case(text, "layer")) return {Mode::Layer, 0};
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  if (!base::equals_ignore_ascii_case(base::trim_unicode_white_space(text.substr(0, colon)), "block")) return {};
  const auto n = parse_u64_digits(base::trim_unicode_white_space(text.substr(colon + 1)));
  if (!n) return {Mode::Block, 4};
  return {Mode::Block, *n == 0 ? 1 : *n};
}

std::uint64_t read_pipeline_eval_tail_layers(RawValue raw) {
  if (!raw) return 0;
  return parse_unsigned_integer(*raw).value_or(0);
}

std::int32_t read_qwen_prefill_dequant_dense_min_seq(RawValue raw) {
  const auto v = read_optional_count(raw);
  // The range is checked before the cast, because 2147483648 and above do not fit the signed
  // result. Such values fall through to the GPU default, as do unset, zero and invalid ones.
  if (v && *v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return static_cast<std::int32_t>(*v);
  }
  return gpu_generation_below_15() ? 512 : 1024;
}

PrefillDequantDenseMode read_qwen_prefill_dequant_dense_mode(RawValue raw) {
  if (raw) {
    const std::string text = base::ascii_lowercase(base::trim_whatwg_white_space(*raw));
    if (text == "transient") return PrefillDequantDenseMode::Transient;
    // Only "auto" leaves this block without returning and joins the unset case below. Empty text
    // is therefore a truth test, not a request for the GPU default.
    if (text != "auto") return parse_bool_value(text) ? PrefillDequantDenseMode::On : PrefillDequantDenseMode::Off;
  }
  return gpu_generation_below_15() ? PrefillDequantDenseMode::Transient : PrefillDequantDenseMode::Off;
}

std::optional<bool> read_sibling_prefill_rotation(RawValue raw) {
  if (!raw) return std::nullopt;
  const std::string text = base::ascii_lowercase(base::trim_unicode_white_space(*raw));
  if (text == "1" || text == "on" || text == "true") return true;
  if (text == "0" || text == "off" || text == "false") return false;
  // Words that other flags may accept, such as "yes", express no preference here.
  return std::nullopt;
}

std::uint64_t read_qwen_linear_throughput_mtp_depth(RawValue raw) {
  if (!raw) return 3;
  const auto v = parse_unsigned_integer(*raw);
  // A depth of 8 gives 3, not the upper limit 7.
  return v && *v >= 1 && *v <= 7 ? *v : 3;
}

std::uint64_t read_mtp_warmup_cap(RawValue raw) {
  if (!raw) return 256;
  return parse_unsigned_integer(*raw).value_or(256);
}

std::int32_t read_mtp_dense_head_draft_bits(RawValue raw) {
  if (!raw) return 3;
  // This compares text, not numbers, so "04" and "+4" give 3.
  return base::trim_unicode_white_space(*raw) == "4" ? 4 : 3;
}

std::uint64_t read_mtp_verify_submit_layer_interval(RawValue raw) {
  if (!raw) return 0;
  return parse_unsigned_integer(*raw).value_or(0);
}

bool read_mtp_linear_exact_replay(RawValue raw) { return raw && *raw != "0"; }

bool read_mtp_ngram_cache_preserved(RawValue raw) { return !(raw && *raw == "reset"); }

Gemma4LoopDetectionMode read_gemma4_loop_detection_mode(RawValue raw) {
  // Substituting "on" lets an unset variable follow the same path as set text. "on" matches
  // neither list below and so ends as Gemma4Only.
  const std::string text = base::ascii_lowercase(base::trim_unicode_white_space(raw.value_or("on")));
  if (text == "0" || text == "no" || text == "off" || text == "false") return Gemma4LoopDetectionMode::Off;
  if (text == "force") return Gemma4LoopDetectionMode::Forced;
  return Gemma4LoopDetectionMode::Gemma4Only;
}

mlx_sys::MlxDtype read_activation_dtype(RawValue raw) {
  if (raw) {
    const std::string text = base::ascii_lowercase(base::trim_unicode_white_space(*raw));
    if (text == "f16" || text == "fp16" || text == "half" || text == "float16") return mlx_sys::MlxDtype::Float16;
    // Returning here for unknown words keeps them from reaching the GPU query, which only unset
    // and "auto" do.
    if (text != "auto") return mlx_sys::MlxDtype::Bfloat16;  // "bf16", "", and every unknown word
  }
  return gpu_generation_below_15() ? mlx_sys::MlxDtype::Float16 : mlx_sys::MlxDtype::Bfloat16;
}

std::string value_text(PrefillDequantDenseMode v) {
  switch (v) {
    case PrefillDequantDenseMode::Off: return "Off";
    case PrefillDequantDenseMode::On: return "On";
    case PrefillDequantDenseMode::Transient: return "Transient";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new enumerator has no case.
  return "?";
}

// The count is printed only for Block and Yield, the two modes in which it carries meaning.
std::string value_text(const PipelineEvalGranularity& v) {
  using Mode = PipelineEvalGranularity::Mode;
  switch (v.mode) {
    case Mode::Off: return "Off";
    case Mode::Layer: return "Layer";
    case Mode::Block: return "Block(" + std::to_string(v.n) + ")";
    case Mode::Sublayer: return "Sublayer";
    case Mode::Yield: return "Yield(" + std::to_string(v.n) + ")";
  }
  return "?";
}

std::string value_text(const PipelineGranularity& v) {
  using Mode = PipelineGranularity::Mode;
  switch (v.mode) {
    case Mode::Off: return "Off";
    case Mode::Layer: return "Layer";
    case Mode::Block: return "Block(" + std::to_string(v.n) + ")";
  }
  return "?";
}

std::string value_text(Gemma4LoopDetectionMode v) {
  switch (v) {
    case Gemma4LoopDetectionMode::Off: return "Off";
    case Gemma4LoopDetectionMode::Forced: return "Forced";
    case Gemma4LoopDetectionMode::Gemma4Only: return "Gemma4Only";
  }
  return "?";
}

std::string value_text(mlx_sys::MlxDtype v) { return mlx_sys::debug_name(v); }

}  // namespace zo::model::fastpath
