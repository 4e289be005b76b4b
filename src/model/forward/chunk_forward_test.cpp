#include "model/forward/chunk_forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "base/check.h"
#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/forward/forward_test_util.h"
#include "model/layers/embedding.h"
#include "model/layers/projection.h"
#include "model/layers/utils.h"
#include "model/profile/forward_profile.h"
#include "model/vision/qwen3_vl_weights.h"

namespace zo::model::forward {
namespace {

using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;
using testing::LoadedPack;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// Activations run in bfloat16 through two layers: a relative logits error of a few percent of
// the logits' norm is what rounding gives; a wrong position, mask or weight gives O(1).
constexpr double kLogitsTolerance = 0.03;
// Prefills of 32 tokens or more on quantised packs take the int8 products, whose rounding of x
// doubles the error (up to 0.032 for 8-bit weights on VNNI machines, 0.015 on the float path).
constexpr double kPrefillLogitsTolerance = 0.05;

struct Variant {
  const char* name;
  tools::TestPackOptions options;
  std::string_view family = {};  // the registry family the manifest declares instead
};

std::vector<Variant> variants() {
  std::vector<Variant> out;
  tools::TestPackOptions o;
  out.push_back({"llama3 q4", o});
  o.family = tools::TestPackFamily::Qwen3;
  out.push_back({"qwen3 q4 tied", o});
  o.bits = 8;
  o.tie_word_embeddings = false;
  out.push_back({"qwen3 q8 untied", o});
  o = {};
  o.bits = 16;
  out.push_back({"llama3 bf16", o});
  o.family = tools::TestPackFamily::Qwen3;
  out.push_back({"qwen3 bf16", o});
  // Partial rotary: only the leading channels of each query and key head are rotated (with the
  // frequencies of that many channels), the rest pass through.
  o = {};
  o.family = tools::TestPackFamily::Qwen3;
  o.partial_rotary_factor = 0.25f;
  out.push_back({"qwen3 q4 partial rotary 0.25", o});
  o = {};
  o.bits = 16;
  o.partial_rotary_factor = 0.5f;
  out.push_back({"llama3 bf16 partial rotary 0.5", o});
  // Qwen3-VL's text path without its tower: the qwen3 layers under the family's own traits.
  o = {};
  o.family = tools::TestPackFamily::Qwen3;
  out.push_back({"qwen3_vl q4 text only", o, "qwen3_vl"});
  return out;
}

class ChunkForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const Variant& v : variants()) packs_.push_back(testing::load_pack(v.name, v.options, v.family));
  }
  static void TearDownTestSuite() { packs_.clear(); }

  static std::vector<std::unique_ptr<LoadedPack>> packs_;
};
std::vector<std::unique_ptr<LoadedPack>> ChunkForwardTest::packs_;

// Logits of the last position after prefilling `prompt` in chunks of `chunk` tokens (cache-only
// for every chunk but the last).
std::vector<double> chunked_last_logits(const LoadedPack& p, MlxKVCache& cache, const std::vector<uint32_t>& prompt,
                                        size_t chunk, uint8_t mode) {
  std::vector<double> last;
  for (size_t start = 0; start < prompt.size(); start += chunk) {
    const size_t len = std::min(chunk, prompt.size() - start);
    std::span<const uint32_t> ids(prompt.data() + start, len);
    const bool final_chunk = start + len == prompt.size();
    MlxArray out = forward_and_logits_mode(p.config, *p.weights, ids, cache, cache.seq_len(),
                                           final_chunk ? mode : kLogitsModeCacheOnly);
    cache.advance(len);
    if (final_chunk) last = to_doubles(out);
  }
  return last;
}

TEST_F(ChunkForwardTest, PrefillMatchesReferenceAcrossLengthsAndChunks) {
  struct Case {
    size_t length;
    size_t chunk;
  };
  const Case cases[] = {{1, 1}, {7, 7}, {64, 64}, {64, 24}, {70, 32}, {300, 128}};
  for (const auto& p : packs_) {
    ASSERT_TRUE(p) << "pack failed to load";
    for (const Case& c : cases) {
      const std::vector<uint32_t> prompt = prompt_ids(c.length, static_cast<uint32_t>(c.length));
      tools::ReferenceCache ref_cache(p->reference);
      const auto ref = tools::reference_forward(p->reference, ref_cache, prompt);
      MlxKVCache cache(p->weights->layers.size());
      const std::vector<double> got = chunked_last_logits(*p, cache, prompt, c.chunk, kLogitsModeSampling);
      ASSERT_EQ(got.size(), p->options.vocab) << p->name;
      EXPECT_LT(relative_error(got, ref.back()), kPrefillLogitsTolerance)
          << p->name << " length " << c.length << " chunk " << c.chunk;
      EXPECT_EQ(cache.seq_len(), c.length);
    }
  }
}

// Decoding token by token after a prefill gives the logits a single full forward over the
// whole sequence gives, and the reference's.
TEST_F(ChunkForwardTest, DecodeAfterPrefillMatchesFullForward) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    const std::vector<uint32_t> seq = prompt_ids(20, 99);
    const size_t prefill = 12;
    tools::ReferenceCache ref_cache(p->reference);
    const auto ref = tools::reference_forward(p->reference, ref_cache, seq);

    MlxKVCache cache(p->weights->layers.size());
    std::vector<uint32_t> head(seq.begin(), seq.begin() + prefill);
    chunked_last_logits(*p, cache, head, prefill, kLogitsModeGreedy);
    std::vector<double> last;
    for (size_t i = prefill; i < seq.size(); ++i) {
      const uint32_t tok = seq[i];
      MlxArray out = forward_and_logits_mode(p->config, *p->weights, std::span<const uint32_t>(&tok, 1), cache,
                                             cache.seq_len(), kLogitsModeGreedy);
      cache.advance(1);
      last = to_doubles(out);
      EXPECT_LT(relative_error(last, ref[i]), kLogitsTolerance) << p->name << " step " << i;
    }
    MlxKVCache full(p->weights->layers.size());
    const std::vector<double> whole =
        to_doubles(forward_and_logits_mode(p->config, *p->weights, seq, full, 0, kLogitsModeGreedy));
    EXPECT_LT(relative_error(last, whole), kLogitsTolerance) << p->name;
  }
}

TEST_F(ChunkForwardTest, LogitsModes) {
  const LoadedPack& p = *packs_.at(0);
  const std::vector<uint32_t> prompt = prompt_ids(5, 3);
  const size_t layers = p.weights->layers.size();
  for (size_t n : {size_t(1), size_t(5)}) {
    std::span<const uint32_t> ids(prompt.data(), n);
    MlxKVCache c0(layers), c1(layers), c2(layers);
    MlxArray sampling = forward_and_logits_mode(p.config, *p.weights, ids, c0, 0, kLogitsModeSampling);
    MlxArray greedy = forward_and_logits_mode(p.config, *p.weights, ids, c1, 0, kLogitsModeGreedy);
    MlxArray hidden = forward_and_logits_mode(p.config, *p.weights, ids, c2, 0, kLogitsModeCacheOnly);
    const auto vocab = static_cast<int32_t>(p.options.vocab);
    EXPECT_EQ(sampling.shape(), std::vector<int32_t>{vocab});
    EXPECT_EQ(sampling.dtype(), mlx_sys::MlxDtype::Float32);
    EXPECT_EQ(greedy.shape(), std::vector<int32_t>{vocab});
    EXPECT_NE(greedy.dtype(), mlx_sys::MlxDtype::Float32);
    // Without a soft cap the sampling logits are the greedy ones cast.
    EXPECT_EQ(to_doubles(sampling), to_doubles(greedy));
    // Cache only: the last layer's output, [1, n, hidden]; every layer cached n tokens.
    EXPECT_EQ(hidden.shape(),
              (std::vector<int32_t>{1, static_cast<int32_t>(n), static_cast<int32_t>(p.options.hidden)}));
    for (size_t il = 0; il < layers; ++il) {
      auto kv = c2.peek_layer_kv(il);
      ASSERT_TRUE(kv) << "layer " << il;
      mlx_sys::eval({&kv->k});
      EXPECT_EQ(kv->k.shape().at(2), static_cast<int32_t>(n));
    }
    // The cache-only cache continues exactly like the logits cache.
    const uint32_t next = prompt[0];
    c1.advance(n);
    c2.advance(n);
    auto a = to_doubles(
        forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&next, 1), c1, n, kLogitsModeSampling));
    auto b = to_doubles(
        forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&next, 1), c2, n, kLogitsModeSampling));
    EXPECT_EQ(a, b) << "n " << n;
  }
}

// An id beyond the vocabulary reads the last embedding row.
TEST_F(ChunkForwardTest, OutOfRangeIdReadsLastRow) {
  const LoadedPack& p = *packs_.at(0);
  const uint32_t beyond = static_cast<uint32_t>(p.options.vocab);
  const uint32_t last = beyond - 1;
  MlxKVCache a(p.weights->layers.size()), b(p.weights->layers.size());
  auto x = to_doubles(
      forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&beyond, 1), a, 0, kLogitsModeSampling));
  auto y = to_doubles(
      forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&last, 1), b, 0, kLogitsModeSampling));
  EXPECT_EQ(x, y);
}

TEST_F(ChunkForwardTest, PrefillProfileCountsChunksAndStages) {
  const LoadedPack& p = *packs_.at(0);
  base::ScopedEnvOverride prefill(std::string(kPrefillProfileSwitch), "1");
  base::ScopedEnvOverride decode(std::string(kDecodeProfileSwitch), "1");
  take_prefill_profile_snapshot();
  take_decode_profile_snapshot();
  const std::vector<uint32_t> prompt = prompt_ids(9, 5);
  MlxKVCache cache(p.weights->layers.size());
  chunked_last_logits(p, cache, prompt, 6, kLogitsModeSampling);  // chunks of 6 and 3
  const PrefillProfileSnapshot s = take_prefill_profile_snapshot();
  EXPECT_EQ(s.enabled, 1u);
  EXPECT_EQ(s.prefill_steps, 2u);
  EXPECT_EQ(s.tokens, 9u);
  EXPECT_EQ(s.layers, 2u * p.weights->layers.size());
  // A single-token step records decode stages and no prefill step.
  const uint32_t tok = 7;
  forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&tok, 1), cache, cache.seq_len(),
                          kLogitsModeGreedy);
  EXPECT_EQ(take_prefill_profile_snapshot().prefill_steps, 0u);
  EXPECT_EQ(take_decode_profile_snapshot().enabled, 1u);
}

// A step of the direct decode pipeline counts itself in the decode record, with the model's
// layers; an ordinary one-token forward does not, and a chunk counts as a prefill only.
TEST_F(ChunkForwardTest, PipelineDecodeProfileCountsOneTokenStepsOnly) {
  const LoadedPack& p = *packs_.at(0);
  base::ScopedEnvOverride prefill(std::string(kPrefillProfileSwitch), "1");
  base::ScopedEnvOverride decode(std::string(kDecodeProfileSwitch), "1");
  const uint64_t layers = p.weights->layers.size();
  struct Case {
    const char* name;
    bool pipeline_scope;
    std::vector<uint32_t> ids;
    uint64_t decode_steps, prefill_steps;
  };
  const Case cases[] = {
      {"plain one-token forward", false, {7}, 0, 0},
      {"pipeline step", true, {7}, 1, 0},
      {"chunk inside the scope", true, {7, 8, 9}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MlxKVCache cache(layers);
    const std::vector<uint32_t> prompt = prompt_ids(4, 3);
    forward_and_logits_mode(p.config, *p.weights, prompt, cache, 0, kLogitsModeCacheOnly);
    cache.advance(prompt.size());
    take_prefill_profile_snapshot();
    take_decode_profile_snapshot();
    std::optional<PipelineDecodeProfileScope> scope;
    if (c.pipeline_scope) scope.emplace();
    const MlxArray ids = token_ids_array(c.ids);
    forward_ids_and_logits_mode(p.config, *p.weights, ids, cache, cache.seq_len(), kLogitsModeGreedy);
    scope.reset();
    const DecodeProfileSnapshot d = take_decode_profile_snapshot();
    EXPECT_EQ(d.decode_steps, c.decode_steps);
    EXPECT_EQ(d.layers, c.decode_steps * layers);
    EXPECT_EQ(take_prefill_profile_snapshot().prefill_steps, c.prefill_steps);
  }
}

// The media-range forward over the prompt's own (prepared) embeddings is the ordinary forward;
// a media range changes what its positions see, and so the logits.
TEST_F(ChunkForwardTest, InitialHiddenForwardMatchesTheReference) {
  for (const auto& p : packs_) {
    ASSERT_TRUE(p);
    for (size_t length : {size_t{1}, size_t{9}}) {
      const std::vector<uint32_t> prompt = prompt_ids(length, 7);
      tools::ReferenceCache ref_cache(p->reference);
      const auto ref = tools::reference_forward(p->reference, ref_cache, prompt);
      auto embedded = [&] {
        const MlxArray ids = token_ids_array(prompt);
        return prepare_embedded(p->config, embed_tokens_arr(ids, p->weights->embedding, p->config.hidden_size),
                                prompt.size());
      };
      MlxKVCache cache(p->weights->layers.size());
      const std::vector<double> got = to_doubles(
          forward_with_initial_hidden_and_media_ranges(p->config, *p->weights, prompt, embedded(), {}, cache));
      EXPECT_EQ(cache.seq_len(), 0u);
      EXPECT_LT(relative_error(got, ref.back()), kPrefillLogitsTolerance) << p->name << " length " << length;
      // Asked for the final-norm rows as well: one row per position, the same logits, and the
      // last row projected by the head gives them.
      MlxKVCache rows_cache(p->weights->layers.size());
      MlxArray rows;
      const std::vector<double> with_rows = to_doubles(forward_with_initial_hidden_and_media_ranges(
          p->config, *p->weights, prompt, embedded(), {}, rows_cache, &rows));
      EXPECT_EQ(rows.shape(),
                (std::vector<int32_t>{1, static_cast<int32_t>(length), static_cast<int32_t>(p->config.hidden_size)}));
      EXPECT_LT(relative_error(with_rows, ref.back()), kPrefillLogitsTolerance) << p->name << " length " << length;
      EXPECT_LT(relative_error(with_rows, got), kLogitsTolerance) << p->name << " length " << length;
      const auto n = static_cast<int32_t>(length);
      const MlxArray last =
          mlx_sys::ops::slice(rows, {0, n - 1, 0}, {1, n, static_cast<int32_t>(p->config.hidden_size)}, {1, 1, 1});
      const MlxArray head = mlx_sys::ops::astype(
          layers::qw_with_policy(last, p->weights->lm_head, false, layers::QmmRows::kAlone), MlxDtype::Float32);
      EXPECT_EQ(to_doubles(mlx_sys::ops::reshape(layers::apply_final_logit_softcap(p->config, head), {-1})), with_rows)
          << p->name;
      if (length > 4) {
        MlxKVCache media_cache(p->weights->layers.size());
        const std::vector<double> media = to_doubles(forward_with_initial_hidden_and_media_ranges(
            p->config, *p->weights, prompt, embedded(), {{2, 5}}, media_cache));
        EXPECT_GT(relative_error(media, got), 1e-4) << p->name;
      }
    }
  }
}

TEST_F(ChunkForwardTest, UnsupportedFamiliesStopWithClearErrors) {
  const LoadedPack& p = *packs_.at(0);
  const uint32_t tok = 1;
  struct Case {
    const char* family;
    const char* message;
    bool linear_schedule = false;  // a linear-attention block whose layer 0 is a gated-delta layer
  };
  const Case cases[] = {
      {"qwen4_exp", "Deraz Ariz requires dedicated weights"},
      {"deepseek_v4",
       "deepseek_v4 layers must run through the dedicated deepseek_v4 forward path (packed "
       "hyper-connection residual)"},
      {"Llama3", "unknown model_family in layer_forward (not in architecture registry): Llama3"},
      {"LLAMA4", "unknown model_family in layer_forward (not in architecture registry): LLAMA4"},
      // The hybrid schedule is asked before the registry: an unregistered family's gated-delta
      // layer reaches the linear-attention layer (which finds no weights of its own here).
      {"Llama3", "linear attention layer requires linear attention weights", true},
  };
  for (const Case& c : cases) {
    ModelConfig config = p.config;
    config.model_family = c.family;
    if (c.linear_schedule) config.linear_attention = LinearAttentionConfig{.full_attention_interval = 4};
    MlxKVCache cache(p.weights->layers.size());
    try {
      forward_and_logits_mode(config, *p.weights, std::span<const uint32_t>(&tok, 1), cache, 0, kLogitsModeGreedy);
      ADD_FAILURE() << c.family << " did not fail";
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The first rotary position: the position offset, shifted by the cache's multi-axis delta only
// when the Qwen3-VL tower is loaded, saturating at 0 and at the largest position.
TEST(ChunkForwardRotaryPosition, MultiAxisDeltaShiftsAndSaturates) {
  struct Case {
    bool tower;
    int32_t delta;
    uint64_t offset;
    uint64_t want;
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {{true, -5, 3, 0},  {true, -5, 9, 4}, {true, 7, 3, 10},          {true, 0, 3, 3},
                        {false, -5, 3, 3}, {false, 7, 3, 3}, {true, 2, kMax - 1, kMax}, {true, 1, kMax - 1, kMax}};
  for (const Case& c : cases) {
    ModelWeights weights;
    if (c.tower) {
      auto own = std::make_shared<Qwen3VlModelWeights>();
      own->vision = std::make_shared<const Qwen3VlVisionWeights>();
      weights.family = std::move(own);
    }
    MlxKVCache cache(1);
    cache.set_mrope_position_delta(c.delta);
    EXPECT_EQ(rotary_position_offset(weights, cache, c.offset), c.want)
        << "tower " << c.tower << " delta " << c.delta << " offset " << c.offset;
  }
}

// Unlimited-OCR's protected sliding window: one-token steps after the prefill attend over the
// whole prefill and the last W decoded tokens (a ring behind the prefill), chunks causally over
// everything. A dense qwen3 pack declared unlimited_ocr with a window of 6 decodes 20 tokens past
// a 9-token prompt (the ring wraps three times) with the reference's logits.
TEST(UnlimitedOcrProtectedWindow, DecodeSeesThePrefillAndTheLastWindow) {
  constexpr size_t kWindow = 6;
  testing::ForwardTempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  o.bits = 16;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  auto ref = tools::load_reference_weights(dir.path());
  ASSERT_TRUE(ref.ok()) << ref.error();
  ref.value().protected_window = kWindow;
  ASSERT_TRUE(testing::declare_pack_family(dir.path(), o, "unlimited_ocr"));
  {
    // The window is the manifest's model-wide sliding window.
    const std::filesystem::path path = dir.path() / "model-manifest.json";
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string family = "\"model_family\": \"unlimited_ocr\",";
    const size_t at = text.find(family);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + family.size(), " \"sliding_window_size\": " + std::to_string(kWindow) + ",");
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  auto art = core::NativeModelArtifacts::from_dir(dir.path());
  ASSERT_TRUE(art.ok()) << art.error().to_string();
  auto config = ModelConfig::from_manifest(art.value().manifest);
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_EQ(config.value().ocr_sliding_window, std::optional<uint64_t>(kWindow));
  auto weights = load_weights_with_session_budget(art.value(), std::nullopt);
  ASSERT_TRUE(weights.ok()) << weights.error().to_string();
  const ModelConfig& c = config.value();
  const ModelWeights& w = weights.value();

  std::vector<uint32_t> seq = prompt_ids(9, 31);
  tools::ReferenceCache ref_cache(ref.value());
  std::vector<double> want = tools::reference_forward(ref.value(), ref_cache, seq).back();
  MlxKVCache cache(w.layers.size());
  std::vector<double> got = to_doubles(forward_and_logits_mode(c, w, seq, cache, 0, kLogitsModeSampling));
  cache.advance(seq.size());
  for (int step = 0; step < 20; ++step) {
    ASSERT_LT(relative_error(got, want), kLogitsTolerance) << "step " << step;
    const auto tok = static_cast<uint32_t>(std::max_element(got.begin(), got.end()) - got.begin());
    want = tools::reference_forward(ref.value(), ref_cache, std::span<const uint32_t>(&tok, 1)).back();
    got = to_doubles(
        forward_and_logits_mode(c, w, std::span<const uint32_t>(&tok, 1), cache, cache.seq_len(), kLogitsModeGreedy));
    cache.advance(1);
  }
  EXPECT_EQ(ref_cache.protected_prefix, 9u);
}

}  // namespace
}  // namespace zo::model::forward
