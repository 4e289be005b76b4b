/*
 * Tests the fast-path predicates by setting switch variables and asking for families, shapes and
 * layer positions around each limit. A fixture clears the cached switches and the evaluation clock
 * around each test, because both outlive a single test. One table lists family-dependent
 * predicates in their traits and name forms, and two tests run over it to show which trait each
 * asks and that the two forms agree. The rest cover logging, combined switches, prefill chunks,
 * early evaluation and the thread scopes.
 */
#include "model/fastpath/predicates.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "core/manifest/architecture_registry.h"
#include "model/families/gemma4/gemma4_predicates.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/weights/test_arrays.h"

namespace zo::model::fastpath {
namespace {

using families::should_gemma4_dual_stream_gate_up_p128;
using families::should_gemma4_fused_prefill_fold_post_norm;
using families::should_gemma4_fused_prefill_p128_for;
using families::should_gemma4_packed_ffn_compile_p128;
using families::should_gemma4_prefill_bf16_embed;
using families::should_gemma4_prefill_last_query_p128;
using families::should_gemma4_prefill_pipeline_hint_p128;

// Sets variables for one test and makes every switch read them afresh.
class Predicates : public ::testing::Test {
 protected:
  // Switch values and the last fire time belong to the process, so whatever ran earlier could
  // otherwise decide the answers here. The flag of the dense feed-forward log is not reset; the
  // test that needs it does so itself.
  void SetUp() override {
    reset_switch_cells_for_testing();
    reset_pipeline_eval_clock_for_testing();
  }
  void TearDown() override {
    // The overrides go before the cells are reset, so that the next read of a switch finds the
    // variable without this test's value.
    overrides_.clear();
    reset_switch_cells_for_testing();
    reset_pipeline_eval_clock_for_testing();
  }
  void set(const char* variable, const char* value) {
    overrides_.push_back(std::make_unique<base::ScopedEnvOverride>(variable, value));
    // A switch keeps the value of its first read, so without this a variable changed in the middle
    // of a test would have no effect. The evaluation clock is left alone.
    reset_switch_cells_for_testing();
  }
  // Turns on every switch that gates a family fast-path predicate.
  void switch_family_fast_paths_on() {
    for (const char* variable : {"ZO_MLX_GEMMA4_PACKED_FFN_COMPILE_P128", "ZO_MLX_GEMMA4_DUAL_STREAM_GATE_UP_P128",
                                 "ZO_MLX_GEMMA4_PREFILL_LAST_QUERY_P128", "ZO_MLX_GEMMA4_PREFILL_PIPELINE_HINT_P128",
                                 "ZO_MLX_GEMMA4_FUSED_PREFILL_ATTENTION_P128", "ZO_MLX_GEMMA4_PREFILL_BF16_EMBED",
                                 "ZO_MLX_QWEN_PREFILL_CONTIGUOUS_ATTN_WEIGHTS", "ZO_MLX_QWEN_PREFILL_LAST_TOKEN_O_PROJ",
                                 "ZO_MLX_QWEN_LA_NORM_QKVZ_FUSE", "ZO_MLX_QWEN_PREFILL_INTERLAYER_ADD_RMS",
                                 "ZO_MLX_QWEN_PREFILL_PIPELINE_BLOCK"}) {
      set(variable, "1");
    }
  }
  // Overrides pile up until TearDown, so a variable set early in a test still counts later on. The
  // pointers keep each override object at one address while the vector grows.
  std::vector<std::unique_ptr<base::ScopedEnvOverride>> overrides_;
};

TEST_F(Predicates, FamilyAndShapeGates) {
  set("ZO_MLX_GEMMA4_PACKED_FFN_COMPILE_P128", "1");
  set("ZO_MLX_GEMMA4_DUAL_STREAM_GATE_UP_P128", "1");
  set("ZO_MLX_GEMMA4_PREFILL_LAST_QUERY_P128", "1");
  set("ZO_MLX_GEMMA4_PREFILL_PIPELINE_HINT_P128", "1");
  set("ZO_MLX_QWEN_PREFILL_CONTIGUOUS_ATTN_WEIGHTS", "1");
  set("ZO_MLX_QWEN_PREFILL_LAST_TOKEN_O_PROJ", "1");
  set("ZO_MLX_QWEN_LA_NORM_QKVZ_FUSE", "1");
  set("ZO_MLX_QWEN_PREFILL_INTERLAYER_ADD_RMS", "1");
  set("ZO_MLX_QWEN_PREFILL_PIPELINE_BLOCK", "1");
  // The results are computed while this array is being filled, so the switches must be set above
  // it. The rows come in near pairs, such as 1024 against 1023 tokens or layer 3 against layer 9
  // of 10, where one changed argument turns the answer.
  const struct {
    const char* what;
    bool got;
    bool want;
  } cases[] = {
      {"packed ffn gemma4 128", should_gemma4_packed_ffn_compile_p128("gemma4", 128), true},
      {"packed ffn GEMMA4_UNIFIED 128", should_gemma4_packed_ffn_compile_p128("GEMMA4_UNIFIED", 128), true},
      {"packed ffn gemma4_vl", should_gemma4_packed_ffn_compile_p128("gemma4_vl", 128), false},
      {"packed ffn 256", should_gemma4_packed_ffn_compile_p128("gemma4", 256), false},
      {"dual stream", should_gemma4_dual_stream_gate_up_p128("gemma4", 128), true},
      {"fused prefill for off", should_gemma4_fused_prefill_p128_for(false, "gemma4", 128), false},
      {"fold post norm", should_gemma4_fused_prefill_fold_post_norm("gemma4", 128, true), true},
      {"fold not requested", should_gemma4_fused_prefill_fold_post_norm("gemma4", 128, false), false},
      {"last query", should_gemma4_prefill_last_query_p128("gemma4", true, 128), true},
      {"last query no condition", should_gemma4_prefill_last_query_p128("gemma4", false, 128), false},
      {"bf16 embed GEMMA4 128", should_gemma4_prefill_bf16_embed("GEMMA4", 128), true},
      {"bf16 embed 127", should_gemma4_prefill_bf16_embed("gemma4", 127), false},
      {"bf16 embed gemma4_vl", should_gemma4_prefill_bf16_embed("gemma4_vl", 4096), false},
      {"pipeline hint mid", should_gemma4_prefill_pipeline_hint_p128("gemma4", 128, 3, 10), true},
      {"pipeline hint last", should_gemma4_prefill_pipeline_hint_p128("gemma4", 128, 9, 10), false},
      {"contiguous 1024", should_qwen_prefill_contiguous_attn_weights("qwen3_next", 1024), true},
      {"contiguous 1023", should_qwen_prefill_contiguous_attn_weights("qwen3_5", 1023), false},
      {"contiguous qwen3", should_qwen_prefill_contiguous_attn_weights("qwen3", 4096), false},
      {"o proj", should_qwen_prefill_last_token_o_proj("qwen3_5", true, 1024), true},
      {"o proj no condition", should_qwen_prefill_last_token_o_proj("qwen3_5", false, 1024), false},
      {"qkvz 1024", should_qwen_la_norm_qkvz_fuse("Qwen3_5", 1024), true},
      {"qkvz 1000", should_qwen_la_norm_qkvz_fuse("qwen3_5", 1000), false},
      {"interlayer 2", should_qwen_prefill_interlayer_add_rms("qwen3_5", 2), true},
      {"interlayer 1", should_qwen_prefill_interlayer_add_rms("qwen3_5", 1), false},
      {"empty family", should_qwen_prefill_interlayer_add_rms("", 4096), false},
  };
  // The label is printed on failure, since the row itself holds nothing but two bools.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  std::vector<int> fired;
  for (int il = 0; il < 48; ++il) {
    if (should_qwen_prefill_pipeline_block("qwen3_5", 1024, il, 48)) fired.push_back(il);
  }
  // These are the layers whose index plus one is a multiple of 8. Index 47 would qualify as well,
  // but it is the last of the 48 layers.
  EXPECT_EQ(fired, (std::vector<int>{7, 15, 23, 31, 39}));
}

// The family-dependent predicates with arguments under which only the family decides, each with
// the trait it asks.
enum class Asks { Gemma4Pair, QwenHybrid, WholePromptPrefill, FixedPrefillChunk };
// One predicate in both its forms, with the other arguments already bound, so that the family is
// the only input left.
struct FamilyPredicate {
  const char* what;
  Asks asks;
  // Plain function pointers are enough, because the lambdas capture nothing; this also lets the
  // table be constexpr.
  bool (*by_traits)(const core::FamilyTraits&);
  bool (*by_name)(std::string_view);
};
using T = const core::FamilyTraits&;
using N = std::string_view;
// The bound arguments pass every gate but the family: 1024 tokens is the long-prefill limit, and
// layer 7 of 48 ends a group of eight. The "chunk kept" row asks whether 2048 survives with 4096
// tokens remaining. That holds only for the fixed-chunk trait, as the default cap of 512 would
// lower it. A new family-dependent predicate needs a row here to be covered by the two tests
// below.
constexpr FamilyPredicate kFamilyPredicates[] = {
    {"packed ffn", Asks::Gemma4Pair, [](T t) { return should_gemma4_packed_ffn_compile_p128(t, 128); },
     [](N n) { return should_gemma4_packed_ffn_compile_p128(n, 128); }},
    {"dual stream", Asks::Gemma4Pair, [](T t) { return should_gemma4_dual_stream_gate_up_p128(t, 128); },
     [](N n) { return should_gemma4_dual_stream_gate_up_p128(n, 128); }},
    {"fused prefill for", Asks::Gemma4Pair, [](T t) { return should_gemma4_fused_prefill_p128_for(true, t, 128); },
     [](N n) { return should_gemma4_fused_prefill_p128_for(true, n, 128); }},
    {"fold post norm", Asks::Gemma4Pair, [](T t) { return should_gemma4_fused_prefill_fold_post_norm(t, 128, true); },
     [](N n) { return should_gemma4_fused_prefill_fold_post_norm(n, 128, true); }},
    {"last query", Asks::Gemma4Pair, [](T t) { return should_gemma4_prefill_last_query_p128(t, true, 128); },
     [](N n) { return should_gemma4_prefill_last_query_p128(n, true, 128); }},
    {"bf16 embed", Asks::Gemma4Pair, [](T t) { return should_gemma4_prefill_bf16_embed(t, 128); },
     [](N n) { return should_gemma4_prefill_bf16_embed(n, 128); }},
    {"pipeline hint", Asks::Gemma4Pair, [](T t) { return should_gemma4_prefill_pipeline_hint_p128(t, 128, 3, 10); },
     [](N n) { return should_gemma4_prefill_pipeline_hint_p128(n, 128, 3, 10); }},
    {"contiguous", Asks::QwenHybrid, [](T t) { return should_qwen_prefill_contiguous_attn_weights(t, 1024); },
     [](N n) { return should_qwen_prefill_contiguous_attn_weights(n, 1024); }},
    {"o proj", Asks::QwenHybrid, [](T t) { return should_qwen_prefill_last_token_o_proj(t, true, 1024); },
     [](N n) { return should_qwen_prefill_last_token_o_proj(n, true, 1024); }},
    {"qkvz", Asks::QwenHybrid, [](T t) { return should_qwen_la_norm_qkvz_fuse(t, 1024); },
     [](N n) { return should_qwen_la_norm_qkvz_fuse(n, 1024); }},
    {"interlayer", Asks::QwenHybrid, [](T t) { return should_qwen_prefill_interlayer_add_rms(t, 2); },
     [](N n) { return should_qwen_prefill_interlayer_add_rms(n, 2); }},
    {"pipeline block", Asks::QwenHybrid, [](T t) { return should_qwen_prefill_pipeline_block(t, 1024, 7, 48); },
     [](N n) { return should_qwen_prefill_pipeline_block(n, 1024, 7, 48); }},
    {"whole prompt", Asks::WholePromptPrefill, [](T t) { return skip_cache_only_split_for_family(t, 1); },
     [](N n) { return skip_cache_only_split_for_family(n, 1); }},
    {"chunk kept", Asks::FixedPrefillChunk,
     [](T t) { return scale_prefill_chunk_for_remaining_in_family(2048, 4096, t) == 2048; },
     [](N n) { return scale_prefill_chunk_for_remaining_in_family(2048, 4096, n) == 2048; }},
};

// Starts from a default-built value and changes a single trait, so a predicate that answers true
// can owe it to that trait alone.
core::FamilyTraits traits_asked_by(Asks asks) {
  core::FamilyTraits t;
  switch (asks) {
    case Asks::Gemma4Pair: t.prefill_tuning = core::PrefillTuning::Gemma4Pair; break;
    case Asks::QwenHybrid: t.prefill_tuning = core::PrefillTuning::QwenHybrid; break;
    case Asks::WholePromptPrefill: t.whole_prompt_prefill = true; break;
    case Asks::FixedPrefillChunk: t.fixed_prefill_chunk = true; break;
  }
  return t;
}

TEST_F(Predicates, TheTraitsFormsAskOneTraitEach) {
  // With the switches off most rows would be false for any family, and the test would say nothing
  // about traits.
  switch_family_fast_paths_on();
  constexpr Asks kAll[] = {Asks::Gemma4Pair, Asks::QwenHybrid, Asks::WholePromptPrefill, Asks::FixedPrefillChunk};
  for (const FamilyPredicate& p : kFamilyPredicates) {
    // The default traits, which empty and unregistered names get, must turn every row off.
    EXPECT_FALSE(p.by_traits(core::default_traits())) << p.what;
    // Tries each row with each trait: true is expected for the row's own trait and false for the
    // other three. A predicate that asked a second trait would fail here.
    for (const Asks given : kAll) EXPECT_EQ(p.by_traits(traits_asked_by(given)), given == p.asks) << p.what;
  }
}

// Every registered family, in any letter case, and names the registry does not know: the traits
// found ignoring case answer as the name does, and asking them searches nothing.
TEST_F(Predicates, TheTraitsFormsAnswerAsTheNamesWithoutASearch) {
  switch_family_fast_paths_on();
  // An empty name, an unknown one and two in unusual letter case, next to the registered names
  // added below.
  std::vector<std::string> names = {"", "unknown_family", "GEMMA4", "Qwen3_Next"};
  for (const core::ArchitectureEntry& e : core::architecture_registry()) names.emplace_back(e.model_family);
  std::size_t answered_true = 0;
  for (const std::string& name : names) {
    // This search is made outside the counted stretch, so it does not disturb the check on the
    // lookup count.
    const core::FamilyTraits& traits = core::family_traits_ignoring_case(name);
    for (const FamilyPredicate& p : kFamilyPredicates) {
      // The count is taken again right after the traits form and before the name form is called,
      // since the name form does search and would raise it.
      const std::uint64_t before = core::family_lookup_count();
      const bool got = p.by_traits(traits);
      EXPECT_EQ(core::family_lookup_count(), before) << p.what << " " << name;
      EXPECT_EQ(got, p.by_name(name)) << p.what << " " << name;
      // Counts the yes answers, because agreement alone would also hold if both forms always said
      // no.
      answered_true += got ? 1 : 0;
    }
  }
  EXPECT_GT(answered_true, names.size());  // the switches are on: families pass, not only defaults
}

TEST_F(Predicates, DefaultsAndSwitchReads) {
  // Default-off switches keep every gated predicate off, default-on ones pass.
  EXPECT_FALSE(should_gemma4_packed_ffn_compile_p128("gemma4", 128));
  // No variable is set in this test, so a true answer shows a switch that is on by default.
  EXPECT_TRUE(should_gemma4_fused_prefill_fold_post_norm("gemma4_unified", 128, true));
  EXPECT_TRUE(should_gemma4_prefill_bf16_embed("gemma4", 128));
  EXPECT_TRUE(dense_ffn_compile_enabled());
  // The second call takes the path that skips the log, and must still return the same value.
  EXPECT_TRUE(dense_ffn_compile_enabled());
  // These traits come from the exact-name lookup, not from the one that ignores case as in the
  // other tests.
  EXPECT_FALSE(fused_prefill_attention_family_supported(core::family_traits("Gemma4")));
  EXPECT_FALSE(fused_prefill_attention_family_supported(core::family_traits("gemma4_unified")));
  EXPECT_TRUE(fused_prefill_attention_family_supported(core::family_traits("gemma4_vl")));
}

using model::testing::LogCapture;

// Counts matches that do not overlap, as the search resumes after the whole needle: "aa" occurs
// twice in "aaaa". The needle must not be empty, or the search would stay in one place and never
// end.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Each row captures the log around two calls and expects one event, which must carry the resolved
// value.
TEST_F(Predicates, DenseFfnCompileReportsItsValueOnce) {
  const struct {
    const char* value;
    const char* field;
  } cases[] = {{nullptr, "enabled=true"}, {"0", "enabled=false"}, {"yes", "enabled=true"}};
  for (const auto& c : cases) {
    // The null row leaves the variable alone to test the default. It has to come first, because a
    // value set by a later row lasts until the test ends.
    if (c.value) set("ZO_MLX_DENSE_FFN_COMPILE", c.value);
    // Any earlier call in the process may have used up the single report, and each row needs its
    // own.
    reset_dense_ffn_compile_log_for_testing();
    LogCapture log;
    const bool first = dense_ffn_compile_enabled();
    // Made while the log is still being captured, so a second event would show up in the count
    // below.
    EXPECT_EQ(dense_ffn_compile_enabled(), first);
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "INFO vi_vazare_rur: ZO_MLX_DENSE_FFN_COMPILE resolved (set =0 to disable)"), 1u) << text;
    EXPECT_NE(text.find(c.field), std::string::npos) << text;
    EXPECT_NE(text.find("target=vi_vazare_rur"), std::string::npos) << text;
    // The logged field and the returned value must agree; the row's text serves as the expected
    // value for both.
    EXPECT_EQ(first, std::string_view(c.field) == "enabled=true");
  }
}

TEST_F(Predicates, AttentionNormQkvFuse) {
  // True through the p128 switch, which is on by default. The same family at 256 falls back to the
  // general switch, which is off.
  EXPECT_TRUE(should_attn_norm_qkv_fuse("gemma4", 128));
  EXPECT_FALSE(should_attn_norm_qkv_fuse("gemma4", 256));
  EXPECT_FALSE(should_attn_norm_qkv_fuse("qwen3_next", 128));  // the general switch, off
  // Decided by the family's own switch, which is off by default.
  EXPECT_FALSE(should_attn_norm_qkv_fuse("qwen3_5", 128));
  set("ZO_MLX_ATTN_NORM_QKV_FUSE", "1");
  EXPECT_TRUE(should_attn_norm_qkv_fuse("gemma4", 256));
  EXPECT_TRUE(should_attn_norm_qkv_fuse("qwen3_next", 128));
  EXPECT_TRUE(should_attn_norm_qkv_fuse("llama", 128));
  EXPECT_FALSE(should_attn_norm_qkv_fuse("qwen3_5", 128));  // its own switch only
  set("ZO_MLX_QWEN_ATTN_NORM_QKV_FUSE", "1");
  set("ZO_MLX_ATTN_NORM_QKV_FUSE", "0");
  // The general switch is off again here, so the answer comes from the family's own switch.
  // Neither the upper-case name nor a head dimension of 64 changes that.
  EXPECT_TRUE(should_attn_norm_qkv_fuse("QWEN3_5", 64));
  set("ZO_MLX_GEMMA4_ATTN_NORM_QKV_FUSE_P128", "0");
  // With the p128 switch off the family follows the general switch, which was set to 0 above and
  // still is.
  EXPECT_FALSE(should_attn_norm_qkv_fuse("gemma4", 128));
}

TEST_F(Predicates, ThroughputMtp) {
  EXPECT_TRUE(mtp_depth3_hysteresis_enabled());  // throughput mode is on by default
  // Its own variable is not set in this test; the throughput switch alone turns it on.
  EXPECT_TRUE(mtp_packed_verify_ffn_enabled());
  // The default window runs from 2 to 4 tokens, so 1 and 5 are the nearest lengths outside it.
  EXPECT_FALSE(qwen_linear_mtp_verify_seq_contains(1));
  EXPECT_TRUE(qwen_linear_mtp_verify_seq_contains(4));
  EXPECT_FALSE(qwen_linear_mtp_verify_seq_contains(5));
  set("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH", "6");
  // The window is the depth plus one once the depth exceeds 3, so 6 gives 7.
  EXPECT_EQ(qwen_linear_mtp_max_verify_seq(), 7u);
  EXPECT_TRUE(qwen_linear_mtp_verify_seq_contains(7));
  EXPECT_FALSE(qwen_linear_mtp_verify_seq_contains(8));
  set("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", "0");
  // The depth is still set to 6, but it no longer counts without throughput mode.
  EXPECT_EQ(qwen_linear_mtp_max_verify_seq(), 4u);
  // Without throughput mode each of these falls back to its own switch, which is off by default.
  EXPECT_FALSE(mtp_depth3_hysteresis_enabled());
  EXPECT_FALSE(mtp_lazy_adopt_state_enabled());
  set("ZO_MLX_MTP_LAZY_ADOPT_STATE", "on");
  // Its own switch is enough, with throughput mode still off.
  EXPECT_TRUE(mtp_lazy_adopt_state_enabled());
}

TEST_F(Predicates, PrefillChunksAndSplits) {
  // An empty prompt is outside the range even for a family that has the trait; 1 and 2048 are the
  // inclusive ends.
  EXPECT_FALSE(skip_cache_only_split_for_family("qwen3", 0));
  EXPECT_TRUE(skip_cache_only_split_for_family("QWEN3", 1));
  EXPECT_TRUE(skip_cache_only_split_for_family("glm4_moe_lite", 2048));
  EXPECT_FALSE(skip_cache_only_split_for_family("qwen3", 2049));
  // The length is in range, so it is the missing trait that decides.
  EXPECT_FALSE(skip_cache_only_split_for_family("llama", 10));
  // Lowered to the default cap of 512, since 4096 remaining tokens is past the limit of 2048.
  EXPECT_EQ(scale_prefill_chunk_for_remaining_in_family(2048, 4096, "gemma4"), 512u);
  // One token short of the limit, so the same chunk comes back unchanged.
  EXPECT_EQ(scale_prefill_chunk_for_remaining_in_family(2048, 2047, "gemma4"), 2048u);
  // The family has a fixed chunk, which no remaining length can lower.
  EXPECT_EQ(scale_prefill_chunk_for_remaining_in_family(2048, 100000, "qwen3_5"), 2048u);
  EXPECT_EQ(scale_prefill_chunk_for_remaining_in_family(256, 4096, "gemma4"), 256u);  // never raised
  set("ZO_MLX_LONG_PROMPT_PREFILL_CHUNK", "1024");
  // The switch replaces the default cap, and applies to any family without a fixed chunk.
  EXPECT_EQ(scale_prefill_chunk_for_remaining_in_family(2048, 4096, "llama"), 1024u);
}

TEST_F(Predicates, PipelineEvalFiring) {
  // Uses the form that reads the real clock. That is harmless until the yield mode is set, because
  // the other modes never look at the time.
  EXPECT_FALSE(pipeline_eval_should_fire(4096, 3, 10));  // granularity Off, no tail
  set("ZO_MLX_PIPELINE_EVAL_TAIL_LAYERS", "2");
  std::vector<int> fired;
  for (int il = 0; il < 10; ++il) {
    if (pipeline_eval_should_fire(4096, il, 10)) fired.push_back(il);
  }
  // The tail of 2 is counted back from the last layer, index 9, which never fires itself.
  EXPECT_EQ(fired, (std::vector<int>{7, 8}));
  EXPECT_FALSE(pipeline_eval_should_fire(1, 8, 10));  // a single token never fires

  set("ZO_MLX_PIPELINE_EVAL_TAIL_LAYERS", "20");  // more than the layers: all but the last
  // A tail of 20 exceeds the 9 layers before the last, so the threshold drops to 0 and even the
  // first layer fires.
  EXPECT_TRUE(pipeline_eval_should_fire(2, 0, 10));
  EXPECT_FALSE(pipeline_eval_should_fire(2, 9, 10));

  set("ZO_MLX_PIPELINE_EVAL_TAIL_LAYERS", "0");
  set("ZO_MLX_PIPELINE_EVAL_GRANULARITY", "block:4");
  // The list is reused, so the tail results have to go first.
  fired.clear();
  for (int il = 0; il < 12; ++il) {
    if (pipeline_eval_should_fire(64, il, 12)) fired.push_back(il);
  }
  // The block ends are 3, 7 and 11, and 11 is the last of the 12 layers.
  EXPECT_EQ(fired, (std::vector<int>{3, 7}));

  set("ZO_MLX_PIPELINE_EVAL_GRANULARITY", "yield:5");
  // Any start well above zero would do; zero itself would be taken as no fire recorded.
  const std::uint64_t t0 = 1'000'000'000'000;
  // Nothing above has written the clock, since tail and block fires leave it alone, so the first
  // call in this mode fires at once.
  EXPECT_TRUE(pipeline_eval_should_fire_at(64, 0, 12, t0));
  // A refused call does not move the recorded time, so the next line still measures from the first
  // fire.
  EXPECT_FALSE(pipeline_eval_should_fire_at(64, 1, 12, t0 + 3'000'000));  // 3 ms later
  // Exactly 5 ms is enough, and the recorded time now becomes this later one.
  EXPECT_TRUE(pipeline_eval_should_fire_at(64, 2, 12, t0 + 5'000'000));   // 5 ms after the fire
  // The time is 5 ms before the last fire. Elapsed time counts as 0 rather than wrapping to a huge
  // value that would fire.
  EXPECT_FALSE(pipeline_eval_should_fire_at(64, 3, 12, t0));              // clock went back
}

// A scope sets a value for the current thread and puts the previous one back when it ends. For the
// exact mode, a scope value wins over the switch, and nullopt leaves the switch to decide.
TEST_F(Predicates, ThreadScopesNestAndRestore) {
  EXPECT_EQ(qwen_linear_mtp_exact_scope(), std::nullopt);
  EXPECT_FALSE(qwen_linear_mtp_exact_active());
  set("ZO_MLX_QWEN_LINEAR_MTP_EXACT", "1");
  EXPECT_TRUE(qwen_linear_mtp_exact_active());  // no scope: the switch decides
  {
    // The switch is on at this point, so a false answer can only come from the scope.
    ScopedQwenLinearMtpExact off(false);
    EXPECT_FALSE(qwen_linear_mtp_exact_active());
    {
      // An inner scope holding nullopt hides the outer false, and the switch decides again.
      ScopedQwenLinearMtpExact unset(std::nullopt);
      EXPECT_TRUE(qwen_linear_mtp_exact_active());
    }
    // Leaving the inner scope brings back the outer value, not the unset state.
    EXPECT_EQ(qwen_linear_mtp_exact_scope(), false);
  }
  EXPECT_EQ(qwen_linear_mtp_exact_scope(), std::nullopt);
  {
    ScopedThreadFlag verify(ThreadFlag::kQwenLinearMtpTargetVerify, true);
    ScopedDenseLongMtF32Range range(std::make_pair(2u, 3u));
    EXPECT_TRUE(thread_flag(ThreadFlag::kQwenLinearMtpTargetVerify));
    // Flags are independent: setting one leaves another at false.
    EXPECT_FALSE(thread_flag(ThreadFlag::kMoeMtBf16Identity));
    // Started while both scopes are alive, to show that a new thread inherits neither the flag nor
    // the range.
    std::thread other([] {
      EXPECT_FALSE(thread_flag(ThreadFlag::kQwenLinearMtpTargetVerify));
      EXPECT_EQ(dense_long_mt_f32_range_scope(), std::nullopt);
    });
    // Joined inside the block, so the other thread's checks finish before the scopes end;
    // afterwards they would prove nothing.
    other.join();
  }
  // Both values are back to their unset state once the block is left.
  EXPECT_FALSE(thread_flag(ThreadFlag::kQwenLinearMtpTargetVerify));
  EXPECT_EQ(dense_long_mt_f32_range_scope(), std::nullopt);
}

}  // namespace
}  // namespace zo::model::fastpath
