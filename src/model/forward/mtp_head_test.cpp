// The MTP draft heads of generated packs against the double-precision reference head: one head
// step at a time, drafting, the compiled draft against the eager one, the fold and the
// warm-up, and the GLM head.
#include <gtest/gtest.h>

#include "base/env.h"
#include "mlx_sys/fast.h"
#include "model/forward/embedding.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/verify_window.h"
#include "model/speculation/glm_mtp_head.h"
#include "model/speculation/mtp_cycle.h"
#include "model/speculation/mtp_draft.h"
#include "model/speculation/mtp_head.h"
#include "model/weights/glm_mtp_weights.h"

namespace zo::model::forward {
namespace {

using testing::load_pack;
using testing::relative_error;
using testing::to_doubles;

// The relative error allowed between the engine's head (bf16 activations over 4-bit weights)
// and the reference (double precision over the same dequantised weights).
constexpr double kHeadTolerance = 0.03;

MlxArray row_array(const std::vector<double>& v) {
  std::vector<float> f(v.begin(), v.end());
  return mlx_sys::ops::reshape(MlxArray::from_f32_slice(f), {1, 1, static_cast<int32_t>(f.size())});
}

std::size_t argmax_of(const std::vector<double>& v) {
  return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Whether the top two values are far enough apart that rounding cannot swap them.
bool clear_winner(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<>());
  return s[0] - s[1] > 0.05 * std::max(1.0, std::fabs(s[0]));
}

struct MtpPackFixture {
  std::unique_ptr<testing::LoadedPack> pack;
  tools::RefMtpHead head;
  std::vector<std::vector<double>> hidden;  // the target's post-final-norm rows of the prompt
  std::vector<uint32_t> prompt;
};

MtpPackFixture make_fixture(tools::TestPackFamily family, tools::TestPackMtp mtp) {
  MtpPackFixture f;
  tools::TestPackOptions o;
  o.family = family;
  o.mtp = mtp;
  o.mtp_depth = 3;
  if (tools::is_latent_family(family)) o.experts = 4;
  testing::ForwardTempDir dir;
  // The pack must be read back for the reference head too, so write it once more beside.
  EXPECT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  f.pack = load_pack("mtp", o);
  auto head = tools::load_reference_mtp_head(dir.path());
  EXPECT_TRUE(head.ok()) << head.error();
  if (head.ok()) f.head = std::move(head).value();
  f.prompt = testing::prompt_ids(6, 17);
  if (f.pack) {
    tools::ReferenceCache cache(f.pack->reference);
    tools::reference_forward(f.pack->reference, cache, f.prompt, &f.hidden);
  }
  return f;
}

// The reference chain from the fixture's last hidden row, teacher-forced with the engine's draft
// tokens: every clear reference choice must be the drafted token. The GLM chain carries the
// un-normed output, the Qwen-style chain the normed one.
void expect_draft_follows_reference(const MtpPackFixture& f, const std::vector<uint32_t>& draft) {
  const std::size_t last = f.prompt.size() - 1;
  tools::ReferenceCache chain(1);
  std::vector<double> hidden = f.hidden[last - 1];
  uint32_t token = f.prompt[last];
  for (std::size_t i = 0; i < draft.size(); ++i) {
    tools::RefMtpStep ref = tools::reference_mtp_step(f.pack->reference, f.head, chain, hidden, token);
    if (clear_winner(ref.logits)) {
      EXPECT_EQ(draft[i], argmax_of(ref.logits)) << "step " << i;
    }
    hidden = f.head.glm ? ref.out : ref.normed;
    token = draft[i];
  }
}

TEST(MtpHead, QwenStepsMatchTheReference) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack);
  const ModelWeights& w = *f.pack->weights;
  ASSERT_TRUE(w.mtp) << "the sidecar head is bound";
  EXPECT_EQ(w.mtp->max_depth, 3u);
  EXPECT_EQ(w.mtp->num_heads, 4u);
  EXPECT_EQ(w.mtp->num_kv_heads, 2u);
  EXPECT_EQ(w.mtp->head_dim, 16u);
  const ModelConfig& c = f.pack->config;
  MlxKVCache cache(1);
  tools::ReferenceCache ref_cache(1);
  // Position t pairs the target's hidden row of t with token t + 1.
  for (std::size_t t = 0; t + 1 < f.prompt.size(); ++t) {
    MtpKvStep kv = MtpKvStep::on_cache(cache);
    uint32_t tok = f.prompt[t + 1];
    MlxArray out = mtp_head_forward_inner(*w.mtp, row_array(f.hidden[t]),
                                          token_ids_array(std::span<const uint32_t>(&tok, 1)), w, kv, c, nullptr);
    MlxArray normed = mlx_sys::fast::rms_norm(out, &w.mtp->norm, c.rms_norm_eps);
    MlxArray logits = mtp_post_norm_to_logits(normed, *w.mtp, w, c);
    tools::RefMtpStep ref = tools::reference_mtp_step(f.pack->reference, f.head, ref_cache, f.hidden[t], tok);
    EXPECT_LT(relative_error(to_doubles(normed), ref.normed), kHeadTolerance) << "step " << t;
    EXPECT_LT(relative_error(to_doubles(logits), ref.logits), kHeadTolerance) << "step " << t;
    EXPECT_EQ(cache.seq_len(), t + 1);
  }
}

TEST(MtpHead, QwenDraftsFollowTheReferenceChain) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  const std::size_t last = f.prompt.size() - 1;
  {
    MlxKVCache cache(1);
    MtpDraftOutput d = mtp_draft_tokens_gated_with(w, c, row_array(f.hidden[last - 1]), f.prompt[last], cache,
                                                   std::nullopt, 0.0f, MtpDraftMode::kGreedy, false);
    ASSERT_EQ(d.tokens.size(), 3u);
    EXPECT_EQ(d.advanced, 3u);
    EXPECT_TRUE(d.log_probs.empty()) << "greedy without a confidence minimum computes no log-probabilities";
    EXPECT_EQ(cache.seq_len(), 3u);
    expect_draft_follows_reference(f, d.tokens);
  }
}

TEST(MtpHead, CompiledDraftEqualsEagerDraft) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  const MtpWeights& h = *w.mtp;
  // A head cache with some history, drafted from twice.
  MlxKVCache base(1);
  std::vector<uint32_t> committed(f.prompt.begin() + 1, f.prompt.end());
  std::vector<float> rows;
  for (std::size_t t = 0; t + 1 < f.prompt.size(); ++t) rows.insert(rows.end(), f.hidden[t].begin(), f.hidden[t].end());
  MlxArray hidden_rows = mlx_sys::ops::reshape(
      MlxArray::from_f32_slice(rows), {1, static_cast<int32_t>(committed.size()), static_cast<int32_t>(c.hidden_size)});
  mtp_warmup_cache_kv_batched(h, hidden_rows, committed, w, base, c, 0);
  EXPECT_EQ(base.seq_len(), committed.size());
  MlxKVCache eager = base.clone();
  MlxKVCache compiled = base.clone();
  const uint32_t vocab = static_cast<uint32_t>(c.vocab_size);
  MlxArray start = row_array(f.hidden.back());
  EXPECT_FALSE(run_compiled_mtp_draft(h, w, c, start, 7, compiled, 1, 0.0f, 1.0f, vocab, true))
      << "depth 1 never compiles";
  std::optional<MtpDraftOutput> k = run_compiled_mtp_draft(h, w, c, start, 7, compiled, 3, 0.0f, 1.0f, vocab, true);
  ASSERT_TRUE(k) << "the compiled draft is available for depth 3";
  // The eager loop on the same history.
  MtpDraftOutput ref = mtp_draft_tokens_eager(h, w, c, start, 7, eager, 3, 0.0f, 1.0f, true);
  EXPECT_EQ(k->tokens, ref.tokens);
  ASSERT_EQ(k->log_probs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(k->log_probs[i], ref.log_probs[i], 1e-3);
  EXPECT_EQ(compiled.seq_len(), base.seq_len() + 3);
  EXPECT_EQ(eager.seq_len(), base.seq_len() + 3);
  auto ck = compiled.logical_layer_kv(0), ek = eager.logical_layer_kv(0);
  ASSERT_TRUE(ck && ek);
  auto host = [](const MlxArray& a) { return to_doubles(mlx_sys::ops::contiguous(a)); };
  EXPECT_LT(relative_error(host(ck->k), host(ek->k)), 1e-3);
  EXPECT_LT(relative_error(host(ck->v), host(ek->v)), 1e-3);
}

TEST(MtpHead, FoldOfOneRowEqualsOneStep) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  MlxKVCache a(1), b(1);
  uint32_t tok = f.prompt[1];
  MlxArray hidden = row_array(f.hidden[0]);
  auto fold = mtp_fold_committed_last_row(*w.mtp, hidden, {&tok, 1}, w, a, c, 0);
  ASSERT_TRUE(fold);
  MtpKvStep kv = MtpKvStep::on_cache(b);
  MlxArray out =
      mtp_head_forward_inner(*w.mtp, hidden, token_ids_array(std::span<const uint32_t>(&tok, 1)), w, kv, c, nullptr);
  MlxArray normed = mlx_sys::fast::rms_norm(out, &w.mtp->norm, c.rms_norm_eps);
  EXPECT_LT(relative_error(to_doubles(fold->first), to_doubles(normed)), 1e-3);
  EXPECT_LT(relative_error(to_doubles(fold->second), to_doubles(mtp_post_norm_to_logits(normed, *w.mtp, w, c))), 1e-3);
  EXPECT_EQ(a.seq_len(), 1u);
}

TEST(MtpHead, ConfidenceGateCutsAndTrims) {
  MlxKVCache cache(1);
  cache.set_layer_kv_logical(0, mlx_sys::ops::zeros({1, 2, 5, 16}, mlx_sys::MlxDtype::Bfloat16),
                             mlx_sys::ops::zeros({1, 2, 5, 16}, mlx_sys::MlxDtype::Bfloat16), 5);
  MtpDraftOutput d;
  d.tokens = {1, 2, 3};
  d.log_probs = {-0.01f, -0.2f, -0.05f};
  d.advanced = 3;
  apply_mtp_confidence_gate(d, 0.9f, cache);
  EXPECT_EQ(d.tokens, (std::vector<uint32_t>{1}));
  EXPECT_EQ(d.advanced, 1u);
  EXPECT_EQ(cache.seq_len(), 3u);
  d.tokens = {4};
  d.log_probs = {std::nanf("")};
  d.advanced = 1;
  apply_mtp_confidence_gate(d, 0.9f, cache);
  EXPECT_TRUE(d.tokens.empty());
  EXPECT_EQ(cache.seq_len(), 2u);
  d.tokens = {4, 5};
  d.log_probs = {-5.0f, -5.0f};
  d.advanced = 2;
  apply_mtp_confidence_gate(d, 0.0f, cache);
  EXPECT_EQ(d.tokens.size(), 2u) << "a zero minimum never cuts";
}

TEST(MtpHead, GlmStepsAndDraftMatchTheReference) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", std::nullopt);
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Glm4MoeLite, tools::TestPackMtp::Glm);
  ASSERT_TRUE(f.pack);
  const ModelWeights& w = *f.pack->weights;
  ASSERT_TRUE(w.glm_mtp) << "the GLM sidecar head is bound";
  EXPECT_FALSE(w.mtp);
  EXPECT_EQ(w.glm_mtp->max_depth, 3u);
  EXPECT_EQ(w.glm_mtp->sampler_hints.top_k, 20u);
  const ModelConfig& c = f.pack->config;
  const uint32_t vocab = static_cast<uint32_t>(c.vocab_size);
  MlxKVCache cache(1);
  tools::ReferenceCache ref_cache(1);
  for (std::size_t t = 0; t + 1 < f.prompt.size(); ++t) {
    uint32_t tok = f.prompt[t + 1];
    MlxArray out = glm_mtp_head_forward(*w.glm_mtp, row_array(f.hidden[t]),
                                        token_ids_array(std::span<const uint32_t>(&tok, 1)), w, cache, c);
    MlxArray logits = glm_mtp_hidden_to_logits(out, *w.glm_mtp, vocab, c.rms_norm_eps);
    tools::RefMtpStep ref = tools::reference_mtp_step(f.pack->reference, f.head, ref_cache, f.hidden[t], tok);
    EXPECT_LT(relative_error(to_doubles(out), ref.out), kHeadTolerance) << "step " << t;
    EXPECT_LT(relative_error(to_doubles(logits), ref.logits), kHeadTolerance) << "step " << t;
  }
  // A requested depth of 4 drafts max_depth tokens, with log-probabilities always.
  MlxKVCache draft_cache(1);
  const std::size_t last = f.prompt.size() - 1;
  MtpDraftOutput d = glm_mtp_draft_tokens_gated_with(w, c, row_array(f.hidden[last - 1]), f.prompt[last], draft_cache,
                                                     4, 0.0f, MtpDraftMode::kGreedy);
  ASSERT_EQ(d.tokens.size(), 3u);
  EXPECT_EQ(d.log_probs.size(), 3u);
  EXPECT_EQ(draft_cache.seq_len(), 3u);
  tools::ReferenceCache chain(1);
  std::vector<double> hidden = f.hidden[last - 1];
  uint32_t token = f.prompt[last];
  for (std::size_t i = 0; i < d.tokens.size(); ++i) {
    tools::RefMtpStep ref = tools::reference_mtp_step(f.pack->reference, f.head, chain, hidden, token);
    if (clear_winner(ref.logits)) {
      EXPECT_EQ(d.tokens[i], argmax_of(ref.logits)) << "step " << i;
    }
    hidden = ref.out;  // the GLM chain carries the un-normed output
    token = d.tokens[i];
  }
}

// Greedy decoding of `count` tokens after `prompt`: plain one-token steps, or MTP cycles.
std::vector<uint32_t> greedy_tokens(const testing::LoadedPack& p, const std::vector<uint32_t>& prompt,
                                    std::size_t count, MtpCycleState* mtp) {
  const ModelWeights& w = *p.weights;
  const ModelConfig& c = p.config;
  MlxKVCache cache(c.layer_count);
  WindowForward pre = forward_all_positions_with_post_norm_greedy(c, w, prompt, cache, 0);
  cache.advance(prompt.size());
  MlxArray last =
      mlx_sys::ops::slice(pre.logits, {static_cast<int32_t>(prompt.size()) - 1, 0},
                          {static_cast<int32_t>(prompt.size()), static_cast<int32_t>(c.vocab_size)}, {1, 1});
  MlxArray first = mlx_sys::ops::astype(mlx_sys::ops::argmax(last), mlx_sys::MlxDtype::Uint32);
  mlx_sys::eval({&first});
  std::vector<uint32_t> out = {first.data_u32()[0]};
  while (out.size() < count) {
    if (mtp != nullptr) {
      for (uint32_t t : run_mtp_greedy_cycle(w, c, cache, *mtp, out.back())) out.push_back(t);
      continue;
    }
    const uint32_t tok = out.back();
    WindowForward step =
        forward_all_positions_with_post_norm_greedy(c, w, std::span<const uint32_t>(&tok, 1), cache, cache.seq_len());
    cache.advance(1);
    MlxArray next = mlx_sys::ops::astype(mlx_sys::ops::argmax(mlx_sys::ops::reshape(step.logits, {1, -1})),
                                         mlx_sys::MlxDtype::Uint32);
    mlx_sys::eval({&next});
    out.push_back(next.data_u32()[0]);
  }
  out.resize(count);
  return out;
}

TEST(MtpCycle, GreedyOutputIsUnchangedForEverySidecarFamily) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  for (auto [family, mtp] : {std::pair{tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen},
                             std::pair{tools::TestPackFamily::Glm4MoeLite, tools::TestPackMtp::Glm}}) {
    MtpPackFixture f = make_fixture(family, mtp);
    ASSERT_TRUE(f.pack);
    const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 128, nullptr);
    MtpCycleState state = MtpCycleState::for_head(*f.pack->weights);
    ASSERT_EQ(state.depth, 3u);
    state.min_confidence = 0.0f;  // random heads are unconfident: draft at full depth anyway
    const std::vector<uint32_t> drafted = greedy_tokens(*f.pack, f.prompt, 128, &state);
    EXPECT_EQ(drafted, plain) << tools::family_name(family);
    EXPECT_GT(state.telemetry.draft_tokens, 0u);
    EXPECT_GT(state.telemetry.decode_steps, 0u);
    EXPECT_LT(state.telemetry.decode_steps, 127u) << "cycles with accepted drafts emit several tokens";
  }
}

// A head that reproduces the target's next-token choice is accepted nearly always, and the
// published telemetry shows the drafts proposed and accepted.
TEST(MtpCycle, CopyHeadIsAcceptedNearlyAlways) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::QwenCopy);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 64, nullptr);
  MtpCycleState state = MtpCycleState::for_head(*f.pack->weights);
  state.min_confidence = 0.0f;
  EXPECT_EQ(greedy_tokens(*f.pack, f.prompt, 64, &state), plain);
  const MtpTelemetry& t = state.telemetry;
  ASSERT_GT(t.draft_tokens, 30u);
  EXPECT_GE(t.accepted_tokens * 10, t.draft_tokens * 9) << t.accepted_tokens << " of " << t.draft_tokens;
  std::vector<core::RouteDecision> decisions;
  t.publish(decisions, MtpPublishContext{});
  auto value_of = [&](std::string_view key) -> std::optional<uint32_t> {
    for (const core::RouteDecision& d : decisions) {
      if (d.name == key) return d.value;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value_of("zo_mtp_draft_tokens"), t.draft_tokens);
  EXPECT_EQ(value_of("zo_mtp_accepted_tokens"), t.accepted_tokens);
}

}  // namespace
}  // namespace zo::model::forward
