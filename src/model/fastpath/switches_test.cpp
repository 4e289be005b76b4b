/*
 * Checks the switch registry and the accessors behind it from two sides. Tables of raw and
 * expected texts go through find_switch and parse_text, which work on the text handed in, so those
 * tests need no environment setup. The accessor tests go through the process environment and the
 * stored values instead, and first call reset_switch_cells_for_testing so that an earlier reading
 * cannot decide the result. The expected defaults assume that no GPU architecture query is
 * installed; the one test that installs a query puts the previous one back before it ends.
 */
#include "model/fastpath/switches.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "model/fastpath/gpu_architecture.h"
#include "model/fastpath/switch_cell.h"

namespace zo::model::fastpath {
namespace {

// Every value a switch takes for one raw value. nullptr stands for "unset".
struct Case {
  // Key for find_switch; a name that no registry row carries ends the table test at that row.
  const char* variable;
  // Null and "" are different inputs: ZO_MLX_DENSE_FFN_COMPILE is on when unset but off when set
  // to the empty text.
  const char* raw;
  // Written as parse_text renders it. Text values carry their own quotes, so an empty text
  // ("\"\"") stays distinct from a missing value ("none"): three spaces give the first for
  // ZO_DIFFUSION_SAMPLER and the second for ZO_MLX_PREFIX_CACHE_DIR.
  const char* expected;
};

// The rows of one variable probe the edges of its rule, because switches with similar names parse
// differently: "block:0" gives Off for ZO_MLX_PIPELINE_EVAL_GRANULARITY but Block(1) for
// ZO_MLX_PIPELINE_GRANULARITY. Range limits are covered too: for ZO_MLX_BATCHED_PREFILL_ROWS the
// text 4294967296 is 2^32, one more than a 32-bit unsigned integer holds, and must give the
// default 8 instead of wrapping to 0.
const Case kCases[] = {
    // Flags with default off and on: the truthy test, the empty text turns a default-on flag off.
    {"ZO_MLX_DENSE_WIDE_GEMV", nullptr, "off"},
    {"ZO_MLX_DENSE_WIDE_GEMV", " TRUE\t", "on"},
    {"ZO_MLX_DENSE_WIDE_GEMV", "true\xC2\xA0", "off"},
    {"ZO_MLX_DENSE_FFN_COMPILE", nullptr, "on"},
    {"ZO_MLX_DENSE_FFN_COMPILE", "", "off"},
    {"ZO_MLX_DENSE_FFN_COMPILE", "off", "off"},
    {"ZO_MLX_DENSE_FFN_COMPILE", "yes", "on"},
    {"ZO_MLX_QWEN_GATED_DELTA_DECODE_METAL", "no", "off"},
    {"ZO_MLX_QWEN_GATED_DELTA_DECODE_METAL", " yes ", "on"},
    {"ZO_NO_SPEC", "1", "on"},
    {"ZO_NO_SPEC", "no", "off"},
    {"ZO_MLX_FLASH_NEXT_PREFILL_EXPERT_SORT", "", "off"},
    // Strict flag: exactly "1" or "true" in any case, nothing stripped.
    {"ZO_MLX_GEMMA4_MOE_LONG_MT", "TRUE", "on"},
    {"ZO_MLX_GEMMA4_MOE_LONG_MT", "1", "on"},
    {"ZO_MLX_GEMMA4_MOE_LONG_MT", "yes", "off"},
    {"ZO_MLX_GEMMA4_MOE_LONG_MT", "on", "off"},
    {"ZO_MLX_GEMMA4_MOE_LONG_MT", " 1", "off"},
    {"ZO_MLX_GEMMA4_MOE_LONG_MT", "true ", "off"},
    // Counts of the expert paths.
    {"ZO_MLX_MOE_SWIGLU_PREFILL_MAX_SEQ", nullptr, "0"},
    {"ZO_MLX_MOE_SWIGLU_PREFILL_MAX_SEQ", "512", "512"},
    {"ZO_MLX_MOE_SHARED_FUSION_SEQ_THRESHOLD", "0", "none"},
    {"ZO_MLX_MOE_SHARED_FUSION_SEQ_THRESHOLD", "-5", "none"},
    {"ZO_MLX_MOE_SHARED_FUSION_SEQ_THRESHOLD", "abc", "none"},
    {"ZO_MLX_MOE_SHARED_FUSION_SEQ_THRESHOLD", "128", "128"},
    // Verify-window product and wide GEMV tuning: stripped signed integers with their ranges.
    {"ZO_MLX_MTP_VERIFY_QMM_MIN_N", nullptr, "16384"},
    {"ZO_MLX_MTP_VERIFY_QMM_MIN_N", "0", "0"},
    {"ZO_MLX_MTP_VERIFY_QMM_MIN_N", " 4096 ", "4096"},
    {"ZO_MLX_MTP_VERIFY_QMM_MIN_N", "-1", "16384"},
    {"ZO_MLX_MTP_VERIFY_QMM_MIN_N", "lots", "16384"},
    {"ZO_MLX_MTP_VERIFY_QMM_MSG_SIMDGROUPS", nullptr, "8"},
    {"ZO_MLX_MTP_VERIFY_QMM_MSG_SIMDGROUPS", "16", "16"},
    {"ZO_MLX_MTP_VERIFY_QMM_MSG_SIMDGROUPS", "+2", "2"},
    {"ZO_MLX_MTP_VERIFY_QMM_MSG_SIMDGROUPS", "12", "8"},
    {"ZO_MLX_MTP_VERIFY_QMM_MSG_SIMDGROUPS", "32", "8"},
    {"ZO_MLX_DENSE_WIDE_GEMV_VEC8_MAX_LEADING", nullptr, "6"},
    {"ZO_MLX_DENSE_WIDE_GEMV_VEC8_MAX_LEADING", "0", "0"},
    {"ZO_MLX_DENSE_WIDE_GEMV_VEC8_MAX_LEADING", "8", "8"},
    {"ZO_MLX_DENSE_WIDE_GEMV_VEC8_MAX_LEADING", "9", "6"},
    {"ZO_MLX_DENSE_WIDE_GEMV_VEC8_MAX_LEADING", "-1", "6"},
    // Threadgroup height: signed, unstripped, only 4/8/16/32.
    {"ZO_MLX_MTP_GDN_TGY", nullptr, "4"},
    {"ZO_MLX_MTP_GDN_TGY", "8", "8"},
    {"ZO_MLX_MTP_GDN_TGY", "+16", "16"},
    {"ZO_MLX_MTP_GDN_TGY", "032", "32"},
    {"ZO_MLX_MTP_GDN_TGY", "64", "4"},
    {"ZO_MLX_MTP_GDN_TGY", "12", "4"},
    {"ZO_MLX_MTP_GDN_TGY", "2", "4"},
    {"ZO_MLX_MTP_GDN_TGY", "0", "4"},
    {"ZO_MLX_MTP_GDN_TGY", "-8", "4"},
    {"ZO_MLX_MTP_GDN_TGY", " 8", "4"},
    {"ZO_MLX_MTP_GDN_TGY", "", "4"},
    // Prefill choices and counts.
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE", "Transient", "Transient"},
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE", "1", "On"},
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE", "TRUE", "On"},
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE", "0", "Off"},
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE", "", "Off"},
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE", "maybe", "Off"},
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE", " auto ", "Off"},  // GPU default; no GPU known here
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE_MIN_SEQ", "300", "300"},
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE_MIN_SEQ", "0", "1024"},
    {"ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE_MIN_SEQ", "3000000000", "1024"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", nullptr, "Off"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "Layer", "Layer"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "SUBLAYER", "Sublayer"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "block:4", "Block(4)"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "block: 4", "Block(4)"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "block :4", "Off"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "block:0", "Off"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "block:", "Off"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "yield:x", "Off"},
    {"ZO_MLX_PIPELINE_EVAL_GRANULARITY", "yield:250", "Yield(250)"},
    {"ZO_MLX_PIPELINE_GRANULARITY", "block:8", "Block(8)"},
    {"ZO_MLX_PIPELINE_GRANULARITY", " block : 8 ", "Block(8)"},
    {"ZO_MLX_PIPELINE_GRANULARITY", "block:0", "Block(1)"},
    {"ZO_MLX_PIPELINE_GRANULARITY", "block:", "Block(4)"},
    {"ZO_MLX_PIPELINE_GRANULARITY", "block:x", "Block(4)"},
    {"ZO_MLX_PIPELINE_GRANULARITY", "block:-3", "Block(4)"},
    {"ZO_MLX_PIPELINE_GRANULARITY", "blocks:8", "Off"},
    {"ZO_MLX_PIPELINE_GRANULARITY", "sublayer", "Off"},
    {"ZO_MLX_PIPELINE_GRANULARITY", "LAYER", "Layer"},
    {"ZO_MLX_PIPELINE_EVAL_TAIL_LAYERS", "2", "2"},
    {"ZO_MLX_PIPELINE_EVAL_TAIL_LAYERS", "OFF", "0"},
    {"ZO_MLX_PIPELINE_EVAL_TAIL_LAYERS", "-1", "0"},
    {"ZO_EMBED_NO_COMPILE", nullptr, "off"},
    {"ZO_EMBED_NO_COMPILE", "0", "on"},
    {"ZO_EMBED_NO_COMPILE", "false", "on"},
    {"ZO_EMBED_NO_COMPILE", "", "on"},
    {"ZO_EMBED_MEAN_COMPILE_THRESHOLD", "0", "0"},
    {"ZO_EMBED_MEAN_COMPILE_THRESHOLD", " 64", "512"},
    {"ZO_MLX_BATCHED_PREFILL_ROWS", "0", "0"},
    {"ZO_MLX_BATCHED_PREFILL_ROWS", " 4 ", "4"},
    {"ZO_MLX_BATCHED_PREFILL_ROWS", "4294967296", "8"},
    {"ZO_MLX_BATCHED_PREFILL_TOKENS", "0", "0"},
    {"ZO_MLX_BATCHED_PREFILL_TOKENS", "", "none"},
    {"ZO_MLX_LONG_PROMPT_PREFILL_CHUNK", "0", "512"},
    {"ZO_MLX_LONG_PROMPT_PREFILL_CHUNK", "256", "256"},
    {"ZO_MLX_MLA_PREFILL_CHUNK", "32", "32"},
    {"ZO_MLX_SIBLING_PREFILL_ROTATION", "TRUE", "on"},
    {"ZO_MLX_SIBLING_PREFILL_ROTATION", "False", "off"},
    {"ZO_MLX_SIBLING_PREFILL_ROTATION", "yes", "none"},
    {"ZO_MLX_SIBLING_PREFILL_ROTATION", "", "none"},
    // Speculation.
    {"ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "7", "7"},
    {"ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "+5", "5"},
    {"ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", " 2 ", "2"},
    {"ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "8", "3"},
    {"ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "0", "3"},
    {"ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "-2", "3"},
    {"ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "3.5", "3"},
    {"ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "", "3"},
    {"ZO_MLX_QWEN_LINEAR_MTP_EXACT", nullptr, "none"},
    {"ZO_MLX_QWEN_LINEAR_MTP_EXACT", "0", "off"},
    {"ZO_MLX_QWEN_LINEAR_MTP_EXACT", "on", "on"},
    {"ZO_MLX_MTP_DENSE_HEAD_DRAFT_BITS", " 4", "4"},
    {"ZO_MLX_MTP_DENSE_HEAD_DRAFT_BITS", "44", "3"},
    {"ZO_MLX_MTP_DENSE_HEAD_DRAFT_BITS", "5", "3"},
    {"ZO_MLX_MTP_DENSE_HEAD_DRAFT_BITS", "four", "3"},
    {"ZO_MLX_MTP_WARMUP_CAP", "0", "0"},
    {"ZO_MLX_MTP_WARMUP_CAP", "1024", "1024"},
    {"ZO_MLX_MTP_WARMUP_CAP", "abc", "256"},
    {"ZO_MLX_MTP_WARMUP_CAP", "-1", "256"},
    {"ZO_MLX_MTP_VERIFY_SUBMIT_LAYERS", "abc", "0"},
    {"ZO_MLX_MTP_VERIFY_SUBMIT_LAYERS", "6", "6"},
    {"ZO_MLX_MTP_LINEAR_EXACT_REPLAY", nullptr, "off"},
    {"ZO_MLX_MTP_LINEAR_EXACT_REPLAY", "0", "off"},
    {"ZO_MLX_MTP_LINEAR_EXACT_REPLAY", "false", "on"},
    {"ZO_MLX_MTP_LINEAR_EXACT_REPLAY", "off", "on"},
    {"ZO_MLX_MTP_LINEAR_EXACT_REPLAY", "", "on"},
    {"ZO_MLX_MTP_LINEAR_EXACT_REPLAY", " 0", "on"},
    {"ZO_MLX_MTP_NGRAM_CACHE_POLICY", "reset", "off"},
    {"ZO_MLX_MTP_NGRAM_CACHE_POLICY", "RESET", "on"},
    {"ZO_MLX_MTP_NGRAM_CACHE_POLICY", " reset", "on"},
    {"ZO_MLX_MTP_NGRAM_CACHE_POLICY", "clear", "on"},
    {"ZO_MLX_MTP_FIXED_DRAFT_DEPTH", "0", "none"},
    {"ZO_MLX_MTP_FIXED_DRAFT_DEPTH", "9", "9"},
    // Diffusion overrides.
    {"ZO_DIFFUSION_ENTROPY_THRESHOLD", "0", "0"},
    {"ZO_DIFFUSION_ENTROPY_THRESHOLD", "-0.5", "none"},
    {"ZO_DIFFUSION_CONFIDENCE_THRESHOLD", " .75 ", "0.75"},
    {"ZO_DIFFUSION_MAX_STEPS", "0", "none"},
    {"ZO_DIFFUSION_MAX_STEPS", "64", "64"},
    {"ZO_DIFFUSION_SAMPLER", " Confidence_Threshold ", "\"confidence_threshold\""},
    {"ZO_DIFFUSION_SAMPLER", "   ", "\"\""},
    {"ZO_DIFFUSION_TEMPERATURE_SCHEDULE", "Exponential", "\"exponential\""},
    {"ZO_DIFFUSION_STEPS_PER_ENGINE_STEP", "0", "none"},
    // Runtime.
    {"ZO_GEMMA4_LOOP_DETECTION", nullptr, "Gemma4Only"},
    {"ZO_GEMMA4_LOOP_DETECTION", "OFF", "Off"},
    {"ZO_GEMMA4_LOOP_DETECTION", " no ", "Off"},
    {"ZO_GEMMA4_LOOP_DETECTION", "Force", "Forced"},
    {"ZO_GEMMA4_LOOP_DETECTION", "forced", "Gemma4Only"},
    {"ZO_GEMMA4_LOOP_DETECTION", "yes", "Gemma4Only"},
    {"ZO_GEMMA4_LOOP_DETECTION", "", "Gemma4Only"},
    {"ZO_MLX_PREFIX_CACHE_DIR", "   ", "none"},
    {"ZO_MLX_PREFIX_CACHE_DIR", " /tmp/cache ", "\"/tmp/cache\""},
    // Activation element type (no GPU known here: the automatic choice is Bfloat16).
    {"ZO_MLX_ACTIVATION_DTYPE", " FP16 ", "Float16"},
    {"ZO_MLX_ACTIVATION_DTYPE", "half", "Float16"},
    {"ZO_MLX_ACTIVATION_DTYPE", "bfloat16", "Bfloat16"},
    {"ZO_MLX_ACTIVATION_DTYPE", "whatever", "Bfloat16"},
    {"ZO_MLX_ACTIVATION_DTYPE", "", "Bfloat16"},
    {"ZO_MLX_ACTIVATION_DTYPE", "auto", "Bfloat16"},
};

// Runs each row through the parser alone, so neither the real environment nor a value stored by an
// accessor can change the outcome.
TEST(Switches, ParseRulesTable) {
  for (const Case& c : kCases) {
    const SwitchSpec* spec = find_switch(c.variable);
    // ASSERT leaves the whole test, not just this row, since the next step dereferences spec.
    ASSERT_NE(spec, nullptr) << c.variable;
    // A null pointer must not reach the string_view constructor, which would read through it to
    // find the length. Null therefore becomes nullopt, while "" becomes a present, empty view.
    const auto raw = c.raw ? std::optional<std::string_view>(c.raw) : std::nullopt;
    // parse_text returns a std::string, so this compares characters and not pointers. EXPECT lets
    // the remaining rows run after a mismatch, and the message names the variable and its raw
    // value because the loop gives no other hint which row failed.
    EXPECT_EQ(spec->parse_text(raw), c.expected) << c.variable << " = " << (c.raw ? c.raw : "<unset>");
  }
}

// The default of every switch that is not an on/off flag (flags are checked by group below).
const std::map<std::string, std::string> kValueDefaults = {
    {"moe_packed_swiglu_prefill_max_seq", "0"},
    {"dense_wide_gemv_vec8_max_leading", "6"},
    {"mtp_verify_qmm_min_n", "16384"},
    {"mtp_verify_qmm_msg_simdgroups", "8"},
    {"moe_shared_fusion_seq_threshold", "none"},
    {"gemma4_moe_long_mt_enabled", "off"},
    {"gated_delta_verify_threadgroup_y_env", "4"},
    {"batched_prefill_max_rows", "8"},
    {"batched_prefill_token_budget_override", "none"},
    {"embed_mean_compile_threshold", "512"},
    {"long_prompt_prefill_chunk", "512"},
    {"mla_cold_prefill_chunk_override", "none"},
    {"mla_prefill_chunk_override", "none"},
    {"pipeline_eval_granularity", "Off"},
    {"pipeline_eval_tail_layers", "0"},
    {"pipeline_granularity", "Off"},
    {"qwen_prefill_dequant_dense_min_seq", "1024"},
    {"qwen_prefill_dequant_dense_mode", "Off"},
    {"sibling_prefill_rotation", "none"},
    {"qwen_linear_throughput_mtp_depth", "3"},
    {"qwen_linear_mtp_exact_env_override", "none"},
    {"mtp_fixed_draft_depth", "none"},
    {"mtp_warmup_cap", "256"},
    {"mtp_dense_head_draft_bits", "3"},
    {"mtp_verify_submit_layer_interval", "0"},
    {"mtp_linear_exact_replay_enabled", "off"},
    {"mtp_ngram_cache_preserved", "on"},
    {"diffusion_entropy_threshold", "none"},
    {"diffusion_acceptance_rate_threshold", "none"},
    {"diffusion_confidence_threshold", "none"},
    {"diffusion_entropy_plateau_delta", "none"},
    {"diffusion_sc_skip_acceptance_rate", "none"},
    {"diffusion_max_steps", "none"},
    {"diffusion_check_interval", "none"},
    {"diffusion_sampler", "none"},
    {"diffusion_temperature_schedule", "none"},
    {"diffusion_steps_per_engine_step", "none"},
    {"prefix_cache_dir", "none"},
    {"gemma4_loop_detection_mode", "Gemma4Only"},
    {"activation_dtype", "Bfloat16"},
};

// Per group: how many switches, and exactly which flags are on when nothing is set.
struct GroupDefaults {
  // Selects the registry rows that the other two fields describe.
  SwitchGroup group;
  // Counts rows of every kind in the group, flags and values alike.
  std::size_t count;
  // Accessor names, not variable names. Value switches never belong here, even when their default
  // text is "on"; those are listed in kValueDefaults.
  std::set<std::string> on_by_default;
};

// Every SwitchGroup has an entry and the counts add up to 271, the registry size checked below. A
// new switch therefore needs its group's count and that total raised, plus its name in
// on_by_default if it is a flag that starts on, or an entry in kValueDefaults if it is not a plain
// on/off flag.
const GroupDefaults kGroups[] = {
    {SwitchGroup::kFeedForward,
     56,
     {"gemma4_split_prefill_ffn_enabled", "exact_dense_weight_t_gemv_enabled", "invariant_qmv_bf16_q4_enabled",
      "exact_lm_head_window_invariant_enabled", "dense_ffn_compile_env", "dense_ffn_compile_prefill_enabled",
      "prefill_ffn_compile_swiglu_enabled", "geglu_mul_metal_enabled", "dense_swiglu_packed_metal_enabled",
      "dense_geglu_packed_metal_enabled", "qwen_dense_ffn_gate_up_matvec_metal_enabled",
      "dense_ffn_gate_up_packing_enabled"}},
    {SwitchGroup::kAttention,
     34,
     {"gemma4_attn_norm_qkv_fuse_p128_enabled", "qwen_direct_cpp_qk_norm_rope_enabled",
      "dense_attention_qkv_packing_enabled", "gemma4_fused_prefill_attention_p128_enabled",
      "multi_token_f32_attention_enabled", "qwen_prefill_skip_unused_f32_sdpa_enabled",
      "gemma4_prefill_skip_unused_f32_sdpa_enabled", "hy_v3_prefill_skip_f32_sdpa_enabled", "nax_attention_allowed",
      "multi_token_window_views_enabled_env", "gemma4_prefill_skip_unused_layer_masks_enabled",
      "exact_size_first_kv_enabled"}},
    {SwitchGroup::kMoe,
     13,
     {"moe_swiglu_packed_metal_enabled", "moe_geglu_packed_metal_enabled", "moe_fuse_shared_expert_add_enabled",
      "qwen3_moe_narrow_softmax_enabled", "qwen_moe_prefill_single_2048_enabled"}},
    {SwitchGroup::kLinearAttention,
     36,
     {"linear_attention_projection_packing_enabled", "linear_attention_rms_norm_gate_metal_enabled",
      "qwen_direct_cpp_linear_attention_inputs_enabled", "qwen_direct_cpp_linear_attention_post_input_enabled",
      "qwen_gated_delta_decode_metal_enabled", "qwen_linear_attention_decode_post_input_metal_enabled"}},
    {SwitchGroup::kPrefill,
     37,
     {"gemma4_prefill_bf16_embed_enabled", "gemma4_prefill_skip_unused_embed_clip_enabled",
      "gemma4_prefill_skip_unused_last_residual_enabled"}},
    {SwitchGroup::kSpeculation,
     49,
     {"qwen_linear_throughput_mtp_enabled", "mtp_compiled_head_enabled", "mtp_compiled_head_fixed_kv_enabled",
      "mtp_dense_head_draft_q4_enabled", "mtp_async_dual_gate_up_enabled", "mtp_rebind_verify_fa_enabled",
      "decode_mtp_target_prob_workspace_enabled", "mtp_skip_prefix_checkpoint_enabled",
      "mtp_la_out_proj_silu_mul_qmm_enabled", "gemma4_assistant_mtp_coalesced_verify_enabled",
      "gemma4_assistant_mtp_sequential_oracle_enabled", "gemma4_assistant_mtp_cycle_guard_enabled",
      "gemma4_assistant_mtp_sensitive_f32_enabled", "gemma4_assistant_deep_needs_first_conf_enabled"}},
    {SwitchGroup::kDiffusion, 16, {}},
    {SwitchGroup::kDerazAriz,
     7,
     {"flash_next_qsa_device_select_enabled", "flash_next_qsa_device_select_multi_enabled",
      "flash_next_qsa_batched_attention_enabled", "flash_next_qsa_dense_short_context_enabled",
      "flash_next_gdn_prefill_mlx_enabled", "flash_next_prefill_expert_sort_enabled"}},
    {SwitchGroup::kRuntime,
     20,
     {"think_soft_close_enabled", "decode_sampling_gpu_topk_enabled", "load_kernel_warmup_enabled",
      "auto_buffer_caps_enabled", "f32_pack_bf16_normalize_enabled", "rotating_sliding_decode_enabled",
      "rotating_bounded_rollback_enabled", "batched_shared_projections_enabled", "dense_long_mt_bf16_fold_enabled_env",
      "gemma4_per_layer_input_gate_compile_enabled", "layer_scalar_fused_add_enabled"}},
    {SwitchGroup::kHost, 1, {}},
    {SwitchGroup::kShared, 2, {}},
};

// Checks the registry as a whole first (unique names, total size), then each group against its
// entry in kGroups.
TEST(Switches, RegistryDefaults) {
  // Both sets hold views, not copies, so they depend on the characters behind the registry's names
  // staying alive while the test runs.
  std::set<std::string_view> variables;
  std::set<std::string_view> accessors;
  for (const SwitchSpec& s : switch_registry()) {
    // insert reports false in second when the name is already present. Uniqueness matters because
    // find_switch returns a single row per variable, so a second row for the same one could not be
    // reached through it.
    EXPECT_TRUE(variables.insert(s.variable).second) << "duplicate variable " << s.variable;
    EXPECT_TRUE(accessors.insert(s.accessor).second) << "duplicate accessor " << s.accessor;
  }
  EXPECT_EQ(switch_registry().size(), 271u);  // 269 execution switches and two shared flags

  for (const GroupDefaults& g : kGroups) {
    std::size_t count = 0;
    std::set<std::string> on;
    for (const SwitchSpec& s : switch_registry()) {
      // Rows of other groups are skipped before counting; each group makes its own pass over the
      // registry.
      if (s.group != g.group) continue;
      ++count;
      // nullopt stands for an unset variable, so the default is seen even when the variable is set
      // in the shell that runs the test. Host-dependent defaults such as activation_dtype match
      // kValueDefaults only while no GPU query is installed.
      const std::string dflt = s.parse_text(std::nullopt);
      // kOptionalFlag is left to the else branch, because its unset state is "none", a third value
      // that an on/off check cannot express.
      if (s.kind == SwitchKind::kFlagOn || s.kind == SwitchKind::kFlagOff) {
        // Ties the declared kind to the parser: a row marked kFlagOn whose parser yields "off" for
        // an unset variable fails here.
        EXPECT_EQ(dflt, s.kind == SwitchKind::kFlagOn ? "on" : "off") << s.accessor;
        if (dflt == "on") on.insert(std::string(s.accessor));
        // These three follow rules of their own, which kCases covers. ZO_EMBED_NO_COMPILE, for
        // example, is on for any text tried there, even "0", so the general check that "0" means
        // off would fail for it.
        if (s.accessor != "gemma4_moe_long_mt_enabled" && s.accessor != "mtp_linear_exact_replay_enabled" &&
            s.accessor != "embed_no_compile") {
          EXPECT_EQ(s.parse_text("1"), "on") << s.accessor;
          EXPECT_EQ(s.parse_text("0"), "off") << s.accessor;
        }
      } else {
        // The map uses the default std::string ordering, which cannot search by string_view, hence
        // the temporary string.
        const auto it = kValueDefaults.find(std::string(s.accessor));
        // A value switch without an entry in kValueDefaults stops the test here, before the end
        // iterator is dereferenced on the next step.
        ASSERT_NE(it, kValueDefaults.end()) << s.accessor;
        EXPECT_EQ(dflt, it->second) << s.accessor;
      }
    }
    // The cast is needed because a scoped enum has no stream output; the message shows the group's
    // position in SwitchGroup, with 0 for kFeedForward.
    EXPECT_EQ(count, g.count) << static_cast<int>(g.group);
    // Comparing whole sets catches both directions: a flag that newly starts on and a listed flag
    // that no longer does.
    EXPECT_EQ(on, g.on_by_default) << static_cast<int>(g.group);
  }
}

// A fixed architecture name in place of the real device, so the host-dependent defaults come out
// the same on any machine.
base::Result<std::string> gpu_g14() { return std::string("applegpu_g14s"); }

// Shows that the installed query decides the defaults while an explicit setting still wins. It
// uses parse_text, which computes the default on each call, so no stored value has to be reset.
TEST(Switches, HostDependentDefaultsFollowTheGpuGeneration) {
  // The previous query is kept because it is process-wide state that the other tests' expected
  // defaults rely on.
  const auto previous = hardware::set_gpu_architecture_query(&gpu_g14);
  EXPECT_EQ(find_switch("ZO_MLX_ACTIVATION_DTYPE")->parse_text(std::nullopt), "Float16");
  // "auto" must take the same route as an unset variable, not count as an unknown spelling with a
  // fixed fallback.
  EXPECT_EQ(find_switch("ZO_MLX_ACTIVATION_DTYPE")->parse_text("auto"), "Float16");
  // An explicit choice overrides the host: Bfloat16 here, although the same query makes Float16
  // the default.
  EXPECT_EQ(find_switch("ZO_MLX_ACTIVATION_DTYPE")->parse_text("bf16"), "Bfloat16");
  EXPECT_EQ(find_switch("ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE")->parse_text(std::nullopt), "Transient");
  EXPECT_EQ(find_switch("ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE")->parse_text("off"), "Off");
  // The query moves numeric defaults too: 512 here against 1024 in kValueDefaults.
  EXPECT_EQ(find_switch("ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE_MIN_SEQ")->parse_text(std::nullopt), "512");
  // The checks above are EXPECTs, so a failed one still reaches this restore. Left in place, the
  // query would turn the Bfloat16, Off and 1024 defaults expected elsewhere into Float16,
  // Transient and 512.
  hardware::set_gpu_architecture_query(previous);
  // Back to the default without a GPU, which proves that the parser did not keep the answer from
  // the earlier query.
  EXPECT_EQ(find_switch("ZO_MLX_ACTIVATION_DTYPE")->parse_text(std::nullopt), "Bfloat16");
}

// Changes the environment after the first reading and expects the old value until the cells are
// reset.
TEST(Switches, AccessorReadsOnceAndKeepsItsValue) {
  // The cells last as long as the process, so an earlier reading would otherwise hide the
  // overrides below.
  reset_switch_cells_for_testing();
  {
    // The inner block limits the lifetime of both overrides, so the later checks run after they
    // have been destroyed.
    base::ScopedEnvOverride set("ZO_MLX_DENSE_WIDE_GEMV", "yes");
    base::ScopedEnvOverride depth("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "6");
    // This first call is the one that stores the value; the checks after the block depend on it
    // having happened here.
    EXPECT_TRUE(dense_wide_gemv_enabled());
    // 6 lies inside the accepted range and differs from the default 3, so it can only come from
    // the override. By contrast, kCases shows 8 falling back to 3.
    EXPECT_EQ(qwen_linear_throughput_mtp_depth(), 6u);
  }
  // "0" would parse to off, so a repeated reading of the environment would flip the next checks.
  base::ScopedEnvOverride changed("ZO_MLX_DENSE_WIDE_GEMV", "0");
  EXPECT_TRUE(dense_wide_gemv_enabled());  // fixed after the first reading
  // The registry's text form must come from the same stored value as the accessor, not from a new
  // parse of "0".
  EXPECT_EQ(find_switch("ZO_MLX_DENSE_WIDE_GEMV")->current_text(), "on");
  // The override of the depth is gone by now, yet the stored 6 remains.
  EXPECT_EQ(qwen_linear_throughput_mtp_depth(), 6u);
  // Empties the cells while the override to "0" is still alive, so the next call counts as a first
  // reading and sees it.
  reset_switch_cells_for_testing();
  EXPECT_FALSE(dense_wide_gemv_enabled());
}

// Eight threads call the same accessor while its cell is empty, and all must get the same fully
// parsed value.
TEST(Switches, ConcurrentFirstReadsAgree) {
  // Without this, a value left from an earlier call would be returned and no first reading would
  // take place.
  reset_switch_cells_for_testing();
  // Set before any thread starts, so the environment does not change while they read it.
  base::ScopedEnvOverride set("ZO_MLX_PIPELINE_GRANULARITY", "block:3");
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes its own existing element; the vector never
  // reallocates and needs no lock.
  std::vector<PipelineGranularity> seen(8);
  // i is captured by value because the loop goes on changing it while the threads run; seen is
  // captured by reference and outlives them.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = pipeline_granularity(); });
  // Joining makes the writes to seen visible to this thread. It is also required, since destroying
  // a thread that is still joinable terminates the program.
  for (auto& t : threads) t.join();
  // Block(3) is neither the unset default Off nor the Block(4) that an unreadable count gives, so
  // a wrong or half-finished reading would show.
  for (const auto& g : seen) EXPECT_EQ(value_text(g), "Block(3)");
  // Drops Block(3) so that later code in this process reads the variable afresh.
  reset_switch_cells_for_testing();
}

}  // namespace
}  // namespace zo::model::fastpath
