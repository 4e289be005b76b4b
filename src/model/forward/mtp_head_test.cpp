// The MTP draft heads of generated packs against the double-precision reference head: one head
// step at a time, drafting, the compiled draft against the eager one, the fold and the
// warm-up, and the GLM head.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/env.h"
#include "mlx_sys/fast.h"
#include "model/expert_stream/stream_mode.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/verify_window.h"
#include "model/layers/embedding.h"
#include "model/layers/moe_experts.h"
#include "model/speculation/glm_mtp_head.h"
#include "model/speculation/mtp_cycle.h"
#include "model/speculation/mtp_draft.h"
#include "model/speculation/mtp_head.h"
#include "model/speculation/ngram_verify.h"
#include "model/weights/glm_mtp_weights.h"

namespace zo::model::forward {
namespace {

using testing::load_pack;
using testing::relative_error;
using testing::to_doubles;

// The relative error allowed between the engine's head (bf16 activations over 4-bit weights)
// and the reference (double precision over the same dequantised weights).
constexpr double kHeadTolerance = 0.03;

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
  // Resident experts: the pack's files are gone once loaded, so streamed experts could not page.
  set_stream_experts_override(StreamExpertsMode::Off);
  f.pack = load_pack("mtp", o);
  set_stream_experts_override(std::nullopt);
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
    MlxArray out = mtp_head_forward_inner(*w.mtp, testing::hidden_row_array(f.hidden[t]),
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
    MtpDraftOutput d = mtp_draft_tokens_gated_with(w, c, testing::hidden_row_array(f.hidden[last - 1]), f.prompt[last],
                                                   cache, std::nullopt, 0.0f, MtpDraftMode::kGreedy, false);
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
  MlxArray start = testing::hidden_row_array(f.hidden.back());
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
  // Threads that start one after another (a later one may be given an ended one's thread id)
  // each get a closure of their own, so the compiled draft stays available to every one.
  for (int i = 0; i < 4; ++i) {
    MlxKVCache cache = base.clone();
    bool available = false;
    std::thread t(
        [&] { available = run_compiled_mtp_draft(h, w, c, start, 7, cache, 3, 0.0f, 1.0f, vocab, true).has_value(); });
    t.join();
    EXPECT_TRUE(available) << "thread " << i;
  }
}

TEST(MtpHead, FoldOfOneRowEqualsOneStep) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  MlxKVCache a(1), b(1);
  uint32_t tok = f.prompt[1];
  MlxArray hidden = testing::hidden_row_array(f.hidden[0]);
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

// A fold of three committed rows queries with the last row whichever way the query is cut: with
// ZO_MLX_MTP_LAST_COMMITTED_QUERY (or throughput MTP) before q_proj, otherwise after it. Every
// route gives the same normed row and logits, and the cache takes all three rows.
TEST(MtpHead, FoldQueriesTheLastCommittedRowOnEveryRoute) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  const std::vector<uint32_t> tokens = {f.prompt[1], f.prompt[2], f.prompt[3]};
  std::vector<MlxArray> rows;
  for (std::size_t i = 0; i < tokens.size(); ++i) rows.push_back(testing::hidden_row_array(f.hidden[i]));
  std::vector<const MlxArray*> refs;
  for (const MlxArray& r : rows) refs.push_back(&r);
  const MlxArray hidden = mlx_sys::ops::concatenate(refs, 1);
  struct Route {
    const char* name;
    const char* last_query;
    const char* throughput;
  };
  std::optional<std::pair<std::vector<double>, std::vector<double>>> first;
  for (const Route& r : {Route{"query over every row", "0", "0"}, Route{"last committed query", "1", "0"},
                         Route{"throughput MTP", "0", "1"}}) {
    SCOPED_TRACE(r.name);
    base::ScopedEnvOverride last("ZO_MLX_MTP_LAST_COMMITTED_QUERY", r.last_query);
    base::ScopedEnvOverride tp("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", r.throughput);
    fastpath::reset_switch_cells_for_testing();
    MlxKVCache cache(1);
    auto fold = mtp_fold_committed_last_row(*w.mtp, hidden, tokens, w, cache, c, 0);
    ASSERT_TRUE(fold);
    EXPECT_EQ(cache.seq_len(), tokens.size());
    std::pair<std::vector<double>, std::vector<double>> got{to_doubles(fold->first), to_doubles(fold->second)};
    if (!first) {
      first = got;
      continue;
    }
    EXPECT_LT(relative_error(got.first, first->first), 1e-3);
    EXPECT_LT(relative_error(got.second, first->second), 1e-3);
  }
  fastpath::reset_switch_cells_for_testing();
}

// The head's fused query/key norm-and-rotary route follows ZO_MLX_DIRECT_CPP_QK_NORM_ROPE alone:
// the Qwen family's own route switch (on by default) does not select it.
TEST(MtpHead, DirectNormRopeRouteFollowsTheProcessWideSwitch) {
  struct Case {
    const char* direct;
    const char* qwen;
    const char* flat;
    bool norm;
    bool want;
  };
  for (const Case& k :
       {Case{nullptr, nullptr, nullptr, true, false}, Case{"0", "1", "0", true, false}, Case{"1", "0", "0", true, true},
        Case{"1", "0", "0", false, false}, Case{"1", "1", "1", true, false}}) {
    SCOPED_TRACE(std::string(k.direct ? k.direct : "-") + (k.qwen ? k.qwen : "-") + (k.flat ? k.flat : "-"));
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    base::ScopedEnvOverride direct("ZO_MLX_DIRECT_CPP_QK_NORM_ROPE", value(k.direct));
    base::ScopedEnvOverride qwen("ZO_MLX_QWEN_DIRECT_CPP_QK_NORM_ROPE", value(k.qwen));
    base::ScopedEnvOverride flat("ZO_MLX_QK_NORM_FLAT", value(k.flat));
    fastpath::reset_switch_cells_for_testing();
    EXPECT_EQ(mtp_direct_qk_norm_rope_route(k.norm), k.want);
  }
  fastpath::reset_switch_cells_for_testing();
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
  ASSERT_TRUE(glm_mtp_head(w)) << "the GLM sidecar head is bound";
  EXPECT_FALSE(w.mtp);
  EXPECT_EQ(glm_mtp_head(w)->max_depth, 3u);
  EXPECT_EQ(glm_mtp_head(w)->sampler_hints.top_k, 20u);
  const ModelConfig& c = f.pack->config;
  const uint32_t vocab = static_cast<uint32_t>(c.vocab_size);
  MlxKVCache cache(1);
  tools::ReferenceCache ref_cache(1);
  for (std::size_t t = 0; t + 1 < f.prompt.size(); ++t) {
    uint32_t tok = f.prompt[t + 1];
    MlxArray out = glm_mtp_head_forward(*glm_mtp_head(w), testing::hidden_row_array(f.hidden[t]),
                                        token_ids_array(std::span<const uint32_t>(&tok, 1)), w, cache, c);
    MlxArray logits = glm_mtp_hidden_to_logits(out, *glm_mtp_head(w), vocab, c.rms_norm_eps);
    tools::RefMtpStep ref = tools::reference_mtp_step(f.pack->reference, f.head, ref_cache, f.hidden[t], tok);
    EXPECT_LT(relative_error(to_doubles(out), ref.out), kHeadTolerance) << "step " << t;
    EXPECT_LT(relative_error(to_doubles(logits), ref.logits), kHeadTolerance) << "step " << t;
  }
  // A requested depth of 4 drafts max_depth tokens, with log-probabilities always.
  MlxKVCache draft_cache(1);
  const std::size_t last = f.prompt.size() - 1;
  MtpDraftOutput d = glm_mtp_draft_tokens_gated_with(w, c, testing::hidden_row_array(f.hidden[last - 1]),
                                                     f.prompt[last], draft_cache, 4, 0.0f, MtpDraftMode::kGreedy);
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

// The last committed tokens a cycle is given (at most eight, as the runner passes them).
std::span<const uint32_t> committed_tail(const std::vector<uint32_t>& history) {
  return std::span<const uint32_t>(history).last(std::min<std::size_t>(8, history.size()));
}

// The prompt without its last token (which a cycle takes as its primary token).
std::vector<uint32_t> plain_prefix(const std::vector<uint32_t>& prompt) {
  return std::vector<uint32_t>(prompt.begin(), prompt.end() - 1);
}

// Prefills the fixture's prompt but its last token into `cache`, as a cycle finds it.
void prefill_plain_prefix(const MtpPackFixture& f, MlxKVCache& cache) {
  (void)forward_all_positions_with_post_norm_greedy(f.pack->config, *f.pack->weights, plain_prefix(f.prompt), cache, 0);
  cache.advance(f.prompt.size() - 1);
}

// A fresh cache holding the fixture's prompt but its last token, prefilled by the plain forward and
// evaluated.
MlxKVCache evaluated_plain_prefix_cache(const MtpPackFixture& f) {
  const std::vector<uint32_t> prefix = plain_prefix(f.prompt);
  MlxKVCache cache(f.pack->config.layer_count);
  (void)forward_all_positions_with_post_norm(f.pack->config, *f.pack->weights, prefix, cache, 0);
  cache.advance(prefix.size());
  mlx_sys::eval(cache.collect_eval_refs());
  return cache;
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
    ASSERT_EQ(state.depth_limit, 3u);
    state.min_confidence = 0.0f;  // random heads are unconfident: draft at full depth anyway
    const HybridVerifyForwardCounts before = hybrid_verify_forward_counts_on_this_thread();
    const std::vector<uint32_t> drafted = greedy_tokens(*f.pack, f.prompt, 128, &state);
    const HybridVerifyForwardCounts after = hybrid_verify_forward_counts_on_this_thread();
    EXPECT_EQ(drafted, plain) << tools::family_name(family);
    // The dense model verifies with the plain window forward, the expert model with the greedy one.
    const bool experts = f.pack->config.expert_count > 0;
    EXPECT_EQ(after.in_place_greedy > before.in_place_greedy, experts);
    EXPECT_EQ(after.in_place_plain > before.in_place_plain, !experts);
    const std::optional<std::string> paging = layers::take_paging_failure();
    EXPECT_FALSE(paging.has_value()) << paging.value_or("");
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

// The target's sampling distribution at temperature t for the next token after `tokens`
// (appended to a clone of `cache`), from the engine's own logits.
std::vector<double> next_token_probs(const testing::LoadedPack& p, const MlxKVCache& cache,
                                     const std::vector<uint32_t>& tokens, float t) {
  MlxKVCache c = cache.clone();
  WindowForward wf = forward_all_positions_with_post_norm(p.config, *p.weights, tokens, c, c.seq_len());
  const int32_t rows = static_cast<int32_t>(tokens.size());
  const int32_t v = static_cast<int32_t>(p.config.vocab_size);
  MlxArray last = mlx_sys::ops::contiguous(mlx_sys::ops::astype(
      mlx_sys::ops::slice(mlx_sys::ops::reshape(wf.logits, {rows, v}), {rows - 1, 0}, {rows, v}, {1, 1}),
      mlx_sys::MlxDtype::Float32));
  mlx_sys::eval({&last});
  std::span<const float> l = last.data_f32();
  const double top = *std::max_element(l.begin(), l.end());
  std::vector<double> probs(l.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < l.size(); ++i) sum += probs[i] = std::exp((l[i] - top) / t);
  for (double& q : probs) q /= sum;
  return probs;
}

// Every token's observed frequency lies within five standard errors of its probability.
void expect_frequencies_follow(const std::vector<std::size_t>& counts, std::size_t trials,
                               const std::vector<double>& probs, const char* what) {
  ASSERT_GT(trials, 0u) << what;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    const double freq = static_cast<double>(counts[i]) / static_cast<double>(trials);
    const double se = std::sqrt(probs[i] * (1.0 - probs[i]) / static_cast<double>(trials));
    EXPECT_LE(std::fabs(freq - probs[i]), 5.0 * se + 1.0 / static_cast<double>(trials))
        << what << ": token " << i << " drawn " << counts[i] << " of " << trials << ", probability " << probs[i];
  }
}

// A sampled request under MTP keeps the target's distribution: one cycle verifying the draft
// [d1, d2] (d1 the target's likeliest token) emits a first token distributed as plain sampling
// would draw it, and, after emitting d1, a second one distributed as the target's next row.
// Accepting every draft, or resampling a rejection from the full row, would inflate d1.
TEST(MtpCycle, SampledCyclesKeepTheTargetDistribution) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::QwenCopy);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  const std::vector<uint32_t> prefix(f.prompt.begin(), f.prompt.end() - 1);
  const uint32_t primary = f.prompt.back();
  MlxKVCache base(c.layer_count);
  (void)forward_all_positions_with_post_norm(c, w, prefix, base, 0);
  base.advance(prefix.size());
  mlx_sys::eval(base.collect_eval_refs());

  SamplingParams params;
  params.temperature = 0.8f;
  const std::vector<double> p1 = next_token_probs(*f.pack, base, {primary}, params.temperature);
  const uint32_t d1 = static_cast<uint32_t>(argmax_of(p1));
  const std::vector<double> p2 = next_token_probs(*f.pack, base, {primary, d1}, params.temperature);
  const uint32_t d2 = static_cast<uint32_t>(argmax_of(p2));
  ASSERT_LT(p1[d1], 0.95) << "the first draft must be rejected sometimes";

  SamplingRng rng = SamplingRng::for_request(12345, 1);
  SamplingBuffers buffers;
  MtpCycleRequest request;
  request.params = &params;
  request.rng = &rng;
  request.buffers = &buffers;
  constexpr std::size_t kTrials = 3000;
  std::vector<std::size_t> first(p1.size()), second(p2.size());
  std::size_t seconds = 0;
  for (std::size_t trial = 0; trial < kTrials; ++trial) {
    MlxKVCache cache = base.clone();
    MtpCycleState s = MtpCycleState::for_head(w);
    s.depth_limit = 0;  // verify only: no next draft
    s.pending.tokens = {d1, d2};
    s.pending.sources = {DraftSource::Mtp, DraftSource::Mtp};
    const std::vector<uint32_t> out = run_mtp_decode(w, c, cache, s, primary, request);
    ASSERT_FALSE(out.empty());
    ASSERT_LE(out.size(), 3u);
    EXPECT_EQ(cache.seq_len(), prefix.size() + out.size()) << "the cache holds exactly the committed positions";
    ++first[out[0]];
    if (out.size() >= 2) {
      ASSERT_EQ(out[0], d1) << "a second token follows only an accepted draft";
      ++second[out[1]];
      ++seconds;
    }
  }
  expect_frequencies_follow(first, kTrials, p1, "first token");
  expect_frequencies_follow(second, seconds, p2, "second token after the first draft");
}

// A greedy request through the full cycle with the controllers at their defaults (depth 3,
// bypass and profitability as configured) decodes exactly the plain greedy tokens over 256.
TEST(MtpCycle, GreedyOutputIsUnchangedOver256Tokens) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  for (tools::TestPackMtp mtp : {tools::TestPackMtp::Qwen, tools::TestPackMtp::QwenCopy}) {
    MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, mtp);
    ASSERT_TRUE(f.pack);
    const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 256, nullptr);
    MtpCycleState state = MtpCycleState::for_head(*f.pack->weights);
    state.min_confidence = 0.0f;
    state.start_request({300, 0.0f});
    EXPECT_EQ(greedy_tokens(*f.pack, f.prompt, 256, &state), plain);
  }
}

// The profitability gate arms only for a request whose runner and own settings allow it (MTP
// decoding under the exact or a relaxed verification, a greedy request, ...), and then only when
// its budget covers the probe and decision rounds (25 tokens with the default rounds).
TEST(MtpCycle, ProfitabilityGateArmsOnlyForEligibleRequests) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "1");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack);
  MtpCycleState state = MtpCycleState::for_head(*f.pack->weights);
  ASSERT_EQ(state.depth_limit, 1u);
  const struct {
    std::uint32_t max_output_tokens;
    bool eligible;
    bool armed;
  } cases[] = {{300, false, false}, {300, true, true}, {25, true, true}, {24, true, false}};
  for (const auto& c : cases) {
    state.start_request({c.max_output_tokens, 0.0f, c.eligible});
    EXPECT_EQ(state.profitability.armed, c.armed) << c.max_output_tokens << " " << c.eligible;
  }
}

// A head whose drafts the target never accepts: the cost controller settles on the cheapest
// depth and parks speculation, and the profitability gate turns MTP off, while the output stays
// the plain greedy output.
TEST(MtpCycle, ControllersTurnOffAHeadThatNeverAgrees) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::QwenMiss);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 200, nullptr);

  // The cost controller (enabled for this request as ZO_MLX_MTP_COST_MODEL_DEPTH would). It
  // decides from measured wall times: a run whose timings a loaded machine disturbed (a plain
  // reference step descheduled, say) may not park within 200 tokens, so a run that did not park
  // is made again, up to three runs; the controller's figures are checked on the last one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    MtpCycleState s = MtpCycleState::for_head(w);
    s.min_confidence = 0.0f;
    MtpCostDepthConfig config;
    config.enabled = true;
    s.cost_depth = MtpCostDepthController::for_request(config, s.depth_limit, false, 0, true);
    MlxKVCache cache(c.layer_count);
    WindowForward pre = forward_all_positions_with_post_norm_greedy(c, w, plain_prefix(f.prompt), cache, 0);
    (void)pre;
    cache.advance(f.prompt.size() - 1);
    std::vector<uint32_t> out;
    std::size_t lowest_depth = 3;
    uint32_t last = f.prompt.back();
    while (out.size() < 200 && !s.mtp_off) {
      s.decode_steps_since_depth_call = 1;  // one decode step per cycle, as decode_one counts
      for (uint32_t t : run_mtp_decode(w, c, cache, s, last)) out.push_back(t);
      last = out.back();
      if (s.cost_depth.sweep_remaining == 0) lowest_depth = std::min<std::size_t>(lowest_depth, s.chosen_depth);
    }
    ASSERT_LE(out.size(), plain.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
    if (!s.mtp_off && attempt < 2) continue;
    EXPECT_EQ(s.telemetry.accepted_tokens, 0u) << "the target never accepts this head's drafts";
    EXPECT_LT(lowest_depth, 3u) << "the controller lowers the depth of a head that never agrees";
    EXPECT_TRUE(s.mtp_off) << "and parks speculation";
    EXPECT_EQ(s.telemetry.cost_park_events, 1u);
    EXPECT_GT(s.telemetry.cost_direct_reference_wall_us, 0u);
    break;
  }

  // The profitability gate (armed as for a request with a depth limit of 1).
  {
    MtpCycleState s = MtpCycleState::for_head(w);
    s.min_confidence = 0.0f;
    MtpProfitabilityArming arming;
    arming.runner_depth_limit = 1;
    arming.mtp_eligible = true;
    arming.max_output_tokens = 200;
    arming.bypass_threshold = 0.5f;
    s.profitability = MtpProfitabilityState::for_request(MtpProfitabilityConfig{}, arming);
    ASSERT_TRUE(s.profitability.armed);
    MlxKVCache cache(c.layer_count);
    prefill_plain_prefix(f, cache);
    std::vector<uint32_t> out;
    uint32_t last = f.prompt.back();
    while (out.size() < 100 && !s.mtp_off) {
      for (uint32_t t : run_mtp_decode(w, c, cache, s, last)) out.push_back(t);
      last = out.back();
    }
    EXPECT_TRUE(s.mtp_off);
    EXPECT_EQ(s.telemetry.profitability_bypass_events, 1u);
    EXPECT_EQ(s.telemetry.profitability_probe_steps, 2u);
    EXPECT_LT(s.telemetry.profitability_estimated_speedup_x1000, 1000u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));
  }
}

// MTP cycles with n-gram stacking, on a dense and on an MoE pack: the table learns the prompt and
// every emitted token, opens drafts that the head continues, and greedy output stays the plain
// output over 256 tokens at every depth; the cache always holds exactly the committed positions.
// n-gram stacking that lets every supported draft in, up to depth 3.
MtpNgramStackSettings permissive_stacking(bool linear_attention) {
  MtpNgramStackSettings stacking;
  stacking.stacking = MtpNgramStackingEnv::kAllowed;
  stacking.runner_max_depth = 3;
  stacking.linear_attention = linear_attention;
  stacking.min_support = 1;
  stacking.confidence_threshold = 0.0f;
  return stacking;
}

TEST(MtpCycle, NgramStackingKeepsGreedyOutput) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  for (auto [family, mtp] : {std::pair{tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen},
                             std::pair{tools::TestPackFamily::Glm4MoeLite, tools::TestPackMtp::Glm}}) {
    SCOPED_TRACE(tools::family_name(family));
    MtpPackFixture f = make_fixture(family, mtp);
    ASSERT_TRUE(f.pack);
    const ModelWeights& w = *f.pack->weights;
    const ModelConfig& c = f.pack->config;
    // The random model falls into runs of repeated tokens, which the table learns. (A prompt that
    // repeats a five-token phrase leads to a near-tie between two runs where the window's logits and
    // a single step's differ in the last bits; random prompts keep clear of such ties.)
    const std::vector<uint32_t>& prompt = f.prompt;
    const std::vector<uint32_t> plain = greedy_tokens(*f.pack, prompt, 256, nullptr);
    const MtpNgramStackSettings stacking = permissive_stacking(false);
    for (std::size_t depth = 1; depth <= 3; ++depth) {
      MtpCycleState s = MtpCycleState::for_head(w);
      s.min_confidence = 0.0f;
      s.depth_limit = depth;
      s.start_request({300, 0.0f});
      s.profitability.armed = false;  // timing-dependent: it may end speculation early
      NgramTable table;
      for (uint32_t t : prompt) table.observe(t, true);
      MtpCycleRequest request;
      request.ngram_table = &table;
      request.stacking = &stacking;
      MlxKVCache cache(c.layer_count);
      (void)forward_all_positions_with_post_norm_greedy(c, w, plain_prefix(prompt), cache, 0);
      cache.advance(prompt.size() - 1);
      std::vector<uint32_t> history = prompt, out;
      while (out.size() < 256) {
        request.committed_tail = committed_tail(history);
        const std::vector<uint32_t> step = run_mtp_decode(w, c, cache, s, history.back(), request);
        ASSERT_EQ(cache.seq_len(), history.size() - 1 + step.size()) << "depth " << depth;
        out.insert(out.end(), step.begin(), step.end());
        history.insert(history.end(), step.begin(), step.end());
      }
      out.resize(256);
      EXPECT_EQ(out, plain) << "depth " << depth;
      const MtpTelemetry& t = s.telemetry;
      EXPECT_GT(t.ngram_submitted_tokens, 0u) << "depth " << depth;
      EXPECT_GT(t.draft_source_ngram_tokens, 0u) << "depth " << depth;
      EXPECT_EQ(t.ngram_submitted_tokens,
                t.draft_source_ngram_tokens + s.pending.tokens.size() -
                    std::count(s.pending.sources.begin(), s.pending.sources.end(), DraftSource::Mtp) -
                    std::count(s.pending.sources.begin(), s.pending.sources.end(), DraftSource::StackedMtp))
          << "every submitted n-gram token is verified (the last proposal is still pending)";
      if (depth > 1) {
        EXPECT_GT(t.ngram_hybrid_tail_tokens, 0u) << "the head continues after n-gram tokens";
      }
      EXPECT_FALSE(layers::take_paging_failure().has_value());
    }
  }
}

// MTP cycles after `prompt` (its last token is the first primary) until `count` tokens are out.
// After every cycle the cache holds exactly the committed positions, and `after_cycle` (when
// given) looks at the state.
struct MtpCycleRun {
  MlxKVCache cache;
  std::vector<uint32_t> history;  // the prompt, then every emitted token
  std::vector<uint32_t> output(std::size_t prompt_len, std::size_t count) const {
    return std::vector<uint32_t>(history.begin() + static_cast<std::ptrdiff_t>(prompt_len),
                                 history.begin() + static_cast<std::ptrdiff_t>(prompt_len + count));
  }
};

MtpCycleRun run_mtp_cycles(const testing::LoadedPack& p, const std::vector<uint32_t>& prompt, std::size_t count,
                           MtpCycleState& s, MtpCycleRequest request = {},
                           const std::function<void(const MtpCycleState&)>& after_cycle = {}) {
  const ModelWeights& w = *p.weights;
  const ModelConfig& c = p.config;
  MtpCycleRun run{MlxKVCache(c.layer_count), prompt};
  (void)forward_all_positions_with_post_norm_greedy(c, w, plain_prefix(prompt), run.cache, 0);
  run.cache.advance(prompt.size() - 1);
  while (run.history.size() < prompt.size() + count) {
    request.committed_tail = committed_tail(run.history);
    const std::vector<uint32_t> step = run_mtp_decode(w, c, run.cache, s, run.history.back(), request);
    EXPECT_EQ(run.cache.seq_len(), run.history.size() - 1 + step.size());
    run.history.insert(run.history.end(), step.begin(), step.end());
    if (after_cycle) after_cycle(s);
  }
  return run;
}

// An n-gram-only draft (depth 1: every n-gram draft fills the depth) keeps the head cache and
// shifts its positions past the draft under ZO_MLX_MTP_NGRAM_CACHE_POLICY preserve (the
// default), and drops it under "reset"; greedy output is the plain output either way.
TEST(MtpCycle, NgramOnlyDraftsFollowTheCachePolicy) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack);
  const ModelWeights& w = *f.pack->weights;
  const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 256, nullptr);
  for (const char* policy : {static_cast<const char*>(nullptr), "reset"}) {
    SCOPED_TRACE(policy ? policy : "unset");
    base::ScopedEnvOverride env("ZO_MLX_MTP_NGRAM_CACHE_POLICY",
                                policy ? std::optional<std::string>(policy) : std::nullopt);
    fastpath::reset_switch_cells_for_testing();
    MtpNgramStackSettings stacking = permissive_stacking(false);
    stacking.ngram_cache_preserved = MtpNgramStackSettings::from_env().ngram_cache_preserved;
    EXPECT_EQ(stacking.ngram_cache_preserved, policy == nullptr);
    MtpCycleState s = MtpCycleState::for_head(w);
    s.min_confidence = 0.0f;
    s.depth_limit = 1;
    s.start_request({300, 0.0f});
    s.profitability.armed = false;
    NgramTable table;
    for (uint32_t t : f.prompt) table.observe(t, true);
    MtpCycleRequest request;
    request.ngram_table = &table;
    request.stacking = &stacking;
    std::uint64_t offset = 0, shifted = 0;
    std::uint32_t ngram_only = 0;
    const MtpCycleRun run = run_mtp_cycles(*f.pack, f.prompt, 256, s, request, [&](const MtpCycleState& after) {
      if (after.telemetry.ngram_skipped_mtp_steps > ngram_only) {
        ngram_only = after.telemetry.ngram_skipped_mtp_steps;
        if (stacking.ngram_cache_preserved) {
          EXPECT_EQ(after.head_cache.position_offset(), offset + after.pending.tokens.size());
          shifted += after.pending.tokens.size();
        } else {
          EXPECT_EQ(after.head_cache.seq_len(), 0u);
          EXPECT_EQ(after.head_committed, 0u);
        }
      }
      offset = after.head_cache.position_offset();
    });
    EXPECT_EQ(run.output(f.prompt.size(), 256), plain);
    EXPECT_GT(ngram_only, 0u);
    EXPECT_EQ(offset, stacking.ngram_cache_preserved ? shifted : 0u);
  }
  fastpath::reset_switch_cells_for_testing();
}

// The head cache after every cycle that verified K drafts of which n were accepted, then drafted
// K' tokens (no gate, no n-gram tokens): a cycle that only rolls back keeps all but the K - n
// rejected positions; a fold (the refold of a greedy request with throughput MTP, or the batched
// warm-up) keeps all but the K - 1 speculative ones of a pure head draft and adds the n accepted
// rows; the next draft adds K'. The head-committed length is the head cache's length. Greedy
// output stays the plain output on every path.
TEST(MtpCycle, HeadCacheFollowsTheCommittedPositions) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  enum class Path { kRollback, kWarmUp, kRefold };
  struct Row {
    const char* name;
    tools::TestPackFamily family;
    tools::TestPackMtp mtp;
    const char* throughput;
    const char* refold_history;
    const char* batched_fold;
    bool sampled;
    Path path;
  };
  const Row rows[] = {
      {"dense, rollback", tools::TestPackFamily::Qwen3, tools::TestPackMtp::Qwen, "0", "1", "1", false,
       Path::kRollback},
      {"GLM, rollback", tools::TestPackFamily::Glm4MoeLite, tools::TestPackMtp::Glm, "0", "1", "1", false,
       Path::kRollback},
      {"hybrid without the refold, rollback", tools::TestPackFamily::Qwen35, tools::TestPackMtp::Qwen, "0", "0", "1",
       false, Path::kRollback},
      {"hybrid greedy without the batched fold, warm-up", tools::TestPackFamily::Qwen35, tools::TestPackMtp::Qwen, "0",
       "1", "0", false, Path::kWarmUp},
      {"hybrid sampled, warm-up", tools::TestPackFamily::Qwen35, tools::TestPackMtp::Qwen, "0", "1", "1", true,
       Path::kWarmUp},
      {"hybrid greedy under throughput MTP, refold", tools::TestPackFamily::Qwen35, tools::TestPackMtp::Qwen, "1",
       nullptr, nullptr, false, Path::kRefold},
  };
  auto env = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::ScopedEnvOverride tp("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", env(row.throughput));
    base::ScopedEnvOverride refold("ZO_MLX_MTP_REFOLD_ACCEPTED_HISTORY", env(row.refold_history));
    base::ScopedEnvOverride batched("ZO_MLX_MTP_BATCHED_COMMITTED_FOLD", env(row.batched_fold));
    base::ScopedEnvOverride async("ZO_MLX_MTP_ASYNC_DRAFT", "1");
    fastpath::reset_switch_cells_for_testing();
    MtpPackFixture f = make_fixture(row.family, row.mtp);
    ASSERT_TRUE(f.pack);
    std::optional<fastpath::ScopedQwenLinearMtpExact> exact;
    if (f.pack->config.linear_attention) exact.emplace(true);
    MtpCycleState s = MtpCycleState::for_head(*f.pack->weights);
    s.min_confidence = 0.0f;
    SamplingParams params;
    params.temperature = 0.8f;
    SamplingRng rng = SamplingRng::for_request(11, 1);
    SamplingBuffers buffers;
    MtpCycleRequest request;
    if (row.sampled) {
      request.params = &params;
      request.rng = &rng;
      request.buffers = &buffers;
    }
    auto pending_len = [](const MtpCycleState& st) {
      return st.pending.lazy_tokens ? st.pending.lazy_tokens->size() : st.pending.tokens.size();
    };
    std::uint64_t len = 0;
    std::size_t k = 0;
    std::uint32_t accepted = 0, folds = 0, rollbacks = 0;
    const std::size_t count = row.sampled ? 48 : 96;
    const MtpCycleRun run = run_mtp_cycles(*f.pack, f.prompt, count, s, request, [&](const MtpCycleState& after) {
      const std::size_t n = after.telemetry.accepted_tokens - accepted;
      const std::size_t next = pending_len(after);
      if (!after.mtp_off) {
        std::uint64_t want = len + next;
        if (row.path != Path::kRollback && k > 0) {
          want = len - (k - 1) + n + next;
          ++folds;
        } else if (n < k) {
          want = len - (k - n) + next;
          ++rollbacks;
        }
        EXPECT_EQ(after.head_cache.seq_len(), want) << "K " << k << " n " << n << " K' " << next;
        EXPECT_EQ(after.head_committed, after.head_cache.seq_len());
      }
      len = after.head_cache.seq_len();
      k = next;
      accepted = after.telemetry.accepted_tokens;
    });
    if (!row.sampled) EXPECT_EQ(run.output(f.prompt.size(), count), greedy_tokens(*f.pack, f.prompt, count, nullptr));
    EXPECT_GT(row.path == Path::kRollback ? rollbacks : folds, 0u);
    EXPECT_EQ(s.refold_drafts > 0, row.path == Path::kRefold);
  }
  fastpath::reset_switch_cells_for_testing();
}

// A hybrid pack with a Qwen-style head drafting three tokens deep whose layer 3 is a
// full-attention layer.
std::unique_ptr<testing::LoadedPack> hybrid_pack_with_attention_layer(const std::string& name) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  o.mtp = tools::TestPackMtp::Qwen;
  o.mtp_depth = 3;
  o.layers = 4;
  return load_pack(name, o);
}

// The cache holds the committed positions of `history` (the prompt, then the emitted tokens, the
// last of which is not in the cache yet) with the recurrent states of decoding them one by one.
void expect_states_of_one_by_one_decoding(const testing::LoadedPack& p, std::size_t prompt_len,
                                          const std::vector<uint32_t>& history, const MlxKVCache& cache) {
  const ModelWeights& w = *p.weights;
  const ModelConfig& c = p.config;
  MlxKVCache want(c.layer_count);
  (void)forward_all_positions_with_post_norm_greedy(c, w, std::span<const uint32_t>(history.data(), prompt_len - 1),
                                                    want, 0);
  want.advance(prompt_len - 1);
  for (std::size_t i = prompt_len - 1; i + 1 < history.size(); ++i) {
    (void)forward_all_positions_with_post_norm_greedy(c, w, std::span<const uint32_t>(&history[i], 1), want,
                                                      want.seq_len());
    want.advance(1);
  }
  mlx_sys::eval(want.collect_eval_refs());
  ASSERT_EQ(cache.seq_len(), want.seq_len());
  for (std::size_t il = 0; il < w.layers.size(); ++il) {
    if (!w.layers[il].linear_attention) continue;
    ASSERT_TRUE(cache.linear_state(il).conv && cache.linear_state(il).recurrent) << il;
    EXPECT_EQ(to_doubles(*cache.linear_state(il).conv), to_doubles(*want.linear_state(il).conv)) << il;
    EXPECT_EQ(to_doubles(*cache.linear_state(il).recurrent), to_doubles(*want.linear_state(il).recurrent)) << il;
  }
}

// Plain greedy decoding as the cycles of a test start it: the prompt but its last token
// prefilled, then one token at a time from the last one (outside the exact scope a prefill's rows
// round as a window's do, so this is not greedy_tokens there).
std::vector<uint32_t> greedy_tokens_from_the_last_prompt_token(const testing::LoadedPack& p,
                                                               const std::vector<uint32_t>& prompt, std::size_t count) {
  const ModelWeights& w = *p.weights;
  const ModelConfig& c = p.config;
  MlxKVCache cache(c.layer_count);
  (void)forward_all_positions_with_post_norm_greedy(c, w, plain_prefix(prompt), cache, 0);
  cache.advance(prompt.size() - 1);
  std::vector<uint32_t> out;
  uint32_t tok = prompt.back();
  while (out.size() < count) {
    const WindowForward step =
        forward_all_positions_with_post_norm_greedy(c, w, std::span<const uint32_t>(&tok, 1), cache, cache.seq_len());
    cache.advance(1);
    MlxArray next = mlx_sys::ops::astype(mlx_sys::ops::argmax(mlx_sys::ops::reshape(step.logits, {1, -1})),
                                         mlx_sys::MlxDtype::Uint32);
    mlx_sys::eval({&next});
    tok = next.data_u32()[0];
    out.push_back(tok);
  }
  return out;
}

// A hybrid model (gated-delta and attention layers) verifies on a clone of its cache and rolls
// back a partial acceptance by replaying the committed rows: greedy output stays the plain output
// over 256 tokens, with and without n-gram stacking, and the recurrent states and the cache length
// end exactly where decoding the same tokens one by one leaves them. The cycle verifies with
// exact projections; plain decoding is compared under the same scope (its fused single-row
// kernels round differently in the last bits).
TEST(MtpCycle, HybridModelsRollBackByReplay) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen35, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  // The pack's draft head is random: without n-gram drafts about one draft in a thousand meets
  // the target's greedy token, so whether a prompt of 6 gets any accepted at all (and with it a
  // partial acceptance to roll back) is a matter of its rounding. This prompt gets two whichever
  // route the gated norm takes.
  f.prompt = testing::prompt_ids(6, 39);
  ASSERT_TRUE(c.linear_attention.has_value());
  fastpath::ScopedQwenLinearMtpExact exact_all(true);
  const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 256, nullptr);
  const MtpNgramStackSettings stacking = permissive_stacking(true);
  for (bool stacked : {false, true}) {
    SCOPED_TRACE(stacked ? "stacked" : "head only");
    MtpCycleState s = MtpCycleState::for_head(w);
    s.min_confidence = 0.0f;
    NgramTable table;
    for (uint32_t t : f.prompt) table.observe(t, true);
    MtpCycleRequest request;
    if (stacked) {
      request.ngram_table = &table;
      request.stacking = &stacking;
    }
    MtpCycleRun run = run_mtp_cycles(*f.pack, f.prompt, 256, s, request);
    const MlxKVCache& cache = run.cache;
    const std::vector<uint32_t>& history = run.history;
    EXPECT_EQ(run.output(f.prompt.size(), 256), plain);
    EXPECT_GT(s.telemetry.partial_reject_steps + s.telemetry.complete_miss_steps, 0u) << "rollbacks happened";
    EXPECT_GT(s.telemetry.accepted_tokens, 0u);
    expect_states_of_one_by_one_decoding(*f.pack, f.prompt.size(), history, cache);
  }
}

// The live cache's attention layers rebound to the verified clone's (ZO_MLX_MTP_REBIND_VERIFY_FA,
// under projected replay with the relaxed target verify) for drafts accepted whole, in part (the
// clone replays the accepted rows) and not at all: every cycle emits the tokens of plain greedy
// decoding and leaves the cache where decoding them one by one leaves it, with the switch on
// (every verify rebinds) and off (none does). A live cache whose layers are paged while the
// compiled whole-window verify turns the clone's dense is laid out differently: its first verify
// does not rebind; the adopted clone is dense, and later verifies do.
TEST(MtpCycle, VerifyRebindKeepsEveryRollback) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  base::ScopedEnvOverride throughput("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", "0");  // host drafts
  base::ScopedEnvOverride projected("ZO_MLX_MTP_LINEAR_PROJECTED_REPLAY", "1");
  base::ScopedEnvOverride relaxed("ZO_MLX_MTP_RELAXED_TARGET_VERIFY", "1");
  std::unique_ptr<testing::LoadedPack> pack = hybrid_pack_with_attention_layer("mtp-rebind");
  ASSERT_TRUE(pack && pack->weights->mtp);
  const ModelWeights& w = *pack->weights;
  const ModelConfig& c = pack->config;
  ASSERT_FALSE(w.layers[3].linear_attention);
  fastpath::ScopedQwenLinearMtpExact exact_all(true);
  const std::vector<uint32_t> prompt = testing::prompt_ids(6, 17);
  constexpr std::size_t kTokens = 24;
  const std::vector<uint32_t> plain = greedy_tokens(*pack, prompt, kTokens + 4, nullptr);

  enum class Rollback { kAll, kPart, kNone };
  struct Case {
    const char* name;
    Rollback rollback;
    bool paged = false;  // the live cache pages, the compiled whole-window verify does not
  };
  for (const Case& row :
       {Case{"all accepted", Rollback::kAll}, Case{"one of three accepted", Rollback::kPart},
        Case{"none accepted", Rollback::kNone}, Case{"paged, compiled verify", Rollback::kPart, true}}) {
    for (const bool on : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (on ? ", rebinding" : ", not rebinding"));
      base::ScopedEnvOverride rebind("ZO_MLX_MTP_REBIND_VERIFY_FA", on ? "1" : "0");
      base::ScopedEnvOverride whole("ZO_MLX_MTP_WHOLE_VERIFY_COMPILE", row.paged ? "1" : "0");
      fastpath::reset_switch_cells_for_testing();
      MtpCycleState s = MtpCycleState::for_head(w);
      s.min_confidence = 0.0f;
      MlxKVCache cache =
          row.paged ? MlxKVCache::new_with_fa_block_pool(c.layer_count, {16, 64, true}) : MlxKVCache(c.layer_count);
      (void)forward_all_positions_with_post_norm_greedy(c, w, plain_prefix(prompt), cache, 0);
      cache.advance(prompt.size() - 1);
      if (row.paged) ASSERT_NE(cache.paged_layer(3), nullptr);
      std::vector<uint32_t> history = prompt;
      std::size_t cycles = 0;
      const std::uint64_t rebinds_before = hybrid_verify_forward_counts_on_this_thread().rebinds;
      while (history.size() < prompt.size() + kTokens) {
        // The draft: the plain continuation after the primary token, spoiled where it is rejected.
        const std::size_t at = history.size() - prompt.size();
        std::vector<uint32_t> draft(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                    plain.begin() + static_cast<std::ptrdiff_t>(at + 3));
        const std::size_t accepted = row.rollback == Rollback::kAll ? 3 : row.rollback == Rollback::kPart ? 1 : 0;
        if (accepted < 3) draft[accepted] = (draft[accepted] + 1) % static_cast<uint32_t>(c.vocab_size);
        s.pending = PendingMtpProposal{};
        s.pending.tokens = draft;
        s.pending.sources.assign(draft.size(), DraftSource::Mtp);
        MtpCycleRequest request;
        request.committed_tail = committed_tail(history);
        const std::uint64_t rebinds = hybrid_verify_forward_counts_on_this_thread().rebinds;
        const std::vector<uint32_t> step = run_mtp_decode(w, c, cache, s, history.back(), request);
        const std::uint64_t rebound = hybrid_verify_forward_counts_on_this_thread().rebinds - rebinds;
        ASSERT_EQ(step.size(), accepted + 1);
        ASSERT_EQ(cache.seq_len(), history.size() - 1 + step.size());
        history.insert(history.end(), step.begin(), step.end());
        EXPECT_EQ(rebound, on && !(row.paged && cycles == 0) ? 1u : 0u) << "cycle " << cycles;
        ++cycles;
      }
      const std::vector<uint32_t> out(history.begin() + static_cast<std::ptrdiff_t>(prompt.size()),
                                      history.begin() + static_cast<std::ptrdiff_t>(prompt.size() + kTokens));
      EXPECT_EQ(out, std::vector<uint32_t>(plain.begin(), plain.begin() + kTokens));
      EXPECT_EQ(hybrid_verify_forward_counts_on_this_thread().rebinds - rebinds_before, on ? cycles - row.paged : 0);
      if (row.paged) {
        EXPECT_GT(s.telemetry.whole_verify_compile_hits, 0u);
        EXPECT_EQ(cache.paged_layer(3), nullptr) << "the adopted clone is dense";
      }
      expect_states_of_one_by_one_decoding(*pack, prompt.size(), history, cache);
    }
  }
  fastpath::reset_switch_cells_for_testing();
}

// A hybrid model's verify clone opens the linear prefix capture for drafts of up to three tokens,
// or up to the throughput depth when throughput MTP is on with a depth of 4 or more; a partial
// acceptance then rolls back by replay when projected replay is available (else, as for a longer
// draft, its committed rows run again), and a draft with nothing accepted restores the capture's
// checkpoint. With neither projected replay nor exact projections (throughput MTP off,
// ZO_MLX_QWEN_LINEAR_MTP_EXACT=0) no clone captures. Every route emits the tokens of plain greedy
// decoding, and with exact projections leaves the recurrent states of decoding them one by one.
TEST(MtpCycle, HybridPrefixCaptureFollowsTheDraftLength) {
  std::unique_ptr<testing::LoadedPack> pack = hybrid_pack_with_attention_layer("mtp-capture");
  ASSERT_TRUE(pack && pack->weights->mtp);
  const ModelWeights& w = *pack->weights;
  const ModelConfig& c = pack->config;
  const std::vector<uint32_t> prompt = testing::prompt_ids(6, 17);
  constexpr std::size_t kTokens = 12;
  struct Case {
    const char* name;
    const char* throughput;
    const char* depth;
    const char* exact;  // ZO_MLX_QWEN_LINEAR_MTP_EXACT (none: unset)
    std::size_t k;
    bool captures;
    std::size_t spoiled = 1;  // the first draft position the target rejects
  };
  for (const Case& row : {Case{"three drafts", "1", nullptr, nullptr, 3, true},
                          Case{"four drafts at the default depth", "1", nullptr, nullptr, 4, false},
                          Case{"four drafts at throughput depth 5", "1", "5", nullptr, 4, true},
                          Case{"five drafts at throughput depth 5", "1", "5", nullptr, 5, true},
                          Case{"four drafts at depth 5 without throughput", "0", "5", nullptr, 4, false},
                          Case{"no replay, no exact projections", "0", nullptr, "0", 2, false},
                          Case{"nothing accepted, projected replay", "1", nullptr, nullptr, 3, true, 0},
                          Case{"nothing accepted, exact projections only", "0", nullptr, nullptr, 2, true, 0}}) {
    SCOPED_TRACE(row.name);
    base::ScopedEnvOverride throughput("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", row.throughput);
    base::ScopedEnvOverride depth("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP_DEPTH",
                                  row.depth != nullptr ? std::optional<std::string>(row.depth) : std::nullopt);
    base::ScopedEnvOverride exact("ZO_MLX_QWEN_LINEAR_MTP_EXACT",
                                  row.exact != nullptr ? std::optional<std::string>(row.exact) : std::nullopt);
    fastpath::reset_switch_cells_for_testing();
    // The request runs in the scope its verify takes (exact projections unless the switch turns
    // them off), its prefill included; so do plain decoding and the one-by-one reference (the
    // exact scope rounds the gated norm differently).
    std::optional<fastpath::ScopedQwenLinearMtpExact> request_scope;
    if (row.exact == nullptr) request_scope.emplace(true);
    const std::vector<uint32_t> plain = greedy_tokens_from_the_last_prompt_token(*pack, prompt, kTokens + 8);
    MtpCycleState s = MtpCycleState::for_head(w);
    s.min_confidence = 0.0f;
    MlxKVCache cache(c.layer_count);
    (void)forward_all_positions_with_post_norm_greedy(c, w, plain_prefix(prompt), cache, 0);
    cache.advance(prompt.size() - 1);
    std::vector<uint32_t> history = prompt;
    std::size_t cycles = 0;
    const std::uint64_t before = hybrid_verify_forward_counts_on_this_thread().captures;
    while (history.size() < prompt.size() + kTokens) {
      // The plain continuation after the primary token, one draft spoiled.
      const std::size_t at = history.size() - prompt.size();
      std::vector<uint32_t> draft(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                  plain.begin() + static_cast<std::ptrdiff_t>(at + row.k));
      draft[row.spoiled] = (draft[row.spoiled] + 1) % static_cast<uint32_t>(c.vocab_size);
      s.pending = PendingMtpProposal{};
      s.pending.tokens = draft;
      s.pending.sources.assign(draft.size(), DraftSource::Mtp);
      MtpCycleRequest request;
      request.committed_tail = committed_tail(history);
      const std::vector<uint32_t> step = run_mtp_decode(w, c, cache, s, history.back(), request);
      ASSERT_EQ(step.size(), row.spoiled + 1);
      ASSERT_EQ(cache.seq_len(), history.size() - 1 + step.size());
      history.insert(history.end(), step.begin(), step.end());
      ++cycles;
    }
    EXPECT_EQ(hybrid_verify_forward_counts_on_this_thread().captures - before, row.captures ? cycles : 0);
    if (row.exact == nullptr) {
      const std::vector<uint32_t> out(history.begin() + static_cast<std::ptrdiff_t>(prompt.size()),
                                      history.begin() + static_cast<std::ptrdiff_t>(prompt.size() + kTokens));
      EXPECT_EQ(out, std::vector<uint32_t>(plain.begin(), plain.begin() + kTokens));
      expect_states_of_one_by_one_decoding(*pack, prompt.size(), history, cache);
    }
  }
  fastpath::reset_switch_cells_for_testing();
}

// A hybrid window verified on a clone without the linear prefix capture never adopts the clone.
// With ZO_MLX_MTP_LINEAR_EXACT_REPLAY (which turns the capture off) the accepted prefix is
// re-decoded on the live cache one plain single-token step at a time, outside every verify scope,
// and the re-decode's tokens are the cycle's: also after a verify in the exact scope, whose
// rounding may accept fewer or more drafts than the re-decode keeps. Otherwise (a draft longer
// than the capture depth) the committed rows run again in the verify's exact scope, in which the
// request runs then. Drafts accepted whole, in part and not at all emit the tokens of plain greedy
// decoding and leave the states of decoding them one by one.
TEST(MtpCycle, HybridWindowsWithoutCaptureAreDecodedAgain) {
  std::unique_ptr<testing::LoadedPack> pack = hybrid_pack_with_attention_layer("mtp-no-capture");
  ASSERT_TRUE(pack && pack->weights->mtp);
  const ModelWeights& w = *pack->weights;
  const ModelConfig& c = pack->config;
  const std::vector<uint32_t> prompt = testing::prompt_ids(6, 17);
  constexpr std::size_t kTokens = 12;
  base::ScopedEnvOverride throughput("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", "0");  // host drafts
  struct Case {
    const char* name;
    bool exact_replay;
    bool exact_verify;  // off: ZO_MLX_QWEN_LINEAR_MTP_EXACT=0, the verify rounds as plain decoding
    std::size_t k;
    std::size_t accepted;  // k: the whole draft
  };
  for (const Case& row :
       {Case{"re-decoded, all accepted", true, false, 3, 3}, Case{"re-decoded, one accepted", true, false, 3, 1},
        Case{"re-decoded, none accepted", true, false, 2, 0},
        Case{"re-decoded after an exact verify", true, true, 3, 3},
        Case{"recomputed beyond the capture depth, all accepted", false, true, 4, 4},
        Case{"recomputed beyond the capture depth, two accepted", false, true, 4, 2}}) {
    SCOPED_TRACE(row.name);
    base::ScopedEnvOverride replay("ZO_MLX_MTP_LINEAR_EXACT_REPLAY",
                                   row.exact_replay ? std::optional<std::string>("1") : std::nullopt);
    base::ScopedEnvOverride exact("ZO_MLX_QWEN_LINEAR_MTP_EXACT",
                                  row.exact_verify ? std::nullopt : std::optional<std::string>("0"));
    fastpath::reset_switch_cells_for_testing();
    std::optional<fastpath::ScopedQwenLinearMtpExact> request_scope;
    if (!row.exact_replay) request_scope.emplace(true);
    const std::vector<uint32_t> plain = greedy_tokens_from_the_last_prompt_token(*pack, prompt, kTokens + 8);
    MtpCycleState s = MtpCycleState::for_head(w);
    s.min_confidence = 0.0f;
    MlxKVCache cache(c.layer_count);
    (void)forward_all_positions_with_post_norm_greedy(c, w, plain_prefix(prompt), cache, 0);
    cache.advance(prompt.size() - 1);
    std::vector<uint32_t> history = prompt;
    const HybridVerifyForwardCounts before = hybrid_verify_forward_counts_on_this_thread();
    std::size_t longest = 0;
    while (history.size() < prompt.size() + kTokens) {
      // The plain continuation after the primary token, spoiled where it is rejected.
      const std::size_t at = history.size() - prompt.size();
      std::vector<uint32_t> draft(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                  plain.begin() + static_cast<std::ptrdiff_t>(at + row.k));
      if (row.accepted < row.k) draft[row.accepted] = (draft[row.accepted] + 1) % static_cast<uint32_t>(c.vocab_size);
      s.pending = PendingMtpProposal{};
      s.pending.tokens = draft;
      s.pending.sources.assign(draft.size(), DraftSource::Mtp);
      MtpCycleRequest request;
      request.committed_tail = committed_tail(history);
      const std::vector<uint32_t> step = run_mtp_decode(w, c, cache, s, history.back(), request);
      // The re-decode decides how many drafts stay (the verify's rounding may differ from it).
      if (!row.exact_replay) ASSERT_EQ(step.size(), row.accepted + 1);
      ASSERT_LE(step.size(), row.accepted + 1);
      longest = std::max(longest, step.size());
      ASSERT_EQ(cache.seq_len(), history.size() - 1 + step.size());
      history.insert(history.end(), step.begin(), step.end());
    }
    const HybridVerifyForwardCounts after = hybrid_verify_forward_counts_on_this_thread();
    EXPECT_EQ(after.captures, before.captures);
    EXPECT_EQ(after.evaluated_adoptions + after.lazy_adoptions, before.evaluated_adoptions + before.lazy_adoptions)
        << "a clone without the capture is never adopted";
    if (row.accepted > 0) EXPECT_GT(longest, 1u) << "some drafts were kept";
    const std::vector<uint32_t> out(history.begin() + static_cast<std::ptrdiff_t>(prompt.size()),
                                    history.begin() + static_cast<std::ptrdiff_t>(prompt.size() + kTokens));
    EXPECT_EQ(out, std::vector<uint32_t>(plain.begin(), plain.begin() + kTokens));
    expect_states_of_one_by_one_decoding(*pack, prompt.size(), history, cache);
  }
  fastpath::reset_switch_cells_for_testing();
}

// On a hybrid model with a Qwen-style head, under throughput MTP (the default), a greedy request's
// drafts stay on the device: each is drafted asynchronously, enters the next verify as arrays and
// is read back with the verify's results; after a pure head draft the head cache is trimmed to its
// committed rows, the rows of the cycle are folded in and the next draft made in one call, which
// leaves a proposal without host tokens. Greedy output stays the plain output over 256 tokens;
// with throughput MTP off (no asynchronous drafting asked for) none of this happens, with the same
// output. A sampled request reads its asynchronous drafts back before its verify. A copy head's
// drafts made this way are accepted nearly always.
TEST(MtpCycle, HybridDraftsStayOnTheDeviceAndRefold) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen35, tools::TestPackMtp::Qwen);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  fastpath::ScopedQwenLinearMtpExact exact_all(true);
  const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 256, nullptr);
  for (bool throughput : {true, false}) {
    SCOPED_TRACE(throughput ? "throughput MTP" : "host drafts");
    base::ScopedEnvOverride tp("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", throughput ? "1" : "0");
    fastpath::reset_switch_cells_for_testing();
    for (bool sampled : {false, true}) {
      SCOPED_TRACE(sampled ? "sampled" : "greedy");
      MtpCycleState s = MtpCycleState::for_head(w);
      s.min_confidence = 0.0f;
      SamplingParams params;
      params.temperature = 0.8f;
      SamplingRng rng = SamplingRng::for_request(7, 1);
      SamplingBuffers buffers;
      MtpCycleRequest request;
      if (sampled) {
        request.params = &params;
        request.rng = &rng;
        request.buffers = &buffers;
      }
      std::uint32_t refolds = 0;
      const MtpCycleRun run =
          run_mtp_cycles(*f.pack, f.prompt, sampled ? 64 : 256, s, request, [&](const MtpCycleState& after) {
            if (after.refold_drafts > refolds) {
              // A refolded proposal has no host tokens.
              EXPECT_TRUE(after.pending.tokens.empty());
              ASSERT_TRUE(after.pending.lazy_tokens.has_value());
              EXPECT_EQ(after.pending.sources.size(), after.pending.lazy_tokens->size());
            }
            refolds = after.refold_drafts;
          });
      if (!sampled) {
        EXPECT_EQ(run.output(f.prompt.size(), 256), plain);
      }
      EXPECT_GT(s.telemetry.draft_tokens, 0u);
      EXPECT_EQ(s.async_drafts > 0, throughput);
      EXPECT_EQ(s.lazy_verify_cycles > 0, throughput && !sampled);
      EXPECT_EQ(s.refold_drafts > 0, throughput && !sampled);
    }
  }
  // A head that reproduces the target's choice is accepted nearly always through the device
  // path: the asynchronous and refolded drafts stand at the positions they were drafted for.
  {
    base::ScopedEnvOverride tp("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", "1");
    fastpath::reset_switch_cells_for_testing();
    MtpPackFixture copy = make_fixture(tools::TestPackFamily::Qwen35, tools::TestPackMtp::QwenCopy);
    ASSERT_TRUE(copy.pack);
    const std::vector<uint32_t> copy_plain = greedy_tokens(*copy.pack, copy.prompt, 128, nullptr);
    MtpCycleState s = MtpCycleState::for_head(*copy.pack->weights);
    s.min_confidence = 0.0f;
    const MtpCycleRun run = run_mtp_cycles(*copy.pack, copy.prompt, 128, s);
    EXPECT_EQ(run.output(copy.prompt.size(), 128), copy_plain);
    EXPECT_GT(s.refold_drafts, 0u);
    EXPECT_GT(s.lazy_verify_cycles, 0u);
    EXPECT_GE(s.telemetry.accepted_tokens * 10, s.telemetry.draft_tokens * 9)
        << s.telemetry.accepted_tokens << " of " << s.telemetry.draft_tokens;
  }
  fastpath::reset_switch_cells_for_testing();
}

// Skip mode. A head the target rarely agrees with soon drafts at depth 0 now and then (after
// repeated misses, without the miss back-off of throughput MTP), so some cycles prepare no draft.
// In skip mode each such cycle keeps the last row of its verify, and the next cycle drafts from it
// (at depth 1 at least) with its primary token, which is the kept row's argmax, and verifies that
// draft. Greedy output stays the plain output over 256 tokens for a dense, a hybrid and a GLM
// pack, with and without skip mode, and the cache always holds exactly the committed positions.
TEST(MtpCycle, SkipModeDraftsFromTheKeptVerifyRow) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  base::ScopedEnvOverride throughput("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", "0");
  fastpath::reset_switch_cells_for_testing();
  for (auto [family, mtp] : {std::pair{tools::TestPackFamily::Qwen3, tools::TestPackMtp::QwenMiss},
                             std::pair{tools::TestPackFamily::Qwen35, tools::TestPackMtp::Qwen},
                             std::pair{tools::TestPackFamily::Glm4MoeLite, tools::TestPackMtp::Glm}}) {
    SCOPED_TRACE(tools::family_name(family));
    MtpPackFixture f = make_fixture(family, mtp);
    ASSERT_TRUE(f.pack);
    const ModelWeights& w = *f.pack->weights;
    const ModelConfig& c = f.pack->config;
    std::optional<fastpath::ScopedQwenLinearMtpExact> exact;
    if (c.linear_attention) exact.emplace(true);
    const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 256, nullptr);
    for (bool skip : {false, true}) {
      SCOPED_TRACE(skip ? "skip mode" : "no skip mode");
      MtpCycleState s = MtpCycleState::for_head(w);
      EXPECT_FALSE(s.skip_state) << "off unless ZO_MLX_MTP_SKIP_STATE is set";
      s.skip_state = skip;
      s.min_confidence = 0.0f;
      std::size_t kept = 0;
      const MtpCycleRun run = run_mtp_cycles(*f.pack, f.prompt, 256, s, {}, [&](const MtpCycleState& after) {
        EXPECT_EQ(after.carried_hidden.has_value(), skip && !after.mtp_off && after.pending.empty());
        kept += after.carried_hidden.has_value() ? 1 : 0;
      });
      EXPECT_EQ(run.output(f.prompt.size(), 256), plain);
      EXPECT_GT(s.telemetry.draft_tokens, 0u);
      EXPECT_EQ(s.skip_state_mismatches, 0u);
      EXPECT_EQ(kept > 0, skip);
      EXPECT_EQ(s.skip_state_cycles > 0, skip);
    }
  }
  fastpath::reset_switch_cells_for_testing();
}

// With the whole-window compiled verify switched on, a hybrid model with a full-attention layer
// verifies its windows as one closure: greedy MTP output (head and n-gram drafts, accepted in
// part or whole) stays the plain output and that of the switch-off run. The closure runs inside
// the target-verify scope, which the relaxed target verify with projected replay opens. The drafts are made on
// the host: under throughput MTP a pure head draft refolds the next draft at once and the n-gram
// table is never asked, so only the random head's rare chance hits would be accepted.
TEST(MtpCycle, HybridWholeWindowCompiledVerifyKeepsGreedyOutput) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  base::ScopedEnvOverride tp("ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP", "0");
  std::unique_ptr<testing::LoadedPack> pack = hybrid_pack_with_attention_layer("mtp-hybrid");
  ASSERT_TRUE(pack && pack->weights->mtp);
  const ModelWeights& w = *pack->weights;
  const ModelConfig& c = pack->config;
  fastpath::ScopedQwenLinearMtpExact exact_all(true);
  const std::vector<uint32_t> prompt = testing::prompt_ids(6, 17);
  constexpr std::size_t kTokens = 96;
  const std::vector<uint32_t> plain = greedy_tokens(*pack, prompt, kTokens, nullptr);
  const MtpNgramStackSettings stacking = permissive_stacking(true);
  // Without the relaxed target verify the window verifies outside the target-verify scope, so the
  // switched-on closure is never used: every window counts as a fallback.
  struct WholeVerifyCase {
    bool on, relaxed;
  };
  for (const WholeVerifyCase& k :
       {WholeVerifyCase{false, true}, WholeVerifyCase{true, true}, WholeVerifyCase{true, false}}) {
    const bool on = k.on;
    SCOPED_TRACE(std::string(on ? "switch on" : "switch off") + (k.relaxed ? ", relaxed" : ", not relaxed"));
    std::vector<uint32_t> out;
    MtpTelemetry telemetry;
    {
      base::ScopedEnvOverride whole("ZO_MLX_MTP_WHOLE_VERIFY_COMPILE", on ? "1" : "0");
      base::ScopedEnvOverride relaxed("ZO_MLX_MTP_RELAXED_TARGET_VERIFY", k.relaxed ? "1" : "0");
      base::ScopedEnvOverride projected("ZO_MLX_MTP_LINEAR_PROJECTED_REPLAY", "1");
      fastpath::reset_switch_cells_for_testing();
      MtpCycleState s = MtpCycleState::for_head(w);
      s.min_confidence = 0.0f;
      // The random head rarely agrees with the target; a table that has seen the plain output
      // drafts windows that are accepted in part or whole.
      NgramTable table;
      for (uint32_t t : prompt) table.observe(t, true);
      for (uint32_t t : plain) table.observe(t, true);
      MtpCycleRequest request;
      request.ngram_table = &table;
      request.stacking = &stacking;
      MlxKVCache cache(c.layer_count);
      (void)forward_all_positions_with_post_norm_greedy(c, w, plain_prefix(prompt), cache, 0);
      cache.advance(prompt.size() - 1);
      std::vector<uint32_t> history = prompt;
      while (out.size() < kTokens) {
        request.committed_tail = committed_tail(history);
        const std::vector<uint32_t> step = run_mtp_decode(w, c, cache, s, history.back(), request);
        out.insert(out.end(), step.begin(), step.end());
        history.insert(history.end(), step.begin(), step.end());
      }
      telemetry = s.telemetry;
    }
    fastpath::reset_switch_cells_for_testing();
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + kTokens), plain);
    EXPECT_GT(telemetry.accepted_tokens, 0u);
    EXPECT_GT(telemetry.ngram_hit_steps, 0u);
    if (on && k.relaxed) {
      EXPECT_GT(telemetry.whole_verify_compile_hits, 0u);
    } else if (on) {
      EXPECT_EQ(telemetry.whole_verify_compile_hits, 0u);
      EXPECT_GT(telemetry.whole_verify_compile_fallbacks, 0u);
    } else {
      EXPECT_EQ(telemetry.whole_verify_compile_hits + telemetry.whole_verify_compile_fallbacks, 0u);
    }
  }
}

// With ZO_MLX_MTP_DEBUG_FINAL_SUMMARY set, the cycle that reaches the output budget writes one
// summary line to standard error; the cycles before it write nothing.
TEST(MtpCycle, FinalSummaryLineAtTheBudget) {
  MtpTelemetry t;
  t.decode_steps = 3;
  t.draft_tokens = 9;
  t.accepted_tokens = 7;
  t.drafted_depth0 = 3;
  t.accepted_depth2 = 1;
  const std::string line = mtp_final_summary_line(t);
  EXPECT_EQ(line.rfind("ZO_MTP_FINAL steps=3 drafted=9 accepted=7 emitted=0 verify_tokens=0 full=0 ", 0), 0u) << line;
  EXPECT_NE(line.find(" softmax_us=0 depth_accepted=[0, 0, 1] depth_drafted=[3, 0, 0]\n"), std::string::npos) << line;

  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  base::ScopedEnvOverride summary("ZO_MLX_MTP_DEBUG_FINAL_SUMMARY", "1");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::QwenCopy);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  MtpCycleState s = MtpCycleState::for_head(w);
  s.min_confidence = 0.0f;
  MlxKVCache cache(c.layer_count);
  prefill_plain_prefix(f, cache);
  MtpCycleRequest request;
  request.max_output_tokens = 20;
  uint32_t last = f.prompt.back();
  std::uint32_t generated = 0;
  std::size_t lines = 0;
  while (generated < 20) {
    request.generated = generated;
    ::testing::internal::CaptureStderr();
    const std::vector<uint32_t> out = run_mtp_decode(w, c, cache, s, last, request);
    const std::string err = ::testing::internal::GetCapturedStderr();
    generated += static_cast<std::uint32_t>(out.size());
    last = out.back();
    const bool printed = err.find("ZO_MTP_FINAL steps=") != std::string::npos;
    EXPECT_EQ(printed, generated >= 20) << generated;
    lines += printed ? 1 : 0;
  }
  EXPECT_EQ(lines, 1u);
}

// ZO_MLX_MTP_DEBUG_FINAL_SUMMARY is looked up at every cycle: set between cycles that all reach
// the output budget, it makes the later ones write the summary line. Any value counts, an empty
// one and bytes that are not UTF-8 included.
TEST(MtpCycle, FinalSummarySwitchIsLookedUpAtEveryCycle) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, tools::TestPackMtp::QwenCopy);
  ASSERT_TRUE(f.pack && f.pack->weights->mtp);
  const ModelWeights& w = *f.pack->weights;
  const ModelConfig& c = f.pack->config;
  MtpCycleState s = MtpCycleState::for_head(w);
  s.min_confidence = 0.0f;
  MlxKVCache cache(c.layer_count);
  prefill_plain_prefix(f, cache);
  MtpCycleRequest request;
  request.max_output_tokens = 1;
  request.generated = 0;
  uint32_t last = f.prompt.back();
  const char* const summary_switch_values[] = {nullptr, "1", "", "\xff\xfe"};
  for (const char* value : summary_switch_values) {
    if (value != nullptr) {
      ::setenv("ZO_MLX_MTP_DEBUG_FINAL_SUMMARY", value, 1);
    } else {
      ::unsetenv("ZO_MLX_MTP_DEBUG_FINAL_SUMMARY");
    }
    ::testing::internal::CaptureStderr();
    const std::vector<uint32_t> out = run_mtp_decode(w, c, cache, s, last, request);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty());
    last = out.back();
    EXPECT_EQ(err.find("ZO_MTP_FINAL steps=") != std::string::npos, value != nullptr)
        << (value != nullptr ? value : "(unset)");
  }
  ::unsetenv("ZO_MLX_MTP_DEBUG_FINAL_SUMMARY");
}

// The optimistic modes, by the switches this process runs with (the CTest entries
// MtpCycle.OptimisticSwitch and MtpCycle.AutoOptimisticSwitch set them). With
// ZO_MLX_MTP_OPTIMISTIC a pure head draft is committed whole, verified in place (also on a
// hybrid model), and the target's own token after it follows; without it the same cycle keeps
// only what the target chooses. Automatic optimism switches on for a head the target agrees
// with and never for one it rejects; a head that agrees leaves the greedy output unchanged.
TEST(MtpCycle, OptimisticModesCommitWholeDrafts) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  const bool forced = mtp_optimistic_from_env();
  const bool automatic = mtp_auto_optimistic_enabled_from_env();
  const std::uint8_t kind = forced || automatic ? 3 : 1;
  fastpath::ScopedQwenLinearMtpExact exact_all(true);
  for (tools::TestPackFamily family : {tools::TestPackFamily::Qwen3, tools::TestPackFamily::Qwen35}) {
    SCOPED_TRACE(tools::family_name(family));
    MtpPackFixture f = make_fixture(family, tools::TestPackMtp::Qwen);
    ASSERT_TRUE(f.pack && f.pack->weights->mtp);
    const ModelWeights& w = *f.pack->weights;
    const ModelConfig& c = f.pack->config;
    const std::vector<uint32_t> prefix = plain_prefix(f.prompt);
    const uint32_t primary = f.prompt.back();
    MlxKVCache cache = evaluated_plain_prefix_cache(f);
    const uint32_t target0 = static_cast<uint32_t>(argmax_of(next_token_probs(*f.pack, cache, {primary}, 1.0f)));
    const uint32_t d1 = (target0 + 1) % static_cast<uint32_t>(c.vocab_size);
    const uint32_t d2 = (target0 + 2) % static_cast<uint32_t>(c.vocab_size);
    const uint32_t after = static_cast<uint32_t>(argmax_of(next_token_probs(*f.pack, cache, {primary, d1, d2}, 1.0f)));
    MtpCycleState s = MtpCycleState::for_head(w);
    s.depth_limit = 0;  // verify only: no next draft
    s.pending.tokens = {d1, d2};
    s.pending.sources = {DraftSource::Mtp, DraftSource::Mtp};
    const std::vector<uint32_t> out = run_mtp_decode(w, c, cache, s, primary);
    EXPECT_EQ(cache.seq_len(), prefix.size() + out.size());
    EXPECT_EQ(s.telemetry.correctness_mode, kind);
    if (forced) {
      EXPECT_EQ(out, (std::vector<uint32_t>{d1, d2, after}));
      EXPECT_EQ(s.telemetry.optimistic_steps, 1u);
    } else {
      EXPECT_EQ(out, std::vector<uint32_t>{target0});
      EXPECT_EQ(s.telemetry.optimistic_steps, 0u);
    }
    EXPECT_EQ(s.telemetry.auto_optimistic_steps, 0u);
  }

  // Whole requests: the copy head (always agreeing) under either mode keeps the greedy output;
  // the never-agreeing head is never optimistic automatically.
  for (tools::TestPackMtp mtp : {tools::TestPackMtp::QwenCopy, tools::TestPackMtp::QwenMiss}) {
    if (forced && mtp == tools::TestPackMtp::QwenMiss) continue;  // committed whole: other output
    SCOPED_TRACE(mtp == tools::TestPackMtp::QwenCopy ? "copy head" : "missing head");
    MtpPackFixture f = make_fixture(tools::TestPackFamily::Qwen3, mtp);
    ASSERT_TRUE(f.pack);
    const std::vector<uint32_t> plain = greedy_tokens(*f.pack, f.prompt, 128, nullptr);
    MtpCycleState state = MtpCycleState::for_head(*f.pack->weights);
    state.min_confidence = 0.0f;
    state.start_request({200, 0.0f});
    EXPECT_EQ(greedy_tokens(*f.pack, f.prompt, 128, &state), plain);
    const MtpTelemetry& t = state.telemetry;
    EXPECT_EQ(t.correctness_mode, kind);
    EXPECT_EQ(t.optimistic_steps > 0, (forced || automatic) && mtp == tools::TestPackMtp::QwenCopy);
    EXPECT_EQ(t.auto_optimistic_steps > 0, !forced && automatic && mtp == tools::TestPackMtp::QwenCopy);
  }
}

// An optimistic cycle of a sampling request, optimistic by ZO_MLX_MTP_OPTIMISTIC (the CTest entry
// MtpCycle.OptimisticSwitchLastRow sets it), projects only the window's last row: it commits the
// drafts and samples its own token from that row, which is the row the whole window gives; with no
// greedy token of the draft rows it counts every committed draft as the head's. Without the switch
// no window projects its last row alone.
TEST(MtpCycle, OptimisticSampledWindowsProjectTheirLastRow) {
  base::ScopedEnvOverride cap("ZO_MLX_MTP_MAX_DEPTH", "3");
  const bool forced = mtp_optimistic_from_env();
  fastpath::ScopedQwenLinearMtpExact exact_all(true);
  for (tools::TestPackFamily family : {tools::TestPackFamily::Qwen3, tools::TestPackFamily::Qwen35}) {
    SCOPED_TRACE(tools::family_name(family));
    MtpPackFixture f = make_fixture(family, tools::TestPackMtp::Qwen);
    ASSERT_TRUE(f.pack && f.pack->weights->mtp);
    const ModelWeights& w = *f.pack->weights;
    const ModelConfig& c = f.pack->config;
    const std::vector<uint32_t> prefix = plain_prefix(f.prompt);
    const uint32_t primary = f.prompt.back();
    MlxKVCache cache = evaluated_plain_prefix_cache(f);
    const uint32_t vocab = static_cast<uint32_t>(c.vocab_size);
    const std::vector<uint32_t> window = {primary, 5 % vocab, 9 % vocab};
    SamplingParams params;
    params.temperature = 0.8f;
    // The token the whole window's last row gives, drawn with the same generator.
    uint32_t want = 0;
    {
      MlxKVCache probe = cache.clone();
      const WindowForward all = forward_all_positions_with_post_norm(c, w, window, probe, probe.seq_len());
      SamplingRng rng = SamplingRng::for_request(7, 1);
      SamplingBuffers buffers;
      want = sample_logit_row(mlx_sys::ops::reshape(all.logits, {3, -1}), 0, 2, vocab, params, rng, buffers);
    }
    SamplingRng rng = SamplingRng::for_request(7, 1);
    SamplingBuffers buffers;
    MtpCycleRequest request;
    request.params = &params;
    request.rng = &rng;
    request.buffers = &buffers;
    MtpCycleState s = MtpCycleState::for_head(w);
    s.depth_limit = 0;  // verify only: no next draft
    s.pending.tokens = {window[1], window[2]};
    s.pending.sources = {DraftSource::Mtp, DraftSource::Mtp};
    const std::uint64_t before = hybrid_verify_forward_counts_on_this_thread().last_row;
    const std::vector<uint32_t> out = run_mtp_decode(w, c, cache, s, primary, request);
    const std::uint64_t last_rows = hybrid_verify_forward_counts_on_this_thread().last_row - before;
    EXPECT_EQ(cache.seq_len(), prefix.size() + out.size());
    if (forced) {
      EXPECT_EQ(last_rows, 1u);
      EXPECT_EQ(out, (std::vector<uint32_t>{window[1], window[2], want}));
      EXPECT_EQ(s.telemetry.mtp_only_accept_rate_ewma_samples, 1u);
      EXPECT_EQ(s.telemetry.mtp_only_accept_rate_ewma, 1.0f);
    } else {
      EXPECT_EQ(last_rows, 0u);
    }
  }
}

}  // namespace
}  // namespace zo::model::forward
