// Block diffusion on a generated diffusion_gemma pack: the canvas forward against the
// double-precision reference (a causal prompt followed by a bidirectional canvas, sliding layers
// within their window), and whole denoised blocks against the plain reference of the procedure.
#include <gtest/gtest.h>

#include "model/diffusion/diffusion_decode.h"
#include "model/fastpath/switches.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/weights/diffusion_self_conditioning.h"
#include "test_pack/reference_diffusion.h"

namespace zo::model {
namespace {

using forward::testing::LoadedPack;
using forward::testing::prompt_ids;
using forward::testing::relative_error;
using forward::testing::to_doubles;
namespace ops = mlx_sys::ops;

// bfloat16 activations through two layers: a few percent of a logits row; a wrong mask, window
// or position gives O(1).
constexpr double kCanvasTolerance = 0.05;

// A cache holding `prompt`, written by the causal chunk forward.
MlxKVCache prefilled(const LoadedPack& pack, const std::vector<uint32_t>& prompt) {
  MlxKVCache cache(pack.weights->layers.size());
  forward::forward_and_logits_mode(pack.config, *pack.weights, prompt, cache, 0, forward::kLogitsModeCacheOnly);
  cache.advance(prompt.size());
  return cache;
}

mlx_sys::MlxArray canvas_array(const std::vector<uint32_t>& canvas) {
  return mlx_sys::MlxArray::from_raw_data(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(canvas.data()), canvas.size() * 4),
      {static_cast<int32_t>(canvas.size())}, mlx_sys::MlxDtype::Uint32);
}

// Host rows [C][hidden] as the bf16 [1, C, hidden] self-conditioning input.
mlx_sys::MlxArray self_conditioning_array(const std::vector<std::vector<double>>& rows) {
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return ops::astype(ops::reshape(mlx_sys::MlxArray::from_f32_slice(flat),
                                  {1, static_cast<int32_t>(rows.size()), static_cast<int32_t>(rows.at(0).size())}),
                     mlx_sys::MlxDtype::Bfloat16);
}

// The engine's canvas logits as host rows.
std::vector<std::vector<double>> canvas_logits(const LoadedPack& pack, const MlxKVCache& cache,
                                               const std::vector<uint32_t>& canvas,
                                               const std::vector<std::vector<double>>* sc = nullptr) {
  const mlx_sys::MlxArray ids = canvas_array(canvas);
  CanvasForwardArgs a{pack.config, *pack.weights, ids, cache, cache.seq_len()};
  std::optional<mlx_sys::MlxArray> sc_in;
  if (sc != nullptr) sc_in = self_conditioning_array(*sc);
  a.self_conditioning = sc_in ? &*sc_in : nullptr;
  a.profile = fastpath::diffusion_profile_enabled();
  const std::vector<double> flat = to_doubles(forward_bidirectional(a));
  const size_t v = pack.config.vocab_size;
  std::vector<std::vector<double>> rows;
  for (size_t i = 0; i < canvas.size(); ++i) rows.emplace_back(flat.begin() + i * v, flat.begin() + (i + 1) * v);
  return rows;
}

// The two-layer bf16 diffusion_gemma pack, with or without the self-conditioning block, and with
// per-layer inputs of width `per_layer_input` (0: none); with `kv_shared_layers` two more layers
// than that, the last ones query-only over the keys and values of the last earlier layer of
// their kind.
std::unique_ptr<LoadedPack> load_diffusion_pack(bool self_conditioning, std::uint32_t per_layer_input = 0,
                                                std::uint32_t kv_shared_layers = 0) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DiffusionGemma;
  o.bits = 16;
  o.layers = 2 + kv_shared_layers;
  o.diffusion_self_conditioning = self_conditioning;
  o.per_layer_input = per_layer_input;
  o.kv_shared_layers = kv_shared_layers;
  std::string name = self_conditioning ? "diffusion_gemma bf16 with self-conditioning" : "diffusion_gemma bf16";
  if (per_layer_input != 0) name += " with per-layer inputs";
  if (kv_shared_layers != 0) name += " with KV-shared layers";
  return forward::testing::load_pack(name, o);
}

tools::RefDiffusionSettings reference_settings(const DiffusionSettings& s);

class DiffusionPackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pack_ = load_diffusion_pack(false); }
  static void TearDownTestSuite() { pack_.reset(); }

  static MlxKVCache prefilled(const std::vector<uint32_t>& prompt) { return model::prefilled(*pack_, prompt); }
  static std::vector<std::vector<double>> canvas_logits(const MlxKVCache& cache, const std::vector<uint32_t>& canvas) {
    return model::canvas_logits(*pack_, cache, canvas);
  }
  // The reference's block for settings `s` after `cache`, drawing from `rng`'s state.
  static tools::RefDiffusionBlock reference_block(const MlxKVCache& cache, const DiffusionSettings& s,
                                                  const SamplingRng& rng) {
    return tools::reference_diffusion_block(
        reference_settings(s), static_cast<uint32_t>(pack_->config.vocab_size), rng.state(),
        [&](const std::vector<uint32_t>& canvas, const std::vector<std::vector<double>>*) {
          return canvas_logits(cache, canvas);
        });
  }

  static std::unique_ptr<LoadedPack> pack_;
};
std::unique_ptr<LoadedPack> DiffusionPackTest::pack_;

// Canvas rows of `pack` against the reference for prompts shorter and longer than the sliding
// window and canvases of several sizes, and the causal prefill's last row too.
void expect_canvas_logits_match_the_reference(const LoadedPack& pack, double tolerance) {
  for (size_t prompt_len : {3, 11}) {
    const std::vector<uint32_t> prompt = prompt_ids(prompt_len, static_cast<uint32_t>(prompt_len));
    const MlxKVCache cache = prefilled(pack, prompt);
    for (size_t c : {1, 8}) {
      const std::vector<uint32_t> canvas = prompt_ids(c, static_cast<uint32_t>(40 + c));
      const auto got = canvas_logits(pack, cache, canvas);
      std::vector<uint32_t> all = prompt;
      all.insert(all.end(), canvas.begin(), canvas.end());
      const auto want = tools::reference_gemma_logits(pack.encoder, all, prompt.size());
      for (size_t i = 0; i < c; ++i) {
        EXPECT_LT(relative_error(got[i], want[prompt.size() + i]), tolerance)
            << "prompt " << prompt_len << " canvas " << c << " row " << i;
      }
      EXPECT_EQ(cache.seq_len(), prompt.size());  // the canvas forward appends nothing
    }
    MlxKVCache again(pack.weights->layers.size());
    const std::vector<double> last = to_doubles(
        forward::forward_and_logits_mode(pack.config, *pack.weights, prompt, again, 0, forward::kLogitsModeSampling));
    EXPECT_LT(relative_error(last, tools::reference_gemma_logits(pack.encoder, prompt, prompt.size()).back()),
              tolerance);
  }
}

TEST_F(DiffusionPackTest, CanvasLogitsMatchTheReference) {
  ASSERT_TRUE(pack_);
  expect_canvas_logits_match_the_reference(*pack_, kCanvasTolerance);
}

TEST_F(DiffusionPackTest, EveryCanvasPositionSeesTheWholeCanvas) {
  ASSERT_TRUE(pack_);
  const MlxKVCache cache = prefilled(prompt_ids(5, 2));
  std::vector<uint32_t> a = prompt_ids(3, 9), b = a;
  b.back() += 1;  // a later canvas token moves the first position's logits (bidirectional)
  EXPECT_GT(relative_error(canvas_logits(cache, a)[0], canvas_logits(cache, b)[0]), 1e-4);
}

// The switch is read once per process: a CTest entry runs this test with it on.
TEST_F(DiffusionPackTest, ProfileWritesOneLinePerLayer) {
  if (!fastpath::diffusion_profile_enabled()) GTEST_SKIP() << "needs ZO_DIFFUSION_PROFILE=1";
  ASSERT_TRUE(pack_);
  const MlxKVCache cache = prefilled(prompt_ids(4, 1));
  ::testing::internal::CaptureStderr();
  (void)canvas_logits(cache, prompt_ids(2, 5));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[diffusion-profile] layer 0/2\t wall_us="), std::string::npos) << err;
  EXPECT_NE(err.find("[diffusion-profile] layer 1/2\t wall_us="), std::string::npos) << err;
}

struct BlockCase {
  const char* name;
  bool confidence;
  uint64_t check_interval;
  float temperature_start, temperature_end;
  bool exponential;
  std::optional<uint64_t> budget;  // the request's remaining output
};

const BlockCase kBlockCases[] = {
    {"entropy bound, every step", false, 1, 0.8f, 0.4f, false, std::nullopt},
    {"entropy bound, every third step", false, 3, 0.8f, 0.4f, false, std::nullopt},
    {"confidence, linear to 1.0", true, 1, 0.8f, 1.0f, false, std::nullopt},
    {"confidence, exponential", true, 2, 0.8f, 0.2f, true, std::nullopt},
    // Nearly greedy: every position accepted, converged by acceptance on the second step.
    {"confidence, cold", true, 1, 0.01f, 0.01f, false, std::nullopt},
    // The same block ends the request (its output budget): the commit is skipped.
    {"confidence, cold, last block", true, 1, 0.01f, 0.01f, false, 6},
};

// Every way of running the denoise steps: one compiled graph per step, the compiled canvas
// forward with staged sampling, the direct forward with and without the per-call K/V buffers.
struct PathCase {
  const char* name;
  DiffusionPaths paths;
};
const PathCase kPathCases[] = {
    {"full pipeline", {true, true, true, false}},
    {"compiled forward", {false, true, true, false}},
    {"direct, K/V buffers", {false, false, true, false}},
    {"direct", {false, false, false, false}},
    {"direct, no embedding cache", {false, false, true, false, false}},
};

DiffusionSettings block_settings(const BlockCase& bc, bool self_conditioning) {
  DiffusionSettings s;
  s.canvas_size = 6;
  s.max_denoise_steps = 9;  // past step 7, where a plateau may end the block
  s.convergence_check_interval = bc.check_interval;
  s.confidence_sampler = bc.confidence;
  s.temperature_start = bc.temperature_start;
  s.temperature_end = bc.temperature_end;
  s.exponential_temperature = bc.exponential;
  s.entropy_plateau_delta = 0.0f;  // exact float comparisons only: no plateau
  s.self_conditioning = self_conditioning;
  return s;
}

tools::RefDiffusionSettings reference_settings(const DiffusionSettings& s) {
  tools::RefDiffusionSettings r;
  r.canvas = s.canvas_size;
  r.max_steps = s.max_denoise_steps;
  r.convergence_steps = s.convergence_steps;
  r.check_interval = s.convergence_check_interval;
  r.entropy_bound = s.entropy_bound;
  r.entropy_threshold = s.entropy_threshold;
  r.temperature_start = s.temperature_start;
  r.temperature_end = s.temperature_end;
  r.acceptance_rate_threshold = s.acceptance_rate_threshold;
  r.entropy_plateau_delta = s.entropy_plateau_delta;
  r.confidence_threshold = s.confidence_threshold;
  r.confidence_sampler = s.confidence_sampler;
  r.exponential_schedule = s.exponential_temperature;
  r.self_conditioning = s.self_conditioning;
  r.sc_skip_acceptance_rate = s.sc_skip_acceptance_rate;
  return r;
}

// The vocabulary embedding table of the reference: every embedding row times the scale.
std::vector<std::vector<double>> reference_vocabulary_table(const tools::RefEncoder& enc) {
  std::vector<std::vector<double>> t(enc.vocab);
  for (size_t v = 0; v < enc.vocab; ++v) {
    const double* row = enc.embed.row(v);
    for (size_t h = 0; h < enc.hidden; ++h) t[v].push_back(row[h] * enc.embed_scale);
  }
  return t;
}

// One block of `bc` on `pack` through `path`, against the plain procedure denoising from the
// engine's direct canvas logits (checked against the double-precision forward separately).
void expect_block_equals_the_procedure(const LoadedPack& pack, const BlockCase& bc, const PathCase& path,
                                       bool self_conditioning) {
  const std::string label = std::string(bc.name) + " / " + path.name;
  const std::vector<uint32_t> prompt = prompt_ids(7, 4);
  const DiffusionSettings s = block_settings(bc, self_conditioning);
  MlxKVCache cache = prefilled(pack, prompt);
  SamplingRng rng = SamplingRng::for_request(1234, 1);
  const std::vector<std::vector<double>> table =
      self_conditioning ? reference_vocabulary_table(pack.encoder) : std::vector<std::vector<double>>{};
  int refreshed = 0;
  const tools::RefDiffusionBlock want = tools::reference_diffusion_block(
      reference_settings(s), static_cast<uint32_t>(pack.config.vocab_size), rng.state(),
      [&](const std::vector<uint32_t>& canvas, const std::vector<std::vector<double>>* sc) {
        refreshed += sc != nullptr ? 1 : 0;
        return canvas_logits(pack, cache, canvas, sc);
      },
      self_conditioning ? &table : nullptr);
  if (self_conditioning && want.steps > 1 && !bc.budget && bc.temperature_start > 0.1f) {
    EXPECT_GT(refreshed, 0) << label << ": the case never fed an expected embedding back";
  }

  std::optional<mlx_sys::MlxArray> vocab_table;
  DiffusionBlockWorkspace w = open_diffusion_block(pack.config, s, *pack.weights, rng, cache.seq_len(), vocab_table);
  EXPECT_EQ(w.self_conditioning_active, self_conditioning) << label;
  EXPECT_EQ(vocab_table.has_value(), self_conditioning) << label;
  // Two advance calls: a step limit then the rest.
  const DiffusionAdvanceReport first =
      advance_diffusion_workspace(w, pack.config, *pack.weights, cache, rng, vocab_table, 2, path.paths);
  EXPECT_EQ(first.steps_run, 2u) << label;
  const DiffusionAdvanceReport rest =
      advance_diffusion_workspace(w, pack.config, *pack.weights, cache, rng, vocab_table, std::nullopt, path.paths);
  EXPECT_TRUE(rest.finished) << label;
  EXPECT_EQ(rest.denoise_steps, want.steps) << label;
  EXPECT_EQ(rest.converged, want.converged) << label;
  EXPECT_EQ(rest.acceptance, want.acceptance) << label;
  EXPECT_EQ(rest.strict, want.strict) << label;
  EXPECT_NEAR(rest.min_acceptance_rate, want.min_acceptance_rate, 1e-6) << label;
  EXPECT_NEAR(rest.min_mean_entropy, want.min_mean_entropy, 1e-3 * std::max(1.0, want.min_mean_entropy)) << label;
  EXPECT_EQ(rng.state(), want.rng_state) << label;

  const std::vector<uint32_t> eos;
  const DiffusionBlockReport block =
      commit_diffusion_workspace(std::move(w), pack.config, *pack.weights, cache, {bc.budget, eos, eos});
  EXPECT_EQ(block.tokens, want.tokens) << label;
  EXPECT_EQ(block.full_pipeline_used, path.paths.full_pipeline) << label;
  // The compiled-forward preparation (taken without the full graph) counts the K/V buffers.
  EXPECT_EQ(block.kv_buffer_used, !path.paths.full_pipeline && path.paths.compiled_forward && path.paths.kv_buffers)
      << label;
  EXPECT_EQ(block.commit_skipped, bc.budget.has_value()) << label;
  if (bc.budget) {
    EXPECT_EQ(cache.seq_len(), prompt.size()) << label;
    EXPECT_TRUE(block.converged && block.acceptance) << label;
    return;
  }
  EXPECT_EQ(cache.seq_len(), prompt.size() + s.canvas_size) << label;
  // The commit wrote the block's keys: the cache now equals a causal prefill of prompt + block.
  std::vector<uint32_t> all = prompt;
  all.insert(all.end(), block.tokens.begin(), block.tokens.end());
  const std::vector<uint32_t> next = prompt_ids(1, 77);
  const std::vector<double> after =
      to_doubles(forward::forward_and_logits_mode(pack.config, *pack.weights, next, cache, cache.seq_len(), 0));
  MlxKVCache fresh = prefilled(pack, all);
  const std::vector<double> direct =
      to_doubles(forward::forward_and_logits_mode(pack.config, *pack.weights, next, fresh, fresh.seq_len(), 0));
  EXPECT_LT(relative_error(after, direct), 1e-3) << label;
}

TEST_F(DiffusionPackTest, DenoisedBlocksEqualThePlainProcedureOnEveryPath) {
  ASSERT_TRUE(pack_);
  for (const PathCase& path : kPathCases) {
    for (const BlockCase& bc : kBlockCases) expect_block_equals_the_procedure(*pack_, bc, path, false);
  }
}

// A pack with per-layer inputs: the canvas forward adds each layer's gated input (computed from
// the canvas ids and embeddings) as the causal forward does, and an advance call's embedding
// cache reuses the inputs only for the canvas ids they were computed for.
// The per-layer inputs carry much of these random packs' signal (the logits move by ~0.8 without
// them) and pass through bfloat16 in the engine: up to 0.06 measured.
constexpr double kPerLayerCanvasTolerance = 0.08;

class DiffusionPerLayerInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pack_ = load_diffusion_pack(false, 16); }
  static void TearDownTestSuite() { pack_.reset(); }
  static std::unique_ptr<LoadedPack> pack_;
};
std::unique_ptr<LoadedPack> DiffusionPerLayerInputTest::pack_;

TEST_F(DiffusionPerLayerInputTest, CanvasLogitsMatchTheReference) {
  ASSERT_TRUE(pack_);
  ASSERT_TRUE(pack_->weights->per_layer_embed && pack_->encoder.per_layer_input == 16);
  for (size_t prompt_len : {3, 11}) {
    const std::vector<uint32_t> prompt = prompt_ids(prompt_len, static_cast<uint32_t>(prompt_len));
    const MlxKVCache cache = prefilled(*pack_, prompt);
    const std::vector<uint32_t> canvas = prompt_ids(6, 40);
    const auto got = canvas_logits(*pack_, cache, canvas);
    std::vector<uint32_t> all = prompt;
    all.insert(all.end(), canvas.begin(), canvas.end());
    const auto want = tools::reference_gemma_logits(pack_->encoder, all, prompt.size());
    for (size_t i = 0; i < canvas.size(); ++i) {
      EXPECT_LT(relative_error(got[i], want[prompt.size() + i]), kPerLayerCanvasTolerance)
          << "prompt " << prompt_len << " row " << i;
    }
    MlxKVCache again(pack_->weights->layers.size());
    const std::vector<double> last = to_doubles(forward::forward_and_logits_mode(
        pack_->config, *pack_->weights, prompt, again, 0, forward::kLogitsModeSampling));
    EXPECT_LT(relative_error(last, tools::reference_gemma_logits(pack_->encoder, prompt, prompt.size()).back()),
              kPerLayerCanvasTolerance);
  }
}

TEST_F(DiffusionPerLayerInputTest, EmbeddingCacheServesOnlyTheCanvasItWasComputedFor) {
  ASSERT_TRUE(pack_);
  const MlxKVCache cache = prefilled(*pack_, prompt_ids(5, 2));
  const std::vector<uint32_t> a_ids = prompt_ids(4, 9);
  std::vector<uint32_t> b_ids = a_ids;
  b_ids[2] += 1;  // one changed id
  const mlx_sys::MlxArray a = canvas_array(a_ids), b = canvas_array(b_ids);
  auto logits = [&](const mlx_sys::MlxArray& canvas, EmbeddingCache* embeddings) {
    CanvasForwardArgs args{pack_->config, *pack_->weights, canvas, cache, cache.seq_len()};
    args.embedding_cache = embeddings;
    return to_doubles(forward_bidirectional(args));
  };
  const std::vector<double> plain_a = logits(a, nullptr), plain_b = logits(b, nullptr);
  EmbeddingCache embeddings;
  EXPECT_EQ(logits(a, &embeddings), plain_a);
  ASSERT_TRUE(embeddings.per_layer.has_value());
  EXPECT_EQ(embeddings.per_layer->size(), pack_->weights->layers.size());
  EXPECT_EQ(embeddings.ids, a_ids);
  // The same ids reuse the stored inputs: stored zeros show in the logits.
  for (mlx_sys::MlxArray& x : *embeddings.per_layer) x = ops::zeros(x.shape(), x.dtype());
  EXPECT_GT(relative_error(logits(a, &embeddings), plain_a), 1e-3);
  // One changed id recomputes them.
  EXPECT_EQ(logits(b, &embeddings), plain_b);
  EXPECT_EQ(embeddings.ids, b_ids);
}

// With the self-conditioning block the per-layer inputs follow the self-conditioning input
// too: a step with another input on the same canvas ids must not take the stored inputs.
TEST(DiffusionPerLayerInputSelfConditioning, EmbeddingCacheIsNotTakenAcrossSelfConditioningInputs) {
  const std::unique_ptr<LoadedPack> pack = load_diffusion_pack(true, 16);
  ASSERT_TRUE(pack && pack->weights->diffusion_self_conditioning && pack->weights->per_layer_embed);
  const MlxKVCache cache = prefilled(*pack, prompt_ids(5, 2));
  const std::vector<uint32_t> ids = prompt_ids(4, 9);
  const mlx_sys::MlxArray canvas = canvas_array(ids);
  const std::size_t hidden = pack->config.hidden_size;
  auto sc_rows = [&](double scale) {
    std::vector<std::vector<double>> rows(ids.size(), std::vector<double>(hidden));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t j = 0; j < hidden; ++j) rows[i][j] = scale * std::sin(0.37 * double(i * hidden + j) + scale);
    }
    return self_conditioning_array(rows);
  };
  const mlx_sys::MlxArray first = sc_rows(0.5), second = sc_rows(2.0);
  auto logits = [&](const mlx_sys::MlxArray* sc, EmbeddingCache* embeddings) {
    CanvasForwardArgs args{pack->config, *pack->weights, canvas, cache, cache.seq_len()};
    args.self_conditioning = sc;
    args.embedding_cache = embeddings;
    return to_doubles(forward_bidirectional(args));
  };
  EmbeddingCache embeddings;
  const std::vector<double> none = logits(nullptr, &embeddings);
  EXPECT_EQ(none, logits(nullptr, nullptr));
  for (const mlx_sys::MlxArray* sc : {&first, &second}) {
    EXPECT_EQ(logits(sc, &embeddings), logits(sc, nullptr));
  }
  EXPECT_GT(relative_error(logits(&first, nullptr), logits(&second, nullptr)), 1e-3) << "the inputs matter";
  // A step without an input still reuses what the unconditioned step stored.
  EXPECT_EQ(logits(nullptr, &embeddings), none);
}

TEST_F(DiffusionPerLayerInputTest, DenoisedBlocksEqualThePlainProcedureOnEveryPath) {
  ASSERT_TRUE(pack_);
  for (const PathCase& path : kPathCases) {
    for (const BlockCase& bc : kBlockCases) expect_block_equals_the_procedure(*pack_, bc, path, false);
  }
}

// A pack whose last two layers (one sliding, one full-attention) are KV-shared: each attends
// over its source layer's prompt keys from the cache and the canvas keys the source computed in
// the same forward, and keeps nothing of its own in the cache.
// Four bfloat16 layers carry more rounding than two: up to 0.06 measured (0.09 for the same pack
// without sharing); a shared layer reading the wrong context gives 0.5 and more.
constexpr double kKvSharedCanvasTolerance = 0.1;

class DiffusionKvSharedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pack_ = load_diffusion_pack(false, 0, 2); }
  static void TearDownTestSuite() { pack_.reset(); }
  static std::unique_ptr<LoadedPack> pack_;
};
std::unique_ptr<LoadedPack> DiffusionKvSharedTest::pack_;

TEST_F(DiffusionKvSharedTest, CanvasLogitsMatchTheReference) {
  ASSERT_TRUE(pack_);
  ASSERT_EQ(pack_->weights->layers.size(), 4u);
  ASSERT_EQ(pack_->encoder.layers.at(2).kv_source, 0u);
  ASSERT_EQ(pack_->encoder.layers.at(3).kv_source, 1u);
  EXPECT_FALSE(prefilled(*pack_, prompt_ids(5, 2)).logical_layer_kv(2).has_value())
      << "a KV-shared layer keeps no keys of its own";
  expect_canvas_logits_match_the_reference(*pack_, kKvSharedCanvasTolerance);
}

TEST_F(DiffusionKvSharedTest, DenoisedBlocksEqualThePlainProcedureOnEveryPath) {
  ASSERT_TRUE(pack_);
  for (const PathCase& path : kPathCases) {
    for (const BlockCase& bc : kBlockCases) expect_block_equals_the_procedure(*pack_, bc, path, false);
  }
}

// A pack with the self-conditioning block: its canvas front against the double-precision
// forward, and blocks that feed each step's expected embedding into the next.
class DiffusionSelfConditioningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pack_ = load_diffusion_pack(true); }
  static void TearDownTestSuite() { pack_.reset(); }
  static std::unique_ptr<LoadedPack> pack_;
};
std::unique_ptr<LoadedPack> DiffusionSelfConditioningTest::pack_;

TEST_F(DiffusionSelfConditioningTest, CanvasLogitsMatchTheReference) {
  ASSERT_TRUE(pack_);
  ASSERT_TRUE(pack_->weights->diffusion_self_conditioning && pack_->encoder.self_conditioning);
  const std::vector<uint32_t> prompt = prompt_ids(6, 3);
  const MlxKVCache cache = prefilled(*pack_, prompt);
  const std::vector<uint32_t> canvas = prompt_ids(5, 21);
  std::vector<uint32_t> all = prompt;
  all.insert(all.end(), canvas.begin(), canvas.end());
  // An expected-embedding-like input: a mix of a few token embeddings per position.
  const std::vector<std::vector<double>> table = reference_vocabulary_table(pack_->encoder);
  std::vector<std::vector<double>> sc(canvas.size(), std::vector<double>(pack_->encoder.hidden, 0.0));
  for (size_t i = 0; i < canvas.size(); ++i) {
    for (size_t h = 0; h < sc[i].size(); ++h) sc[i][h] = 0.7 * table[100 + i][h] + 0.3 * table[300 + 7 * i][h];
  }
  // Without an input the weightless norm of the front still applies.
  using Rows = std::vector<std::vector<double>>;
  for (const Rows* input : std::initializer_list<const Rows*>{nullptr, &sc}) {
    const auto got = canvas_logits(*pack_, cache, canvas, input);
    const auto want = tools::reference_gemma_logits(pack_->encoder, all, prompt.size(), input);
    for (size_t i = 0; i < canvas.size(); ++i) {
      EXPECT_LT(relative_error(got[i], want[prompt.size() + i]), kCanvasTolerance)
          << (input ? "with" : "without") << " input, row " << i;
    }
  }
  // The input moves the logits.
  EXPECT_GT(relative_error(canvas_logits(*pack_, cache, canvas, &sc)[0], canvas_logits(*pack_, cache, canvas)[0]),
            1e-3);
}

TEST_F(DiffusionSelfConditioningTest, DenoisedBlocksEqualThePlainProcedureOnEveryPath) {
  ASSERT_TRUE(pack_);
  for (const PathCase& path : kPathCases) {
    for (const BlockCase& bc : kBlockCases) expect_block_equals_the_procedure(*pack_, bc, path, true);
  }
  // Settings that do not ask for self-conditioning leave it off on a model with the block.
  expect_block_equals_the_procedure(*pack_, kBlockCases[0], kPathCases[0], false);
}

// Plateau convergence alone (the other two can never hold, any change of mean entropy counts as
// flat): a block ends on the first check step after step 7, so the check interval decides how
// many steps it runs; a budget of fewer than 8 steps ends it unconverged with its last prediction.
TEST_F(DiffusionPackTest, PlateauEndsABlockOnTheFirstCheckStepAfterStepSeven) {
  ASSERT_TRUE(pack_);
  struct Case {
    uint64_t check_interval, max_steps;
    uint32_t want_steps;
    bool converged;
  };
  const Case cases[] = {
      {1, 20, 9, true},  {0, 20, 9, true}, {4, 20, 9, true}, {3, 20, 10, true},
      {5, 20, 11, true}, {8, 20, 9, true}, {1, 6, 6, false},
  };
  const std::vector<uint32_t> prompt = prompt_ids(7, 4);
  const MlxKVCache cache = prefilled(prompt);
  for (const Case& c : cases) {
    const std::string label = "interval " + std::to_string(c.check_interval) + " budget " + std::to_string(c.max_steps);
    DiffusionSettings s;
    s.canvas_size = 6;
    s.max_denoise_steps = c.max_steps;
    s.convergence_check_interval = c.check_interval;
    s.acceptance_rate_threshold = 0.0f;  // 1 - rate < 0 never holds
    s.entropy_threshold = 0.0f;          // a mean entropy below 0 never occurs
    s.entropy_plateau_delta = 1e30f;
    s.self_conditioning = false;
    SamplingRng rng = SamplingRng::for_request(77, 1);
    const tools::RefDiffusionBlock want = reference_block(cache, s, rng);
    std::optional<mlx_sys::MlxArray> table;
    DiffusionBlockWorkspace w = open_diffusion_block(pack_->config, s, *pack_->weights, rng, cache.seq_len(), table);
    // One step at a time: the flags stay as they were between check steps.
    DiffusionAdvanceReport r;
    for (uint32_t step = 0; step < 64 && !r.finished; ++step) {
      r = advance_diffusion_workspace(w, pack_->config, *pack_->weights, cache, rng, table, 1);
      EXPECT_EQ(r.steps_run, 1u) << label << " step " << step;
      const bool checked = c.check_interval == 0 || step % c.check_interval == 0;
      EXPECT_EQ(r.plateau, checked && step > 7) << label << " step " << step;
      EXPECT_FALSE(r.strict || r.acceptance) << label << " step " << step;
    }
    EXPECT_TRUE(r.finished) << label;
    EXPECT_EQ(r.denoise_steps, c.want_steps) << label;
    EXPECT_EQ(r.converged, c.converged) << label;
    EXPECT_EQ(want.steps, c.want_steps) << label;
    EXPECT_EQ(want.plateau, c.converged) << label;
    // A finished block runs no further step.
    const DiffusionAdvanceReport again =
        advance_diffusion_workspace(w, pack_->config, *pack_->weights, cache, rng, table, std::nullopt);
    EXPECT_EQ(again.steps_run, 0u) << label;
    EXPECT_EQ(rng.state(), want.rng_state) << label;
    MlxKVCache commit_cache = model::prefilled(*pack_, prompt);
    const std::vector<uint32_t> none;
    const DiffusionBlockReport block = commit_diffusion_workspace(std::move(w), pack_->config, *pack_->weights,
                                                                  commit_cache, {std::nullopt, none, none});
    EXPECT_EQ(block.tokens, want.tokens) << label;
    EXPECT_EQ(block.plateau, c.converged) << label;
    EXPECT_FALSE(block.commit_skipped) << label;  // nothing ends the request
    EXPECT_EQ(commit_cache.seq_len(), prompt.size() + s.canvas_size) << label;
  }
}

// The commit of a converged, fully accepted block is skipped exactly when the block ends the
// request: an end-of-sequence id of the request among the tokens it emits (those up to the
// model's first end-of-sequence id), or an output budget it fills.
TEST_F(DiffusionPackTest, ConvergedBlockSkipsItsCommitOnlyWhenItEndsTheRequest) {
  ASSERT_TRUE(pack_);
  // With ZO_DIFFUSION_NO_SKIP_COMMIT (a CTest entry sets it) every block is committed.
  const bool never_skip = fastpath::diffusion_no_skip_commit();
  const std::vector<uint32_t> prompt = prompt_ids(7, 4);
  DiffusionSettings s;
  s.canvas_size = 6;
  s.max_denoise_steps = 9;
  s.temperature_start = s.temperature_end = 0.01f;  // nearly greedy: every position accepted
  s.self_conditioning = false;
  // The same block every time: the same generator state over the same prefix.
  auto denoised = [&](MlxKVCache& cache) {
    SamplingRng rng = SamplingRng::for_request(3, 1);
    std::optional<mlx_sys::MlxArray> table;
    DiffusionBlockWorkspace w = open_diffusion_block(pack_->config, s, *pack_->weights, rng, cache.seq_len(), table);
    const DiffusionAdvanceReport r =
        advance_diffusion_workspace(w, pack_->config, *pack_->weights, cache, rng, table, std::nullopt);
    EXPECT_TRUE(r.converged && r.acceptance_rate >= 0.99f);
    return w;
  };
  MlxKVCache probe = prefilled(prompt);
  const std::vector<uint32_t> none;
  const std::vector<uint32_t> tokens =
      commit_diffusion_workspace(denoised(probe), pack_->config, *pack_->weights, probe, {1, none, none}).tokens;
  ASSERT_EQ(tokens.size(), 6u);
  // A token of the block that does not occur before position 4.
  const auto first_at = [&](size_t i) { return std::find(tokens.begin(), tokens.end(), tokens[i]) - tokens.begin(); };
  ASSERT_EQ(first_at(4), 4) << "the block repeats an earlier token; pick another seed";
  ASSERT_EQ(first_at(1), 1) << "the block repeats an earlier token; pick another seed";
  struct Case {
    const char* name;
    std::vector<uint32_t> model_eos, request_eos;
    std::optional<uint64_t> budget;
    bool skipped;
  };
  const Case cases[] = {
      {"nothing ends it", {}, {}, std::nullopt, false},
      {"request end-of-sequence inside", {}, {tokens[4]}, std::nullopt, true},
      {"request end-of-sequence after the model's first", {tokens[1]}, {tokens[4]}, std::nullopt, false},
      {"request end-of-sequence at the model's first", {tokens[4]}, {tokens[4]}, std::nullopt, true},
      {"budget of the whole block", {}, {}, 6, true},
      {"budget beyond the block", {}, {}, 7, false},
      {"budget of the emitted part", {tokens[1]}, {}, 2, true},
      {"budget beyond the emitted part", {tokens[1]}, {}, 3, false},
  };
  for (const Case& c : cases) {
    MlxKVCache cache = prefilled(prompt);
    const DiffusionBlockReport r = commit_diffusion_workspace(denoised(cache), pack_->config, *pack_->weights, cache,
                                                              {c.budget, c.model_eos, c.request_eos});
    EXPECT_EQ(r.tokens, tokens) << c.name;  // all C tokens, committed or not
    const bool skipped = c.skipped && !never_skip;
    EXPECT_EQ(r.commit_skipped, skipped) << c.name;
    EXPECT_EQ(cache.seq_len(), prompt.size() + (skipped ? 0 : tokens.size())) << c.name;
    if (skipped) {
      EXPECT_EQ(r.commit_wall_us, 0u) << c.name;
    }
  }
}

// The entropy-bound sampler with a bound no position meets still accepts the lowest-entropy
// position: exactly one of C on every check step.
TEST_F(DiffusionPackTest, EntropyBoundSamplerAlwaysAcceptsTheLowestEntropyPosition) {
  ASSERT_TRUE(pack_);
  const MlxKVCache cache = prefilled(prompt_ids(7, 4));
  DiffusionSettings s;
  s.canvas_size = 6;
  s.max_denoise_steps = 5;
  s.confidence_sampler = false;
  s.entropy_bound = -1.0f;
  s.entropy_plateau_delta = 0.0f;
  s.self_conditioning = false;
  SamplingRng rng = SamplingRng::for_request(21, 1);
  const tools::RefDiffusionBlock want = reference_block(cache, s, rng);
  std::optional<mlx_sys::MlxArray> table;
  DiffusionBlockWorkspace w = open_diffusion_block(pack_->config, s, *pack_->weights, rng, cache.seq_len(), table);
  for (uint32_t step = 0; step < s.max_denoise_steps; ++step) {
    const DiffusionAdvanceReport r =
        advance_diffusion_workspace(w, pack_->config, *pack_->weights, cache, rng, table, 1);
    EXPECT_FLOAT_EQ(r.acceptance_rate, 1.0f / 6.0f) << "step " << step;
    EXPECT_FALSE(r.converged) << "step " << step;
  }
  EXPECT_FLOAT_EQ(w.min_acceptance_rate, 1.0f / 6.0f);
  EXPECT_DOUBLE_EQ(want.min_acceptance_rate, 1.0 / 6.0);
  EXPECT_EQ(rng.state(), want.rng_state);
  MlxKVCache commit_cache = model::prefilled(*pack_, prompt_ids(7, 4));
  const std::vector<uint32_t> none;
  EXPECT_EQ(
      commit_diffusion_workspace(std::move(w), pack_->config, *pack_->weights, commit_cache, {std::nullopt, none, none})
          .tokens,
      want.tokens);
}

TEST(DiffusionScheduleTest, TemperatureScheduleAndNoise) {
  DiffusionSettings s;
  s.max_denoise_steps = 4;
  s.temperature_start = 0.8f;
  s.temperature_end = 0.4f;
  EXPECT_FLOAT_EQ(diffusion_temperature(s, 0), 0.8f);
  EXPECT_FLOAT_EQ(diffusion_temperature(s, 2), 0.6f);
  s.exponential_temperature = true;
  EXPECT_FLOAT_EQ(diffusion_temperature(s, 2), 0.8f * std::sqrt(0.5f));
  s.temperature_end = 0.0f;  // exponential falls back to the linear formula
  EXPECT_FLOAT_EQ(diffusion_temperature(s, 2), 0.4f);
  s.temperature_start = 0.0f;
  s.temperature_end = -1.0f;
  EXPECT_FLOAT_EQ(diffusion_temperature(s, 4), 0.0001f);  // never below the floor

  SamplingRng a = SamplingRng::for_request(7, 1), b = a;
  std::vector<uint32_t> scratch;
  mlx_sys::MlxArray t = random_tokens_gpu_from_scratch(scratch, 5, 10, a);
  mlx_sys::eval({&t});
  for (uint32_t x : t.data_u32()) EXPECT_EQ(x, b.next_u64() % 10);
}

// Column 0 of the ascending-entropy marks is always set; the other columns keep their marks.
TEST(DiffusionScheduleTest, LowestEntropyPositionIsAlwaysMarked) {
  struct Case {
    std::vector<float> marks;
    std::vector<bool> want;
  };
  for (const Case& c : {Case{{0, 0, 0}, {true, false, false}}, Case{{0, 1, 0}, {true, true, false}},
                        Case{{1, 1, 1}, {true, true, true}}}) {
    const auto n = static_cast<int32_t>(c.marks.size());
    const mlx_sys::MlxArray in = ops::not_equal(ops::reshape(mlx_sys::MlxArray::from_f32_slice(c.marks), {1, n}),
                                                mlx_sys::MlxArray::from_f32(0));
    mlx_sys::MlxArray out = ops::astype(include_lowest_entropy_position(in, n), mlx_sys::MlxDtype::Float32);
    mlx_sys::eval({&out});
    ASSERT_EQ(out.shape(), (std::vector<int32_t>{1, n}));
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(out.data_f32()[i] != 0.0f, c.want[i]) << i;
  }
}

TEST(DiffusionScheduleTest, SlidingCanvasMaskOpensThePrefixAndTheBand) {
  mlx_sys::MlxArray m =
      ops::astype(build_bidirectional_canvas_mask(4, 2, 2, mlx_sys::MlxDtype::Bfloat16), mlx_sys::MlxDtype::Float32);
  mlx_sys::eval({&m});
  ASSERT_EQ(m.shape(), (std::vector<int32_t>{1, 1, 4, 6}));
  const auto v = m.data_f32();
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 6; ++j) {
      const bool open = j < 2 || std::abs(i - (j - 2)) < 2;
      EXPECT_EQ(v[i * 6 + j] == 0.0f, open) << i << "," << j;
    }
  }
}

}  // namespace
}  // namespace zo::model
