// The DeepSeek V4 next-token head on generated packs: sequential greedy verification against
// plain trunk steps, the one-token draft (a head that copies the target's choice drafts the
// target's next token), the depth limit, the target hc_head fallback and the draft temperature.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/check.h"
#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/families/deepseek_v4/mtp_head.h"
#include "model/families/deepseek_v4/trunk.h"
#include "model/fastpath/switch_cell.h"
#include "model/forward/forward_test_util.h"
#include "model/layers/embedding.h"
#include "model/speculation/mtp_cycle.h"
#include "model/weights/test_arrays.h"

namespace zo::model::forward {
namespace {

namespace ops = mlx_sys::ops;
using testing::prompt_ids;

// The weights are shared and const, so a test that needs different weights has to change a copy.
struct Dsv4HeadPack {
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
};

// Writes a small generated pack and loads it back through the engine loader. The `mtp` option
// picks the kind of next-token head in it. Returns nullopt when writing or loading fails, so each
// caller asserts on the result before using it.
std::optional<Dsv4HeadPack> load_dsv4_head_pack(tools::TestPackMtp mtp) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DeepseekV4;
  o.layers = 3;
  o.head_dim = 32;
  o.experts = 4;
  o.experts_per_token = 2;
  o.mtp = mtp;
  testing::ForwardTempDir dir;
  Dsv4HeadPack p;
  if (!testing::write_and_load_engine_pack(dir.path(), "deepseek_v4 head", o, p.config, p.weights)) return std::nullopt;
  return p;
}

// Flattens to a single row first, so the index is a token id only when the input holds the logits
// of one position. Evaluates before reading the value back.
std::uint32_t argmax_u32(const MlxArray& logits) {
  MlxArray g = ops::astype(ops::argmax(ops::reshape(logits, {1, -1})), mlx_sys::MlxDtype::Uint32);
  mlx_sys::eval({&g});
  return g.data_u32()[0];
}

// Prefills `prompt` and returns (greedy next token, packed streams of the last position).
std::pair<std::uint32_t, MlxArray> dsv4_prefill(const Dsv4HeadPack& p, MlxKVCache& cache,
                                                const std::vector<std::uint32_t>& prompt) {
  auto [logits, packed] = deepseek_v4_forward_all_positions_with_packed(p.config, *p.weights, prompt, cache, 0);
  // The forward call does not move the cache length itself; without this the next step would be
  // placed at position 0 again.
  cache.advance(prompt.size());
  const auto rows = static_cast<int32_t>(prompt.size());
  const int32_t width = packed.shape()[2];
  // Logits are [rows, vocab] while the packed streams are [1, rows, width], so the last position
  // is cut on a different axis in each. For a 9-token prompt both take index 8.
  MlxArray last = ops::slice(logits, {rows - 1, 0}, {rows, logits.shape()[1]}, {1, 1});
  MlxArray row = ops::slice(packed, {0, rows - 1, 0}, {1, rows, width}, {1, 1, 1});
  // Evaluating the cache here lets callers clone it or step on from computed state.
  std::vector<const MlxArray*> refs = cache.collect_eval_refs();
  refs.push_back(&row);
  mlx_sys::eval(refs);
  return {argmax_u32(last), row};
}

// Computes the expected tokens with plain single steps on a clone, then runs verification from the
// same prefilled state for a full match, a mismatch at the first token, an empty draft and a
// mismatch at the second token.
TEST(DeepseekV4MtpHead, SequentialVerifyMatchesPlainSteps) {
  auto p = load_dsv4_head_pack(tools::TestPackMtp::DeepseekV4);
  ASSERT_TRUE(p);
  const std::size_t width = p->config.hidden_size * p->config.deepseek_v4->hc_mult;
  MlxKVCache cache(p->weights->layers.size());
  const std::vector<std::uint32_t> prompt = prompt_ids(9, 4);
  const std::uint32_t t = dsv4_prefill(*p, cache, prompt).first;
  const std::uint64_t base = cache.seq_len();
  // The target's own next two tokens after t, by plain single steps.
  MlxKVCache plain = cache.clone();
  std::uint32_t g[2];
  std::uint32_t in = t;
  for (int i = 0; i < 2; ++i) {
    auto [logits, packed] =
        deepseek_v4_forward_all_positions_with_packed(p->config, *p->weights, std::span(&in, 1), plain, base + i);
    plain.advance(1);
    // The chosen token is both recorded and fed to the next step, giving the greedy continuation
    // after t.
    g[i] = in = argmax_u32(logits);
  }
  struct Case {
    std::vector<std::uint32_t> draft;
    std::vector<std::uint32_t> tokens;
    std::size_t accepted;
  };
  // The modulo keeps the id inside the vocabulary, and adding one makes it differ from g[0].
  const std::uint32_t wrong = (g[0] + 1) % static_cast<std::uint32_t>(p->config.vocab_size);
  // The last case shows that the token replacing a rejected draft is still returned: g[0] is
  // accepted, `wrong` is not, and g[1] comes back in its place.
  for (const Case& c : {Case{{g[0]}, {g[0], g[1]}, 1}, Case{{wrong}, {g[0]}, 0}, Case{{}, {g[0]}, 0},
                        Case{{g[0], wrong}, {g[0], g[1]}, 1}}) {
    MlxKVCache verify = cache.clone();
    SequentialGreedyDeepseekV4MtpVerify v =
        sequential_greedy_deepseek_v4_mtp_verify(p->config, *p->weights, verify, t, c.draft, base, width);
    EXPECT_EQ(v.tokens, c.tokens);
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.last_token, c.tokens.back());
    // The extra one is `first` itself. With base 9 and one accepted token the length is 11; a
    // rejected first draft leaves it at 10.
    EXPECT_EQ(verify.seq_len(), base + c.accepted + 1) << "the cache holds exactly the committed tokens";
    EXPECT_EQ(v.last_hidden.shape(), (std::vector<int32_t>{1, 1, static_cast<int32_t>(width)}));
    EXPECT_EQ(v.last_logits.shape(), (std::vector<int32_t>{static_cast<int32_t>(p->config.vocab_size)}));
  }
  // The packed-row helpers.
  MlxArray three = ops::reshape(ops::arange(0, 3 * 8, 1, mlx_sys::MlxDtype::Float32), {1, 3, 8});
  MlxArray first = slice_packed_hidden_row(three, 8);
  EXPECT_EQ(first.shape(), (std::vector<int32_t>{1, 1, 8}));
  EXPECT_EQ(model::testing::values_f32(first), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(reshape_singleton_vocab_logits(ops::zeros({1, 5}, mlx_sys::MlxDtype::Float32), 5).shape(),
            (std::vector<int32_t>{5}));
}

// A head wired to reproduce the target's choice drafts the target's next token; without its own
// hc_head it drafts with the target's and warns once.
TEST(DeepseekV4MtpHead, CopyHeadDraftsTheTargetsNextToken) {
  auto p = load_dsv4_head_pack(tools::TestPackMtp::DeepseekV4Copy);
  ASSERT_TRUE(p);
  ASSERT_TRUE(deepseek_v4_weights(*p->weights).nextn);
  EXPECT_EQ(deepseek_v4_mtp_max_depth(p->config), 1u);
  // Builds a second set of weights that differs only in lacking the block's hc_head. The block and
  // the family record are copied and replaced rather than edited, since the originals are shared
  // with `p`.
  ModelWeights no_head = *p->weights;
  auto block = std::make_shared<DeepseekV4NextnWeights>(*deepseek_v4_weights(*p->weights).nextn);
  block->hc_head.reset();
  DeepseekV4ModelWeights own = deepseek_v4_weights(no_head);
  own.nextn = block;
  no_head.family = std::make_shared<const DeepseekV4ModelWeights>(std::move(own));
  // The fallback warning fires once per process, so the capture must exist before the first draft
  // made through `no_head`.
  model::testing::LogCapture log;
  std::size_t agree = 0, steps = 0;
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    MlxKVCache cache(p->weights->layers.size());
    auto [t, row] = dsv4_prefill(*p, cache, prompt_ids(6, seed));
    // The target's token after t.
    MlxKVCache plain = cache.clone();
    // Runs t on a clone, so the wanted token comes from the trunk alone and the prefilled cache is
    // left as it was.
    auto [logits, packed] =
        deepseek_v4_forward_all_positions_with_packed(p->config, *p->weights, std::span(&t, 1), plain, plain.seq_len());
    const std::uint32_t want = argmax_u32(logits);
    // The cast gives both pointers the same type, which the braced list needs to deduce its
    // element type.
    for (const ModelWeights* w : {p->weights.get(), static_cast<const ModelWeights*>(&no_head)}) {
      // A new head cache for each draft, so the length of 1 checked below comes from that draft
      // alone.
      MlxKVCache head(p->weights->layers.size() + 1);
      MtpDraftOutput d =
          deepseek_v4_mtp_draft_tokens_gated_with(*w, p->config, row, t, head, 4, 0.0f, 1.0f, MtpDraftMode::kGreedy);
      ASSERT_EQ(d.tokens.size(), 1u) << "one token whatever the requested depth";
      EXPECT_EQ(d.advanced, 1u);
      EXPECT_EQ(head.seq_len(), 1u);
      ASSERT_EQ(d.log_probs.size(), 1u);
      // The logarithm of a probability is at most 0.
      EXPECT_LE(d.log_probs[0], 0.0f);
      agree += d.tokens[0] == want ? 1 : 0;
      ++steps;
    }
  }
  // Tolerates one disagreement: six seeds with two weight sets make 12 steps, so 11 matches pass
  // and 10 fail.
  EXPECT_GE(agree + 1, steps) << agree << " of " << steps;
  const std::string text = log.text();
  const std::string warning = "DeepSeek V4 MTP draft using target root hc_head_*";
  ASSERT_NE(text.find(warning), std::string::npos);
  // The first and last occurrence being at the same offset means the text appears once, although
  // the fallback ran for six drafts.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "warned once";
  // A gate above the draft's confidence cuts it and trims the head cache back.
  MlxKVCache cache(p->weights->layers.size());
  auto [t, row] = dsv4_prefill(*p, cache, prompt_ids(6, 1));
  MlxKVCache head(p->weights->layers.size() + 1);
  MtpDraftOutput cut = deepseek_v4_mtp_draft_tokens_gated_with(*p->weights, p->config, row, t, head, 1, 0.999999f, 1.0f,
                                                               MtpDraftMode::kGreedy);
  // The length is checked only if the gate cut the token, because a draft confident enough to pass
  // 0.999999 would keep its step in the cache.
  if (cut.tokens.empty()) {
    EXPECT_EQ(head.seq_len(), 0u);
  }
  // Depth 0 drafts nothing even with the gate at 0, whatever the head cache holds from the call
  // before.
  MtpDraftOutput none = deepseek_v4_mtp_draft_tokens_gated_with(*p->weights, p->config, row, t, head, 0, 0.0f, 1.0f,
                                                                MtpDraftMode::kGreedy);
  EXPECT_TRUE(none.tokens.empty());
}

// A request's DeepSeek V4 draft cache has the trunk's layers + 1 and lives on a private pool of
// 16-token blocks (at most ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS, else 8192) while
// ZO_MLX_FA_KV_BLOCK_POOL is on, without a pool otherwise; the head drafts on it either way.
TEST(DeepseekV4MtpHead, DraftCacheLivesOnItsPrivatePool) {
  auto p = load_dsv4_head_pack(tools::TestPackMtp::DeepseekV4Copy);
  ASSERT_TRUE(p);
  struct Row {
    const char* name;
    const char* pool;
    const char* max_blocks;
    std::optional<std::uint32_t> blocks;  // none: no pool
  };
  for (const Row& row : {Row{"pool off", nullptr, nullptr, std::nullopt}, Row{"pool on", "1", nullptr, 8192u},
                         Row{"pool on with a block cap", "1", "64", 64u}}) {
    SCOPED_TRACE(row.name);
    // A null entry becomes an empty optional, since a std::string must not be built from a null
    // pointer.
    auto env = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", env(row.pool));
    base::ScopedEnvOverride cap("ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS", env(row.max_blocks));
    // Has to come after the overrides and before the state is created, so that the pool switches
    // are looked up under this row's environment.
    fastpath::reset_switch_cells_for_testing();
    MtpCycleState s = MtpCycleState::for_head(*p->weights, &p->config);
    EXPECT_EQ(s.head_cache.layer_count(), p->weights->layers.size() + 1);
    // An assert rather than an expect, because the lines below dereference the pool when the row
    // wants one.
    ASSERT_EQ(s.head_cache.fa_pool().has_value(), row.blocks.has_value());
    if (row.blocks) {
      EXPECT_EQ(s.head_cache.fa_pool()->config().block_size_tokens, 16u);
      EXPECT_EQ(s.head_cache.fa_pool()->config().max_blocks, *row.blocks);
      // A second state from the same weights and configuration must not share the first one's
      // pool.
      MtpCycleState other = MtpCycleState::for_head(*p->weights, &p->config);
      ASSERT_TRUE(other.head_cache.fa_pool().has_value());
      EXPECT_FALSE(s.head_cache.fa_pool()->same_pool(*other.head_cache.fa_pool())) << "one pool per request";
    }
    MlxKVCache cache(p->weights->layers.size());
    auto [t, hidden] = dsv4_prefill(*p, cache, prompt_ids(6, 1));
    MtpDraftOutput d = deepseek_v4_mtp_draft_tokens_gated_with(*p->weights, p->config, hidden, t, s.head_cache, 1, 0.0f,
                                                               1.0f, MtpDraftMode::kGreedy);
    EXPECT_EQ(d.tokens.size(), 1u);
    EXPECT_EQ(s.head_cache.seq_len(), 1u);
  }
}

// A block step without the configuration's DeepSeek V4 block or without the block's layer stops
// with exactly the invariant's name as its message.
TEST(DeepseekV4MtpHead, BlockStepInvariantsNameWhatIsMissing) {
  const std::optional<Dsv4HeadPack> p = load_dsv4_head_pack(tools::TestPackMtp::DeepseekV4);
  ASSERT_TRUE(p);
  ModelConfig no_block = p->config;
  no_block.deepseek_v4.reset();
  // Default-built, so it has no layer. The first case lacks both the configuration block and the
  // layer, and its expected message shows that the configuration is checked first.
  const DeepseekV4NextnWeights empty_block;
  // Shapes do not matter here: both checks fire before the hidden streams or the token are read.
  const MlxArray hidden = ops::zeros({1, 1, 4}, mlx_sys::MlxDtype::Float32);
  const std::uint32_t id = 1;
  const MlxArray token = token_ids_array(std::span<const std::uint32_t>(&id, 1));
  struct Case {
    const char* name;
    // Held by reference, so `no_block` and `p` must outlive the loop.
    const ModelConfig& config;
    const char* want;
  };
  for (const Case& c : {Case{"no config block", no_block, "DeepSeek V4 config"},
                        Case{"no block layer", p->config, "DeepSeek V4 nextn block layer weights"}}) {
    SCOPED_TRACE(c.name);
    MlxKVCache cache(p->config.layer_count + 1);
    try {
      (void)deepseek_v4_mtp_head_forward(empty_block, hidden, token, *p->weights, cache, c.config, std::nullopt);
      // Reached only if the call returns normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(DeepseekV4MtpHead, DepthLimitAndDraftTemperature) {
  ModelConfig c;
  EXPECT_EQ(deepseek_v4_mtp_max_depth(c), 0u);
  // An existing block with its default count still gives 0, so having the block alone does not
  // enable drafting.
  c.deepseek_v4.emplace();
  EXPECT_EQ(deepseek_v4_mtp_max_depth(c), 0u);
  c.deepseek_v4->num_nextn_predict_layers = 1;
  EXPECT_EQ(deepseek_v4_mtp_max_depth(c), 1u);
  c.deepseek_v4->num_nextn_predict_layers = 2;
  // Installed before the first call with a count of 2, as the warning is logged only once per
  // process. The two calls below then show that the limit stays 0 while the text appears once.
  model::testing::LogCapture log;
  EXPECT_EQ(deepseek_v4_mtp_max_depth(c), 0u);
  EXPECT_EQ(deepseek_v4_mtp_max_depth(c), 0u);
  const std::string text = log.text();
  const std::string warning = "DeepSeek V4 MTP supports exactly one nextn block; disabling MTP drafts";
  EXPECT_NE(text.find(warning), std::string::npos);
  EXPECT_EQ(text.find(warning), text.rfind(warning));
  // Covers each way to a result: greedy ignores the request, stochastic reaches 1.0 only when hot
  // and thinking, and dropping either condition gives 0.7. Exact comparison works because the
  // function returns these same float literals.
  EXPECT_EQ(deepseek_v4_next_draft_temperature(MtpDraftMode::kGreedy, 1.2f, true), 1.0f);
  EXPECT_EQ(deepseek_v4_next_draft_temperature(MtpDraftMode::kStochastic, 1.2f, true), 1.0f);
  EXPECT_EQ(deepseek_v4_next_draft_temperature(MtpDraftMode::kStochastic, 1.2f, false), 0.7f);
  EXPECT_EQ(deepseek_v4_next_draft_temperature(MtpDraftMode::kStochastic, 0.8f, true), 0.7f);
}

}  // namespace
}  // namespace zo::model::forward
