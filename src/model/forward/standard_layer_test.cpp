#include "model/forward/standard_layer.h"

#include <gtest/gtest.h>

#include "base/check.h"
#include "base/env.h"
#include "mlx_sys/error.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/layers/embedding.h"
#include "model/layers/rope.h"
#include "model/vision/mrope.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

constexpr double kLayerLogitsTolerance = 0.03;

class StandardLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::TestPackOptions o;
    llama_ = testing::load_pack("llama3 q4", o).release();
    o.family = tools::TestPackFamily::Qwen3;
    qwen_ = testing::load_pack("qwen3 q4", o).release();
  }
  static void TearDownTestSuite() {
    delete llama_;
    delete qwen_;
  }
  static LoadedPack* llama_;
  static LoadedPack* qwen_;
};
LoadedPack* StandardLayerTest::llama_ = nullptr;
LoadedPack* StandardLayerTest::qwen_ = nullptr;

// Last-position logits after running `prompt` in the given chunk sizes.
std::vector<double> run_chunks(const ModelConfig& config, const ModelWeights& weights, MlxKVCache& cache,
                               const std::vector<uint32_t>& prompt, const std::vector<size_t>& chunks) {
  size_t start = 0;
  std::vector<double> last;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool final_chunk = i + 1 == chunks.size();
    std::span<const uint32_t> ids(prompt.data() + start, chunks[i]);
    MlxArray out = forward_and_logits_mode(config, weights, ids, cache, cache.seq_len(),
                                           final_chunk ? kLogitsModeSampling : kLogitsModeCacheOnly);
    cache.advance(chunks[i]);
    start += chunks[i];
    if (final_chunk) last = to_doubles(out);
  }
  return last;
}

// The configuration with one explicit row per layer (the generated packs have none).
ModelConfig with_layer_rows(const LoadedPack& p) {
  ModelConfig config = p.config;
  config.layers.resize(p.weights->layers.size());
  for (LayerConfig& row : config.layers) {
    row.head_dim = config.attention_head_dim;
    row.rope_dims = config.rope_dims;
    row.rope_theta = config.rope_theta;
    row.rope_freqs = config.rope_freqs;
  }
  return config;
}

// Switches of the fast paths are read once; the test re-reads them under its overrides and
// again after them.
class SwitchScope {
 public:
  SwitchScope(std::string name, std::string value) : env_(std::move(name), std::move(value)) {
    fastpath::reset_switch_cells_for_testing();
  }
  ~SwitchScope() { fastpath::reset_switch_cells_for_testing(); }

 private:
  base::ScopedEnvOverride env_;
};

// The fused prefill kernels (first chunk: one whole-block kernel; later chunks: the fused
// projection kernel then fused attention) give the reference logits, and say so on the
// prefill debug stream.
TEST_F(StandardLayerTest, FusedPrefillAttentionMatchesReference) {
  tools::TestPackOptions o;  // the kernels take head dimensions 64, 80, 128 and 256
  o.hidden = 128;
  o.heads = 2;
  o.kv_heads = 1;
  o.head_dim = 64;
  const std::unique_ptr<LoadedPack> pack = testing::load_pack("llama3 q4 d64", o);
  ASSERT_TRUE(pack);
  const LoadedPack& p = *pack;
  ModelConfig config = p.config;
  config.model_family = "gemma3";  // a family the fused kernels support; gemma_family stays off
  const std::vector<uint32_t> prompt = prompt_ids(40, 11);
  tools::ReferenceCache ref_cache(p.reference);
  const auto ref = tools::reference_forward(p.reference, ref_cache, prompt);
  std::string debug;
  std::vector<double> got;
  {
    SwitchScope fused("ZO_MLX_FUSED_PREFILL_ATTENTION", "1");
    base::ScopedEnvOverride debug_env("ZO_MLX_PREFILL_TIME_DEBUG", "1");
    fastpath::reset_switch_cells_for_testing();
    MlxKVCache cache(p.weights->layers.size());
    ::testing::internal::CaptureStderr();
    got = run_chunks(config, *p.weights, cache, prompt, {24, 16});
    debug = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_LT(relative_error(got, ref.back()), kLayerLogitsTolerance);
  EXPECT_NE(debug.find("ZO_PREFILL_TIME_DEBUG fused_prefill_attention engaged layer=0\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("ZO_PREFILL_TIME_DEBUG fused_prefill_attention engaged layer=1 offset=24\n"), std::string::npos)
      << debug;
}

// Qwen families never take the fused path for a chunk with context.
TEST_F(StandardLayerTest, QwenChunkWithContextSkipsFusedPrefill) {
  ASSERT_TRUE(qwen_);
  const LoadedPack& p = *qwen_;
  ModelConfig config = p.config;
  config.model_family = "qwen3_5";
  const std::vector<uint32_t> prompt = prompt_ids(20, 12);
  tools::ReferenceCache ref_cache(p.reference);
  const auto ref = tools::reference_forward(p.reference, ref_cache, prompt);
  std::string debug;
  std::vector<double> got;
  {
    SwitchScope fused("ZO_MLX_QWEN_FUSED_PREFILL_ATTENTION", "1");
    base::ScopedEnvOverride debug_env("ZO_MLX_PREFILL_TIME_DEBUG", "1");
    fastpath::reset_switch_cells_for_testing();
    MlxKVCache cache(p.weights->layers.size());
    ::testing::internal::CaptureStderr();
    got = run_chunks(config, *p.weights, cache, prompt, {12, 8});
    debug = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_LT(relative_error(got, ref.back()), kLayerLogitsTolerance);
  EXPECT_NE(debug.find("fused_prefill skip layer=0: qwen_offset_chunk"), std::string::npos) << debug;
}

// Sliding-window layers: chunked prefill, one-shot prefill and token-by-token decoding agree,
// and the window changes the result.
TEST_F(StandardLayerTest, SlidingWindowRoutesAgree) {
  ASSERT_TRUE(llama_);
  const LoadedPack& p = *llama_;
  ModelConfig config = with_layer_rows(p);
  for (LayerConfig& row : config.layers) row.sliding_window = 6;
  const std::vector<uint32_t> prompt = prompt_ids(20, 13);
  const size_t layers = p.weights->layers.size();

  MlxKVCache one(layers), chunked(layers), stepped(layers);
  const std::vector<double> a = run_chunks(config, *p.weights, one, prompt, {20});
  const std::vector<double> b = run_chunks(config, *p.weights, chunked, prompt, {9, 4, 7});
  const std::vector<double> c = run_chunks(config, *p.weights, stepped, prompt, std::vector<size_t>(20, 1));
  EXPECT_LT(relative_error(b, a), kLayerLogitsTolerance);
  EXPECT_LT(relative_error(c, a), kLayerLogitsTolerance);

  // The same through caches that keep sliding layers as rotating rings.
  for (const std::vector<size_t>& chunks :
       {std::vector<size_t>{9, 4, 7}, std::vector<size_t>(20, 1), std::vector<size_t>{6, 1, 1, 3, 1, 8}}) {
    MlxKVCache ring(layers);
    ring.set_rotating(true, 8);
    const std::vector<double> r = run_chunks(config, *p.weights, ring, prompt, chunks);
    EXPECT_LT(relative_error(r, a), kLayerLogitsTolerance) << "chunks " << chunks.size();
    EXPECT_TRUE(ring.has_rotated_sliding_layers()) << "chunks " << chunks.size();
  }

  tools::ReferenceCache ref_cache(p.reference);
  const auto ref = tools::reference_forward(p.reference, ref_cache, prompt);
  EXPECT_GT(relative_error(a, ref.back()), 0.1) << "the window had no effect";
}

// A KV-shared layer attends over its source layer's keys and values and caches nothing itself;
// one placed before its source stops with the source-layer message.
TEST_F(StandardLayerTest, KvSharedLayers) {
  ASSERT_TRUE(llama_);
  const LoadedPack& p = *llama_;
  const size_t layers = p.weights->layers.size();
  ModelConfig config = with_layer_rows(p);
  ASSERT_EQ(config.layers.size(), 2u);
  config.layers[1].kv_shared_source = 0;
  const std::vector<uint32_t> prompt = prompt_ids(12, 14);

  MlxKVCache one(layers), stepped(layers), cache_only(layers);
  const std::vector<double> a = run_chunks(config, *p.weights, one, prompt, {12});
  const std::vector<double> b = run_chunks(config, *p.weights, stepped, prompt, {5, 1, 1, 5});
  EXPECT_LT(relative_error(b, a), kLayerLogitsTolerance);
  EXPECT_FALSE(one.peek_layer_kv(1).has_value());
  ASSERT_TRUE(one.peek_layer_kv(0).has_value());

  // Cache-only: the KV-shared layer returns its input and appends nothing.
  const MlxArray x = forward_and_logits_mode(config, *p.weights, prompt, cache_only, 0, kLogitsModeCacheOnly);
  EXPECT_FALSE(cache_only.peek_layer_kv(1).has_value());

  config.layers[1].kv_shared_source.reset();
  config.layers[0].kv_shared_source = 1;
  MlxKVCache bad(layers);
  try {
    forward_and_logits_mode(config, *p.weights, prompt, bad, 0, kLogitsModeSampling);
    ADD_FAILURE() << "no error";
  } catch (const base::CheckFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "KV-shared source layer has no cached KV \xe2\x80\x94 source layer must appear earlier");
  }
}

// A KV-shared layer rotates its queries by the forward's multi-axis tables, as its source layer
// rotated the keys it reads: moving every position by the same amount leaves the logits as
// they are (the rotation is relative), which a query rotated by the plain positions would not.
TEST_F(StandardLayerTest, KvSharedLayerRotatesQueriesByTheMultiAxisTables) {
  ASSERT_TRUE(llama_);
  const LoadedPack& p = *llama_;
  ModelConfig config = with_layer_rows(p);
  ASSERT_EQ(config.layers.size(), 2u);
  config.layers[1].kv_shared_source = 0;
  const std::vector<uint32_t> prompt = prompt_ids(9, 3);
  const auto rotary = static_cast<int32_t>(config.rope_dims);
  const auto half = static_cast<uint32_t>(rotary / 2);
  const std::array<uint32_t, 3> section = {half - 2 * (half / 4), half / 4, half / 4};
  auto logits_at = [&](int32_t shift) {
    std::vector<MropeTriple> triples;
    for (int32_t i = 0; i < static_cast<int32_t>(prompt.size()); ++i)
      triples.push_back({i + shift, i + shift, i + shift});
    auto tables = build_interleaved_mrope(triples, rotary, section, config.rope_theta);
    EXPECT_TRUE(tables.ok());
    const MlxArray ids = token_ids_array(prompt);
    MlxArray embedded =
        prepare_embedded(config, embed_tokens_arr(ids, p.weights->embedding, config.hidden_size), prompt.size());
    MlxKVCache cache(p.weights->layers.size());
    auto out = forward_with_visual_prefill(config, *p.weights, prompt, std::move(embedded), &*tables, nullptr, cache);
    EXPECT_TRUE(out.ok());
    return to_doubles(*out);
  };
  const std::vector<double> base = logits_at(0);
  EXPECT_LT(relative_error(logits_at(11), base), kLayerLogitsTolerance);
}

// The cache-only layer returns its input unchanged and grows the cache by S tokens; a
// last-row-only layer returns one row.
TEST_F(StandardLayerTest, LayerModes) {
  ASSERT_TRUE(qwen_);
  const LoadedPack& p = *qwen_;
  const std::vector<uint32_t> prompt = prompt_ids(6, 15);
  const MlxArray hidden = mlx_sys::ops::astype(
      embed_tokens(prompt, p.weights->embedding, static_cast<int32_t>(p.options.hidden)), mlx_sys::MlxDtype::Bfloat16);
  MlxKVCache a(2), b(2);
  MlxArray same = layer_forward_internal(p.config, p.weights->layers[0], hidden, a, 0, 0, nullptr, nullptr,
                                         kLayerCacheOnly, nullptr, mlx_sys::ops::QmmRows::kAlone);
  EXPECT_EQ(to_doubles(same), to_doubles(hidden));
  auto kv = a.peek_layer_kv(0);
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->k.shape().at(2), 6);
  MlxArray full = layer_forward_internal(p.config, p.weights->layers[0], hidden, b, 0, 0, nullptr, nullptr, 0, nullptr,
                                         mlx_sys::ops::QmmRows::kAlone);
  MlxKVCache c(2);
  MlxArray last = layer_forward_internal(p.config, p.weights->layers[0], hidden, c, 0, 0, nullptr, nullptr,
                                         kLayerLastRowOnly, nullptr, mlx_sys::ops::QmmRows::kAlone);
  EXPECT_EQ(full.shape(), (std::vector<int32_t>{1, 6, static_cast<int32_t>(p.options.hidden)}));
  EXPECT_EQ(last.shape(), (std::vector<int32_t>{1, 1, static_cast<int32_t>(p.options.hidden)}));
  const std::vector<double> f = to_doubles(full), l = to_doubles(last);
  const std::vector<double> f_last(f.end() - static_cast<long>(p.options.hidden), f.end());
  EXPECT_LT(relative_error(l, f_last), 1e-2);
}

// A layer outside a long shared-table prefill drops the thread's rotary table, so a later
// table route builds its own instead of meeting one keyed by an earlier chunk's handles.
TEST_F(StandardLayerTest, LayerWithoutTableReuseDropsTheTable) {
  ASSERT_TRUE(qwen_);
  const LoadedPack& p = *qwen_;
  const MlxArray x = mlx_sys::ops::zeros({1, 2, 4, 8}, mlx_sys::MlxDtype::Float32);
  (void)layers::apply_reused_neox_rope(x, 8, 10000.0f, 0, nullptr);
  const uint64_t built = layers::rope_tables_built_on_thread();
  (void)layers::apply_reused_neox_rope(x, 8, 10000.0f, 0, nullptr);
  EXPECT_EQ(layers::rope_tables_built_on_thread(), built);  // the key matches: reused

  const std::vector<uint32_t> prompt = prompt_ids(4, 21);
  const MlxArray hidden = mlx_sys::ops::astype(
      embed_tokens(prompt, p.weights->embedding, static_cast<int32_t>(p.options.hidden)), mlx_sys::MlxDtype::Bfloat16);
  MlxKVCache cache(2);
  (void)to_doubles(layer_forward_internal(p.config, p.weights->layers[0], hidden, cache, 0, 0, nullptr, nullptr, 0,
                                          nullptr, mlx_sys::ops::QmmRows::kAlone));
  (void)layers::apply_reused_neox_rope(x, 8, 10000.0f, 0, nullptr);
  EXPECT_EQ(layers::rope_tables_built_on_thread(), built + 1);
}

// A Qwen verify window under the exact scope (compiled verify tail where it applies) keeps
// the reference logits.
TEST_F(StandardLayerTest, ExactVerifyWindowMatchesReference) {
  ASSERT_TRUE(qwen_);
  const LoadedPack& p = *qwen_;
  const std::vector<uint32_t> prompt = prompt_ids(11, 16);
  tools::ReferenceCache ref_cache(p.reference);
  const auto ref = tools::reference_forward(p.reference, ref_cache, prompt);
  MlxKVCache cache(p.weights->layers.size());
  std::vector<double> got;
  {
    fastpath::ScopedQwenLinearMtpExact exact(true);
    got = run_chunks(p.config, *p.weights, cache, prompt, {8, 3});
  }
  EXPECT_LT(relative_error(got, ref.back()), kLayerLogitsTolerance);
}

}  // namespace
}  // namespace zo::model::forward

namespace zo::model::forward {
namespace {

// The direct native Gemma post-attention block computes what the separate operations compute.
TEST_F(StandardLayerTest, DirectGemmaPostAttentionBlockMatchesPlainOperations) {
  ASSERT_TRUE(llama_);
  const LoadedPack& p = *llama_;
  ASSERT_TRUE(p.weights->layers[0].gate_up_proj.has_value());
  ModelConfig config = p.config;
  config.gemma_family = true;  // tanh-GELU feed-forward on both roads
  const std::vector<uint32_t> prompt = prompt_ids(6, 17);
  MlxKVCache plain_cache(2), direct_cache(2);
  const uint64_t plain_before = mlx_sys::op_count::get();
  const std::vector<double> plain = run_chunks(config, *p.weights, plain_cache, prompt, {5, 1});
  const uint64_t plain_ops = mlx_sys::op_count::get() - plain_before;
  std::vector<double> direct;
  uint64_t ops_before = 0, ops_after = 0;
  {
    SwitchScope on("ZO_MLX_DIRECT_CPP_GEMMA4_POST_ATTN_FFN", "1");
    ops_before = mlx_sys::op_count::get();
    direct = run_chunks(config, *p.weights, direct_cache, prompt, {5, 1});
    ops_after = mlx_sys::op_count::get();
  }
  // The native block replaces the separate fused entries of the plain road, so the count of
  // native operations differs.
  EXPECT_NE(ops_after - ops_before, plain_ops) << "the native block did not run";
  EXPECT_LT(relative_error(direct, plain), kLayerLogitsTolerance);
}

// The one-node decode feed-forward block gives a Llama pack's decode steps the bits of the
// separate steps, and runs only where it applies (the prompt's chunk is left alone).
TEST_F(StandardLayerTest, FfnDecodeBlockKeepsTheStepByStepLogits) {
  ASSERT_TRUE(llama_);
  const LoadedPack& p = *llama_;
  const std::vector<uint32_t> prompt = prompt_ids(8, 23);
  auto logits = [&](bool block, std::vector<size_t> chunks, uint64_t* ops) {
    set_ffn_decode_block_for_testing(block);
    MlxKVCache cache(2);
    const uint64_t before = mlx_sys::op_count::get();
    std::vector<double> out = run_chunks(p.config, *p.weights, cache, prompt, std::move(chunks));
    *ops = mlx_sys::op_count::get() - before;
    set_ffn_decode_block_for_testing(false);
    return out;
  };
  uint64_t steps_ops = 0, block_ops = 0;
  const std::vector<double> steps = logits(false, {5, 1, 1, 1}, &steps_ops);
  const std::vector<double> block = logits(true, {5, 1, 1, 1}, &block_ops);
  EXPECT_LT(block_ops, steps_ops) << "the block did not run";
  EXPECT_EQ(block, steps);
  uint64_t prefill_steps = 0, prefill_block = 0;
  EXPECT_EQ(logits(true, {8}, &prefill_block), logits(false, {8}, &prefill_steps));
  EXPECT_EQ(prefill_block, prefill_steps);
}

}  // namespace
}  // namespace zo::model::forward

namespace zo::model::forward {
namespace {

// The ordered skip reasons of the fused prefill attention, as the debug stream reports them.
TEST_F(StandardLayerTest, FusedPrefillSkipReasons) {
  tools::TestPackOptions o;
  o.hidden = 128;
  o.heads = 2;
  o.kv_heads = 1;
  o.head_dim = 64;
  const std::unique_ptr<LoadedPack> d64 = testing::load_pack("llama3 q4 d64", o);
  ASSERT_TRUE(d64 && llama_);
  struct Case {
    const char* name;
    const LoadedPack* pack;
    void (*edit)(ModelConfig&);
    uint64_t cached;      // tokens prefilled before the probed chunk
    uint64_t offset_gap;  // the probed chunk's position offset is cached - gap
    const char* expect;
  };
  const Case cases[] = {
      {"head_dim", llama_, nullptr, 0, 0, "fused_prefill skip layer=0: head_dim"},
      {"kv_source", d64.get(), [](ModelConfig& c) { c.layers[1].kv_shared_source = 0; }, 0, 0,
       "fused_prefill skip layer=1: kv_source"},
      {"sliding", d64.get(), [](ModelConfig& c) { c.layers[0].sliding_window = 4; }, 0, 0,
       "fused_prefill skip layer=0: sliding_gt_window"},
      {"cache ahead", d64.get(), nullptr, 4, 4, "fused_prefill skip layer=0: cache_ahead_of_offset"},
      {"engaged", d64.get(), nullptr, 4, 0, "fused_prefill_attention engaged layer=0 offset=4"},
  };
  SwitchScope fused("ZO_MLX_FUSED_PREFILL_ATTENTION", "1");
  base::ScopedEnvOverride debug_env("ZO_MLX_PREFILL_TIME_DEBUG", "1");
  fastpath::reset_switch_cells_for_testing();
  for (const Case& c : cases) {
    ModelConfig config = with_layer_rows(*c.pack);
    config.model_family = "gemma3";
    if (c.edit) c.edit(config);
    const std::vector<uint32_t> prompt = prompt_ids(8, 18);
    MlxKVCache cache(c.pack->weights->layers.size());
    if (c.cached > 0) {
      ::testing::internal::CaptureStderr();
      forward_and_logits_mode(config, *c.pack->weights, std::span<const uint32_t>(prompt.data(), c.cached), cache, 0,
                              kLogitsModeCacheOnly);
      cache.advance(c.cached);
      ::testing::internal::GetCapturedStderr();
    }
    ::testing::internal::CaptureStderr();
    forward_and_logits_mode(config, *c.pack->weights, prompt, cache, c.cached - c.offset_gap, kLogitsModeSampling);
    const std::string debug = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(debug.find(std::string("ZO_PREFILL_TIME_DEBUG ") + c.expect + "\n"), std::string::npos) << c.name << ":\n"
                                                                                                      << debug;
  }
}

}  // namespace
}  // namespace zo::model::forward
