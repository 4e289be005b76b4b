// The Gemma 4 assistant's draft session against the double-precision reference assistant: a
// generated assistant pack attending over the keys and values a generated target computed for
// a prompt, step by step, and the session's binding and failure codes.
#include "model/families/gemma4/gemma4_assistant_session.h"

#include <gtest/gtest.h>

#include "base/check.h"
#include "base/env.h"
#include "model/families/gemma4/gemma4_assistant_cycle.h"
#include "model/families/gemma4/gemma4_assistant_draft.h"
#include "model/fastpath/switch_cell.h"
#include "model/forward/forward_error.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/embedding.h"
#include "model/sampling/token_distribution.h"
#include "model/speculation/mtp_cycle.h"

namespace zo::model {
namespace families {
const FamilyModule& gemma4_module();
}  // namespace families
}  // namespace zo::model

namespace zo::model::forward {
namespace {

using testing::load_pack;
using testing::relative_error;
using testing::to_doubles;

// bf16 activations over 4-bit weights against double precision over the same dequantised weights.
constexpr double kAssistantTolerance = 0.03;

// A llama3 target with a prompt in its cache (engine and reference), and an assistant pack of
// its vocabulary and width.
struct AssistantFixture {
  std::unique_ptr<testing::LoadedPack> target, assistant;
  tools::RefAssistant reference;
  MlxKVCache cache{2};
  tools::ReferenceCache ref_cache{2};
  std::vector<std::vector<double>> hidden;  // the target's post-norm rows of the prompt
  std::vector<uint32_t> prompt = testing::prompt_ids(7, 23);

  AssistantFixture() {
    tools::TestPackOptions t;
    target = load_pack("target", t);
    tools::TestPackOptions a;
    a.family = tools::TestPackFamily::Gemma4Assistant;
    a.hidden = 128;
    a.backbone_hidden = t.hidden;
    a.intermediate = 256;
    testing::ForwardTempDir dir;
    EXPECT_TRUE(tools::write_test_pack(dir.path(), a).ok());
    auto ref = tools::load_reference_assistant(dir.path());
    EXPECT_TRUE(ref.ok()) << ref.error();
    if (ref.ok()) reference = std::move(ref).value();
    assistant = load_pack_engine_only(dir.path());
    if (!target) return;
    WindowForward wf = forward_all_positions_with_post_norm_greedy(target->config, *target->weights, prompt, cache, 0);
    cache.advance(prompt.size());
    std::vector<const MlxArray*> refs = cache.collect_eval_refs();
    mlx_sys::eval(refs);
    tools::reference_forward(target->reference, ref_cache, prompt, &hidden);
  }

  static std::unique_ptr<testing::LoadedPack> load_pack_engine_only(const std::filesystem::path& dir) {
    auto art = core::NativeModelArtifacts::from_dir(dir);
    EXPECT_TRUE(art.ok()) << art.error().to_string();
    if (!art.ok()) return nullptr;
    auto config = ModelConfig::from_manifest(art->manifest);
    EXPECT_TRUE(config.ok());
    auto weights = load_weights_with_session_budget(*art, std::nullopt);
    EXPECT_TRUE(weights.ok()) << weights.error().to_string();
    if (!config.ok() || !weights.ok()) return nullptr;
    auto p = std::make_unique<testing::LoadedPack>();
    p->config = std::move(config).value();
    p->weights = std::make_shared<const ModelWeights>(std::move(weights).value());
    return p;
  }

  Gemma4AssistantDraftSession session(Gemma4AssistantKvSources sources) const {
    return Gemma4AssistantDraftSession(sources, assistant->config, *assistant->weights, target->config,
                                       *target->weights);
  }
};

TEST(Gemma4AssistantSession, StepsMatchTheReference) {
  AssistantFixture f;
  ASSERT_TRUE(f.target && f.assistant);
  const ModelConfig& tc = f.target->config;
  const Gemma4AssistantKvSources sources = gemma4_assistant_kv_sources(tc);
  ASSERT_EQ(sources.full, std::optional<std::size_t>(tc.layer_count - 1));
  EXPECT_FALSE(sources.sliding);
  Gemma4AssistantDraftSession s = f.session(sources);
  ASSERT_EQ(s.bind_target_cache(f.cache), Gemma4AssistantStatus::kOk);

  // Three chained steps from the last prompt row: the next hidden feeds the next step.
  std::vector<double> hidden = f.hidden.back();
  MlxArray engine_hidden = testing::hidden_row_array(hidden);
  uint32_t token = 300;
  const std::size_t position = f.prompt.size();
  for (int step = 0; step < 3; ++step) {
    auto got = s.forward_one_from_token_arr(token_ids_array(std::span<const uint32_t>(&token, 1)), engine_hidden,
                                            static_cast<int32_t>(position));
    ASSERT_TRUE(std::holds_alternative<Gemma4AssistantStep>(got));
    const Gemma4AssistantStep& g = std::get<Gemma4AssistantStep>(got);
    const tools::RefAssistantStep ref = tools::reference_assistant_step(f.target->reference, f.ref_cache, *sources.full,
                                                                        f.reference, hidden, token, position);
    EXPECT_EQ(g.logits.shape(), std::vector<int32_t>{static_cast<int32_t>(tc.vocab_size)});
    EXPECT_EQ(g.hidden.shape(), (std::vector<int32_t>{1, 1, static_cast<int32_t>(tc.hidden_size)}));
    EXPECT_LT(relative_error(to_doubles(g.logits), ref.logits), kAssistantTolerance) << "step " << step;
    EXPECT_LT(relative_error(to_doubles(g.hidden), ref.hidden), kAssistantTolerance) << "step " << step;
    // The reference continues from its own hidden state, the engine from its own.
    hidden = ref.hidden;
    engine_hidden = g.hidden;
    token = static_cast<uint32_t>(std::max_element(ref.logits.begin(), ref.logits.end()) - ref.logits.begin());
  }
  // The binding is a snapshot: the cache is unchanged by drafting.
  EXPECT_EQ(f.cache.seq_len(), f.prompt.size());
}

TEST(Gemma4AssistantSession, BindingAndFailureCodes) {
  AssistantFixture f;
  ASSERT_TRUE(f.target && f.assistant);
  const MlxArray ids = token_ids_array(std::vector<uint32_t>{5});
  const MlxArray hidden = testing::hidden_row_array(f.hidden.back());
  auto code = [&](const std::variant<Gemma4AssistantStep, Gemma4AssistantStatus>& r) {
    return std::holds_alternative<Gemma4AssistantStatus>(r) ? std::get<Gemma4AssistantStatus>(r)
                                                            : Gemma4AssistantStatus::kOk;
  };

  Gemma4AssistantDraftSession unbound = f.session({.full = 1, .sliding = std::nullopt});
  EXPECT_EQ(code(unbound.forward_one_from_token_arr(ids, hidden, 7)), Gemma4AssistantStatus::kUnbound);
  EXPECT_EQ(f.session({}).bind_target_cache(f.cache), Gemma4AssistantStatus::kNoSourceLayer);
  MlxKVCache empty(2);
  EXPECT_EQ(f.session({.full = 1, .sliding = std::nullopt}).bind_target_cache(empty),
            Gemma4AssistantStatus::kMissingKv);
  EXPECT_EQ(f.session({.full = 9, .sliding = std::nullopt}).bind_target_cache(f.cache),
            Gemma4AssistantStatus::kMissingKv);

  // Both sources on one layer: one copy serves both kinds.
  Gemma4AssistantDraftSession same = f.session({.full = 1, .sliding = 1});
  ASSERT_EQ(same.bind_target_cache(f.cache), Gemma4AssistantStatus::kOk);
  ASSERT_TRUE(same.frozen()->full && same.frozen()->sliding);
  EXPECT_EQ(same.frozen()->full->k.identity(), same.frozen()->sliding->k.identity());
  EXPECT_EQ(code(same.forward_one_from_token_arr(ids, hidden, 7)), Gemma4AssistantStatus::kOk);

  // The assistant's layers are full-attention layers: a session with only a sliding source
  // cannot run them.
  Gemma4AssistantDraftSession sliding_only = f.session({.full = std::nullopt, .sliding = 0});
  ASSERT_EQ(sliding_only.bind_target_cache(f.cache), Gemma4AssistantStatus::kOk);
  EXPECT_EQ(code(sliding_only.forward_one_from_token_arr(ids, hidden, 7)), Gemma4AssistantStatus::kNoSourceLayer);

  // An assistant without a final norm stops with the forwards' missing-final-norm error.
  ModelWeights no_norm = *f.assistant->weights;
  no_norm.final_norm.reset();
  Gemma4AssistantDraftSession normless({.full = 1, .sliding = std::nullopt}, f.assistant->config, no_norm,
                                       f.target->config, *f.target->weights);
  ASSERT_EQ(normless.bind_target_cache(f.cache), Gemma4AssistantStatus::kOk);
  try {
    (void)normless.forward_one_from_token_arr(ids, hidden, 7);
    ADD_FAILURE() << "an assistant without a final norm did not fail";
  } catch (const base::CheckFailure& e) {
    EXPECT_EQ(std::string(e.what()), kNoFinalNormMessage);
  }
}

// A bound layer is frozen as the attention view its last append handed out: a sliding layer
// that retained a window of 4 of its 10 tokens binds those 4, a full layer all 10.
TEST(Gemma4AssistantSession, BindingFreezesEachLayersAttentionView) {
  AssistantFixture f;
  ASSERT_TRUE(f.target && f.assistant);
  MlxKVCache cache(2);
  const auto tokens = [](float x) {
    return mlx_sys::ops::add(mlx_sys::ops::zeros({1, 2, 10, 8}, mlx_sys::MlxDtype::Float32), MlxArray::from_f32(x));
  };
  (void)cache.append_with_retained_window(0, tokens(1.0f), tokens(2.0f), true, 4);
  (void)cache.append_with_retained_window(1, tokens(3.0f), tokens(4.0f), false, 0);
  cache.advance(10);
  Gemma4AssistantDraftSession s = f.session({.full = 1, .sliding = 0});
  ASSERT_EQ(s.bind_target_cache(cache), Gemma4AssistantStatus::kOk);
  ASSERT_TRUE(s.frozen()->sliding && s.frozen()->full);
  EXPECT_EQ(s.frozen()->sliding->k.shape(), (std::vector<int32_t>{1, 2, 4, 8}));
  EXPECT_EQ(s.frozen()->sliding->v.shape(), (std::vector<int32_t>{1, 2, 4, 8}));
  EXPECT_FALSE(s.frozen()->sliding->ring);
  EXPECT_EQ(s.frozen()->full->k.shape(), (std::vector<int32_t>{1, 2, 10, 8}));
}

// An assistant runtime of the Gemma 4 drafter hooks at `depth`, with no weights attached.
std::shared_ptr<Gemma4AssistantMtpRuntime> drafter_runtime(uint32_t depth) {
  auto assistant = std::make_shared<Gemma4AssistantMtpRuntime>();
  assistant->hooks = &families::gemma4_module().drafter;
  assistant->status.depth = depth;
  return assistant;
}

// A cache holding the target's keys and values of `prefix`, committed.
MlxKVCache prefilled_cache(const ModelConfig& c, const ModelWeights& w, std::span<const uint32_t> prefix) {
  MlxKVCache cache(c.layer_count);
  (void)forward_all_positions_with_post_norm_greedy(c, w, prefix, cache, 0);
  cache.advance(prefix.size());
  return cache;
}

// A greedy request's assistant cycle records its acceptance kind from the proposal it verified:
// a point-mass draft (tokens only) is kind 1, a draft that carries its distributions (the
// assistant's sampled mode) kind 2. The cycle's route kind is the greedy one either way. The
// attached assistant here has no weights, so the cycle drafts nothing after its verify.
TEST(Gemma4AssistantCycle, AcceptanceKindFollowsTheVerifiedProposal) {
  tools::TestPackOptions t;
  t.family = tools::TestPackFamily::Gemma4;
  std::unique_ptr<testing::LoadedPack> target = load_pack("assistant-kinds", t);
  ASSERT_TRUE(target);
  const ModelConfig& c = target->config;
  const ModelWeights& w = *target->weights;
  const std::shared_ptr<Gemma4AssistantMtpRuntime> assistant = drafter_runtime(1);
  const std::vector<uint32_t> prompt = testing::prompt_ids(6, 11);
  for (const bool distributions : {false, true}) {
    SCOPED_TRACE(distributions ? "with distributions" : "tokens only");
    MlxKVCache cache = prefilled_cache(c, w, std::span<const uint32_t>(prompt.data(), prompt.size() - 1));
    MtpCycleState s = MtpCycleState::for_drafter(assistant);
    s.start_request({.max_output_tokens = 64, .temperature = 0.0f});
    s.pending.tokens = {3};
    s.pending.sources = {DraftSource::Assistant};
    if (distributions) s.pending.distributions.push_back(*TokenDistribution::create({{3, 0.5f}, {4, 0.5f}}));
    const std::vector<uint32_t> emitted = run_mtp_decode(w, c, cache, s, prompt.back());
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(cache.seq_len(), prompt.size() - 1 + emitted.size());
    EXPECT_EQ(s.telemetry.correctness_mode, 1u);
    EXPECT_EQ(s.telemetry.proposal_law, distributions ? 2u : 1u);
  }
}

// The next proposal of an assistant cycle carries the temperature its log-probabilities are
// judged at: the request's own temperature for a sampled request (the assistant's sampled mode
// draws from the request's distribution), 1.0 for a greedy one. The attached assistant here has
// no weights, so its proposal holds no tokens, but the temperature is set all the same.
TEST(Gemma4AssistantCycle, NextDraftTemperatureIsTheRequests) {
  tools::TestPackOptions t;
  t.family = tools::TestPackFamily::Gemma4;
  std::unique_ptr<testing::LoadedPack> target = load_pack("assistant-temperature", t);
  ASSERT_TRUE(target);
  const ModelConfig& c = target->config;
  const ModelWeights& w = *target->weights;
  const std::shared_ptr<Gemma4AssistantMtpRuntime> assistant = drafter_runtime(1);
  const std::vector<uint32_t> prompt = testing::prompt_ids(6, 13);
  for (const float temperature : {0.0f, 0.7f}) {
    SCOPED_TRACE(temperature);
    MlxKVCache cache = prefilled_cache(c, w, std::span<const uint32_t>(prompt.data(), prompt.size() - 1));
    MtpCycleState s = MtpCycleState::for_drafter(assistant);
    s.start_request({.max_output_tokens = 64, .temperature = temperature});
    s.pending.tokens = {3};
    s.pending.sources = {DraftSource::Assistant};
    SamplingParams params;
    params.temperature = temperature;
    SamplingRng rng = SamplingRng::from_state(7, true);
    SamplingBuffers buffers;
    MtpCycleRequest request;
    request.params = &params;
    request.rng = &rng;
    request.buffers = &buffers;
    const std::vector<uint32_t> emitted = run_mtp_decode(w, c, cache, s, prompt.back(), request);
    ASSERT_FALSE(emitted.empty());
    EXPECT_TRUE(s.pending.tokens.empty());
    EXPECT_TRUE(s.pending.has_next_draft_temperature);
    EXPECT_FLOAT_EQ(s.pending.next_draft_temperature, temperature > 0.0f ? temperature : 1.0f);
  }
}

// The first draft of a greedy request on a mixture-of-experts target follows one plain step.
// With the sequential oracle off, below 512 positions, the assistant drafts it from that step's
// own post-norm hidden row; with the oracle on (the default) from a zero hidden state. Either way
// the step emits the target's greedy token.
TEST(Gemma4AssistantCycle, BootstrapDraftStartsFromThePlainStepsHiddenRow) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0.0001");
  base::ScopedEnvOverride deep("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE", "0.0001");
  tools::TestPackOptions t;
  t.family = tools::TestPackFamily::Gemma4;
  t.experts = 4;
  t.experts_per_token = 2;
  std::unique_ptr<testing::LoadedPack> target = load_pack("assistant-bootstrap", t);
  ASSERT_TRUE(target);
  const ModelConfig& c = target->config;
  const ModelWeights& w = *target->weights;
  tools::TestPackOptions a;
  a.family = tools::TestPackFamily::Gemma4Assistant;
  a.hidden = 128;
  a.intermediate = 256;
  a.backbone_hidden = static_cast<std::uint32_t>(c.hidden_size);
  a.vocab = static_cast<std::uint32_t>(c.vocab_size);
  testing::ForwardTempDir dir;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), a).ok());
  std::unique_ptr<testing::LoadedPack> pack = AssistantFixture::load_pack_engine_only(dir.path());
  ASSERT_TRUE(pack);
  const std::shared_ptr<Gemma4AssistantMtpRuntime> assistant = drafter_runtime(2);
  assistant->config = std::make_shared<const ModelConfig>(pack->config);
  assistant->weights = pack->weights;
  assistant->sources = gemma4_assistant_kv_sources(c);

  const std::vector<uint32_t> prompt = testing::prompt_ids(6, 29);
  const std::span<const uint32_t> prefix(prompt.data(), prompt.size() - 1);
  // The plain step by hand: the committed cache, the greedy token and the step's hidden row.
  MlxKVCache reference = prefilled_cache(c, w, prefix);
  WindowForward step = forward_all_positions_with_post_norm_greedy(c, w, std::span<const uint32_t>(&prompt.back(), 1),
                                                                   reference, reference.seq_len());
  reference.advance(1);
  MlxArray greedy = mlx_sys::ops::astype(mlx_sys::ops::argmax(mlx_sys::ops::reshape(step.logits, {1, -1})),
                                         mlx_sys::MlxDtype::Uint32);
  std::vector<const MlxArray*> refs = reference.collect_eval_refs();
  refs.push_back(&greedy);
  refs.push_back(&step.post_norm);
  mlx_sys::eval(refs);
  const uint32_t token = greedy.first_u32_unchecked();
  const Gemma4AssistantDraftRequest draft_request{.cache = &reference, .chosen_depth = 2};
  const MlxArray zero = mlx_sys::ops::zeros({1, 1, static_cast<int32_t>(c.hidden_size)}, mlx_sys::MlxDtype::Bfloat16);
  const std::vector<uint32_t> from_row =
      gemma4_assistant_draft_token(*assistant, {c, w}, draft_request, token, step.post_norm).tokens;
  const std::vector<uint32_t> from_zero =
      gemma4_assistant_draft_token(*assistant, {c, w}, draft_request, token, zero).tokens;
  ASSERT_FALSE(from_row.empty());
  ASSERT_NE(from_row, from_zero) << "the prompt must tell the two hidden inputs apart";

  for (const bool oracle : {false, true}) {
    SCOPED_TRACE(oracle ? "sequential oracle on" : "sequential oracle off");
    base::ScopedEnvOverride sequential("ZO_MLX_GEMMA4_ASSISTANT_MTP_SEQUENTIAL_ORACLE", oracle ? "1" : "0");
    fastpath::reset_switch_cells_for_testing();
    MlxKVCache cache(c.layer_count);
    (void)forward_all_positions_with_post_norm_greedy(c, w, prefix, cache, 0);
    cache.advance(prefix.size());
    MtpCycleState s = MtpCycleState::for_drafter(assistant);
    s.start_request({.max_output_tokens = 64, .temperature = 0.0f});
    const std::vector<uint32_t> emitted = run_mtp_decode(w, c, cache, s, prompt.back());
    EXPECT_EQ(emitted, std::vector<uint32_t>{token});
    EXPECT_EQ(cache.seq_len(), prompt.size());
    EXPECT_EQ(s.pending.tokens, oracle ? from_zero : from_row);
  }
  fastpath::reset_switch_cells_for_testing();
}

// A first threshold of 0 selects the sampled mode, which gives every request one token with its
// log-probability and distribution, whatever the depth. A greedy request (no sampling settings)
// gets the assistant's argmax with log-probability 0 and the single (argmax, 1.0) distribution;
// a sampled request draws from its own distribution and generator.
TEST(Gemma4AssistantCycle, SampledModeDraftsOneTokenForGreedyAndSampledRequests) {
  base::ScopedEnvOverride first("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE", "0");
  fastpath::FreshSwitchCellsForTesting fresh;
  tools::TestPackOptions t;
  t.family = tools::TestPackFamily::Gemma4;
  std::unique_ptr<testing::LoadedPack> target = load_pack("assistant-sampled-mode", t);
  ASSERT_TRUE(target);
  const ModelConfig& c = target->config;
  const ModelWeights& w = *target->weights;
  tools::TestPackOptions a;
  a.family = tools::TestPackFamily::Gemma4Assistant;
  a.hidden = 128;
  a.intermediate = 256;
  a.backbone_hidden = static_cast<std::uint32_t>(c.hidden_size);
  a.vocab = static_cast<std::uint32_t>(c.vocab_size);
  testing::ForwardTempDir dir;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), a).ok());
  std::unique_ptr<testing::LoadedPack> pack = AssistantFixture::load_pack_engine_only(dir.path());
  ASSERT_TRUE(pack);
  const std::shared_ptr<Gemma4AssistantMtpRuntime> assistant = drafter_runtime(3);
  assistant->config = std::make_shared<const ModelConfig>(pack->config);
  assistant->weights = pack->weights;
  assistant->sources = gemma4_assistant_kv_sources(c);

  const std::vector<uint32_t> prompt = testing::prompt_ids(6, 31);
  const MlxKVCache cache = prefilled_cache(c, w, prompt);
  const uint32_t token = prompt.back();
  const MlxArray hidden = mlx_sys::ops::zeros({1, 1, static_cast<int32_t>(c.hidden_size)}, mlx_sys::MlxDtype::Bfloat16);

  // The assistant's own argmax for this step, read on the host.
  Gemma4AssistantDraftSession session(assistant->sources, *assistant->config, *assistant->weights, c, w);
  ASSERT_EQ(session.bind_target_cache(cache), Gemma4AssistantStatus::kOk);
  auto step = session.forward_one_from_token_arr(token_ids_array(std::span<const uint32_t>(&token, 1)), hidden,
                                                 static_cast<int32_t>(cache.seq_len()));
  ASSERT_TRUE(std::holds_alternative<Gemma4AssistantStep>(step));
  const std::vector<double> logits = to_doubles(std::get<Gemma4AssistantStep>(step).logits);
  const auto argmax = static_cast<uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());

  const AssistantDraft greedy = gemma4_assistant_draft_token(
      *assistant, {c, w}, {.cache = &cache, .chosen_depth = 3, .params = nullptr, .rng = nullptr}, token, hidden);
  EXPECT_EQ(greedy.tokens, std::vector<uint32_t>{argmax});
  EXPECT_EQ(greedy.log_probs, std::vector<float>{0.0f});
  ASSERT_EQ(greedy.distributions.size(), 1u);
  EXPECT_EQ(greedy.distributions[0].entries(), (std::vector<TokenDistribution::Entry>{{argmax, 1.0f}}));

  SamplingParams params;
  params.temperature = 0.8f;
  SamplingRng rng = SamplingRng::from_state(11, true);
  const std::uint64_t before = rng.state();
  const AssistantDraft sampled = gemma4_assistant_draft_token(
      *assistant, {c, w}, {.cache = &cache, .chosen_depth = 3, .params = &params, .rng = &rng}, token, hidden);
  ASSERT_EQ(sampled.tokens.size(), 1u);
  ASSERT_EQ(sampled.log_probs.size(), 1u);
  ASSERT_EQ(sampled.distributions.size(), 1u);
  EXPECT_NE(rng.state(), before);
  EXPECT_NEAR(sampled.log_probs[0], std::log(sampled.distributions[0].probability_of(sampled.tokens[0])), 1e-5);
  EXPECT_GT(sampled.distributions[0].size(), 1u);
}

}  // namespace
}  // namespace zo::model::forward
