// The Gemma 3 text decoder ("gemma3") through the chunk forward and the verify-window forwards,
// checked against the float64 Gemma reference of tools/test_pack run causally. The pack is the
// generated Gemma 3 text encoder (EmbeddingGemma) declared as the decoder family, with its
// sliding layers narrowed to a window of kSlidingWindow keys so that prompts, chunks and windows run
// past it: norms as 1 + w, the embedding scaled by sqrt(hidden), per-head q/k norms, the local
// rotary base on sliding layers and the global one on full layers, a query scale of
// 1/sqrt(query_pre_attn_scalar), sandwich norms, a tanh-GELU feed-forward and a tied LM head.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/verify_window.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

constexpr uint64_t kSlidingWindow = 8;
// Plain bf16 weights and activations through four layers.
constexpr double kTolerance = 0.03;

void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

std::unique_ptr<LoadedPack> load_gemma3_decoder() {
  testing::ForwardTempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::EmbeddingGemma;
  o.bits = 16;
  o.layers = 4;
  auto written = tools::write_test_pack(dir.path(), o);
  if (!written.ok()) {
    ADD_FAILURE() << written.error();
    return nullptr;
  }
  auto pack = std::make_unique<LoadedPack>();
  pack->name = "gemma3 bf16";
  pack->options = o;
  auto enc = tools::load_reference_encoder(dir.path());
  if (!enc.ok()) {
    ADD_FAILURE() << enc.error();
    return nullptr;
  }
  pack->encoder = std::move(enc).value();
  // The sliding layers the pack declares keep the last kSlidingWindow positions in the reference too.
  auto cfg = tools::read_reference_config(dir.path());
  if (!cfg.ok()) {
    ADD_FAILURE() << cfg.error();
    return nullptr;
  }
  const base::json::Value* types = cfg.value().find("layer_types");
  if (types == nullptr || types->items().size() != pack->encoder.layers.size()) {
    ADD_FAILURE() << "config.json has no layer_types per layer";
    return nullptr;
  }
  for (size_t i = 0; i < pack->encoder.layers.size(); ++i) {
    if (types->items()[i].as_string() == "sliding_attention") pack->encoder.layers[i].window = kSlidingWindow;
  }
  std::string manifest;
  {
    std::ifstream in(dir.path() / "model-manifest.json");
    std::stringstream ss;
    ss << in.rdbuf();
    manifest = ss.str();
  }
  replace_once(manifest, "\"model_family\": \"embeddinggemma\"", "\"model_family\": \"gemma3\"");
  replace_once(manifest, "\"sliding_window_size\": 512", "\"sliding_window_size\": " + std::to_string(kSlidingWindow));
  {
    std::ofstream out(dir.path() / "model-manifest.json", std::ios::trunc);
    out << manifest;
  }
  auto art = core::NativeModelArtifacts::from_dir(dir.path());
  if (!art.ok()) {
    ADD_FAILURE() << art.error().to_string();
    return nullptr;
  }
  auto config = ModelConfig::from_manifest(art.value().manifest);
  if (!config.ok()) {
    ADD_FAILURE() << config.error();
    return nullptr;
  }
  pack->config = std::move(config).value();
  auto weights = load_weights_with_session_budget(art.value(), std::nullopt);
  if (!weights.ok()) {
    ADD_FAILURE() << weights.error().to_string();
    return nullptr;
  }
  pack->weights = std::make_shared<const ModelWeights>(std::move(weights).value());
  return pack;
}

class Gemma3ForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pack_ = load_gemma3_decoder(); }
  static void TearDownTestSuite() { pack_.reset(); }
  static std::unique_ptr<LoadedPack> pack_;
};
std::unique_ptr<LoadedPack> Gemma3ForwardTest::pack_;

// Causal reference logits of every position of `tokens`.
std::vector<std::vector<double>> reference_logits(const LoadedPack& p, const std::vector<uint32_t>& tokens) {
  return tools::reference_gemma_logits(p.encoder, tokens, tokens.size());
}

TEST_F(Gemma3ForwardTest, DeclaresTheSlidingLayers) {
  ASSERT_TRUE(pack_);
  EXPECT_EQ(pack_->config.model_family, "gemma3");
  size_t sliding = 0;
  for (const LayerConfig& row : pack_->config.layers) sliding += row.sliding_window == kSlidingWindow ? 1 : 0;
  EXPECT_EQ(sliding, 2u);
}

// Whole prompts and prompts in cache-only chunks, inside and past the window.
TEST_F(Gemma3ForwardTest, PrefillMatchesReferenceAcrossLengthsAndChunks) {
  ASSERT_TRUE(pack_);
  struct Case {
    size_t length;
    size_t chunk;
  };
  for (const Case& c : {Case{1, 1}, Case{6, 6}, Case{21, 21}, Case{21, 5}, Case{30, 8}, Case{17, 1}}) {
    const std::vector<uint32_t> prompt = prompt_ids(c.length, static_cast<uint32_t>(c.length) + 3);
    MlxKVCache cache(pack_->weights->layers.size());
    const std::vector<double> got = testing::prefill_in_chunks(pack_->config, *pack_->weights, cache, prompt, c.chunk);
    EXPECT_EQ(cache.seq_len(), c.length);
    EXPECT_LT(relative_error(got, reference_logits(*pack_, prompt).back()), kTolerance)
        << "length " << c.length << " chunk " << c.chunk;
  }
}

// Greedy decode after a prefill: every step's logits follow the reference over the same history.
TEST_F(Gemma3ForwardTest, GreedyDecodeFollowsTheReference) {
  ASSERT_TRUE(pack_);
  std::vector<uint32_t> seq = prompt_ids(11, 8);
  MlxKVCache cache(pack_->weights->layers.size());
  std::vector<double> got =
      to_doubles(forward_and_logits_mode(pack_->config, *pack_->weights, seq, cache, 0, kLogitsModeSampling));
  cache.advance(seq.size());
  for (int step = 0; step < 24; ++step) {
    const std::vector<double> want = reference_logits(*pack_, seq).back();
    ASSERT_LT(relative_error(got, want), kTolerance) << "step " << step;
    const auto tok = static_cast<uint32_t>(std::max_element(got.begin(), got.end()) - got.begin());
    seq.push_back(tok);
    got = to_doubles(forward_and_logits_mode(pack_->config, *pack_->weights, std::span<const uint32_t>(&tok, 1), cache,
                                             cache.seq_len(), kLogitsModeGreedy));
    cache.advance(1);
  }
}

// Verify windows after a cache-only prefix longer than the window: every row's logits and
// post-norm hidden row follow the reference, and the cache keeps its length.
TEST_F(Gemma3ForwardTest, VerifyWindowRowsMatchReference) {
  ASSERT_TRUE(pack_);
  const std::vector<uint32_t> prefix = prompt_ids(13, 4);
  for (size_t n : {size_t{2}, size_t{4}, size_t{5}}) {
    const std::vector<uint32_t> window = prompt_ids(n, 9);
    std::vector<uint32_t> all = prefix;
    all.insert(all.end(), window.begin(), window.end());
    const auto want = reference_logits(*pack_, all);
    const auto want_hidden = tools::reference_gemma_hidden(pack_->encoder, all, all.size());
    MlxKVCache cache(pack_->weights->layers.size());
    (void)forward_and_logits_mode(pack_->config, *pack_->weights, prefix, cache, 0, kLogitsModeCacheOnly);
    cache.advance(prefix.size());
    const WindowForward w =
        forward_all_positions_with_post_norm(pack_->config, *pack_->weights, window, cache, cache.seq_len());
    EXPECT_EQ(cache.seq_len(), prefix.size());
    const std::vector<double> logits = to_doubles(w.logits), hidden = to_doubles(w.post_norm);
    const size_t vocab = pack_->encoder.vocab, width = pack_->encoder.hidden;
    ASSERT_EQ(logits.size(), n * vocab);
    ASSERT_EQ(hidden.size(), n * width);
    for (size_t r = 0; r < n; ++r) {
      const std::vector<double> row(logits.begin() + static_cast<std::ptrdiff_t>(r * vocab),
                                    logits.begin() + static_cast<std::ptrdiff_t>((r + 1) * vocab));
      const std::vector<double> hrow(hidden.begin() + static_cast<std::ptrdiff_t>(r * width),
                                     hidden.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
      EXPECT_LT(relative_error(row, want[prefix.size() + r]), kTolerance) << "window " << n << " row " << r;
      EXPECT_LT(relative_error(hrow, want_hidden[prefix.size() + r]), kTolerance) << "window " << n << " row " << r;
    }
  }
}

}  // namespace
}  // namespace zo::model::forward
