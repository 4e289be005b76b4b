/*
 * Checks how the telemetry of one execution step is combined and turned into named 32-bit route
 * decisions. Most tests fill per-item records or profile snapshots, merge or set them on a
 * StepTelemetry, and then publish through an IndexedRouteDecisions that edits the test's own
 * vector, which is searched by key afterwards. Collection has to come before publishing, because
 * the rows are written during that call. The remaining tests call the MTP policy publishers, the
 * paging-failure rewrite and the debug summary directly. Two tests also depend on state outside
 * these objects, a speculation profile override and an environment switch, and they set that state
 * up themselves.
 */
#include "model/execution/step_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/env.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/families/gemma4/gemma4_step_telemetry.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/families/qwen4_exp/trunk_weights.h"
#include "model/fastpath/speculation_switches.h"
#include "model/weights/model_weights.h"

namespace zo::model {
namespace {

using core::RouteDecision;

// Linear search that returns the first row with this name, so a duplicate appended later in the
// list would not be seen. A missing row yields UINT32_MAX - 1 rather than UINT32_MAX, because
// UINT32_MAX is itself a published value here, for example for a saturated counter.
std::uint32_t value_of(const std::vector<RouteDecision>& d, std::string_view name) {
  for (const auto& x : d) {
    if (x.name == name) return x.value;
  }
  return UINT32_MAX - 1;
}

// Relies on the sentinel of value_of, so a row that really held UINT32_MAX - 1 would read as
// absent. No test here publishes that value.
bool has(const std::vector<RouteDecision>& d, std::string_view name) { return value_of(d, name) != UINT32_MAX - 1; }

// Building the index already edits the vector it is given: the second "a" with value 3 goes and
// the first one keeps its value 1. Afterwards an upsert of a known name changes the value where it
// stands, and an unknown name is appended at the end.
TEST(StepTelemetryTest, IndexKeepsFirstOccurrenceAndUpsertsInPlace) {
  std::vector<RouteDecision> d = {{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}};
  IndexedRouteDecisions index(d);
  EXPECT_EQ(d, (std::vector<RouteDecision>{{"a", 1}, {"b", 2}, {"c", 4}}));
  // "b" keeps its second position and only its value moves from 2 to 9, while "z" is new and
  // becomes the fourth row. Comparing whole vectors checks the order as well as the values.
  index.upsert("b", 9);
  index.upsert("z", 5);
  EXPECT_EQ(d, (std::vector<RouteDecision>{{"a", 1}, {"b", 9}, {"c", 4}, {"z", 5}}));
}

// The reported policy is the admitted code itself, and its flags follow the code's meaning
// (the DeepSeek V4 candidate drafts on a safe route; its fallback and conflicting drafters do not).
TEST(StepTelemetryTest, MtpPolicyDecisionsFollowTheAdmittedCode) {
  // One policy code with the value expected in each published flag row. The columns are plain
  // integers, not bools, because they are compared with the 32-bit row values.
  struct Case {
    std::uint8_t code;
    std::uint32_t route_safe, active, v4_candidate, v4_fallback, qwen_linear, deraz;
  };
  // Active equals route-safe in each row but the first: code 0 is route-safe yet has nothing to
  // activate. Codes 4, 8 and 9 are neither safe nor active, and 8 alone raises the V4 fallback
  // flag. Codes 2 and 3 share the Qwen linear flag.
  const Case cases[] = {
      {0, 1, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}, {2, 1, 1, 0, 0, 1, 0},  {3, 1, 1, 0, 0, 1, 0},
      {4, 0, 0, 0, 0, 0, 0}, {5, 1, 1, 0, 0, 0, 0}, {6, 1, 1, 0, 0, 0, 0},  {7, 1, 1, 1, 0, 0, 0},
      {8, 0, 0, 0, 1, 0, 0}, {9, 0, 0, 0, 0, 0, 0}, {10, 1, 1, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    MtpAdmission a;
    // The code has to be set before the next line, which derives the safety flag from policy().
    // The flag is a separate field of the admission, so setting the code alone does not fill it
    // in.
    a.policy_code = c.code;
    a.route_safe = mtp_policy_route_safe(a.policy());
    std::vector<RouteDecision> d;
    publish_mtp_policy_decisions(d, a, true);
    EXPECT_EQ(value_of(d, "zo_mlx_mtp_model_policy"), c.code);
    // The code is a std::uint8_t, which a stream would print as a character, so it is converted to
    // int for a readable failure message.
    EXPECT_EQ(value_of(d, "zo_mlx_mtp_model_policy_route_safe"), c.route_safe) << int(c.code);
    EXPECT_EQ(value_of(d, "zo_mlx_mtp_model_policy_active"), c.active) << int(c.code);
    EXPECT_EQ(value_of(d, "zo_mlx_deepseek_v4_mtp_certification_candidate"), c.v4_candidate) << int(c.code);
    EXPECT_EQ(value_of(d, "zo_mlx_deepseek_v4_mtp_direct_fallback"), c.v4_fallback) << int(c.code);
    EXPECT_EQ(value_of(d, "zo_mlx_qwen_linear_mtp_certification_candidate"), c.qwen_linear) << int(c.code);
    EXPECT_EQ(value_of(d, "zo_mlx_flash_next_mtp_certification_candidate"), c.deraz) << int(c.code);
    // Having a head drafter is independent of being route-safe: the unsafe codes 4, 8 and 9 still
    // count as head drafters, while 0 and 10 do not.
    EXPECT_EQ(mtp_policy_head_drafter(a.policy()), c.code >= 1 && c.code <= 9) << int(c.code);
    // With the last argument false, the active row must be written as 0 even for a route-safe code
    // such as 7. A fresh vector keeps the rows of the first call from answering the lookup.
    std::vector<RouteDecision> off;
    publish_mtp_policy_decisions(off, a, false);
    EXPECT_EQ(value_of(off, "zo_mlx_mtp_model_policy_active"), 0u) << int(c.code);
  }
}

// The linear-head default rows follow the policy once the runner drafts with MTP: the gate-zero
// default for a depth-1 head, for a deeper one only as the throughput profile; the direct
// fallback row only for the linear fallback.
TEST(StepTelemetryTest, LinearHeadDefaultDecisionsFollowThePolicy) {
  // One admission and the two rows expected from it. The policy kind is given as an enumerator and
  // converted to its stored code inside the loop.
  struct Case {
    MtpPolicyCode kind;
    bool throughput, enabled;
    std::uint32_t gate_zero, fallback;  // UINT32_MAX - 1: not written
  };
  // Must stay equal to the value that value_of returns for a missing name, since absence is
  // checked here by comparing with it.
  constexpr std::uint32_t kAbsent = UINT32_MAX - 1;
  // The gate-zero row becomes 1 only when MTP is enabled and the policy is depth-one, or deep with
  // the throughput flag. Deep without that flag gives 0, and so does either kind when not enabled.
  // The fallback row depends on the policy alone, so it is 1 even in the case that is not enabled.
  const Case cases[] = {
      {MtpPolicyCode::None, false, true, 0, kAbsent},
      {MtpPolicyCode::QwenDense, true, true, 0, kAbsent},
      {MtpPolicyCode::QwenLinearDepthOne, false, true, 1, kAbsent},
      {MtpPolicyCode::QwenLinearDepthOne, false, false, 0, kAbsent},
      {MtpPolicyCode::QwenLinearDeep, true, true, 1, kAbsent},
      {MtpPolicyCode::QwenLinearDeep, false, true, 0, kAbsent},
      {MtpPolicyCode::QwenLinearDeep, true, false, 0, kAbsent},
      {MtpPolicyCode::QwenLinearDirectFallback, true, true, 0, 1},
      {MtpPolicyCode::QwenLinearDirectFallback, false, false, 0, 1},
      {MtpPolicyCode::Glm, true, true, 0, kAbsent},
      {MtpPolicyCode::DerazAriz, true, true, 0, kAbsent},
  };
  for (const Case& c : cases) {
    MtpAdmission a;
    a.policy_code = mtp_policy_value(c.kind);
    a.throughput_default = c.throughput;
    // The gate-zero row is seeded with 7, a value no case expects. An expected 0 therefore proves
    // that the row was written and not merely left alone.
    std::vector<RouteDecision> d = {{"zo_mlx_qwen_linear_mtp_depth_one_gate_zero_model_default", 7}};
    publish_qwen_linear_default_decisions(d, a, c.enabled);
    const std::string what =
        std::to_string(a.policy_code) + (c.throughput ? " throughput" : "") + (c.enabled ? " enabled" : " not enabled");
    EXPECT_EQ(value_of(d, "zo_mlx_qwen_linear_mtp_depth_one_gate_zero_model_default"), c.gate_zero) << what;
    EXPECT_EQ(value_of(d, "zo_mlx_qwen_linear_mtp_direct_fallback"), c.fallback) << what;
    // The seeded row must be updated where it stands. It is also the first match for value_of, so
    // a second row appended behind it would leave the lookup above reading 7.
    EXPECT_EQ(d.front().name, "zo_mlx_qwen_linear_mtp_depth_one_gate_zero_model_default") << what;
  }
}

// A paging failure fails every update of the step with its text: tokens and log-probabilities
// go, nothing counts as executed, an earlier error is replaced, and the stop reasons stay.
TEST(StepTelemetryTest, PagingFailureRewritesEveryUpdateAndKeepsStopReasons) {
  using core::StopReason;
  // State of one update before the failure is applied. The stop reason doubles as the expected
  // result, because it has to survive unchanged.
  struct Case {
    std::optional<StopReason> stop;
    std::optional<std::string> error;
    bool tokens;
  };
  // Covers updates that carry tokens with and without a stop reason, a stop without tokens, and
  // updates that had already failed with and without StopReason::Error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {StopReason::EosToken, std::nullopt, true},
      {StopReason::MaxOutputTokens, std::nullopt, true},
      {StopReason::LoopDetected, std::nullopt, false},
      {std::nullopt, std::string("earlier failure"), false},
      {StopReason::Error, std::string("earlier failure"), false},
  };
  std::vector<core::RequestExecutionUpdate> updates;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    core::RequestExecutionUpdate u;
    // Ids start at 1, so the update at index i carries id i + 1. The later check on the ids thus
    // also shows that no update was reordered.
    u.request_id = core::RequestId{i + 1};
    u.tokens_executed = 3;
    // Tokens are placed in both output_token and output_tokens, three in total with three
    // log-probabilities, so that a rewrite clearing just one of the two fields would be noticed.
    if (cases[i].tokens) {
      u.output_token = 5;
      u.output_tokens = {6, 7};
      u.output_logprobs = {-0.5f, -0.25f, -0.125f};
    }
    u.error = cases[i].error;
    u.stop_reason = cases[i].stop;
    updates.push_back(std::move(u));
  }
  fail_updates_with_paging_failure(updates, "expert stream paging failed: short read");
  // A fatal assertion, because the loop below indexes updates by the positions of the case table
  // and would read past the end if an update had been dropped.
  ASSERT_EQ(updates.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const core::RequestExecutionUpdate& u = updates[i];
    EXPECT_EQ(u.request_id, core::RequestId{i + 1}) << i;
    EXPECT_FALSE(u.emits_tokens()) << i;
    EXPECT_TRUE(u.output_logprobs.empty()) << i;
    EXPECT_EQ(u.tokens_executed, 0u) << i;
    // The text must be the paging message alone, also for the two cases that started with "earlier
    // failure". Nothing of the old text is kept or joined to it.
    EXPECT_EQ(u.error, std::optional<std::string>("expert stream paging failed: short read")) << i;
    // An update without a stop reason stays without one: the failure is reported through the error
    // text and does not set StopReason::Error by itself.
    EXPECT_EQ(u.stop_reason, cases[i].stop) << i;
  }
}

// Merges three items that disagree on purpose, so that each key shows its own rule: add up, keep
// the last, keep the peak, or clamp when published.
TEST(StepTelemetryTest, MergeRulesAndConversions) {
  EXPECT_EQ(kib_rounded_up(0), 0u);
  EXPECT_EQ(kib_rounded_up(1), 1u);
  EXPECT_EQ(kib_rounded_up(1024), 1u);
  EXPECT_EQ(kib_rounded_up(1025), 2u);
  // The byte count is close to the 64-bit limit, so adding 1023 before dividing would wrap round
  // and give 0. The true quotient is about 2^54, far above 32 bits, and is clamped to UINT32_MAX.
  EXPECT_EQ(kib_rounded_up(UINT64_MAX), UINT32_MAX);

  ItemTelemetry a, b, c;
  a.add(CoreKey::PrefillSteps, 1);
  // The selected chunk is a choice and not a count. Items a and b both ran a prefill step, so the
  // later merge wins and 256 replaces 512.
  a.at(CoreKey::PrefillChunkSelected) = 512;
  // Item b adds 5 to this. Plain 32-bit addition would wrap to 4, which is why the merged counter
  // has to saturate.
  a.add(CoreKey::DecodeSteps, UINT32_MAX);
  // The higher class code is merged first, so the expected 2 rules out both a last-value rule,
  // which would give 1, and a sum, which would give 3.
  a.at(NgramKey::PromptClassCode) = 2;
  // Each addend fits in 32 bits, but the total of 6,000,000,000 does not. It is held in 64 bits
  // while merging and cut to UINT32_MAX only when written out.
  a.add(CoreKey::DirectPipelineOpCount, 3'000'000'000ull);
  b.add(CoreKey::PrefillSteps, 1);
  b.at(CoreKey::PrefillChunkSelected) = 256;
  b.add(CoreKey::DecodeSteps, 5);
  b.at(NgramKey::PromptClassCode) = 1;
  b.add(CoreKey::DirectPipelineOpCount, 3'000'000'000ull);
  c.at(CoreKey::PrefillChunkSelected) = 64;  // no prefill step: does not overwrite
  c.has_kv_usage = true;
  c.kv_usage.logical_bytes = 1025;
  StepTelemetry step;
  step.merge(a);
  step.merge(b);
  step.merge(c);
  std::vector<RouteDecision> d;
  IndexedRouteDecisions index(d);
  // The last argument selects quiet mode, and false asks for the full set of groups. Default facts
  // stand for a step about which nothing further is known.
  step.publish(index, TelemetryFacts{}, false);
  EXPECT_EQ(value_of(d, "zo_mlx_prefill_steps"), 2u);
  EXPECT_EQ(value_of(d, "zo_mlx_prefill_chunk_selected"), 256u);
  EXPECT_EQ(value_of(d, "zo_mlx_decode_steps"), UINT32_MAX);              // saturates
  EXPECT_EQ(value_of(d, "zo_prompt_class_code"), 2u);                     // peak
  EXPECT_EQ(value_of(d, "zo_mlx_direct_pipeline_op_count"), UINT32_MAX);  // 64-bit total, clamped
  // No item recorded either of the next two minima, and they differ in what they publish then: the
  // entropy minimum reads 0, while the correction margin reads UINT32_MAX.
  EXPECT_EQ(value_of(d, "zo_mlx_diffusion_min_entropy_bp"), 0u);
  EXPECT_EQ(value_of(d, "zo_mlx_flash_next_mtp_min_correction_margin_milli"), UINT32_MAX);
  // Three items were merged and the count is three, although only c sets has_kv_usage.
  EXPECT_EQ(value_of(d, "zo_mlx_kv_request_snapshots"), 3u);
  // Byte totals are rounded up on the way out: 1025 bytes from item c become 2 KiB.
  EXPECT_EQ(value_of(d, "zo_mlx_kv_logical_kib"), 2u);
  EXPECT_EQ(value_of(d, "zo_mlx_experimental_2bit_gate"), 0u);
  // A missing row and a row with value 0 are different results. The 2-bit gate is written as 0,
  // but this count is left out altogether when the facts carry none.
  EXPECT_FALSE(has(d, "zo_mlx_affine_tensor_count"));
  EXPECT_FALSE(has(d, "zo_mlx_prefix_cache_hits"));  // no prefix-cache activity
}

// The KV usage group: counters are sums over the merged item runs, the pool gauges are peaks
// (every request sees the same shared pool), and the slack is the last rotated item's.
TEST(StepTelemetryTest, KvUsageSumsCountersAndKeepsPoolGaugePeaks) {
  // The two items get different values in each shared field, and in both directions for the
  // gauges, so that a peak, a sum and a last value can be told apart.
  ItemTelemetry a, b;
  a.has_kv_usage = b.has_kv_usage = true;
  a.kv_usage.paged_pool_blocks_used = 10;
  b.kv_usage.paged_pool_blocks_used = 12;
  a.kv_usage.paged_pool_shared_blocks = 4;
  b.kv_usage.paged_pool_shared_blocks = 3;
  a.kv_usage.paged_pool_slabs = 2;
  b.kv_usage.paged_pool_slabs = 1;
  // The peak is taken on bytes and then converted: 4096 bytes give 4 KiB. A sum would be 5121
  // bytes and would publish 6 KiB.
  a.kv_usage.paged_pool_slab_bytes = 4096;
  b.kv_usage.paged_pool_slab_bytes = 1025;
  // Although this is a number of events, it follows the pool's peak rule. The items report 1 and 5
  // for the same pool, so the result is 5 and not 6.
  a.kv_usage.paged_pool_slab_grow_events = 1;
  b.kv_usage.paged_pool_slab_grow_events = 5;
  // Calls, fallbacks and copy-on-write copies belong to each item's own run, so these do add up: 7
  // + 8 = 15 calls, 1 + 2 = 3 fallbacks and 3 + 4 = 7 copies.
  a.kv_usage.paged_attention_calls = 7;
  b.kv_usage.paged_attention_calls = 8;
  a.kv_usage.paged_attention_fallbacks = 1;
  b.kv_usage.paged_attention_fallbacks = 2;
  a.kv_usage.paged_cow_copies = 3;
  b.kv_usage.paged_cow_copies = 4;
  // Item b leaves its rotated layer count unset. Its slack of 8 is therefore ignored even though b
  // is merged last, and the published slack stays 64.
  a.kv_usage.rotated_ring_layers = 2;
  a.kv_usage.rotating_ring_slack = 64;
  b.kv_usage.rotating_ring_slack = 8;  // no rotated layer: does not replace the slack
  StepTelemetry step;
  step.merge(a);
  step.merge(b);
  std::vector<RouteDecision> d;
  IndexedRouteDecisions index(d);
  step.publish(index, TelemetryFacts{}, false);
  const struct {
    std::string_view key;
    std::uint32_t value;
  } cases[] = {
      {"zo_mlx_kv_request_snapshots", 2},        {"zo_mlx_kv_paged_pool_blocks_used", 12},  // peak, not 22
      {"zo_mlx_kv_paged_pool_shared_blocks", 4}, {"zo_mlx_kv_paged_pool_slabs", 2},
      {"zo_mlx_kv_paged_pool_slab_kib", 4},      {"zo_mlx_kv_paged_pool_slab_grow_events", 5},
      {"zo_mlx_kv_paged_attention_calls", 15},   {"zo_mlx_kv_paged_attention_fallbacks", 3},
      {"zo_mlx_kv_paged_cow_copies", 7},         {"zo_mlx_kv_rotated_ring_layers", 2},
      {"zo_mlx_kv_rotating_ring_slack", 64},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of(d, c.key), c.value) << c.key;
}

// The speculation profile in force is published with the MTP settings, and the later groups
// (weight layout, drafter status) leave its value as it is.
TEST(StepTelemetryTest, SpeculationProfileKeepsTheProfileInForce) {
  // Pairs the name accepted by the override with the enumerator whose numeric value the row must
  // carry. Renumbering the enum changes the published numbers too.
  const struct {
    const char* name;
    SpeculationProfile profile;
  } cases[] = {{"coding", SpeculationProfile::kCoding},
               {"agentic", SpeculationProfile::kAgentic},
               {"chatbot", SpeculationProfile::kChatbot}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The override is not part of the StepTelemetry or the facts. An accepted name returns true,
    // and the publish call below picks the profile up from there.
    ASSERT_TRUE(set_speculation_profile_override(c.name));
    std::vector<RouteDecision> d;
    IndexedRouteDecisions index(d);
    // A step with nothing merged and default facts is enough, because this row depends on the
    // profile in force and not on what the step ran.
    StepTelemetry().publish(index, TelemetryFacts{}, false);
    EXPECT_EQ(value_of(d, "zo_mlx_speculation_profile"), static_cast<std::uint32_t>(c.profile));
  }
  // The override outlives the loop, so it is removed here. Otherwise tests that run later in the
  // same process would still see the chatbot profile.
  clear_speculation_profile_override_for_testing();
}

// The Gemma 4 unified media counters of the step's prefill items are summed and published, in
// their order, before the quantisation facts; a step without such media publishes none of them.
TEST(StepTelemetryTest, UnifiedMediaCountersArePublishedWhenAPrefillCarriedThem) {
  // The order of this list matters: position i names slot i of unified_media, matches want[i], and
  // is also the order in which the rows must appear.
  const std::vector<std::string> keys = {
      "zo_mlx_gemma4_unified_multimodal_prefill_requests",
      "zo_mlx_gemma4_unified_image_inputs",
      "zo_mlx_gemma4_unified_audio_inputs",
      "zo_mlx_gemma4_unified_video_inputs",
      "zo_mlx_gemma4_unified_visual_inputs",
      "zo_mlx_gemma4_unified_prefix_cache_disabled",
      "zo_mlx_gemma4_unified_mtp_prefill_warmup_skipped",
  };
  {
    std::vector<RouteDecision> d;
    IndexedRouteDecisions index(d);
    StepTelemetry step;
    // Merging an item without media must not be enough to bring the group in, so the check covers
    // a step that did have an item.
    step.merge(ItemTelemetry{});
    step.publish(index, TelemetryFacts{}, false);
    for (const std::string& k : keys) EXPECT_FALSE(has(d, k)) << k;
  }
  ItemTelemetry a, b;
  // The seven slots add up one by one with those of b: 1 + 1 = 2 requests, 2 + 0 = 2 images, 0 + 1
  // = 1 audio input, and so on. The last slot is 0 in both items, which shows that a zero counter
  // is still written once the group is published.
  a.unified_media = {1, 2, 0, 1, 3, 1, 0};
  b.unified_media = {1, 0, 1, 0, 0, 1, 0};
  StepTelemetry step;
  step.merge(a);
  step.merge(b);
  std::vector<RouteDecision> d;
  IndexedRouteDecisions index(d);
  step.publish(index, TelemetryFacts{}, false);
  const std::vector<std::uint32_t> want = {2, 2, 1, 1, 3, 2, 0};
  std::size_t last = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(value_of(d, keys[i]), want[i]) << keys[i];
    // Turns the iterator into a position in the published list, so that the order of neighbouring
    // rows can be compared and not just their presence.
    const auto at = static_cast<std::size_t>(
        std::find_if(d.begin(), d.end(), [&](const RouteDecision& x) { return x.name == keys[i]; }) - d.begin());
    // Each key must directly follow the one before it, so no foreign row may stand inside the
    // group. The first key has no predecessor, and its position is simply taken as the start.
    if (i != 0) EXPECT_EQ(at, last + 1) << keys[i];
    last = at;
  }
  const auto gate = std::find_if(d.begin(), d.end(),
                                 [](const RouteDecision& x) { return x.name == "zo_mlx_experimental_3bit_gate"; });
  // The 3-bit gate row marks the quantisation facts, which have to come after the last media row.
  EXPECT_GT(static_cast<std::size_t>(gate - d.begin()), last);
}

// The Deraz Ariz verifier schedule is published beside the expert reads (quiet steps too) for a
// model with the Deraz Ariz trunk and MTP head, and for no other.
TEST(StepTelemetryTest, DerazArizVerifierScheduleIsPublishedWithItsWeights) {
  // The trunk and head flags say which weights the model gets. An empty kind on a model with a
  // trunk means a schedule that is unavailable, not a missing trunk.
  struct Case {
    bool trunk, head;
    std::optional<TargetScheduleKind> kind;
    // Empty means that no row may be written at all, which is different from 0, the code for an
    // unavailable schedule.
    std::optional<std::uint32_t> code;
  };
  // Both parts are needed: a trunk with a Block schedule but no head publishes nothing. With both
  // present, an unavailable schedule gives 0, and Canonical, Batched and Block give 1, 2 and 3.
  const Case cases[] = {
      {false, false, std::nullopt, std::nullopt},
      {true, false, TargetScheduleKind::Block, std::nullopt},
      {true, true, std::nullopt, 0u},
      {true, true, TargetScheduleKind::Canonical, 1u},
      {true, true, TargetScheduleKind::Batched, 2u},
      {true, true, TargetScheduleKind::Block, 3u},
  };
  for (const Case& c : cases) {
    ModelWeights w;
    Qwen4ExpModelWeights own;
    if (c.trunk) {
      auto trunk = std::make_shared<Qwen4ExpWeights>();
      // The schedule is set while the trunk is still held by a pointer of its own, before it is
      // moved into the family weights. The case without a kind takes the unavailable branch, which
      // leads to code 0.
      trunk->target_schedule = c.kind ? TargetSchedule::of(*c.kind) : TargetSchedule::unavailable("no audited target");
      own.trunk = std::move(trunk);
    }
    if (c.head) own.mtp = std::make_shared<Qwen4ExpMtpWeights>();
    // The family is stored as a pointer to const, so trunk and head have to be in place before
    // this line. Moving from own is fine because each case builds a new one.
    w.family = std::make_shared<const Qwen4ExpModelWeights>(std::move(own));
    TelemetryFacts facts;
    facts.flash_next_verifier_schedule = flash_next_verifier_schedule_code(w);
    // Checks the derived code before publishing, so that a wrong code and a wrongly published row
    // fail at different lines.
    EXPECT_EQ(facts.flash_next_verifier_schedule, c.code);
    for (bool quiet : {false, true}) {
      std::vector<RouteDecision> d;
      IndexedRouteDecisions index(d);
      StepTelemetry().publish(index, facts, quiet);
      // An unavailable schedule has code 0 inside a filled optional, so it takes this branch and
      // must appear as a row with value 0.
      if (c.code) {
        EXPECT_EQ(value_of(d, "zo_mlx_flash_next_mtp_verifier_schedule"), *c.code);
      } else {
        EXPECT_FALSE(has(d, "zo_mlx_flash_next_mtp_verifier_schedule"));
      }
    }
  }
}

// A step with any prefix-cache activity reports all 41 prefix-cache keys (byte totals in KiB,
// rounded up), and each admission-reason counter under its own key only when it is not zero.
TEST(StepTelemetryTest, PrefixCacheKeysAndReasonCounters) {
  MlxPrefixCacheTelemetry p;
  std::uint32_t next = 1;
  // Gives the 38 listed counters the values 1 to 38 in order. Since no two are equal, a key wired
  // to the wrong one of these counters shows up as a wrong value. Reordering this list shifts the
  // numbers expected in the table below.
  for (std::uint32_t* f : {&p.hits,
                           &p.misses,
                           &p.blocked,
                           &p.blocked_policy_disabled,
                           &p.blocked_unsupported_layout,
                           &p.blocked_trim_failure,
                           &p.blocked_snapshot_incomplete,
                           &p.blocked_media_identity,
                           &p.blocked_restore_error,
                           &p.blocked_entry_too_large,
                           &p.stores,
                           &p.evictions,
                           &p.reused_tokens,
                           &p.warmup_tokens,
                           &p.entries,
                           &p.native_hits,
                           &p.native_stores,
                           &p.native_evictions,
                           &p.demotions,
                           &p.demotion_skips,
                           &p.disk_hits,
                           &p.disk_misses,
                           &p.disk_inserts,
                           &p.disk_evictions,
                           &p.restore_source,
                           &p.disk_read_wall_us,
                           &p.disk_checksum_wall_us,
                           &p.disk_deserialize_wall_us,
                           &p.disk_restore_total_wall_us,
                           &p.disk_bytes_read_kib,
                           &p.disk_admitted,
                           &p.disk_admission_rejected,
                           &p.disk_admission_reason_code,
                           &p.disk_store_enqueued,
                           &p.disk_store_committed,
                           &p.disk_store_commit_failed,
                           &p.disk_store_dropped,
                           &p.disk_fallback_recompute}) {
    *f = next++;
  }
  // The three byte totals are set apart from the running numbers because they are converted on the
  // way out. One byte is enough to make 1 KiB. The disk-read counter is already kept in KiB, so it
  // stays in the list above and goes out unchanged as 30.
  p.bytes = 2049;           // 3 KiB
  p.demoted_bytes = 1024;   // 1 KiB
  p.disk_insert_bytes = 1;  // 1 KiB
  // Slots 0 and 9 of the reason counters are filled and the others stay zero. The slot number
  // decides the key: 0 is published as admitted_always and 9 as artifact_identity_unavailable.
  p.disk_reason_counts[0] = 4;
  p.disk_reason_counts[9] = 6;
  ItemTelemetry item;
  item.prefix_cache = p;
  StepTelemetry step;
  step.merge(item);
  std::vector<RouteDecision> d;
  IndexedRouteDecisions index(d);
  step.publish(index, TelemetryFacts{}, false);

  // Expected values by key. The rows are looked up by name, so the order of this table is not
  // checked. The last two entries are reason counters, the others are the fixed keys.
  const std::pair<const char*, std::uint32_t> want[] = {
      {"zo_mlx_prefix_cache_hits", 1},
      {"zo_mlx_prefix_cache_misses", 2},
      {"zo_mlx_prefix_cache_blocked", 3},
      {"zo_mlx_prefix_cache_blocked_policy_disabled", 4},
      {"zo_mlx_prefix_cache_blocked_unsupported_layout", 5},
      {"zo_mlx_prefix_cache_blocked_trim_failure", 6},
      {"zo_mlx_prefix_cache_blocked_snapshot_incomplete", 7},
      {"zo_mlx_prefix_cache_blocked_media_identity", 8},
      {"zo_mlx_prefix_cache_blocked_restore_error", 9},
      {"zo_mlx_prefix_cache_blocked_entry_too_large", 10},
      {"zo_mlx_prefix_cache_stores", 11},
      {"zo_mlx_prefix_cache_evictions", 12},
      {"zo_mlx_prefix_cache_reused_tokens", 13},
      {"zo_mlx_prefix_cache_warmup_tokens", 14},
      {"zo_mlx_prefix_cache_entries", 15},
      {"zo_mlx_prefix_cache_bytes_kib", 3},
      {"zo_mlx_prefix_cache_native_hits", 16},
      {"zo_mlx_prefix_cache_native_stores", 17},
      {"zo_mlx_prefix_cache_native_evictions", 18},
      {"zo_mlx_prefix_cache_demotions", 19},
      {"zo_mlx_prefix_cache_demoted_bytes_kib", 1},
      {"zo_mlx_prefix_cache_demotion_skips", 20},
      {"zo_mlx_prefix_cache_disk_hits", 21},
      {"zo_mlx_prefix_cache_disk_misses", 22},
      {"zo_mlx_prefix_cache_disk_inserts", 23},
      {"zo_mlx_prefix_cache_disk_insert_bytes_kib", 1},
      {"zo_mlx_prefix_cache_disk_evictions", 24},
      {"zo_mlx_prefix_cache_restore_source", 25},
      {"zo_mlx_prefix_cache_disk_read_wall_us", 26},
      {"zo_mlx_prefix_cache_disk_checksum_wall_us", 27},
      {"zo_mlx_prefix_cache_disk_deserialize_wall_us", 28},
      {"zo_mlx_prefix_cache_disk_restore_total_wall_us", 29},
      {"zo_mlx_prefix_cache_disk_bytes_read_kib", 30},
      {"zo_mlx_prefix_cache_disk_admitted", 31},
      {"zo_mlx_prefix_cache_disk_admission_rejected", 32},
      {"zo_mlx_prefix_cache_disk_admission_reason_code", 33},
      {"zo_mlx_prefix_cache_disk_store_enqueued", 34},
      {"zo_mlx_prefix_cache_disk_store_committed", 35},
      {"zo_mlx_prefix_cache_disk_store_commit_failed", 36},
      {"zo_mlx_prefix_cache_disk_store_dropped", 37},
      {"zo_mlx_prefix_cache_disk_fallback_recompute", 38},
      {"zo_mlx_prefix_cache_disk_reason_admitted_always", 4},
      {"zo_mlx_prefix_cache_disk_reason_artifact_identity_unavailable", 6},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(value_of(d, name), value) << name;
  std::size_t plain = 0, reasons = 0;
  for (const RouteDecision& x : d) {
    // The longer prefix has to be tested first, because a reason key also begins with the shorter
    // one and would otherwise be counted as a plain key, giving 43 instead of 41. Calling rfind
    // with position 0 makes it a test for the start of the name.
    if (x.name.rfind("zo_mlx_prefix_cache_disk_reason_", 0) == 0) {
      ++reasons;
    } else if (x.name.rfind("zo_mlx_prefix_cache_", 0) == 0) {
      ++plain;
    }
  }
  // The 38 numbered counters plus the three byte totals. The admission reason code belongs here
  // too, as its name does not start with the reason-counter prefix.
  EXPECT_EQ(plain, 41u);
  EXPECT_EQ(reasons, 2u);  // the zero reason counters are left out
}

// Even with nothing merged, quiet mode writes the complete core group, and the zeros are not left
// out. Groups outside it, such as the n-gram counters, are skipped.
TEST(StepTelemetryTest, QuietModeWritesOnlyCoreAndExpertReads) {
  StepTelemetry step;
  std::vector<RouteDecision> d;
  IndexedRouteDecisions index(d);
  step.publish(index, TelemetryFacts{}, true);
  // The two extra rows are the selected-expert gather count and payload. The default facts carry
  // no verifier schedule, which would otherwise add a third row in quiet mode as well.
  EXPECT_EQ(d.size(), kCoreKeyCount + 2);
  EXPECT_TRUE(has(d, "zo_mlx_flash_next_selected_expert_payload_kib"));
  EXPECT_FALSE(has(d, "zo_ngram_draft_attempts"));
}

// The Gemma 4 MoE (group H) and MoE (group I) profiles go out ahead of the prefill and decode
// records when their switch collected any, each key named after its field.
TEST(StepTelemetryTest, MoeProfilesArePublishedWhenCollected) {
  // Keeps the matching names in published order, so comparing the result also checks the order of
  // the groups. The first pattern matches anywhere in the name and so catches both MoE groups.
  // From the decode record only the enabled row is taken, as an end marker.
  auto names = [](const std::vector<RouteDecision>& d) {
    std::vector<std::string> out;
    for (const auto& x : d) {
      if (x.name.find("moe_profile_") != std::string::npos ||
          x.name.find("decode_profile_enabled") != std::string::npos)
        out.push_back(x.name);
    }
    return out;
  };
  {
    // A step on which no profiles were set must publish none of these rows, not even an enabled
    // row with value 0.
    StepTelemetry step;
    std::vector<RouteDecision> d;
    IndexedRouteDecisions index(d);
    step.publish(index, TelemetryFacts{}, false);
    EXPECT_TRUE(names(d).empty());
  }
  Gemma4MoeProfileSnapshot g;
  g.enabled = 1;
  g.topk_selections = 12;
  // The five stage values map by position to attention, dense, router, expert and post, so
  // attention must read 5 and post must read 9.
  g.stages = {5, 6, 7, 8, 9};
  MoeProfileSnapshot m;
  m.enabled = 1;
  m.expert_down_us = 4;
  DecodeProfileSnapshot decode;
  decode.enabled = 1;
  StepTelemetry step;
  // The Gemma 4 snapshot is first turned into finished rows by its family's own function, while
  // the general MoE snapshot is handed over as it is. StepTelemetry thus receives the first group
  // already named.
  step.set_moe_profiles(families::gemma4_moe_profile_decisions(g), m);
  step.set_forward_profiles(PrefillProfileSnapshot{}, decode);
  std::vector<RouteDecision> d;
  IndexedRouteDecisions index(d);
  step.publish(index, TelemetryFacts{}, false);
  // An enabled profile is written whole: fields that were never set above, such as the router
  // time, still have a row. The decode row comes last and shows that both MoE groups precede it.
  const std::vector<std::string> want = {"zo_mlx_gemma4_moe_profile_enabled",
                                         "zo_mlx_gemma4_moe_profile_decode_layers",
                                         "zo_mlx_gemma4_moe_profile_topk_selections",
                                         "zo_mlx_gemma4_moe_profile_sorted_gather_layers",
                                         "zo_mlx_gemma4_moe_profile_unsorted_gather_layers",
                                         "zo_mlx_gemma4_moe_profile_attention_wall_us",
                                         "zo_mlx_gemma4_moe_profile_dense_wall_us",
                                         "zo_mlx_gemma4_moe_profile_router_wall_us",
                                         "zo_mlx_gemma4_moe_profile_expert_wall_us",
                                         "zo_mlx_gemma4_moe_profile_post_wall_us",
                                         "zo_mlx_moe_profile_enabled",
                                         "zo_mlx_moe_profile_moe_layers",
                                         "zo_mlx_moe_profile_router_us",
                                         "zo_mlx_moe_profile_expert_gate_up_us",
                                         "zo_mlx_moe_profile_expert_activation_us",
                                         "zo_mlx_moe_profile_expert_down_us",
                                         "zo_mlx_moe_profile_weighted_sum_us",
                                         "zo_mlx_moe_profile_shared_expert_us",
                                         "zo_mlx_moe_profile_total_us",
                                         "zo_mlx_decode_profile_enabled"};
  // Compares the full list, so a missing, extra or misplaced profile row fails here, before the
  // single values are looked at.
  EXPECT_EQ(names(d), want);
  EXPECT_EQ(value_of(d, "zo_mlx_gemma4_moe_profile_topk_selections"), 12u);
  EXPECT_EQ(value_of(d, "zo_mlx_gemma4_moe_profile_attention_wall_us"), 5u);
  EXPECT_EQ(value_of(d, "zo_mlx_gemma4_moe_profile_post_wall_us"), 9u);
  EXPECT_EQ(value_of(d, "zo_mlx_moe_profile_expert_down_us"), 4u);
}

// The linear-attention group goes out between the MoE and the prefill groups: its stage record
// only when its timer ran, each fast-path set only when one of its counters moved; the dense
// feed-forward set follows when any of its three counters moved.
TEST(StepTelemetryTest, FastPathProfileGroupsArePublishedWhenTheyCounted) {
  // Collects the rows that start with one of six prefixes, in published order. None of the
  // prefixes is the beginning of another, so a row can be added only once.
  auto profile_names = [](const std::vector<RouteDecision>& d) {
    std::vector<std::string> out;
    for (const auto& x : d) {
      for (std::string_view prefix :
           {"zo_mlx_linear_attention_profile_", "zo_mlx_direct_cpp_linear_attention_",
            "zo_mlx_qwen_linear_attention_decode_post_input_metal_", "zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_",
            "zo_mlx_moe_profile_enabled", "zo_mlx_prefill_profile_enabled"}) {
        if (x.name.rfind(prefix, 0) == 0) out.push_back(x.name);
      }
    }
    return out;
  };
  // Publishes a step in which the MoE and prefill profiles are always enabled. Their rows enclose
  // the place where the fast-path groups belong, so the tests can see both the presence and the
  // position of those groups.
  auto published = [&](const LinearAttentionProfileSnapshot& la, const DenseFfnFastpathSnapshot& ffn) {
    MoeProfileSnapshot moe;
    moe.enabled = 1;
    PrefillProfileSnapshot prefill;
    prefill.enabled = 1;
    StepTelemetry step;
    step.set_moe_profiles({}, moe);
    step.set_fast_path_profiles(la, ffn);
    step.set_forward_profiles(prefill, DecodeProfileSnapshot{});
    std::vector<RouteDecision> d;
    IndexedRouteDecisions index(d);
    step.publish(index, TelemetryFacts{}, false);
    return d;
  };
  // The result when nothing counted is just the two enclosing rows, with nothing between them.
  const std::vector<std::string> bracket = {"zo_mlx_moe_profile_enabled", "zo_mlx_prefill_profile_enabled"};
  // Nothing counted: neither group is written.
  EXPECT_EQ(profile_names(published({}, {})), bracket);

  // Only the direct post-input path counted (a fallback blocked by profiling): that one set.
  LinearAttentionProfileSnapshot la;
  // The enabled flag stays 0, so the stage record must be missing while this counter set is still
  // written. The flag governs the timer's record only. Once the set is published, its hits row
  // appears with value 0.
  la.direct_post_input = FastPathCounters{.attempts = 2, .fallbacks = 1, .profile_blocked = 1};
  // A single non-zero counter, here the 3 fallbacks, is enough to publish the whole dense
  // feed-forward set, including the zero attempts and hits.
  DenseFfnFastpathSnapshot ffn{.attempts = 0, .hits = 0, .fallbacks = 3};
  auto d = published(la, ffn);
  EXPECT_EQ(profile_names(d), (std::vector<std::string>{
                                  "zo_mlx_moe_profile_enabled",
                                  "zo_mlx_direct_cpp_linear_attention_post_input_attempts",
                                  "zo_mlx_direct_cpp_linear_attention_post_input_hits",
                                  "zo_mlx_direct_cpp_linear_attention_post_input_fallbacks",
                                  "zo_mlx_direct_cpp_linear_attention_post_input_profile_blocked",
                                  "zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_attempts",
                                  "zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_hits",
                                  "zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_fallbacks",
                                  "zo_mlx_prefill_profile_enabled",
                              }));
  EXPECT_EQ(value_of(d, "zo_mlx_direct_cpp_linear_attention_post_input_attempts"), 2u);
  EXPECT_EQ(value_of(d, "zo_mlx_direct_cpp_linear_attention_post_input_hits"), 0u);
  EXPECT_EQ(value_of(d, "zo_mlx_direct_cpp_linear_attention_post_input_profile_blocked"), 1u);
  EXPECT_EQ(value_of(d, "zo_mlx_qwen_dense_ffn_gate_up_matvec_metal_fallbacks"), 3u);

  // The timer ran: the whole stage record, then every set that counted, in path order.
  la = LinearAttentionProfileSnapshot{};
  la.enabled = 1;
  la.layers = 3;
  la.tokens = 24;
  // Values of 100 plus the position tie each stage to its key: projection is stage 0 and reads
  // 100, recurrent is stage 9 and reads 109, and output is stage 10 and reads 110.
  for (std::size_t i = 0; i < la.stages.size(); ++i) la.stages[i] = static_cast<std::uint32_t>(100 + i);
  // The direct inputs and the Metal path count, but the direct post-input path between them does
  // not. Its four rows must be missing without disturbing the order of the other two sets.
  la.direct_inputs = FastPathCounters{.attempts = 1, .hits = 1};
  la.decode_post_input_metal = FastPathCounters{.attempts = 1, .fallbacks = 1};
  d = published(la, {});
  // The 3 record fields and 11 stages come first, then the two counter sets. No dense feed-forward
  // rows appear before the prefill row, because that snapshot was passed empty.
  const std::vector<std::string> want = {
      "zo_mlx_moe_profile_enabled",
      "zo_mlx_linear_attention_profile_enabled",
      "zo_mlx_linear_attention_profile_layers",
      "zo_mlx_linear_attention_profile_tokens",
      "zo_mlx_linear_attention_profile_projection_wall_us",
      "zo_mlx_linear_attention_profile_projection_qkvz_wall_us",
      "zo_mlx_linear_attention_profile_projection_ba_wall_us",
      "zo_mlx_linear_attention_profile_projection_qkv_wall_us",
      "zo_mlx_linear_attention_profile_projection_z_wall_us",
      "zo_mlx_linear_attention_profile_projection_a_wall_us",
      "zo_mlx_linear_attention_profile_projection_b_wall_us",
      "zo_mlx_linear_attention_profile_conv_wall_us",
      "zo_mlx_linear_attention_profile_qk_norm_wall_us",
      "zo_mlx_linear_attention_profile_recurrent_wall_us",
      "zo_mlx_linear_attention_profile_output_wall_us",
      "zo_mlx_direct_cpp_linear_attention_inputs_attempts",
      "zo_mlx_direct_cpp_linear_attention_inputs_hits",
      "zo_mlx_direct_cpp_linear_attention_inputs_fallbacks",
      "zo_mlx_direct_cpp_linear_attention_inputs_profile_blocked",
      "zo_mlx_qwen_linear_attention_decode_post_input_metal_attempts",
      "zo_mlx_qwen_linear_attention_decode_post_input_metal_hits",
      "zo_mlx_qwen_linear_attention_decode_post_input_metal_fallbacks",
      "zo_mlx_qwen_linear_attention_decode_post_input_metal_profile_blocked",
      "zo_mlx_prefill_profile_enabled",
  };
  EXPECT_EQ(profile_names(d), want);
  EXPECT_EQ(value_of(d, "zo_mlx_linear_attention_profile_tokens"), 24u);
  EXPECT_EQ(value_of(d, "zo_mlx_linear_attention_profile_projection_wall_us"), 100u);
  EXPECT_EQ(value_of(d, "zo_mlx_linear_attention_profile_recurrent_wall_us"), 109u);
  EXPECT_EQ(value_of(d, "zo_mlx_linear_attention_profile_output_wall_us"), 110u);
  EXPECT_EQ(value_of(d, "zo_mlx_qwen_linear_attention_decode_post_input_metal_fallbacks"), 1u);
}

// The step's selected expert-row reads: the gather count and the payload in KiB rounded down,
// each capped at the 32-bit maximum.
TEST(StepTelemetryTest, SelectedExpertReadsAreCappedAndRoundedDown) {
  // The inputs are 64-bit totals and the expected values are what fits into a 32-bit row after
  // conversion and capping.
  struct Case {
    std::uint64_t gathers, bytes;
    std::uint32_t want_gathers, want_kib;
  };
  // 2047 bytes give 1 KiB, since this payload is rounded down, unlike the other byte totals, where
  // the same number would give 2. The last case exceeds 32 bits in both fields, even after its
  // bytes are divided by 1024. The zero case expects rows holding 0, not missing rows.
  for (const Case& c : {Case{0, 0, 0, 0}, Case{3, 2047, 3, 1}, Case{1ull << 40, UINT64_MAX, UINT32_MAX, UINT32_MAX}}) {
    // These two rows are part of quiet mode as well, so both modes must give the same values.
    for (bool quiet : {false, true}) {
      StepTelemetry step;
      TelemetryFacts facts;
      facts.selected_expert_gathers = c.gathers;
      facts.selected_expert_bytes = c.bytes;
      std::vector<RouteDecision> d;
      IndexedRouteDecisions index(d);
      step.publish(index, facts, quiet);
      EXPECT_EQ(value_of(d, "zo_mlx_flash_next_selected_expert_gathers"), c.want_gathers) << c.gathers;
      EXPECT_EQ(value_of(d, "zo_mlx_flash_next_selected_expert_payload_kib"), c.want_kib) << c.bytes;
    }
  }
}

// The prefill and decode stage records go out as groups L and M (24 decode keys) when their
// switch collected any; taking them resets the records.
TEST(StepTelemetryTest, ForwardProfilesArePublishedWhenCollected) {
  // Counts the rows whose name starts with the prefix. This catches a stage key that was added or
  // lost even if no single lookup below names it.
  auto count_prefix = [](const std::vector<RouteDecision>& d, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& x : d) n += x.name.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  };
  {
    StepTelemetry step;
    DecodeProfileSnapshot decode;
    decode.enabled = 1;
    decode.decode_steps = 3;
    decode.layers = 84;
    // Only two stages are given a time. The group must still publish its 24 rows, with the
    // untouched stages at 0.
    decode.stages[kStageSdpa] = 120;
    decode.stages[kStageLmHead] = 40;
    step.set_forward_profiles(PrefillProfileSnapshot{}, decode);
    std::vector<RouteDecision> d;
    IndexedRouteDecisions index(d);
    step.publish(index, TelemetryFacts{}, false);
    EXPECT_EQ(count_prefix(d, "zo_mlx_decode_profile_"), 24u);
    EXPECT_EQ(value_of(d, "zo_mlx_decode_profile_enabled"), 1u);
    EXPECT_EQ(value_of(d, "zo_mlx_decode_profile_decode_steps"), 3u);
    EXPECT_EQ(value_of(d, "zo_mlx_decode_profile_sdpa_wall_us"), 120u);
    EXPECT_EQ(value_of(d, "zo_mlx_decode_profile_lm_head_wall_us"), 40u);
    EXPECT_EQ(value_of(d, "zo_mlx_decode_profile_moe_shared_expert_wall_us"), 0u);
    // An empty prefill snapshot leaves its group out even though the decode group is written, so
    // the two records are judged separately.
    EXPECT_EQ(count_prefix(d, "zo_mlx_prefill_profile_"), 0u);
  }
  // From here on the test uses the real recording path instead of a hand-made snapshot. The switch
  // has to be on before anything is recorded, and the override stays in place until the end of the
  // test.
  base::ScopedEnvOverride on(std::string(kDecodeProfileSwitch), "1");
  (void)take_decode_profile_snapshot();
  // The snapshot taken just before this discards whatever had been collected earlier, so these 7
  // microseconds are all that the next take can find.
  record_decode_profile_stage(kStagePostAttnFfnDown, 7);
  StepTelemetry step;
  // Takes the shared records into the step, in contrast to set_forward_profiles, which is given
  // snapshots by the caller. It has to run after the recording and before publish.
  step.take_forward_profiles();
  std::vector<RouteDecision> d;
  IndexedRouteDecisions index(d);
  step.publish(index, TelemetryFacts{}, false);
  EXPECT_EQ(value_of(d, "zo_mlx_decode_profile_post_attn_ffn_down_wall_us"), 7u);
  // The switch is still on, yet a second take reports enabled as 0. The flag thus says that
  // something was collected since the last take, and the records cannot be published twice.
  EXPECT_EQ(take_decode_profile_snapshot().enabled, 0u);
}

// The debug summary: one line per record that holds something (MTP decode steps, prefill
// profile steps, linear-attention layers), in that order, with every field in its place.
TEST(StepTelemetryTest, DebugSummaryLinesFollowTheRecordsThatHoldSomething) {
  // The values in this record are chosen so that a field printed in the wrong place changes the
  // text. The wall times run from 21 to 28 without a repeat.
  ItemTelemetry mtp_item;
  mtp_item.has_mtp = true;
  MtpTelemetry& m = mtp_item.mtp;
  m.decode_steps = 4;
  m.draft_tokens = 9;
  m.accepted_tokens = 7;
  m.emitted_tokens = 11;
  m.verify_tokens = 13;
  m.full_accept_steps = 2;
  m.partial_reject_steps = 1;
  m.complete_miss_steps = 1;
  m.cache_clone_wall_us = 21;
  m.verify_forward_wall_us = 22;
  m.verify_eval_wall_us = 23;
  m.accept_wall_us = 24;
  m.rollback_wall_us = 25;
  m.tail_sample_wall_us = 26;
  m.draft_wall_us = 27;
  m.target_softmax_wall_us = 28;
  m.accepted_depth0 = 4;
  m.accepted_depth1 = 2;
  m.accepted_depth2 = 1;
  m.drafted_depth0 = 4;
  m.drafted_depth1 = 3;
  m.drafted_depth2 = 2;
  ItemTelemetry idle_mtp_item;  // an MTP record without decode steps adds no line
  idle_mtp_item.has_mtp = true;
  idle_mtp_item.mtp.draft_tokens = 5;

  PrefillProfileSnapshot prefill;
  prefill.enabled = 1;
  prefill.prefill_steps = 2;
  prefill.layers = 56;
  prefill.tokens = 300;
  // Numbers the stages from 100, so each printed value reveals its stage: pre_sdpa must show 101
  // and lm_head 114. The value 100 of stage 0 must not appear in the line.
  for (std::size_t i = 0; i < kForwardProfileStageCount; ++i) prefill.stages[i] = static_cast<std::uint32_t>(100 + i);
  LinearAttentionProfileSnapshot la;
  la.enabled = 1;
  la.layers = 18;
  la.tokens = 40;
  // Runs from 1 to 11, so that projection prints 1 and output prints 11.
  for (std::size_t i = 0; i < la.stages.size(); ++i) la.stages[i] = static_cast<std::uint32_t>(i + 1);
  // The braces fill attempts, hits, fallbacks and profile_blocked in that order. The line prints
  // the first three joined by slashes and the fourth after "blocked=", so {5, 4, 1, 0} becomes
  // 5/4/1 blocked=0.
  la.direct_inputs = {5, 4, 1, 0};
  la.direct_post_input = {6, 6, 0, 2};
  la.decode_post_input_metal = {7, 0, 7, 3};

  // The pieces are joined into one string and compared exactly, so the space at the end of a piece
  // is part of the expected text.
  const std::string mtp_line =
      "ZO_MTP_DEBUG steps=4 drafted=9 accepted=7 emitted=11 verify_tokens=13 full=2 partial=1 miss=1 clone_us=21 "
      "verify_forward_us=22 verify_eval_us=23 accept_us=24 rollback_us=25 tail_us=26 draft_us=27 softmax_us=28 "
      "depth_accepted=[4, 2, 1] depth_drafted=[4, 3, 2]";
  // Stage 0 (per-layer input) and the MoE stages are not part of the line.
  const std::string prefill_line =
      "ZO_PREFILL_PROFILE steps=2 layers=56 tokens=300 pre_sdpa_us=101 qkv_us=102 qknorm_us=103 rope_kv_us=104 "
      "sdpa_us=105 post_attn_us=106 ffn_us=107 gate_up_us=108 activation_us=109 down_us=110 oproj_us=111 "
      "residual_norm_us=112 residual_gate_us=113 lm_head_us=114";
  const std::string la_line =
      "ZO_LINEAR_PROFILE layers=18 tokens=40 projection_us=1 qkvz_us=2 ba_us=3 qkv_us=4 z_us=5 a_us=6 b_us=7 "
      "conv_us=8 qknorm_us=9 recurrent_us=10 output_us=11 direct_inputs=5/4/1 blocked=0 post_input=6/6/0 "
      "blocked=2 metal=7/0/7 blocked=3";

  // Says which records the step receives, and the exact lines expected in return.
  struct Case {
    const char* name;
    bool with_mtp, with_prefill, with_la;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing recorded", false, false, false, {}},
      {"mtp only", true, false, false, {mtp_line}},
      {"prefill only", false, true, false, {prefill_line}},
      {"linear attention only", false, false, true, {la_line}},
      {"all three in order", true, true, true, {mtp_line, prefill_line, la_line}},
  };
  for (const Case& c : cases) {
    StepTelemetry step;
    // Merged in each case, also in the one that expects no output, because a line depends on
    // decode steps and not on has_mtp.
    step.merge(idle_mtp_item);
    if (c.with_mtp) {
      // Works on a copy, so the shared record keeps its values for the next case. The idle item's
      // 5 drafted tokens still count once another item brings decode steps: 5 + 4 = 9, the number
      // in the expected line.
      ItemTelemetry only_steps = mtp_item;
      only_steps.mtp.draft_tokens = 4;  // merged with the idle record's 5 drafted tokens
      step.merge(only_steps);
    }
    // A record that a case does not want is passed as an empty snapshot, which must add no line.
    // The dense feed-forward counters are empty throughout.
    step.set_forward_profiles(c.with_prefill ? prefill : PrefillProfileSnapshot{}, DecodeProfileSnapshot{});
    step.set_fast_path_profiles(c.with_la ? la : LinearAttentionProfileSnapshot{}, DenseFfnFastpathSnapshot{});
    // Comparing the whole vector checks the number of lines and their order as well as the text.
    EXPECT_EQ(step.debug_summary_lines(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zo::model
