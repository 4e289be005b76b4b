/*
 * Pins the family registry to hand-written tables, so a changed row, trait or number fails here
 * until the table is changed with it. The tests reach the same data by two roads, walking
 * architecture_registry() and looking a family up by name, and compare addresses to show that both
 * end at one traits object. Names without a row are covered as well, with the defaults they fall
 * back to. The last test covers the numbers and labels that routes and support tiers are reported
 * under, which are a separate numbering from the enum values.
 */
#include "core/manifest/architecture_registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

namespace zo::core {
namespace {

// Walks the table and the registry side by side, so the order of the registry rows is pinned along
// with their values. A family inserted in the middle needs its row at the same place here.
TEST(ArchitectureRegistry, Rows) {
  // The enum traits are written as plain integers, which pins the number behind each enumerator in
  // use: reordering an enum shifts these values even if each family keeps its enumerator.
  struct Row {
    const char* family;
    int route;
    int tier;
    int chat;
    bool aux;
  };
  const Row rows[] = {
      {"qwen3", 0, 0, 0, false},           {"qwen3_5", 0, 0, 0, false},         {"qwen4_exp", 10, 2, 0, false},
      {"qwen3_next", 0, 0, 0, false},      {"minicpmv4_6", 0, 1, 0, false},     {"llama3", 0, 1, 1, false},
      {"gemma3", 0, 1, 14, false},         {"gemma4", 0, 0, 3, false},          {"gemma4_assistant", 0, 1, 15, true},
      {"gemma4_unified", 0, 1, 3, false},  {"gemma4_vl", 0, 0, 3, false},       {"qwen3_vl", 0, 0, 0, false},
      {"qwen3_vl_moe", 0, 1, 0, false},    {"raro_viderev", 9, 2, 8, false},    {"diffusion_gemma", 0, 2, 3, false},
      {"embeddinggemma", 0, 1, 15, false}, {"nemotron_embed", 0, 1, 15, false}, {"glm4_moe_lite", 2, 0, 4, false},
      {"deepseek_v3", 3, 0, 9, false},     {"deepseek_v32", 3, 0, 9, false},    {"deepseek_v4", 4, 2, 10, false},
      {"mistral3", 5, 1, 15, false},       {"mixtral", 6, 1, 14, false},        {"llama4", 1, 1, 2, false},
      {"gpt_oss", 7, 0, 7, false},         {"nemotron_h", 8, 1, 0, false},      {"unlimited_ocr", 0, 1, 13, false},
      {"minimax_m3", 0, 2, 11, false},     {"hy_v3", 0, 2, 12, false},          {"whisper", 0, 1, 15, false},
  };
  // Has to end the test on a mismatch: the loop below indexes the registry by the table's size,
  // and a shorter registry would be read past its end.
  ASSERT_EQ(architecture_registry().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const ArchitectureEntry& e = architecture_registry()[i];
    EXPECT_EQ(e.model_family, r.family);
    auto found = architecture_entry_for_family(r.family);
    // A missing entry stops the test here, because the checks below dereference the optional.
    ASSERT_TRUE(found.has_value()) << r.family;
    EXPECT_EQ(found->model_family, r.family);
    EXPECT_EQ(static_cast<int>(found->traits.layer_forward_route), r.route) << r.family;
    EXPECT_EQ(static_cast<int>(found->traits.support_tier), r.tier) << r.family;
    EXPECT_EQ(static_cast<int>(found->traits.chat_family), r.chat) << r.family;
    EXPECT_EQ(found->traits.auxiliary_only, r.aux) << r.family;
    // Compares addresses, not values: family_traits has to hand out the traits inside this very
    // registry row. An equal copy would fail, and so would a second row of the same name, since
    // one name leads to only one of the two.
    EXPECT_EQ(&family_traits(r.family), &e.traits) << r.family;
    EXPECT_FALSE(found->description.empty());
    // These two calls are compared with the integer columns without a cast. For deepseek_v4 the
    // route must be 4 and the tier 2 here, just as in the entry's own traits.
    EXPECT_EQ(resolve_layer_forward_route(r.family), r.route);
    EXPECT_EQ(support_tier_for_family(r.family), r.tier);
  }
  // Three descriptions are pinned word for word, while the loop asks the others only to be
  // non-empty. Dereferencing without a check is fine at this point, as the loop has already
  // asserted that these families are found.
  EXPECT_EQ(architecture_entry_for_family("qwen3")->description,
            "dense full-attention AR; batched decode when certified");
  EXPECT_EQ(architecture_entry_for_family("hy_v3")->description,
            "Hy-MT2 hy_v3: QK-norm GQA, sigmoid router plus expert_bias, route_norm, "
            "router_scaling_factor, one shared expert, first layer dense. Development graph; chat "
            "is rendered non-thinking (reasoning_effort:no_think) to match the upstream "
            "chat_template.jinja");
  // The escapes in the expected text are the three UTF-8 bytes of the "less than or equal" sign,
  // U+2264. A hex escape runs on through any hex digits that follow, so the space after the last
  // one is what ends it.
  EXPECT_EQ(architecture_entry_for_family("minimax_m3")->description,
            "MiniMax M3 language MoE: GQA + sigmoid top-k + shared expert + SwiGLU-OAI; MSA "
            "indexer ignored for seq \xE2\x89\xA4 sparse block");
}

// Each name is a near miss: other case, a space before or after, a hyphen for the underscore, a
// bare prefix, one letter too many. None may match a row. The entry lookup then returns nothing,
// while the other two answer with fixed fallbacks: the unknown route and the compatible tier.
TEST(ArchitectureRegistry, LookupIsExact) {
  for (const char* family : {"", "Qwen3", " qwen3", "qwen3-5", "deepseek", "deepseek_v3x", "qwen3 "}) {
    EXPECT_FALSE(architecture_entry_for_family(family).has_value()) << family;
    EXPECT_EQ(resolve_layer_forward_route(family), kUnknownLayerForwardRoute) << family;
    EXPECT_EQ(support_tier_for_family(family), kSupportTierCompatible) << family;
  }
  // deepseek_v3 is a prefix of this name and also has route 3, so the line shows that the longer
  // name is known, not which of the two rows answered.
  EXPECT_EQ(resolve_layer_forward_route("deepseek_v32"), 3);
}

// The weight loader asks these two traits where the feed-forward packing rule names families:
// the GLM MLA route stands for glm4_moe_lite alone, the Qwen graphs for the "qwen"-named rows.
TEST(ArchitectureRegistry, PackingTraitsStandForTheirNames) {
  for (const ArchitectureEntry& e : architecture_registry()) {
    const std::string_view name = e.model_family;
    // Comparing two booleans checks both directions: glm4_moe_lite must have the route, and a
    // second family given the same route fails as well.
    EXPECT_EQ(e.traits.layer_forward_route == LayerForwardRoute::GlmMla, name == "glm4_moe_lite") << name;
    // The same two-way check by prefix. A new family whose name starts with "qwen" must set the
    // trait, and a family such as minicpmv4_6 must leave it off even though it shares other traits
    // with the Qwen rows.
    EXPECT_EQ(e.traits.qwen_ffn_graphs, name.starts_with("qwen")) << name;
  }
}

// A name that misses gets a reference to default traits instead of an error, so callers can read
// the result without a check. "Qwen3" misses in the exact lookup because of its capital letter.
TEST(ArchitectureRegistry, TraitsLookup) {
  const FamilyTraits& unregistered = family_traits("Qwen3");
  EXPECT_FALSE(unregistered.nax_attention);
  EXPECT_EQ(unregistered.prefill_tuning, PrefillTuning::None);
  EXPECT_EQ(unregistered.chat_family, ChatFamily::FromModelId);
  EXPECT_TRUE(family_traits("qwen3").nax_attention);
  // Equal addresses show that the case-insensitive lookup ends at the registry's own row. It
  // forgives letter case alone: "QWEN3_NEXT" is found, but the trailing space two lines below
  // still misses.
  EXPECT_EQ(&family_traits_ignoring_case("Qwen3"), &family_traits("qwen3"));
  EXPECT_EQ(&family_traits_ignoring_case("QWEN3_NEXT"), &family_traits("qwen3_next"));
  // Misses from both lookups share one default object, whatever the unknown name was, so comparing
  // with the address of family_traits("") tells a miss from a hit.
  EXPECT_EQ(&family_traits_ignoring_case("qwen3 "), &family_traits(""));
  EXPECT_EQ(&family_traits_ignoring_case(""), &family_traits("nope"));
}

// Which registered families carry each boolean trait; a new family must be placed here too.
TEST(ArchitectureRegistry, TraitMembers) {
  using Flag = bool FamilyTraits::*;
  // Each pair holds a pointer to a boolean member and the complete set of families that have it
  // set. The order of the names is free, as both sides are compared as sets.
  const std::pair<Flag, std::set<std::string>> table[] = {
      {&FamilyTraits::linear_hybrid_tuning, {"qwen3_5"}},
      {&FamilyTraits::fused_prefill_attention, {"gemma3", "gemma4", "gemma4_vl", "qwen3_5", "qwen3_next"}},
      {&FamilyTraits::whole_prompt_prefill,
       {"qwen3", "gemma4", "qwen3_5", "gpt_oss", "qwen3_vl", "qwen3_next", "raro_viderev", "qwen3_vl_moe",
        "glm4_moe_lite"}},
      {&FamilyTraits::fixed_prefill_chunk, {"hy_v3", "qwen3_5", "qwen3_vl", "raro_viderev", "qwen3_vl_moe"}},
      {&FamilyTraits::nax_attention,
       {"qwen3", "llama3", "llama4", "qwen3_5", "mixtral", "gpt_oss", "qwen3_vl", "mistral3", "qwen3_next",
        "minimax_m3", "nemotron_h", "minicpmv4_6", "qwen3_vl_moe", "raro_viderev", "glm4_moe_lite"}},
      {&FamilyTraits::sublayer_attention_eval, {"gemma4"}},
      {&FamilyTraits::loop_detection_by_default, {"gemma4", "gemma4_assistant", "gemma4_unified", "gemma4_vl"}},
      {&FamilyTraits::rotating_decode_cache,
       {"qwen3", "qwen3_5", "qwen3_next", "gemma3", "gemma4", "gemma4_vl", "llama3"}},
      {&FamilyTraits::row_exact_batching, {"qwen3", "qwen3_5", "qwen3_next", "gemma3", "gemma4"}},
      {&FamilyTraits::embedding_model, {"embeddinggemma", "nemotron_embed"}},
      {&FamilyTraits::ocr_sliding_window, {"unlimited_ocr"}},
      {&FamilyTraits::qwen_ffn_graphs, {"qwen3", "qwen3_5", "qwen4_exp", "qwen3_next", "qwen3_vl", "qwen3_vl_moe"}},
      {&FamilyTraits::embedding_rms_norm, {"raro_viderev"}},
      {&FamilyTraits::unit_attention_scale,
       {"gemma4", "gemma4_vl", "gemma4_unified", "diffusion_gemma", "gemma4_assistant"}},
      {&FamilyTraits::gemma_backbone,
       {"gemma4", "gemma4_vl", "gemma4_unified", "diffusion_gemma", "gemma4_assistant", "gemma3", "embeddinggemma"}},
      {&FamilyTraits::moe_norm_topk, {"qwen3_5", "qwen4_exp", "qwen3_next"}},
      {&FamilyTraits::small_rms_norm_eps,
       {"qwen3", "qwen3_5", "qwen4_exp", "qwen3_next", "qwen3_vl", "qwen3_vl_moe", "gemma3", "gemma4",
        "gemma4_assistant", "gemma4_unified", "gemma4_vl", "deepseek_v3", "deepseek_v32", "deepseek_v4", "minicpmv4_6",
        "raro_viderev", "unlimited_ocr", "embeddinggemma", "diffusion_gemma"}},
      {&FamilyTraits::linear_attention_layers, {"qwen3_5", "qwen3_next", "minicpmv4_6"}},
      {&FamilyTraits::interleaved_attention,
       {"gemma3", "gemma4", "gpt_oss", "gemma4_vl", "raro_viderev", "gemma4_unified", "embeddinggemma",
        "diffusion_gemma"}},
      {&FamilyTraits::block_diffusion, {"diffusion_gemma"}},
      {&FamilyTraits::shares_target_kv, {"gemma4_assistant"}},
      {&FamilyTraits::expert_router_scale, {"gemma4", "gemma4_vl", "diffusion_gemma", "gemma4_assistant"}},
      {&FamilyTraits::shared_expert_mlp, {"deepseek_v3", "deepseek_v32", "glm4_moe_lite", "unlimited_ocr"}},
      {&FamilyTraits::requires_shared_expert, {"qwen3_5", "qwen3_next"}},
      {&FamilyTraits::ungated_shared_expert,
       {"deepseek_v3", "deepseek_v32", "glm4_moe_lite", "unlimited_ocr", "hy_v3", "llama4", "minimax_m3"}},
      {&FamilyTraits::routed_dual_ffn_norms, {"gemma4", "gemma4_vl"}},
      {&FamilyTraits::embedding_dense_projections, {"embeddinggemma"}},
      {&FamilyTraits::hybrid_attention_interval, {"qwen3_5", "qwen3_next", "qwen4_exp", "minicpmv4_6"}},
      {&FamilyTraits::speech_model, {"whisper"}},
      {&FamilyTraits::embedding_always_mean_pools, {"embeddinggemma", "nemotron_embed"}},
      {&FamilyTraits::packed_gate_up_experts, {"deepseek_v4"}},
      {&FamilyTraits::assistant_draft_target, {"gemma4", "gemma4_unified"}},
      {&FamilyTraits::gemma4_media_prompt, {"gemma4", "gemma4_assistant", "gemma4_unified", "gemma4_vl"}},
      {&FamilyTraits::qwen_visual_prompt, {"qwen3_5", "qwen3_next", "qwen3_vl", "qwen3_vl_moe"}},
  };
  // Collects the families by walking the registry instead of looking up the listed names, so a
  // family that gained a flag without being listed fails just like one that lost it.
  for (const auto& [flag, members] : table) {
    std::set<std::string> found;
    for (const ArchitectureEntry& e : architecture_registry()) {
      if (e.traits.*flag) found.insert(std::string(e.model_family));
    }
    EXPECT_EQ(found, members);
  }
  // prefill_tuning is an enum and does not fit the table of boolean members, so its two groups are
  // collected by hand. The comparison is again of complete sets.
  std::set<std::string> gemma4, qwen_hybrid;
  for (const ArchitectureEntry& e : architecture_registry()) {
    if (e.traits.prefill_tuning == PrefillTuning::Gemma4Pair) gemma4.insert(std::string(e.model_family));
    if (e.traits.prefill_tuning == PrefillTuning::QwenHybrid) qwen_hybrid.insert(std::string(e.model_family));
  }
  EXPECT_EQ(gemma4, (std::set<std::string>{"gemma4", "gemma4_unified"}));
  EXPECT_EQ(qwen_hybrid, (std::set<std::string>{"qwen3_5", "qwen3_next"}));
  // From here on single families are sampled, not whole sets: another family taking one of these
  // values goes unnoticed. Near relatives may differ, as with gemma4, which has quantization
  // advice, and gemma4_vl, which has none.
  EXPECT_EQ(family_traits("hy_v3").f32_sdpa_skip, F32SdpaSkip::HyV3);
  EXPECT_EQ(family_traits("qwen3_vl").f32_sdpa_skip, F32SdpaSkip::Qwen);
  EXPECT_EQ(family_traits("gemma4_unified").f32_sdpa_skip, F32SdpaSkip::Gemma4);
  EXPECT_EQ(family_traits("minimax_m3").ffn_activation, FfnActivation::SwigluOai);
  EXPECT_EQ(family_traits("minicpmv4_6").think_tokens, ThinkTokens::Qwen);
  EXPECT_EQ(family_traits("deepseek_v32").think_tokens, ThinkTokens::DeepseekV3);
  EXPECT_EQ(family_traits("deepseek_v4").think_tokens, ThinkTokens::DeepseekV4);
  EXPECT_EQ(family_traits("llama3").think_tokens, ThinkTokens::None);
  EXPECT_EQ(family_traits("embeddinggemma").embedding_graph, EmbeddingGraph::Gemma3Encoder);
  EXPECT_EQ(family_traits("nemotron_embed").embedding_graph, EmbeddingGraph::BidirectionalDecoder);
  EXPECT_EQ(family_traits("qwen3").embedding_graph, EmbeddingGraph::Decoder);
  EXPECT_EQ(family_traits("gemma4").doctor_advice, DoctorAdvice::Gemma4Quantization);
  EXPECT_EQ(family_traits("qwen3_next").doctor_advice, DoctorAdvice::Qwen36Quantization);
  EXPECT_EQ(family_traits("qwen3_5").doctor_advice, DoctorAdvice::QwenGatedDelta);
  EXPECT_EQ(family_traits("gemma4_vl").doctor_advice, DoctorAdvice::None);
}

// Questions that also answer for family spellings without a row of their own.
TEST(ArchitectureRegistry, SpellingsWithoutARow) {
  // gemma3_text and gemma2 have no registry row, yet these questions must answer for them. The
  // match is still case-sensitive, so "Gemma3_text" gets false twice. The two answers are
  // independent: gemma3 may carry offset norms without being an embedding family, and
  // nemotron_embed is the reverse.
  const std::tuple<const char*, bool, bool> cases[] = {
      // family, embeds, may carry offset norms
      {"embeddinggemma", true, true}, {"nemotron_embed", true, false},
      {"gemma3_text", true, true},    {"gemma3", false, true},
      {"gemma2", false, true},        {"Gemma3_text", false, false},
      {"qwen3", false, false},        {"", false, false},
  };
  for (const auto& [family, embeds, offset_norms] : cases) {
    EXPECT_EQ(embedding_family(family), embeds) << family;
    EXPECT_EQ(may_carry_offset_norms(family), offset_norms) << family;
  }
}

// The reported codes do not follow the route numbers in Rows: there 4 belongs to the family
// deepseek_v4, while here code 4 is Mistral3 and DeepseekV4 reports 8. Casting the enum is
// therefore no substitute for reported_route_code.
TEST(ArchitectureRegistry, ReportedRouteCodes) {
  const std::pair<LayerForwardRoute, int> codes[] = {
      {LayerForwardRoute::Standard, 0},    {LayerForwardRoute::Llama4, 1},     {LayerForwardRoute::GlmMla, 2},
      {LayerForwardRoute::DeepseekMla, 3}, {LayerForwardRoute::DeepseekV4, 8}, {LayerForwardRoute::Mistral3, 4},
      {LayerForwardRoute::Mixtral, 5},     {LayerForwardRoute::GptOss, 6},     {LayerForwardRoute::NemotronH, 7},
      {LayerForwardRoute::MuseGlimmer, 9}, {LayerForwardRoute::Qwen4Exp, 10},
  };
  // Gathers the codes to prove them distinct. If two of the eleven routes shared a code, the set
  // would hold ten values and the size check below would fail.
  std::set<int> seen;
  for (const auto& [route, code] : codes) {
    EXPECT_EQ(reported_route_code(route), code);
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), std::size(codes));
  // These are the numbers of the tier column in Rows, so qwen3 with tier 0 is labelled certified
  // and llama3 with tier 1 compatible.
  EXPECT_EQ(support_tier_label(0), "certified");
  EXPECT_EQ(support_tier_label(1), "compatible");
  EXPECT_EQ(support_tier_label(2), "experimental");
}

}  // namespace
}  // namespace zo::core
