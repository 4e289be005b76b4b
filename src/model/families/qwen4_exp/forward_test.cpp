// The Deraz Ariz (qwen4_exp) trunk through the chunk forward, checked against its
// double-precision reference: prefill logits across lengths (dense and sparse attention),
// greedy decoding, chunked prefill against token-by-token decoding, streamed experts against
// resident ones, and the request state's trip through the KV blob.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/check.h"
#include "base/env.h"
#include "base/text.h"
#include "model/expert_stream/selected_expert_rows.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/families/qwen4_exp/request_state.h"
#include "model/families/qwen4_exp/trunk_forward.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/verify_window.h"
#include "model/kv/kv_cache.h"
#include "test_pack/reference_qwen4_exp.h"

namespace zo::model::forward {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

struct Qwen4ExpPack {
  std::unique_ptr<testing::ForwardTempDir> dir;  // streamed experts page from the pack's files
  std::string name;
  tools::TestPackOptions options;
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
  tools::Qwen4ExpReference reference;
  double tolerance = 0;  // engine logits against the reference
};

tools::TestPackOptions qwen4_exp_pack_options(uint32_t bits, tools::TestPackFloat dtype) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen4Exp;
  o.bits = bits;
  o.float_dtype = dtype;
  o.layers = 4;  // gated-delta 0 (per-layer embedding), 1, 2 (per-layer embedding), attention 3
  o.experts = 4;
  o.experts_per_token = 2;
  o.expert_intermediate = 64;
  return o;
}

std::unique_ptr<Qwen4ExpPack> load_qwen4_exp_pack(const std::string& name, const tools::TestPackOptions& o,
                                                  bool streamed, double tolerance, bool selected = false) {
  auto pack = std::make_unique<Qwen4ExpPack>();
  pack->dir = std::make_unique<testing::ForwardTempDir>();
  const testing::ForwardTempDir& dir = *pack->dir;
  pack->name = name;
  pack->options = o;
  pack->tolerance = tolerance;
  base::ScopedEnvOverride mode("ZO_STREAM_EXPERTS", streamed ? std::optional<std::string>("1") : "0");
  base::ScopedEnvOverride budget("ZO_STREAM_EXPERT_LAYERS", streamed ? std::optional<std::string>("1") : std::nullopt);
  // The MoE layers read their switches when they are built.
  const std::optional<std::string> on = selected ? std::optional<std::string>("1") : std::nullopt;
  base::ScopedEnvOverride rows("ZO_MLX_FLASH_NEXT_SELECTED_EXPERTS", on);
  base::ScopedEnvOverride prefill_rows("ZO_MLX_FLASH_NEXT_SELECTED_PREFILL", on);
  if (!testing::write_and_load_engine_pack(dir.path(), name, o, pack->config, pack->weights)) return nullptr;
  const ModelWeights& weights = *pack->weights;
  if (qwen4_exp_weights(weights).trunk == nullptr || (weights.expert_pager != nullptr) != streamed) {
    ADD_FAILURE() << name << ": the trunk weights or the expert pager are not as asked";
    return nullptr;
  }
  auto ref = tools::load_qwen4_exp_reference(dir.path());
  if (!ref.ok()) {
    ADD_FAILURE() << name << ": " << ref.error();
    return nullptr;
  }
  pack->reference = std::move(ref).value();
  return pack;
}

class Qwen4ExpForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Float32 everywhere but the MXFP4 experts: the trunk lands within rounding of the reference.
    exact_ = load_qwen4_exp_pack("qwen4_exp f32", qwen4_exp_pack_options(16, tools::TestPackFloat::F32), false, 1e-4)
                 .release();
    // bfloat16 activations and 8-bit products move the logits by a few percent.
    rounded_ = load_qwen4_exp_pack("qwen4_exp q8", qwen4_exp_pack_options(8, tools::TestPackFloat::Bf16), false, 0.03)
                   .release();
    streamed_ =
        load_qwen4_exp_pack("qwen4_exp f32 streamed", qwen4_exp_pack_options(16, tools::TestPackFloat::F32), true, 1e-4)
            .release();
    // Streamed experts whose one-sequence chunks read only the routed experts' rows.
    selected_ = load_qwen4_exp_pack("qwen4_exp f32 selected rows",
                                    qwen4_exp_pack_options(16, tools::TestPackFloat::F32), true, 1e-4, true)
                    .release();
  }
  static void TearDownTestSuite() {
    delete exact_;
    delete rounded_;
    delete streamed_;
    delete selected_;
  }
  static std::vector<const Qwen4ExpPack*> packs() { return {exact_, rounded_, streamed_, selected_}; }
  static Qwen4ExpPack* exact_;
  static Qwen4ExpPack* rounded_;
  static Qwen4ExpPack* streamed_;
  static Qwen4ExpPack* selected_;
};
Qwen4ExpPack* Qwen4ExpForwardTest::exact_ = nullptr;
Qwen4ExpPack* Qwen4ExpForwardTest::rounded_ = nullptr;
Qwen4ExpPack* Qwen4ExpForwardTest::streamed_ = nullptr;
Qwen4ExpPack* Qwen4ExpForwardTest::selected_ = nullptr;

uint32_t logits_argmax(const std::vector<double>& l) {
  return static_cast<uint32_t>(std::max_element(l.begin(), l.end()) - l.begin());
}

MlxKVCache qwen4_exp_cache(const Qwen4ExpPack& p) { return MlxKVCache(p.config.layer_count); }

std::vector<double> qwen4_exp_prefill(const Qwen4ExpPack& p, MlxKVCache& cache, const std::vector<uint32_t>& prompt,
                                      size_t chunk) {
  return testing::prefill_in_chunks(p.config, *p.weights, cache, prompt, chunk);
}

std::vector<double> qwen4_exp_step(const Qwen4ExpPack& p, MlxKVCache& cache, uint32_t token) {
  MlxArray out = forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&token, 1), cache,
                                         cache.seq_len(), kLogitsModeSampling);
  cache.advance(1);
  return to_doubles(out);
}

// Lengths below and above the dense limit of the sparse attention (ratio 4 + budget 8 - 1 = 11).
TEST_F(Qwen4ExpForwardTest, PrefillMatchesReferenceAcrossLengthsAndChunks) {
  struct Case {
    size_t length, chunk;
  };
  for (const Qwen4ExpPack* p : packs()) {
    ASSERT_NE(p, nullptr);
    for (const Case& c :
         {Case{1, 1}, Case{7, 7}, Case{11, 11}, Case{12, 12}, Case{33, 33}, Case{33, 8}, Case{40, 16}, Case{20, 1}}) {
      const std::vector<uint32_t> prompt = prompt_ids(c.length, static_cast<uint32_t>(c.length));
      tools::Qwen4ExpReferenceState ref_state(p->reference);
      const auto ref = tools::qwen4_exp_reference_forward(p->reference, ref_state, prompt);
      MlxKVCache cache = qwen4_exp_cache(*p);
      const std::vector<double> got = qwen4_exp_prefill(*p, cache, prompt, c.chunk);
      EXPECT_LT(relative_error(got, ref.back()), p->tolerance)
          << p->name << " length " << c.length << " chunk " << c.chunk;
      EXPECT_EQ(cache.seq_len(), c.length);
      ASSERT_NE(qwen4_exp_state(cache), nullptr);
      EXPECT_EQ(qwen4_exp_state(cache)->position, c.length);
      EXPECT_TRUE(qwen4_exp_state(cache)->validate_snapshot(4, c.length).ok()) << p->name;
    }
  }
}

// Prefills `prompt` from the cache's position in chunks of `chunk` and checks the logits at every
// chunk's end against the reference's row for that position.
void expect_chunk_ends_match(const Qwen4ExpPack& p, MlxKVCache& cache, const std::vector<uint32_t>& prompt,
                             size_t chunk, const std::vector<std::vector<double>>& ref, const std::string& what) {
  for (size_t start = cache.seq_len(); start < prompt.size(); start += chunk) {
    const size_t len = std::min(chunk, prompt.size() - start);
    MlxArray out = forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(prompt.data() + start, len),
                                           cache, cache.seq_len(), kLogitsModeGreedy);
    cache.advance(len);
    EXPECT_LT(relative_error(to_doubles(out), ref[start + len - 1]), p.tolerance)
        << what << " chunk ending at " << start + len;
  }
}

// Chunks of 2 to 4 rows past the dense limit choose their blocks on the device, row by row with
// different complete-block counts inside one chunk; every chunk's last row matches the reference.
TEST_F(Qwen4ExpForwardTest, PrefillMatchesReferenceInShortChunksPastTheDenseLimit) {
  for (const Qwen4ExpPack* p : packs()) {
    ASSERT_NE(p, nullptr);
    const std::vector<uint32_t> prompt = prompt_ids(29, 31);
    tools::Qwen4ExpReferenceState ref_state(p->reference);
    const auto ref = tools::qwen4_exp_reference_forward(p->reference, ref_state, prompt);
    for (size_t chunk : {2, 3, 4}) {
      MlxKVCache cache = qwen4_exp_cache(*p);
      expect_chunk_ends_match(*p, cache, prompt, chunk, ref, p->name + " chunk " + std::to_string(chunk));
    }
  }
}

// A long prompt in one chunk and in uneven chunks: many blocks to choose among, the batched
// attention over host selections, and chunks that start inside a block.
TEST_F(Qwen4ExpForwardTest, PrefillMatchesReferenceForALongPrompt) {
  const Qwen4ExpPack& p = *exact_;
  const std::vector<uint32_t> prompt = prompt_ids(300, 17);
  tools::Qwen4ExpReferenceState ref_state(p.reference);
  const auto ref = tools::qwen4_exp_reference_forward(p.reference, ref_state, prompt);
  for (size_t chunk : {300, 37}) {
    MlxKVCache cache = qwen4_exp_cache(p);
    expect_chunk_ends_match(p, cache, prompt, chunk, ref, "chunk " + std::to_string(chunk));
  }
}

// A prompt cut anywhere (inside the dense limit, at it, past it, inside a block), stored as a KV
// blob, restored and finished in chunks of any size gives the reference's logits; so does a blob
// restored into another load of the same pack, whose state the restore check binds to that model.
TEST_F(Qwen4ExpForwardTest, PrefillMatchesReferenceAfterRestoreMidPrompt) {
  ASSERT_NE(exact_, nullptr);
  ASSERT_NE(streamed_, nullptr);
  struct Road {
    const Qwen4ExpPack* from;
    const Qwen4ExpPack* into;
  };
  for (const Road& road : {Road{exact_, exact_}, Road{rounded_, rounded_}, Road{exact_, streamed_}}) {
    ASSERT_NE(road.from, nullptr);
    const Qwen4ExpPack& p = *road.into;
    const std::vector<uint32_t> prompt = prompt_ids(27, 41);
    tools::Qwen4ExpReferenceState ref_state(p.reference);
    const auto ref = tools::qwen4_exp_reference_forward(p.reference, ref_state, prompt);
    for (size_t cut : {1, 5, 11, 12, 18}) {
      MlxKVCache first = qwen4_exp_cache(*road.from);
      qwen4_exp_prefill(*road.from, first, std::vector<uint32_t>(prompt.begin(), prompt.begin() + cut), 4);
      const std::vector<uint8_t> blob = first.serialize_to_bytes();
      for (size_t chunk : {1, 3, 16}) {
        const std::string what =
            road.from->name + " into " + p.name + " cut " + std::to_string(cut) + " chunk " + std::to_string(chunk);
        kv_blob::SliceSource in(blob);
        auto restored = MlxKVCache::try_deserialize_from_reader(in);
        ASSERT_TRUE(restored.ok()) << what << ": " << restored.error().to_string();
        ASSERT_EQ(restored->seq_len(), cut) << what;
        ASSERT_NE(qwen4_exp_state(*restored), nullptr) << what;
        EXPECT_EQ(qwen4_exp_state(*restored)->position, cut) << what;
        const Qwen4ExpWeights& into = *qwen4_exp_weights(*p.weights).trunk;
        if (qwen4_exp_state(*restored)->binding_id != into.binding_id) {
          // As the runner's restore check does before the prefix serves a request.
          Qwen4ExpState bound = *qwen4_exp_state(*restored);
          ASSERT_TRUE(bound.rebind_for_model(into, into.binding_id).ok()) << what;
          set_qwen4_exp_state(*restored, std::make_shared<const Qwen4ExpState>(std::move(bound)), {});
        }
        expect_chunk_ends_match(p, *restored, prompt, chunk, ref, what);
        EXPECT_EQ(qwen4_exp_state(*restored)->binding_id, qwen4_exp_weights(*p.weights).trunk->binding_id) << what;
        EXPECT_TRUE(qwen4_exp_state(*restored)->validate_snapshot(4, prompt.size()).ok()) << what;
      }
    }
  }
}

// Prompts that hold the end-of-sequence token reset the n-gram history.
TEST_F(Qwen4ExpForwardTest, EndOfSequenceInThePromptMatchesReference) {
  const Qwen4ExpPack& p = *exact_;
  std::vector<uint32_t> prompt = prompt_ids(14, 3);
  prompt[5] = tools::kTestPackBaseVocab + 2;
  prompt[9] = tools::kTestPackBaseVocab + 2;
  tools::Qwen4ExpReferenceState ref_state(p.reference);
  const auto ref = tools::qwen4_exp_reference_forward(p.reference, ref_state, prompt);
  MlxKVCache cache = qwen4_exp_cache(p);
  EXPECT_LT(relative_error(qwen4_exp_prefill(p, cache, prompt, 6), ref.back()), p.tolerance);
}

// 64 greedy steps pick the reference's tokens (float32 packs); the streamed experts pick the
// resident experts' tokens.
TEST_F(Qwen4ExpForwardTest, GreedyDecodeMatchesReferenceFor64Steps) {
  std::vector<std::vector<uint32_t>> generated;
  for (const Qwen4ExpPack* p : {exact_, streamed_}) {
    ASSERT_NE(p, nullptr);
    std::vector<uint32_t> seq = prompt_ids(9, 11);
    MlxKVCache cache = qwen4_exp_cache(*p);
    std::vector<double> got = qwen4_exp_prefill(*p, cache, seq, seq.size());
    tools::Qwen4ExpReferenceState ref_state(p->reference);
    std::vector<double> ref = tools::qwen4_exp_reference_forward(p->reference, ref_state, seq).back();
    std::vector<uint32_t> tokens;
    for (int step = 0; step < 64; ++step) {
      const uint32_t next = logits_argmax(got);
      EXPECT_EQ(next, logits_argmax(ref)) << p->name << " step " << step;
      EXPECT_LT(relative_error(got, ref), p->tolerance) << p->name << " step " << step;
      tokens.push_back(next);
      got = qwen4_exp_step(*p, cache, next);
      ref = tools::qwen4_exp_reference_forward(p->reference, ref_state, std::span<const uint32_t>(&next, 1)).back();
    }
    generated.push_back(tokens);
  }
  EXPECT_EQ(generated[0], generated[1]);
}

// Single decode steps through the gated-delta layers' element-wise step (ZO_MLX_FLASH_NEXT_GDN_METAL,
// read at every step) give the logits and states of the token loop, bit for bit.
TEST_F(Qwen4ExpForwardTest, GdnSingleStepSwitchKeepsTheLoopsResults) {
  for (const Qwen4ExpPack* p : {exact_, rounded_}) {
    ASSERT_NE(p, nullptr);
    const std::vector<uint32_t> prompt = prompt_ids(9, 4);
    auto decode = [&](bool single_step) {
      base::ScopedEnvOverride sw("ZO_MLX_FLASH_NEXT_GDN_METAL",
                                 single_step ? std::optional<std::string>("1") : std::nullopt);
      MlxKVCache cache = qwen4_exp_cache(*p);
      std::vector<std::vector<double>> logits{qwen4_exp_prefill(*p, cache, prompt, prompt.size())};
      for (int step = 0; step < 6; ++step) logits.push_back(qwen4_exp_step(*p, cache, logits_argmax(logits.back())));
      return logits;
    };
    EXPECT_EQ(decode(true), decode(false)) << p->name;
  }
}

// Reading only the routed experts' rows gives the logits of paging whole layers, bit for bit,
// in prefill and in 24 greedy steps. Every step reads one gather per MoE layer of at most K
// experts (never the whole layer, which is never paged), and the counted payload is exactly
// what the layers' files gave.
TEST_F(Qwen4ExpForwardTest, SelectedExpertRowsGiveThePagedLayersLogits) {
  ASSERT_NE(streamed_, nullptr);
  ASSERT_NE(selected_, nullptr);
  ExpertStackPager& pager = *selected_->weights->expert_pager;
  const uint32_t layers = selected_->options.layers, experts = selected_->options.experts;
  std::vector<std::shared_ptr<const SelectedExpertRows>> readers;
  for (uint32_t l = 0; l < layers; ++l) {
    auto r = pager.selected_reader(l);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    readers.push_back(std::move(r).value());
  }
  auto files_read = [&] {
    uint64_t total = 0;
    for (const auto& r : readers) total += r->bytes_read();
    return total;
  };
  uint64_t per_token_max = 0, layer_stacks = 0;
  for (const auto& r : readers) {
    per_token_max += selected_->options.experts_per_token * r->per_expert_payload_bytes();
    layer_stacks += experts * r->per_expert_payload_bytes();
  }
  ASSERT_LT(per_token_max, layer_stacks);

  std::vector<uint32_t> seq = prompt_ids(13, 7);
  MlxKVCache paged = qwen4_exp_cache(*streamed_);
  MlxKVCache rows = qwen4_exp_cache(*selected_);
  std::vector<double> want = qwen4_exp_prefill(*streamed_, paged, seq, seq.size());
  const uint64_t loads = pager.disk_loads();
  reset_selected_read_stats();
  uint64_t before = files_read();
  std::vector<double> got = qwen4_exp_prefill(*selected_, rows, seq, seq.size());
  SelectedReadStats stats = take_selected_read_stats();
  EXPECT_EQ(got, want) << "prefill";
  EXPECT_EQ(stats.gathers, layers);
  EXPECT_EQ(files_read() - before, stats.bytes);
  EXPECT_LE(stats.bytes, layer_stacks);
  for (int step = 0; step < 24; ++step) {
    const uint32_t next = logits_argmax(want);
    want = qwen4_exp_step(*streamed_, paged, next);
    before = files_read();
    got = qwen4_exp_step(*selected_, rows, next);
    stats = take_selected_read_stats();
    ASSERT_EQ(got, want) << "step " << step;
    EXPECT_EQ(stats.gathers, layers) << "step " << step;
    EXPECT_EQ(files_read() - before, stats.bytes) << "step " << step;
    EXPECT_LE(stats.bytes, per_token_max) << "step " << step;
    EXPECT_GE(stats.bytes, per_token_max / selected_->options.experts_per_token) << "step " << step;
  }
  EXPECT_EQ(pager.disk_loads(), loads);  // no layer was paged whole
  EXPECT_TRUE(pager.fallback_layers().empty());

  // A chunk of 70 rows sorts its token copies by (renumbered) expert.
  const std::vector<uint32_t> long_prompt = prompt_ids(70, 3);
  MlxKVCache paged_long = qwen4_exp_cache(*streamed_);
  MlxKVCache rows_long = qwen4_exp_cache(*selected_);
  EXPECT_EQ(qwen4_exp_prefill(*selected_, rows_long, long_prompt, long_prompt.size()),
            qwen4_exp_prefill(*streamed_, paged_long, long_prompt, long_prompt.size()));
  EXPECT_EQ(take_selected_read_stats().gathers, layers);
}

// Selections over the readers' byte budget: a prefill chunk pages the whole layer instead (same
// logits, the layer recorded as a fallback layer); a decode step fails with the budget text.
TEST_F(Qwen4ExpForwardTest, SelectedExpertRowsOverBudget) {
  ASSERT_NE(streamed_, nullptr);
  auto tight = load_qwen4_exp_pack("qwen4_exp selected rows, tight budget",
                                   qwen4_exp_pack_options(16, tools::TestPackFloat::F32), true, 1e-4, true);
  ASSERT_NE(tight, nullptr);
  ExpertStackPager& pager = *tight->weights->expert_pager;
  auto probe = pager.selected_reader(0);
  ASSERT_TRUE(probe.ok());
  const uint64_t budget = probe.value()->per_expert_payload_bytes() - 1;  // below any one expert
  pager.set_selected_byte_budget(budget);
  (void)pager.selected_reader(0);  // layer 0 keeps its reader of the full budget

  const std::vector<uint32_t> seq = prompt_ids(13, 7);
  MlxKVCache paged = qwen4_exp_cache(*streamed_);
  MlxKVCache cache = qwen4_exp_cache(*tight);
  const std::vector<double> want = qwen4_exp_prefill(*streamed_, paged, seq, seq.size());
  reset_selected_read_stats();
  EXPECT_EQ(qwen4_exp_prefill(*tight, cache, seq, seq.size()), want);
  EXPECT_EQ(take_selected_read_stats().gathers, 1u);  // layer 0 only
  const std::set<uint32_t> fallback{1, 2, 3};
  EXPECT_EQ(pager.fallback_layers(), fallback);

  const uint32_t next = logits_argmax(want);
  try {
    (void)qwen4_exp_step(*tight, cache, next);
    ADD_FAILURE() << "a decode selection over the budget must fail the step";
  } catch (const base::CheckFailure& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("expert stream paging failed: selected experts: output "), std::string::npos) << text;
    EXPECT_NE(text.find(" bytes exceeds budget " + std::to_string(budget)), std::string::npos) << text;
  }
}

// Chunked prefill at several chunk sizes gives the logits and state of token-by-token decoding.
TEST_F(Qwen4ExpForwardTest, ChunkedPrefillEqualsTokenByTokenDecode) {
  for (const Qwen4ExpPack* p : packs()) {
    ASSERT_NE(p, nullptr);
    const double route = p == rounded_ ? 0.03 : 1e-5;
    const std::vector<uint32_t> prompt = prompt_ids(24, 5);
    MlxKVCache stepwise = qwen4_exp_cache(*p);
    const std::vector<double> want = qwen4_exp_prefill(*p, stepwise, prompt, 1);
    for (size_t chunk : {2, 5, 8, 24}) {
      MlxKVCache cache = qwen4_exp_cache(*p);
      EXPECT_LT(relative_error(qwen4_exp_prefill(*p, cache, prompt, chunk), want), route)
          << p->name << " chunk " << chunk;
      const Qwen4ExpState& a = *qwen4_exp_state(cache);
      const Qwen4ExpState& b = *qwen4_exp_state(stepwise);
      for (size_t l = 0; l < a.layers.size(); ++l) {
        if (a.layers[l].ple) {
          EXPECT_EQ(a.layers[l].ple->history, b.layers[l].ple->history) << p->name << " " << l;
        }
      }
      const auto xs = a.arrays(), ys = b.arrays();
      ASSERT_EQ(xs.size(), ys.size());
      for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_LT(relative_error(to_doubles(*xs[i]), to_doubles(*ys[i])), route)
            << p->name << " chunk " << chunk << " state array " << i;
      }
    }
  }
}

// The request state survives a KV blob mid-generation: the restored cache continues with the
// same tokens as the original.
TEST_F(Qwen4ExpForwardTest, BlobRoundTripContinuesWithIdenticalTokens) {
  for (const Qwen4ExpPack* p : {exact_, rounded_}) {
    ASSERT_NE(p, nullptr);
    const std::vector<uint32_t> prompt = prompt_ids(13, 21);
    MlxKVCache cache = qwen4_exp_cache(*p);
    uint32_t next = logits_argmax(qwen4_exp_prefill(*p, cache, prompt, 13));
    for (int i = 0; i < 5; ++i) next = logits_argmax(qwen4_exp_step(*p, cache, next));
    const std::vector<uint8_t> blob = cache.serialize_to_bytes();
    kv_blob::SliceSource in(blob);
    auto restored = MlxKVCache::try_deserialize_from_reader(in);
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
    EXPECT_EQ(restored->seq_len(), cache.seq_len());
    ASSERT_NE(qwen4_exp_state(*restored), nullptr);
    Qwen4ExpState state = *qwen4_exp_state(*restored);
    EXPECT_TRUE(
        state.rebind_for_model(*qwen4_exp_weights(*p->weights).trunk, qwen4_exp_weights(*p->weights).trunk->binding_id)
            .ok());
    uint32_t a = next, b = next;
    for (int i = 0; i < 12; ++i) {
      a = logits_argmax(qwen4_exp_step(*p, cache, a));
      b = logits_argmax(qwen4_exp_step(*p, *restored, b));
      EXPECT_EQ(a, b) << p->name << " step " << i;
    }
  }
}

// A Deraz Ariz record with a bad mixer byte is refused, and so is advancing the cache by another
// count than the staged state absorbed.
TEST_F(Qwen4ExpForwardTest, BlobRecordsAreChecked) {
  const Qwen4ExpPack& p = *exact_;
  MlxKVCache cache = qwen4_exp_cache(p);
  qwen4_exp_prefill(p, cache, prompt_ids(6, 2), 6);
  // A record with a mixer-kind byte of 2.
  std::vector<uint8_t> blob = cache.serialize_to_bytes();
  std::vector<uint8_t> bad = blob;
  bad[kv_blob::kHeaderBytes + kv_blob::kKindHeaderBytes + 8] = 2;
  kv_blob::SliceSource in(bad);
  auto r = MlxKVCache::try_deserialize_from_reader(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "kv-cache payload has unknown layer kind 2");
  // Advancing by another count than the state absorbed is refused.
  MlxKVCache staged = qwen4_exp_cache(p);
  const uint32_t t = 7;
  forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&t, 1), staged, 0, kLogitsModeGreedy);
  try {
    staged.advance(2);
    ADD_FAILURE() << "advance past the staged state";
  } catch (const base::CheckFailure& e) {
    EXPECT_NE(std::string(e.what()).find("Deraz Ariz cache advancement must match staged state"), std::string::npos)
        << e.what();
  }
}

// A fresh state, its snapshot checks, and rebinding a state to a model.
TEST_F(Qwen4ExpForwardTest, StateSnapshotAndRebindChecks) {
  const Qwen4ExpPack& p = *exact_;
  const Qwen4ExpWeights& w = *qwen4_exp_weights(*p.weights).trunk;
  Qwen4ExpState fresh = Qwen4ExpState::create(w.layers, w.binding_id);
  EXPECT_TRUE(fresh.validate_snapshot(4, 0).ok());
  EXPECT_EQ(fresh.validate_snapshot(4, 1).error(), "qwen4_exp snapshot position does not match the prefix");
  EXPECT_EQ(fresh.validate_snapshot(3, 0).error(), "qwen4_exp snapshot layer count does not match the model");
  ASSERT_TRUE(fresh.layers[0].ple.has_value());
  EXPECT_EQ(fresh.layers[0].ple->history, std::vector<uint32_t>(2, tools::kTestPackBaseVocab + 2));
  Qwen4ExpState other = fresh;
  EXPECT_TRUE(other.rebind_for_model(w, 77).ok());
  EXPECT_EQ(other.binding_id, 77u);
  Qwen4ExpState changed = fresh;
  changed.layers[0].ple->history = {1, 2};
  EXPECT_EQ(changed.rebind_for_model(w, 77).error(), "qwen4_exp layer 0: fresh PLE history differs from model");
  changed.layers[0].ple->history = {1};
  EXPECT_EQ(changed.rebind_for_model(w, 77).error(),
            "qwen4_exp ple n-gram history length or token is invalid for this model");
  EXPECT_EQ(changed.binding_id, w.binding_id) << "a failed rebind leaves the state as it was";
  // A state at position 7 whose attention keys hold 6 tokens.
  MlxKVCache cache = qwen4_exp_cache(p);
  qwen4_exp_prefill(p, cache, prompt_ids(7, 4), 7);
  Qwen4ExpState seven = *qwen4_exp_state(cache);
  EXPECT_TRUE(seven.validate_snapshot(4, 7).ok());
  auto& attention = std::get<Qwen4ExpAttentionCache>(seven.layers[3].mixer);
  attention.keys = ops::slice(*attention.keys, {0, 0, 0, 0}, {1, 6, 2, 16}, {1, 1, 1, 1});
  attention.values = ops::slice(*attention.values, {0, 0, 0, 0}, {1, 6, 2, 16}, {1, 1, 1, 1});
  EXPECT_EQ(seven.validate_snapshot(4, 7).error(), "qwen4_exp layer 3: QSA length does not match prefix");
  // The token counts of the attention caches are read with their own layout checks.
  {
    Qwen4ExpState s = *qwen4_exp_state(cache);
    auto& a = std::get<Qwen4ExpAttentionCache>(s.layers[3].mixer);
    const MlxArray keys = *a.keys, values = *a.values, index = *a.index.keys;
    a.keys = ops::reshape(keys, {1, 7, 32});
    EXPECT_EQ(s.validate_snapshot(4, 7).error(),
              "qwen4_exp attention key cache shape [1, 7, 32] does not match [batch, tokens, kv_heads, head_dim]");
    a.keys = keys;
    a.values = ops::slice(values, {0, 0, 0, 0}, {1, 6, 2, 16}, {1, 1, 1, 1});
    EXPECT_EQ(s.validate_snapshot(4, 7).error(),
              "qwen4_exp attention value cache shape [1, 6, 2, 16] does not match [batch, 7, kv_heads, head_dim]");
    a.values.reset();
    EXPECT_EQ(s.validate_snapshot(4, 7).error(), "qwen4_exp attention cache is missing paired K/V tensors");
    a.values = values;
    a.index.keys = ops::expand_dims(index, 0);
    EXPECT_EQ(s.validate_snapshot(4, 7).error(), "qwen4_exp QSA index key cache shape " +
                                                     base::shape_text(a.index.keys->shape()) +
                                                     " does not match [batch, tokens, head_dim]");
  }
  // A gated-delta state is checked against the layer's geometry and the activation type; the
  // message names the array at fault.
  const Qwen4ExpState stored = *qwen4_exp_state(cache);
  ASSERT_TRUE(Qwen4ExpState(stored).rebind_for_model(w, 77).ok());
  size_t gdn = 0;
  while (gdn < stored.layers.size() && !std::holds_alternative<Qwen4ExpGdnState>(stored.layers[gdn].mixer)) ++gdn;
  ASSERT_LT(gdn, stored.layers.size());
  const Qwen4ExpGdnState& g = std::get<Qwen4ExpGdnState>(stored.layers[gdn].mixer);
  ASSERT_TRUE(g.present && g.conv && g.recurrent);
  const std::vector<int32_t> conv = g.conv->shape(), rec = g.recurrent->shape();
  ASSERT_EQ(conv.size(), 3u);
  ASSERT_EQ(rec.size(), 4u);
  auto rebind_with = [&](auto edit) {
    Qwen4ExpState s = stored;
    edit(std::get<Qwen4ExpGdnState>(s.layers[gdn].mixer));
    auto r = s.rebind_for_model(w, 77);
    return r.ok() ? std::string("ok") : r.error();
  };
  const std::vector<int32_t> short_conv{conv[0], conv[1] - 1, conv[2]};
  EXPECT_EQ(rebind_with([&](Qwen4ExpGdnState& s) {
              s.conv = ops::slice(*s.conv, {0, 0, 0}, short_conv, {1, 1, 1});
            }),
            "qwen4_exp GDN conv state: expected floating " + base::shape_text(conv) + ", got " +
                base::shape_text(short_conv) + " " + mlx_sys::debug_name(g.conv->dtype()));
  // A recurrent state that is not float32 already fails the snapshot check rebinding starts with.
  const std::string layout = "qwen4_exp layer " + std::to_string(gdn) + ": invalid GDN cache layout";
  EXPECT_EQ(rebind_with([](Qwen4ExpGdnState& s) { s.recurrent = ops::astype(*s.recurrent, MlxDtype::Bfloat16); }),
            layout);
  const std::vector<int32_t> fewer_heads{rec[0], rec[1] - 1, rec[2], rec[3]};
  EXPECT_EQ(rebind_with([&](Qwen4ExpGdnState& s) {
              s.recurrent = ops::slice(*s.recurrent, {0, 0, 0, 0}, fewer_heads, {1, 1, 1, 1});
            }),
            "qwen4_exp GDN recurrent state: expected floating " + base::shape_text(rec) + ", got " +
                base::shape_text(fewer_heads) + " Float32");
  const MlxDtype other_float = g.conv->dtype() == MlxDtype::Float16 ? MlxDtype::Bfloat16 : MlxDtype::Float16;
  EXPECT_EQ(rebind_with([&](Qwen4ExpGdnState& s) { s.conv = ops::astype(*s.conv, other_float); }),
            "qwen4_exp GDN state dtype mismatch");
}

// The trunk refuses attention caches that do not fit the layer or the activation type, at the
// dense limit and past it, before it extends them.
TEST_F(Qwen4ExpForwardTest, TrunkChecksTheAttentionCacheLayout) {
  const Qwen4ExpPack& p = *exact_;
  const Qwen4ExpWeights& w = *qwen4_exp_weights(*p.weights).trunk;
  for (size_t length : {7, 15}) {
    MlxKVCache cache = qwen4_exp_cache(p);
    qwen4_exp_prefill(p, cache, prompt_ids(length, 8), length);
    const Qwen4ExpState stored = *qwen4_exp_state(cache);
    const uint32_t token = 3;
    const std::string where = "qwen4_exp layer 3 at position " + std::to_string(length) + " with 1 tokens: ";
    auto run_with = [&](auto edit) {
      Qwen4ExpState s = stored;
      edit(std::get<Qwen4ExpAttentionCache>(s.layers[3].mixer));
      auto r = forward_with_verifier_policy_rows(w, std::span<const uint32_t>(&token, 1), s, w.binding_id, 0,
                                                 kQwen4ExpLogitsLast);
      if (r.ok()) return std::string("ok");
      const std::string text = r.error();
      EXPECT_EQ(text.rfind(where, 0), 0u) << text;
      EXPECT_NE(text.find("; MLX memory bytes at failure: active="), std::string::npos) << text;
      const size_t end = text.find("; MLX memory bytes");
      return text.substr(where.size(), end == std::string::npos ? std::string::npos : end - where.size());
    };
    const std::string tokens = std::to_string(length);
    EXPECT_EQ(run_with([](Qwen4ExpAttentionCache&) {}), "ok");
    EXPECT_EQ(run_with([](Qwen4ExpAttentionCache& a) { a.values = ops::astype(*a.values, MlxDtype::Float16); }),
              "qwen4_exp attention cache dtype mismatch must be finite and positive");
    EXPECT_EQ(run_with([](Qwen4ExpAttentionCache& a) { a.keys = ops::astype(*a.keys, MlxDtype::Int32); }),
              "qwen4_exp attention key cache dtype Int32 is not a floating dtype");
    EXPECT_EQ(run_with([&](Qwen4ExpAttentionCache& a) {
                a.values = ops::reshape(*a.values, {1, static_cast<int32_t>(length), 1, 32});
              }),
              "qwen4_exp attention value cache shape [1, " + tokens + ", 1, 32] does not match [1, tokens, 2, 16]");
    EXPECT_EQ(run_with([](Qwen4ExpAttentionCache& a) { a.values.reset(); }),
              "qwen4_exp attention cache is missing paired K/V tensors");
    const int32_t index_dim = std::get<Qwen4ExpAttentionCache>(stored.layers[3].mixer).index.keys->shape()[2];
    EXPECT_EQ(run_with([&](Qwen4ExpAttentionCache& a) {
                a.index.keys = ops::concatenate({&*a.index.keys, &*a.index.keys}, 2);
              }),
              "qwen4_exp QSA index key cache shape [1, " + tokens + ", " + std::to_string(2 * index_dim) +
                  "] does not match [1, tokens, " + std::to_string(index_dim) + "]");
    EXPECT_EQ(run_with([](Qwen4ExpAttentionCache& a) { a.index.keys = ops::astype(*a.index.keys, MlxDtype::Float16); }),
              "qwen4_exp QSA index key cache dtype mismatch must be finite and positive");
    // The key/value count is compared with the position before the index cache is read.
    EXPECT_EQ(run_with([&](Qwen4ExpAttentionCache& a) {
                const auto fewer = static_cast<int32_t>(length) - 1;
                a.keys = ops::slice(*a.keys, {0, 0, 0, 0}, {1, fewer, 2, 16}, {1, 1, 1, 1});
                a.values = ops::slice(*a.values, {0, 0, 0, 0}, {1, fewer, 2, 16}, {1, 1, 1, 1});
                a.index.keys = ops::reshape(*a.index.keys, {-1});
              }),
              "qwen4_exp attention position offset " + tokens + " does not match cached token length " +
                  std::to_string(length - 1));
  }
}

// A layer whose n-gram rows do not give the per-layer embedding's width is refused with the
// embeddings' shape.
TEST_F(Qwen4ExpForwardTest, TrunkChecksThePerLayerEmbeddingWidth) {
  const Qwen4ExpWeights& w = *qwen4_exp_weights(*exact_->weights).trunk;
  ASSERT_TRUE(w.layers[0].ple.has_value());
  Qwen4ExpWeights wider = w;
  const int32_t e = w.layers[0].ple->ple.embed_dim;
  wider.layers[0].ple->ple.embed_dim = e + 1;
  const Qwen4ExpState fresh = Qwen4ExpState::create(wider.layers, wider.binding_id);
  const std::vector<uint32_t> tokens = prompt_ids(3, 2);
  auto r = forward_with_verifier_policy_rows(wider, tokens, fresh, wider.binding_id, 0, kQwen4ExpLogitsLast);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "qwen4_exp ple embeddings shape [1, 3, " + std::to_string(e) + "] does not match [batch, seq, " +
                           std::to_string(e + 1) + "]");
}

// The state arrays of two Deraz Ariz states, compared bit for bit.
void expect_same_qwen4_exp_state(const Qwen4ExpState& a, const Qwen4ExpState& b, const std::string& what) {
  EXPECT_EQ(a.position, b.position) << what;
  const auto xs = a.arrays(), ys = b.arrays();
  ASSERT_EQ(xs.size(), ys.size()) << what;
  for (size_t i = 0; i < xs.size(); ++i) {
    EXPECT_EQ(xs[i]->shape(), ys[i]->shape()) << what << " state array " << i;
    EXPECT_EQ(to_doubles(*xs[i]), to_doubles(*ys[i])) << what << " state array " << i;
  }
  for (size_t l = 0; l < a.layers.size(); ++l) {
    if (a.layers[l].ple) {
      EXPECT_EQ(a.layers[l].ple->history, b.layers[l].ple->history) << what << " layer " << l;
    }
  }
}

// A verify window's rows are those of decoding its tokens one by one, and trimming the cache back
// after a partial acceptance leaves exactly the state of decoding the accepted tokens alone: the
// next step gives the same logits. A position the window did not pass through cannot be reached.
TEST_F(Qwen4ExpForwardTest, VerifyWindowRowsAndTrimsEqualTokenByTokenDecode) {
  for (const Qwen4ExpPack* p : {exact_, rounded_}) {
    ASSERT_NE(p, nullptr);
    const std::vector<uint32_t> prompt = prompt_ids(10, 6);
    MlxKVCache stepwise = qwen4_exp_cache(*p);
    qwen4_exp_prefill(*p, stepwise, prompt, prompt.size());
    const uint64_t start = stepwise.seq_len();
    MlxKVCache windowed = stepwise.clone();
    // The window: a committed token and three drafts, some of which the model would not pick.
    const std::vector<uint32_t> window = {5, 17, 17, 40};
    std::vector<std::vector<double>> rows;
    std::vector<std::shared_ptr<const Qwen4ExpState>> states{qwen4_exp_state(stepwise)};
    for (uint32_t t : window) {
      rows.push_back(qwen4_exp_step(*p, stepwise, t));
      states.push_back(qwen4_exp_state(stepwise));
    }
    struct Variant {
      const char* name;
      WindowForward (*run)(const ModelConfig&, const ModelWeights&, std::span<const uint32_t>, MlxKVCache&, uint64_t);
    };
    for (const Variant& v : {Variant{"greedy", forward_all_positions_with_post_norm_greedy},
                             Variant{"sampling", forward_all_positions_with_post_norm}}) {
      const std::string what = p->name + " " + v.name;
      MlxKVCache cache = windowed.clone();
      WindowForward w = v.run(p->config, *p->weights, window, cache, start);
      cache.advance(window.size());
      ASSERT_EQ(w.logits.shape(), (std::vector<int32_t>{4, static_cast<int32_t>(p->reference.vocab)})) << what;
      EXPECT_EQ(w.post_norm.shape()[1], 4) << what;
      const std::vector<double> all = to_doubles(w.logits);
      const size_t vocab = p->reference.vocab;
      for (size_t r = 0; r < window.size(); ++r) {
        EXPECT_EQ(std::vector<double>(all.begin() + r * vocab, all.begin() + (r + 1) * vocab), rows[r])
            << what << " row " << r;
      }
      expect_same_qwen4_exp_state(*qwen4_exp_state(cache), *states.back(), what + " whole window");
      // Accepting a of the three drafts keeps a + 1 positions.
      for (uint64_t a = 0; a < window.size(); ++a) {
        MlxKVCache trimmed = cache.clone();
        ASSERT_TRUE(trimmed.trim_to(start + a + 1)) << what << " accepted " << a;
        EXPECT_EQ(trimmed.seq_len(), start + a + 1);
        expect_same_qwen4_exp_state(*qwen4_exp_state(trimmed), *states[a + 1], what + " accepted " + std::to_string(a));
        // Both continue alike with the same next token.
        MlxKVCache alone = qwen4_exp_cache(*p);
        qwen4_exp_prefill(*p, alone, prompt, prompt.size());
        for (uint64_t i = 0; i <= a; ++i) qwen4_exp_step(*p, alone, window[i]);
        EXPECT_EQ(qwen4_exp_step(*p, trimmed, 9), qwen4_exp_step(*p, alone, 9)) << what << " accepted " << a;
      }
      // A rejected window goes back to where it started, but not further.
      MlxKVCache rejected = cache.clone();
      EXPECT_FALSE(rejected.trim_to(start - 1));
      EXPECT_TRUE(rejected.trim_to(start));
      expect_same_qwen4_exp_state(*qwen4_exp_state(rejected), *states.front(), what + " rejected");
    }
  }
}

// The last-LM-head window runs in one trunk call: its logits are those of the window's last
// position, and its cache can still go back to where the window started.
TEST_F(Qwen4ExpForwardTest, LastLmHeadWindowGivesTheLastRow) {
  const Qwen4ExpPack& p = *exact_;
  const std::vector<uint32_t> prompt = prompt_ids(12, 3);
  MlxKVCache cache = qwen4_exp_cache(p);
  qwen4_exp_prefill(p, cache, prompt, prompt.size());
  const std::vector<uint32_t> window = {7, 8, 9};
  MlxKVCache plain = cache.clone();
  const std::vector<double> want = qwen4_exp_prefill(p, plain, window, window.size());
  const uint64_t start = cache.seq_len();
  WindowForward w = forward_all_positions_post_norm_last_lm_head(p.config, *p.weights, window, cache, start);
  cache.advance(window.size());
  EXPECT_EQ(to_doubles(w.logits), want);
  EXPECT_EQ(w.post_norm.shape()[1], 3);
  EXPECT_FALSE(cache.trim_to(start + 1)) << "one trunk call passes through no inner position";
  EXPECT_TRUE(cache.trim_to(start));
}

// The entry's checks of the cache boundary.
TEST_F(Qwen4ExpForwardTest, EntryChecksTheCacheBoundary) {
  const Qwen4ExpPack& p = *exact_;
  const std::vector<uint32_t> tokens = prompt_ids(3, 9);
  auto fatal_text = [&](MlxKVCache& cache, std::span<const uint32_t> ids, uint64_t offset) -> std::string {
    try {
      forward_and_logits_mode(p.config, *p.weights, ids, cache, offset, kLogitsModeGreedy);
    } catch (const base::CheckFailure& e) {
      return e.what();
    }
    return "";
  };
  MlxKVCache fresh = qwen4_exp_cache(p);
  EXPECT_NE(fatal_text(fresh, tokens, 5).find("Deraz Ariz token offset must match request cache"), std::string::npos);
  const uint32_t out_of_vocab = static_cast<uint32_t>(p.reference.vocab);
  EXPECT_NE(fatal_text(fresh, std::span<const uint32_t>(&out_of_vocab, 1), 0)
                .find("Deraz Ariz forward failed: qwen4_exp requires nonempty in-vocabulary token IDs"),
            std::string::npos);
  EXPECT_EQ(qwen4_exp_state(fresh), nullptr) << "a failed forward leaves no state";
  // A cache that starts past position 0, or carries a media position shift.
  MlxKVCache offset = qwen4_exp_cache(p);
  offset.set_position_offset(4);
  EXPECT_NE(fatal_text(offset, tokens, 0).find("Deraz Ariz requires its complete recurrent prefix (left: 4, right: 0)"),
            std::string::npos);
  MlxKVCache media = qwen4_exp_cache(p);
  media.set_mrope_position_delta(3);
  EXPECT_NE(fatal_text(media, tokens, 0).find("Deraz Ariz media positions are not supported by the text trunk"),
            std::string::npos);
  EXPECT_EQ(qwen4_exp_state(offset), nullptr);
  EXPECT_EQ(qwen4_exp_state(media), nullptr);
  // A held state bound to another model is refused, not rebound, and stays as it was.
  MlxKVCache held = qwen4_exp_cache(p);
  forward_and_logits_mode(p.config, *p.weights, tokens, held, 0, kLogitsModeGreedy);
  held.advance(tokens.size());
  Qwen4ExpState foreign = *qwen4_exp_state(held);
  foreign.binding_id ^= 0x5a5a;
  set_qwen4_exp_state(held, std::make_shared<const Qwen4ExpState>(foreign), {});
  const uint32_t next = tokens.front();
  EXPECT_NE(fatal_text(held, std::span<const uint32_t>(&next, 1), tokens.size())
                .find("Deraz Ariz forward failed: qwen4_exp request state belongs to a different model"),
            std::string::npos);
  EXPECT_EQ(qwen4_exp_state(held)->binding_id, foreign.binding_id);
}

// Deterministic activations [b, s, width], different for every element and row.
MlxArray attention_input(int32_t b, int32_t s, int32_t width, uint32_t salt) {
  std::vector<float> v(static_cast<size_t>(b) * s * width);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i + 1) + 1.3f * salt);
  return ops::reshape(MlxArray::from_f32_slice(v), {b, s, width});
}

MlxArray element_of(const MlxArray& a, int32_t i) {
  std::vector<int32_t> lo(a.shape().size(), 0), hi = a.shape();
  lo[0] = i;
  hi[0] = i + 1;
  return ops::contiguous(ops::slice(a, lo, hi, std::vector<int32_t>(lo.size(), 1)));
}

// A batch of sequences through one sparse-attention layer: every element gives the output and
// the cache rows it gives alone, on the dense, host-selected (row by row and batched),
// device-selected and verifier row-by-row paths.
TEST_F(Qwen4ExpForwardTest, AttentionBatchElementsMatchTheirOwnForwards) {
  const Qwen4ExpWeights& trunk = *qwen4_exp_weights(*exact_->weights).trunk;
  const auto& layer = std::get<Qwen4ExpAttention>(trunk.layers[3].mixer);
  const int32_t hidden = layer.config.hidden;
  constexpr int32_t kBatch = 3;
  struct Case {
    const char* what;
    std::vector<int32_t> chunks;  // rows of each forward in turn
    bool verifier;
  };
  const std::vector<Case> cases = {
      {"dense prefill and decode", {6, 1, 1}, false},
      {"dense verifier rows", {5, 3}, true},
      {"selection rows after a dense chunk", {8, 6}, false},
      {"batched selection rows", {4, 20}, false},
      {"device decode rows", {16, 1, 1}, false},
      {"device verification rows", {16, 3}, true},
  };
  for (const Case& c : cases) {
    Qwen4ExpAttentionCache batched;
    std::vector<Qwen4ExpAttentionCache> alone(kBatch);
    uint64_t offset = 0;
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      const int32_t s = c.chunks[k];
      const MlxArray x = attention_input(kBatch, s, hidden, static_cast<uint32_t>(k));
      auto out = qwen4_exp_attention_forward(layer, x, batched, offset, false, c.verifier);
      ASSERT_TRUE(out.ok()) << c.what << ": " << out.error();
      EXPECT_EQ(out->shape(), (std::vector<int32_t>{kBatch, s, hidden})) << c.what;
      for (int32_t i = 0; i < kBatch; ++i) {
        auto want = qwen4_exp_attention_forward(layer, element_of(x, i), alone[static_cast<size_t>(i)], offset, false,
                                                c.verifier);
        ASSERT_TRUE(want.ok()) << c.what << ": " << want.error();
        EXPECT_LT(relative_error(to_doubles(element_of(*out, i)), to_doubles(*want)), 1e-5)
            << c.what << ", chunk " << k << ", element " << i;
      }
      offset += static_cast<uint64_t>(s);
    }
    for (int32_t i = 0; i < kBatch; ++i) {
      const Qwen4ExpAttentionCache& one = alone[static_cast<size_t>(i)];
      for (const auto& [name, got, want] :
           {std::tuple{"keys", &batched.keys, &one.keys}, std::tuple{"values", &batched.values, &one.values},
            std::tuple{"index keys", &batched.index.keys, &one.index.keys}}) {
        ASSERT_TRUE(got->has_value() && want->has_value()) << c.what << " " << name;
        EXPECT_EQ((*got)->shape()[1], static_cast<int32_t>(offset)) << c.what << " " << name;
        EXPECT_LT(relative_error(to_doubles(element_of(**got, i)), to_doubles(**want)), 1e-5)
            << c.what << " " << name << ", element " << i;
      }
    }
  }
}

// The hidden states are checked before anything else: their shape, then their element type;
// the cache is left as it was.
TEST_F(Qwen4ExpForwardTest, AttentionHiddenStatesAreCheckedFirst) {
  const Qwen4ExpWeights& trunk = *qwen4_exp_weights(*exact_->weights).trunk;
  const auto& layer = std::get<Qwen4ExpAttention>(trunk.layers[3].mixer);
  const int32_t hidden = layer.config.hidden;
  const std::string h = std::to_string(hidden);
  const MlxArray good = attention_input(1, 3, hidden, 0);
  struct Case {
    const char* what;
    MlxArray x;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"rank 2", ops::reshape(good, {3, hidden}),
       "qwen4_exp attention hidden shape [3, " + h + "] does not match [batch, seq, " + h + "]"},
      {"integer", ops::astype(good, MlxDtype::Int32), "qwen4_exp attention hidden dtype Int32 is not a floating dtype"},
      {"unsigned, wrong width", ops::astype(ops::reshape(good, {1, 3 * hidden / 2, 2}), MlxDtype::Uint32),
       "qwen4_exp attention hidden shape [1, " + std::to_string(3 * hidden / 2) + ", 2] does not match [batch, seq, " +
           h + "]"},
  };
  for (const Case& c : cases) {
    Qwen4ExpAttentionCache cache;
    auto out = qwen4_exp_attention_forward(layer, c.x, cache, 0, false, false);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error(), c.error) << c.what;
    EXPECT_FALSE(cache.keys.has_value()) << c.what;
  }
}

// Caches of another batch size are refused naming the batch the input has, and a non-finite
// score names the batch element it belongs to.
TEST_F(Qwen4ExpForwardTest, AttentionBatchChecksNameTheBatch) {
  const Qwen4ExpWeights& trunk = *qwen4_exp_weights(*exact_->weights).trunk;
  const auto& layer = std::get<Qwen4ExpAttention>(trunk.layers[3].mixer);
  const int32_t hidden = layer.config.hidden;
  Qwen4ExpAttentionCache one;
  ASSERT_TRUE(qwen4_exp_attention_forward(layer, attention_input(1, 6, hidden, 0), one, 0, false, false).ok());
  const std::string kv = "[" + std::to_string(layer.config.kv_heads) + ", " + std::to_string(layer.config.head_dim);
  struct Case {
    const char* what;
    std::function<void(Qwen4ExpAttentionCache&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"key cache of one element", [](Qwen4ExpAttentionCache&) {},
       "qwen4_exp attention key cache shape [1, 6, " + kv.substr(1) + "] does not match [2, tokens, " + kv.substr(1) +
           "]"},
      {"index cache of one element",
       [](Qwen4ExpAttentionCache& c) {
         c.keys = ops::concatenate({&*c.keys, &*c.keys}, 0);
         c.values = ops::concatenate({&*c.values, &*c.values}, 0);
       },
       "qwen4_exp QSA index key cache shape [1, 6, " + std::to_string(layer.indexer.config.head_dim) +
           "] does not match [2, tokens, " + std::to_string(layer.indexer.config.head_dim) + "]"},
  };
  for (const Case& c : cases) {
    Qwen4ExpAttentionCache cache = one;
    c.edit(cache);
    auto out = qwen4_exp_attention_forward(layer, attention_input(2, 1, hidden, 1), cache, 6, false, false);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error(), c.error) << c.what;
    EXPECT_EQ(cache.keys->shape()[1], 6) << c.what << ": the cache moved";
  }
  // A NaN row in the second element of a prefill past the dense limit (host selection).
  std::vector<float> v(static_cast<size_t>(2) * 12 * hidden, 0.5f);
  for (size_t i = static_cast<size_t>(12) * hidden; i < v.size(); ++i) v[i] = std::nanf("");
  Qwen4ExpAttentionCache empty;
  auto out = qwen4_exp_attention_forward(layer, ops::reshape(MlxArray::from_f32_slice(v), {2, 12, hidden}), empty, 0,
                                         false, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "qwen4_exp QSA nonfinite score at batch 1, query 3, block 0");
  EXPECT_FALSE(empty.keys.has_value());
}

}  // namespace
}  // namespace zo::model::forward
