// DeepSeek V4 packs through the trunk (hyper-connections, compressed and windowed attention with
// the indexer, sink logits, hash and grouped routing), checked against the double-precision
// DeepSeek V4 reference forward of tools/test_pack.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/check.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/stream_mode.h"
#include "model/families/deepseek_v4/layer.h"
#include "model/families/deepseek_v4/nextn.h"
#include "model/families/deepseek_v4/trunk.h"
#include "model/families/deepseek_v4/weights.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/verify_window.h"
#include "model/kv/kv_cache.h"
#include "model/layers/embedding.h"
#include "test_pack/reference_deepseek_v4.h"

namespace zo::model::forward {
namespace {

using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// bf16 activations through three layers of two streams.
constexpr double kDsv4LogitsTolerance = 0.03;
// A greedy token may differ from the reference's arg-max only within this share of the spread
// of the reference logits.
constexpr double kDsv4NearTie = 1e-2;
// A choice of the reference (expert or indexer block) this close, relative to the spread of its
// scores, may go the other way in bf16: the indexer reads compressed keys stored in bf16.
constexpr double kDsv4NearTieChoice = 3e-2;

struct Dsv4Pack {
  std::string name;
  tools::TestPackOptions options;
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
  tools::RefDsv4Model reference;
};

tools::TestPackOptions dsv4_options(std::uint32_t bits) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DeepseekV4;
  o.bits = bits;
  o.layers = 3;
  o.hidden = 64;
  o.heads = 4;
  o.head_dim = 32;
  o.q_lora_rank = 64;
  o.qk_rope_head_dim = 16;
  o.experts = 8;
  o.experts_per_token = 2;
  o.expert_intermediate = 64;
  return o;
}

std::unique_ptr<Dsv4Pack> load_dsv4_pack(const std::string& name, const tools::TestPackOptions& o) {
  testing::ForwardTempDir dir;
  auto pack = std::make_unique<Dsv4Pack>();
  pack->name = name;
  pack->options = o;
  auto written = tools::write_test_pack(dir.path(), o);
  if (!written.ok()) {
    ADD_FAILURE() << name << ": " << written.error();
    return nullptr;
  }
  auto art = core::NativeModelArtifacts::from_dir(dir.path());
  if (!art.ok()) {
    ADD_FAILURE() << name << ": " << art.error().to_string();
    return nullptr;
  }
  auto config = ModelConfig::from_manifest(art.value().manifest);
  if (!config.ok()) {
    ADD_FAILURE() << name << ": " << config.error();
    return nullptr;
  }
  pack->config = std::move(config).value();
  auto weights = load_weights_with_session_budget(art.value(), std::nullopt);
  if (!weights.ok()) {
    ADD_FAILURE() << name << ": " << weights.error().to_string();
    return nullptr;
  }
  pack->weights = std::make_shared<const ModelWeights>(std::move(weights).value());
  auto ref = tools::load_reference_deepseek_v4(dir.path());
  if (!ref.ok()) {
    ADD_FAILURE() << name << ": " << ref.error();
    return nullptr;
  }
  pack->reference = std::move(ref).value();
  return pack;
}

std::size_t dsv4_argmax(const std::vector<double>& v) {
  return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

class DeepseekV4ForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_stream_experts_override(StreamExpertsMode::Off);
    packs_.push_back(load_dsv4_pack("deepseek_v4 q4", dsv4_options(4)));
    packs_.push_back(load_dsv4_pack("deepseek_v4 q8", dsv4_options(8)));
    packs_.push_back(load_dsv4_pack("deepseek_v4 bf16", dsv4_options(16)));
    set_stream_experts_override(std::nullopt);
  }
  static void TearDownTestSuite() { packs_.clear(); }
  static std::vector<std::unique_ptr<Dsv4Pack>> packs_;
};
std::vector<std::unique_ptr<Dsv4Pack>> DeepseekV4ForwardTest::packs_;

TEST_F(DeepseekV4ForwardTest, LoadsTheFamilyRecordsByLayerRatio) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    ASSERT_TRUE(deepseek_v4_weights(*p->weights).head) << p->name;
    ASSERT_EQ(p->weights->layers.size(), 3u);
    for (size_t il = 0; il < 3; ++il) {
      const LayerWeights& l = p->weights->layers[il];
      ASSERT_TRUE(l.deepseek_v4) << p->name << " layer " << il;
      EXPECT_FALSE(l.o_proj);
      EXPECT_FALSE(l.attn_sink);  // held by the family record
      EXPECT_TRUE(l.deepseek_v4->attn_sink);
      EXPECT_EQ(l.deepseek_v4->compressor.has_value(), il != 1) << il;
      EXPECT_EQ(l.deepseek_v4->indexer.has_value(), il == 0) << il;
      EXPECT_EQ(l.deepseek_v4->tid2eid.has_value(), il == 0) << il;
      EXPECT_EQ(l.router_correction_bias.has_value(), il != 0) << il;
    }
  }
}

// Prompts long enough to pass the window of 8, to complete several ratio-4 blocks (more than
// index_topk, so the indexer selects) and, at 136 tokens, one ratio-128 block. A length whose
// reference made a near-tied choice (an expert, or a block kept by the indexer) may differ by
// more than rounding and is not compared; most lengths must be.
TEST_F(DeepseekV4ForwardTest, PrefillMatchesReferenceAcrossLengths) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    int compared = 0;
    for (size_t length : {size_t{1}, size_t{3}, size_t{13}, size_t{24}, size_t{136}}) {
      const std::vector<uint32_t> prompt = prompt_ids(length, static_cast<uint32_t>(length) + 7);
      tools::RefDsv4Cache ref_cache(p->reference);
      const auto ref = tools::reference_deepseek_v4_forward(p->reference, ref_cache, prompt);
      MlxKVCache cache(p->weights->layers.size());
      const std::vector<double> got =
          to_doubles(forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, kLogitsModeSampling));
      const double err = relative_error(got, ref.back());
      if (err >= kDsv4LogitsTolerance && ref_cache.margin < kDsv4NearTieChoice) continue;
      EXPECT_LT(err, kDsv4LogitsTolerance) << p->name << " length " << length;
      ++compared;
    }
    EXPECT_GE(compared, 3) << p->name;
  }
}

// Prefill of a fixed prompt, then 64 greedy decode steps: every engine token is the reference's
// arg-max over the same history (or a near-tie of it), and every step's logits agree, except
// after a near-tied choice of the reference (see above), which may excuse that step and the
// steps that still see its row.
TEST_F(DeepseekV4ForwardTest, GreedyDecodeFollowsTheReference) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    const std::vector<uint32_t> prompt = prompt_ids(19, 11);
    tools::RefDsv4Cache ref_cache(p->reference);
    std::vector<double> ref = tools::reference_deepseek_v4_forward(p->reference, ref_cache, prompt).back();
    MlxKVCache cache(p->weights->layers.size());
    std::vector<double> got =
        to_doubles(forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, kLogitsModeSampling));
    cache.advance(prompt.size());
    int exact = 0, excused = 0, excuse_until = -1;
    for (int step = 0; step < 64; ++step) {
      const double err = relative_error(got, ref);
      const auto tok = static_cast<uint32_t>(dsv4_argmax(got));
      const std::size_t best = dsv4_argmax(ref);
      if (err >= 2 * kDsv4LogitsTolerance && ref_cache.margin < kDsv4NearTieChoice) {
        // The differing row stays in the window (and in its compressed block) for a while.
        excuse_until = step + 8;
        ++excused;
      } else if (err >= 2 * kDsv4LogitsTolerance && step <= excuse_until) {
        ++excused;
      } else if (tok == best) {
        EXPECT_LT(err, 2 * kDsv4LogitsTolerance) << p->name << " step " << step;
        ++exact;
      } else {
        EXPECT_LT(err, 2 * kDsv4LogitsTolerance) << p->name << " step " << step;
        const auto [lo, hi] = std::minmax_element(ref.begin(), ref.end());
        EXPECT_LT(ref[best] - ref[tok], kDsv4NearTie * (*hi - *lo))
            << p->name << " step " << step << ": token " << tok << " is not a near-tie of " << best;
      }
      ref = tools::reference_deepseek_v4_forward(p->reference, ref_cache, std::span<const uint32_t>(&tok, 1)).back();
      got = to_doubles(forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&tok, 1), cache,
                                               cache.seq_len(), kLogitsModeSampling));
      cache.advance(1);
    }
    EXPECT_LE(excused, 12) << p->name;
    EXPECT_GE(exact, 56 - excused) << p->name;
  }
}

// A prompt run in chunks (blocks completed across chunk ends, pending compressor rows carried)
// gives the logits of the same prompt run whole, and both caches continue alike.
TEST_F(DeepseekV4ForwardTest, ChunkedPrefillEqualsWhole) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    const std::vector<uint32_t> prompt = prompt_ids(23, 5);
    MlxKVCache whole(p->weights->layers.size());
    const std::vector<double> one =
        to_doubles(forward_and_logits_mode(p->config, *p->weights, prompt, whole, 0, kLogitsModeSampling));
    whole.advance(prompt.size());
    MlxKVCache chunked(p->weights->layers.size());
    std::vector<double> last;
    for (auto [begin, end] : {std::pair<size_t, size_t>{0, 3}, {3, 6}, {6, 7}, {7, 17}, {17, 23}}) {
      const std::span<const uint32_t> part(prompt.data() + begin, end - begin);
      last = to_doubles(forward_and_logits_mode(p->config, *p->weights, part, chunked, begin, kLogitsModeSampling));
      chunked.advance(part.size());
    }
    EXPECT_LT(relative_error(last, one), 1e-2) << p->name;
    const uint32_t next = 17;
    const std::vector<double> a = to_doubles(forward_and_logits_mode(
        p->config, *p->weights, std::span<const uint32_t>(&next, 1), whole, whole.seq_len(), kLogitsModeSampling));
    const std::vector<double> b = to_doubles(forward_and_logits_mode(
        p->config, *p->weights, std::span<const uint32_t>(&next, 1), chunked, chunked.seq_len(), kLogitsModeSampling));
    EXPECT_LT(relative_error(b, a), 1e-2) << p->name;
  }
}

// Prompts in cache-only chunks (blocks of both compressor ratios completed across chunk ends)
// and verify windows after a cache-only prefix follow the reference over the same tokens: the
// last logits of the chunked prefill, and every row of windows of 2, 4 and 6 positions, with the
// last-row variant giving the window's last row; every window row is also the row of decoding
// the window token by token. A row may differ from the reference only after a near-tied choice
// of the reference, as above.
TEST_F(DeepseekV4ForwardTest, ChunkedPrefillAndVerifyWindowsMatchReference) {
  int compared = 0;
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    const std::vector<uint32_t> prompt = prompt_ids(21, 13);
    {
      tools::RefDsv4Cache ref_cache(p->reference);
      const auto ref = tools::reference_deepseek_v4_forward(p->reference, ref_cache, prompt);
      MlxKVCache cache(p->weights->layers.size());
      const std::vector<double> got = testing::prefill_in_chunks(p->config, *p->weights, cache, prompt, 5);
      const double err = relative_error(got, ref.back());
      if (err < kDsv4LogitsTolerance || ref_cache.margin >= kDsv4NearTieChoice) {
        EXPECT_LT(err, kDsv4LogitsTolerance) << p->name << " chunked prefill";
        ++compared;
      }
    }
    for (size_t n : {size_t{2}, size_t{4}, size_t{6}}) {
      const std::vector<uint32_t> window = prompt_ids(n, 29);
      std::vector<uint32_t> all = prompt;
      all.insert(all.end(), window.begin(), window.end());
      tools::RefDsv4Cache ref_cache(p->reference);
      const auto ref = tools::reference_deepseek_v4_forward(p->reference, ref_cache, all);
      MlxKVCache cache(p->weights->layers.size());
      (void)forward_and_logits_mode(p->config, *p->weights, prompt, cache, 0, kLogitsModeCacheOnly);
      cache.advance(prompt.size());
      MlxKVCache for_last = cache.clone();
      MlxKVCache for_ids = cache.clone();
      MlxKVCache for_greedy = cache.clone();
      MlxKVCache stepwise = cache.clone();
      const WindowForward w =
          forward_all_positions_with_post_norm(p->config, *p->weights, window, cache, prompt.size());
      EXPECT_EQ(cache.seq_len(), prompt.size());
      const std::vector<double> logits = to_doubles(w.logits);
      const size_t vocab = p->options.vocab;
      ASSERT_EQ(logits.size(), n * vocab) << p->name;
      for (size_t r = 0; r < n; ++r) {
        const std::vector<double> row(logits.begin() + static_cast<std::ptrdiff_t>(r * vocab),
                                      logits.begin() + static_cast<std::ptrdiff_t>((r + 1) * vocab));
        // The window's rows are those of decoding its tokens one by one.
        const std::vector<double> decoded =
            to_doubles(forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&window[r], 1),
                                               stepwise, stepwise.seq_len(), kLogitsModeSampling));
        stepwise.advance(1);
        EXPECT_LT(relative_error(row, decoded), 1e-2) << p->name << " window " << n << " row " << r;
        const double err = relative_error(row, ref[prompt.size() + r]);
        if (err >= kDsv4LogitsTolerance && ref_cache.margin < kDsv4NearTieChoice) continue;
        EXPECT_LT(err, kDsv4LogitsTolerance) << p->name << " window " << n << " row " << r;
        ++compared;
      }
      const WindowForward last =
          forward_all_positions_post_norm_last_lm_head(p->config, *p->weights, window, for_last, prompt.size());
      const std::vector<double> last_row(logits.end() - static_cast<std::ptrdiff_t>(vocab), logits.end());
      EXPECT_LT(relative_error(to_doubles(last.logits), last_row), 1e-2) << p->name << " window " << n;
      // Over a device id array the greedy flag leaves the logits float32 and soft-capped: the
      // same rows as without it. The greedy forward runs the trunk too and gives those rows.
      const WindowForward by_ids = forward_all_positions_with_post_norm_ids(
          p->config, *p->weights, token_ids_array(window), for_ids, prompt.size(), true);
      EXPECT_EQ(by_ids.logits.dtype(), mlx_sys::MlxDtype::Float32) << p->name << " window " << n;
      EXPECT_EQ(to_doubles(by_ids.logits), logits) << p->name << " window " << n;
      const WindowForward greedy =
          forward_all_positions_with_post_norm_greedy(p->config, *p->weights, window, for_greedy, prompt.size());
      EXPECT_LT(relative_error(to_doubles(greedy.logits), logits), 1e-2) << p->name << " window " << n;
    }
  }
  // Rows excused by a near-tied choice of the reference are a minority.
  EXPECT_GE(compared, 20);
}

// The compressor's bookkeeping after one 10-token chunk: ratio 4 pools blocks 0 and 1 and keeps
// positions 4 to 9 pending (the last complete block stays for the overlap); ratio 128 pools
// nothing and keeps all 10. The all-positions forward gives the last position's logits too.
TEST_F(DeepseekV4ForwardTest, CompressorStateAfterOneChunk) {
  const auto& p = packs_.back();
  ASSERT_TRUE(p);
  const std::vector<uint32_t> prompt = prompt_ids(10, 3);
  MlxKVCache cache(p->weights->layers.size());
  auto [logits, packed] = deepseek_v4_forward_all_positions_with_packed(p->config, *p->weights, prompt, cache, 0);
  EXPECT_EQ(logits.shape(), (std::vector<int32_t>{10, static_cast<int32_t>(p->options.vocab)}));
  EXPECT_EQ(packed.shape(), (std::vector<int32_t>{1, 10, 2 * 64}));
  for (bool indexer : {false, true}) {
    const auto& comp = cache.deepseek_v4_layer(0)->compressor_for(indexer);
    ASSERT_TRUE(comp);
    EXPECT_EQ(comp->comp_count, 2u);
    EXPECT_EQ(comp->state_base, 4u);
    ASSERT_TRUE(comp->state_kv);
    EXPECT_EQ(comp->state_kv->shape()[0], 6);
  }
  EXPECT_FALSE(cache.deepseek_v4_layer(1)->compressor);
  const auto& slow = cache.deepseek_v4_layer(2)->compressor;
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->comp_count, 0u);
  EXPECT_EQ(slow->state_base, 0u);
  ASSERT_TRUE(slow->state_kv);
  EXPECT_EQ(slow->state_kv->shape()[0], 10);

  tools::RefDsv4Cache ref_cache(p->reference);
  const auto ref = tools::reference_deepseek_v4_forward(p->reference, ref_cache, prompt);
  mlx_sys::MlxArray last = mlx_sys::ops::slice(logits, {9, 0}, {10, static_cast<int32_t>(p->options.vocab)}, {1, 1});
  EXPECT_LT(relative_error(to_doubles(last), ref.back()), kDsv4LogitsTolerance);
}

// Broken invariants of the layer stop it with their fixed texts (no prefix of their own).
TEST_F(DeepseekV4ForwardTest, LayerInvariantsStopWithTheirTexts) {
  const auto& p = packs_.back();
  ASSERT_TRUE(p);
  const int32_t width = static_cast<int32_t>(p->config.deepseek_v4->hc_mult * p->config.hidden_size);
  const MlxArray packed = mlx_sys::ops::zeros({1, 2, width}, mlx_sys::MlxDtype::Bfloat16);
  const MlxArray flat = mlx_sys::ops::zeros({2, width}, mlx_sys::MlxDtype::Bfloat16);
  ModelConfig no_block = p->config;
  no_block.deepseek_v4.reset();
  LayerWeights no_layer_block = p->weights->layers[0];
  no_layer_block.deepseek_v4.reset();
  LayerWeights no_router = p->weights->layers[0];
  no_router.router_proj.reset();
  // A hash-routed layer of the pack, when it has one, called without the token ids.
  std::optional<std::size_t> hashed;
  for (std::size_t i = 0; i < p->weights->layers.size(); ++i) {
    const LayerWeights& l = p->weights->layers[i];
    if (l.deepseek_v4 && l.deepseek_v4->tid2eid) hashed = i;
  }
  struct Case {
    const char* name;
    const ModelConfig& config;
    const LayerWeights& layer;
    const MlxArray& x;
    const char* want;
    std::size_t index = 0;
  };
  std::vector<Case> cases = {
      {"no config block", no_block, p->weights->layers[0], packed, "DeepSeek V4 config"},
      {"no layer block", p->config, no_layer_block, packed, "DeepSeek V4 layer weights"},
      {"unpacked residual", p->config, p->weights->layers[0], flat,
       "HC packed residual stream must be [1, seq, hc*hidden]"},
      {"no router", p->config, no_router, packed, "DeepSeek V4 MoE layer must have router_proj"},
  };
  if (hashed) {
    cases.push_back({"hash routing without ids", p->config, p->weights->layers[*hashed], packed,
                     "DeepSeek V4 hash-routed MoE layer requires token_ids for tid2eid lookup", *hashed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MlxKVCache cache(p->weights->layers.size());
    try {
      MlxArray out = families::deepseek_v4::layer_forward(c.config, c.layer, c.x, cache, c.index, 0, nullptr, nullptr);
      mlx_sys::eval({&out});
      ADD_FAILURE() << "no failure";
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// Experts streamed from disk: the pager joins each layer's split gate and up stacks into the
// packed stack the resident layers carry, and the streamed model decodes exactly as the
// resident one.
struct Dsv4StreamModel {
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
};

// Logits of the prompt, then of `steps` greedy tokens.
std::vector<std::vector<double>> dsv4_greedy_logits(const Dsv4StreamModel& m, const std::vector<uint32_t>& prompt,
                                                    int steps) {
  MlxKVCache cache(m.weights->layers.size());
  std::vector<std::vector<double>> out{
      to_doubles(forward_and_logits_mode(m.config, *m.weights, prompt, cache, 0, kLogitsModeSampling))};
  cache.advance(prompt.size());
  for (int step = 0; step < steps; ++step) {
    const std::vector<double>& last = out.back();
    const auto tok = static_cast<uint32_t>(dsv4_argmax(last));
    out.push_back(to_doubles(forward_and_logits_mode(m.config, *m.weights, std::span<const uint32_t>(&tok, 1), cache,
                                                     cache.seq_len(), kLogitsModeSampling)));
    cache.advance(1);
  }
  return out;
}

TEST(DeepseekV4Streaming, PagedSplitStacksAreFusedAndDecodeAsResident) {
  testing::ForwardTempDir resident_dir, dir;  // the streamed model pages from `dir`
  const tools::TestPackOptions o = dsv4_options(4);
  Dsv4StreamModel resident, streamed;
  set_stream_experts_override(StreamExpertsMode::Off);
  const bool loaded_resident =
      testing::write_and_load_engine_pack(resident_dir.path(), "resident", o, resident.config, resident.weights);
  set_stream_experts_override(StreamExpertsMode::On);
  const bool loaded_streamed =
      testing::write_and_load_engine_pack(dir.path(), "streamed", o, streamed.config, streamed.weights);
  set_stream_experts_override(std::nullopt);
  ASSERT_TRUE(loaded_resident && loaded_streamed);
  ASSERT_EQ(resident.weights->expert_pager, nullptr);
  ASSERT_NE(streamed.weights->expert_pager, nullptr);

  ExpertStackPager& pager = *streamed.weights->expert_pager;
  for (uint32_t l = 0; l < o.layers; ++l) {
    const LayerWeights& r = resident.weights->layers[l];
    ASSERT_TRUE(r.gate_up_exps) << l;
    EXPECT_FALSE(streamed.weights->layers[l].gate_up_exps || streamed.weights->layers[l].down_exps) << l;
    auto stack = pager.ensure_layer(l);
    ASSERT_TRUE(stack.ok()) << stack.error().to_string();
    ASSERT_TRUE(stack.value().gate_up) << l;
    EXPECT_FALSE(stack.value().gate || stack.value().up) << l;
    EXPECT_EQ(stack.value().gate_up->weight.shape(), r.gate_up_exps->weight.shape()) << l;
  }
  // Without the join the same plan pages split stacks.
  ExpertStackPager split(dir.path(), std::make_shared<const ExpertStreamManifest>(pager.plan()), 1);
  auto plain = split.ensure_layer(0);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain.value().gate && plain.value().up && !plain.value().gate_up);

  const std::vector<uint32_t> prompt = prompt_ids(19, 11);
  const auto want = dsv4_greedy_logits(resident, prompt, 16);
  const auto got = dsv4_greedy_logits(streamed, prompt, 16);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "step " << i;
}

}  // namespace
}  // namespace zo::model::forward
